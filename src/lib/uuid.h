#pragma once
// Random identifiers.

#include <optional>
#include <string>
#include <string_view>

namespace quillet {

// A fresh version-4 UUID, lower-case and hyphenated (36 characters), from the
// system's cryptographic random source.
std::string new_uuid_v4();
// The same as 32 lower-case hexadecimal digits without hyphens (temporary file names).
std::string new_uuid_v4_hex();
// A send group id as stored: trimmed, any UUID form rewritten lower-case and
// hyphenated; anything else is no group.
std::optional<std::string> normalize_send_group_id(std::string_view text);

}  // namespace quillet
