/*
 * Encrypts and decrypts short strings with a key kept in a file of its own. Both directions get
 * the key through load_key, but only protect_data passes it a FileIo, which is what permits making
 * a missing key. The key file is read again on each call rather than cached. For a blob to open,
 * both directions need the same key file and the same entropy.
 */
#include "platform/data_protection.h"

#include <sodium.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "lib/errors.h"
#include "lib/fs_sync.h"
#include "lib/read_file.h"
#include "platform/fs.h"

namespace quillet::platform {

namespace {

// Compared before anything else in a blob is used, so changing this value makes unprotect_data
// refuse every blob written with the old one.
constexpr unsigned char kBlobVersion = 1;
constexpr size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

using Key = std::array<unsigned char, kKeyBytes>;

Error protect_error() { return fail_code_only(err::automationSecretProtect); }

// A null, empty or relative value counts as unset, so a relative XDG_CONFIG_HOME falls through to
// HOME.
bool is_absolute_text(const char* value) { return value && value[0] == '/'; }

// Reads the key file: the key, nothing when the file does not exist, or an error
// (unreadable, or not exactly one key long).
Result<std::optional<Key>> read_key(const std::filesystem::path& path) {
  std::string bytes;
  int rc = read_whole_file(path, bytes);
  // Only a missing file may lead to a new key. Any other failure has to stay an error, because a
  // replacement key could not open the blobs made with the old one.
  if (rc == ENOENT) return std::optional<Key>{};
  if (rc != 0 || bytes.size() != kKeyBytes) {
    sodium_memzero(bytes.data(), bytes.size());
    return protect_error();
  }
  Key key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  sodium_memzero(bytes.data(), bytes.size());
  return std::optional<Key>{key};
}

// Makes the key file when there is none. Two processes may race here: the new key
// is written to a private temporary file and linked in without replacing, so the
// loser adopts the winner's key instead of overwriting it.
Result<Key> create_key(FileIo& io, const std::filesystem::path& path) {
  const auto folder = path.parent_path();
  if (io.create_folders(folder, Durability::replace)) return protect_error();
  // Set explicitly because the folder may already have existed with a wider mode.
  if (::chmod(folder.c_str(), 0700) != 0) return protect_error();

  Key key;
  randombytes_buf(key.data(), key.size());
  // The temporary file sits in the key's own folder, so moving it to its final name stays within
  // one file system.
  auto temp = folder / ("data-protection.key." + std::to_string(::getpid()) + "." +
                        std::to_string(randombytes_random()) + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return protect_error();
  // A short write counts as a failure, and the flush comes before the rename so that the final
  // name does not appear ahead of the key's contents.
  bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                 io.flush_open_file(fd, temp, Durability::replace, false) == 0;
  ::close(fd);
  if (!written) {
    (void)io.remove(temp, Durability::replace);
    return protect_error();
  }
  int os_error = 0;
  auto linked = rename_noreplace(io, temp, path, err::automationSecretProtect, &os_error);
  if (!linked) {
    (void)io.remove(temp, Durability::replace);
    // EEXIST means another process finished first. Its key is read back and returned, since data
    // encrypted with this process's discarded key could never be opened.
    if (os_error != EEXIST) return protect_error();
    auto existing = QTRY(read_key(path));
    if (!existing) return protect_error();
    return *existing;
  }
  (void)io.flush_folder(folder, Durability::replace);
  return key;
}

// `io` is where a new key file goes; without one a missing key is an error.
Result<Key> load_key(const std::filesystem::path& path, FileIo* io) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return protect_error();
  auto key = QTRY(read_key(path));
  if (key) return *key;
  if (!io) return protect_error();
  return create_key(*io, path);
}

}  // namespace

Result<std::filesystem::path> data_protection_key_path(const ProgramEnvironment& environment) {
  std::filesystem::path folder;
  if (const char* xdg = environment.find("XDG_CONFIG_HOME"); is_absolute_text(xdg))
    folder = xdg;
  else if (const char* home = environment.find("HOME"); is_absolute_text(home))
    folder = std::filesystem::path(home) / ".config";
  else
    return protect_error();
  return folder / "quillet" / "data-protection.key";
}

Result<std::string> protect_data(FileIo& io, const std::filesystem::path& key_file, std::string_view payload,
                                 std::string_view entropy) {
  auto key = QTRY(load_key(key_file, &io));
  // Room for version, nonce, ciphertext and tag: a 5-byte payload takes 1 + 24 + 5 + 16 = 46
  // bytes.
  std::string blob(1 + kNonceBytes + payload.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = kBlobVersion;
  // Each blob needs a fresh nonce, because reusing one under the same key breaks the cipher. Equal
  // payloads therefore give different blobs.
  randombytes_buf(out + 1, kNonceBytes);
  unsigned long long cipher_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out + 1 + kNonceBytes, &cipher_len, reinterpret_cast<const unsigned char*>(payload.data()),
      payload.size(), reinterpret_cast<const unsigned char*>(entropy.data()), entropy.size(),
      nullptr, out + 1, key.data());
  sodium_memzero(key.data(), key.size());
  blob.resize(1 + kNonceBytes + cipher_len);
  return blob;
}

Result<std::string> unprotect_data(const std::filesystem::path& key_file, std::string_view blob,
                                   std::string_view entropy) {
  // The length check also keeps the subtractions below from wrapping. The shortest accepted blob
  // is 41 bytes, which stands for an empty payload; one of 46 bytes gives a cipher_len of 21 and a
  // payload of 5.
  if (blob.size() < 1 + kNonceBytes + kTagBytes ||
      static_cast<unsigned char>(blob[0]) != kBlobVersion)
    return protect_error();
  auto key = QTRY(load_key(key_file, nullptr));
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  const size_t cipher_len = blob.size() - 1 - kNonceBytes;
  std::string payload(cipher_len - kTagBytes, '\0');
  unsigned long long payload_len = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(payload.data()), &payload_len, nullptr,
      in + 1 + kNonceBytes, cipher_len, reinterpret_cast<const unsigned char*>(entropy.data()),
      entropy.size(), in + 1, key.data());
  // Wiped before the result is looked at, so the failure path clears this copy too.
  sodium_memzero(key.data(), key.size());
  if (rc != 0) return protect_error();
  payload.resize(payload_len);
  return payload;
}

}  // namespace quillet::platform
