#pragma once
// Protecting small secrets for the current user. The key is a random 32-byte file
// in the user's configuration folder ("$XDG_CONFIG_HOME/quillet/data-protection.key",
// else "$HOME/.config/quillet/"), made on the first protect with folder mode 0700
// and file mode 0600; it never lives inside a profile, so a copied profile does not
// carry the key that opens its secrets.
//
// A blob is one version byte, a 24-byte nonce and the XChaCha20-Poly1305-IETF
// ciphertext of the payload, with `entropy` bound in as associated data. Opening
// a blob made under another key file or another entropy, or a damaged blob, fails.
//
// Every failure is the coded error `automationSecretProtect` without detail; a key
// file of the wrong size is such a failure and is never replaced.

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/file_io.h"
#include "lib/program_environment.h"
#include "lib/result.h"

namespace quillet::platform {

// The key file's path from XDG_CONFIG_HOME or HOME in `environment`; fails when
// neither variable gives an absolute folder.
Result<std::filesystem::path> data_protection_key_path(const ProgramEnvironment& environment);

// `key_file` is data_protection_key_path's answer. A key file made on the first
// protect is written, flushed, linked in and its folder flushed through `io`
// (replace-grade: the folder flush is best effort).
Result<std::string> protect_data(FileIo& io, const std::filesystem::path& key_file, std::string_view payload,
                                 std::string_view entropy);
Result<std::string> unprotect_data(const std::filesystem::path& key_file, std::string_view blob,
                                   std::string_view entropy);

}  // namespace quillet::platform
