#include "delivery/delivery_results/delivery_markers.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "db/destination/destination_job_state.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/definitions.h"
#include "db/repository/ims_props/asset_markers.h"
#include "delivery/delivery_jobs/kept_markers.h"
#include "delivery/delivery_results/receipt_store.h"
#include "delivery/delivery_results/result_rules.h"
#include "lib/error_codes.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "models/catalog/marker_time.h"
#include "services/run_keeper.h"
#include "services/services.h"
#include "sidecars/quillet_sidecar/sidecar_catalog_edits.h"
#include "sidecars/quillet_sidecar/sidecar_services.h"

namespace quillet::delivery::delivery_results {

namespace {

constexpr std::string_view kWarningPrefix = "local_";
constexpr std::string_view kWarningSuffix = "_marker_not_saved";

bool subject_leads_to(const std::optional<std::string>& subject, std::string_view destination_id,
                      const models::StockAliasMap& aliases) {
  return subject && models::canonical_stock_name(aliases, *subject) == destination_id;
}

// Same name, the destination's, covering data (not for uploads).
bool marker_matches(std::string_view name, const std::optional<std::string>& subject, const json::Value& data,
                    std::string_view marker_name, std::string_view destination_id,
                    const models::StockAliasMap& aliases, const json::Value& wanted) {
  if (name != marker_name || !subject_leads_to(subject, destination_id, aliases)) return false;
  return marker_name == "upload" || marker_data_covers(data, wanted);
}

// At most this many kept markers land in one try (each a catalog commit and a
// sidecar written through): a try holds the keeper's lock of its cache rows, which
// a run's proxy rows wait on, and the delivery-result lock, which every delivery's
// result application waits on, so a thousand of them landing must not hold those
// for seconds.
constexpr std::size_t kKeptMarkersPerTry = 16;

// What a try of the kept markers answers while some stay kept: the keeper tries
// again. Nothing reads it.
Error kept_markers_not_saved() { return fail_code_only(err::destinationReceiptNotSaved); }

// The kept marker recorded, sidecar and all, then its item's warning taken out.
Status land_kept_marker(Services& services, const delivery_jobs::KeptDeliveryMarker& m) {
  if (Status recorded =
          record_delivery_marker(services, m.asset_id, m.destination_id, m.name, m.data, m.account_label, true);
      !recorded) {
    // An asset taken out of the catalog meanwhile has nothing left to mark.
    if (Result<std::optional<models::Asset>> asset = db::load_asset(services.catalog(), m.asset_id); asset && !*asset)
      return {};
    return recorded;
  }
  QTRY(db::drop_destination_item_warning(services.catalog(), m.job_id, m.asset_id, marker_not_saved_warning(m.name)));
  return {};
}

// One try of the writer numbered `writer`: each kept marker in turn, oldest first,
// until one is refused (it goes last: the catalog most likely refuses the others
// too, and one that never lands holds no other up). Lands nothing while a delivery
// application holds the lock, nor once the program is leaving.
Result<bool> write_kept_markers(Services& services, delivery_jobs::KeptDeliveryMarkers& kept, std::mutex& result_lock,
                                std::uint64_t writer) {
  // The store may be going with the context: it is not touched.
  if (services.exiting()) return kept_markers_not_saved();
  // Tried under the keeper's lock of its cache rows: never waited for.
  std::unique_lock lock(result_lock, std::try_to_lock);
  if (!lock.owns_lock()) return kept_markers_not_saved();
  std::size_t landed = 0;
  for (const delivery_jobs::KeptDeliveryMarker& m : kept.kept()) {
    if (landed == kKeptMarkersPerTry) return kept_markers_not_saved();
    if (Status written = land_kept_marker(services, m); !written) {
      kept.move_to_back(m.job_id, m.asset_id, m.name);
      return written.take_error();
    }
    kept.forget(m.job_id, m.asset_id, m.name);
    ++landed;
  }
  if (!kept.finish_if_empty(writer)) return kept_markers_not_saved();
  return true;
}

// The writer's kept row, handed to the keeper from a task of its own: a marker is
// kept inside a delivery application, which holds the delivery-result lock that the
// row's first write, made at once in the caller's thread, takes.
void start_kept_marker_writer(Services& services, std::uint64_t writer) {
  services.task_pool().post(
      [&services, writer] {
        delivery_jobs::KeptDeliveryMarkers& kept = services.shared<delivery_jobs::KeptDeliveryMarkers>();
        std::mutex& result_lock = delivery_result_lock(services);
        std::shared_ptr<const void> hold = services.run_keeper().cache_row(
            [&services, &kept, &result_lock, writer] { return write_kept_markers(services, kept, result_lock, writer); },
            nullptr);
        kept.hold(writer, std::move(hold));
      },
      "kept delivery markers");
}

}  // namespace

Result<std::vector<DeliveryMarker>> delivery_markers_for_item(const models::ResultItem& item) {
  std::vector<DeliveryMarker> markers;
  if (!is_done_item_state(item.state)) return markers;
  if (!item.remote) return fail_code_only(err::destinationResultInvalid);
  markers.push_back({"upload", json::Value()});
  if (item.state == "submitted") {
    json::Object data;
    if (item.remote->asset_id) data.insert("mid", submit_marker_mid(*item.remote->asset_id));
    if (item.remote->asset_uuid) data.insert("muuid", json::Value(*item.remote->asset_uuid));
    markers.push_back({"submit", json::Value(std::move(data))});
  }
  return markers;
}

json::Value submit_marker_mid(std::string_view remote_asset_id) {
  std::string_view digits = remote_asset_id;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const bool all_digits =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  std::uint64_t number = 0;
  if (all_digits) {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec == std::errc() && end == digits.data() + digits.size()) return json::Value(number);
  }
  return json::Value(std::string(remote_asset_id));
}

