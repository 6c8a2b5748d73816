/*
 * Maps the policy overrides and the status and JPEG requests to JSON, and reads and writes whole
 * override sets. ThreeState gets its own codec and operations table here, because a plain optional
 * could not tell a null from a missing key. The codec handles null and values, while the table
 * lets a record recognise and leave out an absent field. Both specializations have to come before
 * the record definitions that use them.
 */
#include "models/catalog/policy_records.h"

#include "lib/json/record.h"

// Three-state fields: null is a state of its own (written as null) while an absent
// field is left out of the written object.
namespace quillet::json {

// For maxWidth, a missing key stays Absent and is not written, null becomes Null and is written as
// null, and 4000 becomes Set with value 4000.
template <class T>
struct Codec<ThreeState<T>> {
  using storage = ThreeState<T>;
  static Status read(const Value& v, storage& out) {
    if (v.is_null()) {
      out = storage::null();
      return {};
    }
    // The state changes before the value is read, so after a failed read out says Set without a
    // usable value; check the status first.
    out.state = storage::State::Set;
    return Codec<T>::read(v, out.value);
  }
  // Same rules as the tree reader above, but judged by the event the reader already stands on.
  static bool read(TextReader& r, storage& out) {
    if (r.event() == TextReader::Event::Null) {
      out = storage::null();
      return true;
    }
    out.state = storage::State::Set;
    return Codec<T>::read(r, out.value);
  }
  // Null and Absent both come out as null here. Leaving an absent field out is the record's work,
  // through omit_when_none.
  static void write(Writer& w, const storage& v) {
    if (v.has_value())
      Codec<T>::write(w, v.value);
    else
      w.null_value();
  }
  static Status to_value(const storage& v, Value& out) {
    if (!v.has_value()) {
      out = Value();
      return {};
    }
    return Codec<T>::to_value(v.value, out);
  }
};

// The tests ask is_absent rather than !has_value, since Null has to count as present: otherwise
// {"editorial":null} would be written back as {} and the lifted limit would be lost. The reset
// likewise goes to Absent, not Null.
template <class T>
inline constexpr TypeOps type_ops<ThreeState<T>>{
    &detail::OpsOf<ThreeState<T>>::read_value,
    &detail::OpsOf<ThreeState<T>>::read_text,
    &detail::OpsOf<ThreeState<T>>::write,
    &detail::OpsOf<ThreeState<T>>::to_value,
    &detail::OpsOf<ThreeState<T>>::assign,
    [](const void* p) { return static_cast<const ThreeState<T>*>(p)->is_absent(); },
    [](const void* p) { return static_cast<const ThreeState<T>*>(p)->is_absent(); },
    [](void* p) { *static_cast<ThreeState<T>*>(p) = ThreeState<T>::absent(); },
    &detail::OpsOf<ThreeState<T>>::record,
};

}  // namespace quillet::json

