// Batch metadata write with read-back of 200 JPEGs.
//
//  * Ours: write_embedded_metadata_batch (tag records, one ExifTool JSON import with
//    progress, one read-back through an argument file, verification); the time
//    Google Benchmark shows.
//  * Baseline: a bare `exiftool -overwrite_original -json=<same records>` over the
//    same files, then a bare `exiftool -j -G1` read of them.
// The ratio ours/baseline of the medians is printed (goal: at most 1.15).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "exiftool_bench_support.h"
#include "lib/never_stopped.h"
#include "media/exiftool/batch_write.h"
#include "tools/tools.h"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

constexpr int kFiles = 200;

struct Workspace {
  fs::path dir;
  fs::path exiftool;
  ToolSearchContext tools = process_tool_search_context(read_program_environment());
  std::vector<models::Asset> assets;
  std::vector<double> ours_seconds, bare_seconds;
  int round = 0;

  Workspace() {
    dir = bench::make_scratch_dir();
    const fs::path seed = dir / "seed.jpg";
    exiftool = bench::exiftool_and_seed_jpeg(tools, seed);
    for (int i = 0; i < kFiles; ++i) {
      fs::path p = dir / ("photo-" + std::to_string(i) + ".jpg");
      fs::copy_file(seed, p);
      models::Asset a;
      a.id = "asset-" + std::to_string(i);
      a.full_path = p.string();
      assets.push_back(std::move(a));
    }
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::vector<models::AssetMetadata> metadata() { return bench::round_metadata(assets, ++round); }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

void BM_BatchWriteWithReadBack_VersusBare(benchmark::State& state) {
  Workspace& w = workspace();
  const fs::path request = w.dir / "request.json";
  std::vector<std::string> paths;
  for (const models::Asset& a : w.assets) paths.push_back(a.full_path);
  bench::time_in_turns(
      state, w.ours_seconds, w.bare_seconds,
      [&]() -> Result<double> {
        const std::vector<models::AssetMetadata> metadata = w.metadata();
        const auto start = std::chrono::steady_clock::now();
        auto outcome = media::exiftool::write_embedded_metadata_batch(w.tools, w.assets, metadata, {}, never_stopped());
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!outcome.ok()) return fail(outcome.error());
        if (outcome->written_ids.size() != kFiles) return fail("not every file verified");
        return secs;
      },
      [&] {
        // Records of the same kind as ours, prepared outside the timing.
        bench::write_tag_request(request, paths, w.metadata());
        return bench::time_bare_exiftool_write(w.exiftool, request, paths, false);
      });
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_BatchWriteWithReadBack_VersusBare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(argc, argv)) return 1;

  Workspace& w = workspace();
  if (!w.ours_seconds.empty() && !w.bare_seconds.empty()) {
    const double ours = bench::median(w.ours_seconds), bare = bench::median(w.bare_seconds);
    std::printf("batch write with read-back of %d JPEGs: ours median %.1f ms, bare exiftool write + read "
                "median %.1f ms, ratio ours/bare %.3f (goal <= 1.15)\n",
                kFiles, ours * 1e3, bare * 1e3, ours / bare);
  }
  return 0;
}
