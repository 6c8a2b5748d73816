#pragma once
// minisign signatures, the form the maker signs application packages in. The
// trusted key is the Base64 of a minisign public-key file; a package's signature is
// the Base64 of its `.minisig` file. A package is accepted only when the signature
// names the key's id, its Ed25519 signature holds over the package (algorithm
// "Ed") or over the package's BLAKE2b-512 (algorithm "ED"), and the global
// signature holds over that signature and the trusted comment, so that a comment
// cannot be swapped either.

#include <array>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace quillet::cloud::updater {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// From the Base64 of the key file (its comment line, then the key line of "Ed",
// key id and key). Error: a plain text naming the flaw.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file);

// Checks `signature_base64` (the Base64 of a `.minisig` file) over `data`. Errors
// are plain texts: the signature cannot be read, another key made it, or it does
// not hold.
Status verify_minisign(const MinisignPublicKey& key, std::string_view signature_base64, std::string_view data);

}  // namespace quillet::cloud::updater