std::optional<std::string> time_just_before(std::string_view text) {
  using namespace std::chrono;
  const std::optional<models::Rfc3339Fields> fields = models::parse_rfc3339_fields(text);
  if (!fields) return std::nullopt;
  // The wall clock of the time's own offset, one millisecond back, kept in
  // milliseconds: a nanosecond clock would overflow outside 1678 to 2261.
  const sys_time<milliseconds> wall{milliseconds((fields->instant.seconds + fields->offset_seconds) * 1000 +
                                                 fields->nanos / 1'000'000 - 1)};
  const sys_days day_start = floor<days>(wall);
  const year_month_day day{day_start};
  const int year = static_cast<int>(day.year());
  if (year < 0 || year > 9999) return std::nullopt;
  const hh_mm_ss<milliseconds> clock{wall - day_start};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", year, static_cast<unsigned>(day.month()),
                                static_cast<unsigned>(day.day()), clock.hours().count(), clock.minutes().count(),
                                clock.seconds().count(), clock.subseconds().count());
  const std::int32_t offset = fields->offset_seconds;
  if (offset == 0) return out + "Z";
  const std::int32_t magnitude = offset < 0 ? -offset : offset;
  out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
  return out;
}

bool marker_data_covers(const json::Value& existing, const json::Value& wanted) {
  const json::Object* have = existing.if_object();
  const json::Object* want = wanted.if_object();
  if (!have || !want) return existing == wanted;
  for (const auto& [key, value] : *want) {
    const json::Value* found = existing.find(key);
    if (!found || !(*found == value)) return false;
  }
  return true;
}

bool sidecar_holds_marker(const std::optional<models::QuilletSidecarDocument>& sidecar, std::string_view asset_id,
                          std::string_view marker_name, std::string_view destination_id,
                          const models::StockAliasMap& aliases, const json::Value& data) {
  if (!sidecar || sidecar->asset.id != asset_id) return false;
  for (const models::QuilletSidecarMarker& m : sidecar->markers)
    if (marker_matches(m.name, m.subject, m.data, marker_name, destination_id, aliases, data)) return true;
  return false;
}

std::string marker_not_saved_warning(std::string_view marker_name) {
  std::string out(kWarningPrefix);
  out += marker_name;
  out += kWarningSuffix;
  return out;
}

