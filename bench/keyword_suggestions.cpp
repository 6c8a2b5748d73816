// Keyword suggestions over 100,000 assets of 30 committed keywords each.
//  - Index build (what the first call after a keyword commit pays): the catalog's
//    keyword lists read and indexed, against the `sqlite3` shell dumping the same
//    table with -json. Goal: at most 2x the shell.
//  - Cached completion (what every keystroke pays): the cached index checked and a
//    prefix completed, against the shell answering the prefix with json_each and
//    LIKE. Goal: at least 10x faster than the shell.
// Both ratios are printed.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "catalog/catalog_browse/keyword_index.h"
#include "db/repository/metadata/committed.h"
#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"

namespace fs = std::filesystem;
using namespace quillet;
using namespace quillet::db;
namespace browse = quillet::catalog::catalog_browse;

namespace {

// Fills a scratch SQLite catalog with generated keyword lists, then times building a keyword index
// and completing a prefix, each against the sqlite3 shell on the same database. The four
// benchmarks share one workspace, which is filled on first use and keeps a vector of seconds for
// each of them. main prints a comparison after the run for each pair that has samples on both
// sides.
constexpr int kAssets = 100000;
constexpr int kKeywordsPerAsset = 30;
constexpr int kVocabulary = 20000;
// Matches the numbers 12, 120-129, 1200-1299 and 12000-12999, so 1,111 words of the vocabulary
// fit, far more than the 20 asked for.
constexpr const char* kPrefix = "kw12";

// Setup cannot go on after a failed step, since timings over a half-filled catalog would mean
// nothing.
void must(const Status& st, const char* what) {
  if (!st.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().c_str());
    std::abort();
  }
}

// Every other keyword has two words, so completions meet both ranks.
std::string vocabulary_word(int n) { return (n % 2 ? "kw" : "sky kw") + std::to_string(n); }

// The base class is constructed first, so its db path is ready when the constructor calls fill().
struct Workspace : bench::ScratchCatalog {
  std::vector<double> build_layer, build_shell, complete_layer, complete_shell;

  Workspace() {
    fill();
  }

