/*
 * Provides the steps a Gemini call is put together from: a client configured from the endpoint, a
 * URL, a request carrying the key, and the send that folds cancellation, client failures and error
 * replies into one error type.
 */
#include "ai/gemini_api/client.h"

#include <cstdlib>

#include "lib/errors.h"

namespace quillet::ai::gemini_api {

#if QUILLET_TEST_BUILD
// Fills in only what the endpoint leaves unset, so values set in code win over the environment.
void apply_test_environment(GeminiEndpoint& endpoint, const ProgramEnvironment& environment) {
  if (endpoint.test_ca_file.empty())
    endpoint.test_ca_file = environment.value("QUILLET_TEST_GEMINI_CA_FILE").value_or("");
  if (endpoint.test_port == 0) {
    const std::string text = environment.value("QUILLET_TEST_GEMINI_PORT").value_or("");
    const unsigned long port = text.empty() ? 0 : std::strtoul(text.c_str(), nullptr, 10);
    // Text that is no number parses as 0, and a value such as 70000 is out of range; both leave
    // the port at 0, which means no redirection.
    endpoint.test_port = port > 0 && port < 65536 ? static_cast<uint16_t>(port) : 0;
  }
}
#endif

GeminiResult<http::Client> gemini_http_client(const GeminiEndpoint& endpoint) {
  http::ClientOptions options;
  options.timeout = kGeminiRequestTimeout;
#if QUILLET_TEST_BUILD
  options.test_ca_file = endpoint.test_ca_file;
  if (const uint16_t port = endpoint.test_port; port != 0)
    for (std::string_view host : {kGeminiApiHost, kGeminiUploadHost, kGeminiSecondApiHost})
      options.test_connect_to.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(port));
  options.test_request_head = endpoint.test_request_head;
#endif
  auto client = http::Client::create(std::move(options));
  if (!client) return gemini_error_from(client.take_error());
  return std::move(*client);
}

// Removes the prefix repeatedly: "models/models/x" gives "x". The result is a view into the
// argument, which must outlive it.
std::string_view strip_models_prefix(std::string_view model) {
  while (model.starts_with("models/")) model.remove_prefix(7);
  return model;
}

std::string gemini_api_url(std::initializer_list<std::string_view> pieces) {
  std::string url(gemini_api_base);
  for (std::string_view piece : pieces) url.append(piece);
  return url;
}

http::Request gemini_request(std::string method, std::string url, std::string_view api_key) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.push_back({"x-goog-api-key", std::string(api_key)});
  return request;
}

GeminiResult<http::Response> gemini_send(const http::Client& client, http::Request request,
                                         std::stop_token token) {
  auto sent = http::cancellable_http_send(token, client, std::move(request));
  // Two layers of failure: the outer result fails when the token cut the send, the inner one when
  // the client itself failed.
  if (!sent) return gemini_error(err::automation_preparation_cancelled.text());
  if (!*sent) return gemini_error_from(sent->take_error());
  return read_gemini_error(std::move(**sent), std::move(token));
}

}  // namespace quillet::ai::gemini_api
