#include "shell/setup.h"

#include "platform/monitor.h"
#include "profile/data_root.h"

namespace quillet::shell {

std::string browser_language_tag(std::string_view language) {
  if (language == "en") return "en-US";
  if (language == "ru") return "ru-RU";
  return "uk-UA";
}

std::string browser_arguments(std::string_view language) {
  return "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --lang=" +
         browser_language_tag(language);
}

Status setup_app(App& app) {
  QTRY(data_root_dir());

  std::string language;
  std::optional<int> stored_width, stored_height;
  bool stored_maximized = false;

  app.window().update([&](WindowState& w) {
    w = WindowState{};
    w.built = true;
    w.browser_args = browser_arguments(language);
    if (stored_width && stored_height) {
      auto size = platform::clamp_window_size(*stored_width, *stored_height);
      w.width = size.width;
      w.height = size.height;
      w.centered = true;
    }
    if (stored_maximized) w.maximized = true;
  });

  app.window().update([](WindowState& w) { w.visible = true; });
  return {};
}

}  // namespace quillet::shell
