/*
 * Maintains status definitions and hand-set markers, and assembles the status view of assets from
 * stored markers and computed conditions. Changing markers reads the definitions and assets, then
 * hands the work to the sidecar functions, whose outcomes summarize_status_update turns into a
 * count and messages. Changing a definition goes through commit_and_republish_all. For views, the
 * single-asset path reads its sources in turn, while the bulk path reads them on two threads
 * through StatusSources; both end in the same build_asset_status overload.
 */
#include "catalog/statuses/asset_statuses.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "db/repository/assets/asset_rows.h"
#include "db/repository/common_metadata.h"
#include "db/repository/definitions.h"
#include "db/repository/ims_props/asset_markers.h"
#include "db/repository/metadata/drafts.h"
#include "lib/error_codes.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "sidecars/quillet_sidecar/sidecar_catalog_edits.h"
#include "sidecars/quillet_sidecar/sidecar_services.h"
#include "catalog/readiness/condition.h"

namespace quillet::catalog::statuses {

namespace {

using models::StatusDefinition;
using models::StatusMarker;

constexpr std::string_view kDestinationsSubjectType = "destinations";
constexpr std::string_view kReleaseCountDisplay = "len(meta.releases)";

// The pointer goes into `definitions`, so it holds only while that vector lives unchanged; null
// when no name is equal byte for byte.
const StatusDefinition* find_definition(const std::vector<StatusDefinition>& definitions, std::string_view name) {
  auto it = std::find_if(definitions.begin(), definitions.end(),
                         [&](const StatusDefinition& d) { return d.name == name; });
  return it == definitions.end() ? nullptr : &*it;
}

// Trimmed, non-empty entries of `subjects`; else the trimmed `subject` when it is
// not blank. Sorted byte for byte, exact repeats dropped, letter case kept.
std::vector<std::string> request_subjects(const StatusMutationRequest& request) {
  std::vector<std::string> out;
  for (const std::string& s : request.subjects) {
    std::string t = trim_unicode_whitespace(s);
    if (!t.empty()) out.push_back(std::move(t));
  }
  // The single subject is only a fallback: a usable entry in the list makes it ignored. Subjects "
  // b ", "a" and "b" give "a" and "b", whatever `subject` holds.
  if (out.empty() && request.subject) {
    std::string t = trim_unicode_whitespace(*request.subject);
    if (!t.empty()) out.push_back(std::move(t));
  }
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The subjects the markers are set or removed under: one per subject, or the one
// missing subject. "quillet:statusNeedsDestination" for a destination status
// without any.
Result<std::vector<std::optional<std::string>>> marker_subjects(const StatusMutationRequest& request,
                                                                bool destination) {
  std::vector<std::string> subjects = request_subjects(request);
  if (destination && subjects.empty()) return fail_code_only(err::statusNeedsDestination);
  std::vector<std::optional<std::string>> out;
  // Without subjects the list still gets one entry, the missing subject, so a loop over it handles
  // a general marker like any other.
  if (subjects.empty()) out.emplace_back(std::nullopt);
  for (std::string& s : subjects) out.emplace_back(std::move(s));
  return out;
}

std::unordered_map<std::string, std::string> file_names_of(const std::vector<models::Asset>& assets) {
  std::unordered_map<std::string, std::string> names;
  for (const models::Asset& a : assets) names.emplace(a.id, a.file_name);
  return names;
}

StatusMarker stored_marker_view(models::ImsMarker&& m) {
  return StatusMarker{
      std::move(m.name), std::move(m.subject), std::move(m.at), std::move(m.data), std::move(m.account_label),
      false, "ims-props"};
}

// Runs `beside` on a thread of its own while this thread runs `here`, and returns
// when both have finished; with no thread to be had, runs them here one after
// the other.
void run_beside(const std::function<void()>& beside, const std::function<void()>& here) {
  // Declared outside the try so that it lives to the end of the function: its destructor joins,
  // which is what makes both sides finished on return, even when `here` throws.
  std::jthread thread;
  try {
    thread = std::jthread(beside);
  } catch (const std::system_error&) {
    beside();
  }
  here();
}

// Commits a definition change, then lists every catalog sidecar again inside a
// file mutation: the sidecars are the same files relocations, deletions and
// recoveries touch. Every sidecar carries the definitions its markers name, so
// all of them are noted for the next start until the republish has run.
Status commit_and_republish_all(Services& services, const std::function<Status()>& commit) {
  sidecars::quillet_sidecar::SidecarContext ctx = sidecars::quillet_sidecar::sidecar_context(services);
  // Noted before the commit: a process that stops between the commit and the republish then still
  // leaves the note behind. If noting fails, nothing is committed.
  sidecars::quillet_sidecar::PendingRepublish noted = QTRY(sidecars::quillet_sidecar::PendingRepublish::note_all(ctx.journal));
  // One transaction: failed, it changed nothing.
  if (Status committed = commit(); !committed) {
    (void)noted.settle();
    return committed;
  }
  noted.committed();
  // Refused, the change stays noted: the next start republishes what it committed.
  const file_changes::FileMutation mutation = QTRY(file_changes::begin_file_mutation(services));
  // The loop stops at its first failure: whatever it did not write stays noted.
  Status republished = sidecars::quillet_sidecar::republish_all_quillet_sidecars(ctx);
  if (republished) (void)noted.settle();
  return republished;
}

}  // namespace

Result<std::vector<StatusDefinition>> get_status_definitions(db::CatalogPool& pool) {
  std::vector<StatusDefinition> definitions = QTRY(db::list_status_definitions(pool));
  const std::vector<std::string> names = QTRY(db::list_ims_marker_names(pool));
  std::unordered_set<std::string> known;
  for (const StatusDefinition& d : definitions) known.insert(d.name);
  for (const std::string& name : names) {
    // Inserting while testing covers two cases at once: a name that a stored definition has, and a
    // name met a second time in the list.
    if (!known.insert(name).second) continue;
    StatusDefinition d;
    d.name = name;
    d.title = name;
    d.icon = "fa-tag";
    d.color = "#777777";
    // Decides the place in the sort below: a stored definition at 20 comes before this one, one at
    // 200 after it, and one at 100 is ordered against it by name.
    d.position = 100;
    definitions.push_back(std::move(d));
  }
  std::stable_sort(definitions.begin(), definitions.end(), [](const StatusDefinition& a, const StatusDefinition& b) {
    if (a.position != b.position) return a.position < b.position;
    return a.name < b.name;
  });
  return definitions;
}

// Either test is enough: a definition with another subject type does not stop a pipeline marker
// name from counting as a destination status. The definition may be null, and then the name alone
// decides.
bool is_destination_status(std::string_view name, const StatusDefinition* definition) {
  if (definition && definition->subject_type == kDestinationsSubjectType) return true;
  return models::is_pipeline_marker_name(name);
}

StatusUpdateResult summarize_status_update(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& outcomes,
    const std::unordered_map<std::string, std::string>& file_names) {
  StatusUpdateResult result;
  for (const auto& [id, error] : outcomes) {
    // Counts outcomes, not distinct assets: an id published twice without error adds two.
    if (!error) {
      ++result.updated_count;
      continue;
    }
    auto name = file_names.find(id);
    result.errors.push_back((name == file_names.end() ? id : name->second) + ": " + *error);
  }
  return result;
}

Result<StatusUpdateResult> set_asset_status_markers(const file_changes::FileMutation&,
                                                    sidecars::quillet_sidecar::SidecarContext& ctx,
                                                    const StatusMutationRequest& request) {
  // Comes before any validation, so a request without assets succeeds with an empty result even
  // when its name is blank.
  if (request.asset_ids.empty()) return StatusUpdateResult{};
  const std::string name = trim_unicode_whitespace(request.marker_name);
  if (name.empty()) return fail_code_only(err::statusNotSelected);
  const std::vector<StatusDefinition> definitions = QTRY(get_status_definitions(ctx.pool));
  const StatusDefinition* definition = find_definition(definitions, name);
  // Refuses to set computed and auto-bound statuses by hand; remove_asset_status_entries has no
  // such test. A name without a definition passes, so a marker name can come into use before
  // anyone defines it.
  if (definition && (definition->is_computed || definition->auto_binding))
    return fail_code_only(err::statusComputed);
  const std::vector<std::optional<std::string>> subjects =
      QTRY(marker_subjects(request, is_destination_status(name, definition)));
  // A blank label counts as not given, and so does null data below: neither clears what is stored,
  // both keep the previous value.
  std::optional<std::string> label;
  if (request.account_label) {
    std::string t = trim_unicode_whitespace(*request.account_label);
    if (!t.empty()) label = std::move(t);
  }
  const bool has_data = request.data && !request.data->is_null();

  const std::vector<models::Asset> assets = QTRY(db::load_assets_by_ids(ctx.pool, request.asset_ids));
  std::vector<std::string> ids;
  for (const models::Asset& a : assets) ids.push_back(a.id);
  auto stored = QTRY(db::list_ims_markers_many(ctx.pool, ids));

  // An id given twice gets the same values both times: it is written once and
  // published (and counted) once per occurrence.
  std::vector<std::pair<std::string, std::vector<models::MarkerEntry>>> targets;
  std::unordered_set<std::string> targeted;
  for (const models::Asset& a : assets) {
    if (!targeted.insert(a.id).second) continue;
    const std::vector<models::ImsMarker>* own = nullptr;
    if (auto it = stored.find(a.id); it != stored.end()) own = &it->second;
    std::vector<models::MarkerEntry> entries;
    for (const std::optional<std::string>& subject : subjects) {
      const models::ImsMarker* previous = nullptr;
      if (own)
        for (const models::ImsMarker& m : *own)
          if (m.name == name && models::same_marker_subject(m.subject, subject)) {
            previous = &m;
            break;
          }
      // Data and label are each taken from the request when given, else from the marker found
      // under the same name and subject, else left unset. With stored data D and label "x", a
      // request that brings only the label "y" writes D with "y"; one that brings neither keeps
      // both.
      models::MarkerEntry entry;
      entry.subject = subject;
      if (has_data)
        entry.data = *request.data;
      else if (previous)
        entry.data = previous->data;
      if (label)
        entry.account_label = label;
      else if (previous)
        entry.account_label = previous->account_label;
      entries.push_back(std::move(entry));
    }
    targets.emplace_back(a.id, std::move(entries));
  }
  // The targets say what to write, the ids what to publish: a request for A, A, B has two targets
  // and three ids. Ids that name no asset are in neither, since both lists are built from the
  // loaded assets.
  auto outcomes = QTRY(sidecars::quillet_sidecar::add_status_marker(ctx, targets, ids, name, request.at));
  return summarize_status_update(outcomes, file_names_of(assets));
}

Result<StatusUpdateResult> remove_asset_status_entries(const file_changes::FileMutation&,
                                                       sidecars::quillet_sidecar::SidecarContext& ctx,
                                                       const StatusMutationRequest& request) {
  if (request.asset_ids.empty()) return StatusUpdateResult{};
  const std::string name = trim_unicode_whitespace(request.marker_name);
  const std::vector<StatusDefinition> definitions = QTRY(get_status_definitions(ctx.pool));
  // The subject rule is the one for setting: a destination status without a subject is refused,
  // not removed for every stock.
  const std::vector<std::optional<std::string>> subjects =
      QTRY(marker_subjects(request, is_destination_status(name, find_definition(definitions, name))));
  const std::vector<models::Asset> assets = QTRY(db::load_assets_by_ids(ctx.pool, request.asset_ids));
  std::vector<std::string> ids;
  for (const models::Asset& a : assets) ids.push_back(a.id);
  auto outcomes = QTRY(sidecars::quillet_sidecar::remove_status_marker(ctx, ids, name, subjects));
  return summarize_status_update(outcomes, file_names_of(assets));
}

Result<StatusDefinition> save_status_definition(Services& services, StatusDefinition definition) {
  QTRY(commit_and_republish_all(services, [&] { return db::upsert_status_definition(services.catalog(), {definition}); }));
  return definition;
}

Status delete_status_definition(Services& services, std::string_view name) {
  return commit_and_republish_all(services, [&] { return db::delete_status_definition_row(services.catalog(), name); });
}

namespace {

// The definitions whose statuses are computed (auto-bound, outside the
// destinations, with a condition), each condition read once for many assets.
class ComputedStatuses {
 public:
  // Keeps pointers into `definitions`, which must stay alive and unchanged for as long as this
  // object is used. A definition without a condition is left out even when it is auto-bound.
  explicit ComputedStatuses(const std::vector<StatusDefinition>& definitions) {
    for (const StatusDefinition& d : definitions)
      if (d.auto_binding && d.subject_type != kDestinationsSubjectType && d.condition)
        bound_.emplace_back(&d, catalog::readiness::PreparedCondition(*d.condition));
  }

