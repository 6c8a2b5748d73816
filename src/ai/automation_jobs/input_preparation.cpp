/*
 * Turns the queued items of a job into proxy files and settles how the job ends.
 * prepare_automation_inputs walks items and assets in step, has make_item_proxy encode, rename and
 * mark each proxy, and hands each outcome to the run keeper. It works on its own copy of the
 * items, so a catalog write still held back does not distort the ready count or the manifest.
 * Success, failure and cancellation all pass through keep_end, after which
 * job_after_preparation_end builds the answer. The stop token is checked between steps, so a
 * cancel need not wait for the remaining items.
 */
#include "ai/automation_jobs/input_preparation.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "ai/automation_jobs/cache.h"
#include "ai/automation_jobs/job_creation.h"
#include "ai/automation_jobs/manifest.h"
#include "ai/gemini_settings/automation_settings.h"
#include "ai/prompt_library/metadata_prompts.h"
#include "db/repository/automation_jobs/job_state.h"
#include "db/repository/automation_jobs/job_store.h"
#include "ai/automation_jobs/common.h"
#include "lib/errors.h"
#include "lib/json/value.h"
#include "lib/json/write.h"
#include "lib/text.h"
#include "media/ffmpeg.h"
#include "media/keyword_stills.h"
#include "media/proxy_store/ai_media_proxy.h"
#include "runner/automation_runner/job_ends.h"
#include "services/run_keeper.h"
#include "services/services.h"
#include "tools/tools.h"

