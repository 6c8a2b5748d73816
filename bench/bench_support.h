#pragma once
// Pieces the benchmark programs share: a scratch folder, a current catalog file, the
// run of the selected benchmarks, and the median of the timings each program
// compares to its baseline.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/migrations/migrations.h"
#include "db/schema/catalog_connection.h"
#include "db/sqlite.h"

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

// Runs the benchmarks the command line selects; false on an argument it does not know.
inline bool run_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return true;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace quillet::bench
