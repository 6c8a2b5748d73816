#include "support/crash_cuts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>

#include "db/repository/assets/folder_rename.h"
#include "delivery/delivery_jobs/startup_recovery.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/sha256.h"
#include "profile/data_root.h"
#include "services/services.h"
#include "shell/app.h"
#include "shell/command.h"
#include "shell/dispatch.h"
#include "shell/host.h"
#include "shell/setup.h"
#include "sidecars/quillet_sidecar/republish_journal.h"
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

namespace {
// A file's bytes, or none when it does not read.
std::optional<std::string> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

std::string file_digest(const fs::path& path) {
  const std::optional<std::string> bytes = file_bytes(path);
  if (!bytes) return "missing";
  return std::to_string(bytes->size()) + ":" + sha256_hex(*bytes);
}

namespace {
// Where the children of the operation being broken keep what remembered() has worked
// out: a folder of the harness's, so that each child forked from it sees it.
fs::path g_remembered;
}  // namespace

std::string remembered(const std::string& key, const std::function<std::string()>& compute) {
  if (g_remembered.empty()) return compute();
  const fs::path path = g_remembered / sha256_hex(key);
  if (std::optional<std::string> known = file_bytes(path)) return *known;
  std::string value = compute();
  // Whole or not at all: a child that is cut meanwhile leaves no half value.
  const fs::path part = path.string() + "." + std::to_string(::getpid());
  bool written = false;
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << value;
    out.close();
    written = !out.fail();
  }
  std::error_code ec;
  if (written)
    fs::rename(part, path, ec);
  else
    fs::remove(part, ec);
  return value;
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

constexpr std::string_view kNotedToCatchUp = "(noted to catch up) ";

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
    if (v == at(before, k) || v == at(after, k) || v.starts_with(kNotedToCatchUp)) continue;
    out += "\n    " + k + ": " + v + " (before: " + at(before, k) + ", after: " + at(after, k) + ")";
  }
  return out;
}

bool g_right_after_a_fault = false;

// The checks of the process whose operation met the failing disk.
struct AfterAFault {
  AfterAFault() { g_right_after_a_fault = true; }
  ~AfterAFault() { g_right_after_a_fault = false; }
  AfterAFault(const AfterAFault&) = delete;
  AfterAFault& operator=(const AfterAFault&) = delete;
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; }

// `text` with each run of hex digits and dashes that holds a digit (a number, an
// id, a hash) as "#": the same step of two runs (a temporary named by the pid)
// reads the same.
std::string blotted(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = i;
    bool digit = false;
    for (; end < text.size() && is_hex(text[end]); ++end) digit = digit || (text[end] >= '0' && text[end] <= '9');
    if (end == i) {
      out += text[i++];
      continue;
    }
    if (digit)
      out += '#';
    else
      out.append(text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string op_of(const std::string& step) { return step.substr(0, step.find(' ')); }

int fault_of(Mode mode) { return mode == Mode::no_space ? ENOSPC : EIO; }

// The failure names its cause: the system's text of the errno, or SQLite's of it.
bool names_cause(const std::string& text, int err) {
  return text.find(std::strerror(err)) != std::string::npos ||
         text.find(CuttingFileIo::catalog_error_text(err)) != std::string::npos;
}

std::string encode_steps(const CuttingFileIo& io) {
  std::string text;
  for (const std::string& s : io.steps()) text += s + "\n";
  return text;
}

std::vector<std::string> decode_steps(const std::string& text) {
  std::vector<std::string> steps;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) steps.push_back(line);
  return steps;
}

std::vector<std::size_t> every_one(std::size_t n) {
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i + 1;
  return all;
}

// The suite's sample adds this many steps spaced evenly to the first, the last and
// each kind's first. scripts/crash_test takes every step.
constexpr std::size_t kSpread = 1;

// The rows of the catalog at `db`, each table's sorted: what a start reads of it,
// whatever pages and log frames hold them.
std::string catalog_rows(const fs::path& db) {
  sqlite3* handle = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    std::vector<std::string> tables;
    auto each_row = [&](const std::string& sql, const std::function<void(sqlite3_stmt*)>& row) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        out += "unreadable: " + sql + "\n";
        return;
      }
      while (sqlite3_step(stmt) == SQLITE_ROW) row(stmt);
      sqlite3_finalize(stmt);
    };
    each_row("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", [&](sqlite3_stmt* stmt) {
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    });
    for (const std::string& table : tables) {
      std::vector<std::string> rows;
      each_row("SELECT * FROM \"" + table + "\"", [&](sqlite3_stmt* stmt) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
          const unsigned char* text = sqlite3_column_text(stmt, c);
          row += (text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, c)) : "NULL");
          row += '\x1f';
        }
        rows.push_back(std::move(row));
      });
      std::sort(rows.begin(), rows.end());
      out += table + ":\n" + join(rows, "\n") + "\n";
    }
  } else {
    out = "unreadable";
  }
  sqlite3_close(handle);
  return out;
}

