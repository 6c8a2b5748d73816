// Start-up rollback of 200 one-file JPEG assets whose write was cut before its
// catalog commit.
//
//  * Ours: the recovery guard as a command or the start runs it, under the lock,
//    over 200 transactions as a cut write leaves them (journals written, files
//    holding the new values, no commit marker): every member read with the value
//    mark, written back under its condition and read again, each journal's folder
//    removed; the time Google Benchmark shows. The journals and the cut write are
//    made outside the timing.
//  * Baseline: the three bare ExifTool runs such a rollback cannot do without, on
//    copies of the same files: a `-j -G1` read, a `-overwrite_original -json=` write
//    of the previous values and a `-j -G1` read-back.
// The ratio ours/baseline of the medians is printed (goal: at most 1.4; the first
// runs, on a loaded machine, gave 0.87 to 1.18).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "exiftool_bench_support.h"
#include "file_changes/compound_recovery/compound_members.h"
#include "file_changes/compound_recovery/compound_write.h"
#include "file_changes/compound_recovery/recovery_journal.h"
#include "file_changes/file_mutation.h"
#include "lib/never_stopped.h"
#include "media/exiftool/batch_write.h"
#include "services/services.h"

namespace fs = std::filesystem;
using namespace quillet;
namespace cr = file_changes::compound_recovery;

namespace {

constexpr int kAssets = 200;

// The catalogued JPEGs, and what a write of new values cut before its catalog
// commit leaves of them.
struct Workspace : bench::CataloguedJpegs {
  Workspace() : CataloguedJpegs(kAssets) {}

  // A journal per asset and every file holding the new values.
  Status cut_write() {
    cr::ResolvedGroups resolved = cr::resolve_compound_members(assets, metadata());
    const cr::MemberWritePlan plan = cr::plan_member_metadata_targets(resolved.groups);
    const cr::PreviousMetadata previous = QTRY(cr::read_previous_metadata(services->tools(), plan.members, never_stopped()));
    QTRY(cr::begin_compound_save_journal(*services, resolved.groups, previous));
    const media::exiftool::MetadataWriteOutcome written = QTRY(
        media::exiftool::write_embedded_metadata_batch(services->tools(), plan.members, plan.targets, {}, never_stopped()));
    if (written.written_ids.size() != plan.members.size()) return fail("the cut write did not write every file");
    return ok_status();
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

void BM_CompoundRollback_VersusBare(benchmark::State& state) {
  Workspace& w = workspace();
  const fs::path recovery = w.services->profile().compound_recovery_dir();
  bench::time_in_turns(
      state, w.ours_seconds, w.bare_seconds,
      [&]() -> Result<double> {
        QTRY(w.cut_write());
        // Timed as the start runs it: the recovery guard, under the lock.
        const auto start = std::chrono::steady_clock::now();
        auto mutation = file_changes::begin_file_mutation(*w.services);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!mutation) return fail(mutation.error());
        std::error_code ec;
        if (!fs::is_empty(recovery, ec) || ec) return fail("transactions were left after the recovery");
        return secs;
      },
      [&] { return w.time_bare_round(); });
  state.SetItemsProcessed(state.iterations() * kAssets);
}
BENCHMARK(BM_CompoundRollback_VersusBare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(argc, argv)) return 1;

  Workspace& w = workspace();
  if (!w.ours_seconds.empty() && !w.bare_seconds.empty()) {
    const double ours = bench::median(w.ours_seconds), bare = bench::median(w.bare_seconds);
    std::printf("start-up rollback of %d one-file assets cut before their commit: ours median %.1f ms, bare exiftool "
                "read + write + read-back median %.1f ms, ratio ours/bare %.3f (goal at most 1.4)\n",
                kAssets, ours * 1e3, bare * 1e3, ours / bare);
  }
  return 0;
}
