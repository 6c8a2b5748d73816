#pragma once
// Gemini Files API: a prepared media proxy (JPEG still or MP4 video) goes up with
// the resumable protocol, is polled until Gemini has processed it, and is deleted
// again when its conversation ends.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ai/gemini_api/client.h"
#include "lib/json/value.h"

namespace quillet::ai::gemini_api {

struct GeminiUploadedFile {
  std::string name;       // resource name, for polling and deletion
  std::string uri;        // `file_uri` of a `file_data` part
  std::string mime_type;  // `mime_type` of a `file_data` part
};

// "image/jpeg" for jpg and jpeg, "video/mp4" for mp4 (any letter case);
// otherwise "Unsupported prepared proxy type.".
GeminiResult<std::string> proxy_media_type(const std::filesystem::path& proxy);

// The normalised upload URL when it is visible ASCII, an absolute https URL on
// port 443 without user name or password, on one of the service's three hosts.
std::optional<std::string> validate_upload_url(std::string_view header);

// The member's text when it is a non-empty string, else "Gemini returned an
// incomplete uploaded-file resource.".
GeminiResult<std::string> uploaded_file_text_field(const json::Value& file, std::string_view member);

// The two halves of an upload: the resumable start and the byte transfer, giving
// the file as the finalize reply names it; then polling (1 s between polls, 300 s
// at most) until Gemini reports it ACTIVE, taking the `uri` of that reply.
GeminiResult<GeminiUploadedFile> send_gemini_upload(const http::Client& client, std::string_view api_key,
                                                    const std::filesystem::path& proxy,
                                                    std::string_view display_name, std::stop_token cancel);
GeminiStatus await_gemini_file_active(const http::Client& client, std::string_view api_key, GeminiUploadedFile& file,
                                      std::stop_token cancel);

// Uploads the proxy and waits (1 s between polls, 300 s at most) until Gemini
// reports it ACTIVE. The key goes only to the API base, never to the upload URL.
GeminiResult<GeminiUploadedFile> upload_gemini_proxy(const http::Client& client, std::string_view api_key,
                                                     const std::filesystem::path& proxy,
                                                     std::string_view display_name, std::stop_token cancel);

// DELETE of an uploaded file, given at most 10 seconds until the reply head; the
// outcome is ignored. It is sent after a user's cancel too (the file holds the
// user's media on the service), so it takes only the program's exit token.
void send_gemini_file_delete(const http::Client& client, std::string_view api_key, std::string_view name,
                             std::stop_token exiting);

// What a conversation keeps of its upload until it ends.
struct GeminiUploadRecord {
  std::string api_key;
  std::string name;
  http::Client client;
};

// A conversation's clean-up: forgets the label of the key it last used, takes the
// upload out of its slot and, when there was one, deletes the file. A second
// clean-up of the same conversation sends nothing. Never fails.
void delete_gemini_file(std::optional<std::string>& current_key_label,
                        std::optional<GeminiUploadRecord>& upload, std::stop_token exiting);

}  // namespace quillet::ai::gemini_api