// What a start finds on the disk at `root`, up to the ids, numbers and times a run
// makes up (a transaction's id, a temporary's pid, a row's time): each entry's
// place and kind, a file's bytes, the catalog's rows, a link's target. Two breaks
// that leave the same disk make the same start.
std::string disk_digest(const fs::path& root) {
  std::vector<std::string> entries;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    // The catalog's log and index: its rows stand for them.
    if (name.ends_with("-wal") || name.ends_with("-shm")) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string entry = p.lexically_relative(root).string() + " " + std::to_string(st.st_mode & S_IFMT) + " ";
    if (S_ISREG(st.st_mode))
      entry += name.ends_with(".db") ? catalog_rows(p) : file_bytes(p).value_or("unreadable");
    else if (S_ISLNK(st.st_mode))
      entry += fs::read_symlink(p, ec).string();
    entries.push_back(sha256_hex(blotted(entry)));
  }
  std::sort(entries.begin(), entries.end());
  return sha256_hex(join(entries, "\n"));
}

// Step n of these; one past the last is the end of the run.
std::string step_text(const std::vector<std::string>& steps, std::size_t n) {
  if (n == steps.size() + 1) return "the end, after all " + std::to_string(steps.size()) + " steps";
  return "step " + std::to_string(n) + " of " + std::to_string(steps.size()) + " (" +
         (n - 1 < steps.size() ? steps[n - 1] : std::string("?")) + ")";
}

// One operation's fixture, its states before and after, and the steps of an
// unbroken run, shared by the modes; and the disks the cuts left, with the steps
// of their recoveries, for the recovery cuts.
class Harness {
 public:
  explicit Harness(const Operation& op) : op_(op) {}
  ~Harness() { g_remembered.clear(); }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // False, with the failure in `report`, when the fixture cannot be prepared or
  // observed, or the unbroken run fails.
  bool prepare(CutReport& report);
  void run(Mode mode, Steps steps, CutReport& report);

 private:
  // A cut the recovery cuts start from: the disk it left and what the next start
  // did with it.
  struct FirstCut {
    std::size_t at = 0;
    fs::path disk;
    std::vector<std::string> recovery;
  };

  void fail(CutReport& report, std::string text) const { report.failures.push_back(op_.name + ": " + std::move(text)); }
  // What a start does once the program is up: `initialize_app`, then the operation's own.
  void start(Program& program) const {
    program.call("initialize_app");
    if (op_.at_start) op_.at_start(program, work_);
  }
  // A program on the work copy: observed and checked, then (with `again`) the
  // operation done again.
  void expect_whole(Program& program, bool again) const;
  // A clean start on the work copy, then expect_whole; the steps of that start up
  // to `initialize_app`, or none when it failed (reported).
  std::optional<std::vector<std::string>> restart_and_check(const std::string& at, bool again,
                                                            CutReport& report) const;
  // The program started on the work copy, its seam armed to cut at `at` from before
  // the start: what that start does is cut.
  ChildOutcome start_armed(std::size_t at) const;
  // The recovery's own steps: those a start of the untouched fixture does not take.
  std::vector<std::size_t> own_steps(const std::vector<std::string>& recovery) const;

