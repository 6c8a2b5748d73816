#include "catalog/statuses/status_summaries.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "catalog/statuses/asset_statuses.h"
#include "db/repository/definitions.h"
#include "db/repository/ims_props/asset_markers.h"
#include "models/catalog/marker_time.h"

namespace quillet::catalog::statuses {

namespace {

void sort_unique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

// Folds an asset's stored markers into its summary. The stock of each subject is
// looked up once per call, however many assets and markers carry the subject.
class MarkerFolder {
 public:
  explicit MarkerFolder(const models::StockAliasMap& aliases) : aliases_(aliases) {}

  // Fills the summary's stored-marker parts from `markers`, given in the order
  // the status view keeps them: by position, or by subject and then in marker
  // order. Their texts are taken over.
  void fold(std::vector<db::MarkerStamp>& markers, models::StatusSummary& summary) {
    summary.marker_count += markers.size();
    placed_.clear();
    for (std::size_t i = 0; i < markers.size(); ++i) {
      db::MarkerStamp& m = markers[i];
      if (m.subject)
        placed_.push_back(Placed{&stock_of(*m.subject), m.at ? models::parse_rfc3339(*m.at) : std::nullopt, &m, i});
      else
        summary.general_markers.push_back(std::move(m.name));
    }
    sort_unique(summary.general_markers);

    // By stock, then in marker order; equal markers by subject, byte for byte, and
    // then as given: where the views of the subjects, each in marker order and put
    // one after another in subject order, place them.
    std::sort(placed_.begin(), placed_.end(), [](const Placed& a, const Placed& b) {
      if (const int c = a.stock->compare(*b.stock); c != 0) return c < 0;
      // Marker order (marker_order_less), each time read once.
      if (const auto c = models::compare_marker_instants(a.time, b.time); c != 0) return c < 0;
      if (const int c = a.marker->name.compare(b.marker->name); c != 0) return c < 0;
      if (const int c = a.marker->subject->compare(*b.marker->subject); c != 0) return c < 0;
      return a.index < b.index;
    });
    for (auto first = placed_.begin(); first != placed_.end();) {
      const std::string& stock = *first->stock;
      // Subjects of one stock each hold a copy of its name.
      const auto last = std::find_if(first, placed_.end(), [&](const Placed& p) { return *p.stock != stock; });
      std::vector<std::string>& names =
          summary.markers_by_subject.emplace_hint(summary.markers_by_subject.end(), stock, std::vector<std::string>())
              ->second;
      std::vector<models::StatusEvent>& events =
          summary.events_by_subject
              .emplace_hint(summary.events_by_subject.end(), stock, std::vector<models::StatusEvent>())
              ->second;
      names.reserve(static_cast<std::size_t>(last - first));
      events.reserve(static_cast<std::size_t>(last - first));
      // Markers of one name and time are equal in marker order: the last pipeline
      // marker names the stock's current status, whichever subject carried it.
      const std::string* current = nullptr;
      for (auto p = first; p != last; ++p) {
        db::MarkerStamp& m = *p->marker;
        if (models::is_pipeline_marker_name(m.name)) current = &m.name;
        names.push_back(m.name);
        events.push_back(models::StatusEvent{m.name, std::move(m.at), std::move(m.account_label)});
      }
      sort_unique(names);
      if (current)
        summary.current_by_subject.emplace_hint(summary.current_by_subject.end(), stock, *current);
      first = last;
    }
  }

 private:
  struct Placed {
    const std::string* stock;
    std::optional<models::Instant> time;
    db::MarkerStamp* marker;
    std::size_t index;
  };

  const std::string& stock_of(const std::string& subject) {
    auto it = stocks_.find(subject);
    if (it == stocks_.end()) it = stocks_.emplace(subject, models::canonical_stock_name(aliases_, subject)).first;
    return it->second;
  }

  const models::StockAliasMap& aliases_;
  std::unordered_map<std::string, std::string> stocks_;  // subject -> its stock
  std::vector<Placed> placed_;
};

}  // namespace

models::StatusSummary summarize_asset_status(const models::AssetStatus& status, const models::StockAliasMap& aliases) {
  models::StatusSummary summary;
  summary.asset_id = status.asset_id;
  summary.has_external_conflict = status.has_external_conflict;
  std::vector<db::MarkerStamp> markers;
  for (const models::DestinationStatus& d : status.destinations)
    for (const models::StatusMarker& m : d.history)
      markers.push_back(db::MarkerStamp{m.marker_name, d.subject, m.at, m.account_label});
  for (const models::StatusMarker& m : status.general)
    markers.push_back(db::MarkerStamp{m.marker_name, std::nullopt, m.at, m.account_label});
  MarkerFolder(aliases).fold(markers, summary);
  for (const models::StatusMarker& m : status.computed) summary.computed.push_back(m.marker_name);
  return summary;
}

Result<std::vector<models::StatusSummary>> compute_status_summaries(db::CatalogPool& pool,
                                                                    const std::vector<std::string>& asset_ids) {
  std::vector<models::StatusSummary> out;
  if (asset_ids.empty()) return out;
  // The reads of the status views, less what a summary does not show: markers
  // without data, and no view of each asset in between. Each asset's markers are
  // folded as they are read, while the rest is still being read; the stocks are
  // read for that first, but their failure counts after all the others'.
  Status stocks_read;
  std::vector<models::StatusSummary> folded;                     // one per asset with markers, its id set
  std::vector<std::pair<std::string_view, std::size_t>> by_id;  // the ids of `folded`, sorted
  StatusSources sources = QTRY(StatusSources::read(pool, asset_ids, [&]() -> Status {
    Result<std::vector<models::StockDefinition>> stocks = db::get_stock_definitions(pool);
    models::StockAliasMap aliases;
    if (stocks.ok())
      aliases = models::build_stock_alias_map(*stocks);
    else
      stocks_read = stocks.take_error();
    MarkerFolder folder(aliases);
    folded.reserve(asset_ids.size());  // at most one per id: never moved while it grows
    QTRY(db::for_each_asset_marker_stamps(
        pool, asset_ids, [&](std::string_view id, std::vector<db::MarkerStamp>& stamps) -> Status {
          if (!stocks_read.ok()) return {};  // only a failure of the markers themselves still counts
          models::StatusSummary& summary = folded.emplace_back();
          summary.asset_id = id;
          folder.fold(stamps, summary);
          return {};
        }));
    by_id.reserve(folded.size());
    for (std::size_t k = 0; k < folded.size(); ++k) by_id.emplace_back(folded[k].asset_id, k);
    std::sort(by_id.begin(), by_id.end());
    return {};
  }));
  QTRY(stocks_read);

  // Each asset's summary is found before any is taken over.
  const std::vector<StatusSources::Entry>& entries = sources.entries();
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> folded_of(entries.size(), kNone);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view id = entries[i].asset_id;
    auto f = std::lower_bound(by_id.begin(), by_id.end(), id,
                              [](const auto& entry, std::string_view key) { return entry.first < key; });
    if (f != by_id.end() && f->first == id) folded_of[i] = f->second;
  }
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Taken over at the asset's last occurrence and copied before.
    models::StatusSummary& summary = out.emplace_back();
    if (folded_of[i] == kNone)
      summary.asset_id = entries[i].asset_id;
    else
      summary = sources.last_use(i) ? std::move(folded[folded_of[i]]) : folded[folded_of[i]];
    summary.has_external_conflict = entries[i].has_external_conflict;
    for (models::StatusMarker& c : sources.take_computed(i)) summary.computed.push_back(std::move(c.marker_name));
  }
  return out;
}

}  // namespace quillet::catalog::statuses
