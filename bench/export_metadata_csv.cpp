// Metadata CSV export of 100,000 assets through the Shutterstock profile.
//
//  * Ours: export_metadata_csv over every asset (asset records with members,
//    effective text, common fields and "shutterstock" set loaded, cells computed,
//    the file streamed into a temporary sibling, flushed and renamed into place).
//  * Baseline: the sqlite3 shell writing the same columns of the same catalog with
//    `.mode csv` and a header row (keywords joined with "," by json_each, the flags
//    as Yes/No) into a file.
// Both run in turns in each iteration; the ratio ours/baseline of the medians is
// printed (goal: at most 2).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "exchange/csv_exchange/csv_export.h"
#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "models/settings/csv_export.h"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

// Sets the number of rows inserted, the row count the export must report, and the divisor behind
// items per second, so a change here scales all three together.
constexpr int kAssets = 100000;

// The base is constructed first, so `dir` and `db` are ready when the member initialisers build
// the two output paths from them.
struct Workspace : bench::ScratchCatalog {
  fs::path ours_file = dir / "ours.csv";
  fs::path bare_file = dir / "bare.csv";
  std::vector<std::string> ids;
  CsvExportProfile profile;
  std::vector<double> ours_seconds, bare_seconds;

  // If no default profile has this id, `profile` stays default-constructed and nothing here
  // reports it.
  Workspace() {
    fill();
    for (const CsvExportProfile& p : default_csv_export_profiles())
      if (p.id == "builtin-shutterstock") profile = p;
  }

  void fill() {
    Result<db::Connection> c = db::Connection::open(db);
    if (!c.ok()) std::abort();
    // One transaction covers all 400,000 inserts (four per asset). In autocommit mode SQLite would
    // commit each one separately, making the setup far slower.
    bench::must(c->exec("BEGIN"), "begin");
    auto prep = [&](const char* sql) { return bench::prepared(*c, sql); };
    db::Statement asset = prep(
        "INSERT INTO assets(id,root_folder,parent_folder,filename,full_path,asset_type,file_size,modified_at_utc,"
        "indexed_at_utc,basename_key) VALUES(?1,'/photos','/photos',?2,?3,1,1000,'t','t',?4)");
    db::Statement text = prep("INSERT INTO asset_metadata(asset_id,title,description) VALUES(?1,?2,?3)");
    db::Statement keywords = prep("INSERT INTO asset_keyword_lists(asset_id,keywords_json) VALUES(?1,?2)");
    db::Statement common = prep(
        "INSERT INTO asset_common_metadata(asset_id,country,mature,editorial,as_illustration,categories_json) "
        "VALUES(?1,'NO',0,?2,0,'[\"NA\",\"TR\"]')");
    // Twenty keywords per asset. Joined with commas they form a single cell, which CSV has to
    // quote.
    const std::string kw =
        R"(["sky","sea","shore","sunset","travel","norway","fjord","mountain","water","summer","blue","landscape",)"
        R"("reflection","calm","evening","nature","scenic","outdoor","coast","horizon"])";
    for (int i = 0; i < kAssets; ++i) {
      char id[32];
      // Zero padding makes text order equal numeric order: asset-000002 sorts before asset-000010.
      // The shell's ORDER BY a.id therefore yields rows in the same order as `ids`.
      std::snprintf(id, sizeof id, "asset-%06d", i);
      ids.emplace_back(id);
      const std::string name = std::string(id) + ".jpg";
      // Each prepared statement is reused for every asset. The reset comes first because SQLite
      // refuses new bindings on a statement that has been stepped and not reset.
      auto run = [&](db::Statement& st, auto... args) {
        st.reset();
        bench::must(st.bind_all(args...), "bind");
        bench::must(st.run(), "insert");
      };
      // The last value is the full path without its extension, for example /photos/asset-000007.
      run(asset, std::string(id), name, "/photos/" + name, "/photos/" + std::string(id));
      // The description holds both a comma and double quotes, so a CSV writer has to quote the
      // cell and double the inner quotes.
      run(text, std::string(id), "Fjord at sunset " + std::to_string(i),
          std::string("Calm water of a fjord, \"golden\" light over the mountains"));
      run(keywords, std::string(id), kw);
      // Every seventh asset, starting with the first, is editorial: 14,286 of the 100,000. Both
      // Yes and No thus occur in that column.
      run(common, std::string(id), i % 7 == 0 ? 1 : 0);
    }
    bench::must(c->exec("COMMIT"), "commit");
  }

