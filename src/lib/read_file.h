#pragma once
// Reading a whole file as bytes, and whether there is one to read.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace quillet {

// Reads the file from start to end, handing each block read to `take`; returns 0,
// or the errno of the failure. Opens without blocking, so a pipe in the place of a
// file (a manifest entry or settings file in a tampered backup) reads as empty
// instead of waiting for a writer. When given, `failed_at_open` tells whether a
// failure came from opening (else from reading).
int read_file_blocks(const std::filesystem::path& path,
                     const std::function<void(const char* data, std::size_t size)>& take,
                     bool* failed_at_open = nullptr);

// Reads the whole file into `out` (read_file_blocks); returns 0, or the errno of the
// failure.
int read_whole_file(const std::filesystem::path& path, std::string& out, bool* failed_at_open = nullptr);

// Reads at most `max_bytes` from the start of the file into `out` (fewer when the
// file ends first); returns 0, or the errno of the failure. A caller that must
// tell a file of exactly `max_bytes` from a larger one asks for one byte more.
int read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes, std::string& out);

// Whether `path` names a regular file (links followed); false also when it cannot
// be examined.
bool is_regular_file_quiet(const std::filesystem::path& path);

}  // namespace quillet
