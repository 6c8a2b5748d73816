// Effective metadata sets of 10,000 assets: the bulk read behind the selection
// summary, batch edits and CSV preview. A catalog of 10,000 image assets, each with
// committed text, keywords, common metadata and a stored "shutterstock" set; one in
// ten also has a text draft, a common-metadata draft and a set draft. Measured with
// drafts applied (what the user sees) and committed values only; medians printed.

#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "db/repository/metadata_sets/reads.h"
#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"

namespace fs = std::filesystem;
using namespace quillet;
using namespace quillet::db;

namespace {

// This one number sets the rows filled, the items credited per iteration and the count in the
// printed lines, so those three stay in step when it changes.
constexpr int kAssets = 10000;
constexpr const char* kSet = "shutterstock";

// The base supplies `db`, the path of the scratch catalog. `ids` keeps the order of insertion and
// is passed whole to each load. The two vectors collect seconds and live as long as the process,
// so that main can still take medians after the benchmarks have returned.
struct Workspace : bench::ScratchCatalog {
  std::vector<std::string> ids;
  std::vector<double> with_drafts, committed_only;

  Workspace() {
    fill();
  }

  // Writes 5 rows for each asset and 3 more for every tenth one: 50,000 + 3,000 = 53,000 inserts.
  // They share one transaction, since SQLite would otherwise commit every row separately and the
  // set-up would take far longer.
  void fill() {
    Result<Connection> c = Connection::open(db);
    if (!c.ok()) std::abort();
    bench::must(c->exec("BEGIN"), "begin");
    // The statements belong to the connection `c`. They are declared after it, so they are
    // destroyed before it closes.
    auto prep = [&](const char* sql) { return bench::prepared(*c, sql); };
    Statement asset = prep(
        "INSERT INTO assets(id,root_folder,parent_folder,filename,full_path,asset_type,file_size,modified_at_utc,"
        "indexed_at_utc,basename_key) VALUES(?1,'/photos','/photos',?2,?3,1,1000,'t','t',?4)");
    Statement text = prep("INSERT INTO asset_metadata(asset_id,title,description) VALUES(?1,?2,?3)");
    Statement keywords = prep("INSERT INTO asset_keyword_lists(asset_id,keywords_json) VALUES(?1,?2)");
    Statement common = prep(
        "INSERT INTO asset_common_metadata(asset_id,country,mature,editorial,categories_json,date_taken) "
        "VALUES(?1,'NO',0,1,'[\"Nature\",\"Travel\"]','2024-05-01')");
    Statement set = prep("INSERT INTO asset_metadata_sets(asset_id,metadata_set,json_blob,source) VALUES(?1,?2,?3,'quillet')");
    Statement text_draft = prep("INSERT INTO metadata_drafts(asset_id,title,description,keywords_json) VALUES(?1,?2,'d','[\"x\"]')");
    Statement common_draft = prep("INSERT INTO common_metadata_drafts(asset_id,country,categories_json) VALUES(?1,'SE','[]')");
    Statement set_draft = prep("INSERT INTO metadata_set_drafts(asset_id,metadata_set,fields_json) VALUES(?1,?2,?3)");
    const std::string kw =
        R"(["sky","sea","shore","sunset","travel","norway","fjord","mountain","water","summer","blue","landscape"])";
    for (int i = 0; i < kAssets; ++i) {
      // Zero padding makes text order equal to number order: 42 gives "asset-000042", which sorts
      // before "asset-000100".
      char id[32];
      std::snprintf(id, sizeof id, "asset-%06d", i);
      ids.emplace_back(id);
      const std::string name = std::string(id) + ".jpg";
      // The reset comes before the binding because SQLite refuses new values on a statement that
      // has run and was not reset. The arguments fill ?1, ?2 and so on in the order given, so each
      // call must follow the numbering in its SQL.
      auto run = [&](Statement& st, auto... args) {
        st.reset();
        bench::must(st.bind_all(args...), "bind");
        bench::must(st.run(), "insert");
      };
      // For 42 the path is "/photos/asset-000042.jpg" and the basename key is the same without the
      // extension. Only rows are written; no image is created at that path.
      run(asset, std::string(id), name, "/photos/" + name, "/photos/" + std::string(id));
      run(text, std::string(id), "Fjord at sunset " + std::to_string(i), std::string("A long description of the view"));
      run(keywords, std::string(id), kw);
      run(common, std::string(id));
      // The stored set has its own title and keywords, different from the asset's committed ones,
      // and names both in quilletOverrides.
      run(set, std::string(id), std::string(kSet),
          std::string(R"({"title":"Own title","keywords":["a","b"],"caseNumber":12,"quilletOverrides":["title","keywords"]})"));
      // Takes 0, 10, 20 up to 9990, which is 1,000 assets with all three kinds of draft.
      if (i % 10 == 0) {
        run(text_draft, std::string(id), std::string("Drafted"));
        run(common_draft, std::string(id));
        // Only the title has "auto" false, with the value "T"; the other fields beside it have
        // "auto" true and empty, false or null values.
        run(set_draft, std::string(id), std::string(kSet),
            std::string(R"({"assetId":"x","metadataSet":"x","title":{"auto":false,"value":"T"},)"
                        R"("description":{"auto":true,"value":""},"keywords":{"auto":true,"value":[]},)"
                        R"("country":{"auto":true,"value":null},"categories":{"auto":true,"value":[]},)"
                        R"("mature":{"auto":true,"value":false},"editorial":{"auto":true,"value":false},)"
                        R"("aiGenerated":{"auto":true,"value":false},"render3d":{"auto":true,"value":false},)"
                        R"("asIllustration":{"auto":true,"value":false},"dateTaken":{"auto":true,"value":null},)"
                        R"("extra":{"fictionalModels":false,"caseNumber":null,"price":null,"includesAudio":false,)"
                        R"("looped":false,"licenseWEl":false,"licensePEl":false,"licenseSREl":false,)"
                        R"("licenseSRElPrice":null}})"));
      }
    }
    bench::must(c->exec("COMMIT"), "commit");
  }
};

// The catalog is built on the first call and shared by both benchmarks, so the fill is paid once
// and stays outside the measured time.
Workspace& workspace() {
  static Workspace w;
  return w;
}

// Only the load call sits between the two clock readings. Opening the pool, checking the result
// and storing the time are left out of the measurement.
void run_sets(benchmark::State& state, bool include_drafts, std::vector<double>& times) {
  Workspace& w = workspace();
  CatalogPool pool(w.db);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto sets = load_effective_metadata_sets(pool, w.ids, kSet, include_drafts);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A failed or short load must not count as a fast one, so its time is dropped and the
    // benchmark stops with an error.
    if (!sets.ok() || sets->size() != w.ids.size()) {
      state.SkipWithError(sets.ok() ? "wrong count" : sets.error().c_str());
      break;
    }
    // UseManualTime makes the library report this value instead of its own clock, so each
    // completed iteration has to set it.
    state.SetIterationTime(secs);
    times.push_back(secs);
  }
  state.SetItemsProcessed(state.iterations() * kAssets);
}

void BM_EffectiveMetadataSets_WithDrafts(benchmark::State& state) {
  run_sets(state, true, workspace().with_drafts);
}
// The fixed count also keeps the medians clean: without it the library calls the function again
// with growing counts, and those trial runs would add their times to the vector too.
BENCHMARK(BM_EffectiveMetadataSets_WithDrafts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_EffectiveMetadataSets_CommittedOnly(benchmark::State& state) {
  run_sets(state, false, workspace().committed_only);
}
BENCHMARK(BM_EffectiveMetadataSets_CommittedOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(argc, argv)) return 1;
  Workspace& w = workspace();
  // The vector is empty when a filter left the benchmark out or its first iteration failed; the
  // line is then skipped. Times are in seconds, so 0.045 prints as 45.0 ms.
  if (!w.with_drafts.empty())
    std::printf("effective metadata sets of %d assets, drafts applied: median %.1f ms over %zu runs\n", kAssets,
                bench::median(w.with_drafts) * 1e3, w.with_drafts.size());
  if (!w.committed_only.empty())
    std::printf("effective metadata sets of %d assets, committed only: median %.1f ms over %zu runs\n", kAssets,
                bench::median(w.committed_only) * 1e3, w.committed_only.size());
  return 0;
}
