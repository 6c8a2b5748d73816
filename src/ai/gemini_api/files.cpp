/*
 * Takes one media proxy to the service, waits until it is ready, and removes it later.
 * upload_gemini_proxy chains send_gemini_upload, which makes two POST requests, and
 * await_gemini_file_active, which polls with GET. Both work on one GeminiUploadedFile: its name
 * builds the polling URL, and its uri may be replaced by the reply that ends the polling. The
 * first failing step ends the chain with its own error. The delete is separate and works from a
 * record that holds its own key and client, so it needs nothing from the upload's call.
 */
#include "ai/gemini_api/files.h"

#include <chrono>
#include <system_error>

#include "lib/errors.h"
#include "lib/json/write.h"
#include "lib/path_keys.h"
#include "lib/runtime.h"
#include "lib/text.h"
#include "lib/url.h"

namespace quillet::ai::gemini_api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Compared only before each poll, so a request begun at 299 s still runs to its end and its reply
// counts.
constexpr auto kProcessingDeadline = 300s;
constexpr auto kPollInterval = 1s;
constexpr auto kDeleteTimeout = 10s;

GeminiApiError invalid_upload_url() { return gemini_error("Gemini returned an invalid resumable upload URL."); }

// Carries the system's text for a file failure through the same error type as the HTTP steps, so
// callers handle one kind of failure.
GeminiApiError file_error(const std::error_code& ec) { return gemini_error_from(Error{io_error_to_string(ec)}); }

}  // namespace

// Decides by the extension alone; the file's content is not looked at.
GeminiResult<std::string> proxy_media_type(const fs::path& proxy) {
  const std::string ext = lower_extension(proxy);
  if (ext == "jpg" || ext == "jpeg") return std::string("image/jpeg");
  if (ext == "mp4") return std::string("video/mp4");
  return gemini_error("Unsupported prepared proxy type.");
}

// The media bytes go wherever this URL points, so a reply can only choose among the fixed hosts.
// Every refusal gives nothing, and the caller turns that into one error without a reason.
std::optional<std::string> validate_upload_url(std::string_view header) {
  // Looks at the raw header, before parsing can change its text. Tab and 0x20 to 0x7E pass. A byte
  // of 0x80 or above fails whether char is signed (negative, so below 0x20) or unsigned (above
  // 0x7E).
  for (char c : header)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  auto url = parse_url(header);
  if (!url) return std::nullopt;
  if (url->scheme != "https") return std::nullopt;
  // A URL without a port passes, since https then means 443; one ending its host with ":8443" is
  // refused.
  if (url->port && *url->port != 443) return std::nullopt;
  if (url->has_credentials()) return std::nullopt;
  // Compares the whole host, so a subdomain of a listed host, or a longer name that merely
  // contains one, does not match.
  if (url->host != kGeminiApiHost && url->host != kGeminiUploadHost && url->host != kGeminiSecondApiHost)
    return std::nullopt;
  // Returns the parsed URL written out again, not the header text, so the request uses the form
  // that was checked.
  return url->href();
}

// A missing member, a wrong type and an empty string end in the same error. The name is needed for
// polling and deletion and the uri for referring to the file, so neither may be blank in a result.
GeminiResult<std::string> uploaded_file_text_field(const json::Value& file, std::string_view member) {
  const json::Value* value = file.find(member);
  if (!value || !value->is_string() || value->as_string().empty())
    return gemini_error("Gemini returned an incomplete uploaded-file resource.");
  return value->as_string();
}

