// Listing installed connectors over three installed versions of a 64 MiB connector
// (four 16 MiB modules each, 192 MiB digested per listing), against `sha256sum` of
// the same twelve files in the same run. The ratio sha256sum time / listing time is
// printed; the goal is at least 0.9.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "connectors/package.h"
#include "connectors/registry.h"
#include "lib/fs_sync.h"
#include "lib/sha256.h"
#include "profile/data_root.h"
#include "services/services.h"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

// Times a listing of one connector's installed versions against an external digest of the same
// module files. Both benchmarks share one workspace, built on first use and kept until exit, and
// each hands its own seconds vector to the timing helper. After the run, main takes the medians
// from those vectors.
constexpr int kVersions = 3;
constexpr int kModules = 4;
constexpr std::size_t kModuleBytes = std::size_t{16} << 20;

struct Workspace {
  fs::path dir;
  std::unique_ptr<Services> services;
  std::vector<std::string> files;  // every module file, for sha256sum
  std::vector<double> listing_seconds, sha256sum_seconds;

  Workspace() {
    dir = bench::make_scratch_dir();
    const ProfileLayout layout(dir / "profile");
    // The fixed seed gives the same module bytes on each run. The modules are made once and
    // written into every version folder, so versions differ in their manifest, not in their module
    // contents.
    std::mt19937_64 random(42);
    std::vector<std::string> modules;
    for (int m = 0; m < kModules; ++m) {
      std::string bytes(kModuleBytes, '\0');
      // Fills one 8-byte word per step. 16 MiB is a multiple of 8, so 2,097,152 words cover the
      // buffer; a size that is not would keep a zero tail.
      for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const std::uint64_t v = random();
        std::memcpy(bytes.data() + i, &v, 8);
      }
      modules.push_back(std::move(bytes));
    }
    for (int v = 0; v < kVersions; ++v) {
      AutomationConnectorManifest manifest;
      manifest.schema = "quillet-connector";
      manifest.manifest_version = 2;
      manifest.id = "big";
      manifest.title = "Big";
      manifest.version = "1." + std::to_string(v) + ".0";
      manifest.min_app_version = "0.1.0";
      manifest.protocol_version = 1;
      manifest.runtime = "node";
      manifest.entrypoint = "m0.mjs";
      const fs::path folder = layout.connectors_dir() / "big" / "versions" / manifest.version;
      fs::create_directories(folder);
      for (int m = 0; m < kModules; ++m) {
        const std::string name = "m" + std::to_string(m) + ".mjs";
        // The digest is taken from the same bytes written just below, so manifest and file agree;
        // list() depends on that when it requires integrity_valid.
        manifest.files.push_back({name, sha256_hex(modules[m])});
        if (write_file_synced(unseamed_file_io(), Durability::replace, folder / name, modules[m], kInstalledFileMode) != 0) std::abort();
        files.push_back((folder / name).string());
      }
      // Written after the module loop because the manifest must already hold all four file entries
      // when it is serialized.
      if (write_file_synced(unseamed_file_io(), Durability::replace, folder / "connector.json",
                            serialize_connector_manifest(manifest), kInstalledFileMode) != 0 ||
          write_file_synced(unseamed_file_io(), Durability::replace, folder / ".quillet-install.json",
                            serialize_install_record({std::string(64, '0'), "2025-01-01T00:00:00.000Z"}), kInstalledFileMode) != 0)
        std::abort();
    }
    services = std::make_unique<Services>(layout);
  }
  ~Workspace() {
    // Released before the folder is removed: members are destroyed only after this body, so the
    // services would otherwise outlive their profile on disk.
    services.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // True only for the expected catalogue: one connector with three versions. The size checks come
  // first, so the indexing after them stays in range.
  bool list() {
    auto listing = connectors::list_installed_connectors(*services);
    if (!listing) std::fprintf(stderr, "listing: %s\n", listing.error().c_str());
    return listing && listing->connectors.size() == 1 && listing->connectors[0].versions.size() == kVersions &&
           listing->connectors[0].versions[0].integrity_valid;
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

void BM_ConnectorListing(benchmark::State& state) {
  Workspace& w = workspace();
  bench::time_iterations(state, w.listing_seconds, "listing failed", [&] { return w.list(); });
  // Each iteration counts 3 * 4 * 16,777,216 = 201,326,592 bytes.
  state.SetBytesProcessed(state.iterations() * kVersions * kModules * static_cast<std::int64_t>(kModuleBytes));
}
BENCHMARK(BM_ConnectorListing)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ConnectorListing_Sha256sumBaseline(benchmark::State& state) {
  Workspace& w = workspace();
  bench::time_iterations(state, w.sha256sum_seconds, "sha256sum failed",
                         [&] { return bench::run_program_timed("sha256sum", w.files) >= 0; });
  state.SetBytesProcessed(state.iterations() * kVersions * kModules * static_cast<std::int64_t>(kModuleBytes));
}
BENCHMARK(BM_ConnectorListing_Sha256sumBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(argc, argv)) return 1;
  Workspace& w = workspace();
  // A benchmark filter can leave either vector empty; then there is no median to take and no ratio
  // is printed.
  if (!w.listing_seconds.empty() && !w.sha256sum_seconds.empty()) {
    const double ours = bench::median(w.listing_seconds), baseline = bench::median(w.sha256sum_seconds);
    // Baseline over ours, so higher is better: 180 ms for sha256sum and 200 ms for the listing
    // give 0.90.
    std::printf("listing of %d x %zu MiB: median %.1f ms, sha256sum median %.1f ms, ratio sha256sum/listing %.2f "
                "(goal at least 0.9)\n",
                kVersions, kModules * (kModuleBytes >> 20), ours * 1e3, baseline * 1e3, baseline / ours);
  }
  return 0;
}