  // Cuts the operation at each of `at`, and keeps the disk and the recovery of each
  // cut whose recovery is new for the recovery cuts.
  void cut(const std::vector<std::size_t>& at, CutReport& report);
  void recovery_cut(bool every, CutReport& report);
  // With `every`, each step is checked both in the process that met the fault and
  // after a restart; else one of the two, in turn (the other errno's turn is the
  // other).
  void fail_steps(Mode mode, const std::vector<std::size_t>& at, bool every, CutReport& report);

  const Operation& op_;
  TempDir dir_;
  const fs::path work_ = dir_ / "work";
  const fs::path pristine_ = dir_ / "pristine";
  State before_, after_;
  std::vector<std::string> steps_;
  // What a start of the untouched fixture does, blotted: the steps every start
  // takes, whatever it finds to recover.
  std::multiset<std::string> routine_;
  std::vector<FirstCut> first_cuts_;
  // The recoveries met so far: their shapes.
  std::set<std::string> recoveries_;
  // The disks the breaks left whose starts were checked, with the operation done
  // again after the check and without: a break that leaves one of them again is
  // not started again for a check it has had.
  std::set<std::string> checked_, done_again_;
  // The disk on the work copy is new to a check with (or without) `again`: true,
  // and it is noted.
  bool new_disk(bool again) {
    const std::string digest = disk_digest(work_);
    if (done_again_.contains(digest) || (!again && checked_.contains(digest))) return false;
    (again ? done_again_ : checked_).insert(digest);
    return true;
  }
  bool cut_ = false;
};

bool Harness::prepare(CutReport& report) {
  fs::create_directories(work_);
  g_remembered = dir_ / "remembered";
  fs::create_directories(g_remembered);
  // Orphans of a cut child come to this process, which ends them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  ChildOutcome prepared = in_child([&] {
    Program program(work_);
    op_.prepare(program, work_);
    return std::string();
  });
  end_what_the_child_started();
  if (!prepared.ok()) {
    fail(report, "the fixture could not be prepared: " + prepared.said());
    return false;
  }
  copy_tree(work_, pristine_);

  // What a restarted program sees.
  auto observe = [&]() {
    ChildOutcome seen = in_child([&] {
      Program program(work_);
      start(program);
      return encode_state(op_.observe(program, work_));
    });
    end_what_the_child_started();
    return seen;
  };
  ChildOutcome before = observe();
  if (!before.ok()) {
    fail(report, "the untouched fixture could not be observed: " + before.said());
    return false;
  }
  copy_tree(pristine_, work_);
  ChildOutcome routine = start_armed(CuttingFileIo::kNever);
  if (!routine.ok()) {
    fail(report, "the untouched fixture could not be started: " + routine.said());
    return false;
  }
  for (const std::string& step : decode_steps(routine.text)) routine_.insert(blotted(step));

  // One unbroken run counts the steps.
  copy_tree(pristine_, work_);
  ChildOutcome counted = in_child([&] {
    auto io = std::make_shared<CuttingFileIo>();
    Program program(work_, io);
    io->arm(CuttingFileIo::kNever);
    op_.run(program, work_);
    return encode_steps(*io);
  });
  end_what_the_child_started();
  if (!counted.ok()) {
    fail(report, "the unbroken run failed: " + counted.said());
    return false;
  }
  steps_ = decode_steps(counted.text);
  report.steps = steps_.size();
  // QUILLET_CRASH_SHOW_STEPS set: the steps of the unbroken run, to see where a cut falls.
  if (std::getenv("QUILLET_CRASH_SHOW_STEPS") != nullptr)
    for (std::size_t i = 0; i < steps_.size(); ++i)
      std::printf("[crash] %s: step %zu: %s\n", op_.name.c_str(), i + 1, steps_[i].c_str());
  ChildOutcome after = observe();
  if (!after.ok()) {
    fail(report, "the finished operation could not be observed: " + after.said());
    return false;
  }
  before_ = decode_state(before.text);
  after_ = decode_state(after.text);
  return true;
}

