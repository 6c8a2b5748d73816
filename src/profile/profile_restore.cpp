#include "profile/profile_restore.h"

#include <set>

#include "db/migrations/migrations.h"
#include "db/sqlite.h"
#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "lib/uuid.h"
#include "platform/fs.h"
#include "profile/profile_backup.h"
#include "profile/profile_fs.h"
#include "profile/profile_lock.h"
#include "profile/profile_upgrade.h"

namespace quillet {

namespace fs = std::filesystem;
using profile_fs::upgrade_io_error;

namespace {

// A delivery in flight when the backup was taken must not resume by itself in the
// restored profile: the queue is paused and every unfinished job and item is marked
// with the bare code for the user to inspect.
Status mark_for_inspection(FileIo& io, db::Connection& conn) {
  const std::string_view code = err::profile_restored_requires_inspection.text();
  db::Transaction tx = QTRY(db::Transaction::begin(conn, db::TransactionMode::Immediate));
  QTRY(conn.exec("UPDATE destination_queue_control SET paused=1 WHERE id=1"));
  QTRY(conn.execute("UPDATE destination_jobs SET state='interrupted', error=?1 WHERE state IN "
                    "('queued','starting','running','cancelling','waiting_for_user','result_pending')",
                    code));
  QTRY(conn.execute("UPDATE destination_job_items SET state='failed', errors_json=json_array(?1) "
                    "WHERE job_id IN (SELECT id FROM destination_jobs WHERE error=?1)",
                    code));
  QTRY(conn.execute("UPDATE direct_transfer_job_items SET state='failed_uncertain', error=?1 "
                    "WHERE job_id IN (SELECT id FROM direct_transfer_jobs WHERE state IN ('queued','running'))",
                    code));
  QTRY(conn.execute("UPDATE direct_transfer_jobs SET state='failed', error=?1 WHERE state IN ('queued','running')",
                    code));
  return io.commit([&tx] { return tx.commit(); });
}

// "<stem>.restore-<uuid>.tmp" beside the destination.
fs::path restore_temp_path(const fs::path& dest) {
  fs::path tmp = dest;
  tmp.replace_extension("restore-" + new_uuid_v4() + ".tmp");
  return tmp;
}

Status ensure_target_empty(const fs::path& target) {
  if (!platform::path_exists(target)) return {};
  std::error_code ec;
  fs::directory_iterator it(target, ec);
  if (ec) return upgrade_io_error(target, ec);
  if (it != fs::directory_iterator())
    return fail_coded(err::profileUpgrade, "Recovery target must be empty");
  return {};
}

Status restore_file(FileIo& io, const fs::path& backup_dir, const Manifest::Entry& entry,
                    const fs::path& target, std::set<fs::path>& touched_dirs) {
  fs::path rel = QTRY(safe_backup_path(entry.path));
  fs::path dest = target / rel;
  std::error_code ec = io.create_folders(dest.parent_path(), Durability::journal);
  if (ec) return upgrade_io_error(dest.parent_path(), ec);
  fs::path tmp = restore_temp_path(dest);
  QTRY(profile_fs::copy_file_flushed(io, backup_dir / rel, tmp));
  FileDigest digest = QTRY(sha256_file(tmp));
  if (digest.bytes != entry.bytes || digest.sha256 != entry.sha256)
    return fail_coded(err::profileUpgrade, "Backup changed during restoration");
  if (int err = io.rename(tmp, dest, Durability::journal)) return upgrade_io_error(tmp, err);
  // The folders between the target and the file; `rel` holds plain names only.
  fs::path d = target;
  for (const fs::path& part : rel.parent_path()) touched_dirs.insert(d /= part);
  return {};
}

// Marks the restored catalog's unfinished deliveries. A catalog that has no tables
// (an empty file from a profile that was never opened) has nothing to mark; running
// the updates on it would fail and leave the target refused for good.
Status mark_restored_deliveries(FileIo& io, const fs::path& catalog) {
  Result<db::Connection> opened = db::Connection::open(catalog, db::OpenOptions{});
  if (!opened) return fail_coded(err::profileUpgrade, opened.error());
  db::Connection conn = std::move(opened).value();
  db::CatalogState state = QTRY(db::inspect_catalog(conn, false));
  if (state.kind == db::CatalogState::Kind::Empty) return {};
  Status ran = mark_for_inspection(io, conn);
  if (!ran) return fail_coded(err::profileUpgrade, ran.error());
  return {};
}

}  // namespace

Status restore_profile_backup(FileIo& io, const fs::path& backup_dir, const fs::path& target_dir) {
  Manifest manifest = QTRY(verify_profile_backup(backup_dir));
  QTRY(ensure_target_empty(target_dir));
  ProfileLock lock = QTRY(lock_profile(io, target_dir));

  fs::path marker = target_dir / kUpgradeMarkerFileName;
  QTRY(write_file_atomic(io, marker, kRestoreMarker, kUmaskFileMode));

  std::set<fs::path> touched_dirs;
  for (const Manifest::Entry& entry : manifest.entries)
    QTRY(restore_file(io, backup_dir, entry, target_dir, touched_dirs));

  fs::path catalog = target_dir / "data" / "quillet.db";
  if (platform::path_exists(catalog)) QTRY(mark_restored_deliveries(io, catalog));

  // Every restored name must be on stable storage before the marker goes.
  for (auto d = touched_dirs.rbegin(); d != touched_dirs.rend(); ++d)
    QTRY(profile_fs::fsync_dir(io, *d));
  QTRY(profile_fs::fsync_dir(io, target_dir));
  if (int err = io.remove(marker, Durability::journal)) return upgrade_io_error(marker, err);
  QTRY(profile_fs::fsync_dir(io, target_dir));
  lock.release();
  return {};
}

}  // namespace quillet
