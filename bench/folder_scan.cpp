// Folder scan benchmark over a tree of 20,000 media files (small real PNG files
// of distinct sizes, 200 to a folder):
//
//  * the first scan, which catalogues every file: files per second;
//  * a rescan of the unchanged tree, against `find <dir> -type f -printf
//    '%s %T@\n'` over the same tree, run right after each rescan so that both
//    meet the same load on a shared machine. The ratio of the medians is
//    printed; the goal is at most 5x.
//  * how the unchanged rescan grows with the catalog: trees of 10,000 and
//    100,000 files, each catalogued by a first scan that is not timed. The
//    growth from 10,000 to 100,000 is printed; a linear scan grows 10x. find
//    runs after each of these rescans too, and its growth over the same trees is
//    printed beside: what the file system itself adds.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "catalog/asset_lifecycle/folder_scan.h"
#include "bench_support.h"
#include "media/image_codec.h"
#include "media/raster.h"
#include "profile/data_root.h"
#include "services/services.h"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

constexpr int kFiles = 20000;
constexpr int kFilesPerFolder = 200;
constexpr int kSmallCatalog = 10000, kLargeCatalog = 100000;

struct Workspace {
  int files;
  fs::path dir, tree;
  std::unique_ptr<Services> services;

  explicit Workspace(int files) : files(files) {
    dir = bench::make_scratch_dir();
    tree = dir / "tree";
    fs::create_directories(dir / "profile" / "data");
    bench::make_catalog(dir / "profile" / "data" / "quillet.db");
    services = std::make_unique<Services>(ProfileLayout(dir / "profile"));
    fs::create_directories(tree);
    const fs::path seed = dir / "seed.png";
    if (!media::save_png_image(media::Raster::make(8, 6, media::PixelLayout::Rgb8), seed).ok()) std::abort();
    std::string png;
    {
      std::ifstream in(seed, std::ios::binary);
      png.assign(std::istreambuf_iterator<char>(in), {});
    }
    const int folders = (files + kFilesPerFolder - 1) / kFilesPerFolder;
    for (int f = 0; f < folders; ++f) fs::create_directories(tree / ("shoot-" + std::to_string(f)));
    for (int i = 0; i < files; ++i) {
      std::ofstream out(tree / ("shoot-" + std::to_string(i % folders)) / ("IMG_" + std::to_string(i) + ".png"),
                        std::ios::binary);
      out << png << std::string(static_cast<std::size_t>(i % 997), 'x') << i;
    }
  }
  ~Workspace() {
    services.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  bool scan() {
    catalog::asset_lifecycle::ScanRequest request{tree.string(), tree.string(), true, {}, std::nullopt};
    Result<catalog::asset_lifecycle::FolderIndexResult> r = catalog::asset_lifecycle::scan_catalog_folder(*services, request);
    if (!r.ok()) std::fprintf(stderr, "scan: %s\n", r.error().c_str());
    return r.ok() && r->indexed_files == static_cast<std::uint64_t>(files);
  }
};

Workspace& workspace() {
  static Workspace w(kFiles);
  return w;
}

struct Timings {
  double first_scan_seconds = 0;
  std::vector<double> rescan_seconds, find_seconds;
  std::vector<double> small_rescan_seconds, large_rescan_seconds;
  std::vector<double> small_find_seconds, large_find_seconds;
} timings;

void BM_FolderScan_First(benchmark::State& state) {
  Workspace& w = workspace();
  std::vector<double> seconds;
  bench::time_iterations(state, seconds, "first scan failed", [&] { return w.scan(); });
  if (!seconds.empty()) timings.first_scan_seconds = seconds.front();
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_FolderScan_First)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Each iteration rescans the unchanged tree, then runs find over it, so that both
// meet the same load. The manual time is the rescan's.
void rescans_then_finds(benchmark::State& state, Workspace& w, std::vector<double>& rescans,
                        std::vector<double>& finds) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!w.scan()) {
      state.SkipWithError("rescan failed");
      return;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    rescans.push_back(secs);
    const double find = bench::run_program_timed("find", {w.tree.string(), "-type", "f", "-printf", "%s %T@\\n"});
    if (find < 0) {
      state.SkipWithError("find failed");
      return;
    }
    finds.push_back(find);
  }
}

void BM_FolderScan_UnchangedRescanAndFind(benchmark::State& state) {
  Workspace& w = workspace();
  rescans_then_finds(state, w, timings.rescan_seconds, timings.find_seconds);
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_FolderScan_UnchangedRescanAndFind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

// A tree of its own per size, catalogued before the timing starts and removed after;
// find runs after each rescan, so that the file system's own growth shows beside ours.
void BM_FolderScan_RescanCatalogOf(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  Workspace w(files);
  if (!w.scan()) {
    state.SkipWithError("first scan failed");
    return;
  }
  const bool small = files == kSmallCatalog;
  std::vector<double>& seconds = small ? timings.small_rescan_seconds : timings.large_rescan_seconds;
  std::vector<double>& finds = small ? timings.small_find_seconds : timings.large_find_seconds;
  rescans_then_finds(state, w, seconds, finds);
  state.SetItemsProcessed(state.iterations() * files);
}
BENCHMARK(BM_FolderScan_RescanCatalogOf)
    ->Arg(kSmallCatalog)
    ->Arg(kLargeCatalog)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(argc, argv)) return 1;
  const Timings& t = timings;
  if (t.first_scan_seconds > 0)
    std::printf("first scan of %d files: %.0f ms, %.0f files/s\n", kFiles, t.first_scan_seconds * 1e3,
                kFiles / t.first_scan_seconds);
  if (!t.rescan_seconds.empty() && !t.find_seconds.empty()) {
    const double ours = bench::median(t.rescan_seconds), find = bench::median(t.find_seconds);
    std::printf("unchanged rescan of %d files: median %.1f ms, find (run after each rescan) median %.1f ms, "
                "ratio rescan/find %.2fx (goal at most 5x)\n",
                kFiles, ours * 1e3, find * 1e3, ours / find);
  }
  if (!t.small_rescan_seconds.empty() && !t.large_rescan_seconds.empty()) {
    const double small = bench::median(t.small_rescan_seconds), large = bench::median(t.large_rescan_seconds);
    std::printf("unchanged rescan growth from %d to %d catalogued files: median %.1f ms to %.1f ms, "
                "ratio %.2fx (linear growth is %.0fx)\n",
                kSmallCatalog, kLargeCatalog, small * 1e3, large * 1e3, large / small,
                static_cast<double>(kLargeCatalog) / kSmallCatalog);
  }
  if (!t.small_find_seconds.empty() && !t.large_find_seconds.empty()) {
    const double small = bench::median(t.small_find_seconds), large = bench::median(t.large_find_seconds);
    std::printf("find (run after each rescan) over the same trees: median %.1f ms to %.1f ms, ratio %.2fx\n",
                small * 1e3, large * 1e3, large / small);
  }
  return 0;
}
