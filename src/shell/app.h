#pragma once
// The application handle that command bodies receive: the shell host with its
// main window, and the service context (events go out through its sink).

#include <memory>
#include <mutex>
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
    host.window().set_display(services.environment().value("DISPLAY").value_or(""));
    services_.events().connect([&host](std::string_view event, std::string_view payload) { host.emit(event, payload); });
  }
  ~App() { services_.events().connect(nullptr); }
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Host& host() { return host_; }
  Services& services() { return services_; }
  MainWindow& window() { return host_.window(); }
  // Taken by the first start of the exit's time bound (shell/setup.h).
  std::once_flag& exit_bound_once() { return exit_bound_once_; }

 private:
  Host& host_;
  Services& services_;
  std::once_flag exit_bound_once_;
};

}  // namespace quillet::shell