bool is_marker_not_saved_warning(std::string_view warning) {
  // The two may share the "_": "local_marker_not_saved" is of that shape too.
  return warning.starts_with(kWarningPrefix) && warning.ends_with(kWarningSuffix);
}

Status record_delivery_marker(Services& services, std::string_view asset_id, std::string_view destination_id,
                              std::string_view marker_name, const json::Value& data,
                              std::string_view account_label, bool recheck) {
  db::CatalogPool& pool = services.catalog();
  const models::StockAliasMap aliases = models::build_stock_alias_map(QTRY(db::get_stock_definitions(pool)));
  const std::vector<models::ImsMarker> existing = QTRY(db::list_asset_ims_markers(pool, asset_id));

  // An upload never dates after the destination's submit: one millisecond before it.
  std::optional<std::string> at;
  if (marker_name == "upload") {
    for (const models::ImsMarker& m : existing) {
      if (m.name != "submit" || !subject_leads_to(m.subject, destination_id, aliases)) continue;
      if (m.at) at = time_just_before(*m.at);
      break;
    }
  }
  const std::optional<models::Instant> at_instant = at ? models::parse_rfc3339(*at) : std::nullopt;

  bool equivalent = false;
  for (const models::ImsMarker& m : existing) {
    if (!marker_matches(m.name, m.subject, m.data, marker_name, destination_id, aliases, data)) continue;
    if (at_instant) {
      const std::optional<models::Instant> their = m.at ? models::parse_rfc3339(*m.at) : std::nullopt;
      if (!their || *their > *at_instant) continue;
    }
    equivalent = true;
    break;
  }

  sidecars::quillet_sidecar::SidecarContext ctx = sidecars::quillet_sidecar::sidecar_context(services);
  if (!equivalent) {
    const models::MarkerEntry entry{std::string(destination_id), data, std::string(account_label)};
    return sidecars::quillet_sidecar::record_marker_and_republish_sidecar(ctx, asset_id, marker_name, {entry}, at);
  }
  if (!recheck) return {};

  const std::optional<models::Asset> asset = QTRY(db::load_asset(pool, asset_id));
  if (!asset) return fail_code_only(err::destinationJobNotFound);
  std::optional<models::QuilletSidecarDocument> sidecar;
  // A sidecar that is missing or cannot be read does not hold the marker.
  if (Result<models::QuilletSidecarDocument> loaded = sidecars::quillet_sidecar::load_quillet_sidecar_document(
          sidecars::quillet_sidecar::quillet_sidecar_path(*asset));
      loaded.ok())
    sidecar = std::move(*loaded);
  if (sidecar_holds_marker(sidecar, asset_id, marker_name, destination_id, aliases, data)) return {};
  return sidecars::quillet_sidecar::republish_quillet_sidecars(ctx, {std::string(asset_id)});
}

Status record_job_delivery_marker(Services& services, const models::DestinationJob& job, std::string_view asset_id,
                                  const DeliveryMarker& marker, bool recheck) {
  delivery_jobs::KeptDeliveryMarkers& kept = services.shared<delivery_jobs::KeptDeliveryMarkers>();
  Status recorded =
      record_delivery_marker(services, asset_id, job.destination_id, marker.name, marker.data, job.account_label, recheck);
  if (recorded) {
    kept.forget(job.id, asset_id, marker.name);
    return recorded;
  }
  if (const std::optional<std::uint64_t> writer =
          kept.keep({job.id, std::string(asset_id), job.destination_id, marker.name, marker.data, job.account_label}))
    start_kept_marker_writer(services, *writer);
  return recorded;
}

Status apply_delivery_marker(Services& services, const models::DestinationJob& job, std::string_view asset_id,
                             const DeliveryMarker& marker) {
  bool recheck = false;
  for (const models::DestinationJobItem& item : job.items) {
    if (item.asset_id != asset_id) continue;
    for (const std::string& warning : item.warnings)
      if (is_marker_not_saved_warning(warning)) recheck = true;
    break;
  }
  return record_job_delivery_marker(services, job, asset_id, marker, recheck);
}

}  // namespace quillet::delivery::delivery_results
