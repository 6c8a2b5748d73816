#pragma once
// The folders the file-change journals keep one transaction in each (compound
// metadata writes, deletes, relocations).

#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <system_error>

#include "lib/file_io.h"

namespace quillet::file_changes {

// Removes a journal's transaction folder with everything in it. The files named
// (the journal, its marker: what tells recovery how far the change came) go first,
// each a journal-grade removal of `io`, so that a stop part-way leaves a folder that
// recovery reads as one with nothing left to do; then the rest goes at once, and the
// folder holding it is flushed: once this returns, the removal outlives a power cut.
// A folder that is a link has only the link removed; one not there, nothing. The
// error is that of removing the rest, as a plain removal of the whole folder gives
// it, or of the flush.
std::error_code remove_transaction_folder(FileIo& io, const std::filesystem::path& folder,
                                          std::initializer_list<std::string_view> journal_files);

}  // namespace quillet::file_changes
