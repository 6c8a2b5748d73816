/*
 * Decides whether a folder's volume is attached from the shape of its path, fstab and the kernel's
 * mount table. folder_volume_mounted starts with the root that volume_root_of derives from the
 * path alone, lets a longer fstab mount point replace it, and has volume_root_present check the
 * result. An unreadable fstab only costs those candidates. The tables are read anew on each call,
 * so an answer holds only for that moment.
 */
#include "platform/mounts.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

#include "lib/errors.h"
#include "lib/path_keys.h"
#include "lib/read_file.h"
#include "lib/text.h"

namespace quillet::platform {

namespace fs = std::filesystem;

namespace {

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string decode_octal_escapes(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    // For \040 the digits give 0, 32 and 0, which is 32, a space. A backslash without three octal
    // digits after it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                      (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

bool is_real_folder(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow a link, so a link to a folder is refused. With the error code
  // given, a missing path yields another file type rather than an exception.
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

}  // namespace

Result<std::vector<std::string>> read_mount_points(const fs::path& mountinfo) {
  std::string text;
  if (int err = read_whole_file(mountinfo, text)) return fail(path_error_text(mountinfo, err));
  std::vector<std::string> points;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i)
      if (i == 4) points.push_back(decode_octal_escapes(field));
  }
  return points;
}

fs::path volume_root_of(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const fs::path& part : path.lexically_normal()) parts.push_back(part);
  // `depth` counts path parts with "/" as the first, so /mnt/usb/a at depth 3 gives /mnt/usb,
  // while /mnt alone is too short. A trailing slash adds an empty last part: /mnt/ has three parts
  // but names no volume, hence the check on the last one.
  auto under = [&](std::initializer_list<std::string_view> prefix, size_t depth) -> std::optional<fs::path> {
    if (parts.size() < depth || parts[0] != "/") return std::nullopt;
    size_t i = 1;
    for (std::string_view p : prefix)
      if (parts[i++] != p) return std::nullopt;
    fs::path root = "/";
    for (size_t k = 1; k < depth; ++k) root /= parts[k];
    return parts[depth - 1].empty() ? std::nullopt : std::optional<fs::path>(root);
  };
  if (auto r = under({"media"}, 4)) return *r;
  if (auto r = under({"run", "media"}, 5)) return *r;
  if (auto r = under({"mnt"}, 3)) return *r;
  return "/";
}

bool volume_root_present(const fs::path& root, const fs::path& mountinfo) {
  if (!is_real_folder(root)) return false;
  if (root == "/") return true;
  Result<std::vector<std::string>> points = read_mount_points(mountinfo);
  if (!points) return false;
  const std::string text = root.native();
  // The texts must match exactly, so `root` has to come without a trailing slash.
  return std::find(points->begin(), points->end(), text) != points->end();
}

Result<std::vector<std::string>> read_fstab_mount_points(const fs::path& fstab) {
  std::string text;
  if (int err = read_whole_file(fstab, text)) return fail(path_error_text(fstab, err));
  std::vector<std::string> points;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string device, point;
    // The order of the tests matters: a blank line fails the first extraction, so front() is never
    // called on an empty string.
    if (!(fields >> device) || device.front() == '#' || !(fields >> point)) continue;
    if (point.empty() || point.front() != '/') continue;  // swap, none
    points.push_back(decode_octal_escapes(point));
  }
  return points;
}

bool folder_volume_mounted(const fs::path& folder, const MountTables& tables) {
  const fs::path normal = folder.lexically_normal();
  fs::path root = volume_root_of(normal);
  if (Result<std::vector<std::string>> listed = read_fstab_mount_points(tables.fstab)) {
    for (const std::string& point_text : *listed) {
      const std::string point = fs::path(point_text).lexically_normal().native();
      if (point == "/" || point.empty()) continue;
      std::string bare = point;
      while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
      // Both candidates lie on the folder's own path, so the longer text is the deeper one. For
      // /data/photos/a with /data and /data/photos in fstab, the root goes from / to /data/photos
      // whichever entry comes first.
      if (path_within(normal, bare) && bare.size() > root.native().size()) root = bare;
    }
  }
  return volume_root_present(root, tables.mountinfo);
}

}  // namespace quillet::platform
