/*
 * Turns the pieces of a streamed reply into one answer, for three dialects. Each reader adds a
 * piece to its LocalAiReceiveBuffer, cuts out complete events or lines, and hands them to a
 * handler, which updates the LocalAiStreamState and the progress tracker. Once the end marker is
 * seen, the collected state goes to the validation in answer.cpp. Finishing moves text out of the
 * state, so a reader that has given an outcome must not be fed again.
 */
#include "ai/local_ai_stream/readers.h"

#include <limits>
#include <utility>

#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/text.h"
#include "ai/local_ai_stream/data_lines.h"

namespace quillet::ai::local_ai_stream {

namespace {

Error invalid_response() { return fail_code_only(err::localAiResponseInvalid); }
Error incomplete_response() { return fail_code_only(err::localAiResponseIncomplete); }

// A server-reported error: its value as compact JSON (a string keeps its quotes).
Error server_error(const json::Value& value) {
  const std::string text = json::write_compact(value);
  return fail_coded(err::localAiRequestFailed, utf8_prefix(text, kLocalAiMaxErrorChars));
}

const json::Value* member(const json::Value* v, std::string_view key) { return v ? v->find(key) : nullptr; }

bool is_set(const json::Value* v) { return v && !v->is_null(); }

void add_reasoning_of(const json::Value* v, LocalAiRequestProgress& progress) {
  if (v && v->is_string()) add_local_ai_request_reasoning(progress, v->as_string());
}

// The text of "message.delta" is not collected: the answer comes from the result of "chat.end",
// and the deltas only move the progress on. Events of a type not named here, or without one, are
// passed over.
Status handle_lmstudio_event(const json::Value& doc, LocalAiStreamState& state, LocalAiRequestProgress& progress) {
  const json::Value* type = doc.find("type");
  if (!type || !type->is_string()) return {};
  const std::string& t = type->as_string();
  if (t == "chat.end") {
    const json::Value* result = doc.find("result");
    state.lm_result = result ? *result : json::Value();
    state.done = true;
  } else if (t == "message.start" || t == "message.delta") {
    set_local_ai_request_progress_state(progress, local_ai_state::answering);
  } else if (t == "reasoning.start") {
    set_local_ai_request_progress_state(progress, local_ai_state::thinking);
  } else if (t == "reasoning.delta") {
    add_reasoning_of(doc.find("content"), progress);
  } else if (t == "tool_call.start") {
    return invalid_response();
  }
  return {};
}

Status handle_openai_event(const json::Value& doc, LocalAiStreamState& state, LocalAiRequestProgress& progress) {
  // Read before the choices, since a chunk may carry usage next to an empty "choices" list. A null
  // usage does not erase an earlier one.
  if (const json::Value* usage = doc.find("usage"); is_set(usage)) state.usage = *usage;
  const json::Value* choices = doc.find("choices");
  if (!choices || !choices->is_array() || choices->as_array().empty()) return {};
  const json::Value& first = choices->as_array().front();
  // Only choice 0 is followed, so the texts of two choices can't be mixed into one answer; a
  // missing index is accepted as well.
  if (const json::Value* index = first.find("index"); index && !(index->is_u64() && index->as_u64() == 0))
    return invalid_response();
  const json::Value* delta = first.find("delta");
  // One of the two names is used per delta, so a server that sends the same text under both does
  // not have it reported twice.
  if (const json::Value* reasoning = member(delta, "reasoning"); reasoning && reasoning->is_string())
    add_local_ai_request_reasoning(progress, reasoning->as_string());
  else
    add_reasoning_of(member(delta, "reasoning_content"), progress);
  if (const json::Value* content = member(delta, "content"); content && content->is_string() &&
                                                             !content->as_string().empty()) {
    set_local_ai_request_progress_state(progress, local_ai_state::answering);
    state.answer += content->as_string();
  }
  // Only noted here: the stream is read on to its end, and finish_local_ai_sse_answer then reports
  // it as incomplete.
  if (is_set(member(delta, "refusal")) || is_set(member(delta, "tool_calls"))) state.refused = true;
  if (const json::Value* finish = first.find("finish_reason"); is_set(finish)) state.finish_reason = *finish;
  return {};
}

}  // namespace

Status handle_local_ai_sse_event(std::string_view event, bool lmstudio_native, LocalAiStreamState& state,
                                 LocalAiRequestProgress& progress) {
  if (const auto bad = first_invalid_utf8(event))
    return fail_coded(err::localAiResponseInvalid, "invalid UTF-8 sequence at byte " + std::to_string(*bad));
  std::string data;
  // A flag rather than a test for empty data, so an empty first payload still counts: "" and "x"
  // join to "\nx".
  bool first = true;
  for (std::string_view payload : stream_data_payloads(event)) {
    if (!first) data += '\n';
    data.append(payload);
    first = false;
  }
  // An event without data, such as a comment line sent to keep the connection open, is no error.
  if (data.empty()) return {};
  // Compared before parsing, because "[DONE]" is not JSON.
  if (!lmstudio_native && data == "[DONE]") {
    state.done = true;
    return {};
  }
  auto doc = json::parse_json_value(data);
  if (!doc) return fail_coded(err::localAiResponseInvalid, doc.error());
  if (const json::Value* error = doc->find("error")) return server_error(*error);
  return lmstudio_native ? handle_lmstudio_event(*doc, state, progress) : handle_openai_event(*doc, state, progress);
}

Result<LocalAiAnswer> finish_local_ai_sse_answer(LocalAiStreamState& state, bool lmstudio_native) {
  if (!state.done || state.refused) return incomplete_response();
  if (lmstudio_native) return lmstudio_native_answer(state.lm_result ? *state.lm_result : json::Value());
  return local_ai_answer_from_completion(
      local_ai_completion(std::move(state.finish_reason), std::move(state.answer), std::move(state.usage)));
}

Result<std::optional<LocalAiAnswer>> handle_ollama_chat_chunk(LocalAiStreamState& state, const json::Value& object,
                                                              LocalAiRequestProgress& progress) {
  if (const json::Value* error = object.find("error")) return server_error(*error);
  const json::Value* message = object.find("message");
  if (const json::Value* calls = member(message, "tool_calls");
      calls && calls->is_array() && !calls->as_array().empty())
    return invalid_response();
  add_reasoning_of(member(message, "thinking"), progress);
  if (const json::Value* content = member(message, "content");
      content && content->is_string() && !content->as_string().empty()) {
    set_local_ai_request_progress_state(progress, local_ai_state::answering);
    state.answer += content->as_string();
  }
  const json::Value* done = object.find("done");
  if (!done || !done->is_bool() || !done->as_bool()) return std::optional<LocalAiAnswer>();
  const json::Value* reason = object.find("done_reason");
  const json::Value* prompt = object.find("prompt_eval_count");
  const json::Value* eval = object.find("eval_count");
  // "done_reason" takes the place of "finish_reason", so "length" makes the answer incomplete
  // although "done" is true.
  auto answer = local_ai_answer_from_completion(
      local_ai_completion(reason ? *reason : json::Value(), std::move(state.answer),
                          local_ai_usage(prompt ? *prompt : json::Value(), eval ? *eval : json::Value())));
  if (!answer) return answer.take_error();
  return std::optional<LocalAiAnswer>(std::move(*answer));
}

bool LocalAiReceiveBuffer::take(std::string_view chunk) {
  const uint64_t size = chunk.size();
  // Saturates instead of wrapping, so a huge count can't fall back under the cap. The piece that
  // passes the cap is not stored: a total of 4194304 is kept, 4194305 is refused.
  total = size > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + size;
  if (total > kLocalAiMaxReplyBytes) return false;
  bytes.append(chunk);
  return true;
}

std::optional<Result<LocalAiAnswer>> LocalAiEventReader::feed(std::string_view chunk,
                                                              LocalAiRequestProgress& progress) {
  if (!buffer_.take(chunk)) return Result<LocalAiAnswer>(invalid_response());
  std::string& buf = buffer_.bytes;
  // Events are consumed from `head` on; the buffer drops them once per piece.
  size_t head = 0;
  size_t scan = buffer_.scan;
  for (;;) {
    const size_t lf = buf.find("\n\n", scan);
    const size_t crlf = buf.find("\r\n\r\n", scan);
    if (lf == std::string::npos && crlf == std::string::npos) {
      // The erase waits until every complete event is handled, which keeps the offsets and the
      // event views valid. The longest separator has four bytes, so at most three of them can be
      // waiting: with "\r\n\r" at the end, a next piece starting with "\n" completes it.
      buf.erase(0, head);
      // A separator split over two pieces is found from here next time.
      buffer_.scan = buf.size() < 3 ? 0 : buf.size() - 3;
      return std::nullopt;
    }
    // Both line-ending styles may occur in one stream, so the nearer boundary wins; taking the
    // later one would merge two events.
    const bool lf_first = crlf == std::string::npos || (lf != std::string::npos && lf < crlf);
    const size_t boundary = lf_first ? lf : crlf;
    const std::string_view event = std::string_view(buf).substr(head, boundary - head);
    if (auto handled = handle_local_ai_sse_event(event, lmstudio_native_, state_, progress); !handled)
      return Result<LocalAiAnswer>(handled.take_error());
    head = scan = boundary + (lf_first ? 2 : 4);
    if (state_.done) return finish_local_ai_sse_answer(state_, lmstudio_native_);
  }
}

Result<LocalAiAnswer> LocalAiEventReader::finish(LocalAiRequestProgress&) {
  // Bytes of an event that never got its closing blank line are not decoded.
  return incomplete_response();
}

std::optional<Result<LocalAiAnswer>> OllamaLineReader::feed(std::string_view chunk, LocalAiRequestProgress& progress) {
  if (!buffer_.take(chunk)) return Result<LocalAiAnswer>(invalid_response());
  std::string& buf = buffer_.bytes;
  // Lines are consumed from `head` on; the buffer drops them once per piece.
  size_t head = 0;
  size_t scan = buffer_.scan;
  for (;;) {
    const size_t lf = buf.find('\n', scan);
    if (lf == std::string::npos) {
      buf.erase(0, head);
      // The line break is one byte and can't be split, so the next search starts at the new bytes,
      // while the unfinished text before them is kept.
      buffer_.scan = buf.size();
      return std::nullopt;
    }
    const std::string_view candidate = std::string_view(buf).substr(head, lf - head);
    if (candidate.find_first_not_of(" \t\n\f\r") == std::string_view::npos) {
      head = scan = lf + 1;
      continue;
    }
    bool ended_early = false;
    // `ended_early` tells a text that stops too soon from one that is wrong. In the first case
    // only `scan` moves and `head` stays: after {"done": fails, the next try covers that line and
    // the following true} together, line break included.
    auto doc = json::parse_json_value(candidate, ended_early);
    if (!doc) {
      if (!ended_early) return Result<LocalAiAnswer>(fail_coded(err::localAiResponseInvalid, doc.error()));
      // The object goes on in the next line.
      scan = lf + 1;
      continue;
    }
    auto handled = handle_ollama_chat_chunk(state_, *doc, progress);
    if (!handled) return Result<LocalAiAnswer>(handled.take_error());
    if (*handled) return Result<LocalAiAnswer>(std::move(**handled));
    head = scan = lf + 1;
  }
}

Result<LocalAiAnswer> OllamaLineReader::finish(LocalAiRequestProgress& progress) {
  if (buffer_.bytes.empty()) return incomplete_response();
  // The last object may come without a closing line break. feed has already dropped what it
  // consumed, so the buffer holds only that rest. An object without "done": true still ends as
  // incomplete.
  auto doc = json::parse_json_value(buffer_.bytes);
  if (!doc) return fail_coded(err::localAiResponseInvalid, doc.error());
  auto handled = handle_ollama_chat_chunk(state_, *doc, progress);
  if (!handled) return handled.take_error();
  if (*handled) return std::move(**handled);
  return incomplete_response();
}

}  // namespace quillet::ai::local_ai_stream
