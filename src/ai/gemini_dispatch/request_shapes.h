#pragma once
// One attempt of a request on one key, in the shape its media asks for: a plain
// prompt, a prompt after up to ten small JPEG images sent inline, or a prompt
// about one file uploaded first and deleted again afterwards. Nothing here retries
// or looks at the HTTP status: that is the dispatcher's work.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/error_codes.h"
#include "ai/gemini_api/client.h"
#include "ai/gemini_api/generate.h"
#include "lib/json/value.h"

namespace quillet::ai::gemini_dispatch {

struct GeminiInlineImage {
  std::string identity;  // names the image in the prompt
  std::filesystem::path path;
};

struct GeminiUploadMedia {
  std::filesystem::path path;
  std::string display_name;
};

using GeminiInlineImages = std::vector<GeminiInlineImage>;
// No media, one file to upload, or 1 to 10 inline JPEG images.
using GeminiRequestMedia = std::variant<std::monostate, GeminiUploadMedia, GeminiInlineImages>;

inline constexpr size_t kMaxInlineImages = 10;
inline constexpr uint64_t kMaxInlineImageBytes = 15 * 1024 * 1024;

// The error texts of a request that never reached the service.
inline constexpr std::string_view kInlineImagesInvalid = err::peopleAi_invalidRequest.text();
inline constexpr std::string_view kInlineImageFailed = err::peopleAi_mediaFailed.text();

gemini_api::GeminiResult<gemini_api::GeminiAnswer> generate_from_text(const gemini_api::GeminiEndpoint& endpoint,
                                                                      std::string_view api_key, std::string_view model,
                                                                      std::string_view thinking_level,
                                                                      std::string_view prompt,
                                                                      const json::Value& response_schema,
                                                                      std::stop_token cancel);

// For each image its "Media identity: ..." text and its bytes as "image/jpeg"
// (whatever the file holds), then the prompt. Each image 1 byte at least, all
// together at most 15 MiB, counted over the bytes read.
gemini_api::GeminiResult<gemini_api::GeminiAnswer> generate_from_inline_images(
    const gemini_api::GeminiEndpoint& endpoint, std::string_view api_key, std::string_view model,
    std::string_view thinking_level, const GeminiInlineImages& images, std::string_view prompt,
    const json::Value& response_schema, std::stop_token cancel);

// The file part before the prompt; the uploaded file is deleted once generation
// has run, whatever its outcome, a cancel too (10 s at most, cut only by
// `exiting`). The only shape that sends a system instruction.
gemini_api::GeminiResult<gemini_api::GeminiAnswer> generate_from_uploaded_file(
    const gemini_api::GeminiEndpoint& endpoint, std::string_view api_key, std::string_view model,
    std::string_view thinking_level, const std::filesystem::path& path, std::string_view display_name,
    std::string_view prompt, std::optional<std::string_view> system_instruction, const json::Value& response_schema,
    std::stop_token cancel, std::stop_token exiting);

}  // namespace quillet::ai::gemini_dispatch
