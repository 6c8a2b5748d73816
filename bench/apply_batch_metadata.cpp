// A batch edit of 10,000 assets (load their effective text, edit it, store every
// item as a draft in one transaction, summarise) against the sqlite3 shell writing
// the same 10,000 draft rows in one transaction, in the same run. Goal: at most 3x.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "metadata/metadata_editing/batch_edits.h"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

// Times a metadata edit over a whole scratch catalog against the sqlite3 shell upserting
// ready-made draft rows, and prints the ratio of the two medians. One Workspace, built on first
// use, fills the catalog with assets, collects their ids into the edit request and writes the
// shell's script from the same ids. Both benchmarks then work on that one catalog file, and each
// appends its seconds to its own vector in the workspace, which main reads after the runs.
constexpr int kAssets = 10000;
constexpr const char* kKeywords =
    R"(["sky","sea","shore","sunset","travel","norway","fjord","mountain","water","summer","blue","landscape"])";

struct Workspace : bench::ScratchCatalog {
  fs::path script = dir / "drafts.sql";
  models::BatchMetadataRequest request;
  std::vector<double> batch, shell;

  // The base class has already made the folder and the migrated catalog. fill has to come before
  // write_script, which loops over the asset_ids that fill collects; the other way round the
  // script would hold no inserts.
  Workspace() {
    fill();
    write_script();
    request.title = {models::BatchTextMode::Append, "edited", " - ", ""};
    // Here "long" is the text looked for and "view" its replacement: "A long description of the
    // view" becomes "A view description of the view", as in the script's rows.
    request.description = {models::BatchTextMode::FindReplace, "view", "", "long"};
    request.keywords = {models::BatchKeywordMode::Append, {"new", "Sky"}, {"sea"}};
  }

  void fill() {
    Result<db::Connection> c = db::Connection::open(db);
    if (!c.ok()) std::abort();
    bench::must(c->exec("BEGIN"), "begin");
    auto prep = [&](const char* sql) { return bench::prepared(*c, sql); };
    db::Statement asset = prep(
        "INSERT INTO assets(id,root_folder,parent_folder,filename,full_path,asset_type,file_size,modified_at_utc,"
        "indexed_at_utc,basename_key) VALUES(?1,'/photos','/photos',?2,?3,1,1000,'t','t',?4)");
    db::Statement text = prep("INSERT INTO asset_metadata(asset_id,title,description) VALUES(?1,?2,?3)");
    db::Statement keywords = prep("INSERT INTO asset_keyword_lists(asset_id,keywords_json) VALUES(?1,?2)");
    for (int i = 0; i < kAssets; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "asset-%06d", i);
      request.asset_ids.emplace_back(id);
      const std::string name = std::string(id) + ".jpg";
      auto run = [&](db::Statement& st, auto... args) {
        // SQLite refuses new bindings on a stepped statement until it is reset, and these three
        // statements are reused for every asset.
        st.reset();
        bench::must(st.bind_all(args...), "bind");
        bench::must(st.run(), "insert");
      };
      run(asset, std::string(id), name, "/photos/" + name, "/photos/" + std::string(id));
      run(text, std::string(id), "Fjord at sunset " + std::to_string(i), std::string("A long description of the view"));
      run(keywords, std::string(id), std::string(kKeywords));
    }
    bench::must(c->exec("COMMIT"), "commit");
  }

  // The rows the batch edit writes, as the shell would write them.
  void write_script() {
    std::ofstream out(script);
    out << "BEGIN;\n";
    // The upsert lets the script run repeatedly on one catalog: a plain INSERT would fail on
    // asset_id from the second run on, or at once where the batch edit has already stored its
    // drafts.
    for (const std::string& id : request.asset_ids)
      out << "INSERT INTO metadata_drafts(asset_id,title,description,keywords_json,updated_at_utc) VALUES('" << id
          << "','Fjord at sunset - edited','A view description of the view','[\"sky\",\"shore\",\"new\"]',"
             "strftime('%Y-%m-%dT%H:%M:%fZ','now')) ON CONFLICT(asset_id) DO UPDATE SET title=excluded.title,"
             "description=excluded.description,keywords_json=excluded.keywords_json,"
             "updated_at_utc=excluded.updated_at_utc;\n";
    out << "COMMIT;\n";
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

void BM_ApplyBatchMetadata(benchmark::State& state) {
  Workspace& w = workspace();
  db::CatalogPool pool(w.db);
  bench::time_iterations(state, w.batch, "apply_batch_metadata failed", [&] {
    auto result = metadata::metadata_editing::apply_batch_metadata(pool, w.request);
    if (!result.ok()) std::fprintf(stderr, "%s\n", result.error().c_str());
    // An edit that succeeds but reports a count other than 10,000 also ends the benchmark, so its
    // time is not kept.
    return result.ok() && result->updated_count == static_cast<std::uint64_t>(kAssets);
  });
}
BENCHMARK(BM_ApplyBatchMetadata)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Sqlite3ShellDraftRows(benchmark::State& state) {
  Workspace& w = workspace();
  bench::time_iterations(state, w.shell, "sqlite3 failed",
                         [&] { return bench::run_sqlite3_timed({w.db.string()}, w.script) >= 0; });
}
BENCHMARK(BM_Sqlite3ShellDraftRows)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(argc, argv)) return 1;
  Workspace& w = workspace();
  // A command-line filter can leave either vector empty, and the ratio needs both. Medians of 0.09
  // s and 0.03 s print as 90.0 ms, 30.0 ms and ratio 3.00, just within the goal.
  if (!w.batch.empty() && !w.shell.empty()) {
    const double ours = bench::median(w.batch), base = bench::median(w.shell);
    std::printf("apply_batch_metadata of %d assets: median %.1f ms; sqlite3 shell writing the draft rows: %.1f ms; "
                "ratio %.2f (goal <= 3)\n",
                kAssets, ours * 1e3, base * 1e3, ours / base);
  }
  return 0;
}
