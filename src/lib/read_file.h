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

// read_file_blocks of a file the caller holds open as `fd`, from its position on;
// the caller keeps the descriptor. 0, or the errno of the failure.
int read_open_file_blocks(int fd, const std::function<void(const char* data, std::size_t size)>& take);

// What read_file_prefix and read_whole_file accept at the path. With a
// regular-file rule, the file type is checked on the opened descriptor (no window
// between a check and the open), so a FIFO, a device or a directory put in the
// file's place fails at once; `regular_file_no_follow` also refuses a symbolic
// link as the last component (ELOOP): the rule for a file that another program (a
// connector) may have put in place.
enum class PrefixReadRule { any, regular_file, regular_file_no_follow };
// Returned by read_file_prefix and read_whole_file for something other than a
// regular file under a regular-file rule; never an errno value.
inline constexpr int kNotRegularFile = -1;

// Reads the whole file into `out` (read_file_blocks, under `rule`); returns 0, the
// errno of the failure, or kNotRegularFile.
int read_whole_file(const std::filesystem::path& path, std::string& out, bool* failed_at_open = nullptr,
                    PrefixReadRule rule = PrefixReadRule::any);

// The text of a read failure of the functions here: "not a regular file" for
// kNotRegularFile and for the link that regular_file_no_follow refuses (ELOOP),
// else the system's text (io_error_to_string).
std::string read_failure_text(int error);

// Reads at most `max_bytes` from the start of the file into `out` (fewer when the
// file ends first); returns 0, the errno of the failure, or kNotRegularFile. A
// caller that must tell a file of exactly `max_bytes` from a larger one asks for
// one byte more.
int read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes, std::string& out,
                     PrefixReadRule rule = PrefixReadRule::any);

// Whether `path` names a regular file (links followed); false also when it cannot
// be examined.
bool is_regular_file_quiet(const std::filesystem::path& path);

}  // namespace quillet
