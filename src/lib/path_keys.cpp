#include "lib/path_keys.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "lib/text.h"

namespace quillet {

namespace fs = std::filesystem;
using models::Asset;
using models::AssetFile;
using models::AssetFileRole;
using models::AssetType;

namespace {

// Where the last component of a path stands, read the way the platform's path
// parsing reads it: repeated and trailing separators and "." components inside
// the path do not count as components.
struct LastComponent {
  std::string_view parent;  // text before the last component, or empty
  std::string_view name;    // the last component; empty when there is none
  size_t name_start = 0;
  bool present = false;
};

struct Span {
  size_t begin, end;
};

// The last component that ends at or before `limit`, walking back over empty parts
// and "." components; the root ("/" as span 0..1) when only that is left.
bool component_before(std::string_view p, size_t limit, bool rooted, Span& out) {
  size_t j = limit;
  while (j > 0) {
    size_t slash = p.rfind('/', j - 1);
    size_t i = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view part = p.substr(i, j - i);
    // A leading "." of a relative path is a component; any other "." is not.
    if (!part.empty() && (part != "." || i == 0)) {
      out = {i, j};
      return true;
    }
    if (slash == std::string_view::npos) break;
    j = slash;
  }
  if (!rooted) return false;
  out = {0, 1};
  return true;
}

// Works on views only: it runs once per asset in bulk checks, so it allocates nothing.
LastComponent split_last_component(std::string_view p) {
  bool rooted = !p.empty() && p.front() == '/';
  LastComponent out;
  Span last;
  if (!component_before(p, p.size(), rooted, last)) return out;
  std::string_view name = p.substr(last.begin, last.end - last.begin);
  if ((rooted && last.begin == 0) || name == ".") return out;  // only a root, or "."
  out.present = true;
  out.name = name;
  out.name_start = last.begin;
  Span previous;
  if (last.begin > 0 && component_before(p, last.begin - 1, rooted, previous))
    out.parent = p.substr(0, previous.end);
  return out;
}

// Stem and extension of one file name, split at its last dot. A name whose only
// dot is its first character, and "..", have no extension.
std::pair<std::string_view, std::optional<std::string_view>> split_at_last_dot(
    std::string_view name) {
  if (name == "..") return {name, std::nullopt};
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// --- Priorities ------------------------------------------------------------------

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

std::string path_key(const fs::path& path) { return utf8_lossy(path.native()); }

std::string folder_key(std::string_view folder) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return utf8_lossy(folder);
}

std::string basename_key_of_str(std::string_view path) {
  LastComponent last = split_last_component(path);
  std::string_view stem;
  if (last.present) {
    stem = split_at_last_dot(last.name).first;
    if (!is_valid_utf8(stem)) stem = {};
  }
  std::string joined(last.parent);
  bool bare = joined.empty() || joined.back() == '/';
  if (!bare) joined.push_back('/');
  joined.append(stem);
  return utf8_lossy(joined);
}

std::string basename_key_of_path(const fs::path& path) { return basename_key_of_str(path.native()); }

std::optional<std::string_view> file_name_of_str(std::string_view path) {
  LastComponent last = split_last_component(path);
  if (!last.present || last.name == "..") return std::nullopt;
  return last.name;
}

std::string lower_extension(const fs::path& path) { return lower_extension_of_str(path.native()); }

std::string lower_extension_of_str(std::string_view path) {
  LastComponent last = split_last_component(path);
  if (!last.present) return {};
  auto ext = split_at_last_dot(last.name).second;
  if (!ext || !is_valid_utf8(*ext)) return {};
  return ascii_lower(*ext);
}

std::uint16_t member_extension_priority(const fs::path& path) {
  return priority_of(lower_extension(path),
                     {{"eps", 900}, {"svg", 850}, {"mov", 820}, {"mp4", 810}, {"m4v", 810},
                      {"avi", 800}, {"mkv", 800}, {"mpg", 800}, {"mpeg", 800}, {"webm", 800},
                      {"png", 720}, {"tif", 710}, {"tiff", 710}, {"webp", 700}, {"jpg", 690},
                      {"jpeg", 690}, {"bmp", 680}});
}

std::uint16_t raster_preview_priority(const fs::path& path) {
  return priority_of(lower_extension(path), {{"jpg", 500}, {"jpeg", 500}, {"png", 490},
                                             {"webp", 480}, {"tif", 470}, {"tiff", 470},
                                             {"bmp", 460}});
}

std::string unicode_lower(std::string_view text) {
  if (text.empty()) return {};
  // ICU works in UTF-16; ill-formed input bytes become U+FFFD on the way in.
  UErrorCode status = U_ZERO_ERROR;
  int32_t u16_len = 0;
  const auto in_len = static_cast<int32_t>(text.size());
  u_strFromUTF8WithSub(nullptr, 0, &u16_len, text.data(), in_len, 0xFFFD, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return utf8_lossy(text);
  std::u16string wide(static_cast<size_t>(u16_len), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), u16_len, nullptr, text.data(), in_len, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return utf8_lossy(text);

  // The root locale: the default full mapping, final sigma included, and no
  // language's special rules.
  std::u16string lower(wide.size() + wide.size() / 2 + 4, u'\0');
  for (;;) {
    status = U_ZERO_ERROR;
    int32_t n = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), u16_len, "",
                             &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) return utf8_lossy(text);
    lower.resize(static_cast<size_t>(n));
    break;
  }

