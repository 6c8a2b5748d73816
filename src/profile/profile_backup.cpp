#include "profile/profile_backup.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "db/migrations/migrations.h"
#include "db/sqlite.h"
#include "lib/atomic_write.h"
#include "lib/clock.h"
#include "lib/errors.h"
#include "lib/path_keys.h"
#include "lib/read_file.h"
#include "lib/sha256.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "platform/fs.h"
#include "profile/profile_fs.h"
#include "profile/profile_upgrade.h"

namespace quillet {

namespace fs = std::filesystem;
using profile_fs::upgrade_io_error;

namespace {

constexpr std::string_view kLinksRefused = "Links are not permitted in durable profile backups";
constexpr std::string_view kChangedWhileBackingUp =
    "Profile changed while backing up; close other applications";
constexpr std::string_view kChangedDuringSnapshot = "Profile changed during SQLite snapshot";

// Components of a relative path as texts; empty and "." components (a trailing
// separator, "a/./b") carry no name and are skipped.
std::vector<std::string> components_of(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const std::string& s = c.native();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

bool is_browser_profile_path(const fs::path& relative) {
  std::vector<std::string> c = components_of(relative);
  return c.size() > 2 && c[0] == "automation" && c[1] == "profiles";
}

std::string backup_name(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
  return fmt::format("{}-{}", stamp, new_uuid_v4());
}

// "IO error for operation on <path>: <system error text>", the walk's own wording.
Error walk_error(const fs::path& path, const std::error_code& ec) {
  if (path.empty()) return fail_coded(err::profileUpgrade, io_error_to_string(ec));
  return fail_coded(err::profileUpgrade, fmt::format("IO error for operation on {}: {}",
                                                  path_to_text(path), io_error_to_string(ec)));
}

Result<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return upgrade_io_error(p, ec);
  return c;
}

Status create_dirs(FileIo& io, const fs::path& dir) {
  if (std::error_code ec = io.create_folders(dir, Durability::journal)) return upgrade_io_error(dir, ec);
  return {};
}

// Flushes every folder of a freshly written tree, deepest first, so that the names
// of the copied files are on stable storage before anything relies on them.
Status fsync_tree_dirs(FileIo& io, const fs::path& root) {
  std::vector<fs::path> dirs{root};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
  }
  if (ec) return walk_error(root, ec);
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) QTRY(profile_fs::fsync_dir(io, *d));
  return {};
}

Result<Manifest::Entry> copy_profile_file(FileIo& io, const fs::path& source, const fs::path& relative,
                                          const fs::path& staging) {
  fs::path dest = staging / relative;
  QTRY(create_dirs(io, dest.parent_path()));
  FileDigest first = QTRY(sha256_file(source));
  QTRY(profile_fs::copy_file_flushed(io, source, dest));
  FileDigest copy = QTRY(sha256_file(dest));
  if (copy != first) return fail_coded(err::profileUpgrade, kChangedWhileBackingUp);
  FileDigest again = QTRY(sha256_file(source));
  if (again != first) return fail_coded(err::profileUpgrade, kChangedWhileBackingUp);
  return Manifest::Entry{path_to_text(relative), first.bytes, first.sha256};
}

// Walks the profile folder without following links. Entries a backup does not
// hold are skipped, and a skipped folder is not descended into, so nothing below an
// excluded folder is ever looked at.
Status copy_profile_tree(FileIo& io, const fs::path& dir, const fs::path& profile_dir,
                         const fs::path& canonical_profile, const fs::path& staging,
                         std::vector<Manifest::Entry>& entries) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return walk_error(dir, ec);
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    fs::path path = it->path();
    fs::path relative = path.lexically_relative(profile_dir);
    if (!include_in_profile_backup(relative)) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return walk_error(path, std::error_code(errno, std::generic_category()));
    if (S_ISLNK(st.st_mode)) {
      // Chromium keeps its singleton lock, socket and cookie in a browser profile as
      // symbolic links, and leaves them behind when it is killed. They carry no data
      // and are never followed; anywhere else a link refuses the backup.
      if (is_browser_profile_path(relative)) continue;
      return fail_coded(err::profileUpgrade, kLinksRefused);
    }
    // Sockets, pipes and devices hold no data to keep (and opening a pipe would wait
    // for a writer).
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    fs::path canonical = QTRY(canonical_of(path));
    if (!path_within(canonical, canonical_profile))
      return fail_coded(err::profileUpgrade, kLinksRefused);
    if (S_ISDIR(st.st_mode)) {
      QTRY(copy_profile_tree(io, path, profile_dir, canonical_profile, staging, entries));
      continue;
    }
    entries.push_back(QTRY(copy_profile_file(io, path, relative, staging)));
  }
  if (ec) return walk_error(dir, ec);
  return {};
}