void Harness::expect_whole(Program& program, bool again) const {
  const State seen = op_.observe(program, work_);
  const std::string diff = differences(seen, before_, after_);
  expect(diff.empty(), "neither as before nor as after:" + diff);
  if (op_.check) op_.check(program, work_);
  if (again) (op_.again ? op_.again : op_.run)(program, work_);
}

std::optional<std::vector<std::string>> Harness::restart_and_check(const std::string& at, bool again,
                                                                   CutReport& report) const {
  // A seam that only counts, so that the start's steps are known for its recovery cuts.
  ChildOutcome restarted = in_child([&] {
    auto io = std::make_shared<CuttingFileIo>();
    io->arm(CuttingFileIo::kNever);
    Program program(work_, io);
    start(program);
    std::string started = encode_steps(*io);
    expect_whole(program, again);
    return started;
  });
  end_what_the_child_started();
  if (!restarted.ok()) {
    fail(report, at + ": " + restarted.said());
    return std::nullopt;
  }
  return decode_steps(restarted.text);
}

ChildOutcome Harness::start_armed(std::size_t at) const {
  ChildOutcome started = in_child([&] {
    auto io = std::make_shared<CuttingFileIo>();
    io->arm(at);
    Program program(work_, io);
    start(program);
    // Past the start's last step: what it left unflushed once it was done is lost.
    if (at != CuttingFileIo::kNever && at > io->count()) io->cut_now();
    return encode_steps(*io);
  });
  end_what_the_child_started();
  return started;
}

std::vector<std::size_t> Harness::own_steps(const std::vector<std::string>& recovery) const {
  std::multiset<std::string> routine = routine_;
  std::vector<std::size_t> own;
  for (std::size_t i = 0; i < recovery.size(); ++i) {
    if (auto it = routine.find(blotted(recovery[i])); it != routine.end()) {
      routine.erase(it);
      continue;
    }
    own.push_back(i + 1);
  }
  return own;
}

void Harness::cut(const std::vector<std::size_t>& at, CutReport& report) {
  cut_ = true;
  for (std::size_t n : at) {
    const std::string where = "cut at " + step_text(steps_, n);
    copy_tree(pristine_, work_);
    ChildOutcome cut = in_child([&] {
      auto io = std::make_shared<CuttingFileIo>();
      Program program(work_, io);
      io->arm(n);
      op_.run(program, work_);
      // The cut past the last step: the operation has answered, nothing else runs.
      if (n > steps_.size()) io->cut_now();
      return "finished after " + std::to_string(io->count()) + " steps";
    });
    end_what_the_child_started();
    ++report.cuts;
    if (!cut.cut()) {
      fail(report, where + ": the run was not cut there: " + (cut.text.empty() ? "no report" : cut.text));
      continue;
    }
    if (!new_disk(true)) {
      ++report.repeats;
      continue;
    }
    // The disk the cut left, kept when its recovery takes steps no earlier cut's did.
    const fs::path disk = dir_ / ("cut-" + std::to_string(n));
    copy_tree(work_, disk);
    std::optional<std::vector<std::string>> started = restart_and_check(where, true, report);
    // A recovery's shape is its own steps in the order each first appears, once:
    // one that republishes forty sidecars takes the path of one that republishes
    // two, and is cut once.
    std::string shape;
    std::set<std::string> seen;
    if (started)
      for (std::size_t k : own_steps(*started))
        if (std::string step = blotted((*started)[k - 1]); seen.insert(step).second) shape += step + "\n";
    if (started && !shape.empty() && recoveries_.insert(shape).second)
      first_cuts_.push_back(FirstCut{n, disk, std::move(*started)});
    else
      fs::remove_all(disk);
  }
}

