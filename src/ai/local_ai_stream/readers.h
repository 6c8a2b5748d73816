#pragma once
// Reading a streamed local AI reply, piece by piece as it arrives. Two readers:
//
// - the event reader, for event streams ("text/event-stream"): the OpenAI-compatible
//   dialect (deltas of "choices", ended by the data "[DONE]") and the LM Studio
//   native one (typed events, ended by "chat.end" whose result holds the answer);
// - the line reader, for Ollama's native replies: one JSON object per line, an
//   object also allowed to span lines, ended by "done": true.
//
// Both count every body byte against the 4 MiB cap, report reasoning and the start
// of the answer to the request's tracker, stop at the end marker, and end in the
// one answer validation of answer.h. A stream that ends before its marker is
// "localAiResponseIncomplete".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/value.h"
#include "lib/result.h"
#include "ai/local_ai_stream/answer.h"
#include "ai/local_ai_stream/progress.h"

namespace quillet::ai::local_ai_stream {

// What one stream has told so far.
struct LocalAiStreamState {
  std::string answer;
  json::Value finish_reason;
  json::Value usage;
  std::optional<json::Value> lm_result;
  bool done = false;
  bool refused = false;
};

// Decodes one event (its bytes without the blank line that closed it) into the
// state: ok to go on, or the failure that ends the exchange.
Status handle_local_ai_sse_event(std::string_view event, bool lmstudio_native, LocalAiStreamState& state,
                                 LocalAiRequestProgress& progress);

// The answer of an event stream that has told its end.
Result<LocalAiAnswer> finish_local_ai_sse_answer(LocalAiStreamState& state, bool lmstudio_native);

// One Ollama object: nothing yet, the answer (at "done": true) or a failure.
Result<std::optional<LocalAiAnswer>> handle_ollama_chat_chunk(LocalAiStreamState& state, const json::Value& object,
                                                              LocalAiRequestProgress& progress);

// The received bytes not yet consumed, where the next separator search starts,
// and every body byte counted (saturating).
struct LocalAiReceiveBuffer {
  std::string bytes;
  size_t scan = 0;
  uint64_t total = 0;

  // Counts and keeps one piece; false when the body has passed the cap.
  bool take(std::string_view chunk);
};

class LocalAiEventReader {
 public:
  explicit LocalAiEventReader(bool lmstudio_native) : lmstudio_native_(lmstudio_native) {}
  // The outcome once the piece decided one (the end marker, a failure), else
  // nothing: read on.
  std::optional<Result<LocalAiAnswer>> feed(std::string_view chunk, LocalAiRequestProgress& progress);
  // The body ended before the end marker.
  Result<LocalAiAnswer> finish(LocalAiRequestProgress& progress);

 private:
  bool lmstudio_native_;
  LocalAiStreamState state_;
  LocalAiReceiveBuffer buffer_;
};

class OllamaLineReader {
 public:
  std::optional<Result<LocalAiAnswer>> feed(std::string_view chunk, LocalAiRequestProgress& progress);
  // The body ended: what is left is read as the last object.
  Result<LocalAiAnswer> finish(LocalAiRequestProgress& progress);

 private:
  LocalAiStreamState state_;
  LocalAiReceiveBuffer buffer_;
};

}  // namespace quillet::ai::local_ai_stream