  // The same seven columns as the profile, through the shell's CSV mode.
  std::vector<std::string> bare_args() const {
    // The shell runs the -cmd argument before the SQL, so output already goes to the file when the
    // SELECT starts. In the CASE expressions, NULL falls to No.
    return {"-batch",
            "-csv",
            "-header",
            "-cmd",
            ".output " + bare_file.string(),
            db.string(),
            "SELECT a.filename AS Filename, m.description AS Description,"
            " (SELECT group_concat(j.value, ',') FROM json_each(k.keywords_json) j) AS Keywords,"
            " '' AS Categories,"
            " CASE c.as_illustration WHEN 1 THEN 'Yes' ELSE 'No' END AS Illustration,"
            " CASE c.mature WHEN 1 THEN 'Yes' ELSE 'No' END AS \"Mature Content\","
            " CASE c.editorial WHEN 1 THEN 'Yes' ELSE 'No' END AS Editorial"
            " FROM assets a LEFT JOIN asset_metadata m ON m.asset_id = a.id"
            " LEFT JOIN asset_keyword_lists k ON k.asset_id = a.id"
            " LEFT JOIN asset_common_metadata c ON c.asset_id = a.id ORDER BY a.id"};
  }
};

// Built on the first call, so the catalog is filled once and shared by the benchmark and main.
Workspace& workspace() {
  static Workspace w;
  return w;
}

void BM_ExportMetadataCsv_VersusSqliteShell(benchmark::State& state) {
  Workspace& w = workspace();
  db::CatalogPool pool(w.db);
  RealFileIo io;  // no service context here: the bench's own seam
  const std::vector<std::string> args = w.bare_args();
  bench::time_in_turns(
      state, w.ours_seconds, w.bare_seconds,
      [&]() -> Result<double> {
        // Only the export call lies between the two clock readings; the checks on its result come
        // after.
        const auto start = std::chrono::steady_clock::now();
        auto written = exchange::csv_exchange::export_metadata_csv(io, pool, w.ids, w.ours_file, w.profile);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!written.ok()) return fail(written.error());
        // A short export would look fast, so a wrong count fails the turn instead of returning a
        // time.
        if (*written != static_cast<std::uint64_t>(kAssets)) return fail("wrong row count");
        return secs;
      },
      [&]() -> Result<double> {
        // A negative time signals failure and is turned into an error, so it can't enter the
        // median.
        const double secs = bench::run_sqlite3_timed(args);
        if (secs < 0) return fail("sqlite3 shell failed");
        return secs;
      });
  state.SetItemsProcessed(state.iterations() * kAssets);
}
BENCHMARK(BM_ExportMetadataCsv_VersusSqliteShell)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(argc, argv)) return 1;
  Workspace& w = workspace();
  // A benchmark filter can leave both vectors empty. Returning here also avoids asking for the
  // size of files that were not written, which would throw.
  if (w.ours_seconds.empty() || w.bare_seconds.empty()) return 0;
  const double ours = bench::median(w.ours_seconds), bare = bench::median(w.bare_seconds);
  // Medians are in seconds and printed in milliseconds. With 0.9 s against 0.6 s the ratio is
  // 1.50, within the goal.
  std::printf("export_metadata_csv of %d assets (builtin-shutterstock): median %.1f ms; sqlite3 shell .mode csv of "
              "the same columns: median %.1f ms; ratio %.2f (goal: at most 2)\n",
              kAssets, ours * 1e3, bare * 1e3, ours / bare);
  // Both paths are reused by each turn, so these sizes belong to the last run of each side.
  std::printf("output sizes: ours %ju bytes, shell %ju bytes\n", static_cast<std::uintmax_t>(fs::file_size(w.ours_file)),
              static_cast<std::uintmax_t>(fs::file_size(w.bare_file)));
  return 0;
}
