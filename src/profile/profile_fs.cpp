#include "profile/profile_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include "lib/errors.h"
#include "lib/text.h"

namespace quillet::profile_fs {

std::string io_detail(const std::filesystem::path& path, int os_error) {
  return fmt::format("{}: {}", path_to_text(path), io_error_to_string(os_error));
}

std::string io_detail(const std::filesystem::path& path, const std::error_code& ec) {
  return fmt::format("{}: {}", path_to_text(path), io_error_to_string(ec));
}

Error upgrade_io_error(const std::filesystem::path& path, int os_error) {
  return fail_coded(err::profileUpgrade, io_detail(path, os_error));
}

Error upgrade_io_error(const std::filesystem::path& path, const std::error_code& ec) {
  return fail_coded(err::profileUpgrade, io_detail(path, ec));
}

namespace {

Status fsync_path(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return upgrade_io_error(path, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return upgrade_io_error(path, err);
  return {};
}

}  // namespace


// A read-only descriptor is enough for fsync on Linux. Opening for writing would fail
// for a file whose mode forbids writing, and a copy keeps its source's mode, so a
// single read-only file in a profile would make every backup and restore fail.
Status fsync_file(const std::filesystem::path& path) { return fsync_path(path, O_RDONLY); }

Status fsync_dir(const std::filesystem::path& dir) {
  return fsync_path(dir, O_RDONLY | O_DIRECTORY);
}

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  // sodium_init is idempotent and thread-safe; randombytes works without it on
  // Linux, but calling it keeps the generator choice deterministic.
  static const int init = sodium_init();
  (void)init;
  randombytes_buf(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex;
  hex.reserve(36);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
    hex.push_back(kDigits[b[i] >> 4]);
    hex.push_back(kDigits[b[i] & 0x0F]);
  }
  return hex;
}

bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    // A trailing separator yields an empty last component: it matches anything.
    if (o->empty() && std::next(o) == outer.end()) break;
    if (i == inner.end() || *i != *o) return false;
    ++i;
  }
  return true;
}

}  // namespace quillet::profile_fs
