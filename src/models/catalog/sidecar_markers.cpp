/*
 * Maps the marker records to JSON and keeps a list of markers free of a second entry for a name
 * and subject it already holds. A stored row becomes a plain marker through to_sidecar_marker, and
 * serialize_asset_ims_marker turns a plain marker into row text. upsert_marker_entries relies on
 * same_marker_subject to decide between updating and appending.
 */
#include "models/catalog/sidecar_markers.h"

#include "lib/json/record.h"
#include "lib/json/write.h"

namespace quillet::models {

QUILLET_JSON_RECORD_DEFINE(QuilletSidecarMarker,
    field<&Self::name>("name"),
    field<&Self::subject>("subject").omit_when_none(),
    field<&Self::at>("at").omit_when_none(),
    field<&Self::data>("data").defaulted().omit_when_empty(),
    field<&Self::account_label>("accountLabel").omit_when_none());

QUILLET_JSON_RECORD_DEFINE(ImsMarker,
    field<&Self::name>("name"),
    field<&Self::subject>("subject"),
    field<&Self::at>("at"),
    field<&Self::data>("data").defaulted(),
    field<&Self::account_label>("accountLabel"),
    field<&Self::raw_json>("rawJson"));

QUILLET_JSON_RECORD_DEFINE(MarkerEntry,
    field<&Self::subject>("subject"),
    field<&Self::data>("data").defaulted(),
    field<&Self::account_label>("accountLabel"));

QuilletSidecarMarker to_sidecar_marker(ImsMarker marker) {
  // The initializer is positional and three of the members share one type, so reordering them in
  // the struct would still compile but swap their values. The row's raw_json is dropped.
  return QuilletSidecarMarker{std::move(marker.name), std::move(marker.subject), std::move(marker.at),
                              std::move(marker.data), std::move(marker.account_label)};
}

// Writes by hand the same keys in the same order as the record definition above, so a field added
// there needs a step here as well. A marker "upload" with subject "pond5" and nothing else gives
// {"name":"upload","subject":"pond5"}.
Result<std::string> serialize_asset_ims_marker(const QuilletSidecarMarker& marker) {
  json::Writer w;
  w.begin_object();
  w.key("name");
  w.string_value(marker.name);
  if (marker.subject) {
    w.key("subject");
    w.string_value(*marker.subject);
  }
  if (marker.at) {
    w.key("at");
    w.string_value(*marker.at);
  }
  // Only null is left out; an empty object or array is still written.
  if (!marker.data.is_null()) {
    w.key("data");
    w.value(marker.data);
  }
  if (marker.account_label) {
    w.key("accountLabel");
    w.string_value(*marker.account_label);
  }
  w.end_object();
  if (!w.ok()) return fail(w.error());
  return w.take();
}

bool same_marker_subject(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // Once the presence flags are equal, a set `a` implies a set `b`, so both dereferences are
  // valid. An absent subject differs from an empty one.
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

void upsert_marker_entries(std::vector<QuilletSidecarMarker>& markers, std::string_view name,
                           const std::vector<MarkerEntry>& entries, std::string_view at) {
  for (const MarkerEntry& entry : entries) {
    // The pointer is looked up afresh for each entry, because push_back below may move the
    // elements.
    QuilletSidecarMarker* found = nullptr;
    for (QuilletSidecarMarker& m : markers) {
      if (m.name == name && same_marker_subject(m.subject, entry.subject)) {
        found = &m;
        break;
      }
    }
    if (found) {
      found->at = std::string(at);
      // Data is replaced, not merged: an entry with null data clears what the marker held.
      found->data = entry.data;
      if (entry.account_label) found->account_label = entry.account_label;
    } else {
      markers.push_back(
          QuilletSidecarMarker{std::string(name), entry.subject, std::string(at), entry.data, entry.account_label});
    }
  }
}

}  // namespace quillet::models
