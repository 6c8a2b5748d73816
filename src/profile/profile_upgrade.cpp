#include "profile/profile_upgrade.h"

#include <errno.h>

#include "db/migrations/migrations.h"
#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "lib/json/write.h"
#include "lib/text.h"
#include "models/sidecar/quillet_sidecar_document.h"
#include "platform/fs.h"
#include "profile/profile_fs.h"

namespace quillet {

namespace fs = std::filesystem;
using profile_fs::upgrade_io_error;

namespace {

// Every asset's own sidecar ("<full path without extension>.quillet") must not come
// from a newer program.
Status check_asset_sidecars(db::Connection& conn) {
  Result<db::Statement> st = conn.prepare("SELECT full_path FROM assets");
  if (!st) return fail_coded(err::profileUpgrade, st.error());
  for (;;) {
    Result<bool> row = st->step();
    if (!row) return fail_coded(err::profileUpgrade, row.error());
    if (!*row) break;
    fs::path sidecar(st->column_text(0));
    sidecar.replace_extension("quillet");
    if (platform::is_plain_file(sidecar)) QTRY(check_sidecar_file_version(sidecar));
  }
  return {};
}

}  // namespace


constexpr int kReadOnlyBusyTimeoutMs = 5000;

Result<db::Connection> open_catalog_read_only(const fs::path& catalog) {
  db::OpenOptions options;
  options.read_only = true;
  options.create = false;
  Result<db::Connection> conn = db::Connection::open(catalog, options);
  if (!conn) return fail_coded(err::profileUpgrade, conn.error());
  // A reader is shut out while another connection folds its log back in as it closes;
  // that lasts moments, and failing the start for it would send the user to a backup.
  if (Status st = conn->set_busy_timeout(kReadOnlyBusyTimeoutMs); !st) return fail_coded(err::profileUpgrade, st.error());
  return conn;
}

Status check_sidecar_file_version(const fs::path& sidecar) {
  std::string text;
  if (int err = read_whole_file(sidecar, text))
    return fail(coded_error_io(err::profileUpgrade, err));
  return models::reject_newer_sidecar_version(sidecar, text);
}

Result<bool> check_profile_upgrade(const fs::path& profile_dir, bool strict) {
  fs::path marker = profile_dir / kUpgradeMarkerFileName;
  if (platform::path_exists(marker))
    return fail_coded(err::profileUpgrade,
                      "An interrupted upgrade requires verified backup recovery: " +
                          path_to_text(marker));

  bool settings_need_upgrade = false;
  fs::path settings = profile_dir / kSettingsFileName;
  if (platform::is_plain_file(settings)) {
    std::string text;
    if (int err = read_whole_file(settings, text))
      return fail(coded_error_io(err::profileUpgrade, err));
    settings_need_upgrade = QTRY(read_settings_format_version(text)) == 0;
  }

  fs::path catalog = profile_dir / "data" / "quillet.db";
  if (!platform::path_exists(catalog)) return true;

  db::Connection conn = QTRY(open_catalog_read_only(catalog));
  db::CatalogState state = QTRY(db::inspect_catalog(conn, strict));
  using Kind = db::CatalogState::Kind;
  bool check_sidecars = state.kind != Kind::Empty &&
                        (strict || settings_need_upgrade || state.kind == Kind::UnversionedBaseline ||
                         (state.kind == Kind::Older && state.version == 1));
  if (check_sidecars) QTRY(check_asset_sidecars(conn));
  return state.kind != Kind::Current || settings_need_upgrade;
}

Status write_upgrade_marker(FileIo& io, const fs::path& profile_dir, const fs::path& backup_dir) {
  json::Writer w;
  w.begin_object();
  w.key("formatVersion");
  w.uint_value(1);
  w.key("backup");
  w.string_value(path_to_text(backup_dir));
  w.key("targetSchema");
  w.int_value(kCatalogSchemaVersion);
  w.key("targetSettings");
  w.int_value(kSettingsFormatVersion);
  w.end_object();
  if (!w.ok()) return fail_coded(err::profileUpgrade, w.error());
  return write_file_atomic(io, profile_dir / kUpgradeMarkerFileName, w.str(), kUmaskFileMode);
}

}  // namespace quillet