// The catalog snapshot through SQLite's online backup; returns the entry and the
// version of the live catalog, or nothing when the profile has no catalog yet.
Result<std::optional<std::pair<Manifest::Entry, std::int64_t>>> snapshot_catalog(
    FileIo& io, const fs::path& profile_dir, const fs::path& staging) {
  fs::path live = profile_dir / "data" / "quillet.db";
  if (!platform::path_exists(live)) return std::optional<std::pair<Manifest::Entry, std::int64_t>>{};

  db::Connection source = QTRY(open_catalog_read_only(live));
  fs::path dest = staging / "data" / "quillet.db";
  QTRY(create_dirs(io, dest.parent_path()));
  Status copied = db::backup_database(source, dest, 100);
  if (!copied) return fail_coded(err::profileUpgrade, copied.error());
  // The copy inherits the live catalog's write-ahead-log mode; as a rollback-journal
  // database it stays one self-contained file, and opening it to verify or restore
  // leaves no -wal or -shm files beside it.
  {
    Result<db::Connection> snap = db::Connection::open(dest, db::OpenOptions{});
    if (!snap) return fail_coded(err::profileUpgrade, snap.error());
    Status mode = snap->exec("PRAGMA journal_mode=DELETE");
    if (!mode) return fail_coded(err::profileUpgrade, mode.error());
  }
  QTRY(profile_fs::fsync_file(io, dest));
  std::int64_t version = QTRY(db::read_user_version(source));
  FileDigest digest = QTRY(sha256_file(dest));
  source.close();
  return std::optional<std::pair<Manifest::Entry, std::int64_t>>(
      std::pair{Manifest::Entry{std::string(kBackupCatalogPath), digest.bytes, digest.sha256},
                version});
}

}  // namespace

std::string_view app_version_text() { return QUILLET_VERSION; }

Result<FileDigest> sha256_file(const fs::path& path) {
  // A manifest entry that names a pipe in a tampered backup reads as empty (and so
  // mismatches) instead of waiting forever for a writer.
  Sha256 hash;
  std::uint64_t total = 0;
  int err = read_file_blocks(path, [&](const char* data, std::size_t size) {
    hash.update(data, size);
    total += size;
  });
  if (err) return upgrade_io_error(path, err);
  std::optional<Sha256Digest> digest = hash.finish();
  if (!digest) return fail_coded(err::profileUpgrade, "SHA-256 is not available");
  return FileDigest{total, hex_lower(*digest)};
}

bool include_in_profile_backup(const fs::path& relative) {
  std::vector<std::string> c = components_of(relative);
  if (c.empty()) return false;
  const std::string& first = c[0];
  auto second_is = [&](std::string_view name) { return c.size() > 1 && c[1] == name; };
  if (first == "cache" || first == "backups") return false;
  if (first == "cloud" && second_is("downloads")) return false;
  if (first == "automation" && second_is("browser-runs")) return false;
  if (first == ".profile.lock" || first == "release-backups" || first == "upgrade-pending.json")
    return false;
  for (const auto& part : c)
    if (part == "diagnostics") return false;
  if (first == "automation" && second_is("profiles")) return c.size() <= 5;
  const std::string& name = c.back();
  if (name == "quillet.db" || name == "quillet.db-wal" || name == "quillet.db-shm" ||
      name == "quillet.db-journal")
    return false;
  return true;
}

Result<fs::path> safe_backup_path(std::string_view text) {
  auto unsafe = [] { return fail_coded(err::profileUpgrade, "Unsafe backup path"); };
  if (text.empty() || text.front() == '/' || text.find('\0') != std::string_view::npos)
    return unsafe();
  fs::path out;
  size_t start = 0;
  bool any = false;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    std::string_view part =
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "." || part == "..") return unsafe();
    if (!part.empty()) {
      out /= fs::path(std::string(part));
      any = true;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!any) return unsafe();
  return out;
}