namespace quillet::ai::automation_jobs {

namespace fs = std::filesystem;

namespace {

// Only photo proxies use this; the limits of a video stand in job_video_proxy_args.
constexpr std::uint32_t kProxySide = 2048;
// Starts and ends with a line break because build_identity_instruction puts it straight between
// the last attachment line and the answer shape.
constexpr std::string_view kClosingInstruction =
    "\nReturn exactly one row for every attached file. Copy the corresponding accepted identity above exactly into "
    "filename. Never return an ordinal such as \"1\", an original source filename, or an invented placeholder. The "
    "accepted identity is case-sensitive; no other filename value is valid. Return JSON only, without commentary or "
    "extra fields, in this exact shape:\n";

// The text is the one run_ffmpeg_in_slot is given too, so prepare_automation_inputs recognises a
// cancel by one code whichever step noticed it.
Error cancelled() { return Error{preparation_cancelled_text()}; }

// Uses the overload that does not throw: a file that is already gone or cannot be removed must not
// replace the error the caller is about to return.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Follows symbolic links, so a link to a photo counts and a dangling one does not. Anything that
// is not a folder passes, and a path that cannot be examined counts as missing whatever the cause.
bool names_a_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The encoder takes no stop token, so the token is checked on both sides of it. A cancel seen
// afterwards leaves the finished temporary file to make_item_proxy, which removes it.
Status encode_image(const fs::path& source, const fs::path& temp, std::stop_token cancel) {
  if (cancel.stop_requested()) return cancelled();
  QTRY(media::encode_still_jpeg(source, temp, kProxySide, media::ResizeFilter::Lanczos3));
  if (cancel.stop_requested()) return cancelled();
  return ok_status();
}

Status encode_video(Services& services, const fs::path& source, const fs::path& temp, std::stop_token cancel) {
  const auto ffmpeg = locate_tool(kFfmpegFileName, kFfmpegPathVar, services.tools());
  if (!ffmpeg) return fail_bare(err::automation_ffmpeg_missing);
  const ToolOutput run = QTRY(media::run_ffmpeg_in_slot(services.part<media::FfmpegLimit>(), cancel, *ffmpeg,
                                                        job_video_proxy_args(source, temp), cancel, preparation_cancelled_text()));
  // The tool's own output becomes the error's detail. It is decoded leniently because it can hold
  // bytes that are not UTF-8, such as those of a file name.
  if (run.status != 0)
    return fail_bare(err::automation_ffmpeg_failed, trim_unicode_whitespace(utf8_lossy(run.stderr_bytes)));
  return ok_status();
}

// An item's state while the job is prepared, through the context's keeper: refused,
// it is kept (and the preparation goes on) until it lands, and the job's end waits
// for it, or fails the item with the cause that keeps it out.
void store_prepared_item(Services& services, const std::string& job_id, const std::string& item_id,
                         std::string state, std::optional<std::string> proxy_path, std::optional<std::string> error) {
  // Copied before the first closure moves `state` away, since the keeper is given the value as an
  // argument of its own as well.
  std::string lands_as = state;
  // Both closures own their texts, because a refused write is tried again after this function has
  // returned. Only `services` is held by reference, so it has to outlive whatever the keeper still
  // holds.
  services.run_keeper().item(
      RunKind::automation_job, job_id, item_id,
      [&services, item_id, state = std::move(state), proxy_path = std::move(proxy_path),
       error = std::move(error)]() -> Result<bool> {
        QTRY(db::set_automation_item_state(services.catalog(), item_id, state, proxy_path, error));
        return true;
      },
      [&services, item_id](const std::string& cause) {
        return db::set_automation_item_state(services.catalog(), item_id, "failed", std::nullopt, cause);
      },
      std::move(lands_as));
}

// Stores a preparation's end as every automation job's is stored, told on the
// preparation's event; false when kept.
bool keep_end(Services& services, runner::automation_runner::AutomationJobEnd end) {
  end.kind = RunKind::automation_job;
  return runner::automation_runner::store_automation_job_end(services, std::move(end), [&services](json::Object payload) {
           services.events().emit(kPreparationEvent, json::write_compact(json::Value(std::move(payload))));
         }).stored;
}

// A cancelled preparation's end. Cut off by the program's exit it is not the
// user's cancel: the job stays "preparing" for the next start's repair.
Result<AutomationJob> end_cancelled_preparation(Services& services, const AutomationJob& job) {
  // Proxies already made stay on disk in this case, as only finish_cancelled_preparation removes
  // the job's folder.
  if (services.exiting()) return db::require_automation_job(services.catalog(), job.id);
  return finish_cancelled_preparation(services, job);
}

// The job "failed" with `error`, its items still at work failing with it first.
AutomationJob fail_job(Services& services, const AutomationJob& job, const std::string& error) {
  const bool stored = store_preparation_end(services, job.id, "failed", error);
  return job_after_preparation_end(services, job, "failed", error, stored);
}

}  // namespace

// The commas inside min() are escaped because ffmpeg would otherwise read them as the end of the
// filter. Taking the smaller of limit and source size prevents enlarging: 3840 x 2160 becomes 1280
// x 720, while 640 x 360 keeps its size. A 1080 x 1920 portrait is fitted into 1080 x 720, which
// gives 405 x 720 and, made even for yuv420p, 404 x 720. "-y" lets a temporary file left by an
// earlier run be overwritten instead of stopping ffmpeg with a question.
std::vector<std::string> job_video_proxy_args(const fs::path& source, const fs::path& output) {
  return {"-y", "-i", source.native(), "-map_metadata", "-1", "-vf",
          "scale=w=min(1280\\,iw):h=min(720\\,ih):force_original_aspect_ratio=decrease:force_divisible_by=2,fps=30",
          "-c:v", "libx264", "-preset", "medium", "-crf", "27", "-maxrate", "2500k", "-bufsize", "5000k",
          "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "80k", "-movflags", "+faststart", output.native()};
}

Result<fs::path> make_item_proxy(Services& services, const models::Asset& asset, const AutomationJobItem& item,
                                 const fs::path& folder, std::stop_token cancel) {
  if (cancel.stop_requested()) return cancelled();
  const fs::path source(asset.full_path);
  if (!names_a_file(source)) return fail_bare(err::automation_source_missing, asset.full_path);
  std::string extension;
  // Job creation does not look at media types, so a vector or unknown asset gets as far as this
  // and fails as a single item, before any file is written, while the other items go on.
  switch (asset.asset_type) {
    case models::AssetType::Image: extension = "jpg"; break;
    case models::AssetType::Video: extension = "mp4"; break;
    case models::AssetType::Vector: return fail_bare(err::automation_vector_not_supported);
    case models::AssetType::Unknown: return fail_bare(err::automation_unknown_media_type);
  }
  // Both names come from the item's id, so two assets with the same file name cannot collide. The
  // real extension stays last because ffmpeg picks the container from the output name:
  // "<id>.preparing.mp4" becomes "<id>.mp4".
  const fs::path temp = folder / (item.id + ".preparing." + extension);
  const fs::path final_path = folder / (item.id + "." + extension);
  const Status made = asset.asset_type == models::AssetType::Image ? encode_image(source, temp, cancel)
                                                                    : encode_video(services, source, temp, cancel);
  // A failed or cancelled encoder can leave part of a file, so the temporary name is cleared
  // whatever the error was.
  if (!made) {
    remove_quietly(temp);
    return Error{made.error()};
  }
  if (cancel.stop_requested()) {
    remove_quietly(temp);
    return cancelled();
  }
  // Only a completely encoded file gets the final name; until here a failure concerns the
  // temporary file alone.
  if (const int error = services.file_io().rename(temp, final_path, Durability::replace); error != 0) {
    remove_quietly(temp);
    return fail_bare(err::automation_proxy_finalize, path_error_text(final_path, error));
  }
  // The file now has its final name, so from here on the clean-up has to remove `final_path` and
  // no longer `temp`.
  if (cancel.stop_requested()) {
    remove_quietly(final_path);
    return cancelled();
  }
  // The title is written last, into the renamed file. If that fails the proxy goes too, since the
  // token is what ties an answer to its item.
  if (Status marked =
          media::proxy_store::write_proxy_title_marker(services.tools(), final_path, item.identity_token, cancel);
      !marked) {
    remove_quietly(final_path);
    return Error{marked.error()};
  }
  return final_path;
}

// Prompts and settings are loaded at this moment, not when the job was created, so a change made
// during the preparation shows in the manifest.
Status write_job_manifest_now(Services& services, const fs::path& folder, const AutomationJob& job) {
  const AutomationPrompts prompts = QTRY(prompt_library::load_metadata_prompts(services));
  const GeminiAutomationSettings settings = QTRY(gemini_settings::load_gemini_automation_settings(services));
  return write_browser_job_manifest(services.file_io(), folder, job, prompts, connector_browser_mode(settings));
}

Result<AutomationJob> prepare_automation_inputs(Services& services, const AutomationJob& job,
                                                const std::vector<models::Asset>& assets, std::stop_token cancel) {
  const fs::path connectors = services.profile().connectors_dir();
  const fs::path folder = services.profile().automation_inputs_dir() / job.id;
  // A folder that cannot be made ends the whole job at once, as no item could be prepared without
  // it.
  if (std::error_code ec = services.file_io().create_folders(connectors, Durability::replace))
    return fail_job(services, job, bare_error(err::automation_connectors_create, path_error_text(connectors, ec)));
  // Through the seam, which flushes the folder holding it: the manifest written into
  // it promises a job that reads ready, and would go with a folder a power cut lost.
  if (std::error_code ec = services.file_io().create_folders(folder, Durability::replace))
    return fail_job(services, job, bare_error(err::automation_cache_create, path_error_text(folder, ec)));

  // The items as this preparation leaves them, whether or not the catalog has
  // taken their writes yet: a refused one is kept and the preparation goes on.
  std::vector<AutomationJobItem> items = job.items;
  std::uint64_t ready = 0;
  std::vector<std::string> failures;
  // Item i belongs to asset i, the order new_metadata_job builds them in. Lists of unequal length
  // are walked only as far as both reach, and an item left over never counts as ready.
  const std::size_t count = std::min(items.size(), assets.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (cancel.stop_requested()) return end_cancelled_preparation(services, job);
    AutomationJobItem& item = items[i];
    store_prepared_item(services, job.id, item.id, "preparing", std::nullopt, std::nullopt);
    auto proxy = make_item_proxy(services, assets[i], item, folder, cancel);
    if (proxy) {
      item.state = "ready";
      item.proxy_path = path_to_text(*proxy);
      item.error.reset();
      store_prepared_item(services, job.id, item.id, item.state, item.proxy_path, std::nullopt);
      ++ready;
      continue;
    }
    const std::string error = proxy.error();
    // The token is tested besides the text because a step interrupted by the cancel may report an
    // error of its own, which must not be stored as the item's failure.
    if (error.find("automationPreparationCancelled") != std::string::npos || cancel.stop_requested())
      return end_cancelled_preparation(services, job);
    item.state = "failed";
    item.proxy_path.reset();
    item.error = error;
    store_prepared_item(services, job.id, item.id, item.state, std::nullopt, error);
    failures.push_back(assets[i].file_name + ": " + error);
  }
  // Catches a cancel that came during the last item. After this the token is no longer looked at,
  // and the job ends by its results.
  if (cancel.stop_requested()) return end_cancelled_preparation(services, job);

  // Measured against the batch size, not the number of items walked. With a batch of 3, three
  // proxies give "ready", one or two give "ready_with_errors" and none gives "failed".
  const std::string state = ready == job.batch_size ? "ready" : ready > 0 ? "ready_with_errors" : "failed";
  std::optional<std::string> error;
  for (const std::string& line : failures) error = error ? *error + "\n" + line : line;
  // The manifest comes first, holding the job as it is about to be stored: a job
  // that reads ready always has it, and one cut off in between is still preparing
  // for the start-up repair.
  std::optional<AutomationJob> prepared = QTRY(db::load_automation_job(services.catalog(), job.id));
  if (!prepared) return fail_bare(err::automation_job_missing_after_create);
  // The rows just loaded may lag behind, as a refused item write is still with the keeper. Laying
  // the local outcomes over them by id gives the manifest the proxies that really exist.
  for (AutomationJobItem& stored : prepared->items) {
    auto made = std::find_if(items.begin(), items.end(), [&](const AutomationJobItem& i) { return i.id == stored.id; });
    if (made == items.end()) continue;
    stored.state = made->state;
    stored.proxy_path = made->proxy_path;
    stored.error = made->error;
  }
  // Taken after the item outcomes are in but before the end state, so both fail_job and a kept end
  // can answer with the right items and set their own state and error.
  const AutomationJob held = *prepared;
  prepared->state = state;
  prepared->error = error;
  if (Status written = write_job_manifest_now(services, folder, *prepared); !written)
    return fail_job(services, held, written.error());
  const bool stored = store_preparation_end(services, job.id, state, error);
  return job_after_preparation_end(services, held, state, error, stored);
}

bool store_preparation_end(Services& services, const std::string& job_id, const std::string& state,
                           const std::optional<std::string>& error, bool run_began) {
  runner::automation_runner::AutomationJobEnd end;
  end.job_id = job_id;
  end.state = state;
  end.error = error;
  end.items = run_began ? db::ItemsAtWork::fail : db::ItemsAtWork::untouched;
  return keep_end(services, std::move(end));
}

AutomationJob job_after_preparation_end(Services& services, AutomationJob held, const std::string& state,
                                        const std::optional<std::string>& error, bool stored) {
  // A kept end has not reached the row, and reading it would answer with the state from before.
  // The empty result sends that case to `held`, as do a failed read and a missing row.
  auto reloaded = stored ? db::load_automation_job(services.catalog(), held.id)
                         : Result<std::optional<AutomationJob>>(std::optional<AutomationJob>());
  if (reloaded.ok() && *reloaded) return std::move(**reloaded);
  held.state = state;
  held.error = error;
  return held;
}

// The folder is removed before the end is stored, so that a failed removal can be added to the
// stored reason after a "|". The job ends "cancelled" either way.
Result<AutomationJob> finish_cancelled_preparation(Services& services, const AutomationJob& job) {
  std::string reason = preparation_cancelled_text();
  if (auto removed = remove_job_cache(services, job.id); !removed) reason += "|" + removed.error();
  runner::automation_runner::AutomationJobEnd end;
  end.job_id = job.id;
  end.state = "cancelled";
  end.error = reason;
  end.items = db::ItemsAtWork::cancel_prepared;
  const bool stored = keep_end(services, std::move(end));
  return job_after_preparation_end(services, job, "cancelled", reason, stored);
}

// Numbers start at 1 and follow the order of `attachments`, which must therefore be the upload
// order. Names and identities are written as JSON strings, so a quote or line break in a file name
// is escaped and each attachment keeps to one line, such as: 1. attachment "a.jpg" -> filename
// "<identity>".
std::string build_identity_instruction(std::string_view prompt, const std::vector<IdentityAttachment>& attachments) {
  std::string out(prompt);
  out += "\n\nFiles attached: " + std::to_string(attachments.size()) + ".\n";
  out += kIdentityPromptRequirement;
  out += "\nAccepted identities in attachment upload order:\n";
  for (std::size_t k = 0; k < attachments.size(); ++k) {
    if (k > 0) out += "\n";
    out += std::to_string(k + 1) + ". attachment " + json::write_compact(json::Value(attachments[k].name)) +
           " -> filename " + json::write_compact(json::Value(attachments[k].identity));
  }
  out += kClosingInstruction;
  out += kAnswerShape;
  return out;
}

}  // namespace quillet::ai::automation_jobs
