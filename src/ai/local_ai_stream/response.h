#pragma once
// One HTTP exchange with a local AI server, and the reading of whole JSON replies.
//
// Every reply body is capped at 4 MiB, error replies included. A reply whose
// status is not 2xx becomes "localAiRequestFailed|HTTP <code> <reason>: <message>",
// the message taken from the body's "error" (its "message" or itself when text),
// else the body itself, cut to 1,000 characters.
//
// Cancellation races the whole exchange: when the token fires the request and all
// that was read are dropped at once, whatever is waiting, and the outcome is
// "automationPreparationCancelled".

#include <stop_token>
#include <string>

#include "lib/http.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "ai/local_ai_stream/answer.h"
#include "ai/local_ai_stream/progress.h"

namespace quillet::ai::local_ai_stream {

// The whole body of a received reply as one JSON document. Used for one-document
// replies and error replies, and by the model probes and lists.
Result<json::Value> read_local_ai_json_response(http::Response response, std::stop_token token);

// Sends the body as compact JSON with POST (Content-Type "application/json", no
// other header of the program's own) through the client, and reads the reply in
// the dialect named: Ollama native lines, or an event stream (OpenAI-compatible or
// LM Studio native) when the reply says "text/event-stream", else one document.
Result<LocalAiAnswer> local_ai_stream_response(const http::Client& client, const std::string& url,
                                               const json::Value& body, bool ollama_native, bool lmstudio_native,
                                               LocalAiRequestProgress& progress, std::stop_token token);

}  // namespace quillet::ai::local_ai_stream
