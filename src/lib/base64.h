#pragma once
// Standard Base64 (the "+/" alphabet with "=" padding). Decoding is strict: only
// the text that encoding would have produced is accepted, so padding that is
// missing or extra, stray characters and non-zero spare bits all fail.

#include <optional>
#include <string>
#include <string_view>

namespace quillet {

std::string base64_encode(std::string_view bytes);

// The decoded bytes, or nothing when `text` is not canonical Base64. White space
// is not skipped: callers trim first where their format allows it.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace quillet
