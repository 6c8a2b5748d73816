#pragma once
// Sub-folder names out of a remote listing, in the order the folder browser shows them.

#include <string>
#include <string_view>
#include <vector>

namespace quillet::transfer::host_transfer {

inline constexpr std::size_t kFolderListingCap = 500;

// Not empty, ".", "..", no "/" or "\", no C0 or C1 control character.
bool is_safe_folder_name(std::string_view name);

// The distinct folder names of MLSD or LIST (Unix or DOS) lines, sorted by Unicode
// lower case, then by the name itself; unparsable lines, files and links are left out.
std::vector<std::string> collect_ftp_folder_names(const std::vector<std::string>& lines, bool mlsd);

// Sorts by (Unicode lower case, name), stable, and drops exact repeats.
void sort_folder_names(std::vector<std::string>& names);

}  // namespace quillet::transfer::host_transfer
