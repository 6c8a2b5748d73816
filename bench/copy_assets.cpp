// Copy benchmark.
//
//  * copy_assets of 100 single-file assets of 8 MB each into an empty folder (the
//    planning, a staged copy flushed to disk and a rename per file, cataloguing each
//    copy with its metadata sidecar), against `cp` of the same 100 files into another
//    empty folder followed by `sync -f` of it: a crash-safe copy has its bytes on
//    disk before it is placed, and one flush of the whole file system is as fast as
//    flushed copies can be. The ratio of the medians is printed, and the plain `cp`
//    figure (nothing flushed) beside it. Each run copies into a fresh folder; the
//    folder of the kind's previous run is removed, and the file system flushed,
//    outside the timing, so that no run pays for another's unwritten bytes.
//  * The same copy with 10,000 and then 100,000 other assets in the catalog (each
//    with a sidecar state, of sizes other than the copied files'), printing how the
//    time grows with the catalog: copying 100 files should not cost more than
//    linearly more in a catalog ten times the size.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "catalog/asset_lifecycle/asset_copy.h"
#include "bench_support.h"
#include "catalog_bench_support.h"
#include "file_changes/file_mutation.h"
#include "models/catalog/asset.h"
#include "models/catalog/requests.h"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

constexpr int kAssets = 100;
constexpr std::size_t kFileBytes = 8u << 20;

struct Workspace : bench::ProfileWorkspace {
  fs::path photos = dir / "photos";
  std::vector<std::string> ids;
  std::vector<std::string> sources;
  int runs = 0;
  int others = 0;  // catalogued assets besides the sources and their copies
  std::vector<double> copy_seconds, cp_seconds, cp_sync_seconds;
  std::map<std::string, fs::path> last_folder;  // by kind of run
  std::map<int, std::vector<double>> copy_seconds_beside;  // by the count of other assets

