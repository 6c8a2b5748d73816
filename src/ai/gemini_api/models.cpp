/*
 * Finds out which models a key can use by walking the service's paged list.
 * list_gemini_models_paged fetches a page, parse_model_list_page splits it into ids and a token,
 * and the token asks for the next page until none comes back. Within a page,
 * next_generate_content_model moves a span forward over the entries and drops unsuitable ones
 * without an error. check_gemini_key_models reads a key first and pairs the outcome with the key's
 * id.
 */
#include "ai/gemini_api/models.h"

#include <algorithm>

#include "automation_secrets/secrets_store.h"
#include "lib/text.h"
#include "lib/url.h"

namespace quillet::ai::gemini_api {
namespace {

// With 1,000 entries requested per page, this allows for up to 20,000 entries.
constexpr size_t kMaxPages = 20;
constexpr size_t kMaxModelIdBytes = 100;
constexpr size_t kMaxPageTokenBytes = 4096;

// A missing or wrongly typed method list counts as no support, so such a model is left out.
bool supports_generate_content(const json::Value& model) {
  const json::Value* methods = model.find("supportedGenerationMethods");
  if (!methods || !methods->is_array()) return false;
  return std::any_of(methods->as_array().begin(), methods->as_array().end(), [](const json::Value& m) {
    return m.is_string() && m.as_string() == "generateContent";
  });
}

}  // namespace

// None of the allowed characters needs escaping in a URL path; "a/b" and "a?b" fail because of the
// slash and the question mark.
bool is_gemini_model_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxModelIdBytes) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// The span is the caller's cursor and is taken by reference, so repeated calls continue where the
// last one stopped. It only views the entries, so the page must outlive the calls.
std::optional<std::string> next_generate_content_model(std::span<const json::Value>& remaining) {
  while (!remaining.empty()) {
    const json::Value& model = remaining.front();
    // Advances before the checks, so that each `continue` below moves on; otherwise a rejected
    // entry would be read forever.
    remaining = remaining.subspan(1);
    if (!supports_generate_content(model)) continue;
    const json::Value* name = model.find("name");
    if (!name || !name->is_string()) continue;
    std::string id = trim_unicode_whitespace(strip_models_prefix(name->as_string()));
    if (is_gemini_model_id(id)) return id;
  }
  return std::nullopt;
}

ModelListPage parse_model_list_page(const json::Value& page) {
  ModelListPage out;
  if (const json::Value* models = page.find("models"); models && models->is_array()) {
    std::span<const json::Value> remaining(models->as_array());
    while (auto id = next_generate_content_model(remaining)) out.ids.push_back(std::move(*id));
  }
  if (const json::Value* token = page.find("nextPageToken"); token && token->is_string()) {
    std::string trimmed = trim_unicode_whitespace(token->as_string());
    // A blank or overlong token leaves next_page_token empty, which the listing takes as the last
    // page.
    if (!trimmed.empty() && trimmed.size() <= kMaxPageTokenBytes) out.next_page_token = std::move(trimmed);
  }
  return out;
}

GeminiResult<std::vector<std::string>> list_gemini_models_paged(const GeminiEndpoint& endpoint,
                                                                std::string_view api_key, std::stop_token stop) {
  auto client = gemini_http_client(endpoint);
  if (!client) return client.take_error();
  std::vector<std::string> ids;
  std::optional<std::string> token;
  for (size_t pages = 0;; ++pages) {
    // Checked before sending: a 20th page without a token ends normally, while one with a token
    // leads to this error instead of a 21st request, and the ids gathered so far are not returned.
    if (pages == kMaxPages) return gemini_error("Gemini returned too many model-list pages.");
    std::string url = gemini_api_url({"/v1beta/models?pageSize=1000"});
    // The token is the service's own text and may hold characters such as "&" or "+", which would
    // change the query if left unescaped.
    if (token) url.append("&pageToken=").append(percent_encode_component(*token));
    auto reply = gemini_send(*client, gemini_request("GET", std::move(url), api_key), stop);
    if (!reply) return reply.take_error();
    auto page = gemini_read_body(*reply, stop);
    if (!page) return page.take_error();
    ModelListPage parsed = parse_model_list_page(*page);
    std::move(parsed.ids.begin(), parsed.ids.end(), std::back_inserter(ids));
    if (!parsed.next_page_token) break;
    token = std::move(parsed.next_page_token);
  }
  // Sorting must come first, because std::unique removes only neighbouring equals: b, a, b becomes
  // a, b, b and then a, b.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The key's id is part of the result on success and failure alike, so a caller checking several
// keys can tell the outcomes apart. A failed read sends no request.
GeminiKeyModelsCheck check_gemini_key_models(const GeminiEndpoint& endpoint, std::string_view key_id,
                                             const GeminiKeyReader& read_key, std::stop_token token) {
  auto key = read_key(key_id);
  if (!key)
    return {std::string(key_id), GeminiApiError{std::move(key).error(), std::nullopt, std::nullopt}};
  return {std::string(key_id), list_gemini_models_paged(endpoint, *key, std::move(token))};
}

GeminiKeyModelsCheck check_gemini_key_models(const GeminiEndpoint& endpoint,
                                             const automation_secrets::SecretStore& store, std::string_view key_id,
                                             std::stop_token token) {
  // The lambda holds the store by reference, which is enough because it is called only before this
  // function returns.
  return check_gemini_key_models(
      endpoint, key_id, [&store](std::string_view id) { return automation_secrets::read_gemini_api_key(store, id); },
      std::move(token));
}

}  // namespace quillet::ai::gemini_api
