/*
 * Sends the chat request and picks how to read the reply: line by line for Ollama, event by event
 * for an event stream, else as one whole document. All three ways lead to the validation in
 * answer.cpp, with reasoning and "answering" reported to the tracker on the way. Cancellation can
 * come while sending or at a read and gives the same error in both cases. None of the tracker's
 * end states is set here.
 */
#include "ai/local_ai_stream/response.h"

#include <optional>
#include <utility>

#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/text.h"
#include "ai/local_ai_stream/readers.h"

namespace quillet::ai::local_ai_stream {

namespace {

Error cancelled() { return fail_code_only(err::automationPreparationCancelled); }

bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

// The server's own words for a failed request.
std::string error_message(const std::string& body) {
  // Tried in order: {"error":{"message":"x"}} and {"error":"x"} both give x; any other body, JSON
  // or not, is used whole.
  if (auto doc = json::parse_json_value(body); doc) {
    const json::Value* error = doc->find("error");
    if (const json::Value* message = error ? error->find("message") : nullptr; message && message->is_string())
      return message->as_string();
    if (error && error->is_string()) return error->as_string();
  }
  return utf8_lossy(body);
}

bool is_event_stream(const http::Response& response) {
  const std::string* type = http::find_header(response.headers(), "Content-Type");
  if (!type) return false;
  // A value with control or non-ASCII bytes is not taken as an event stream. Bytes from 0x80 up
  // fail whether char is signed or not, being either below 0x20 or above 0x7E.
  for (char c : *type)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return type->starts_with("text/event-stream");
}

template <class Reader>
Result<LocalAiAnswer> read_stream(http::Response& response, Reader& reader, LocalAiRequestProgress& progress,
                                  const std::stop_token& token) {
  for (;;) {
    auto chunk = response.read_chunk(token);
    // The result has two layers: an empty outer one means cancelled, an inner error means the
    // transfer failed. An empty piece marks the end of the body, so it leads to finish and never
    // to feed.
    if (!chunk) return cancelled();
    if (!*chunk) return fail_coded(err::localAiRequestFailed, chunk->error());
    if ((*chunk)->empty()) return reader.finish(progress);
    if (auto outcome = reader.feed(**chunk, progress)) return std::move(*outcome);
  }
}

Result<LocalAiAnswer> one_document_answer(const json::Value& doc, bool lmstudio_native,
                                          LocalAiRequestProgress& progress) {
  if (lmstudio_native) {
    if (const json::Value* output = doc.find("output"); output && output->is_array())
      for (const json::Value& item : output->as_array()) {
        const json::Value* type = item.find("type");
        const json::Value* content = item.find("content");
        if (type && type->is_string() && type->as_string() == "reasoning" && content && content->is_string())
          add_local_ai_request_reasoning(progress, content->as_string());
      }
    // Set after the reasoning, so the callback sees the states in the order a stream gives, and
    // before the validation, which may still fail.
    set_local_ai_request_progress_state(progress, local_ai_state::answering);
    return lmstudio_native_answer(doc);
  }
  const json::Value* choices = doc.find("choices");
  const json::Value* message = choices && choices->is_array() && !choices->as_array().empty()
                                   ? choices->as_array().front().find("message")
                                   : nullptr;
  const json::Value* reasoning = message ? message->find("reasoning") : nullptr;
  if (!reasoning || !reasoning->is_string()) reasoning = message ? message->find("reasoning_content") : nullptr;
  if (reasoning && reasoning->is_string()) add_local_ai_request_reasoning(progress, reasoning->as_string());
  set_local_ai_request_progress_state(progress, local_ai_state::answering);
  return local_ai_answer_from_completion(doc);
}

}  // namespace

Result<json::Value> read_local_ai_json_response(http::Response response, std::stop_token token) {
  LocalAiReceiveBuffer body;
  for (;;) {
    auto chunk = response.read_chunk(token);
    if (!chunk) return cancelled();
    if (!*chunk) return fail_coded(err::localAiRequestFailed, chunk->error());
    if ((*chunk)->empty()) break;
    // The cap holds for error replies too, as the status is looked at only after the body, whose
    // text the message needs. An oversized error body therefore ends as invalid.
    if (!body.take(**chunk)) return fail_code_only(err::localAiResponseInvalid);
  }
  const uint16_t status = response.status();
  if (!is_success(status)) {
    std::string_view reason = http::reason_phrase(status);
    if (reason.empty()) reason = "<unknown status code>";
    const std::string message = error_message(body.bytes);
    // Gives, for example, "HTTP 404 Not Found: no such model"; only the server's part is cut to
    // the limit.
    return fail_coded(err::localAiRequestFailed, "HTTP " + std::to_string(status) + " " + std::string(reason) + ": " +
                                                     std::string(utf8_prefix(message, kLocalAiMaxErrorChars)));
  }
  auto doc = json::parse_json_value(body.bytes);
  if (!doc) return fail_coded(err::localAiResponseInvalid, doc.error());
  return doc;
}

Result<LocalAiAnswer> local_ai_stream_response(const http::Client& client, const std::string& url,
                                               const json::Value& body, bool ollama_native, bool lmstudio_native,
                                               LocalAiRequestProgress& progress, std::stop_token token) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::write_compact(body);
  auto sent = http::cancellable_http_send(token, client, std::move(request));
  if (!sent) return cancelled();
  if (!*sent) return fail_coded(err::localAiRequestFailed, sent->error());
  http::Response response = std::move(**sent);

  const bool success = is_success(response.status());
  // The content type is not consulted here: a reply that is a single object without a line break
  // is still read, by the reader's finish.
  if (ollama_native && success) {
    OllamaLineReader reader;
    return read_stream(response, reader, progress, token);
  }
  // A server may answer with one JSON body instead of a stream; without the event-stream type the
  // reply is read whole below.
  if (!ollama_native && success && is_event_stream(response)) {
    LocalAiEventReader reader(lmstudio_native);
    return read_stream(response, reader, progress, token);
  }
  // An error reply always fails here, so an Ollama reply never reaches the extraction.
  auto doc = read_local_ai_json_response(std::move(response), token);
  if (!doc) return doc.take_error();
  return one_document_answer(*doc, lmstudio_native, progress);
}

}  // namespace quillet::ai::local_ai_stream
