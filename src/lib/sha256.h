#pragma once
// SHA-256 of a byte string or a stream of pieces, and the lower-case hex form
// callers show it in.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace quillet {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256_digest(std::string_view bytes);

// A digest built piece by piece (a file read in blocks):
//   Sha256 h; h.update(block); ...; std::optional<Sha256Digest> d = h.finish();
// finish() gives nothing when the hash could not be set up (out of memory) and is
// called once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  std::optional<Sha256Digest> finish();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
  bool ok_ = false;
};

// Two lower-case hex digits per byte, most significant nibble first.
std::string hex_lower(const std::uint8_t* data, std::size_t size);
std::string hex_lower(const Sha256Digest& digest);

// hex_lower(sha256_digest(bytes)).
std::string sha256_hex(std::string_view bytes);

}  // namespace quillet