void Harness::recovery_cut(bool every, CutReport& report) {
  // The first cuts are the cut mode's, each distinct recovery once: two cuts whose
  // recoveries take the same steps take one path through it.
  if (!cut_) {
    std::vector<std::size_t> at = every ? every_one(steps_.size()) : chosen_steps(steps_, kSpread);
    at.push_back(steps_.size() + 1);
    CutReport first;
    cut(at, first);
    for (std::string& failure : first.failures) report.failures.push_back(std::move(failure));
  }
  for (const FirstCut& first : first_cuts_) {
    const std::string cut_at = "cut at " + step_text(steps_, first.at);
    if (std::getenv("QUILLET_CRASH_SHOW_STEPS") != nullptr)
      for (std::size_t i = 0; i < first.recovery.size(); ++i)
        std::printf("[crash] %s: %s, its recovery's step %zu: %s\n", op_.name.c_str(), cut_at.c_str(), i + 1,
                    first.recovery[i].c_str());
    const std::vector<std::size_t> own = own_steps(first.recovery);
    // Each recovery is cut once more past its last step, where the start is done.
    std::vector<std::size_t> at;
    if (every) {
      at = every_one(first.recovery.size() + 1);
    } else {
      std::vector<std::string> own_names;
      for (std::size_t k : own) own_names.push_back(first.recovery[k - 1]);
      for (std::size_t j : chosen_steps(own_names, kSpread)) at.push_back(own[j - 1]);
      // The first step after the recovery's own (a routine one, or the end): a cut
      // there finds what the recovery did not make durable before it ended.
      at.push_back(own.back() + 1);
    }
    ++report.first_cuts;
    for (std::size_t k : at) {
      const std::string where = cut_at + ", its recovery cut at " + step_text(first.recovery, k);
      copy_tree(first.disk, work_);
      ChildOutcome recovering = start_armed(k);
      ++report.cuts;
      if (!recovering.cut()) {
        fail(report, where + ": the recovery was not cut there: " + recovering.said());
        continue;
      }
      if (!new_disk(false)) {
        ++report.repeats;
        continue;
      }
      restart_and_check(where, false, report);
    }
  }
}

void Harness::fail_steps(Mode mode, const std::vector<std::size_t>& at, bool every, CutReport& report) {
  const int err = fault_of(mode);
  // Runs the operation with the fault from step n on: its failure text, which must
  // name the cause, or none when it reported success. Then the disk works again.
  auto run_into_the_fault = [&](Program& program, CuttingFileIo& io, std::size_t n) {
    io.arm_fault(n, err);
    std::optional<std::string> failure;
    try {
      op_.run(program, work_);
    } catch (const Failure& f) {
      failure = f.what();
    }
    const std::size_t reached = io.count();
    // The steps this run took, and not the unbroken run's: writers that run side by
    // side (a batch's sidecars) take theirs in whatever order the threads come, so
    // that step n, and which writer meets the fault first, is this run's own.
    const std::vector<std::string> taken = io.steps();
    io.clear_fault();
    expect(reached >= n, "the run ended after " + std::to_string(reached) + " steps, before the fault");
    if (failure) expect(names_cause(*failure, err), "its failure does not name the cause: " + *failure);
    if (failure && op_.fault_code) {
      const std::string code = op_.fault_code(taken, n);
      expect(code.empty() || failure->find(code) != std::string::npos,
             "its failure does not give " + code + ": " + *failure + " (the fault from its " + step_text(taken, n) +
                 ")");
    }
    return failure;
  };
  for (std::size_t i = 0; i < at.size(); ++i) {
    const std::size_t n = at[i];
    const std::string where = std::string(mode_name(mode)) + " from " + step_text(steps_, n);
    ++report.cuts;
    // Both errnos take the same ways through the program: in the suite, each step of
    // the sample is checked in the process that met one and after a restart from
    // the other, in turn.
    const bool at_once = every || (i % 2 == 0) == (mode == Mode::no_space);
    const bool restarted = every || !at_once;
    if (at_once) {
      copy_tree(pristine_, work_);
      ChildOutcome met = in_child([&] {
        auto io = std::make_shared<CuttingFileIo>();
        Program program(work_, io);
        const std::optional<std::string> failure = run_into_the_fault(program, *io, n);
        {
          const AfterAFault after_a_fault;
          const State seen = op_.observe(program, work_);
          const std::string diff = failure ? differences(seen, before_, after_) : differences(seen, after_, after_);
          expect(diff.empty(), (failure ? "neither as before nor as after:"
                                        : "it reported success, and yet not everything is as after it:") +
                                   diff);
          if (op_.check) op_.check(program, work_);
        }
        (op_.again ? op_.again : op_.run)(program, work_);
        return std::string();
      });
      end_what_the_child_started();
      if (!met.ok()) fail(report, where + ", in the same process: " + met.said());
    }
    if (restarted) {
      // After the program that met it has ended.
      copy_tree(pristine_, work_);
      ChildOutcome ended = in_child([&] {
        auto io = std::make_shared<CuttingFileIo>();
        Program program(work_, io);
        run_into_the_fault(program, *io, n);
        return std::string();
      });
      end_what_the_child_started();
      if (!ended.ok()) {
        fail(report, where + ", before the restart: " + ended.said());
        continue;
      }
      if (!new_disk(true)) {
        ++report.repeats;
        continue;
      }
      restart_and_check(where + ", after a restart", true, report);
    }
  }
}

