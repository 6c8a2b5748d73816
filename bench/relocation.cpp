// Relocation benchmark.
//
//  * relocate_assets of 1,000 single-file assets into another folder (planning,
//    journal with its flushes, two renames per file through the staging names, the
//    catalog commit with its marker), against a Python script doing the same two
//    renames per file (staging name, then final name). Each run moves the files to
//    the other folder and back alternately. The ratio of the medians is printed.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "db/repository/assets/asset_rows.h"
#include "file_changes/file_mutation.h"
#include "lib/path_keys.h"
#include "models/catalog/asset.h"
#include "file_changes/relocation/relocation_apply.h"
#include "file_changes/relocation/relocation_planning.h"
#include "services/services.h"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

// The number of catalogued files and of script files, and also the exact count that a relocation
// must report as moved.
constexpr int kAssets = 1000;

// Members are initialised in the order written, so `dir` has to stay first: the other paths are
// built from it. The catalogued files and the script's files live in separate trees, so neither
// benchmark disturbs the other's.
struct Workspace {
  fs::path dir = bench::make_scratch_dir();
  fs::path photos = dir / "photos";
  fs::path folder_a = photos / "a";
  fs::path folder_b = photos / "b";
  fs::path script_dir = dir / "script";
  std::unique_ptr<Services> services;
  std::vector<std::string> ids;
  // Both flags change only after a complete move, so they name the folder from which the next
  // iteration has to start.
  bool in_a = true;         // where the catalogued files are now
  bool script_in_a = true;  // where the script's files are now
  std::vector<double> relocate_seconds, script_seconds;

  Workspace() {
    for (const fs::path& p : {folder_a, folder_b, script_dir / "a", script_dir / "b", dir / "profile" / "data"})
      fs::create_directories(p);
    // The database is put in place under the profile before Services is constructed on that same
    // profile.
    bench::make_catalog(dir / "profile" / "data" / "quillet.db");
    services = std::make_unique<Services>(ProfileLayout(dir / "profile"));
    std::vector<models::Asset> assets;
    for (int i = 0; i < kAssets; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "IMG_%05d.jpg", i);
      // One byte is enough, because a rename within one file system does not copy the content.
      std::ofstream(folder_a / name) << "x";
      std::ofstream(script_dir / "a" / name) << "x";
      models::Asset a;
      a.id = "asset-" + std::to_string(i);
      a.root_folder = photos.string();
      a.parent_folder = folder_a.string();
      a.file_name = name;
      a.full_path = (folder_a / name).string();
      a.asset_type = models::AssetType::Image;
      a.modified_at_utc = a.indexed_at_utc = "2025-01-01T00:00:00.000Z";
      a.basename_key = basename_key_of_str(a.full_path);
      assets.push_back(std::move(a));
      // The id is read from the vector's last element, since `a` has just been moved from.
      ids.push_back(assets.back().id);
    }
    if (Status saved = db::save_asset(services->catalog(), assets); !saved) {
      std::fprintf(stderr, "save_asset: %s\n", saved.error().c_str());
      std::abort();
    }
    // The script lists the names before it renames anything, so its own staging files are not in
    // the list. With IMG_00003.jpg at index 3, the first pass makes it a/.stage-3.tmp and the
    // second b/IMG_00003.jpg. The second pass starts only when the whole folder is staged.
    std::ofstream(dir / "move.py") << "import os, sys\n"
                                      "src, dst = sys.argv[1], sys.argv[2]\n"
                                      "names = sorted(os.listdir(src))\n"
                                      "for i, n in enumerate(names):\n"
                                      "    os.rename(os.path.join(src, n), os.path.join(src, '.stage-%d.tmp' % i))\n"
                                      "for i, n in enumerate(names):\n"
                                      "    os.rename(os.path.join(src, '.stage-%d.tmp' % i), os.path.join(dst, n))\n";
  }
  // Services goes first, because members are otherwise destroyed after this body and the folder
  // would be removed while the catalog is still in use. The error code form of remove_all reports
  // a failure without throwing, which a destructor must not do.
  ~Workspace() {
    services.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

// Every iteration moves the whole set to the folder where it is not, so no files have to be put
// back between runs.
void BM_RelocateAssets(benchmark::State& state) {
  Workspace& w = workspace();
  for (auto _ : state) {
    models::RelocateAssetsRequest request{w.ids, (w.in_a ? w.folder_b : w.folder_a).string(), "{name}"};
    // Obtained before the clock starts, so the time this takes is not charged to the relocation.
    // The apply step below needs it.
    auto mutation = file_changes::begin_file_mutation(*w.services);
    if (!mutation) {
      state.SkipWithError(mutation.error().c_str());
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    // Planning is inside the measured time, and the planned entries are then handed over to the
    // apply step.
    auto entries = file_changes::relocation::plan_relocation_moves(w.services->catalog(), request);
    if (!entries) {
      state.SkipWithError(entries.error().c_str());
      break;
    }
    auto moved = file_changes::relocation::apply_relocation_batch(*mutation, w.services->catalog(),
                                                    w.services->profile().relocation_recovery_dir(),
                                                    std::move(*entries));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A partial move would leave files in both folders and make the next request start from a
    // wrong state, so it ends the benchmark instead of adding a time.
    if (!moved || moved->moved_files != kAssets) {
      state.SkipWithError(moved ? "not every file moved" : moved.error().c_str());
      break;
    }
    w.in_a = !w.in_a;
    state.SetIterationTime(secs);
    w.relocate_seconds.push_back(secs);
  }
}
// Six iterations give three moves in each direction and leave the files in folder a again.
BENCHMARK(BM_RelocateAssets)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

// The counterpart for the ratio: the script goes back and forth between its own two folders in the
// same way. Its time comes from the helper that runs python3, and a negative value is treated as
// failure.
void BM_RenameScript(benchmark::State& state) {
  Workspace& w = workspace();
  for (auto _ : state) {
    fs::path from = w.script_dir / (w.script_in_a ? "a" : "b");
    fs::path to = w.script_dir / (w.script_in_a ? "b" : "a");
    const double secs = bench::run_program_timed("python3", {(w.dir / "move.py").string(), from.string(), to.string()});
    if (secs < 0) {
      state.SkipWithError("script failed");
      break;
    }
    w.script_in_a = !w.script_in_a;
    state.SetIterationTime(secs);
    w.script_seconds.push_back(secs);
  }
}
BENCHMARK(BM_RenameScript)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(argc, argv)) return 1;
  Workspace& w = workspace();
  // The ratio needs both medians, so nothing is printed if either benchmark was filtered out or
  // gave no time. With 90 ms against 45 ms it prints 2.00.
  if (!w.relocate_seconds.empty() && !w.script_seconds.empty()) {
    double ours = bench::median(w.relocate_seconds), script = bench::median(w.script_seconds);
    std::printf("relocate_assets of %d single-file assets: median %.1f ms; rename script: median %.1f ms; "
                "ratio %.2f (goal at most 3)\n",
                kAssets, ours * 1e3, script * 1e3, ours / script);
  }
  return 0;
}