  void fill() {
    // Declared before the statements so that it outlives them, and closed when fill() returns,
    // before a benchmark opens its own pool.
    Result<Connection> c = Connection::open(db);
    if (!c.ok()) std::abort();
    // One transaction covers all 200,000 inserts; without it SQLite would commit each of them
    // separately.
    must(c->exec("BEGIN"), "begin");
    // ?1 stands in several columns, so binding the id once also fills the file name, the path and
    // the key.
    Result<Statement> asset = c->prepare(
        "INSERT INTO assets(id,root_folder,parent_folder,filename,full_path,asset_type,file_size,modified_at_utc,"
        "indexed_at_utc,basename_key) VALUES(?1,'/photos','/photos',?1,'/photos/' || ?1,1,1000,'t','t',?1)");
    Result<Statement> keywords = c->prepare("INSERT INTO asset_keyword_lists(asset_id,keywords_json) VALUES(?1,?2)");
    if (!asset.ok() || !keywords.ok()) std::abort();
    std::uint64_t seed = 12345;
    for (int i = 0; i < kAssets; ++i) {
      const std::string id = "asset-" + std::to_string(i);
      std::string list = "[";
      for (int k = 0; k < kKeywordsPerAsset; ++k) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // Builds JSON by hand, as in ["kw7","sky kw12"]. That works without escaping because the
        // words hold only letters, digits and spaces. Draws are independent, so a list may repeat
        // a word.
        list += (k ? ",\"" : "\"") + vocabulary_word(static_cast<int>((seed >> 33) % kVocabulary)) + "\"";
      }
      list += "]";
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      asset->reset();
      must(asset->bind_all(id), "bind");
      must(asset->run(), "insert asset");
      keywords->reset();
      must(keywords->bind_all(id, list), "bind");
      must(keywords->run(), "insert keywords");
    }
    must(c->exec("COMMIT"), "commit");
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

void BM_IndexBuild_Layer(benchmark::State& state) {
  Workspace& w = workspace();
  CatalogPool pool(w.db);
  CommittedKeywordsRevision revision;
  bench::time_iterations(state, w.build_layer, "index build failed", [&] {
    browse::KeywordIndexCache cache;  // empty: every call builds
    auto index = browse::load_keyword_index(pool, revision, cache, std::chrono::steady_clock::now());
    // Also checks that the index covers all the assets, so an incomplete build is not timed as a
    // good one.
    return index.ok() && (*index)->assets.size() == kAssets;
  });
}
BENCHMARK(BM_IndexBuild_Layer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_IndexBuild_Sqlite3Shell(benchmark::State& state) {
  Workspace& w = workspace();
  bench::time_iterations(state, w.build_shell, "sqlite3 failed", [&] {
    return bench::run_sqlite3_timed({"-json", w.db.string(), "SELECT asset_id, keywords_json FROM asset_keyword_lists"}) >= 0;
  });
}
BENCHMARK(BM_IndexBuild_Sqlite3Shell)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CachedCompletion_Layer(benchmark::State& state) {
  Workspace& w = workspace();
  CatalogPool pool(w.db);
  CommittedKeywordsRevision revision;
  // Lives outside the timed lambda, unlike in BM_IndexBuild_Layer, so the index loaded below is
  // there for the iterations to find.
  browse::KeywordIndexCache cache;
  const auto built_at = std::chrono::steady_clock::now();
  if (!browse::load_keyword_index(pool, revision, cache, built_at).ok()) std::abort();
  bench::time_iterations(state, w.complete_layer, "completion failed", [&] {
    // Passes the same built_at as the first load, so by the clock given to the cache no time has
    // gone by.
    auto index = browse::load_keyword_index(pool, revision, cache, built_at);
    if (!index.ok()) return false;
    // The limit of 20 matches the LIMIT in the shell's query.
    auto found = browse::suggest_keywords(**index, {kPrefix, {}, {}, std::nullopt, 20});
    benchmark::DoNotOptimize(found);
    return !found.empty();
  });
}
// A completion is short, so the library picks the iteration count to fill at least a second
// instead of using a fixed one.
BENCHMARK(BM_CachedCompletion_Layer)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_Completion_Sqlite3Shell(benchmark::State& state) {
  Workspace& w = workspace();
  // The first LIKE finds words that begin with the prefix, such as kw121; the second finds it
  // after a space, as in sky kw120. DISTINCT is needed because many assets share a word.
  const std::string sql = std::string("SELECT DISTINCT value FROM asset_keyword_lists, json_each(keywords_json) "
                                      "WHERE value LIKE '") + kPrefix + "%' OR value LIKE '% " + kPrefix + "%' LIMIT 20";
  bench::time_iterations(state, w.complete_shell, "sqlite3 failed",
                         [&] { return bench::run_sqlite3_timed({w.db.string(), sql}) >= 0; });
}
BENCHMARK(BM_Completion_Sqlite3Shell)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(argc, argv)) return 1;
  Workspace& w = workspace();
  if (!w.build_layer.empty() && !w.build_shell.empty()) {
    const double ours = bench::median(w.build_layer), shell = bench::median(w.build_shell);
    // Here the layer is divided by the shell, so lower is better; the completion ratio below is
    // the other way round.
    std::printf("index build of %d assets x %d keywords: layer median %.1f ms, sqlite3 -json dump median %.1f ms, "
                "ratio layer/shell %.2fx (goal at most 2x)\n",
                kAssets, kKeywordsPerAsset, ours * 1e3, shell * 1e3, ours / shell);
  }
  if (!w.complete_layer.empty() && !w.complete_shell.empty()) {
    const double ours = bench::median(w.complete_layer), shell = bench::median(w.complete_shell);
    // The two times use different units: 0.00004 s prints as 40.0 us and 0.2 s as 200.0 ms, while
    // the ratio comes from the raw seconds, 5000.0x.
    std::printf("cached completion of \"%s\": layer median %.1f us, sqlite3 json_each LIKE median %.1f ms, "
                "ratio shell/layer %.1fx (goal at least 10x)\n",
                kPrefix, ours * 1e6, shell * 1e3, shell / ours);
  }
  return 0;
}
