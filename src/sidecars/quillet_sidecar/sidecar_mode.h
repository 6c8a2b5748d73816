#pragma once
// The permission bits of a sidecar, or of any file the program creates beside a
// user's file from it (a JPEG made from a picture).

#include <sys/types.h>

#include <filesystem>

namespace quillet::sidecars::quillet_sidecar {

// What a sidecar beside `file` is created with (before the umask): that file's own
// read and write bits, none of its execute or special bits. A sidecar holds the
// file's title, description and keywords, so it is never readable by more users
// than the file itself. 0600 when the file cannot be looked at.
mode_t sidecar_mode_beside(const std::filesystem::path& file);

// What a sidecar at `sidecar` beside `file` is written with (before the umask): a new
// one takes sidecar_mode_beside(file); one there already takes no bit that either
// that or its own read and write bits as they stand lack, so that a rewrite never
// opens a sidecar the user made narrower than its file.
mode_t sidecar_mode_rewriting(const std::filesystem::path& file, const std::filesystem::path& sidecar);

}  // namespace quillet::sidecars::quillet_sidecar
