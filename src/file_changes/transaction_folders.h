#pragma once
// The folders the file-change journals keep one transaction in each (compound
// metadata writes, deletes, relocations).

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "lib/file_io.h"
#include "lib/result.h"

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

// remove_transaction_folder as a status: a folder that is not there is success;
// "<folder>: <system error text>".
Status remove_transaction_folder_if_present(FileIo& io, const std::filesystem::path& folder,
                                            std::initializer_list<std::string_view> journal_files);

// The transaction folders of `recovery_dir`, sorted by name, so that a recovery
// settles and reports them in the same order every time; a stray file or link is
// not one. None when `recovery_dir` is not there. Errors: "<dir>: <system error
// text>" when it cannot be looked at or listed, "<dir> is not a directory". An
// entry that cannot be read adds "<dir>: <system error text>" to `failures`, and
// the listing goes on.
Result<std::vector<std::filesystem::path>> list_transaction_folders(const std::filesystem::path& recovery_dir,
                                                                    std::vector<std::string>& failures);

// Creates `recovery_dir` (with its parents) and the transaction folder `id` in it,
// and publishes `journal_text` there as `journal.json` through a flushed
// `journal.tmp`; both folders are flushed, so that the journal outlives a power cut
// before the change touches a file. A failure removes the transaction folder again
// (the `journal_files` first). Every step is a journal-grade step of `io`. Whatever
// the umask, the folders it makes and the journal are writable by their owner alone
// (kJournalFolderMode, kJournalFileMode), and so are the markers. Errors:
// "<path>: <system error text>".
Result<std::filesystem::path> write_transaction_journal(FileIo& io, const std::filesystem::path& recovery_dir,
                                                        std::string_view id, std::string_view journal_text,
                                                        std::initializer_list<std::string_view> journal_files);

// Publishes a marker file `name` (holding `bytes`) in the transaction folder the
// same flushed way, through `temp_name`.
Status publish_transaction_marker(FileIo& io, const std::filesystem::path& folder, std::string_view temp_name,
                                  std::string_view name, std::string_view bytes);

}  // namespace quillet::file_changes