void Harness::run(Mode mode, Steps steps, CutReport& report) {
  const bool every = steps == Steps::every || every_step();
  const std::vector<std::size_t> at = every ? every_one(steps_.size()) : chosen_steps(steps_, kSpread);
  const std::string sampled = every ? "every step" : "a sample";
  switch (mode) {
    case Mode::cut: {
      // Once more past the last step: what the operation left unflushed when it
      // answered is lost too. The recovery cuts start from these cuts.
      std::vector<std::size_t> cuts = at;
      cuts.push_back(steps_.size() + 1);
      cut(cuts, report);
      std::printf("[crash] %s (cut): %zu durable steps, %zu cuts (%s; %zu to a disk met before), crash model: %s\n",
                  op_.name.c_str(), report.steps, report.cuts, sampled.c_str(), report.repeats,
                  op_.crash_model.c_str());
      break;
    }
    case Mode::recovery_cut:
      recovery_cut(every, report);
      std::printf("[crash] %s (recovery cut): %zu durable steps, %zu cuts of the next start's recovery after %zu "
                  "first cuts (%s; %zu to a disk met before)\n",
                  op_.name.c_str(), report.steps, report.cuts, report.first_cuts,
                  every ? "every step of each distinct recovery" : "a sample of each distinct recovery",
                  report.repeats);
      break;
    case Mode::no_space:
    case Mode::io_error:
      fail_steps(mode, at, every, report);
      std::printf("[crash] %s (%s): %zu durable steps, %zu runs failed from a step on (%s; %zu restarts to a disk "
                  "met before)\n",
                  op_.name.c_str(), std::string(mode_name(mode)).c_str(), report.steps, report.cuts,
                  every ? "every step, each checked at once and after a restart"
                        : "a sample, checked at once and after a restart in turn",
                  report.repeats);
      break;
  }
  std::fflush(stdout);
}

}  // namespace

bool every_step() {
  const char* v = std::getenv("QUILLET_CRASH_EVERY_STEP");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::cut:
      return "cut";
    case Mode::recovery_cut:
      return "recovery cut";
    case Mode::no_space:
      return "no space";
    case Mode::io_error:
      return "I/O error";
  }
  return "?";
}

std::vector<std::size_t> chosen_steps(const std::vector<std::string>& steps, std::size_t spread) {
  const std::size_t n = steps.size();
  if (n == 0) return {};
  std::set<std::size_t> chosen{1, n};
  // A step's kind is its call (write, flush_file, rename, flush_folder, ...); a
  // catalog commit's is also the call before it: one right after file steps is
  // the catalog's decision on them, one among other writes is bookkeeping.
  std::set<std::string> kinds;
  for (std::size_t i = 0; i < n; ++i) {
    std::string kind = op_of(steps[i]);
    if (kind == "commit") kind += " after " + (i == 0 ? std::string("the start") : op_of(steps[i - 1]));
    if (kinds.insert(kind).second) chosen.insert(i + 1);
  }
  for (std::size_t k = 1; k <= spread; ++k) chosen.insert(1 + k * (n - 1) / (spread + 1));
  return {chosen.begin(), chosen.end()};
}

