#pragma once
// One prompt of a keyword run handed to a Gemini Web browser session: its request
// folder (numbered across the whole run, so lanes never share one), the job document
// the gemini-web connector reads, and the answer line it writes into the result
// stream. Both keyword sources send their browser prompts through these.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/file_io.h"
#include "lib/json/value.h"
#include "lib/result.h"

namespace quillet::ai::automation_jobs {
struct ConnectorBrowserMode;
}

namespace quillet::ai::keyword_sources {

// Unicode characters of one Gemini Web message.
inline constexpr std::size_t kGeminiWebPromptMaxChars = 200000;

// "request-" and the number with at least four digits.
std::string gemini_web_request_folder_name(std::uint64_t number);
// Whether `name` is one that gemini_web_request_folder_name gives, spelt exactly so.
bool is_gemini_web_request_folder_name(std::string_view name);

// <browser runs>/<run id>/request-<nnnn> with its job document, result stream and
// diagnostics folder.
struct GeminiWebRequestFiles {
  std::filesystem::path folder;
  std::filesystem::path job;
  std::filesystem::path result;
  std::filesystem::path diagnostics;
};
GeminiWebRequestFiles gemini_web_request_files(const std::filesystem::path& browser_runs, std::string_view run_id,
                                               std::uint64_t number);

// A prompt that belongs to a chat: whether the chat starts anew, and the media it
// gets (written as null when there is none).
struct GeminiWebChat {
  bool new_chat = true;
  std::optional<std::filesystem::path> media_path;
};

// The job document, keys in the connector's order: a chat prompt is a
// "conversation_prompt" with `newChat` and `mediaPath`, anything else a
// "text_prompt" without them. A path that is not UTF-8 is refused
// ("quillet:pathNotUtf8"): the connector could not find it again.
Result<json::Value> gemini_web_job(std::string_view prompt, const std::filesystem::path& result_path,
                                   const automation_jobs::ConnectorBrowserMode& mode,
                                   const std::optional<GeminiWebChat>& chat);

// Creates the request folder with its parents, an empty result stream and the job
// document (two-space indentation). Any failure, the document's own included, is
// "quillet:automationRunnerStart|" and plain text: the system's error, or why the
// document cannot be made. Both files are written through `io`.
Status write_gemini_web_request(FileIo& io, const GeminiWebRequestFiles& files, std::string_view prompt,
                                const automation_jobs::ConnectorBrowserMode& mode,
                                const std::optional<GeminiWebChat>& chat);

// The answer line of a request's result stream. The stream is bounded like every
// browser AI result (2 MiB): a larger one is
// "quillet:automationResultTooLarge|<size> bytes"; none is "Gemini Web returned no
// answer."; a read failure is the system's text.
Result<std::string> read_gemini_web_answer(const std::filesystem::path& result_path);

}  // namespace quillet::ai::keyword_sources