Result<fs::path> backup_profile(FileIo& io, const fs::path& profile_dir, const Clock& clock) {
  std::string name = backup_name(clock.now());
  fs::path backups = profile_dir / "backups";
  fs::path staging = backups / (".preparing-" + name);
  fs::path final_dir = backups / name;
  QTRY(create_dirs(io, staging));

  fs::path canonical_profile = QTRY(canonical_of(profile_dir));

  std::vector<Manifest::Entry> entries;
  QTRY(copy_profile_tree(io, profile_dir, profile_dir, canonical_profile, staging, entries));

  auto snapshot = QTRY(snapshot_catalog(io, profile_dir, staging));
  std::optional<std::int64_t> database_version;
  if (snapshot) {
    entries.push_back(std::move(snapshot->first));
    database_version = snapshot->second;
  }

  std::sort(entries.begin(), entries.end(),
            [](const Manifest::Entry& a, const Manifest::Entry& b) { return a.path < b.path; });

  // Files copied before the snapshot must still be what the manifest will say.
  for (const Manifest::Entry& e : entries) {
    if (e.path == kBackupCatalogPath) continue;
    fs::path rel = QTRY(safe_backup_path(e.path));
    FileDigest now = QTRY(sha256_file(profile_dir / rel));
    if (now.bytes != e.bytes || now.sha256 != e.sha256)
      return fail_coded(err::profileUpgrade, kChangedDuringSnapshot);
  }

  Manifest manifest;
  manifest.format_version = 1;
  manifest.app_version = std::string(app_version_text());
  manifest.database_version = database_version;
  manifest.entries = std::move(entries);
  std::string text = QTRY(write_backup_manifest(manifest));
  QTRY(write_file_atomic(io, staging / kManifestFileName, text, kUmaskFileMode));
  QTRY(fsync_tree_dirs(io, staging));

  QTRY(verify_profile_backup(staging));

  if (int err = io.rename(staging, final_dir, Durability::journal)) return upgrade_io_error(staging, err);
  QTRY(profile_fs::fsync_dir(io, backups));
  return final_dir;
}

Result<Manifest> verify_profile_backup(const fs::path& backup_dir) {
  fs::path manifest_path = backup_dir / kManifestFileName;
  std::string text;
  if (int err = read_whole_file(manifest_path, text))
    return upgrade_io_error(manifest_path, err);
  Result<Manifest> parsed = read_backup_manifest(text);
  if (!parsed) return fail_coded(err::profileUpgrade, parsed.error());
  Manifest manifest = std::move(parsed).value();
  if (manifest.format_version != 1) return fail_code_only(err::profileNewer);

  fs::path canonical_backup = QTRY(canonical_of(backup_dir));
  // Linux file names are case-sensitive: two entries collide only when they name
  // the very same path, so the duplicate test compares the texts exactly.
  std::set<std::string> seen;
  for (const Manifest::Entry& e : manifest.entries) {
    fs::path rel = QTRY(safe_backup_path(e.path));
    if (!include_in_profile_backup(rel) && e.path != kBackupCatalogPath)
      return fail_coded(err::profileUpgrade, "Unexpected backup file");
    if (!seen.insert(rel.native()).second)
      return fail_coded(err::profileUpgrade, "Duplicate backup file");
    fs::path joined = backup_dir / rel;
    fs::path canonical = QTRY(canonical_of(joined));
    if (!path_within(canonical, canonical_backup))
      return fail_coded(err::profileUpgrade, "Backup path escapes snapshot");
    FileDigest digest = QTRY(sha256_file(joined));
    if (digest.bytes != e.bytes || digest.sha256 != e.sha256)
      return fail_coded(err::profileUpgrade, "Backup hash mismatch");
  }

  const bool has_catalog = seen.count(std::string(kBackupCatalogPath)) > 0;
  if (has_catalog != manifest.database_version.has_value())
    return fail_coded(err::profileUpgrade, "Backup database declaration mismatch");

  if (manifest.database_version) {
    db::Connection conn = QTRY(open_catalog_read_only(backup_dir / "data" / "quillet.db"));
    std::int64_t version = QTRY(db::read_user_version(conn));
    if (version != *manifest.database_version)
      return fail_coded(err::profileUpgrade, "Backup version mismatch");
    QTRY(db::inspect_catalog(conn, true));
  }

  if (seen.count(std::string(kSettingsFileName))) {
    fs::path settings = backup_dir / kSettingsFileName;
    std::string content;
    if (int err = read_whole_file(settings, content))
      return upgrade_io_error(settings, err);
    QTRY(read_settings_format_version(content));
  }
  return manifest;
}

}  // namespace quillet
