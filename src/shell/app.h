#pragma once
// The application handle that command bodies receive: the shell host with its
// managed state, the main window and the event channel.

#include <memory>
#include <string>
#include <string_view>

#include "lib/errors.h"
#include "lib/result.h"
#include "shell/host.h"

namespace quillet::shell {

class App {
 public:
  explicit App(Host& host) : host_(host) {}

  Host& host() { return host_; }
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
};

}  // namespace quillet::shell
