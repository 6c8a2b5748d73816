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
class PausingFileIo final : public FileIo {
 public:
  explicit PausingFileIo(std::string prefix) : prefix_(std::move(prefix)) {}

  int write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode, Durability grade) override {
    at("write", path);
    return real_.write_file(path, bytes, mode, grade);
  }
  int write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                     Durability grade) override {
    at("write_new", path);
    return real_.write_new_file(path, bytes, mode, grade);
  }
  int flush_file(const std::filesystem::path& path, Durability grade) override {
    at("flush_file", path);
    return real_.flush_file(path, grade);
  }
  int flush_open_file(int fd, const std::filesystem::path& path, Durability grade, bool data_only) override {
    at("flush_file", path);
    return real_.flush_open_file(fd, path, grade, data_only);
  }
  int rename(const std::filesystem::path& from, const std::filesystem::path& to, Durability grade) override {
    at("rename", to);
    return real_.rename(from, to, grade);
  }
  int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                        Durability grade) override {
    at("rename_no_replace", to);
    return real_.rename_no_replace(from, to, grade);
  }
  int flush_folder(const std::filesystem::path& dir, Durability grade) override {
    at("flush_folder", dir);
    return real_.flush_folder(dir, grade);
  }
  std::error_code create_folders(const std::filesystem::path& dir, Durability grade) override {
    at("create_folders", dir);
    return real_.create_folders(dir, grade);
  }
  int remove(const std::filesystem::path& path, Durability grade) override {
    at("remove", path);
    return real_.remove(path, grade);
  }
  Status commit(const std::function<Status()>& commit) override {
    at("commit", {});
    return real_.commit(commit);
  }

 private:
  void at(std::string_view op, const std::filesystem::path& path) {
    std::string step(op);
    if (!path.empty()) step += " " + path.string();
    if (step.rfind(prefix_, 0) != 0 || reached_.exchange(true)) return;
    std::fprintf(stderr, "test pause before %s\n", step.c_str());
    std::fflush(stderr);
    for (;;) ::pause();
  }

  RealFileIo real_;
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
