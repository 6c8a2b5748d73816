// Status summaries of 10,000 assets with 5 markers each (four per-stock markers
// under differently spelt stock names and one general marker), against the
// `sqlite3` shell writing those markers with -json. Goal: at most 3x the shell.
// The ratio is printed.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "db/repository/ims_props/asset_markers.h"
#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/json/codec.h"
#include "lib/json/record.h"
#include "models/catalog/sidecar_markers.h"
#include "catalog/statuses/status_summaries.h"

namespace fs = std::filesystem;
using namespace quillet;
using namespace quillet::db;

namespace {

constexpr int kAssets = 10000;

// `layer` holds the seconds of the program's own code and `shell` those of sqlite3; main reads
// both after the benchmarks have finished. Both sides work on the same catalog file.
struct Workspace : bench::ScratchCatalog {
  std::vector<std::string> ids;
  std::vector<double> layer, shell;

  Workspace() {
    fill();
  }

  // The assets are inserted with plain SQL first, then their markers go through the repository
  // call. The inner block ends the first connection before the pool is created on the same file.
  void fill() {
    {
      Result<Connection> c = Connection::open(db);
      if (!c.ok()) std::abort();
      bench::must(c->exec("BEGIN"), "begin");
      // ?1 is used four times, so a single bound id also supplies the file name, the path and the
      // basename key: "asset-7" gets the path "/photos/asset-7".
      Result<Statement> asset = c->prepare(
          "INSERT INTO assets(id,root_folder,parent_folder,filename,full_path,asset_type,file_size,modified_at_utc,"
          "indexed_at_utc,basename_key) VALUES(?1,'/photos','/photos',?1,'/photos/' || ?1,1,1000,'t','t',?1)");
      if (!asset.ok()) std::abort();
      for (int i = 0; i < kAssets; ++i) {
        ids.push_back("asset-" + std::to_string(i));
        asset->reset();
        bench::must(asset->bind_all(ids.back()), "bind");
        bench::must(asset->run(), "insert asset");
      }
      bench::must(c->exec("COMMIT"), "commit");
    }
    CatalogPool pool(db);
    std::vector<AssetMarkerUpdate> updates;
    for (int i = 0; i < kAssets; ++i) {
      // The remainder keeps the day between 10 and 29, so it has two digits and is a valid date in
      // May: 25 gives 10 + 5, "2024-05-15".
      const std::string day = "2024-05-" + std::to_string(10 + i % 20);
      // "Shutterstock" and "shutterstock" differ only in case. The "submit" marker carries the
      // asset's number as data, and "favourite" has neither a stock nor a time.
      updates.push_back(AssetMarkerUpdate{
          ids[i],
          {{"upload", "Shutterstock", day + "T10:00:00.000Z", json::Value(), "main"},
           {"accept", "shutterstock", day + "T12:00:00.000Z", json::Value(), std::nullopt},
           {"upload", "Adobe Stock", day + "T09:30:00.000Z", json::Value(), std::nullopt},
           {"submit", "Pond5", day + "T11:00:00.000Z", json::Value(static_cast<std::uint64_t>(i)), std::nullopt},
           {"favourite", std::nullopt, std::nullopt, json::Value(), std::nullopt}}});
    }
    bench::must(replace_asset_markers(pool, updates), "markers");
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

// The pool is created before the timed body, so its construction is not part of the measurement.
void BM_StatusSummaries_Layer(benchmark::State& state) {
  Workspace& w = workspace();
  CatalogPool pool(w.db);
  bench::time_iterations(state, w.layer, "status summaries failed", [&] {
    // The command's whole work: the summaries and their JSON text.
    auto summaries = catalog::statuses::compute_status_summaries(pool, w.ids);
    // Returning false reports the failure text given above. The size check also guarantees that
    // back() below has an element to read.
    if (!summaries.ok() || summaries->size() != static_cast<std::size_t>(kAssets)) return false;
    std::string text = json::to_json(*summaries);
    // Nothing reads the text afterwards; this keeps the compiler from dropping the work of
    // building it.
    benchmark::DoNotOptimize(text);
    // A cheap check on the last asset that the markers were really read, not just the asset ids.
    return summaries->back().marker_count == 5;
  });
}
BENCHMARK(BM_StatusSummaries_Layer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Reads 10,000 x 5 = 50,000 marker rows and prints them as JSON. The shell is run anew for every
// iteration, and a negative result counts as failure.
void BM_MarkersJson_Sqlite3Shell(benchmark::State& state) {
  Workspace& w = workspace();
  bench::time_iterations(state, w.shell, "sqlite3 failed", [&] {
    return bench::run_sqlite3_timed({"-json", w.db.string(),
                                     "SELECT asset_id, position, marker_name, subject, at_utc, data_json, account_label "
                                     "FROM asset_ims_markers ORDER BY asset_id, position"}) >= 0;
  });
}
BENCHMARK(BM_MarkersJson_Sqlite3Shell)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(argc, argv)) return 1;
  Workspace& w = workspace();
  // Either vector may be empty after a filter or a failure, and the ratio needs both. 30 ms
  // against 20 ms prints 1.50x.
  if (!w.layer.empty() && !w.shell.empty()) {
    const double ours = bench::median(w.layer), shell = bench::median(w.shell);
    std::printf("status summaries of %d assets x 5 markers: layer median %.1f ms, sqlite3 -json markers median %.1f ms, "
                "ratio layer/shell %.2fx (goal at most 3x)\n",
                kAssets, ours * 1e3, shell * 1e3, ours / shell);
  }
  return 0;
}
