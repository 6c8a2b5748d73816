#include "shell/entry.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runner/automation_runner/runtime_check.h"
#include "lib/file_io.h"
#include "lib/forwarding_file_io.h"
#include "lib/http.h"
#include "lib/program_environment.h"
#include "platform/limits.h"
#include "platform/single_instance.h"
#include "profile/data_root.h"
#include "services/services.h"
#include "profile/profile_cli.h"
#include "shell/app.h"
#include "shell/dispatch.h"
#include "shell/host.h"
#include "shell/setup.h"

namespace quillet {

namespace {

// The windowless maintenance modes, asked in order; the first that recognises the
// command line ends the process with its own exit code. Only the first argument is
// looked at, byte for byte.
std::optional<int> precheck_command_line(int argc, char** argv, const ProgramEnvironment& environment) {
  const std::vector<std::string> args(argv, argv + argc);
  if (auto r = runner::automation_runner::check_connector_runtime(args, environment); r.applied)
    return r.failed ? 1 : 0;
  // The profile commands run before any service context: this is their seam.
  RealFileIo file_io;
  if (auto r = run_profile_cli(file_io, argc, argv); r.handled) return r.exit_code;
  return std::nullopt;
}

#if QUILLET_TEST_BUILD
// A test build's program stops for good before the first step of its file seam
// whose "<op> <path>" (named as the crash tests name them) begins with
// QUILLET_TEST_PAUSE_BEFORE_STEP, once it has said so on standard error. A test
// then kills it by pid at a point that no kill from outside can aim at: right
// after a catalog commit, before what follows it. Only the thread that reached the
// step stops.
class PausingFileIo final : public ForwardingFileIo {
 public:
  explicit PausingFileIo(std::string prefix) : prefix_(std::move(prefix)) {}

 private:
  void before_step(std::string_view op, const std::filesystem::path& path, Durability) override {
    std::string step(op);
    if (!path.empty()) step += " " + path.string();
    if (step.rfind(prefix_, 0) != 0 || reached_.exchange(true)) return;
    std::fprintf(stderr, "test pause before %s\n", step.c_str());
    std::fflush(stderr);
    for (;;) ::pause();
  }

  std::string prefix_;
  std::atomic<bool> reached_{false};
};

std::shared_ptr<FileIo> test_file_io(const ProgramEnvironment& environment) {
  const char* prefix = environment.find("QUILLET_TEST_PAUSE_BEFORE_STEP");
  if (!prefix || !*prefix) return {};
  return std::make_shared<PausingFileIo>(prefix);
}
#endif

void focus_main_window(shell::App& app) {
  bool focused = false;
  app.window().update([&](shell::WindowState& w) {
    if (!w.built) return;
    w.minimized = false;
    w.visible = true;
    w.focused = true;
    focused = true;
  });
  if (focused) std::fputs("instance-focus: main window brought to the front\n", stderr);
}

int run(ProgramEnvironment environment) {
  // One instance per profile: a second start signals the first and leaves before it
  // touches the profile.
  auto root = resolve_data_root(environment);
  if (!root) {
    std::fprintf(stderr, "error while running Quillet: %s\n", root.error().c_str());
    return 101;
  }
  // Many requests at once each borrow a catalog connection (a file, its log and
  // its shared memory); the usual soft limit of 1,024 files would make some fail.
  platform::raise_open_file_limit();

  shell::Host host(STDIN_FILENO, STDOUT_FILENO);
  ServiceOptions options{.environment = std::move(environment), .parts = {}};
#if QUILLET_TEST_BUILD
  options.file_io = test_file_io(options.environment);
#endif
  Services services{ProfileLayout(*root), std::move(options)};
  shell::App app(host, services);

  auto focus = platform::signal_or_create_focus_event(*root, [&app] {
    app.host().post_main([&app] { focus_main_window(app); });
  });
  if (!focus) {
    std::fprintf(stderr, "error while running Quillet: %s\n", focus.error().c_str());
    return 101;
  }
  if (focus->result == platform::FocusResult::Signalled) return 0;

  if (auto s = shell::setup_app(app); !s) {
    std::fprintf(stderr, "Failed to setup app: %s\n", s.error().c_str());
    return 101;
  }

  host.set_line_handler([&app](shell::Host&, std::string_view line) { shell::handle_request_line(app, line); });
  // The bound of the way out starts with the end of input, not once the calls in
  // flight have answered: none of them may hold the process past it.
  host.set_input_end_handler([&app] { shell::begin_app_exit(app, 0); });
  int code = host.run();
  focus->listener->stop();
  shell::shut_down_app(app, code);
  return code;
}

}  // namespace

int process_entry(int argc, char** argv) {
  // The one read of the environment: everything after takes its variables from here.
  ProgramEnvironment environment = read_program_environment();
  http::set_openssl_ca_locations(http::openssl_ca_locations(environment));
  if (auto code = precheck_command_line(argc, argv, environment)) return *code;
  return run(std::move(environment));
}

}  // namespace quillet
