/*
 * Fills a map from item token to keyword candidates in two passes that share the run context. The
 * first asks the cache about the files and marks the hits; the second runs the connector over the
 * files left unmarked, batch by batch, through a job document and a result document in a folder of
 * the batch. The second pass must get the same items after the first, because it reads the
 * from-cache flag and the cache key set there. Cache trouble becomes a warning event, and a failed
 * connector job fails the files of its batch, so neither ends the run.
 */
#include "ai/getty_keywords/candidate_collection.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <system_error>
#include <variant>

#include "platform/folder_walk.h"
#include "runner/automation_runner/browser_sessions.h"
#include "runner/automation_runner/runner_service.h"
#include "ai/getty_keywords/candidate_cache.h"
#include "ai/getty_keywords/candidate_documents.h"
#include "ai/getty_keywords/run_store.h"
#include "ai/getty_keywords/run_tasks.h"
#include "ai/keyword_sources/runner_wait.h"
#include "connectors/browser_profiles.h"
#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "lib/json/write.h"
#include "lib/pool_wait.h"
#include "lib/uuid.h"
#include "services/services.h"

namespace quillet::ai::getty_keywords {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKeywordSourceKind = "keyword-source";

void run_event(GettyRunContext& context, std::string_view level, std::string_view kind, std::string_view message) {
  record_getty_run_event(context.services, context.launch.run_id, std::nullopt, level, kind, message);
}

void fail_file(GettyRunContext& context, const GettySourceItem& file, std::string_view message) {
  mark_getty_item_failed(context.log, std::nullopt, file.asset.id, file.asset.file_name, message);
}

// The connector job of one batch, to its end.
Status run_source_job(GettyRunContext& context, const fs::path& folder, const fs::path& job_path) {
  const models::ResolvedConnector& source = context.launch.source;
  // Tested before the process is started: a connector of another kind ends as a job error, which
  // collect_getty_candidates turns into failed files of the batch.
  if (source.kind != kKeywordSourceKind) return fail_code_only(err::automationJobNotRunnable);
  runner::automation_runner::ConnectorRunRequest request;
  request.mode = runner::automation_runner::RunMode::keyword_candidates;
  request.connector = source;
  request.profile_dir = QTRY(connectors::automation_profile_dir(context.services.profile(), source.id));
  request.diagnostics_dir = folder / "diagnostics";
  // The runner gets the run's id, the same for each batch. The id that ties a result to its batch
  // is a different one and is passed only inside the job document.
  request.job_id = context.launch.run_id;
  request.job_path = job_path;
  // The job's own token: cancelling the run cancels it, nothing of the job reaches back.
  std::stop_source job_cancel;
  // Declared after job_cancel, to which the callback refers, so that it is destroyed first. If the
  // run is already cancelled, the callback fires here in the constructor and the wait below starts
  // with a stopped token.
  std::stop_callback forward(context.launch.cancel, [&job_cancel] { job_cancel.request_stop(); });
  const std::string key = runner::automation_runner::new_process_key();
  QTRY(runner::automation_runner::start_connector_run(context.runner, request, key));
  return runner::automation_runner::wait_for_runner_job(context.runner, job_cancel.get_token(), key, context.launch.run_id);
}

// Folder and job document of one batch; automationRunnerStart with the system's text.
Status write_batch_job(FileIo& io, const fs::path& folder, const fs::path& job_path, const fs::path& result_path,
                       std::string_view job_id, const std::vector<GettySourceItem>& batch) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error{coded_error(err::automationRunnerStart, io_error_to_string(ec))};
  // Fails when the result path or a still path is not valid UTF-8. The caller passes that error
  // straight up, so one such path ends the collection and not just its batch.
  auto job = write_candidates_job(job_id, result_path, batch);
  if (!job.ok()) return Error{coded_error(err::automationRunnerStart, job.error())};
  return write_file_atomic(io, job_path, json::write_pretty(*job), ".job.json.tmp",
                           err::automationRunnerStart, kUmaskFileMode, FolderAtName::remove);
}

}  // namespace