  std::string out(lower.size() * 3, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, lower.data(),
              static_cast<int32_t>(lower.size()), &status);
  if (U_FAILURE(status)) return utf8_lossy(text);
  out.resize(static_cast<size_t>(out_len));
  return out;
}

std::vector<fs::path> asset_owned_files(const Asset& asset) {
  std::vector<fs::path> candidates;
  if (!asset.files.empty()) {
    for (const AssetFile& f : asset.files) candidates.emplace_back(f.full_path);
  } else {
    candidates.emplace_back(asset.full_path);
    if (asset.preview_path) candidates.emplace_back(*asset.preview_path);
  }
  if (asset.ims_xmp_path) candidates.emplace_back(*asset.ims_xmp_path);
  if (asset.ims_props_path) candidates.emplace_back(*asset.ims_props_path);

  LastComponent last = split_last_component(asset.full_path);
  if (last.present) {
    std::string_view stem = split_at_last_dot(last.name).first;
    for (std::string_view ext : {"ims-props", "quillet"}) {
      std::string sibling(std::string_view(asset.full_path).substr(0, last.name_start));
      sibling.append(stem).append(".").append(ext);
      std::error_code ec;
      if (fs::is_regular_file(sibling, ec)) candidates.emplace_back(std::move(sibling));
    }
  }

  std::vector<fs::path> out;
  std::vector<std::string> seen;
  for (auto& p : candidates) {
    std::string key = path_key(p);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::string> containing_root(std::string_view path,
                                           const std::vector<std::string>& roots) {
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec) return std::nullopt;
  std::optional<size_t> best;
  size_t best_len = 0;
  for (size_t i = 0; i < roots.size(); ++i) {
    fs::path root = fs::canonical(fs::path(roots[i]), ec);
    if (ec) continue;
    auto [root_end, path_end] =
        std::mismatch(root.begin(), root.end(), canonical.begin(), canonical.end());
    if (root_end != root.end()) continue;
    size_t len = root.native().size();
    if (!best || len >= best_len) {
      best = i;
      best_len = len;
    }
  }
  if (!best) return std::nullopt;
  return roots[*best];
}

bool contains_folder_key(const std::vector<std::string>& folders, std::string_view folder) {
  std::string key = folder_key(folder);
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& f) { return folder_key(f) == key; });
}

