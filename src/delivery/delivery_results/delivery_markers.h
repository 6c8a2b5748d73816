#pragma once
// Catalog marks of delivered assets: which markers a result item calls for
// ("upload", and "submit" for a submitted asset), and recording each of them at
// most once per stock agency, with the asset's own sidecar republished so that it
// carries the same facts. Run results and receipts use it alike; every call runs
// inside the holder of the delivery-result lock.
//
// A marker of a job that the catalog refuses (a full disk, a refused write) does
// not hold its application up: its item carries the marker warning, and the marker
// is kept (delivery_jobs/kept_markers.h), counted as recorded by every reading of
// the asset's status, and written again alone (the marker with its sidecar) on the
// context's keeper timer while the program runs. Once it lands, its item's warning
// goes. What is still kept when the program leaves is the next start's re-apply's,
// which re-checks an item with the warning.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"
#include "lib/result.h"
#include "models/destination/delivery_results.h"
#include "models/destination/destination_jobs.h"
#include "models/sidecar/quillet_sidecar_document.h"
#include "models/sidecar/stock_aliases.h"

namespace quillet {
class Services;
}

namespace quillet::delivery::delivery_results {

struct DeliveryMarker {
  std::string name;  // "upload" or "submit"
  json::Value data;  // null for "upload"; an object for "submit"

  bool operator==(const DeliveryMarker&) const = default;
};

// None for an item that is not done; "upload", then "submit" for a submitted item.
// A done item without a remote: "quillet:destinationResultInvalid".
Result<std::vector<DeliveryMarker>> delivery_markers_for_item(const models::ResultItem& item);

// The agency's asset id as the submit marker's `mid`: a number when it is an
// unsigned decimal that fits 64 bits (one leading "+" allowed), else the text.
json::Value submit_marker_mid(std::string_view remote_asset_id);

// One millisecond earlier, written with three fraction digits in the time's own
// offset ("Z" for zero); none when the text does not parse or the result leaves
// the years 0000 to 9999.
std::optional<std::string> time_just_before(std::string_view text);

// Whether marker data already says what `wanted` says: for two objects, every key
// of `wanted` is in `existing` with an equal value; otherwise equal values. Numbers
// of different kinds differ (5 is not 5.0, nor "5").
bool marker_data_covers(const json::Value& existing, const json::Value& wanted);

// Whether the loaded sidecar is this asset's and holds a marker of this name whose
// subject leads to the destination, with covering data for markers other than
// "upload". Times are not compared. False without a sidecar.
bool sidecar_holds_marker(const std::optional<models::QuilletSidecarDocument>& sidecar, std::string_view asset_id,
                          std::string_view marker_name, std::string_view destination_id,
                          const models::StockAliasMap& aliases, const json::Value& data);

// The item warning of a marker that could not be recorded:
// "local_<name>_marker_not_saved".
std::string marker_not_saved_warning(std::string_view marker_name);
// A warning of that shape for any name: begins with "local_", ends with
// "_marker_not_saved".
bool is_marker_not_saved_warning(std::string_view warning);

// Records the marker unless an equivalent one of the destination is there. An
// upload is dated one millisecond before the destination's submit marker when
// there is one. With `recheck` an equivalent marker still has the asset's sidecar
// verified, and republished when it lacks the marker.
Status record_delivery_marker(Services& services, std::string_view asset_id, std::string_view destination_id,
                              std::string_view marker_name, const json::Value& data,
                              std::string_view account_label, bool recheck);
// record_delivery_marker for the job's destination and account label: refused, the
// marker is kept and written again as the header says; landed, it is no longer
// kept. The refusal is returned all the same.
Status record_job_delivery_marker(Services& services, const models::DestinationJob& job, std::string_view asset_id,
                                  const DeliveryMarker& marker, bool recheck);
// record_job_delivery_marker, re-checking when the job's item of the asset carries
// a marker warning of an earlier try.
Status apply_delivery_marker(Services& services, const models::DestinationJob& job, std::string_view asset_id,
                             const DeliveryMarker& marker);

}  // namespace quillet::delivery::delivery_results