namespace quillet {

QUILLET_JSON_ENUM_DEFINE(EnforcementMode, {Allow, "allow"}, {Warn, "warn"}, {Block, "block"});

// Unknown is a stated value, distinct from a missing providerPolicy, which leaves the optional
// empty.
QUILLET_JSON_ENUM_DEFINE(ProviderPolicyState,
    {Allowed, "allowed"}, {NotAllowed, "not_allowed"}, {Unknown, "unknown"});

QUILLET_JSON_ENUM_DEFINE(FilenameMode, {StockDefault, "stock_default"}, {Preserve, "preserve"});

// Every policy field is optional or three-state: missing (or a short array) leaves
// it absent, and absent fields are not written.
QUILLET_JSON_RECORD_DEFINE(StockAiPolicyOverrides,
    field<&Self::provider_policy>("providerPolicy").defaulted().omit_when_none(),
    field<&Self::enforcement>("enforcement").defaulted().omit_when_none(),
    field<&Self::generated_people_policy>("generatedPeoplePolicy").defaulted().omit_when_none(),
    field<&Self::generated_people_enforcement>("generatedPeopleEnforcement")
        .defaulted()
        .omit_when_none());

// Field order matters for the array form: [true,false] sets photo and illustration and leaves the
// other three absent.
QUILLET_JSON_RECORD_DEFINE(StockContentPolicyOverrides,
    field<&Self::photo>("photo").defaulted().omit_when_none(),
    field<&Self::illustration>("illustration").defaulted().omit_when_none(),
    field<&Self::vector>("vector").defaulted().omit_when_none(),
    field<&Self::video>("video").defaulted().omit_when_none(),
    field<&Self::editorial>("editorial").defaulted().omit_when_none());

// The two byte limits can be lifted with null, while allowedExtensions is a plain optional and has
// no such state.
QUILLET_JSON_RECORD_DEFINE(StockFileKindPolicyOverrides,
    field<&Self::allowed_extensions>("allowedExtensions").defaulted().omit_when_none(),
    field<&Self::min_file_bytes>("minFileBytes").defaulted().omit_when_none(),
    field<&Self::max_file_bytes>("maxFileBytes").defaulted().omit_when_none());

QUILLET_JSON_RECORD_DEFINE(StockFilePolicyOverrides,
    field<&Self::photo>("photo").defaulted().omit_when_none(),
    field<&Self::illustration>("illustration").defaulted().omit_when_none(),
    field<&Self::vector>("vector").defaulted().omit_when_none(),
    field<&Self::video>("video").defaulted().omit_when_none(),
    field<&Self::min_width>("minWidth").defaulted().omit_when_none(),
    field<&Self::min_height>("minHeight").defaulted().omit_when_none(),
    field<&Self::max_width>("maxWidth").defaulted().omit_when_none(),
    field<&Self::max_height>("maxHeight").defaulted().omit_when_none(),
    field<&Self::max_image_pixels>("maxImagePixels").defaulted().omit_when_none(),
    field<&Self::min_duration_seconds>("minDurationSeconds").defaulted().omit_when_none(),
    field<&Self::max_duration_seconds>("maxDurationSeconds").defaulted().omit_when_none());

QUILLET_JSON_RECORD_DEFINE(StockTransferPolicyOverrides,
    field<&Self::filename_mode>("filenameMode").defaulted().omit_when_none());

// An empty part is not the same as no part: {"file":{}} gives a file override whose fields are all
// absent, is written back with its "file" key, and compares unequal to {}.
QUILLET_JSON_RECORD_DEFINE(StockPolicyOverrides,
    field<&Self::ai>("ai").defaulted().omit_when_none(),
    field<&Self::content>("content").defaulted().omit_when_none(),
    field<&Self::file>("file").defaulted().omit_when_none(),
    field<&Self::transfer>("transfer").defaulted().omit_when_none());

// externalIdentifier may be missing on reading, but lacks omit_when_none, so it is still written
// when there is none.
QUILLET_JSON_RECORD_DEFINE(PortableAccount,
    field<&Self::id>("id"),
    field<&Self::destination_id>("destinationId"),
    field<&Self::label>("label"),
    field<&Self::external_identifier>("externalIdentifier").defaulted());

// The array form needs the first six values; only accountLabel may be left off.
QUILLET_JSON_RECORD_DEFINE(StatusMutationRequest,
    field<&Self::asset_ids>("assetIds"),
    field<&Self::marker_name>("markerName"),
    field<&Self::subject>("subject"),
    field<&Self::subjects>("subjects").defaulted(),
    field<&Self::data>("data"),
    field<&Self::at>("at"),
    field<&Self::account_label>("accountLabel").defaulted());

// overwrite is not marked defaulted, so the false in the struct does not stand in for a missing
// key. mode is taken as free text; no set of accepted words is checked here.
QUILLET_JSON_RECORD_DEFINE(JpegCreationRequest,
    field<&Self::asset_ids>("assetIds"),
    field<&Self::mode>("mode"),
    field<&Self::position_unit>("positionUnit"),
    field<&Self::position_value>("positionValue"),
    field<&Self::overwrite>("overwrite"));

// Text that does not read gives the reader's error, not a partly filled set of overrides; "{}"
// reads as no overrides.
Result<StockPolicyOverrides> parse_stock_policy_overrides_json(std::string_view text) {
  return json::from_text<StockPolicyOverrides>(text);
}

Result<StockPolicyOverrides> stock_policy_overrides_from_json_value(const json::Value& value) {
  return json::from_value<StockPolicyOverrides>(value);
}

std::string serialize_stock_policy_overrides(const StockPolicyOverrides& overrides) {
  return json::to_json(overrides);
}

}  // namespace quillet