std::optional<Asset> pick_primary_member(std::vector<Asset> members,
                                         const std::optional<std::string>& preferred_id) {
  if (members.empty()) return std::nullopt;
  auto any = +[](const Asset&, const Asset*) { return true; };

  std::optional<std::string> primary_id;
  if (preferred_id) {
    for (const Asset& m : members)
      if (m.id == *preferred_id) primary_id = *preferred_id;
  }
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
  size_t rep_index = *greatest_index(
      members,
      [](const Asset& a) { return RepRank{member_extension_priority(a.full_path), unicode_lower(a.full_path)}; },
      any, nullptr);
  Asset combined = members[rep_index];

  auto has_ims = +[](const Asset& a, const Asset*) {
    return a.ims_props_path.has_value() || a.ims_xmp_path.has_value();
  };
  if (auto ims = greatest_index(members, primary_rank, has_ims, nullptr)) {
    const Asset& src = members[*ims];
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

  const Asset& rep = members[rep_index];
  auto preview_eligible = +[](const Asset& a, const Asset* r) {
    return a.id != r->id && a.asset_type == AssetType::Image;
  };
  auto preview_index = greatest_index(
      members, [](const Asset& a) { return raster_preview_priority(a.full_path); },
      preview_eligible, &rep);
  combined.preview_path.reset();
  if (preview_index) {
    const Asset& preview = members[*preview_index];
    if (!combined.width) combined.width = preview.width;
    if (!combined.height) combined.height = preview.height;
    combined.preview_path = preview.full_path;
  }

  std::int64_t total = 0;
  for (const Asset& m : members) total += m.file_size;
  combined.file_size = total;

  combined.files.clear();
  combined.files.reserve(members.size());
  for (const Asset& m : members) {
    AssetFileRole role = AssetFileRole::Alternate;
    if (m.id == rep.id)
      role = AssetFileRole::Main;
    else if (combined.preview_path && m.full_path == *combined.preview_path)
      role = AssetFileRole::Preview;
    combined.files.push_back(AssetFile{m.id, m.file_name, m.full_path, lower_extension(m.full_path),
                                       role, m.asset_type, m.file_size});
  }
  std::vector<AssetFile> sorted;  // stable sort on precomputed keys
  {
    std::vector<size_t> idx(combined.files.size());
    std::vector<std::string> lower_names(combined.files.size());
    for (size_t i = 0; i < idx.size(); ++i) {
      idx[i] = i;
      lower_names[i] = unicode_lower(combined.files[i].file_name);
    }
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
      auto ra = combined.files[a].role, rb = combined.files[b].role;
      if (ra != rb) return ra < rb;
      return lower_names[a] < lower_names[b];
    });
    sorted.reserve(idx.size());
    for (size_t i : idx) sorted.push_back(std::move(combined.files[i]));
  }
  combined.files = std::move(sorted);

  if (preview_index) {
    std::string ext = lower_extension(members[*preview_index].full_path);
    if (!ext.empty()) combined.file_name = rep.file_name + "+" + ext;
  }
  combined.id = *primary_id;
  return combined;
}

std::vector<Asset> combine_compound_assets(
    std::vector<Asset> assets, const std::unordered_map<std::string, std::string>& identities) {
  std::unordered_map<std::string, size_t> group_of;
  std::vector<std::pair<std::string, std::vector<Asset>>> groups;
  for (Asset& a : assets) {
    std::string key = a.basename_key.empty() ? path_key(a.full_path) : a.basename_key;
    auto [it, inserted] = group_of.try_emplace(key, groups.size());
    if (inserted) groups.emplace_back(std::move(key), std::vector<Asset>{});
    groups[it->second].second.push_back(std::move(a));
  }
  struct Keyed {
    std::string lower_name, lower_path;
    Asset asset;
  };
  std::vector<Keyed> combined;
  combined.reserve(groups.size());
  for (auto& [key, members] : groups) {
    std::optional<std::string> preferred;
    if (auto it = identities.find(key); it != identities.end()) preferred = it->second;
    if (auto one = pick_primary_member(std::move(members), preferred)) {
      std::string ln = unicode_lower(one->file_name), lp = unicode_lower(one->full_path);
      combined.push_back({std::move(ln), std::move(lp), std::move(*one)});
    }
  }
  std::stable_sort(combined.begin(), combined.end(), [](const Keyed& a, const Keyed& b) {
    if (a.lower_name != b.lower_name) return a.lower_name < b.lower_name;
    return a.lower_path < b.lower_path;
  });
  std::vector<Asset> out;
  out.reserve(combined.size());
  for (auto& k : combined) out.push_back(std::move(k.asset));
  return out;
}

}  // namespace quillet
