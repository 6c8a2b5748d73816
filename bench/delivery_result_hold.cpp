// How long the end of a delivery of 1,000 photos holds the run keeper's lock, which
// every run's kept writes go through (an item's state or result, a job's state).
//
//  * The end: the end of a run that claimed success (`end_destination_run`, as the
//    run's owner calls it once its connector has exited): the job's state, then its
//    result applied: the result file read and checked against the job, a marker
//    and its sidecar republish for each photo, every row saved. The job and its
//    1,000 items are put back before each end, outside the timing.
//  * The hold: meanwhile another thread writes another run's item through the
//    keeper again and again (a write of no rows, so that it waits on nothing but
//    the keeper's lock), 0.1 ms apart; the longest of those calls is the longest
//    the end held the lock.
// The medians of both are printed, and the ratio hold/end (goal: at most 0.05:
// the application of the result runs outside the lock; with it under the lock
// the ratio was 1.0).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "catalog_bench_support.h"
#include "db/connection/catalog_connection.h"
#include "db/destination/destination_job_state.h"
#include "db/destination/destination_jobs.h"
#include "delivery/delivery_runs/run_ends.h"
#include "lib/json/codec.h"
#include "models/automation/runner_records.h"
#include "models/destination/delivery_results.h"
#include "models/destination/destination_jobs.h"
#include "services/run_keeper.h"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

constexpr int kPhotos = 1000;
constexpr const char* kJobId = "7d2e4f60-8a1b-4c3d-9e5f-6a7b8c9d0e1f";

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out.flush()) bench::must(fail("cannot write " + path.string()), "write");
}

// 1,000 catalogued photos, and a delivery job of all of them whose run wrote a
// result that confirms every upload.
struct Workspace : bench::ProfileWorkspace {
  fs::path photos = dir / "photos";
  fs::path run = dir / "run";
  std::vector<double> end_seconds;
  std::vector<double> hold_seconds;

  Workspace() {
    fs::create_directories(photos);
    fs::create_directories(run);
    std::vector<models::Asset> assets;
    for (int i = 0; i < kPhotos; ++i) {
      assets.push_back(bench::catalogued_image(photos, i, 8));
      write_text(assets.back().full_path, "jpegdata");
    }
    save(assets);

    models::DestinationJob job;
    job.id = kJobId;
    job.destination_id = "shutterstock";
    job.account_id = "acc";
    job.account_label = "Main";
    job.connector_id = "bench";
    job.connector_version = "1.0.0";
    job.operation = "upload";
    job.submit_mode = "manual";
    job.state = "queued";
    job.created_at_utc = job.updated_at_utc = "2025-03-01T09:30:00.250Z";
    models::ResultDocument result{"quillet-destination-result", 2, job.id, job.destination_id, job.account_id,
                                  job.operation, "uploaded", std::nullopt, {}};
    for (const models::Asset& asset : assets) {
      models::DestinationJobItem item;
      item.id = job.id + "-" + asset.id;
      item.job_id = job.id;
      item.asset_id = asset.id;
      item.state = "queued";
      job.items.push_back(item);
      result.items.push_back(models::ResultItem{
          asset.id, "uploaded", {}, {}, models::ResultRemote{std::nullopt, std::nullopt, std::nullopt, "verified"}});
    }
    bench::must(db::insert_destination_job_row(services->catalog(), job), "insert_destination_job_row");
    bench::must(db::set_destination_job_paths(services->catalog(), kJobId, (run / "run.json").string(),
                                              (run / "result.json").string(), (run / "diag").string()),
                "set_destination_job_paths");
    write_text(run / "result.json", json::to_json(result));
  }

  // The job as its run leaves it at the connector's exit: running, every item
  // queued, no photo marked.
  void put_back() {
    Result<db::ConnectionLease> conn = db::Catalog(services->catalog()).connect();
    if (!conn) bench::must(Error{conn.error()}, "connect");
    bench::must((*conn)->execute("UPDATE destination_jobs SET state='running', error=NULL WHERE id=?1", kJobId),
                "put the job back");
    bench::must((*conn)->execute("UPDATE destination_job_items SET state='queued', remote_asset_id=NULL, "
                                 "remote_page=NULL, postcondition=NULL, errors_json='[]', warnings_json='[]' "
                                 "WHERE job_id=?1",
                                 kJobId),
                "put the items back");
    bench::must((*conn)->execute("DELETE FROM asset_ims_markers"), "remove the markers");
  }

  // One end, timed, with the longest keeper call of the other run meanwhile.
  Result<double> end_once(double& hold) {
    put_back();
    std::atomic<bool> ended = false;
    double longest = 0;
    std::thread other([&] {
      while (!ended) {
        const auto start = std::chrono::steady_clock::now();
        services->run_keeper().item(RunKind::gemini_run, "other-run", "other-item",
                                    []() -> Result<bool> { return true; }, nullptr);
        longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    AutomationRunnerStatus status;
    status.job_id = kJobId;
    status.state = "result_pending";
    const auto start = std::chrono::steady_clock::now();
    const std::optional<models::DestinationJob> applied =
        delivery::delivery_runs::end_destination_run(*services, kJobId, status, nullptr);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ended = true;
    other.join();
    if (!applied || applied->state != "uploaded")
      return fail("the end did not land as its result says: " + status.state + " " + status.message.value_or(""));
    hold = longest;
    return secs;
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

void BM_DeliveryResult_KeeperHold(benchmark::State& state) {
  Workspace& w = workspace();
  for (auto _ : state) {
    double hold = 0;
    Result<double> secs = w.end_once(hold);
    if (!secs) {
      state.SkipWithError(secs.error().c_str());
      return;
    }
    w.end_seconds.push_back(*secs);
    w.hold_seconds.push_back(hold);
    state.SetIterationTime(*secs);
  }
  state.SetItemsProcessed(state.iterations() * kPhotos);
}
BENCHMARK(BM_DeliveryResult_KeeperHold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(argc, argv)) return 1;

  Workspace& w = workspace();
  if (!w.end_seconds.empty()) {
    const double end = bench::median(w.end_seconds), hold = bench::median(w.hold_seconds);
    std::printf("end of a delivery of %d photos: median %.1f ms; the run keeper's lock held meanwhile at most %.2f ms "
                "(median of the longest waits), ratio hold/end %.5f (goal at most 0.05)\n",
                kPhotos, end * 1e3, hold * 1e3, hold / end);
  }
  return 0;
}
