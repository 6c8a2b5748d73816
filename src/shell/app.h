#pragma once
// The application handle that command bodies receive: the shell host with its
// managed state and the main window, and the service context.

#include <memory>
#include <string>
#include <string_view>

#include "lib/errors.h"
#include "lib/result.h"
#include "services/services.h"
#include "shell/host.h"

namespace quillet::shell {

class App {
 public:
  // Events of the context's sink go out through the host from now on.
  App(Host& host, Services& services) : host_(host), services_(services) {
    services_.events().connect([&host](std::string_view event, std::string_view payload) { host.emit(event, payload); });
  }
  ~App() { services_.events().connect(nullptr); }
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Host& host() { return host_; }
  Services& services() { return services_; }
  StateRegistry& states() { return host_.states(); }
  MainWindow& window() { return host_.window(); }

  template <class T>
  bool manage(std::shared_ptr<T> value) { return host_.states().manage(std::move(value)); }

  // The managed state of type T for the parameter `field` of `command`; the error
  // names both, as a parameter that the shell could not supply.
  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view field, std::string_view command) {
    if (auto v = host_.states().template get<T>()) return v;
    return fail(std::string("state not managed for field `") + std::string(field) +
                "` on command `" + std::string(command) +
                "`; it must be registered at start-up before commands use it");
  }

  // Sends an event to the front end; payload is JSON text.
  void emit(std::string_view event, std::string_view payload_json) { host_.emit(event, payload_json); }

 private:
  Host& host_;
  Services& services_;
};

}  // namespace quillet::shell
