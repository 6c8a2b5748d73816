#pragma once
// One file's AI conversation of a Getty keyword run: both selection questions go
// into it, over the run's transport. An API chat runs over the run's key pool with
// the file's proxy uploaded once; a local chat is opened on its first prompt and
// reports its reasoning; a Gemini Web chat runs on a browser lane, one request
// folder per prompt, the media attached until the chat has answered once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/getty_keywords/run_context.h"
#include "lib/json/value.h"
#include "lib/result.h"

namespace quillet::ai::getty_keywords {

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

}  // namespace quillet::ai::getty_keywords