GeminiResult<GeminiUploadedFile> send_gemini_upload(const http::Client& client, std::string_view api_key,
                                                    const fs::path& proxy, std::string_view display_name,
                                                    std::stop_token cancel) {
  // The error_code overload reports a missing or unreadable file as a value instead of throwing.
  std::error_code ec;
  // Read once and used for the announced length, the Content-Length and the body length, so that
  // the three agree.
  const uintmax_t size = fs::file_size(proxy, ec);
  if (ec) return file_error(ec);
  // Settled before the first request, so an unsupported proxy fails without any network traffic.
  auto media_type = proxy_media_type(proxy);
  if (!media_type) return media_type.take_error();

  // Start the resumable upload; only the reply's upload URL is used.
  http::Request start = gemini_request("POST", gemini_api_url({"/upload/v1beta/files"}), api_key);
  start.headers.push_back({"X-Goog-Upload-Protocol", "resumable"});
  start.headers.push_back({"X-Goog-Upload-Command", "start"});
  start.headers.push_back({"X-Goog-Upload-Header-Content-Length", std::to_string(size)});
  start.headers.push_back({"X-Goog-Upload-Header-Content-Type", *media_type});
  start.headers.push_back({"Content-Type", "application/json"});
  {
    // Gives {"file":{"display_name":"..."}}. The writer produces the string, so quotes in the
    // display name cannot break the JSON.
    json::Writer body;
    body.begin_object();
    body.key("file");
    body.begin_object();
    body.key("display_name");
    body.string_value(display_name);
    body.end_object();
    body.end_object();
    start.body = body.take();
  }
  auto started = gemini_send(client, std::move(start), cancel);
  if (!started) return started.take_error();
  const std::string* upload_header = http::find_header(started->headers(), "x-goog-upload-url");
  if (!upload_header) return invalid_upload_url();
  auto upload_url = validate_upload_url(*upload_header);
  if (!upload_url) return invalid_upload_url();

  // The bytes go to the upload URL without the key.
  auto file = http::BodyFile::open(proxy);
  if (!file) return gemini_error_from(file.take_error());
  http::Request upload;
  upload.method = "POST";
  upload.url = std::move(*upload_url);
  upload.headers.push_back({"Content-Length", std::to_string(size)});
  upload.headers.push_back({"Content-Type", *media_type});
  // Offset 0 together with "upload, finalize" sends the whole file in a single request, so its
  // reply already describes the finished file.
  upload.headers.push_back({"X-Goog-Upload-Offset", "0"});
  upload.headers.push_back({"X-Goog-Upload-Command", "upload, finalize"});
  upload.body_file = std::move(*file);
  upload.body_file_length = size;
  auto uploaded = gemini_send(client, std::move(upload), cancel);
  if (!uploaded) return uploaded.take_error();
  auto reply = gemini_read_body(*uploaded, cancel);
  if (!reply) return reply.take_error();
  // A null value stands in when the reply has no "file", so that case reaches the same
  // "incomplete" error as a missing name. Otherwise `resource` points into `reply`, which must
  // stay alive until the fields are copied out.
  static const json::Value kNoFile;
  const json::Value* resource = reply->find("file");
  if (!resource) resource = &kNoFile;
  auto name = uploaded_file_text_field(*resource, "name");
  if (!name) return name.take_error();
  auto uri = uploaded_file_text_field(*resource, "uri");
  if (!uri) return uri.take_error();
  // The type derived from the extension is the default; a mimeType string in the reply replaces
  // it.
  GeminiUploadedFile result{std::move(*name), std::move(*uri), *media_type};
  if (const json::Value* mime = resource->find("mimeType"); mime && mime->is_string())
    result.mime_type = mime->as_string();
  return result;
}

// Changes `file` only on success, and then only its uri; the name must already be set because it
// forms the polled path.
GeminiStatus await_gemini_file_active(const http::Client& client, std::string_view api_key, GeminiUploadedFile& file,
                                      std::stop_token cancel) {
  // A steady clock keeps the wait's length independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + kProcessingDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    auto polled =
        gemini_send(client, gemini_request("GET", gemini_api_url({"/v1beta/", file.name}), api_key), cancel);
    if (!polled) return polled.take_error();
    auto state_reply = gemini_read_body(*polled, cancel);
    if (!state_reply) return state_reply.take_error();
    const json::Value* state = state_reply->find("state");
    // A reply without a textual state counts as ready, just like "ACTIVE". A state other than
    // "ACTIVE" or "FAILED", such as "PROCESSING", leads to another poll.
    if (!state || !state->is_string() || state->as_string() == "ACTIVE") {
      // Without a uri in this reply, the one from the upload stays in place.
      if (const json::Value* ready_uri = state_reply->find("uri"); ready_uri && ready_uri->is_string())
        file.uri = ready_uri->as_string();
      return {};
    }
    if (state->as_string() == "FAILED") return gemini_error("Gemini could not process an uploaded proxy.");
    // The sleep gives false when the token fires, so a cancel does not wait out the interval.
    if (!cancellable_sleep(cancel, kPollInterval)) return gemini_error(err::automation_preparation_cancelled.text());
  }
  return gemini_error("Gemini timed out while processing an uploaded proxy.");
}

GeminiResult<GeminiUploadedFile> upload_gemini_proxy(const http::Client& client, std::string_view api_key,
                                                     const fs::path& proxy, std::string_view display_name,
                                                     std::stop_token cancel) {
  auto uploaded = send_gemini_upload(client, api_key, proxy, display_name, cancel);
  if (!uploaded) return uploaded.take_error();
  // Works on the file inside `uploaded`, so the value returned below already has the uri from the
  // polling.
  GeminiStatus ready = await_gemini_file_active(client, api_key, *uploaded, std::move(cancel));
  if (!ready) return ready.take_error();
  return uploaded;
}

void send_gemini_file_delete(const http::Client& client, std::string_view api_key, std::string_view name,
                             std::stop_token exiting) {
  http::Request request = gemini_request("DELETE", gemini_api_url({"/v1beta/", name}), api_key);
  // The reply is never read, so the bound on the whole request ends at its head.
  request.timeout = kDeleteTimeout;
  // The result is dropped on purpose: clean-up has no caller that could act on a failed delete.
  static_cast<void>(http::cancellable_http_send(std::move(exiting), client, std::move(request)));
}

void delete_gemini_file(std::optional<std::string>& current_key_label,
                        std::optional<GeminiUploadRecord>& upload, std::stop_token exiting) {
  // Comes before the check for an upload, so the label is forgotten even when there is no file to
  // delete.
  current_key_label.reset();
  // Empties the slot before sending, so a second call finds nothing even if this delete fails.
  // `taken` owns the key, name and client that the send below borrows.
  std::optional<GeminiUploadRecord> taken = std::exchange(upload, std::nullopt);
  if (!taken) return;
  send_gemini_file_delete(taken->client, taken->api_key, taken->name, std::move(exiting));
}

}  // namespace quillet::ai::gemini_api
