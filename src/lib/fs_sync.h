#pragma once
// Flushing folder entries to stable storage, the one rule every writer follows.

#include <filesystem>
#include <string_view>

#include "lib/error_codes.h"
#include "lib/result.h"

namespace quillet {

// Flushes a folder's entries (after a rename or create in it) so that they survive a
// power cut. The empty path is the current folder. A file system that cannot flush
// folders at all (fsync gives EINVAL) counts as flushed: there is nothing more to
// do. Any other failure is the coded error `error_code` with the system's text;
// `os_error` (when given) receives the errno value, 0 on success.
Status flush_folder(const std::filesystem::path& dir, ErrorCode error_code,
                    int* os_error = nullptr);

// Creates or truncates the file, writes every byte (a write the system interrupts is
// retried) and flushes its data to the disk before closing it. Error: plain text
// "<path>: <system error text>".
Status write_file_synced(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quillet
