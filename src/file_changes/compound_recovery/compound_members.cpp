/*
 * Turns logical assets into groups of member files, reads the embedded metadata of all members
 * together, and reduces each group to one record plus the names of the members that disagree with
 * it. Groups are resolved first, then flattened into a member list for the read, whose answers are
 * keyed by member id and matched back to the groups. The functions keep no state between calls, so
 * member ids must be distinct across the assets of one read. A failed read ends the call with its
 * error, while a member without an answer is merely passed over.
 */
#include "file_changes/compound_recovery/compound_members.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "file_changes/compound_recovery/messages.h"
#include "media/exiftool/embedded_read.h"
#include "lib/text.h"
#include "models/metadata/keyword_lists.h"

namespace quillet::file_changes::compound_recovery {

using models::Asset;
using models::AssetMetadata;

namespace {

// Starts from a copy of the logical asset, so every field not set here, the sidecar paths among
// them, keeps the logical asset's value. The file list is emptied because a member stands for one
// file only.
Asset file_member(const Asset& logical, const models::AssetFile& file) {
  Asset member = logical;
  member.id = file.asset_id;
  member.file_name = file.file_name;
  member.full_path = file.full_path;
  member.asset_type = file.asset_type;
  member.file_size = file.file_size;
  member.preview_path.reset();
  member.files.clear();
  return member;
}

// Needs `ims_xmp_path` to be set, as it is dereferenced unchecked. An asset with id "a1" gives the
// member "a1::xmp", which keeps it apart from the file members in the maps keyed by id. Type and
// size stay those of the logical asset.
Asset xmp_member(const Asset& logical) {
  Asset member = logical;
  member.id = logical.id + std::string(kXmpMemberSuffix);
  member.full_path = *logical.ims_xmp_path;
  std::string name = path_to_text(std::filesystem::path(member.full_path).filename());
  member.file_name = name.empty() ? "metadata.xmp" : name;
  member.files.clear();
  member.preview_path.reset();
  member.ims_props_path.reset();
  member.ims_xmp_path.reset();
  return member;
}

// Reduces keywords to a sorted set of match keys, so order, repeats and keywords with an empty key
// make no difference when two lists are compared.
std::vector<std::string> keyword_comparison_form(const std::vector<std::string>& keywords) {
  std::vector<std::string> out;
  for (const std::string& k : keywords) {
    std::string key = models::keyword_match_key(k);
    if (!key.empty()) out.push_back(std::move(key));
  }
  std::sort(out.begin(), out.end());
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool agrees(const AssetMetadata& a, const AssetMetadata& b) {
  return trim_unicode_whitespace(a.title) == trim_unicode_whitespace(b.title) &&
         trim_unicode_whitespace(a.description) == trim_unicode_whitespace(b.description) &&
         keyword_comparison_form(a.keywords) == keyword_comparison_form(b.keywords);
}

// Both maps are keyed by member id, not by the logical asset's id; a member the read gave no
// answer for is in neither.
struct GroupReads {
  std::vector<CompoundGroup> groups;
  std::unordered_map<std::string, AssetMetadata> metadata;
  std::unordered_map<std::string, std::optional<std::string>> captured;
};

// Steps shared by both reads: every given asset resolved and all members read.
Result<GroupReads> read_all_members(const ToolSearchContext& tools, const std::vector<Asset>& assets,
                                    bool verbatim, std::stop_token stop) {
  std::vector<AssetMetadata> requests;
  requests.reserve(assets.size());
  // The requests carry an id and no values, since a read needs only the member lists. Each id
  // comes from `assets` itself, so no request can go unmatched and the messages need no look.
  for (const Asset& a : assets) requests.push_back(AssetMetadata{a.id, {}, {}, {}});
  GroupReads out;
  out.groups = resolve_compound_members(assets, requests).groups;
  MemberWritePlan plan = plan_member_metadata_targets(out.groups);
  auto read = QTRY(verbatim ? media::exiftool::read_embedded_metadata_verbatim(tools, plan.members, std::move(stop))
                            : media::exiftool::read_embedded_metadata(tools, plan.members, std::move(stop)));
  for (media::exiftool::AssetEmbeddedMetadata& r : read) {
    out.captured[r.id] = r.metadata.captured_at_utc;
    out.metadata[r.id] = AssetMetadata{r.id, std::move(r.metadata.title), std::move(r.metadata.description),
                                       std::move(r.metadata.keywords)};
  }
  return out;
}

}  // namespace

bool carries_nothing(const AssetMetadata& m) {
  return trim_unicode_whitespace(m.title).empty() && trim_unicode_whitespace(m.description).empty() &&
         m.keywords.empty();
}

bool has_video_member(const CompoundGroup& group) {
  for (const Asset& m : group.members)
    if (m.asset_type == models::AssetType::Video) return true;
  return false;
}

ResolvedGroups resolve_compound_members(const std::vector<Asset>& assets, const std::vector<AssetMetadata>& requests) {
  std::unordered_map<std::string, const Asset*> by_id;
  by_id.reserve(assets.size());
  // With a repeated id the last asset wins. The map points into `assets`, which outlives it.
  for (const Asset& a : assets) by_id[a.id] = &a;

  ResolvedGroups out;
  for (const AssetMetadata& request : requests) {
    auto it = by_id.find(request.asset_id);
    if (it == by_id.end()) {
      out.messages.push_back(request.asset_id + ": logical asset is missing from the catalog.");
      continue;
    }
    const Asset& logical = *it->second;
    CompoundGroup group;
    group.asset = logical;
    if (logical.files.empty()) {
      // An asset that lists no files is its own single member and keeps its own id.
      group.members.push_back(logical);
    } else {
      for (const models::AssetFile& file : logical.files) group.members.push_back(file_member(logical, file));
    }
    // Must run before the XMP member is added, or that member's id would count as a catalog one.
    for (const Asset& m : group.members) group.catalog_member_ids.insert(m.id);
    if (logical.ims_xmp_path) group.members.push_back(xmp_member(logical));
    group.metadata = request;
    out.groups.push_back(std::move(group));
  }
  return out;
}

MemberWritePlan plan_member_metadata_targets(const std::vector<CompoundGroup>& groups) {
  MemberWritePlan plan;
  for (const CompoundGroup& g : groups) {
    for (const Asset& m : g.members) {
      plan.members.push_back(m);
      // The values are the group's, but the id is the member's: a group of three members yields
      // three targets that differ only in id.
      plan.targets.push_back(AssetMetadata{m.id, g.metadata.title, g.metadata.description, g.metadata.keywords});
    }
  }
  return plan;
}

// The first member in order that carries anything is the source. With a.jpg blank, a.eps titled
// "Sea" and a.xmp titled "Lake", the source is a.eps and only a.xmp is divergent.
MemberSourceSummary describe_member_sources(const CompoundGroup& group,
                                            const std::unordered_map<std::string, AssetMetadata>& read) {
  struct Entry {
    const std::string* label;
    const AssetMetadata* metadata;
  };
  std::vector<Entry> entries;
  for (const Asset& m : group.members) {
    auto it = read.find(m.id);
    if (it != read.end()) entries.push_back({&m.file_name, &it->second});
  }
  MemberSourceSummary summary;
  summary.metadata.asset_id = group.asset.id;
  // When no member was read, the summary holds just the asset's id, with an empty source.
  if (entries.empty()) return summary;

  // Stands when every member read is blank, so a source is still named.
  const Entry* source = &entries.front();
  for (const Entry& e : entries) {
    if (!carries_nothing(*e.metadata)) {
      source = &e;
      break;
    }
  }
  summary.metadata = *source->metadata;
  summary.metadata.asset_id = group.asset.id;
  summary.source = *source->label;
  for (const Entry& e : entries) {
    // A blank member is no conflict, only one without metadata.
    if (carries_nothing(*e.metadata)) continue;
    if (!agrees(*e.metadata, *source->metadata)) summary.divergent_members.push_back(*e.label);
  }
  std::sort(summary.divergent_members.begin(), summary.divergent_members.end());
  summary.divergent_members.erase(std::unique(summary.divergent_members.begin(), summary.divergent_members.end()),
                                  summary.divergent_members.end());
  return summary;
}

namespace {

CompoundMetadataRead summarise_reads(GroupReads reads) {
  CompoundMetadataRead out;
  for (const CompoundGroup& g : reads.groups) {
    MemberSourceSummary summary = describe_member_sources(g, reads.metadata);
    if (!summary.divergent_members.empty()) {
      out.warnings.push_back(g.asset.file_name + ": metadata conflict; using " + summary.source +
                             ", differs: " + join_texts(summary.divergent_members, ", "));
    }
    CompoundReadEntry entry{std::move(summary.metadata), std::nullopt};
    // The capture time is looked up apart from the source: the first member in order that has one
    // gives it, even if the title came from another.
    for (const Asset& m : g.members) {
      auto it = reads.captured.find(m.id);
      if (it != reads.captured.end() && it->second) {
        entry.captured_at_utc = it->second;
        break;
      }
    }
    out.entries.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

Result<CompoundMetadataRead> read_compound_metadata(const ToolSearchContext& tools, const std::vector<Asset>& assets,
                                                    std::stop_token stop) {
  return summarise_reads(QTRY(read_all_members(tools, assets, false, std::move(stop))));
}

Result<CompoundMetadataRead> read_compound_metadata_verbatim(const ToolSearchContext& tools,
                                                             const std::vector<Asset>& assets, std::stop_token stop) {
  return summarise_reads(QTRY(read_all_members(tools, assets, true, std::move(stop))));
}

Result<std::vector<CompoundMemberState>> compound_member_state(const ToolSearchContext& tools,
                                                               const std::vector<Asset>& assets,
                                                               std::stop_token stop) {
  GroupReads reads = QTRY(read_all_members(tools, assets, false, std::move(stop)));
  std::vector<CompoundMemberState> out;
  for (const CompoundGroup& g : reads.groups) {
    MemberSourceSummary summary = describe_member_sources(g, reads.metadata);
    // The count covers all resolved members, including those without an answer from the read.
    out.push_back(CompoundMemberState{g.asset.id, g.members.size(), std::move(summary.divergent_members),
                                      std::move(summary.source)});
  }
  return out;
}

}  // namespace quillet::file_changes::compound_recovery
