#pragma once
// Handing files, folders and links to the desktop: opening with the default
// handler (xdg-open, started detached) and showing files selected in the file
// manager (org.freedesktop.FileManager1 on the session bus). Neither waits for
// the desktop nor learns whether it managed to show the target.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/result.h"

namespace quillet::platform {

inline constexpr std::chrono::milliseconds kFileManagerCallTimeout{5000};

// Starts `xdg-open <target>`; a failed start is "quillet:shellOpen|<system text>".
Status open_with_default_handler(const std::string& target);

// One ShowItems call on the session bus with the files' URIs. Fails (plain text)
// without a bus, without a file manager owning the name, on an error answer or
// when no answer comes within `timeout`.
Status show_items_in_file_manager(const std::vector<std::filesystem::path>& files,
                                  std::chrono::milliseconds timeout = kFileManagerCallTimeout);

// The file selected in its folder, or, when the file manager cannot be asked,
// the folder opened with the default handler.
Status reveal_in_file_manager(const std::filesystem::path& file,
                              std::chrono::milliseconds timeout = kFileManagerCallTimeout);

}  // namespace quillet::platform
