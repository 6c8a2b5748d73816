#pragma once
// Addressing and sending Gemini requests: the fixed API base and service hosts,
// the HTTP client every Gemini call uses (360 s per request, environment proxies,
// OpenSSL's default CA paths, no redirects), and the one way a request goes out:
// authenticated with `x-goog-api-key` (never in a URL), raced against the run's
// cancellation, and a non-success reply turned into a `GeminiApiError`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stop_token>
#include <string>
#include <string_view>

#include "ai/gemini_api/errors.h"
#include "lib/http.h"
#include "lib/program_environment.h"

namespace quillet::ai::gemini_api {

// The service's hosts: the API host of the base, the resumable-upload host and a
// second API host. Upload URLs are accepted only on these three.
inline constexpr std::string_view kGeminiApiHost = "generativelanguage.googleapis.com";
inline constexpr std::string_view kGeminiUploadHost = "www.googleapis.com";
inline constexpr std::string_view kGeminiSecondApiHost = "generativelanguage.clients6.google.com";
inline constexpr std::string_view gemini_api_base = "https://generativelanguage.googleapis.com";

inline constexpr std::chrono::seconds kGeminiRequestTimeout{360};

// How the program's Gemini clients reach the service; callers pass the service
// context's one (`services.shared<GeminiEndpoint>()`). A release build always
// reaches the real hosts on port 443.
struct GeminiEndpoint {
  // Honoured by test builds only (a release build's client ignores them): trust
  // this CA file, send the three hosts' port 443 to 127.0.0.1 at this port (URLs
  // and certificate names stay the real ones), and show each request head as it
  // went out.
  std::string test_ca_file;
  uint16_t test_port = 0;
  std::function<void(std::string_view head)> test_request_head;
};

// A test of the whole program points it at a loopback fake through the environment
// (QUILLET_TEST_GEMINI_CA_FILE, QUILLET_TEST_GEMINI_PORT), for what the endpoint
// names none of. Defined in test builds only: a release build never reads these.
void apply_test_environment(GeminiEndpoint& endpoint, const ProgramEnvironment& environment);

// The client for Gemini calls. Copies share it.
GeminiResult<http::Client> gemini_http_client(const GeminiEndpoint& endpoint);

// The model id without any leading "models/" (removed as often as it repeats).
std::string_view strip_models_prefix(std::string_view model);

// The API base followed by the pieces, e.g. gemini_api_url({"/v1beta/", name}).
std::string gemini_api_url(std::initializer_list<std::string_view> pieces);

// A request to the API base carrying the key header.
http::Request gemini_request(std::string method, std::string url, std::string_view api_key);

// Sends the request, raced against the token. Cancellation gives
// err::automation_preparation_cancelled, a client failure its text, a non-success
// reply the error of `read_gemini_error` (read under the same token); a 2xx reply
// comes back unread, for its body to be read under the same token too.
GeminiResult<http::Response> gemini_send(const http::Client& client, http::Request request,
                                         std::stop_token token);

}  // namespace quillet::ai::gemini_api
