#pragma once
// Asset markers: named, optionally subject-bound events on an asset (an upload to
// a stock, an acceptance, a status the user set), with their time, a free JSON
// payload and the label of the stock account they concern.
//
// `QuilletSidecarMarker` is a marker as the asset's own sidecar and the catalog
// hold it; `ImsMarker` is one stored marker row read back, with the JSON text the
// row keeps; `MarkerEntry` is one marker to set on an asset.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/json/value.h"
#include "lib/result.h"

namespace quillet::models {

struct QuilletSidecarMarker {
  std::string name;
  std::optional<std::string> subject;
  std::optional<std::string> at;
  json::Value data;  // null when the marker carries none
  std::optional<std::string> account_label;

  bool operator==(const QuilletSidecarMarker&) const = default;
};
// Keys name, subject, at, data, accountLabel; absent values (a null `data`
// included) are left out, a missing `data` reads as null.
QUILLET_JSON_RECORD(QuilletSidecarMarker);

struct ImsMarker {
  std::string name;
  std::optional<std::string> subject;
  std::optional<std::string> at;
  json::Value data;
  std::optional<std::string> account_label;
  std::string raw_json;

  bool operator==(const ImsMarker&) const = default;
};
// Always all six keys (name, subject, at, data, accountLabel, rawJson), absent
// values as null.
QUILLET_JSON_RECORD(ImsMarker);

// One marker to set on one asset under a name given beside it.
struct MarkerEntry {
  std::optional<std::string> subject;
  json::Value data;
  std::optional<std::string> account_label;

  bool operator==(const MarkerEntry&) const = default;
};
QUILLET_JSON_RECORD(MarkerEntry);
// The same record where a single asset's markers are recorded.
using MarkerUpdate = MarkerEntry;

// The stored marker without its row text, as the sidecar and the rewrite take it.
QuilletSidecarMarker to_sidecar_marker(ImsMarker marker);

// The marker as one compact JSON object: `name`; `subject`, `at` only when
// present; `data` only when it is not null; `accountLabel` only when present.
// This is the `raw_json` of a marker row written by the program.
Result<std::string> serialize_asset_ims_marker(const QuilletSidecarMarker& marker);

// Two subjects name the same marker when both are absent, or both present and
// byte-equal.
bool same_marker_subject(const std::optional<std::string>& a, const std::optional<std::string>& b);

// Sets markers of one name on one asset's list, in entry order: the first marker
// with that name (byte-equal) and the entry's subject gets the time, the entry's
// data, and the entry's label when it has one (else it keeps its own); with no such
// marker a new one is appended. Markers appended for earlier entries are matched by
// later ones, so two entries with one subject leave one marker.
void upsert_marker_entries(std::vector<QuilletSidecarMarker>& markers, std::string_view name,
                           const std::vector<MarkerEntry>& entries, std::string_view at);

}  // namespace quillet::models
