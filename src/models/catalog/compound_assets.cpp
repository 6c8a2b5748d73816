#include "models/catalog/compound_assets.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "lib/path_keys.h"
#include "lib/reorder.h"

namespace quillet::models {

namespace {

std::uint16_t priority_of(std::string_view ext,
                          std::initializer_list<std::pair<std::string_view, std::uint16_t>> table) {
  for (const auto& [name, prio] : table)
    if (name == ext) return prio;
  return 0;
}

// (has .ims-props, member priority, lower-cased path): the ranking that picks the
// id a compound asset keeps and the member whose ImStocker data it carries.
struct PrimaryRank {
  bool has_props;
  std::uint16_t priority;
  std::string lower_path;
  auto operator<=>(const PrimaryRank&) const = default;
};

PrimaryRank primary_rank(const Asset& a) {
  return {a.ims_props_path.has_value(), member_extension_priority(a.full_path),
          unicode_lower(a.full_path)};
}

// Index of the greatest element; the later one wins a tie.
template <class Key>
std::optional<size_t> greatest_index(const std::vector<Asset>& members, Key key,
                                     bool (*eligible)(const Asset&, const Asset*),
                                     const Asset* context) {
  std::optional<size_t> best;
  decltype(key(members.front())) best_key{};
  for (size_t i = 0; i < members.size(); ++i) {
    if (!eligible(members[i], context)) continue;
    auto k = key(members[i]);
    if (!best || k >= best_key) {
      best = i;
      best_key = std::move(k);
    }
  }
  return best;
}

}  // namespace

void make_single_member_record(Asset& a) {
  a.preview_path.reset();
  std::vector<AssetFile> files;
  files.push_back(AssetFile{a.id, a.file_name, a.full_path, lower_extension_of_str(a.full_path), AssetFileRole::Main,
                            a.asset_type, a.file_size});
  a.files = std::move(files);
}

std::uint16_t member_extension_priority(std::string_view path) {
  return priority_of(lower_extension_of_str(path),
                     {{"eps", 900}, {"svg", 850}, {"mov", 820}, {"mp4", 810}, {"m4v", 810},
                      {"avi", 800}, {"mkv", 800}, {"mpg", 800}, {"mpeg", 800}, {"webm", 800},
                      {"png", 720}, {"tif", 710}, {"tiff", 710}, {"webp", 700}, {"jpg", 690},
                      {"jpeg", 690}, {"bmp", 680}});
}

std::uint16_t raster_preview_priority(std::string_view path) {
  return priority_of(lower_extension_of_str(path), {{"jpg", 500}, {"jpeg", 500}, {"png", 490},
                                             {"webp", 480}, {"tif", 470}, {"tiff", 470},
                                             {"bmp", 460}});
}

std::optional<Asset> pick_primary_member(std::vector<Asset> members,
                                         const std::optional<std::string>& preferred_id) {
  if (members.empty()) return std::nullopt;
  if (members.size() == 1) {
    make_single_member_record(members.front());
    return std::move(members.front());
  }
  auto any = +[](const Asset&, const Asset*) { return true; };

  std::optional<std::string> primary_id;
  if (preferred_id) {
    for (const Asset& m : members)
      if (m.id == *preferred_id) primary_id = *preferred_id;
  }
  if (!primary_id && members.size() == 1) primary_id = members.front().id;
  if (!primary_id) primary_id = members[*greatest_index(members, primary_rank, any, nullptr)].id;

  // Representative: highest member priority, then the smaller lower-cased path.
  struct RepRank {
    std::uint16_t priority;
    std::string lower_path;
    bool operator>=(const RepRank& o) const {
      if (priority != o.priority) return priority > o.priority;
      return lower_path <= o.lower_path;
    }
  };
  const size_t rep_index =
      members.size() == 1
          ? 0
          : *greatest_index(
                members,
                [](const Asset& a) { return RepRank{member_extension_priority(a.full_path), unicode_lower(a.full_path)}; },
                any, nullptr);
  const Asset& rep = members[rep_index];

  auto has_ims = +[](const Asset& a, const Asset*) {
    return a.ims_props_path.has_value() || a.ims_xmp_path.has_value();
  };
  const std::optional<size_t> ims_index =
      members.size() == 1 ? std::nullopt : greatest_index(members, primary_rank, has_ims, nullptr);

  auto preview_eligible = +[](const Asset& a, const Asset* r) {
    return a.id != r->id && a.asset_type == AssetType::Image;
  };
  const std::optional<size_t> preview_index =
      members.size() == 1 ? std::nullopt
                          : greatest_index(
                                members, [](const Asset& a) { return raster_preview_priority(a.full_path); },
                                preview_eligible, &rep);
  std::optional<std::string> preview_path;
  if (preview_index) preview_path = members[*preview_index].full_path;

  std::int64_t total = 0;
  for (const Asset& m : members) total += m.file_size;

  std::vector<AssetFile> files;
  files.reserve(members.size());
  for (const Asset& m : members) {
    AssetFileRole role = AssetFileRole::Alternate;
    if (m.id == rep.id)
      role = AssetFileRole::Main;
    else if (preview_path && m.full_path == *preview_path)
      role = AssetFileRole::Preview;
    files.push_back(AssetFile{m.id, m.file_name, m.full_path, lower_extension_of_str(m.full_path), role, m.asset_type,
                              m.file_size});
  }
  if (files.size() > 1) {  // stable sort on precomputed keys
    std::vector<size_t> idx(files.size());
    std::vector<std::string> lower_names(files.size());
    for (size_t i = 0; i < idx.size(); ++i) {
      idx[i] = i;
      lower_names[i] = unicode_lower(files[i].file_name);
    }
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
      auto ra = files[a].role, rb = files[b].role;
      if (ra != rb) return ra < rb;
      return lower_names[a] < lower_names[b];
    });
    std::vector<AssetFile> sorted;
    sorted.reserve(idx.size());
    for (size_t i : idx) sorted.push_back(std::move(files[i]));
    files = std::move(sorted);
  }

  // Everything read from the representative is taken by now: it becomes the record.
  Asset combined = std::move(members[rep_index]);
  if (const size_t ims = ims_index.value_or(rep_index); ims != rep_index) {
    const Asset& src = members[ims];
    combined.ims_props_path = src.ims_props_path;
    combined.ims_xmp_path = src.ims_xmp_path;
    combined.imstocker_asset_id = src.imstocker_asset_id;
    combined.imstocker_switched_type = src.imstocker_switched_type;
    combined.ims_props_modified_at_utc = src.ims_props_modified_at_utc;
    combined.ims_props_hash = src.ims_props_hash;
    combined.ims_props_updated_at = src.ims_props_updated_at;
    combined.ims_metadata_set_names = src.ims_metadata_set_names;
    combined.ims_marker_count = src.ims_marker_count;
    combined.ims_external_conflict = src.ims_external_conflict;
    combined.ims_external_changed_at = src.ims_external_changed_at;
    if (!combined.captured_at_utc) combined.captured_at_utc = src.captured_at_utc;
  }

  combined.preview_path = std::move(preview_path);
  if (preview_index) {
    const Asset& preview = members[*preview_index];
    if (!combined.width) combined.width = preview.width;
    if (!combined.height) combined.height = preview.height;
    std::string ext = lower_extension_of_str(preview.full_path);
    if (!ext.empty()) combined.file_name += "+" + ext;
  }
  combined.file_size = total;
  combined.files = std::move(files);
  combined.id = std::move(*primary_id);
  return combined;
}

