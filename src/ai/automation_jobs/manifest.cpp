/*
 * Builds the JSON document that tells a connector how to run a job in the browser, and writes it
 * into the job's folder. connector_browser_mode turns the stored settings into session options,
 * browser_job_manifest_text joins them with the job, the prompts and the identity rules, and
 * write_browser_job_manifest puts the result on disk. The text is complete before the disk is
 * touched, so an encoding failure leaves an earlier manifest as it was.
 */
#include "ai/automation_jobs/manifest.h"

#include <algorithm>

#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/json/record.h"
#include "lib/text.h"

namespace quillet::ai::automation_jobs {

namespace fs = std::filesystem;

namespace {

// Filled by its initialisers alone. The requirement is the same constant
// build_identity_instruction puts into the prompt, so manifest and prompt cannot drift apart.
struct ManifestIdentity {
  std::string metadata_tag{kIdentityMetadataTag};
  std::string response_field{kIdentityResponseField};
  std::string prompt_requirement{kIdentityPromptRequirement};
};

struct ManifestResult {
  std::string shape{kAnswerShape};
};

struct ManifestDocument {
  std::uint32_t protocol_version = 1;
  AutomationJob job;
  std::string result_path;
  ManifestIdentity identity;
  ManifestResult result;
  std::string photo_prompt;
  std::string video_prompt;
  ConnectorBrowserMode browser_mode;
};

QUILLET_JSON_RECORD(ManifestIdentity);
QUILLET_JSON_RECORD(ManifestResult);
QUILLET_JSON_RECORD(ManifestDocument);

QUILLET_JSON_RECORD_DEFINE(ManifestIdentity,
    field<&Self::metadata_tag>("metadataTag"),
    field<&Self::response_field>("responseField"),
    field<&Self::prompt_requirement>("promptRequirement"));

QUILLET_JSON_RECORD_DEFINE(ManifestResult, field<&Self::shape>("shape"));

// The quoted names are what ends up in the file and what a reader of the manifest depends on; the
// members can be renamed freely.
QUILLET_JSON_RECORD_DEFINE(ManifestDocument,
    field<&Self::protocol_version>("protocolVersion"),
    field<&Self::job>("job"),
    field<&Self::result_path>("resultPath"),
    field<&Self::identity>("identity"),
    field<&Self::result>("result"),
    field<&Self::photo_prompt>("photoPrompt"),
    field<&Self::video_prompt>("videoPrompt"),
    field<&Self::browser_mode>("browserMode"));

}  // namespace

QUILLET_JSON_RECORD_DEFINE(ConnectorBrowserMode,
    field<&Self::model>("model"),
    field<&Self::extended_thinking>("extendedThinking"),
    field<&Self::reasoning_level>("reasoningLevel"),
    field<&Self::temporary_chat>("temporaryChat"));

// A stored reasoning level wins, and the thinking flag only decides between "high" and "low" when
// there is none. The flag in the result is derived from the level, so the two cannot contradict
// each other: a stored "medium" gives extended thinking even with the setting off.
ConnectorBrowserMode connector_browser_mode(const GeminiAutomationSettings& settings) {
  ConnectorBrowserMode mode;
  mode.model = settings.browser_model;
  if (settings.browser_reasoning_level)
    mode.reasoning_level = *settings.browser_reasoning_level;
  else
    mode.reasoning_level = settings.browser_extended_thinking ? "high" : "low";
  mode.extended_thinking = mode.reasoning_level != "low";
  mode.temporary_chat = settings.browser_temporary_chat;
  return mode;
}

// Only "medium" needs the capability. "low" and "high" differ in the extendedThinking flag, but
// "medium" shares its value with "high" and can be told apart by the level alone.
Status check_browser_reasoning_support(const ConnectorBrowserMode& mode, const std::vector<std::string>& caps) {
  if (mode.reasoning_level != "medium") return ok_status();
  if (std::find(caps.begin(), caps.end(), kReasoningLevelCapability) != caps.end()) return ok_status();
  return fail_code_only(err::geminiBrowserReasoningUnsupported);
}

Result<std::string> browser_job_manifest_text(const fs::path& folder, const AutomationJob& job,
                                              const AutomationPrompts& prompts, const ConnectorBrowserMode& mode) {
  ManifestDocument doc;
  doc.job = job;
  // The connector only reads this path back; a name that is not UTF-8 is written
  // with replacement characters rather than failing the job.
  doc.result_path = path_to_text(folder / kJobResultName);
  doc.photo_prompt = prompts.photo;
  doc.video_prompt = prompts.video;
  doc.browser_mode = mode;
  auto text = json::try_to_json_pretty(doc);
  if (!text) return fail_bare(err::automation_job_manifest_encode, text.error());
  return std::move(*text);
}

Status write_browser_job_manifest(FileIo& io, const fs::path& folder, const AutomationJob& job,
                                  const AutomationPrompts& prompts, const ConnectorBrowserMode& mode) {
  const std::string text = QTRY(browser_job_manifest_text(folder, job, prompts, mode));
  // The job's folder is the program's and the connector's: a folder the connector
  // left at either name would fail every later write of the manifest.
  const fs::path target = folder / kJobManifestName;
  // Holds a value only on failure, with the step that failed and the system's error.
  const auto failed = write_file_atomic_steps(io, target, text, kJobManifestTempName, kUmaskFileMode, FolderAtName::remove);
  if (!failed) return ok_status();
  // The failed step decides whether the message names the temporary file or the manifest itself.
  const std::string detail =
      folder_in_the_way_text(atomic_write_failed_path(target, kJobManifestTempName, failed->step), failed->os_error,
                             io_error_to_string(failed->os_error));
  // Failing to write the content has its own error key; every other step counts as finalizing.
  if (failed->step == AtomicWriteStep::write) return fail_bare(err::automation_job_manifest_write, detail);
  return fail_bare(err::automation_job_manifest_finalize, detail);
}

}  // namespace quillet::ai::automation_jobs