// Batch 7 gives "source-007" and batch 1000 gives "source-1000": the width is a minimum and cuts
// nothing off.
std::string getty_source_folder_name(std::size_t number) { return fmt::format("source-{:03}", number); }

GettyCandidatesByToken check_getty_candidate_cache(GettyRunContext& context, std::vector<GettySourceItem>& files) {
  GettyCandidatesByToken found;
  Services& services = context.services;
  auto checked = run_and_wait<GettyCacheLookup>(
      services.blocking_pool(),
      [&]() -> Result<GettyCacheLookup> { return lookup_getty_candidate_cache(services, context.launch.source, files); },
      "getty-cache-check");
  // Lookups belong to files by position, so a list of another length is as useless as a failed
  // check. The map is then returned empty, with no key set and no file marked, and the files go to
  // the connector.
  if (!checked.ok() || checked->lookups.size() != files.size()) {
    run_event(context, "warning", "source_cache_read_failed",
              "Could not check temporary ZuvuRove cache; collecting fresh candidates.");
    return found;
  }
  // A failed clean-up says nothing about the lookups, so it is reported and the hits are still
  // used.
  if (!checked->prune.ok())
    run_event(context, "warning", "source_cache_cleanup_failed",
              "Could not clean expired ZuvuRove cache entries; this run can continue.");
  for (std::size_t i = 0; i < files.size(); ++i) {
    GettySourceItem& file = files[i];
    const CachedCandidates& cached = checked->lookups[i];
    // Kept on a miss and on a failed lookup too, since collect_getty_candidates stores the fresh
    // candidates under it. A file without a key is still collected, but its candidates are not
    // stored.
    file.cache_key = cached.key.ok() ? std::optional<std::string>(*cached.key) : std::nullopt;
    if (!cached.key.ok() || !cached.lookup.ok()) {
      run_event(context, "warning", "source_cache_read_failed",
                fmt::format("{}: temporary ZuvuRove cache unavailable; collecting fresh candidates.",
                            file.asset.file_name));
      continue;
    }
    // The outer result tells whether the lookup worked, the inner optional whether it hit. A plain
    // miss is no event: the file just stays for the connector.
    if (!*cached.lookup) continue;
    file.from_cache = true;
    mark_getty_item_source_ready(context.log, file.asset.id, file.asset.file_name, **cached.lookup, true);
    found[file.token] = **cached.lookup;
  }
  return found;
}

Status wait_for_idle_runner(GettyRunContext& context) {
  return keyword_sources::wait_for_idle_runner(
      context.runner, context.launch.cancel,
      keyword_sources::RunnerIdleWait{context.options.runner_idle_wait, context.options.runner_poll}, [&] {
        run_event(context, "warning", "runner_busy", "Waiting for another automation process to finish.");
      });
}

