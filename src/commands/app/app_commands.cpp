// Commands of the application shell itself.

#include <sys/utsname.h>

#include "lib/build_info.h"
#include "lib/json/value.h"
#include "lib/text.h"
#include "shell/command.h"
#include "tools/tools.h"

namespace quillet {

namespace {

std::string machine_arch() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return u.machine;
}

}  // namespace

json::Value app_info(const std::filesystem::path& data_root) {
  json::Object o;
  o.insert("version", json::Value(kAppVersion));
  o.insert("buildId", json::Value(build_id()));
  o.insert("platform", json::Value("linux"));
  o.insert("arch", json::Value(machine_arch()));
  o.insert("dataDir", json::Value(path_to_text(data_root)));
  return json::Value(std::move(o));
}

}  // namespace quillet

using quillet::shell::App;
using quillet::shell::Mode;

QUILLET_COMMANDS(app_shell) {
  list.add("get_app_info", Mode::sync, {}, [](App& app) { return quillet::app_info(app.services().profile().root()); });
  list.add("tool_status", Mode::sync, {}, [](App&) { return quillet::tool_status(); });
}
