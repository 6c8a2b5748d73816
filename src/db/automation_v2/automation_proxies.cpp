#include "db/automation_v2/automation_proxies.h"

#include <fmt/format.h>

#include "db/repository/job_rows.h"
#include "db/repository/row_reader.h"
#include "lib/text.h"

namespace quillet::db {

namespace {

constexpr std::string_view kSelectProxy =
    "SELECT id, asset_id, source_size, source_modified_at_utc, asset_type, profile_version, identity_token, "
    "proxy_path, proxy_size, state, created_at_utc, last_used_at_utc, error FROM automation_proxies";

}  // namespace

namespace {
// Where the proxy selects list their columns.
namespace proxy_col {
enum : int {
  kId = 0,
  kAssetId = 1,
  kSourceSize = 2,
  kSourceModifiedAtUtc = 3,
  kAssetType = 4,
  kProfileVersion = 5,
  kIdentityToken = 6,
  kProxyPath = 7,
  kProxySize = 8,
  kState = 9,
  kCreatedAtUtc = 10,
  kLastUsedAtUtc = 11,
  kError = 12,
};
}  // namespace proxy_col
}  // namespace

Result<AutomationProxy> map_automation_proxy_row(const Statement& row) {
  AutomationProxy p;
  p.id = QTRY(rows::text(row, proxy_col::kId));
  p.asset_id = QTRY(rows::text(row, proxy_col::kAssetId));
  p.source_size = QTRY(rows::int64(row, proxy_col::kSourceSize));
  p.source_modified_at_utc = QTRY(rows::text(row, proxy_col::kSourceModifiedAtUtc));
  p.asset_type = QTRY(rows::asset_type(row, proxy_col::kAssetType));
  p.profile_version = QTRY(rows::int64(row, proxy_col::kProfileVersion));
  p.identity_token = QTRY(rows::text(row, proxy_col::kIdentityToken));
  p.proxy_path = QTRY(rows::text(row, proxy_col::kProxyPath));
  p.proxy_size = QTRY(rows::int64(row, proxy_col::kProxySize));
  p.state = QTRY(rows::text(row, proxy_col::kState));
  p.created_at_utc = QTRY(rows::text(row, proxy_col::kCreatedAtUtc));
  p.last_used_at_utc = QTRY(rows::text(row, proxy_col::kLastUsedAtUtc));
  p.error = QTRY(rows::opt_text(row, proxy_col::kError));
  return p;
}

Result<std::optional<AutomationProxy>> find_automation_proxy(Catalog catalog, std::string_view asset_id,
                                                             std::int64_t source_size,
                                                             std::string_view source_modified_at,
                                                             models::AssetType asset_type,
                                                             std::int64_t profile_version) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare(fmt::format(
      "{} WHERE asset_id=?1 AND source_size=?2 AND source_modified_at_utc=?3 AND asset_type=?4 AND profile_version=?5",
      kSelectProxy)));
  QTRY(st.bind_all(asset_id, source_size, source_modified_at, asset_type_code(asset_type), profile_version));
  return rows::first<AutomationProxy>(st, map_automation_proxy_row);
}

Status touch_automation_proxy(Catalog catalog, std::string_view id) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute("UPDATE automation_proxies SET last_used_at_utc=?2 WHERE id=?1", id, catalog_timestamp(catalog.clock().now()));
}

Status delete_automation_proxy(Catalog catalog, std::string_view id) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute("DELETE FROM automation_proxies WHERE id=?1", id);
}

Status upsert_automation_proxy(Catalog catalog, const AutomationProxy& p) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute(
      "INSERT INTO automation_proxies(id, asset_id, source_size, source_modified_at_utc, asset_type, profile_version, "
      "identity_token, proxy_path, proxy_size, state, created_at_utc, last_used_at_utc, error) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
      "ON CONFLICT(id) DO UPDATE SET proxy_path=excluded.proxy_path, proxy_size=excluded.proxy_size, "
      "state=excluded.state, last_used_at_utc=excluded.last_used_at_utc, error=excluded.error",
      p.id, p.asset_id, p.source_size, p.source_modified_at_utc, asset_type_code(p.asset_type), p.profile_version,
      p.identity_token, p.proxy_path, p.proxy_size, p.state, p.created_at_utc, p.last_used_at_utc, p.error);
}

Result<std::vector<AutomationProxy>> list_automation_proxies_lru(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare(fmt::format("{} ORDER BY last_used_at_utc ASC", kSelectProxy)));
  return rows::collect<AutomationProxy>(st, map_automation_proxy_row);
}

Result<std::unordered_set<std::string>> list_active_proxy_paths(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare(
      "SELECT DISTINCT i.proxy_path FROM automation_job_items i JOIN automation_jobs j ON j.id=i.job_id "
      "WHERE i.proxy_path IS NOT NULL AND j.state IN ('queued','preparing','running','cancelling')"));
  std::unordered_set<std::string> out;
  for (std::string& path : QTRY(rows::text_list(st))) out.insert(std::move(path));
  return out;
}

}  // namespace quillet::db
