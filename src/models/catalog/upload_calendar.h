#pragma once
// The upload calendar: when the assets under some root folders were uploaded to,
// submitted to, accepted by or rejected by which stock, under which account. A
// compact form for the front end: shared tables of stock names, account labels and
// asset types, and one small array of numbers per dated event. No day grouping
// and no time zone: every event holds its instant in UTC milliseconds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/json/record_decl.h"
#include "models/catalog/asset.h"

namespace quillet::models {

enum class UploadMarkerKind : std::uint8_t { Upload = 0, Submit = 1, Accept = 2, Reject = 3 };

// Written as [at, stock, kind, asset, account].
struct UploadCalendarEvent {
  std::int64_t at = 0;         // milliseconds since 1970-01-01T00:00:00Z
  std::uint32_t stock = 0;     // index into `stocks`
  std::uint8_t kind = 0;       // UploadMarkerKind
  std::uint32_t asset = 0;     // index into `assetTypes`
  std::int32_t account = -1;   // index into `accounts`, -1 without a label

  bool operator==(const UploadCalendarEvent&) const = default;
};
QUILLET_JSON_RECORD(UploadCalendarEvent);

struct UploadCalendar {
  std::vector<std::string> stocks;     // in order of first occurrence
  std::vector<std::string> accounts;   // trimmed, in order of first occurrence
  std::vector<AssetType> asset_types;  // one per asset with an event
  std::vector<UploadCalendarEvent> events;
  std::uint32_t undated = 0;  // markers that would count but have no usable time

  bool operator==(const UploadCalendar&) const = default;
};
QUILLET_JSON_RECORD(UploadCalendar);

// The kind of a marker that records a stock upload: its name is exactly "upload",
// "submit", "accept" or "reject" and its subject (the stock) is present and not
// blank. None for any other marker.
std::optional<UploadMarkerKind> stock_upload_kind(std::string_view name, const std::optional<std::string>& subject);

// Distinct texts in order of first appearance, each with its index.
struct StringInterner {
  std::vector<std::string> texts;
  std::unordered_map<std::string, std::uint32_t> index;
};

// The index of the text, appended first when new.
std::uint32_t intern_string_index(StringInterner& interner, std::string_view text);

}  // namespace quillet::models
