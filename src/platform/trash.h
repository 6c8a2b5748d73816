#pragma once
// The user's trash (the desktop's recycle bin): deleted assets go there so that the
// user can still take them back. Nothing here ever deletes a file for good: a file
// the trash cannot take stays where it is and the call fails.

#include <filesystem>
#include <functional>
#include <vector>

#include "lib/result.h"

namespace quillet::platform {

// Moves the files to the trash one by one, in list order, and stops at the first
// that fails; the files moved before it stay in the trash. Error: plain text
// "<path>: <system error text>".
Status move_to_trash(const std::vector<std::filesystem::path>& files);

// The trash as its users take it, so that a test can put one in its place that
// fails part-way.
using TrashFiles = std::function<Status(const std::vector<std::filesystem::path>&)>;

}  // namespace quillet::platform
