#pragma once
// The delivery markers of delivered assets that the catalog refused to record when
// a result or a receipt was applied, kept while they are written again
// (delivery_results/delivery_markers.h). The agency holds each such asset all the
// same: until its marker lands, the asset counts as holding it wherever delivery
// reads an asset's markers (asset_marker_status), so that no new job sends it
// again. One store per service context (Services::shared); a marker is kept once
// per job, asset and name. The store's lock is held only over its own records.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"
#include "models/catalog/sidecar_markers.h"

namespace quillet::delivery::delivery_jobs {

struct KeptDeliveryMarker {
  std::string job_id;
  std::string asset_id;
  std::string destination_id;
  std::string name;  // "upload" or "submit"
  json::Value data;
  std::string account_label;
};

class KeptDeliveryMarkers {
 public:
  // Keeps the marker unless it is kept already. A number when the writer of the
  // kept markers is to be started for it (none is at work): that writer's own.
  std::optional<std::uint64_t> keep(KeptDeliveryMarker marker);
  // The marker of the job and asset is no longer kept (it landed).
  void forget(std::string_view job_id, std::string_view asset_id, std::string_view name);
  // The markers kept, oldest first.
  std::vector<KeptDeliveryMarker> kept() const;
  // The one kept first goes last: it was refused again.
  void move_to_back(std::string_view job_id, std::string_view asset_id, std::string_view name);
  // The asset's kept markers as catalog markers: their names, the destinations as
  // subjects.
  std::vector<models::ImsMarker> markers_of(std::string_view asset_id) const;

  // The writer numbered `writer` ends once nothing is kept: true then (and for a
  // writer that a newer one has followed), and a new marker starts the next one.
  bool finish_if_empty(std::uint64_t writer);
  // What keeps the writer's retries going: kept until the next writer's comes (a
  // writer's hold outlives its work by that much).
  void hold(std::uint64_t writer, std::shared_ptr<const void> hold);

 private:
  mutable std::mutex mu_;
  std::vector<KeptDeliveryMarker> markers_;
  bool writing_ = false;
  std::uint64_t writer_ = 0;
  std::shared_ptr<const void> hold_;
};

}  // namespace quillet::delivery::delivery_jobs