  Workspace() {
    fs::create_directories(photos);
    std::mt19937_64 random(7);
    std::string bytes(kFileBytes, '\0');
    std::vector<models::Asset> assets;
    for (int i = 0; i < kAssets; ++i) {
      models::Asset a = bench::catalogued_image(photos, i, kFileBytes);
      for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + at, &word, 8);
      }
      std::ofstream(a.full_path, std::ios::binary) << bytes;
      sources.push_back(a.full_path);
      ids.push_back(a.id);
      assets.push_back(std::move(a));
    }
    save(assets);
  }
  // Other assets up to `count`: files elsewhere (never opened), each with its sidecar
  // state, sizes from 1 to 16 MB that never equal the copied files' size.
  void add_other_assets(int count) {
    auto c = db::Connection::open(catalog);
    if (!c.ok()) std::abort();
    bench::must(c->exec("BEGIN"), "begin");
    db::Statement asset = bench::prepared(
        *c,
        "INSERT INTO assets(id,root_folder,parent_folder,filename,full_path,asset_type,file_size,modified_at_utc,"
        "indexed_at_utc,basename_key) VALUES(?1,'/archive','/archive',?2,?3,1,?4,'t','t',?5)");
    db::Statement state = bench::prepared(
        *c, "INSERT INTO quillet_sidecar_state(asset_id,sidecar_path,content_hash) VALUES(?1,?2,'h')");
    for (; others < count; ++others) {
      char id[40], name[32];
      std::snprintf(id, sizeof id, "10000000-0000-4000-8000-%012d", others);
      std::snprintf(name, sizeof name, "ARC_%06d", others);
      const std::string path = std::string("/archive/") + name + ".jpg";
      const std::int64_t size = (1 << 20) + (static_cast<std::int64_t>(others) * 7919) % (15 << 20);
      asset.reset();
      bench::must(asset.bind_all(std::string(id), std::string(name) + ".jpg", path,
                                 size == static_cast<std::int64_t>(kFileBytes) ? size + 1 : size,
                                 "/archive/" + std::string(name)),
                  "bind");
      bench::must(asset.run(), "insert asset");
      state.reset();
      bench::must(state.bind_all(std::string(id), std::string("/archive/") + name + ".quillet"), "bind");
      bench::must(state.run(), "insert state");
    }
    bench::must(c->exec("COMMIT"), "commit");
  }
  // A new empty folder for the next run; the previous run's copies of that kind are
  // removed and everything written so far is flushed.
  fs::path fresh_folder(const std::string& kind) {
    std::error_code ec;
    if (auto last = last_folder.find(kind); last != last_folder.end()) fs::remove_all(last->second, ec);
    fs::path folder = dir / (kind + "-" + std::to_string(runs));
    fs::create_directories(folder);
    last_folder[kind] = folder;
    if (bench::run_program_timed("sync", {"-f", dir.string()}) < 0) std::abort();
    return folder;
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

// One timed copy_assets of every source into a fresh folder; false (with the
// benchmark ended) when it fails.
bool copy_once(benchmark::State& state, Workspace& w, std::vector<double>& seconds) {
  ++w.runs;
  const fs::path folder = w.fresh_folder("copy");
  models::CopyAssetsRequest request{w.ids, folder.string(), "{name}"};
  auto mutation = file_changes::begin_file_mutation(*w.services);
  if (!mutation) {
    state.SkipWithError(mutation.error().c_str());
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  auto copied = catalog::asset_lifecycle::copy_assets(*mutation, *w.services, request);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!copied || copied->copied_files != kAssets) {
    state.SkipWithError(copied ? "not every file copied" : copied.error().c_str());
    return false;
  }
  state.SetIterationTime(secs);
  seconds.push_back(secs);
  return true;
}

void BM_CopyAssets(benchmark::State& state) {
  Workspace& w = workspace();
  for (auto _ : state)
    if (!copy_once(state, w, w.copy_seconds)) break;
}
BENCHMARK(BM_CopyAssets)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CopyAssets_BesideOthers(benchmark::State& state) {
  Workspace& w = workspace();
  const int others = static_cast<int>(state.range(0));
  w.add_other_assets(others);
  for (auto _ : state)
    if (!copy_once(state, w, w.copy_seconds_beside[others])) break;
}
BENCHMARK(BM_CopyAssets_BesideOthers)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// One timed `cp` of every source into a fresh folder, followed by `sync -f` of that
// folder when `flush`; false (with the benchmark ended) when either fails.
bool cp_once(benchmark::State& state, Workspace& w, bool flush, std::vector<double>& seconds) {
  ++w.runs;
  std::vector<std::string> args = w.sources;
  const fs::path folder = w.fresh_folder(flush ? "cp-sync" : "cp");
  args.push_back(folder.string());
  double secs = bench::run_program_timed("cp", args);
  if (secs >= 0 && flush) {
    const double synced = bench::run_program_timed("sync", {"-f", folder.string()});
    secs = synced < 0 ? synced : secs + synced;
  }
  if (secs < 0) {
    state.SkipWithError(flush ? "cp or sync failed" : "cp failed");
    return false;
  }
  state.SetIterationTime(secs);
  seconds.push_back(secs);
  return true;
}

void BM_CpAndSync(benchmark::State& state) {
  Workspace& w = workspace();
  for (auto _ : state)
    if (!cp_once(state, w, true, w.cp_sync_seconds)) break;
}
BENCHMARK(BM_CpAndSync)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Cp(benchmark::State& state) {
  Workspace& w = workspace();
  for (auto _ : state)
    if (!cp_once(state, w, false, w.cp_seconds)) break;
}
BENCHMARK(BM_Cp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(argc, argv)) return 1;
  Workspace& w = workspace();
  if (!w.copy_seconds.empty() && !w.cp_sync_seconds.empty()) {
    const double ours = bench::median(w.copy_seconds), flushed = bench::median(w.cp_sync_seconds);
    std::printf("copy_assets of %d assets of 8 MB: median %.1f ms; cp and a flush of the copies: median %.1f ms; "
                "ratio %.2f (goal at most 1.0)\n",
                kAssets, ours * 1e3, flushed * 1e3, ours / flushed);
  }
  if (!w.cp_seconds.empty())
    std::printf("cp of the same %d files, nothing flushed: median %.1f ms\n", kAssets,
                bench::median(w.cp_seconds) * 1e3);
  const auto& beside = w.copy_seconds_beside;
  if (beside.contains(10000) && beside.contains(100000) && !beside.at(10000).empty() &&
      !beside.at(100000).empty()) {
    const double small = bench::median(beside.at(10000)), large = bench::median(beside.at(100000));
    std::printf("copy_assets of %d assets beside 10,000 other assets: median %.1f ms; beside 100,000: median %.1f "
                "ms; growth ratio %.2f for 10x the catalog (goal at most 10)\n",
                kAssets, small * 1e3, large * 1e3, large / small);
  }
  return 0;
}
