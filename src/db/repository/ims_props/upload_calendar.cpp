#include "db/repository/ims_props/upload_calendar.h"

#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "db/repository/assets/catalog_snapshot.h"
#include "db/repository/definitions.h"
#include "db/repository/ims_props/asset_markers.h"
#include "lib/text.h"
#include "models/catalog/marker_time.h"
#include "models/sidecar/stock_aliases.h"

namespace quillet::db {

using models::UploadCalendar;
using models::UploadCalendarEvent;
using models::UploadMarkerKind;

namespace {

// Milliseconds since the epoch, the fraction cut to whole milliseconds.
std::int64_t epoch_millis(const models::Instant& t) { return t.seconds * 1000 + t.nanos / 1'000'000; }

struct EventKey {
  std::uint32_t asset, stock;
  std::uint8_t kind;
  std::int64_t at;
  bool operator==(const EventKey&) const = default;
};
struct EventKeyHash {
  std::size_t operator()(const EventKey& k) const {
    std::size_t h = std::hash<std::int64_t>()(k.at);
    h = h * 1'000'003 ^ k.asset;
    h = h * 1'000'003 ^ k.stock;
    return h * 31 ^ k.kind;
  }
};

}  // namespace

Result<UploadCalendar> build_upload_calendar(Catalog catalog, const std::vector<std::string>& roots) {
  std::unordered_map<std::string, models::AssetType> types;
  for (const models::Asset& a : QTRY(load_catalog_records(catalog, roots))) types.emplace(a.id, a.asset_type);
  const std::vector<UploadMarkerRow> markers = QTRY(list_upload_markers(catalog));
  const models::StockAliasMap aliases = models::build_stock_alias_map(QTRY(get_stock_definitions(catalog)));

  UploadCalendar calendar;
  models::StringInterner stocks, accounts;
  std::unordered_map<std::string_view, std::uint32_t> asset_index;
  std::unordered_set<EventKey, EventKeyHash> seen;
  for (const UploadMarkerRow& m : markers) {
    auto type = types.find(m.asset_id);
    if (type == types.end()) continue;
    const std::optional<UploadMarkerKind> kind = models::stock_upload_kind(m.marker_name, m.subject);
    if (!kind) continue;
    std::optional<models::Instant> instant;
    if (m.at) instant = models::parse_rfc3339(trim_unicode_whitespace(*m.at));
    if (!instant) {
      ++calendar.undated;
      continue;
    }
    const std::int64_t at = epoch_millis(*instant);
    const std::uint32_t stock = intern_string_index(stocks, models::canonical_stock_name(aliases, *m.subject));
    auto [asset_it, new_asset] =
        asset_index.try_emplace(type->first, static_cast<std::uint32_t>(calendar.asset_types.size()));
    if (new_asset) calendar.asset_types.push_back(type->second);
    const std::uint32_t asset = asset_it->second;
    if (!seen.insert(EventKey{asset, stock, static_cast<std::uint8_t>(*kind), at}).second) continue;
    std::int32_t account = -1;
    if (m.account_label) {
      const std::string label = trim_unicode_whitespace(*m.account_label);
      if (!label.empty()) account = static_cast<std::int32_t>(intern_string_index(accounts, label));
    }
    calendar.events.push_back(UploadCalendarEvent{at, stock, static_cast<std::uint8_t>(*kind), asset, account});
  }
  calendar.stocks = std::move(stocks.texts);
  calendar.accounts = std::move(accounts.texts);
  return calendar;
}

}  // namespace quillet::db
