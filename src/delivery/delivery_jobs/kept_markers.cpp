#include "delivery/delivery_jobs/kept_markers.h"

#include <algorithm>
#include <utility>

namespace quillet::delivery::delivery_jobs {

namespace {

bool is_kept_marker(const KeptDeliveryMarker& m, std::string_view job_id, std::string_view asset_id,
                    std::string_view name) {
  return m.job_id == job_id && m.asset_id == asset_id && m.name == name;
}

}  // namespace

std::optional<std::uint64_t> KeptDeliveryMarkers::keep(KeptDeliveryMarker marker) {
  std::lock_guard lock(mu_);
  if (std::any_of(markers_.begin(), markers_.end(), [&](const KeptDeliveryMarker& m) {
        return is_kept_marker(m, marker.job_id, marker.asset_id, marker.name);
      }))
    return std::nullopt;
  markers_.push_back(std::move(marker));
  if (writing_) return std::nullopt;
  writing_ = true;
  return ++writer_;
}

void KeptDeliveryMarkers::forget(std::string_view job_id, std::string_view asset_id, std::string_view name) {
  std::lock_guard lock(mu_);
  std::erase_if(markers_, [&](const KeptDeliveryMarker& m) { return is_kept_marker(m, job_id, asset_id, name); });
}

std::vector<KeptDeliveryMarker> KeptDeliveryMarkers::kept() const {
  std::lock_guard lock(mu_);
  return markers_;
}

void KeptDeliveryMarkers::move_to_back(std::string_view job_id, std::string_view asset_id, std::string_view name) {
  std::lock_guard lock(mu_);
  const auto found = std::find_if(markers_.begin(), markers_.end(), [&](const KeptDeliveryMarker& m) {
    return is_kept_marker(m, job_id, asset_id, name);
  });
  if (found != markers_.end()) std::rotate(found, std::next(found), markers_.end());
}

std::vector<models::ImsMarker> KeptDeliveryMarkers::markers_of(std::string_view asset_id) const {
  std::vector<models::ImsMarker> out;
  std::lock_guard lock(mu_);
  for (const KeptDeliveryMarker& m : markers_)
    if (m.asset_id == asset_id) {
      models::ImsMarker marker;
      marker.name = m.name;
      marker.subject = m.destination_id;
      marker.data = m.data;
      marker.account_label = m.account_label;
      out.push_back(std::move(marker));
    }
  return out;
}

bool KeptDeliveryMarkers::finish_if_empty(std::uint64_t writer) {
  std::lock_guard lock(mu_);
  // A writer that a newer one has followed has nothing left to do.
  if (writer != writer_) return true;
  if (!markers_.empty()) return false;
  writing_ = false;
  return true;
}

void KeptDeliveryMarkers::hold(std::uint64_t writer, std::shared_ptr<const void> hold) {
  // Let go of outside the lock: the last copy of a hold writes its row once more.
  std::shared_ptr<const void> old = std::move(hold);
  std::lock_guard lock(mu_);
  if (writer == writer_) std::swap(old, hold_);
}

}  // namespace quillet::delivery::delivery_jobs
