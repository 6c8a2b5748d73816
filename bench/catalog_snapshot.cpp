// Catalog snapshot and upload calendar benchmarks, over one catalog of 100,000
// asset rows (80,000 single files and 10,000 jpg+eps pairs with their logical
// identities, 1,000 of them in a collection, two roots) carrying 100,000 upload
// markers.
//
//  * The snapshot read behind `load_catalog_assets` (rows mapped to records,
//    grouped into logical assets, filtered by root and collection, sorted), against
//    the `sqlite3` shell printing the same three tables as JSON (`-json`) to
//    /dev/null, in the same run. The ratio is printed; the goal is not slower than
//    the shell.
//  * The upload calendar of both roots over those markers: median time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "db/repository/assets/catalog_snapshot.h"
#include "db/repository/ims_props/upload_calendar.h"
#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"

namespace fs = std::filesystem;
using namespace quillet;
using namespace quillet::db;

namespace {

// Measures reading a large catalog into records and building its upload calendar, with two sqlite3
// shell dumps as baselines for the read. The Workspace is built once, on first use: it creates the
// catalog, fills it in one transaction and checkpoints it, and the benchmarks afterwards only
// query it. Each benchmark appends its seconds to its own vector there, and the layer ones also
// leave their latest result size. When the runs are over, main turns the vectors into medians and
// prints the comparisons whose two sides both ran.
constexpr int kSingles = 80000;
constexpr int kPairs = 10000;
constexpr int kRows = kSingles + 2 * kPairs;
const std::vector<std::string> kRoots = {"/photos/2025", "/other"};

void check(const Status& st, const char* what) {
  if (!st.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().c_str());
    std::abort();
  }
}

struct Workspace {
  // Inside this struct the name db means the catalog file and hides the namespace db, so the
  // database types are written without a qualifier.
  fs::path dir, db;
  std::vector<double> layer_seconds, shell_seconds, assets_shell_seconds, calendar_seconds;
  std::size_t records = 0, events = 0;

