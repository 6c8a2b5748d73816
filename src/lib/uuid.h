#pragma once
// Random identifiers.

#include <string>

namespace quillet {

// A fresh version-4 UUID, lower-case and hyphenated (36 characters), from the
// system's cryptographic random source.
std::string new_uuid_v4();
// The same as 32 lower-case hexadecimal digits without hyphens (temporary file names).
std::string new_uuid_v4_hex();

}  // namespace quillet