  // Those whose condition holds of the asset, in definition order.
  std::vector<StatusMarker> of(const models::Asset& asset, const models::CommonMetadata* common,
                               const models::AssetMetadata& effective) const {
    std::vector<StatusMarker> computed;
    const catalog::readiness::ConditionContext context{effective, common, std::string_view(asset.file_name)};
    for (const auto& [d, condition] : bound_) {
      if (!condition.holds(context)) continue;
      StatusMarker m;
      m.marker_name = d->name;
      m.computed = true;
      m.source = "computed";
      // An asset without common metadata counts as having 0 releases, so its marker carries data
      // too.
      if (d->display_text == kReleaseCountDisplay)
        m.data = models::release_count_data(common ? common->releases.size() : 0);
      computed.push_back(std::move(m));
    }
    return computed;
  }

 private:
  std::vector<std::pair<const StatusDefinition*, catalog::readiness::PreparedCondition>> bound_;
};

}  // namespace

models::AssetStatus build_asset_status(const models::Asset& asset, std::vector<models::ImsMarker> markers,
                                       const models::CommonMetadata* common, const models::AssetMetadata& effective,
                                       const std::vector<StatusDefinition>& definitions) {
  return build_asset_status(asset.id, asset.ims_external_conflict, std::move(markers),
                            ComputedStatuses(definitions).of(asset, common, effective));
}

models::AssetStatus build_asset_status(std::string asset_id, bool has_external_conflict,
                                       std::vector<models::ImsMarker> markers, std::vector<StatusMarker> computed) {
  models::AssetStatus status;
  status.asset_id = std::move(asset_id);
  status.has_external_conflict = has_external_conflict;

  std::map<std::string, std::vector<StatusMarker>> by_subject;  // byte-wise order of subjects
  for (models::ImsMarker& m : markers) {
    // Grouping goes by subject alone, not by name: markers (x, "s1"), (y, "s1") and (z, no
    // subject) give one destination s1 with a history of two, and one general marker.
    if (m.subject) {
      // The key is copied before the marker's subject is moved out.
      std::vector<StatusMarker>& history = by_subject[*m.subject];
      history.push_back(stored_marker_view(std::move(m)));
    } else {
      status.general.push_back(stored_marker_view(std::move(m)));
    }
  }
  for (auto& [subject, history] : by_subject) {
    models::sort_in_marker_order(history);
    models::DestinationStatus d;
    d.subject = subject;
    // Has to be worked out after the sort and before the next line moves the history away; from
    // the emptied vector there would be nothing to choose.
    d.current = models::current_pipeline_marker(history);
    d.history = std::move(history);
    status.destinations.push_back(std::move(d));
  }
  models::sort_in_marker_order(status.general);

  status.computed = std::move(computed);
  return status;
}

Result<models::AssetStatus> compute_asset_status(db::CatalogPool& pool, std::string_view asset_id) {
  // The definitions are read first, so a failure there is reported even for an id that names no
  // asset. Markers and metadata are read only once the asset is found.
  const std::vector<StatusDefinition> definitions = QTRY(get_status_definitions(pool));
  std::optional<models::Asset> asset = QTRY(db::load_asset(pool, asset_id));
  if (!asset) return fail_code_only(err::assetNotFound);
  std::vector<models::ImsMarker> markers = QTRY(db::list_asset_ims_markers(pool, asset_id));
  const std::optional<models::CommonMetadata> common = QTRY(db::load_common_metadata(pool, asset_id));
  const models::AssetMetadata effective = QTRY(db::load_metadata_with_draft(pool, asset_id));
  return build_asset_status(*asset, std::move(markers), common ? &*common : nullptr, effective, definitions);
}

Result<StatusSources> StatusSources::read(db::CatalogPool& pool, const std::vector<std::string>& asset_ids,
                                          const std::function<Status()>& read_markers) {
  StatusSources s;
  // The markers take about as long as the rest, which is read on a thread (and a
  // connection) of its own meanwhile. Each side stops at its first failure; the
  // failures count in the order the reads are listed.
  Status early, markers, late;
  // The two sides write separate variables, which is why there is no lock: the other thread fills
  // `s`, `early` and `late`, this one `markers`. read_markers runs on the calling thread, at the
  // same time as the other reads on the pool, and has to keep to data of its own.
  run_beside(
      [&] {
        std::vector<models::Asset> assets;
        early = [&]() -> Status {
          s.definitions_ = QTRY(get_status_definitions(pool));
          assets = QTRY(db::load_assets_by_ids(pool, asset_ids));
          return {};
        }();
        if (!early.ok()) return;
        late = [&]() -> Status {
          const db::CommonMetadataMap commons = QTRY(db::load_common_metadata_many(pool, asset_ids));
          const std::vector<models::AssetMetadata> effective = QTRY(db::load_effective_metadata_many(pool, asset_ids));
          s.link(std::move(assets), commons, effective);
          return {};
        }();
      },
      [&] { markers = read_markers(); });
  // Looked at only now that both sides have finished. Splitting the other reads into early and
  // late puts the markers between them: if the markers and the common metadata both fail, the
  // markers' error is returned, whichever failed first in time.
  QTRY(early);
  QTRY(markers);
  QTRY(late);
  return s;
}

void StatusSources::link(std::vector<models::Asset> assets, const db::CommonMetadataMap& commons,
                         const std::vector<models::AssetMetadata>& effective) {
  std::unordered_map<std::string_view, const models::AssetMetadata*> effective_by_id;
  for (const models::AssetMetadata& m : effective) effective_by_id.emplace(m.asset_id, &m);
  // Used for assets that have no effective metadata, so that a condition gets a record to look at
  // in that case too.
  const models::AssetMetadata no_metadata;
  const ComputedStatuses computed(definitions_);
  const std::size_t n = assets.size();
  computed_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const models::Asset& asset = assets[i];
    auto c = commons.find(asset.id);
    auto e = effective_by_id.find(asset.id);
    computed_[i] = computed.of(asset, c == commons.end() ? nullptr : &c->second,
                               e == effective_by_id.end() ? no_metadata : *e->second);
  }
  // load_assets_by_ids already follows the given order, repeats included: of the
  // places of one id, in order, the last is its last use.
  std::vector<std::size_t> by_id(n);
  for (std::size_t i = 0; i < n; ++i) by_id[i] = i;
  // Sorting places instead of assets keeps the given order intact. Stability matters: within one
  // id the places stay ascending, so the last of a run is the last use.
  std::stable_sort(by_id.begin(), by_id.end(),
                   [&](std::size_t a, std::size_t b) { return assets[a].id < assets[b].id; });
  last_use_.assign(n, false);
  // For ids A, B, A the sorted places are 0, 2, 1. Place 0 is followed by another A and stays
  // false; place 2 is followed by B and place 1 ends the list, so both become true.
  for (std::size_t k = 0; k < n; ++k)
    if (k + 1 == n || assets[by_id[k + 1]].id != assets[by_id[k]].id) last_use_[by_id[k]] = true;
  // The rest of each record goes here, on the reading thread.
  entries_.reserve(n);
  // Has to be the last step: it moves the ids out of the assets, and the metadata lookups and id
  // comparisons above still need them.
  for (models::Asset& a : assets) entries_.push_back(Entry{std::move(a.id), a.ims_external_conflict});
}

Result<std::vector<models::AssetStatus>> compute_asset_statuses(db::CatalogPool& pool,
                                                                const std::vector<std::string>& asset_ids) {
  std::vector<models::AssetStatus> out;
  // Without ids nothing is read, not even the definitions.
  if (asset_ids.empty()) return out;
  std::unordered_map<std::string, std::vector<models::ImsMarker>> markers;
  StatusSources sources = QTRY(StatusSources::read(pool, asset_ids, [&]() -> Status {
    markers = QTRY(db::list_ims_markers_many(pool, asset_ids));
    return {};
  }));
  // An asset's markers are handed over at its last occurrence and copied before.
  const std::vector<StatusSources::Entry>& entries = sources.entries();
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Stays empty for an asset without stored markers, which still gets a view with its computed
    // statuses. For ids A, A the first round copies the markers and the second moves them; moving
    // them in the first would leave the second view without any.
    std::vector<models::ImsMarker> own;
    if (auto m = markers.find(entries[i].asset_id); m != markers.end())
      own = sources.last_use(i) ? std::move(m->second) : m->second;
    // take_computed empties its slot, so it is called once per entry. Repeated ids have a computed
    // list for each place, which is why these can be moved without asking last_use.
    out.push_back(build_asset_status(entries[i].asset_id, entries[i].has_external_conflict, std::move(own),
                                     sources.take_computed(i)));
  }
  return out;
}

}  // namespace quillet::catalog::statuses
