#pragma once
// The job manifest `job.json` that a browser-automation connector reads: the job
// with its items, where to write the answers, the identity contract that ties each
// answer row to its proxy file, the prompts and the Gemini Web session options.

#include <filesystem>
#include <string>
#include <vector>
#include <string_view>

#include "lib/file_io.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/automation/connectors.h"
#include "models/automation/gemini_settings.h"
#include "models/automation/jobs.h"
#include "models/automation/prompts.h"

namespace quillet::ai::automation_jobs {

// The identity contract. Every proxy carries its item's token in this tag, and
// every answer row must echo it unchanged in this field.
inline constexpr std::string_view kIdentityMetadataTag = "XMP-dc:Title";
inline constexpr std::string_view kIdentityResponseField = "filename";
inline constexpr std::string_view kIdentityPromptRequirement =
    "Return each uploaded file's opaque Quillet identity unchanged as filename. XMP Title and the attachment "
    "filename contain the same identity.";
inline constexpr std::string_view kAnswerShape =
    R"({"rows":[{"filename":"...","title":"...","description":"...","keywords":["..."]}]})";
// The connector capability a "medium" reasoning level needs.
inline constexpr std::string_view kReasoningLevelCapability = "gemini-reasoning-level-v1";

inline constexpr std::string_view kJobManifestName = "job.json";
inline constexpr std::string_view kJobManifestTempName = "job.json.tmp";
inline constexpr std::string_view kJobResultName = "result.ndjson";

// The Gemini Web session options of a run.
struct ConnectorBrowserMode {
  std::string model;
  bool extended_thinking = false;
  std::string reasoning_level;
  bool temporary_chat = false;

  bool operator==(const ConnectorBrowserMode&) const = default;
};
QUILLET_JSON_RECORD(ConnectorBrowserMode);

// The reasoning level is the stored one when set, else "high" or "low" from the
// extended-thinking switch; thinking is on for every level but "low".
ConnectorBrowserMode connector_browser_mode(const GeminiAutomationSettings& settings);

// Only "medium" needs the connector's capability; without it
// "quillet:geminiBrowserReasoningUnsupported". The capabilities are the manifest's.
Status check_browser_reasoning_support(const ConnectorBrowserMode& mode, const std::vector<std::string>& capabilities);

// The manifest text (two-space indentation) for a job whose folder is `folder`.
Result<std::string> browser_job_manifest_text(const std::filesystem::path& folder, const AutomationJob& job,
                                              const AutomationPrompts& prompts, const ConnectorBrowserMode& mode);

// Writes `job.json` in `folder` through `job.json.tmp` and a rename, so a reader
// never sees a half-written manifest; a folder at either name is removed first.
// Plain error texts: err::automation_job_manifest_encode,
// err::automation_job_manifest_write and err::automation_job_manifest_finalize,
// whose detail names a folder that stays in the way. The steps go through `io`.
Status write_browser_job_manifest(FileIo& io, const std::filesystem::path& folder, const AutomationJob& job,
                                  const AutomationPrompts& prompts, const ConnectorBrowserMode& mode);

}  // namespace quillet::ai::automation_jobs
