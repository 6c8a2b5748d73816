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
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "exiftool_bench_support.h"
#include "db/repository/assets/asset_rows.h"
#include "file_changes/compound_recovery/compound_members.h"
#include "file_changes/compound_recovery/compound_write.h"
#include "file_changes/compound_recovery/recovery_journal.h"
#include "file_changes/file_mutation.h"
#include "lib/never_stopped.h"
#include "lib/path_keys.h"
#include "media/exiftool/batch_write.h"
#include "models/catalog/asset.h"
#include "services/services.h"
#include "tools/tools.h"

namespace fs = std::filesystem;
using namespace quillet;
namespace cr = file_changes::compound_recovery;

namespace {

constexpr int kAssets = 200;

struct Workspace {
  fs::path dir = bench::make_scratch_dir();
  fs::path photos = dir / "photos";
  fs::path copies = dir / "copies";
  fs::path exiftool;
  std::unique_ptr<Services> services;
  std::vector<models::Asset> assets;
  std::vector<std::string> copy_paths;
  std::vector<double> ours_seconds, bare_seconds;
  int round = 0;

  Workspace() {
    for (const fs::path& p : {photos, copies, dir / "profile" / "data"}) fs::create_directories(p);
    const fs::path seed = dir / "seed.jpg";
    exiftool = bench::exiftool_and_seed_jpeg(process_tool_search_context(read_program_environment()), seed);

    bench::make_catalog(dir / "profile" / "data" / "quillet.db");
    services = std::make_unique<Services>(ProfileLayout(dir / "profile"));
    for (int i = 0; i < kAssets; ++i) {
      char name[32], id[40];
      std::snprintf(name, sizeof name, "IMG_%05d.jpg", i);
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
      fs::copy_file(seed, photos / name);
      fs::copy_file(seed, copies / name);
      copy_paths.push_back((copies / name).string());
      models::Asset a;
      a.id = id;
      a.root_folder = photos.string();
      a.parent_folder = photos.string();
      a.file_name = name;
      a.full_path = (photos / name).string();
      a.asset_type = models::AssetType::Image;
      a.file_size = static_cast<std::int64_t>(fs::file_size(seed));
      a.modified_at_utc = a.indexed_at_utc = "2025-01-01T00:00:00.000Z";
      a.basename_key = basename_key_of_str(a.full_path);
      assets.push_back(std::move(a));
    }
    bench::must(db::save_asset(services->catalog(), assets), "save_asset");
  }
  ~Workspace() {
    services.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // What a write of new values cut before its catalog commit leaves: a journal per
  // asset and every file holding the new values.
  Status cut_write() {
    cr::ResolvedGroups resolved = cr::resolve_compound_members(assets, bench::round_metadata(assets, ++round));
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

bool run_ok(const fs::path& tool, const std::vector<std::string>& args) {
  auto run = run_tool(tool, args, std::stop_token(), "cancelled");
  return run.ok() && run->status == 0;
}

// Both sides in every iteration, in turns, so that a change of the machine's load
// between them weighs on both alike.
void BM_CompoundRollback_VersusBare(benchmark::State& state) {
  Workspace& w = workspace();
  const fs::path request = w.dir / "request.json";
  const fs::path recovery = w.services->profile().compound_recovery_dir();
  for (auto _ : state) {
    const bool ours_first = w.ours_seconds.size() % 2 == 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == ours_first) {
        if (Status cut = w.cut_write(); !cut) {
          state.SkipWithError(cut.error().c_str());
          return;
        }
        // Timed as the start runs it: the recovery guard, under the lock.
        const auto start = std::chrono::steady_clock::now();
        auto mutation = file_changes::begin_file_mutation(*w.services);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!mutation) {
          state.SkipWithError(mutation.error().c_str());
          return;
        }
        std::error_code ec;
        if (!fs::is_empty(recovery, ec) || ec) {
          state.SkipWithError("transactions were left after the recovery");
          return;
        }
        w.ours_seconds.push_back(secs);
        continue;
      }
      // Values of the same kind as ours, prepared outside the timing.
      bench::write_tag_request(request, w.copy_paths, bench::round_metadata(w.assets, ++w.round));
      std::vector<std::string> read_args = {"-j", "-G1"};
      std::vector<std::string> write_args = {"-overwrite_original", "-json=" + request.string()};
      for (const std::string& p : w.copy_paths) {
        read_args.push_back(p);
        write_args.push_back(p);
      }
      const auto start = std::chrono::steady_clock::now();
      const bool ran = run_ok(w.exiftool, read_args) && run_ok(w.exiftool, write_args) && run_ok(w.exiftool, read_args);
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!ran) {
        state.SkipWithError("bare exiftool failed");
        return;
      }
      w.bare_seconds.push_back(secs);
    }
    state.SetIterationTime(w.ours_seconds.back());
  }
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
