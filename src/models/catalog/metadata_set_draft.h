#pragma once
// The draft of one metadata set of one asset: twelve slots, each either following
// the asset's own metadata (`auto`) or holding the set's own value, plus the
// set's extra properties.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json/record_decl.h"
#include "models/catalog/asset_metadata.h"

// JSON: written compact only (IPC results and the `fields_json` column). A slot is
// {"auto":...,"value":...}; the optional-text slot may lack `value` (none). Every
// key of a draft is required, `extra` included, and none takes null.

namespace quillet::models {

// One field of a metadata set. `auto_` true: the value in force is the asset's
// own, whatever `value` holds. Written as {"auto":...,"value":...}.
template <class T>
struct FieldSlot {
  bool auto_ = false;
  T value{};

  bool operator==(const FieldSlot&) const = default;
};

using TextFieldSlot = FieldSlot<std::string>;
using ListFieldSlot = FieldSlot<std::vector<std::string>>;
using OptionalTextFieldSlot = FieldSlot<std::optional<std::string>>;
using FlagFieldSlot = FieldSlot<bool>;
QUILLET_JSON_RECORD(TextFieldSlot);
QUILLET_JSON_RECORD(ListFieldSlot);
QUILLET_JSON_RECORD(OptionalTextFieldSlot);
QUILLET_JSON_RECORD(FlagFieldSlot);

struct MetadataSetExtraProps {
  bool fictional_models = false;
  std::optional<std::int64_t> case_number;
  std::optional<std::int64_t> price;
  bool includes_audio = false;
  bool looped = false;
  bool license_w_el = false;
  bool license_p_el = false;
  bool license_sr_el = false;
  std::optional<std::int64_t> license_sr_el_price;

  bool operator==(const MetadataSetExtraProps&) const = default;
};
QUILLET_JSON_RECORD(MetadataSetExtraProps);

struct MetadataSetDraft {
  std::string asset_id;
  std::string metadata_set;  // the metadata-set definition's name
  TextFieldSlot title;
  TextFieldSlot description;
  ListFieldSlot keywords;
  OptionalTextFieldSlot country;
  ListFieldSlot categories;
  FlagFieldSlot mature;
  FlagFieldSlot editorial;
  FlagFieldSlot ai_generated;
  FlagFieldSlot render3d;
  FlagFieldSlot as_illustration;
  OptionalTextFieldSlot date_taken;
  MetadataSetExtraProps extra;

  bool operator==(const MetadataSetDraft&) const = default;
};
QUILLET_JSON_RECORD(MetadataSetDraft);

// The values in force of one set of an asset: a draft whose slots hold them.
using EffectiveMetadataSet = MetadataSetDraft;

// A draft as stored in `metadata_set_drafts.fields_json`. Text that does not read
// gives no draft (the set's committed values stand) and the reason, which the
// caller reports; it is never replaced by an empty draft that a later commit
// would write over the set.
struct StoredMetadataSetDraft {
  std::optional<MetadataSetDraft> draft;
  std::string error;  // empty when the text read
  bool unreadable() const { return !error.empty(); }
};
StoredMetadataSetDraft read_stored_metadata_set_draft(std::string_view fields_json);

// Applies the members `title`, `description` (text slots), `keywords` and
// `categories` (list slots) of a metadata-set patch object: each member that reads
// as a slot, in either form, replaces that slot whole (`auto` and `value`). A member
// that does not read leaves its slot as it was and the others still apply; the
// rejected members come back as (key, reader message) so the caller can say so
// rather than report a partial patch as a full success.
std::vector<std::pair<std::string, std::string>> apply_metadata_set_patch_slots(
    MetadataSetDraft& draft, const json::Value& patch);

// Slots whose `auto` is set take the asset's current values: title, description
// and keywords from `metadata`, the rest from `common` (a flag without value, and
// no common metadata at all, give false / empty / none). Other slots, the ids and
// `extra` stay as they are.
EffectiveMetadataSet effective_metadata_set(MetadataSetDraft draft, const AssetMetadata& metadata,
                                            const std::optional<CommonMetadata>& common);

// The asset's values as one set gives them: title, description and keywords of
// the set into `metadata`; over `common` the set's country, categories, date
// taken and its five flags (releases and the other three flags stay the asset's).
void apply_metadata_set_values(const MetadataSetDraft& set, AssetMetadata& metadata, CommonMetadata& common);

}  // namespace quillet::models
