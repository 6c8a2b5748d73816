// Draft commit of 200 one-file JPEG assets.
//
//  * Ours: commit_metadata_drafts over the whole catalog (drafts and assets loaded,
//    previous metadata read, recovery journal written, one ExifTool batch write with
//    its read-back, catalog commit with markers, journal cleanup, sidecars); the
//    time Google Benchmark shows.
//  * Baseline: the three bare ExifTool runs such a commit cannot do without, on
//    copies of the same files: a `-j -G1` read, a `-overwrite_original -json=` write
//    of the same records, and a `-j -G1` read-back.
// The ratio ours/baseline of the medians is printed (goal: at most 1.3).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "exiftool_bench_support.h"
#include "db/repository/metadata/drafts.h"
#include "file_changes/file_mutation.h"
#include "metadata/metadata_files/draft_commit.h"
#include "services/services.h"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

constexpr int kAssets = 200;

struct Workspace : bench::CataloguedJpegs {
  Workspace() : CataloguedJpegs(kAssets) {}
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

void BM_CommitMetadataDrafts_VersusBare(benchmark::State& state) {
  Workspace& w = workspace();
  bench::time_in_turns(
      state, w.ours_seconds, w.bare_seconds,
      [&]() -> Result<double> {
        QTRY(db::store_metadata_drafts(w.services->catalog(), w.metadata()));
        // Timed as the command runs it: the recovery guard first, under the lock.
        const auto start = std::chrono::steady_clock::now();
        auto mutation = file_changes::begin_file_mutation(*w.services);
        if (!mutation) return fail(mutation.error());
        auto result = metadata::metadata_files::commit_metadata_drafts(*mutation, *w.services, {});
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!result.ok()) return fail(result.error());
        if (result->success_count != kAssets) return fail("not every asset committed");
        return secs;
      },
      [&] { return w.time_bare_round(); });
  state.SetItemsProcessed(state.iterations() * kAssets);
}
BENCHMARK(BM_CommitMetadataDrafts_VersusBare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(argc, argv)) return 1;

  Workspace& w = workspace();
  if (!w.ours_seconds.empty() && !w.bare_seconds.empty()) {
    const double ours = bench::median(w.ours_seconds), bare = bench::median(w.bare_seconds);
    std::printf("commit_metadata_drafts of %d one-file assets: ours median %.1f ms, bare exiftool read + write + "
                "read-back median %.1f ms, ratio ours/bare %.3f (goal <= 1.3)\n",
                kAssets, ours * 1e3, bare * 1e3, ours / bare);
  }
  return 0;
}
