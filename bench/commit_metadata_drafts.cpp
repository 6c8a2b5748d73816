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
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "exiftool_bench_support.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/metadata/drafts.h"
#include "file_changes/file_mutation.h"
#include "lib/path_keys.h"
#include "metadata/metadata_files/draft_commit.h"
#include "models/catalog/asset.h"
#include "services/services.h"
#include "tools/tools.h"

namespace fs = std::filesystem;
using namespace quillet;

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
    if (Status saved = db::save_asset(services->catalog(), assets); !saved) {
      std::fprintf(stderr, "save_asset: %s\n", saved.error().c_str());
      std::abort();
    }
  }
  ~Workspace() {
    services.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::vector<models::AssetMetadata> metadata() { return bench::round_metadata(assets, ++round); }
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
void BM_CommitMetadataDrafts_VersusBare(benchmark::State& state) {
  Workspace& w = workspace();
  const fs::path request = w.dir / "request.json";
  for (auto _ : state) {
    const bool ours_first = w.ours_seconds.size() % 2 == 0;
    for (int turn = 0; turn < 2; ++turn) {
      const std::vector<models::AssetMetadata> metadata = w.metadata();
      if ((turn == 0) == ours_first) {
        if (Status stored = db::store_metadata_drafts(w.services->catalog(), metadata); !stored) {
          state.SkipWithError(stored.error().c_str());
          return;
        }
        // Timed as the command runs it: the recovery guard first, under the lock.
        const auto start = std::chrono::steady_clock::now();
        auto mutation = file_changes::begin_file_mutation(*w.services);
        if (!mutation) {
          state.SkipWithError(mutation.error().c_str());
          return;
        }
        auto result = metadata::metadata_files::commit_metadata_drafts(*mutation, *w.services, {});
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!result.ok() || result->success_count != kAssets) {
          state.SkipWithError(result.ok() ? "not every asset committed" : result.error().c_str());
          return;
        }
        w.ours_seconds.push_back(secs);
        continue;
      }
      // The same records as ours, prepared outside the timing.
      bench::write_tag_request(request, w.copy_paths, metadata);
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
