// Copy benchmark.
//
//  * copy_assets of 100 single-file assets of 8 MB each into an empty folder (the
//    planning, a staged copy and a rename per file, cataloguing each copy with its
//    metadata sidecar), against `cp` of the same 100 files into another empty
//    folder. Each run copies into a fresh folder; the folders of the previous run
//    are removed outside the timing. The ratio of the medians is printed.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "catalog/asset_lifecycle/asset_copy.h"
#include "bench_support.h"
#include "db/repository/assets/asset_rows.h"
#include "file_changes/file_mutation.h"
#include "lib/path_keys.h"
#include "models/catalog/asset.h"
#include "models/catalog/requests.h"
#include "services/services.h"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

constexpr int kAssets = 100;
constexpr std::size_t kFileBytes = 8u << 20;

struct Workspace {
  fs::path dir = bench::make_scratch_dir();
  fs::path photos = dir / "photos";
  std::unique_ptr<Services> services;
  std::vector<std::string> ids;
  std::vector<std::string> sources;
  int runs = 0;
  std::vector<double> copy_seconds, cp_seconds;

  Workspace() {
    fs::create_directories(photos);
    fs::create_directories(dir / "profile" / "data");
    bench::make_catalog(dir / "profile" / "data" / "quillet.db");
    services = std::make_unique<Services>(ProfileLayout(dir / "profile"));
    std::mt19937_64 random(7);
    std::string bytes(kFileBytes, '\0');
    std::vector<models::Asset> assets;
    for (int i = 0; i < kAssets; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "IMG_%05d.jpg", i);
      for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + at, &word, 8);
      }
      std::ofstream(photos / name, std::ios::binary) << bytes;
      models::Asset a;
      char id[40];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);  // catalog ids are UUIDs
      a.id = id;
      a.root_folder = photos.string();
      a.parent_folder = photos.string();
      a.file_name = name;
      a.full_path = (photos / name).string();
      a.asset_type = models::AssetType::Image;
      a.file_size = kFileBytes;
      a.modified_at_utc = a.indexed_at_utc = "2025-01-01T00:00:00.000Z";
      a.basename_key = basename_key_of_str(a.full_path);
      sources.push_back(a.full_path);
      assets.push_back(std::move(a));
      ids.push_back(assets.back().id);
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
  // A new empty folder for the next run; the previous run's copies are removed.
  fs::path fresh_folder(const char* kind) {
    std::error_code ec;
    fs::remove_all(dir / (std::string(kind) + "-" + std::to_string(runs - 1)), ec);
    fs::path folder = dir / (std::string(kind) + "-" + std::to_string(runs));
    fs::create_directories(folder);
    return folder;
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

void BM_CopyAssets(benchmark::State& state) {
  Workspace& w = workspace();
  for (auto _ : state) {
    ++w.runs;
    const fs::path folder = w.fresh_folder("copy");
    models::CopyAssetsRequest request{w.ids, folder.string(), "{name}"};
    auto mutation = file_changes::begin_file_mutation(*w.services);
    if (!mutation) {
      state.SkipWithError(mutation.error().c_str());
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    auto copied = catalog::asset_lifecycle::copy_assets(*mutation, *w.services, request);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!copied || copied->copied_files != kAssets) {
      state.SkipWithError(copied ? "not every file copied" : copied.error().c_str());
      break;
    }
    state.SetIterationTime(secs);
    w.copy_seconds.push_back(secs);
  }
}
BENCHMARK(BM_CopyAssets)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Cp(benchmark::State& state) {
  Workspace& w = workspace();
  for (auto _ : state) {
    ++w.runs;
    std::vector<std::string> args = w.sources;
    args.push_back(w.fresh_folder("cp").string());
    const double secs = bench::run_program_timed("cp", args);
    if (secs < 0) {
      state.SkipWithError("cp failed");
      break;
    }
    state.SetIterationTime(secs);
    w.cp_seconds.push_back(secs);
  }
}
BENCHMARK(BM_Cp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(argc, argv)) return 1;
  Workspace& w = workspace();
  if (!w.copy_seconds.empty() && !w.cp_seconds.empty()) {
    double ours = bench::median(w.copy_seconds), cp = bench::median(w.cp_seconds);
    std::printf("copy_assets of %d assets of 8 MB: median %.1f ms; cp: median %.1f ms; ratio %.2f (goal at most 1.3)\n",
                kAssets, ours * 1e3, cp * 1e3, ours / cp);
  }
  return 0;
}
