#include "ai/keyword_sources/web_requests.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>
#include <utility>

#include "ai/automation_jobs/manifest.h"
#include "runner/automation_result/result_stream.h"
#include "ai/keyword_sources/selection_helpers.h"
#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/json/write.h"
#include "lib/read_file.h"
#include "lib/text.h"

namespace quillet::ai::keyword_sources {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoAnswer = "Gemini Web returned no answer.";

Result<std::string> utf8_path_text(const fs::path& path) {
  if (!is_valid_utf8(path.native())) return fail(path_not_utf8_error(path.native()));
  return path.native();
}

}  // namespace

std::string gemini_web_request_folder_name(std::uint64_t number) { return fmt::format("request-{:04}", number); }

bool is_gemini_web_request_folder_name(std::string_view name) {
  constexpr std::string_view kPrefix = "request-";
  if (!name.starts_with(kPrefix)) return false;
  const std::string_view digits = name.substr(kPrefix.size());
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  return ec == std::errc() && end == digits.data() + digits.size() && gemini_web_request_folder_name(number) == name;
}

GeminiWebRequestFiles gemini_web_request_files(const fs::path& browser_runs, std::string_view run_id,
                                               std::uint64_t number) {
  const fs::path folder = browser_runs / std::string(run_id) / gemini_web_request_folder_name(number);
  return GeminiWebRequestFiles{folder, folder / std::string(automation_jobs::kJobManifestName),
                               folder / std::string(automation_jobs::kJobResultName), folder / "diagnostics"};
}

Result<json::Value> gemini_web_job(std::string_view prompt, const fs::path& result_path,
                                   const automation_jobs::ConnectorBrowserMode& mode,
                                   const std::optional<GeminiWebChat>& chat) {
  json::Object job{
      {"protocolVersion", json::Value(1)},
      {"task", json::Value(chat ? "conversation_prompt" : "text_prompt")},
      {"prompt", json::Value(std::string(prompt))},
      {"resultPath", json::Value(QTRY(utf8_path_text(result_path)))},
      {"browserMode", json::to_value(mode)},
  };
  if (chat) {
    job.insert("newChat", json::Value(chat->new_chat));
    job.insert("mediaPath", chat->media_path ? json::Value(QTRY(utf8_path_text(*chat->media_path)))
                                             : json::Value(nullptr));
  }
  return json::Value(std::move(job));
}

Status write_gemini_web_request(FileIo& io, const GeminiWebRequestFiles& files, std::string_view prompt,
                                const automation_jobs::ConnectorBrowserMode& mode,
                                const std::optional<GeminiWebChat>& chat) {
  auto runner_start = [](std::string_view detail) { return Error{coded_error(err::automationRunnerStart, detail)}; };
  // Both files are written under this error's code, so that its detail is the
  // system's text alone.
  auto write = [&io](const fs::path& target, std::string_view content) {
    return write_file_atomic(io, target, content, next_atomic_write_temp_path(target).filename().native(),
                             err::automationRunnerStart, kUmaskFileMode, FolderAtName::remove);
  };
  std::error_code ec;
  fs::create_directories(files.folder, ec);
  if (ec) return runner_start(io_error_to_string(ec));
  QTRY(write(files.result, ""));
  Result<json::Value> job = gemini_web_job(prompt, files.result, mode, chat);
  if (!job.ok()) return runner_start(coded_error_detail(job.error()));
  return write(files.job, json::write_pretty(*job));
}

Result<std::string> read_gemini_web_answer(const fs::path& result_path) {
  const std::size_t cap = runner::automation_result::kResultStreamMaxBytes;
  std::string stream;
  if (int error = read_file_prefix(result_path, cap + 1, stream, PrefixReadRule::regular_file_no_follow); error != 0)
    return fail(read_failure_text(error));
  if (stream.size() > cap) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(result_path, ec);
    return Error{coded_error(err::automationResultTooLarge, fmt::format("{} bytes", ec ? stream.size() : size))};
  }
  std::optional<std::string> answer = browser_answer_text(stream);
  if (!answer) return fail(std::string(kNoAnswer));
  return std::move(*answer);
}

}  // namespace quillet::ai::keyword_sources