namespace {

constexpr size_t kNoGroup = static_cast<size_t>(-1);

// The group of each record: by root folder and basename key (a record without a
// key stands alone), numbered in order of the group's first record.
std::vector<size_t> number_groups(const std::vector<Asset>& assets) {
  // Records are only read here, so views into them stay valid.
  struct PairHash {
    size_t operator()(const std::pair<std::string_view, std::string_view>& k) const {
      return std::hash<std::string_view>()(k.first) * 31 + std::hash<std::string_view>()(k.second);
    }
  };
  std::unordered_map<std::pair<std::string_view, std::string_view>, size_t, PairHash> group_of;
  group_of.reserve(assets.size());
  std::vector<size_t> groups(assets.size());
  size_t count = 0;
  for (size_t i = 0; i < assets.size(); ++i) {
    const Asset& a = assets[i];
    groups[i] = a.basename_key.empty() ? count : group_of.try_emplace({a.root_folder, a.basename_key}, count).first->second;
    if (groups[i] == count) ++count;
  }
  return groups;
}

std::vector<Asset> combine_groups(std::vector<Asset> assets, const std::vector<size_t>& groups,
                                  const RootIdentities& identities_of) {
  // The members of a group chained through `next`, in their order.
  std::vector<size_t> first, last, count, next(assets.size(), kNoGroup);
  first.reserve(assets.size());
  last.reserve(assets.size());
  count.reserve(assets.size());
  for (size_t i = 0; i < assets.size(); ++i) {
    const size_t g = groups[i];
    if (g == first.size()) {
      first.push_back(i);
      last.push_back(i);
      count.push_back(1);
    } else {
      next[last[g]] = i;
      last[g] = i;
      ++count[g];
    }
  }

  // Group g's record goes to slot g. Every record in slots up to g belongs to a
  // group whose ordinal is at most g (ordinals follow first appearance), so the
  // slot is free by the time group g has taken its members out: the list is
  // combined in place.
  for (size_t g = 0; g < first.size(); ++g) {
    if (count[g] == 1) {  // most groups: no identity to prefer, nothing to combine
      make_single_member_record(assets[first[g]]);
      if (first[g] != g) assets[g] = std::move(assets[first[g]]);
      continue;
    }
    const Asset& head = assets[first[g]];
    std::optional<std::string> preferred;
    if (const auto* identities = identities_of(head.root_folder)) {
      const std::string key = head.basename_key.empty() ? path_key(head.full_path) : head.basename_key;
      if (auto it = identities->find(key); it != identities->end()) preferred = it->second;
    }
    std::vector<Asset> members;
    members.reserve(count[g]);
    for (size_t i = first[g]; i != kNoGroup; i = next[i]) members.push_back(std::move(assets[i]));
    assets[g] = std::move(*pick_primary_member(std::move(members), preferred));
  }
  assets.resize(first.size());
  return assets;
}

// Sorted by lower-cased file name, then full path, ties in their order; `order`
// gets the position each record had. The order is sorted on the keys alone and
// each record moved once into its place: a sort that moves the records themselves
// spends its time copying them about.
std::vector<Asset> sort_records(std::vector<Asset> records, std::vector<size_t>& order) {
  // File names mostly differ, so a lower-cased full path is made only for a tie.
  std::vector<std::string> names;
  names.reserve(records.size());
  for (const Asset& one : records) names.push_back(unicode_lower(one.file_name));
  std::vector<std::optional<std::string>> paths(records.size());
  auto path = [&](size_t i) -> const std::string& {
    if (!paths[i]) paths[i] = unicode_lower(records[i].full_path);
    return *paths[i];
  };
  order.resize(records.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (const int c = names[a].compare(names[b]); c != 0) return c < 0;
    return path(a) < path(b);
  });
  apply_order(records, order);
  return records;
}

}  // namespace

