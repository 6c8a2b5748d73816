#pragma once
// The permission bits of a sidecar, or of any file the program creates beside a
// user's file from it.

#include <sys/types.h>

#include <filesystem>

namespace quillet::sidecars::quillet_sidecar {

// What a sidecar beside `file` is created with (before the umask): that file's own
// read and write bits, none of its execute or special bits. A sidecar holds the
// file's title, description and keywords, so it is never readable by more users
// than the file itself. 0600 when the file cannot be looked at.
mode_t sidecar_mode_beside(const std::filesystem::path& file);

// Narrows the bits of `made`, a file the program made beside `file` with bits of
// another writer's choosing (an encoder's), to what sidecar_mode_beside(file)
// allows; never widens them. 0, or the errno of the failure.
int narrow_mode_beside(const std::filesystem::path& made, const std::filesystem::path& file);

}  // namespace quillet::sidecars::quillet_sidecar
