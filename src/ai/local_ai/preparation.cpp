/*
 * Readies a conversation with a local server before its first chat turn. Settings are normalised
 * first, then the chosen effort is checked against what the server reports, and media parts come
 * last, so a bad setting or an unsupported effort ends the work before any media file is read. The
 * two HTTP calls share a pattern: build a request, send it with the stop token, tell a cancelled
 * send from a failed one, then read the reply as JSON. No state is kept here between calls.
 */
#include "ai/local_ai/preparation.h"

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "lib/errors.h"
#include "lib/http.h"
#include "lib/json/helpers.h"
#include "lib/json/value.h"
#include "lib/json/write.h"
#include "lib/runtime.h"
#include "ai/local_ai/media_parts.h"
#include "ai/local_ai_stream/response.h"
#include "services/services.h"

namespace quillet::ai::local_ai {

using local_ai_stream::read_local_ai_json_response;

namespace {

Error cancelled() { return fail_code_only(err::automationPreparationCancelled); }

// A null pointer or a value that is not a string compares unequal, so the result of find() can be
// passed in unchecked.
bool string_equals(const json::Value* v, std::string_view text) { return v && v->is_string() && v->as_string() == text; }

bool lmstudio_entry_matches(const json::Value& entry, std::string_view model) {
  if (string_equals(entry.find("key"), model)) return true;
  // Reached only when the key differs; a missing or non-array instance list then counts as no
  // match.
  const json::Value* instances = entry.find("loaded_instances");
  if (!instances || !instances->is_array()) return false;
  for (const json::Value& instance : instances->as_array())
    if (string_equals(instance.find("id"), model)) return true;
  return false;
}

// The model's reasoning description in the probe reply; null when it has none.
json::Value reasoning_description(const json::Value& reply, const LocalAiSettings& settings) {
  if (settings.provider == "ollama") {
    const json::Value* thinking = reply.find("thinking");
    return thinking ? *thinking : json::Value();
  }
  const json::Value* models = reply.find("models");
  if (!models || !models->is_array()) return json::Value();
  for (const json::Value& entry : models->as_array()) {
    if (!lmstudio_entry_matches(entry, settings.model)) continue;
    const json::Value* capabilities = entry.find("capabilities");
    const json::Value* reasoning = capabilities ? capabilities->find("reasoning") : nullptr;
    // The first matching entry decides, even when it has no reasoning description; later entries
    // are not looked at.
    return reasoning ? *reasoning : json::Value();
  }
  return json::Value();
}

}  // namespace

Result<LocalAiReasoningOptions> local_ai_probe_reasoning(const LocalAiSettings& settings, std::stop_token token) {
  // The settings may already be normalised, as when check_local_ai_reasoning is called with
  // prepared ones; a second pass accepts them because "/v1" is an allowed path.
  const LocalAiSettings normal = QTRY(normalize_local_ai_settings(settings, true));
  const http::Client client = QTRY(local_ai_http_client(kLocalAiProbeTimeout));

  http::Request request;
  if (normal.provider == "ollama") {
    request.method = "POST";
    request.url = local_ai_native_url(normal, "/api/show");
    request.headers.push_back({"Content-Type", "application/json"});
    json::Object body;
    body.insert("model", normal.model);
    request.body = json::write_compact(json::Value(std::move(body)));
  } else {
    request.method = "GET";
    request.url = local_ai_native_url(normal, "/api/v1/models");
  }

  auto sent = http::cancellable_http_send(token, client, std::move(request));
  // The result has two layers: the outer one is empty when the token ended the send, the inner one
  // holds the client's own error. The outer test must come first, as the next line dereferences
  // it.
  if (!sent) return cancelled();
  if (!*sent) return fail_coded(err::localAiConnectionFailed, sent->error());
  const json::Value reply = QTRY(read_local_ai_json_response(std::move(**sent), token));
  // A reply without a description still succeeds, with `known` false; it is
  // check_local_ai_reasoning that turns this into an error.
  return parse_reasoning_options(reasoning_description(reply, normal), normal.provider);
}

Result<std::vector<std::string>> list_local_ai_models(const LocalAiSettings& settings, std::stop_token token) {
  const LocalAiSettings normal = QTRY(normalize_local_ai_settings(settings, false));
  const http::Client client = QTRY(local_ai_http_client(kLocalAiProbeTimeout));
  http::Request request;
  request.method = "GET";
  // The normalised base ends in "/v1", so the request goes to "/v1/models", not to the native
  // interface that the probe uses.
  request.url = normal.base_url + "/models";
  auto sent = http::cancellable_http_send(token, client, std::move(request));
  if (!sent) return cancelled();
  if (!*sent) return fail_coded(err::localAiConnectionFailed, sent->error());
  const json::Value reply = QTRY(read_local_ai_json_response(std::move(**sent), token));
  const json::Value* data = reply.is_object() ? reply.find("data") : nullptr;
  if (!data || !data->is_array()) return fail_code_only(err::localAiResponseInvalid);
  std::vector<std::string> ids = json::collect_model_ids(data->as_array());
  // std::unique drops only neighbouring repeats, so the sort has to come first: b, a, b becomes a,
  // b, b and then a, b.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Status check_local_ai_reasoning(const LocalAiSettings& settings, std::stop_token token) {
  // The comparison is exact, so an effort with stray spaces would miss this exit; that is why the
  // settings must be normalised beforehand.
  if (settings.reasoning_effort == kLocalAiAutoEffort) return {};
  // Checked before the probe, so that a token that has already fired gives the cancelled error
  // rather than one from the probe's own setup.
  if (token.stop_requested()) return cancelled();
  const LocalAiReasoningOptions options = QTRY(local_ai_probe_reasoning(settings, token));
  // Unknown options and a known but empty list end alike: the explicit effort is refused.
  if (options.known) {
    for (const std::string& option : options.options)
      if (option == settings.reasoning_effort) return {};
  }
  return fail_code_only(err::localAiReasoningUnsupported);
}

Result<LocalAiConversation> prepare_local_ai_settings(const LocalAiSettings& settings, std::stop_token token) {
  LocalAiConversation conversation;
  conversation.settings = QTRY(normalize_local_ai_settings(settings, true));
  // Checks the stored copy, not the caller's settings, since the match against "auto" and the
  // server's options is exact.
  QTRY(check_local_ai_reasoning(conversation.settings, token));
  return conversation;
}

Result<json::Array> build_local_ai_media_parts(Services& services, const std::filesystem::path& media,
                                               std::stop_token token) {
  // The builder blocks on files and ffmpeg, so it runs on the blocking pool; the
  // wait is not raced against the token because the builder watches it itself.
  auto done = std::make_shared<std::promise<Result<json::Array>>>();
  // The promise is shared because it cannot be copied, while the task and this function both refer
  // to it. The task may hold `services` by reference because this call does not return before the
  // result is there; path and token are copied.
  std::future<Result<json::Array>> result = done->get_future();
  services.blocking_pool().post(
      [&services, done, media, token] {
        try {
          done->set_value(local_ai_media_parts(services, media, token));
        } catch (...) {
          // Carries the exception to the waiting thread, where get() throws it again.
          done->set_exception(std::current_exception());
        }
      },
      "local-ai-media");
  try {
    // An error result from the builder passes through unchanged; only a thrown std::exception
    // becomes localAiRequestFailed with its text.
    return result.get();
  } catch (const std::exception& e) {
    return fail_coded(err::localAiRequestFailed, e.what());
  }
}

Result<LocalAiConversation> prepare_local_ai_request(Services& services, const std::filesystem::path& media,
                                                     const LocalAiSettings& settings, std::stop_token token) {
  LocalAiConversation conversation = QTRY(prepare_local_ai_settings(settings, token));
  conversation.media_parts = QTRY(build_local_ai_media_parts(services, media, token));
  return conversation;
}

}  // namespace quillet::ai::local_ai