  Workspace() {
    dir = bench::make_scratch_dir();
    db = dir / "quillet.db";
    bench::make_catalog(db);
    fill();
  }
  // Runs at normal exit, when the static workspace is destroyed. The error_code overload keeps a
  // failed removal from throwing out of the destructor.
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void fill() {
    Result<Connection> c = open_catalog_connection(db);
    if (!c.ok()) std::abort();
    Result<Transaction> tx = Transaction::begin(*c, TransactionMode::Immediate);
    // ?8 fills all four time columns with one stamp. The literal marker count of 1 has to agree
    // with the single marker row, at position 0, that add writes for each asset.
    Result<Statement> asset = c->prepare(
        "INSERT INTO assets(id, root_folder, parent_folder, filename, full_path, asset_type, file_size, width, "
        "height, codec, created_at_utc, captured_at_utc, modified_at_utc, indexed_at_utc, basename_key, "
        "ims_metadata_sets_json, ims_marker_count) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,6000,4000,'jpeg',?8,?8,?8,?8,?9,'[\"\",\"shutterstock\"]',1)");
    Result<Statement> marker = c->prepare(
        "INSERT INTO asset_ims_markers(asset_id, position, marker_name, subject, at_utc, data_json, account_label, "
        "raw_json) VALUES(?1, 0, ?2, ?3, ?4, 'null', ?5, '{}')");
    Result<Statement> identity =
        c->prepare("INSERT INTO logical_asset_identities(root_folder, basename_key, asset_id, updated_at_utc) "
                   "VALUES(?1, ?2, ?3, 't')");
    if (!tx.ok() || !asset.ok() || !marker.ok() || !identity.ok()) std::abort();
    // The collection has to exist before the loop below adds members that refer to it by the id
    // 'c'.
    check(c->execute("INSERT INTO collections(id,name,title,created_at_utc) VALUES('c','c','C','t')"), "collection");
    const char* names[] = {"upload", "submit", "accept", "reject"};
    const char* stocks[] = {"shutterstock", "adobestock", "Pond5", "my agency"};
    // Writes one asset row and then its marker, which refers to it, and returns the id so that a
    // pair can be tied to its jpg. The extension is part of the id because both files of a pair
    // share i: 80001 gives asset-0080001jpg and asset-0080001eps.
    auto add = [&](int i, const std::string& stem, const char* ext, int type) {
      char id[32], day[40];
      std::snprintf(id, sizeof id, "asset-%07d%s", i, ext);
      // The remainders spread the stamps over the year, and days stop at 28 so that every month
      // has them. For i = 1 the result is 2025-02-02T01:01:00.001Z.
      std::snprintf(day, sizeof day, "2025-%02d-%02dT%02d:%02d:00.%03dZ", 1 + i % 12, 1 + i % 28, i % 24, i % 60,
                    i % 1000);
      // Every tenth number goes to /other and the rest to /photos/2025; a folder takes 500
      // consecutive numbers.
      const std::string root = kRoots[i % 10 == 0 ? 1 : 0];
      const std::string parent = root + "/shoot-" + std::to_string(i / 500);
      const std::string file = stem + "." + ext;
      asset->reset();
      check(asset->bind_all(std::string(id), root, parent, file, parent + "/" + file, type,
                            static_cast<std::int64_t>(1000000 + i), std::string(day), parent + "/" + stem),
            "bind");
      check(asset->run(), "asset");
      marker->reset();
      // Event and stock share the index i % 4, so they vary together: upload comes with
      // shutterstock, submit with adobestock. Numbers divisible by 3 get no account label.
      check(marker->bind_all(std::string(id), names[i % 4], stocks[i % 4], std::string(day),
                             i % 3 ? std::optional<std::string>("Main") : std::nullopt),
            "bind");
      check(marker->run(), "marker");
      return std::string(id);
    };
    for (int i = 0; i < kSingles; ++i) add(i, "IMG_" + std::to_string(i), "jpg", 1);
    for (int i = kSingles; i < kSingles + kPairs; ++i) {
      const std::string stem = "VEC_" + std::to_string(i);
      const std::string jpg = add(i, stem, "jpg", 1);
      add(i, stem, "eps", 3);
      identity->reset();
      // Root and key must be computed just as add does, or the identity would not match the
      // basename_key of its two assets. For i = 80001 both give /photos/2025/shoot-160/VEC_80001.
      const std::string root = kRoots[i % 10 == 0 ? 1 : 0];
      check(identity->bind_all(root, root + "/shoot-" + std::to_string(i / 500) + "/" + stem, jpg), "bind");
      check(identity->run(), "identity");
      // One pair in ten, 1,000 in all, joins the collection, and only through its jpg; the eps
      // gets no member row.
      if (i % 10 == 1)
        check(c->execute("INSERT INTO collection_assets(collection_id,asset_id,added_at_utc) VALUES('c',?1,'t')", jpg),
              "member");
    }
    // Replacing the three statements with empty ones releases them before the commit and the
    // checkpoint, which an unfinished statement could hold up. add must not be called after this
    // point, as it uses two of them.
    asset = Statement();
    marker = Statement();
    identity = Statement();
    check(tx->commit(), "commit");
    // Moves the committed rows from the write-ahead log into the main file and empties the log, so
    // the timed readers don't have to look pages up in a log holding the whole fill. It has to
    // follow the commit, since SQLite cannot checkpoint inside an open write transaction.
    check(c->exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SnapshotRead_Layer(benchmark::State& state) {
  Workspace& w = workspace();
  CatalogPool pool(w.db);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Result<std::vector<models::Asset>> records = load_catalog_records(pool, kRoots);
    // The clock stops before the result is checked, and the records are freed at the end of the
    // loop body, so neither counts towards the time.
    const double secs = seconds_since(start);
    if (!records.ok()) {
      state.SkipWithError(records.error().c_str());
      break;
    }
    w.records = records->size();
    state.SetIterationTime(secs);
    w.layer_seconds.push_back(secs);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SnapshotRead_Layer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

void BM_SnapshotRead_Sqlite3ShellJson(benchmark::State& state) {
  Workspace& w = workspace();
  const std::string sql =
      "SELECT * FROM assets; SELECT asset_id FROM collection_assets; "
      "SELECT root_folder, basename_key, asset_id FROM logical_asset_identities;";
  for (auto _ : state) {
    // The SQL goes in as an argument and standard input is /dev/null, so the shell exits after the
    // last query. Its time includes starting the process and opening the catalog.
    const double secs = bench::run_sqlite3_timed({"-json", "-readonly", w.db.string(), sql});
    if (secs < 0) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
    state.SetIterationTime(secs);
    w.shell_seconds.push_back(secs);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SnapshotRead_Sqlite3ShellJson)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

// The plain asset table as the shell prints it: the baseline `load_catalog_assets`
// is held to (at most 2x).
void BM_SnapshotRead_Sqlite3ShellAssetsJson(benchmark::State& state) {
  Workspace& w = workspace();
  for (auto _ : state) {
    const double secs = bench::run_sqlite3_timed({"-json", "-readonly", w.db.string(), "SELECT * FROM assets;"});
    if (secs < 0) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
    state.SetIterationTime(secs);
    w.assets_shell_seconds.push_back(secs);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SnapshotRead_Sqlite3ShellAssetsJson)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

void BM_UploadCalendar(benchmark::State& state) {
  Workspace& w = workspace();
  CatalogPool pool(w.db);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Result<models::UploadCalendar> calendar = build_upload_calendar(pool, kRoots);
    const double secs = seconds_since(start);
    if (!calendar.ok()) {
      state.SkipWithError(calendar.error().c_str());
      break;
    }
    // Holds the count of the latest iteration, which main prints beside the number of markers.
    w.events = calendar->events.size();
    state.SetIterationTime(secs);
    w.calendar_seconds.push_back(secs);
  }
}
BENCHMARK(BM_UploadCalendar)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(argc, argv)) return 1;

  Workspace& w = workspace();
  // Here the shell is divided by the layer, so above 1 means the layer is faster: 200 ms against
  // 300 ms gives 1.50x.
  if (!w.layer_seconds.empty() && !w.shell_seconds.empty()) {
    const double ours = bench::median(w.layer_seconds), shell = bench::median(w.shell_seconds);
    std::printf("snapshot read of %d asset rows (%zu records): layer median %.1f ms, sqlite3 -json median %.1f ms, "
                "ratio shell/layer %.2fx\n",
                kRows, w.records, ours * 1e3, shell * 1e3, shell / ours);
  }
  // This ratio is the other way up, layer over shell, so lower is better: 200 ms against 160 ms
  // gives 1.25x, within the goal of 2x.
  if (!w.layer_seconds.empty() && !w.assets_shell_seconds.empty()) {
    const double ours = bench::median(w.layer_seconds), shell = bench::median(w.assets_shell_seconds);
    std::printf("load_catalog_assets body vs sqlite3 -json 'SELECT * FROM assets': %.1f ms vs %.1f ms, "
                "ratio layer/shell %.2fx (goal at most 2x)\n",
                ours * 1e3, shell * 1e3, ours / shell);
  }
  if (!w.calendar_seconds.empty()) {
    std::printf("upload calendar over %d markers (%zu events): median %.1f ms\n", kRows, w.events,
                bench::median(w.calendar_seconds) * 1e3);
  }
  return 0;
}
