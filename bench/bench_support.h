#pragma once
// Pieces the benchmark programs share: a scratch folder, a current catalog file, the
// run of the selected benchmarks, and the median of the timings each program
// compares to its baseline.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "db/migrations/migrations.h"
#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "tools/tools.h"

extern char** environ;

namespace quillet::bench {

// A new "quillet-bench-XXXXXX" folder in the temporary folder; the caller removes it.
inline std::filesystem::path make_scratch_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillet-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// A current catalog file at `path`, brought into service the way the program does
// (write-ahead log, built-in rows); the program aborts when that fails.
inline void make_catalog(const std::filesystem::path& path) {
  {
    Result<db::Connection> c = db::Connection::open(path);
    if (!c.ok() || !db::run_migrations(*c, 6).ok()) std::abort();
  }
  Status st = db::open_catalog(path);
  if (!st.ok()) {
    std::fprintf(stderr, "open_catalog: %s\n", st.error().c_str());
    std::abort();
  }
}

// Setting up a workspace cannot fail quietly: the program aborts with the reason.
inline void must(const Status& st, const char* what) {
  if (!st.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().c_str());
    std::abort();
  }
}

// A statement for filling a workspace; the program aborts when it cannot be prepared.
inline db::Statement prepared(db::Connection& c, const char* sql) {
  Result<db::Statement> st = c.prepare(sql);
  if (!st.ok()) {
    std::fprintf(stderr, "%s: %s\n", sql, st.error().c_str());
    std::abort();
  }
  return std::move(*st);
}

// A scratch folder holding a current catalog file "quillet.db", removed again at the end.
struct ScratchCatalog {
  std::filesystem::path dir = make_scratch_dir();
  std::filesystem::path db = dir / "quillet.db";

  ScratchCatalog() { make_catalog(db); }
  ~ScratchCatalog() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ScratchCatalog(const ScratchCatalog&) = delete;
  ScratchCatalog& operator=(const ScratchCatalog&) = delete;
};

// Runs the benchmarks the command line selects; false on an argument it does not know.
inline bool run_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return true;
}

// Runs `program` (looked up in PATH) with `args`, standard input from
// `stdin_path` and standard output to /dev/null; the seconds from start to exit,
// or a negative value when it could not start or did not exit with 0.
inline double run_program_timed(std::string program, std::vector<std::string> args,
                                const std::filesystem::path& stdin_path = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{program.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? secs : -1;
}

// The `sqlite3` shell run the same way.
inline double run_sqlite3_timed(std::vector<std::string> args, const std::filesystem::path& stdin_path = "/dev/null") {
  return run_program_timed("sqlite3", std::move(args), stdin_path);
}

// Times `once` by hand in each iteration and keeps the seconds; a run that
// returns false ends the benchmark with `error`.
template <class Once>
void time_iterations(benchmark::State& state, std::vector<double>& seconds, const char* error, Once once) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!once()) {
      state.SkipWithError(error);
      return;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    seconds.push_back(secs);
  }
}

// Times `ours` and `bare` once each in every iteration, in turns (ours first in
// every other one), so that a change of the machine's load between them weighs on
// both alike; the iteration's time is ours. Each returns the seconds it timed
// itself, or an error, which ends the benchmark.
template <class Ours, class Bare>
void time_in_turns(benchmark::State& state, std::vector<double>& ours_seconds, std::vector<double>& bare_seconds,
                   Ours ours, Bare bare) {
  for (auto _ : state) {
    const bool ours_first = ours_seconds.size() % 2 == 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool ours_turn = (turn == 0) == ours_first;
      Result<double> secs = ours_turn ? ours() : bare();
      if (!secs) {
        state.SkipWithError(secs.error().c_str());
        return;
      }
      (ours_turn ? ours_seconds : bare_seconds).push_back(*secs);
    }
    state.SetIterationTime(ours_seconds.back());
  }
}

// Whether a run of `tool` with `args` started and exited with status 0.
inline bool tool_ok(const std::filesystem::path& tool, const std::vector<std::string>& args) {
  auto run = run_tool(tool, args, std::stop_token(), "cancelled");
  return run.ok() && run->status == 0;
}

// Times a run of `tool` with `args` in each iteration; a run that fails or exits
// with a non-zero status ends the benchmark with `error`.
inline void time_tool_runs(benchmark::State& state, std::vector<double>& seconds, const std::filesystem::path& tool,
                           const std::vector<std::string>& args, const char* error) {
  time_iterations(state, seconds, error, [&] { return tool_ok(tool, args); });
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace quillet::bench
