/*
 * Reads metadata-set drafts from stored JSON, patches them, resolves them against the asset and
 * copies the result into the asset's records. A stored draft may be patched slot by slot, and its
 * slots with auto set still hold whatever value was last written. effective_metadata_set fills
 * those from the asset, and apply_metadata_set_values then copies values without looking at auto,
 * so the two run in that order.
 */
#include "models/catalog/metadata_set_draft.h"

#include "lib/json/codec.h"
#include "lib/json/record.h"

namespace quillet::models {

// The four slot types share one record name and the same two keys, and differ just in the type of
// value.
QUILLET_JSON_RECORD_DEFINE_WITH(TextFieldSlot, record_options().named("FieldSlot"),
                                field<&Self::auto_>("auto"), field<&Self::value>("value"));
QUILLET_JSON_RECORD_DEFINE_WITH(ListFieldSlot, record_options().named("FieldSlot"),
                                field<&Self::auto_>("auto"), field<&Self::value>("value"));
QUILLET_JSON_RECORD_DEFINE_WITH(OptionalTextFieldSlot, record_options().named("FieldSlot"),
                                field<&Self::auto_>("auto"), field<&Self::value>("value"));
QUILLET_JSON_RECORD_DEFINE_WITH(FlagFieldSlot, record_options().named("FieldSlot"),
                                field<&Self::auto_>("auto"), field<&Self::value>("value"));

// includesAudio alone is marked defaulted, so a text without that key still reads, with false.
QUILLET_JSON_RECORD_DEFINE(MetadataSetExtraProps,
    field<&Self::fictional_models>("fictionalModels"),
    field<&Self::case_number>("caseNumber"),
    field<&Self::price>("price"),
    field<&Self::includes_audio>("includesAudio").defaulted(),
    field<&Self::looped>("looped"),
    field<&Self::license_w_el>("licenseWEl"),
    field<&Self::license_p_el>("licensePEl"),
    field<&Self::license_sr_el>("licenseSREl"),
    field<&Self::license_sr_el_price>("licenseSRElPrice"));

QUILLET_JSON_RECORD_DEFINE(MetadataSetDraft,
    field<&Self::asset_id>("assetId"),
    field<&Self::metadata_set>("metadataSet"),
    field<&Self::title>("title"),
    field<&Self::description>("description"),
    field<&Self::keywords>("keywords"),
    field<&Self::country>("country"),
    field<&Self::categories>("categories"),
    field<&Self::mature>("mature"),
    field<&Self::editorial>("editorial"),
    field<&Self::ai_generated>("aiGenerated"),
    field<&Self::render3d>("render3d"),
    field<&Self::as_illustration>("asIllustration"),
    field<&Self::date_taken>("dateTaken"),
    field<&Self::extra>("extra"));

// Fills either draft or error, never both. unreadable() looks at error alone, so it relies on a
// failed read giving a non-empty message.
StoredMetadataSetDraft read_stored_metadata_set_draft(std::string_view fields_json) {
  StoredMetadataSetDraft out;
  auto draft = json::from_text<MetadataSetDraft>(fields_json);
  if (draft)
    out.draft = std::move(*draft);
  else
    out.error = std::move(draft).error();
  return out;
}

// A patch {"title":{"auto":false,"value":"A"},"keywords":5} replaces title, leaves keywords alone
// and returns one pair, with key "keywords". Members other than the four below, such as country,
// are passed over without being reported.
std::vector<std::pair<std::string, std::string>> apply_metadata_set_patch_slots(
    MetadataSetDraft& draft, const json::Value& patch) {
  std::vector<std::pair<std::string, std::string>> rejected;
  auto apply = [&](std::string_view key, auto& slot) {
    const json::Value* member = patch.find(key);
    if (!member) return;
    // Read into a separate result, typed after the slot, so a member that fails halfway cannot
    // leave the slot partly changed.
    auto read = json::from_value<std::remove_reference_t<decltype(slot)>>(*member);
    if (read)
      slot = std::move(*read);
    else
      rejected.emplace_back(std::string(key), std::move(read).error());
  };
  apply("title", draft.title);
  apply("description", draft.description);
  apply("keywords", draft.keywords);
  apply("categories", draft.categories);
  return rejected;
}

// Works on its own copy of the draft. The auto flags stay set in the result, so resolving it again
// with newer metadata refreshes the same slots.
EffectiveMetadataSet effective_metadata_set(MetadataSetDraft draft, const AssetMetadata& metadata,
                                            const std::optional<CommonMetadata>& common) {
  // An unset flag and a missing common record both give false.
  auto flag = [&](std::optional<bool> CommonMetadata::*member) {
    return common ? ((*common).*member).value_or(false) : false;
  };
  if (draft.title.auto_) draft.title.value = metadata.title;
  if (draft.description.auto_) draft.description.value = metadata.description;
  if (draft.keywords.auto_) draft.keywords.value = metadata.keywords;
  if (draft.country.auto_) draft.country.value = common ? common->country : std::nullopt;
  if (draft.categories.auto_)
    draft.categories.value = common ? common->categories : std::vector<std::string>{};
  if (draft.date_taken.auto_) draft.date_taken.value = common ? common->date_taken : std::nullopt;
  if (draft.mature.auto_) draft.mature.value = flag(&CommonMetadata::mature);
  if (draft.editorial.auto_) draft.editorial.value = flag(&CommonMetadata::editorial);
  if (draft.ai_generated.auto_) draft.ai_generated.value = flag(&CommonMetadata::ai_generated);
  if (draft.render3d.auto_) draft.render3d.value = flag(&CommonMetadata::render3d);
  if (draft.as_illustration.auto_) draft.as_illustration.value = flag(&CommonMetadata::as_illustration);
  return draft;
}

// Expects a resolved set: an auto slot that was not filled first would put its stale value into
// the asset. The five flags are optional in common but plain in the set, so an unset one ends up
// as an explicit false.
void apply_metadata_set_values(const MetadataSetDraft& set, AssetMetadata& metadata, CommonMetadata& common) {
  // Member by member, so that a record used again keeps its buffers.
  metadata.asset_id = set.asset_id;
  metadata.title = set.title.value;
  metadata.description = set.description.value;
  metadata.keywords = set.keywords.value;
  common.categories = set.categories.value;
  common.country = set.country.value;
  common.date_taken = set.date_taken.value;
  common.mature = set.mature.value;
  common.editorial = set.editorial.value;
  common.ai_generated = set.ai_generated.value;
  common.render3d = set.render3d.value;
  common.as_illustration = set.as_illustration.value;
}

}  // namespace quillet::models