std::vector<Asset> dedupe_assets_by_path_key(std::vector<Asset> assets, const RootIdentities& identities_of) {
  const std::vector<size_t> groups = number_groups(assets);
  return combine_groups(std::move(assets), groups, identities_of);
}

std::vector<Asset> dedupe_assets_by_path_key(
    std::vector<Asset> assets, const std::unordered_map<std::string, std::string>& identities) {
  return dedupe_assets_by_path_key(std::move(assets), [&](std::string_view) { return &identities; });
}

std::vector<Asset> combine_compound_assets(
    std::vector<Asset> assets, const std::unordered_map<std::string, std::string>& identities) {
  std::vector<size_t> order;
  return sort_records(dedupe_assets_by_path_key(std::move(assets), identities), order);
}

std::vector<Asset> combine_compound_assets(std::vector<Asset> assets, const std::vector<size_t>& groups,
                                           const std::unordered_map<std::string, std::string>& identities,
                                           std::vector<size_t>* record_groups) {
  std::vector<size_t> order;  // the group of each record: combined, group g's record stood at g
  std::vector<Asset> out =
      sort_records(combine_groups(std::move(assets), groups, [&](std::string_view) { return &identities; }), order);
  if (record_groups) *record_groups = std::move(order);
  return out;
}

}  // namespace quillet::models
