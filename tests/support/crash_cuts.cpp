#include "support/crash_cuts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "delivery/delivery_jobs/startup_recovery.h"
#include "lib/json/parse.h"
#include "lib/sha256.h"
#include "services/services.h"
#include "shell/app.h"
#include "shell/command.h"
#include "shell/dispatch.h"
#include "shell/host.h"
#include "shell/setup.h"
#include "support/cutting_file_io.h"
#include "support/process_gone.h"
#include "support/temp_dir.h"

namespace quillet::test::crash {

namespace fs = std::filesystem;

void expect(bool ok, std::string_view what) {
  if (!ok) throw Failure(std::string(what));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string file_digest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "missing";
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  return std::to_string(bytes.size()) + ":" + sha256_hex(bytes);
}

// ---- Program ---------------------------------------------------------------------

Program::Program(const fs::path& root, std::shared_ptr<FileIo> io) {
  null_fd_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ServiceOptions options;
  options.file_io = std::move(io);
  for (const auto& [name, folder] : {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data-home"},
                                     std::pair{"XDG_CACHE_HOME", "cache"}}) {
    fs::create_directories(root / folder);
    options.environment.variables[name] = (root / folder).string();
  }
  services_ = std::make_unique<Services>(ProfileLayout(root / "profile"), std::move(options));
  host_ = std::make_unique<shell::Host>(null_fd_, null_fd_);
  app_ = std::make_unique<shell::App>(*host_, *services_);
  if (Status s = shell::setup_app(*app_); !s) throw Failure("the program did not start: " + s.error());
  // The start-up's delivery re-apply runs on a thread of its own: done before the
  // operation, so it is no background writer beside it and adds no steps.
  services_->part<delivery::delivery_jobs::DestinationResultReapply>().wait();
}

Program::~Program() {
  app_->services().shut_down();
  app_.reset();
  host_.reset();
  services_.reset();
  if (null_fd_ >= 0) ::close(null_fd_);
}

std::string Program::call(std::string_view name, std::string_view args) {
  const shell::CommandSpec* spec = shell::find_command(name);
  if (!spec) throw Failure("no command " + std::string(name));
  auto parsed = json::parse_json_value(args);
  if (!parsed) throw Failure("bad arguments for " + std::string(name) + ": " + std::string(args));
  shell::Reply reply = spec->run(*app_, *parsed);
  if (!reply) throw Failure(std::string(name) + " failed: " + reply.error());
  return *reply;
}

json::Value Program::value(std::string_view name, std::string_view args) {
  const std::string reply = call(name, args);
  auto parsed = json::parse_json_value(reply);
  if (!parsed) throw Failure(std::string(name) + " answered no JSON: " + reply);
  return *parsed;
}

std::string Program::error(std::string_view name, std::string_view args) {
  const shell::CommandSpec* spec = shell::find_command(name);
  if (!spec) throw Failure("no command " + std::string(name));
  auto parsed = json::parse_json_value(args);
  if (!parsed) throw Failure("bad arguments for " + std::string(name));
  shell::Reply reply = spec->run(*app_, *parsed);
  if (reply) throw Failure(std::string(name) + " succeeded where it must fail: " + *reply);
  return reply.error();
}

Services& Program::services() { return *services_; }
shell::App& Program::app() { return *app_; }

// ---- Child processes -------------------------------------------------------------

namespace {

// The outcome of a child: its exit (status as waitpid has it) and what it wrote.
struct ChildOutcome {
  int status = 0;
  std::string text;
  bool cut() const { return WIFEXITED(status) && WEXITSTATUS(status) == CuttingFileIo::kCutExitCode; }
  bool ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  // What it wrote, and how it ended when that was not a plain exit.
  std::string said() const {
    if (WIFSIGNALED(status)) return text + " (ended by signal " + std::to_string(WTERMSIG(status)) + ")";
    if (WIFEXITED(status) && WEXITSTATUS(status) > 1) return text + " (exit " + std::to_string(WEXITSTATUS(status)) + ")";
    return text;
  }
};

// Runs `body` in a child; what it returns is the child's text. A Failure (or any
// exception) is the text with exit 1. The child never returns into the test.
ChildOutcome in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {1 << 8, "pipe failed"};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return {1 << 8, "fork failed"};
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    int code = 0;
    try {
      text = body();
    } catch (const std::exception& e) {
      text = e.what();
      code = 1;
    } catch (...) {
      text = "unknown exception";
      code = 1;
    }
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  ChildOutcome out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  while (::waitpid(pid, &out.status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

// The processes that are this test's children now: what a cut child had started
// (ExifTool, Node) is handed to this process, the subreaper, when the child ends.
std::vector<pid_t> own_children() { return test::children_of(::getpid()); }

void end_what_the_child_started() {
  for (int round = 0; round < 20; ++round) {
    const std::vector<pid_t> pids = own_children();
    if (pids.empty()) return;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

// A copy of `from` at `to`, with modes and modification times kept: the catalog
// compares a file's time with what it recorded.
void copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  std::vector<std::pair<fs::path, fs::path>> places{{from, to}};
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    places.emplace_back(entry.path(), to / entry.path().lexically_relative(from));
  }
  // Deepest first, so setting a folder's time is not undone by what goes in it.
  for (auto it = places.rbegin(); it != places.rend(); ++it) {
    struct stat st {};
    if (::lstat(it->first.c_str(), &st) != 0) continue;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, it->second.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

std::string encode_state(const State& state) {
  std::string out;
  for (const auto& [key, value] : state) out += key + "\t" + value + "\n";
  return out;
}

State decode_state(const std::string& text) {
  State state;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) state[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return state;
}

std::string differences(const State& seen, const State& before, const State& after) {
  std::string out;
  std::map<std::string, int> keys;
  for (const auto* s : {&seen, &before, &after})
    for (const auto& [k, v] : *s) keys[k] = 0;
  auto at = [](const State& s, const std::string& k) {
    auto it = s.find(k);
    return it == s.end() ? std::string("(absent)") : it->second;
  };
  for (const auto& [k, unused] : keys) {
    const std::string v = at(seen, k);
    if (v == at(before, k) || v == at(after, k)) continue;
    out += "\n    " + k + ": " + v + " (before: " + at(before, k) + ", after: " + at(after, k) + ")";
  }
  return out;
}

}  // namespace

void expect_whole_at_every_cut(const Operation& op) {
  const CutReport report = cut_at_every_step(op, 1);
  EXPECT_GT(report.steps, 0u) << op.name << ": no durable step reached the seam";
  for (const std::string& failure : report.failures) ADD_FAILURE() << failure;
}

CutReport cut_at_every_step(const Operation& op, std::size_t stride) {
  CutReport report;
  TempDir dir;
  const fs::path work = dir / "work";
  const fs::path pristine = dir / "pristine";
  fs::create_directories(work);
  // Orphans of a cut child come to this process, which ends them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  auto fail = [&](std::string text) { report.failures.push_back(op.name + ": " + std::move(text)); };

  ChildOutcome prepared = in_child([&] {
    Program program(work);
    op.prepare(program, work);
    return std::string();
  });
  end_what_the_child_started();
  if (!prepared.ok()) {
    fail("the fixture could not be prepared: " + prepared.said());
    return report;
  }
  copy_tree(work, pristine);

  // What a restarted program sees on the untouched fixture.
  auto observe = [&]() {
    return in_child([&] {
      Program program(work);
      program.call("initialize_app");
      return encode_state(op.observe(program, work));
    });
  };
  ChildOutcome before = observe();
  end_what_the_child_started();
  if (!before.ok()) {
    fail("the untouched fixture could not be observed: " + before.said());
    return report;
  }

  // One uncut run counts the steps.
  copy_tree(pristine, work);
  ChildOutcome counted = in_child([&] {
    auto io = std::make_shared<CuttingFileIo>();
    Program program(work, io);
    io->arm(CuttingFileIo::kNever);
    op.run(program, work);
    const std::size_t steps = io->count();
    std::string text = std::to_string(steps) + "\n";
    for (const std::string& s : io->steps()) text += s + "\n";
    return text;
  });
  end_what_the_child_started();
  if (!counted.ok()) {
    fail("the uncut run failed: " + counted.said());
    return report;
  }
  std::istringstream counted_lines(counted.text);
  std::string first;
  std::getline(counted_lines, first);
  report.steps = std::stoul(first);
  std::vector<std::string> step_names;
  for (std::string line; std::getline(counted_lines, line);) step_names.push_back(line);
  // QUILLET_CRASH_SHOW_STEPS set: the steps of the uncut run, to see where a cut falls.
  if (std::getenv("QUILLET_CRASH_SHOW_STEPS") != nullptr)
    for (std::size_t i = 0; i < step_names.size(); ++i)
      std::printf("[crash] %s: step %zu: %s\n", op.name.c_str(), i + 1, step_names[i].c_str());
  ChildOutcome after = observe();
  end_what_the_child_started();
  if (!after.ok()) {
    fail("the finished operation could not be observed: " + after.said());
    return report;
  }
  const State before_state = decode_state(before.text);
  const State after_state = decode_state(after.text);

  for (std::size_t n = 1; n <= report.steps; n += stride) {
    const std::string at = "cut at step " + std::to_string(n) + " of " + std::to_string(report.steps) + " (" +
                           (n - 1 < step_names.size() ? step_names[n - 1] : std::string("?")) + ")";
    copy_tree(pristine, work);
    ChildOutcome cut = in_child([&] {
      auto io = std::make_shared<CuttingFileIo>();
      Program program(work, io);
      io->arm(n);
      op.run(program, work);
      return "finished after " + std::to_string(io->count()) + " steps";
    });
    end_what_the_child_started();
    ++report.cuts;
    if (!cut.cut()) {
      fail(at + ": the run was not cut there: " + (cut.text.empty() ? "no report" : cut.text));
      continue;
    }
    ChildOutcome restarted = in_child([&] {
      Program program(work);
      program.call("initialize_app");
      const State seen = op.observe(program, work);
      const std::string diff = differences(seen, before_state, after_state);
      expect(diff.empty(), "neither as before nor as after:" + diff);
      if (op.check) op.check(program, work);
      (op.again ? op.again : op.run)(program, work);
      return std::string();
    });
    end_what_the_child_started();
    if (!restarted.ok()) fail(at + ": " + restarted.said());
  }
  std::printf("[crash] %s: %zu durable steps, %zu cuts (every %zu), crash model: %s\n", op.name.c_str(),
              report.steps, report.cuts, stride, op.crash_model.c_str());
  std::fflush(stdout);
  return report;
}

}  // namespace quillet::test::crash
