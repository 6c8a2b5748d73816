// Catalog database benchmarks.
//
//  * Opening an existing version-6 catalog the way a repository call does when the
//    pool is empty: connection, busy handler, version check, foreign keys, and the
//    non-strict inspection (whose in-memory reference schema is built on the first
//    call of the process and reused after).
//  * Inserting 100,000 asset rows in one transaction through the layer's prepared
//    statement, against the `sqlite3` shell importing the same rows from a .sql file
//    (BEGIN; INSERT ...; COMMIT;) into an identical catalog. The ratio is printed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "db/migrations/migrations.h"
#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"

namespace fs = std::filesystem;
using namespace quillet;
using namespace quillet::db;

namespace {

constexpr int kAssetRows = 100000;

struct Workspace {
  fs::path dir;
  fs::path template_db;  // a seeded version-6 catalog in WAL mode
  fs::path sql_file;     // the same rows for the shell
  std::vector<double> open_seconds, insert_seconds, shell_seconds;

  Workspace() {
    dir = bench::make_scratch_dir();
    template_db = dir / "template.db";
    bench::make_catalog(template_db);
    write_sql_file();
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  struct Row {
    std::string id, root, parent, filename, full_path, basename_key, stamp;
    std::int64_t size, width, height;
  };
  static Row row(int i) {
    Row r;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08d", i);
    r.id = std::string("asset-") + buf;
    r.root = "/photos/2025";
    r.parent = r.root + "/shoot-" + std::to_string(i / 500);
    r.filename = std::string("IMG_") + buf + ".jpg";
    r.full_path = r.parent + "/" + r.filename;
    r.basename_key = std::string("img_") + buf;
    r.stamp = "2025-03-14T08:15:02.123Z";
    r.size = 1000000 + i;
    r.width = 6000;
    r.height = 4000;
    return r;
  }

  void write_sql_file() {
    sql_file = dir / "assets.sql";
    std::ofstream out(sql_file);
    out << "BEGIN;\n";
    for (int i = 0; i < kAssetRows; ++i) {
      Row r = row(i);
      // None of the generated texts holds a quote, so no escaping is needed.
      out << "INSERT INTO assets(id, root_folder, parent_folder, filename, full_path, asset_type, file_size, "
             "width, height, codec, created_at_utc, captured_at_utc, modified_at_utc, indexed_at_utc, "
             "basename_key) VALUES('"
          << r.id << "','" << r.root << "','" << r.parent << "','" << r.filename << "','" << r.full_path
          << "',1," << r.size << ',' << r.width << ',' << r.height << ",'jpeg','" << r.stamp << "','"
          << r.stamp << "','" << r.stamp << "','" << r.stamp << "','" << r.basename_key << "');\n";
    }
    out << "COMMIT;\n";
  }

  // A fresh copy of the template catalog (the template is checkpointed: no WAL file).
  fs::path fresh_copy(const std::string& name) {
    fs::path p = dir / name;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(p.string() + suffix);
    fs::copy_file(template_db, p);
    return p;
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

void BM_OpenExistingCatalog(benchmark::State& state) {
  Workspace& w = workspace();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    CatalogPool pool(w.template_db);
    Result<PooledConnection> conn = pool.borrow();
    if (!conn.ok()) {
      state.SkipWithError(conn.error().c_str());
      break;
    }
    Result<CatalogState> inspected = inspect_catalog(**conn, false);
    if (!inspected.ok()) {
      state.SkipWithError(inspected.error().c_str());
      break;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    w.open_seconds.push_back(secs);
    conn->discard();
  }
}
BENCHMARK(BM_OpenExistingCatalog)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_InsertAssets_Layer(benchmark::State& state) {
  Workspace& w = workspace();
  for (auto _ : state) {
    fs::path db = w.fresh_copy("layer.db");
    const auto start = std::chrono::steady_clock::now();
    {
      CatalogPool pool(db);
      Result<PooledConnection> conn = pool.borrow();
      if (!conn.ok()) {
        state.SkipWithError(conn.error().c_str());
        break;
      }
      Connection& c = **conn;
      Result<Transaction> tx = Transaction::begin(c, TransactionMode::Immediate);
      Result<Statement> ins = c.prepare(
          "INSERT INTO assets(id, root_folder, parent_folder, filename, full_path, asset_type, file_size, "
          "width, height, codec, created_at_utc, captured_at_utc, modified_at_utc, indexed_at_utc, "
          "basename_key) VALUES(?1,?2,?3,?4,?5,1,?6,?7,?8,'jpeg',?9,?9,?9,?9,?10)");
      if (!tx.ok() || !ins.ok()) {
        state.SkipWithError("prepare failed");
        break;
      }
      for (int i = 0; i < kAssetRows; ++i) {
        Workspace::Row r = Workspace::row(i);
        Status st = ins->bind_all(r.id, r.root, r.parent, r.filename, r.full_path, r.size, r.width, r.height,
                                  r.stamp, r.basename_key);
        if (st.ok()) st = ins->run();
        if (!st.ok()) {
          state.SkipWithError(st.error().c_str());
          return;
        }
      }
      Status committed = tx->commit();
      if (!committed.ok()) {
        state.SkipWithError(committed.error().c_str());
        break;
      }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    w.insert_seconds.push_back(secs);
  }
  state.SetItemsProcessed(state.iterations() * kAssetRows);
}
BENCHMARK(BM_InsertAssets_Layer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_InsertAssets_Sqlite3Shell(benchmark::State& state) {
  Workspace& w = workspace();
  for (auto _ : state) {
    fs::path db = w.fresh_copy("shell.db");
    const double secs = bench::run_sqlite3_timed({db.string()}, w.sql_file);
    if (secs < 0) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
    state.SetIterationTime(secs);
    w.shell_seconds.push_back(secs);
  }
  state.SetItemsProcessed(state.iterations() * kAssetRows);
}
BENCHMARK(BM_InsertAssets_Sqlite3Shell)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(argc, argv)) return 1;

  Workspace& w = workspace();
  if (!w.open_seconds.empty()) {
    // The first inspection in a process builds the reference schema in memory; later
    // ones reuse it.
    std::printf("open existing v6 catalog (pool first checkout + pragmas + inspection): first %.1f us, "
                "median %.1f us over %zu runs\n",
                w.open_seconds.front() * 1e6, bench::median(w.open_seconds) * 1e6, w.open_seconds.size());
  }
  if (!w.insert_seconds.empty() && !w.shell_seconds.empty()) {
    const double ours = bench::median(w.insert_seconds), shell = bench::median(w.shell_seconds);
    std::printf("insert %d assets in one transaction: layer median %.1f ms, sqlite3 shell median %.1f ms, "
                "ratio shell/layer %.2fx\n",
                kAssetRows, ours * 1e3, shell * 1e3, shell / ours);
  }
  return 0;
}
