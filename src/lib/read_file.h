#pragma once
// Reading a whole file as bytes.

#include <filesystem>
#include <string>

namespace quillet {

// Reads the whole file into `out`; returns 0, or the errno of the failure. Opens
// without blocking, so a pipe in the place of a file reads as empty. When given,
// `failed_at_open` tells whether a failure came from opening (else from reading).
int read_whole_file(const std::filesystem::path& path, std::string& out, bool* failed_at_open = nullptr);

}  // namespace quillet
