/*
 * Computes a 64-bit SipHash through OpenSSL's generic MAC interface: fetch, set up, feed,
 * finalize, then assemble the number. A failure at any step returns nothing, and the two deleters
 * free whatever was made by then.
 */
#include "lib/siphash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

namespace quillet {

namespace {

struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

}  // namespace

std::optional<std::uint64_t> siphash13_zero_key(std::string_view bytes) {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
  if (!mac) return std::nullopt;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return std::nullopt;
  static constexpr unsigned char kKey[16] = {};
  // The parameters below hold pointers to these three variables, so they must live until
  // EVP_MAC_init has read them. Without the round counts OpenSSL would run its default 2 and 4
  // rounds and give other hashes.
  std::size_t out_size = 8;
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  // The size goes in before the key: it selects the 64-bit variant.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &out_size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), kKey, sizeof kKey, params) != 1) return std::nullopt;
  if (EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1)
    return std::nullopt;
  unsigned char out[8];
  std::size_t written = 0;
  if (EVP_MAC_final(ctx.get(), out, &written, sizeof out) != 1 || written != sizeof out) return std::nullopt;
  // OpenSSL writes the 64-bit result little-endian.
  std::uint64_t value = 0;
  // Starts at the last byte so that out[0] ends up lowest, whatever the machine's byte order: 01
  // 02 followed by zeros gives 0x0201.
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];
  return value;
}

}  // namespace quillet