// Success does not mean that each file has candidates: a file that failed is marked in the run's
// log and gets no entry in the map, so look tokens up with that in mind.
Status collect_getty_candidates(GettyRunContext& context, const std::vector<GettySourceItem>& files,
                                GettyCandidatesByToken& candidates) {
  Services& services = context.services;
  const std::string& run_id = context.launch.run_id;
  std::vector<GettySourceItem> fresh;
  std::copy_if(files.begin(), files.end(), std::back_inserter(fresh),
               [](const GettySourceItem& file) { return !file.from_cache; });

  // With 250 fresh files start takes 0, 100 and 200, which gives batches of 100, 100 and 50 in
  // source-001 to source-003. With no fresh files the body is not entered and no connector is
  // started.
  for (std::size_t start = 0, number = 1; start < fresh.size(); start += kSourceBatchMax, ++number) {
    if (context.cancelled()) return getty_cancelled_error();
    const std::vector<GettySourceItem> batch(fresh.begin() + static_cast<std::ptrdiff_t>(start),
                                             fresh.begin() + static_cast<std::ptrdiff_t>(
                                                                 std::min(fresh.size(), start + kSourceBatchMax)));
    for (const GettySourceItem& file : batch) mark_getty_item_source_queued(services, run_id, file.asset.id);

    const fs::path folder = context.launch.work_dir / getty_source_folder_name(number);
    // A new id per batch lets read_candidates_result refuse a document that was written for
    // another job.
    const std::string job_id = new_uuid_v4();
    const fs::path result_path = folder / "result.json";
    const fs::path job_path = folder / "job.json";
    QTRY(write_batch_job(services.file_io(), folder, job_path, result_path, job_id, batch));
    run_event(context, "info", "source_queued", fmt::format("Collecting keyword candidates for {} files.", batch.size()));
    // An error here leaves the function at once: the batch's folder stays, and its files are not
    // marked as failed at this point.
    QTRY(wait_for_idle_runner(context));
    for (const GettySourceItem& file : batch)
      queue_getty_item_source(services, run_id, file.asset.id, context.launch.source);
    run_event(context, "info", "source_started", fmt::format("ZuvuRove lookup started for {} files.", batch.size()));

    if (Status job = run_source_job(context, folder, job_path); !job.ok()) {
      // Cancelling the run also stops the job, so this is tested first; otherwise the files would
      // be recorded as failures of the keyword source.
      if (context.cancelled()) return getty_cancelled_error();
      for (const GettySourceItem& file : batch) fail_file(context, file, fmt::format("Keyword source failed: {}", job.error()));
      // Going on from here also skips the removal of the folder at the end of the loop body, which
      // is what keeps it for inspection.
      continue;
    }
    std::vector<std::string> tokens;
    for (const GettySourceItem& file : batch) tokens.push_back(file.token);
    auto text = read_candidates_result_file(result_path);
    // A read error is wrapped in the same result type as a parse error, so that the one test below
    // handles both.
    auto outcomes = text.ok() ? read_candidates_result(*text, job_id, tokens)
                              : Result<std::unordered_map<std::string, CandidateItemOutcome>>(Error{text.error()});
    if (!outcomes.ok()) {
      for (const GettySourceItem& file : batch)
        fail_file(context, file, fmt::format("Keyword source returned an invalid result: {}", outcomes.error()));
      continue;
    }

    // The batch as a whole has succeeded from here on: even when single items below report a
    // failure, its folder is removed at the end.
    for (const GettySourceItem& file : batch) {
      // The token is sure to be present: read_candidates_result accepts only as many items as
      // there are tokens, each of them known and none twice.
      const CandidateItemOutcome& outcome = outcomes->at(file.token);
      if (!outcome.ok) {
        fail_file(context, file, fmt::format("Keyword source: {}", outcome.message));
        continue;
      }
      Candidates found = candidates_from_groups(outcome.groups);
      // Recorded before the cache write, so the file counts as ready whether or not its candidates
      // can be stored.
      mark_getty_item_source_ready(context.log, file.asset.id, file.asset.file_name, found, false);
      if (file.cache_key) {
        const auto stored = run_and_wait<std::monostate>(
            services.blocking_pool(),
            [&]() -> Result<std::monostate> {
              QTRY(write_candidate_cache_entry(services, *file.cache_key, found));
              return std::monostate{};
            },
            "getty-cache-write");
        if (!stored.ok())
          run_event(context, "warning", "source_cache_write_failed",
                    fmt::format("{}: could not save temporary ZuvuRove candidates; this run can continue.",
                                file.asset.file_name));
      }
      // Moved only now, because the cache write above reads found by reference.
      candidates[file.token] = std::move(found);
    }
    // Once per batch with a valid result, after its entries are written, so that the cache limits
    // are applied to the new entries as well.
    const auto pruned = run_and_wait<std::monostate>(
        services.blocking_pool(),
        [&]() -> Result<std::monostate> {
          QTRY(prune_candidate_cache(services));
          return std::monostate{};
        },
        "getty-cache-prune");
    if (!pruned.ok())
      run_event(context, "warning", "source_cache_cleanup_failed",
                "Could not clean temporary ZuvuRove cache entries; this run can continue.");
    (void)platform::remove_tree_inside(services.profile().root(), folder);
  }
  return {};
}

}  // namespace quillet::ai::getty_keywords
