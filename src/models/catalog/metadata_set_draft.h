#pragma once
// The draft of one metadata set of one asset: twelve slots, each either following
// the asset's own metadata (`auto`) or holding the set's own value, plus the
// set's extra properties.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The values in force of one set of an asset: a draft whose slots hold them.
using EffectiveMetadataSet = MetadataSetDraft;

}  // namespace quillet::models