bool right_after_a_fault() { return g_right_after_a_fault; }

bool file_change_pending(Program& program) {
  auto renames = db::list_folder_rename_commits(program.services().catalog());
  if (!renames || !renames->empty()) return true;
  const ProfileLayout& profile = program.services().profile();
  for (const fs::path& root :
       {profile.relocation_recovery_dir(), profile.delete_recovery_dir(), profile.copy_recovery_dir(),
        profile.compound_recovery_dir()}) {
    std::error_code ec;
    if (fs::directory_iterator(root, ec) != fs::directory_iterator()) return true;
  }
  return false;
}

std::string noted_to_catch_up(const std::string& value) {
  expect(right_after_a_fault(), "only right after a failing disk may a value wait for the next start");
  return std::string(kNotedToCatchUp) + value;
}

bool noted_for_republish(Program& program, const std::string& asset_id) {
  namespace sc = sidecars::quillet_sidecar;
  std::ifstream in(program.services().profile().sidecar_republish_journal_path(), std::ios::binary);
  if (!in) return false;
  const std::string text(std::istreambuf_iterator<char>(in), {});
  auto journal = json::from_text<sc::RepublishJournalDocument>(text);
  if (!journal) return true;
  return std::any_of(journal->pending.begin(), journal->pending.end(), [&](const sc::RepublishJournalEntry& e) {
    return e.all_assets || std::find(e.asset_ids.begin(), e.asset_ids.end(), asset_id) != e.asset_ids.end();
  });
}

std::function<std::string(const std::vector<std::string>&, std::size_t)> first_answered(StepCode code) {
  return [code = std::move(code)](const std::vector<std::string>& steps, std::size_t n) -> std::string {
    auto path_of = [](const std::string& step) {
      const std::size_t space = step.find(' ');
      return space == std::string::npos ? fs::path() : fs::path(step.substr(space + 1));
    };
    for (std::size_t k = n; k <= steps.size(); ++k) {
      const std::string& step = steps[k - 1];
      Step parsed{op_of(step), path_of(step), {}, {}};
      if (k > 1) {
        parsed.op_before = op_of(steps[k - 2]);
        parsed.path_before = path_of(steps[k - 2]);
      }
      if (std::optional<std::string> answered = code(parsed)) return *answered;
    }
    return "";
  };
}

CutReport break_at_steps(const Operation& op, Mode mode, Steps steps) {
  CutReport report;
  Harness harness(op);
  if (harness.prepare(report)) harness.run(mode, steps, report);
  return report;
}

void expect_whole_in_every_mode(const Operation& op) {
  // QUILLET_CRASH_MODES, a comma-separated list of modes ("cut,no space"), runs only
  // those; every mode when unset.
  const char* only = std::getenv("QUILLET_CRASH_MODES");
  auto wanted = [&](Mode mode) {
    if (only == nullptr || *only == '\0') return true;
    std::istringstream list(only);
    for (std::string name; std::getline(list, name, ',');)
      if (name == mode_name(mode)) return true;
    return false;
  };
  Harness harness(op);
  CutReport prepared;
  if (!harness.prepare(prepared)) {
    for (const std::string& failure : prepared.failures) ADD_FAILURE() << failure;
    return;
  }
  EXPECT_GT(prepared.steps, 0u) << op.name << ": no durable step reached the seam";
  for (Mode mode : {Mode::cut, Mode::recovery_cut, Mode::no_space, Mode::io_error}) {
    if (!wanted(mode)) continue;
    CutReport report;
    report.steps = prepared.steps;
    harness.run(mode, Steps::sample, report);
    for (const std::string& failure : report.failures) ADD_FAILURE() << "(" << mode_name(mode) << ") " << failure;
  }
}

}  // namespace quillet::test::crash
