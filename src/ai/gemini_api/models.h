#pragma once
// Listing the models a key may use for content generation: pages of
// GET /v1beta/models, kept entries' ids gathered, sorted by byte value and made
// unique. A listing proves that a key works; its failure's status tells why not.

#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/gemini_api/client.h"
#include "lib/json/value.h"

namespace quillet::automation_secrets {
struct SecretStore;
}

namespace quillet::ai::gemini_api {

struct ModelListPage {
  std::vector<std::string> ids;  // in page order
  std::optional<std::string> next_page_token;
};

// 1 to 100 bytes of ASCII letters, digits, ".", "_" and "-": a model id the
// program lists, stores and sends.
bool is_gemini_model_id(std::string_view id);

// From the remaining entries of a page's `models`, the id of the next entry that
// supports "generateContent" and has a well-formed id (1 to 100 bytes of ASCII
// letters, digits, ".", "_" and "-" once every leading "models/" is gone and the
// rest trimmed); entries before it and it are consumed. Nothing when none is left.
std::optional<std::string> next_generate_content_model(std::span<const json::Value>& remaining);

// The ids kept from one page and its next-page token (trimmed, 1 to 4,096 bytes).
ModelListPage parse_model_list_page(const json::Value& page);

// Every page in turn (at most 20) with one client. A fired token ends the listing
// with err::automation_preparation_cancelled.
GeminiResult<std::vector<std::string>> list_gemini_models_paged(const GeminiEndpoint& endpoint,
                                                                std::string_view api_key, std::stop_token stop);

// Reads a stored key's text by its id.
using GeminiKeyReader = std::function<Result<std::string>(std::string_view key_id)>;

struct GeminiKeyModelsCheck {
  std::string key_id;
  GeminiResult<std::vector<std::string>> outcome;
};

// The listing for one stored key. A key that cannot be read gives an error whose
// message is the store's error text unchanged, without status.
GeminiKeyModelsCheck check_gemini_key_models(const GeminiEndpoint& endpoint, std::string_view key_id,
                                             const GeminiKeyReader& read_key, std::stop_token token);
// The same with the key read from the program's secrets store.
GeminiKeyModelsCheck check_gemini_key_models(const GeminiEndpoint& endpoint,
                                             const automation_secrets::SecretStore& store, std::string_view key_id,
                                             std::stop_token token);

}  // namespace quillet::ai::gemini_api
