/*
 * Brings local server settings into one checked form and builds the client and addresses that
 * requests use. The host is judged after the URL has been parsed, and the base is rebuilt from the
 * parsed parts, so later code can rely on its "/v1" ending. The effort in the settings and the
 * options a server reports pass through the same normaliser, which lets callers compare them as
 * plain text.
 */
#include "ai/local_ai/settings.h"

#include <cstdint>

#include "lib/errors.h"
#include "lib/text.h"
#include "lib/url.h"

namespace quillet::ai::local_ai {

namespace {

Error settings_invalid() { return fail_code_only(err::localAiSettingsInvalid); }
Error endpoint_invalid() { return fail_code_only(err::localAiEndpointInvalid); }

// A serialised IPv4 host (four decimals) in 127.0.0.0/8. Any other host that is
// not a name is serialised in brackets, and names never look like this.
bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  uint32_t first = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    // Without a further dot the length is npos, which makes substr take the rest of the host.
    const std::string_view part = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // At most three digits keeps `n` at 999 or less, so it cannot overflow; an empty part refuses
    // "127..0.1" and a trailing dot.
    if (part.empty() || part.size() > 3) return false;
    uint32_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    if (n > 255) return false;
    if (parts++ == 0) first = n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4 && first == 127;
}

bool is_loopback_host(std::string_view host) {
  // The IPv6 address is compared as text, brackets included, so it matches only in the short form.
  return ascii_case_insensitive_equal(host, "localhost") || host == "[::1]" || is_loopback_ipv4(host);
}

std::string_view strip_v1(std::string_view base) {
  while (base.ends_with("/v1")) base.remove_suffix(3);
  return base;
}

}  // namespace

std::optional<std::string> normalize_reasoning_option(const json::Value& value) {
  if (value.is_bool()) return std::string(value.as_bool() ? "on" : "off");
  const std::string* text = value.if_string();
  if (!text || text->empty() || text->size() > kLocalAiMaxReasoningOptionBytes) return std::nullopt;
  for (char c : *text)
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return std::nullopt;
  return *text;
}

Result<LocalAiSettings> normalize_local_ai_settings(const LocalAiSettings& settings, bool require_model) {
  // Trailing slashes go before parsing, because a path of "/v1/" would match neither of the two
  // allowed below.
  std::string base = trim_unicode_whitespace(settings.base_url);
  while (base.ends_with('/')) base.pop_back();
  std::string model = trim_unicode_whitespace(settings.model);
  std::string effort = trim_unicode_whitespace(settings.reasoning_effort);

  if (settings.provider != "ollama" && settings.provider != "lmstudio") return settings_invalid();
  if (model.size() > kLocalAiMaxModelBytes || has_control_character(model)) return settings_invalid();
  if (require_model && model.empty()) return settings_invalid();
  // Wrapped as a JSON value to apply the rule used for server options; an empty effort fails here,
  // while "auto" passes as ordinary text.
  if (!normalize_reasoning_option(json::Value(effort))) return settings_invalid();

  auto url = parse_url(base);
  if (!url) return endpoint_invalid();
  if (!is_loopback_host(url->host)) return endpoint_invalid();
  if (url->scheme != "http" && url->scheme != "https") return endpoint_invalid();
  // Endpoint paths are appended to the base as text, so after a query or fragment they would no
  // longer be part of the path.
  if (url->has_credentials() || url->query || url->fragment) return endpoint_invalid();
  if (url->path != "/" && url->path != "/v1") return endpoint_invalid();
  // Both allowed forms end up the same: a base with or without "/v1" gives one ending in "/v1".
  url->path = "/v1";

  LocalAiSettings out;
  out.provider = settings.provider;
  out.base_url = url->href();
  out.model = std::move(model);
  out.reasoning_effort = std::move(effort);
  out.parallelism = 1;
  return out;
}

LocalAiReasoningOptions parse_reasoning_options(const json::Value& description, std::string_view provider) {
  LocalAiReasoningOptions out;
  const std::string_view list_key = provider == "ollama" ? "values" : "allowed_options";
  if (const json::Value* list = description.find(list_key); list && list->is_array()) {
    // Set for an empty list too: `known` says that the server gave a list, not that it holds a
    // usable option.
    out.known = true;
    // Items that do not normalise are skipped without an error: [true, "high", 3] gives "on" and
    // "high".
    for (const json::Value& item : list->as_array())
      if (auto option = normalize_reasoning_option(item)) out.options.push_back(std::move(*option));
  }
  // Read independently of the list, so a default can be present while `known` is false, and it
  // need not be among the options.
  if (const json::Value* def = description.find("default")) out.default_ = normalize_reasoning_option(*def);
  return out;
}

std::string local_ai_native_url(const LocalAiSettings& settings, std::string_view path) {
  std::string url(strip_v1(settings.base_url));
  url.append(path);
  return url;
}

Result<http::Client> local_ai_http_client(std::chrono::seconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  options.connect_timeout = kLocalAiConnectTimeout;
  // A proxy would take a loopback address for its own machine, so the server has to be reached
  // directly.
  options.no_proxy = true;
  options.no_default_accept = true;
  auto client = http::Client::create(std::move(options));
  if (!client) return fail_coded(err::localAiRequestFailed, client.error());
  return client;
}

bool is_local_ai_answer_error(std::string_view error) {
  for (ErrorCode code : {err::localAiResponseInvalid, err::localAiResponseIncomplete}) {
    const std::string full = coded_error_code_only(code);
    // The code must be the whole text or be followed by "|", so a longer code that merely begins
    // the same does not match. The size test keeps the index within the text.
    if (error == full || (error.starts_with(full) && error.size() > full.size() && error[full.size()] == '|'))
      return true;
  }
  return false;
}

}  // namespace quillet::ai::local_ai
