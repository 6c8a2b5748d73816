#pragma once
// One file's AI conversation of a Getty keyword run: both selection questions go
// into it, over the run's transport. An API chat runs over the run's key pool with
// the file's proxy uploaded once; a local chat is opened on its first prompt and
// reports its reasoning; a Gemini Web chat runs on a browser lane, one request
// folder per prompt, the media attached until the chat has answered once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/automation_jobs/manifest.h"
#include "ai/getty_keywords/run_context.h"
#include "lib/json/value.h"
#include "lib/result.h"

namespace quillet::ai::getty_keywords {

// Unicode characters of one Gemini Web message.
inline constexpr std::size_t kGeminiWebPromptMaxChars = 200000;

class GettyConversationTarget {
 public:
  virtual ~GettyConversationTarget() = default;
  // One prompt: the answer text, or an error text. A cancelled run sends nothing.
  virtual Result<std::string> drive(std::string_view prompt, const json::Value& schema) = 0;
  // Ends the conversation; an API chat deletes its upload. Called once.
  virtual void close() {}
};

// The conversation of the run's transport for the job; a Gemini Web run needs the
// lane's session key, else "Gemini Web conversation has no browser lane.".
Result<std::unique_ptr<GettyConversationTarget>> getty_conversation_target(GettyRunContext& context,
                                                                            const GettyRefineJob& job,
                                                                            const std::optional<std::string>& lane_key);

// "request-" and the number with at least four digits.
std::string getty_request_folder_name(std::uint64_t number);

// The job document of one Gemini Web prompt, keys in the connector's order.
json::Value getty_web_job(std::string_view prompt, const std::filesystem::path& result_path,
                          const automation_jobs::ConnectorBrowserMode& mode, bool new_chat,
                          const std::optional<std::filesystem::path>& media_path);

// The answer line of a Gemini Web request's result stream. The stream is bounded
// like every browser AI result: a larger one is
// "quillet:automationResultTooLarge|<size> bytes"; none is "Gemini Web returned no
// answer."; a read failure is the system's text.
Result<std::string> read_getty_web_answer(const std::filesystem::path& result_path);

}  // namespace quillet::ai::getty_keywords
