#pragma once
// The inputs of a new automation job, made on its preparation thread: per item an
// AI media proxy in the job's folder (a JPEG for a photo, an H.264 MP4 for a video)
// whose embedded title holds the item's identity token, read back to verify it;
// then the job's outcome and its manifest. A cancellation removes the job's folder
// and ends the job "cancelled".

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "models/automation/jobs.h"
#include "models/catalog/asset.h"

namespace quillet {
class Services;
}

namespace quillet::ai::automation_jobs {

// The 26 ffmpeg arguments of a video proxy: at most 1280 x 720, 30 frames per
// second, rate-limited H.264 and AAC, no metadata of the source.
std::vector<std::string> job_video_proxy_args(const std::filesystem::path& source,
                                              const std::filesystem::path& output);

// The proxy of item `item` (asset `asset`) in `folder`, with the token in its title;
// its full path. Plain error texts starting with a translation key, or
// "quillet:automationPreparationCancelled". A failed proxy leaves no file behind.
Result<std::filesystem::path> make_item_proxy(Services& services, const models::Asset& asset,
                                              const AutomationJobItem& item, const std::filesystem::path& folder,
                                              std::stop_token cancel);

// Writes `job.json` for the job in its input folder with the current metadata
// prompts and the Gemini Web session options of the stored settings.
Status write_job_manifest_now(Services& services, const std::filesystem::path& folder, const AutomationJob& job);

// Builds the proxies, writes the manifest with the job's final state, then stores
// that state ("ready", "ready_with_errors", "failed"; "cancelled" when `cancel`
// fires, unless the program is exiting: the job then stays as it is); the job as
// stored afterwards. Every item state and the end go through the context's keeper:
// a write the catalog refuses is kept and the preparation goes on; an end kept is
// told at once on the preparation's event {type "automation_job_end_not_saved",
// jobId, state, error, message (why)}, and the job is answered as the end leaves it.
// A "failed" end fails the items still at work with its error first.
// Fails only when the catalog cannot be read or the job is gone.
Result<AutomationJob> prepare_automation_inputs(Services& services, const AutomationJob& job,
                                                const std::vector<models::Asset>& assets, std::stop_token cancel);

// Removes the job's inputs, cancels its items and the job, through the keeper as
// above; the job as it ends.
Result<AutomationJob> finish_cancelled_preparation(Services& services, const AutomationJob& job);

// Stores a preparation's end state and error as every automation job's end is
// stored (runner/automation_runner/job_ends.h): refused, it is kept until it lands
// over a row that still shows a run (a job left "preparing" after its work has
// ended could never be prepared or started while the program runs), told at once
// as above and, once it lands or is dropped, told again on the preparation's event
// {type "automation_job_end_saved", jobId, state (what the row then reads)}. Items
// still at work fail with the end's error, unless the preparation never began
// (`run_began` false: its job was refused before its work), whose items stay as
// they were made. False when kept.
bool store_preparation_end(Services& services, const std::string& job_id, const std::string& state,
                           const std::optional<std::string>& error, bool run_began = true);
// The job as a preparation's end leaves it: as stored once `stored`, else (or when
// it cannot be read back) `held` with the end's state and error.
AutomationJob job_after_preparation_end(Services& services, AutomationJob held, const std::string& state,
                                        const std::optional<std::string>& error, bool stored);

struct IdentityAttachment {
  std::string name;
  std::string identity;
};
// The prompt with the identity contract for files attached in a browser session:
// the number of files, the requirement, one line per attachment and the answer shape.
std::string build_identity_instruction(std::string_view prompt, const std::vector<IdentityAttachment>& attachments);

}  // namespace quillet::ai::automation_jobs
