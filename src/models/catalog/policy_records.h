#pragma once
// Per-agency stock policy overrides with their enums, and the request records of the
// status and JPEG derivative commands.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/json/value.h"
#include "lib/result.h"

namespace quillet {

enum class EnforcementMode { Allow, Warn, Block };
QUILLET_JSON_ENUM(EnforcementMode);
enum class ProviderPolicyState { Allowed, NotAllowed, Unknown };
QUILLET_JSON_ENUM(ProviderPolicyState);
enum class FilenameMode { StockDefault, Preserve };
QUILLET_JSON_ENUM(FilenameMode);

// A field that is absent (leave the built-in setting), null (lift it) or a value.
template <class T>
struct ThreeState {
  enum class State : uint8_t { Absent, Null, Set };
  State state = State::Absent;
  T value{};

  static ThreeState absent() { return {}; }
  static ThreeState null() { return {State::Null, T{}}; }
  static ThreeState of(T v) { return {State::Set, std::move(v)}; }
  bool is_absent() const { return state == State::Absent; }
  bool is_null() const { return state == State::Null; }
  bool has_value() const { return state == State::Set; }
  bool operator==(const ThreeState& o) const {
    return state == o.state && (state != State::Set || value == o.value);
  }
};

struct StockAiPolicyOverrides {
  std::optional<ProviderPolicyState> provider_policy;
  std::optional<EnforcementMode> enforcement;
  std::optional<ProviderPolicyState> generated_people_policy;
  std::optional<EnforcementMode> generated_people_enforcement;

  bool operator==(const StockAiPolicyOverrides&) const = default;
};
QUILLET_JSON_RECORD(StockAiPolicyOverrides);

struct StockContentPolicyOverrides {
  std::optional<bool> photo;
  std::optional<bool> illustration;
  std::optional<bool> vector;
  std::optional<bool> video;
  ThreeState<bool> editorial;

  bool operator==(const StockContentPolicyOverrides&) const = default;
};
QUILLET_JSON_RECORD(StockContentPolicyOverrides);

struct StockFileKindPolicyOverrides {
  std::optional<std::vector<std::string>> allowed_extensions;
  ThreeState<int64_t> min_file_bytes;
  ThreeState<int64_t> max_file_bytes;

  bool operator==(const StockFileKindPolicyOverrides&) const = default;
};
QUILLET_JSON_RECORD(StockFileKindPolicyOverrides);

struct StockFilePolicyOverrides {
  std::optional<StockFileKindPolicyOverrides> photo;
  std::optional<StockFileKindPolicyOverrides> illustration;
  std::optional<StockFileKindPolicyOverrides> vector;
  std::optional<StockFileKindPolicyOverrides> video;
  ThreeState<int32_t> min_width;
  ThreeState<int32_t> min_height;
  ThreeState<int32_t> max_width;
  ThreeState<int32_t> max_height;
  ThreeState<int64_t> max_image_pixels;
  ThreeState<int64_t> min_duration_seconds;
  ThreeState<int64_t> max_duration_seconds;

  bool operator==(const StockFilePolicyOverrides&) const = default;
};
QUILLET_JSON_RECORD(StockFilePolicyOverrides);

struct StockTransferPolicyOverrides {
  std::optional<FilenameMode> filename_mode;

  bool operator==(const StockTransferPolicyOverrides&) const = default;
};
QUILLET_JSON_RECORD(StockTransferPolicyOverrides);

struct StockPolicyOverrides {
  std::optional<StockAiPolicyOverrides> ai;
  std::optional<StockContentPolicyOverrides> content;
  std::optional<StockFilePolicyOverrides> file;
  std::optional<StockTransferPolicyOverrides> transfer;

  bool operator==(const StockPolicyOverrides&) const = default;
};
QUILLET_JSON_RECORD(StockPolicyOverrides);

// Overrides read from a stored column text or a parsed value, and written compact
// with only the parts that are set ("{}" for none). Absent fields are left out,
// null states written as null.
Result<StockPolicyOverrides> parse_stock_policy_overrides_json(std::string_view text);
Result<StockPolicyOverrides> stock_policy_overrides_from_json_value(const json::Value& value);
std::string serialize_stock_policy_overrides(const StockPolicyOverrides& overrides);

// The stock account linked to an exported host-transfer connection.
struct PortableAccount {
  std::string id;
  std::string destination_id;
  std::string label;
  std::optional<std::string> external_identifier;

  bool operator==(const PortableAccount&) const = default;
};
QUILLET_JSON_RECORD(PortableAccount);

// The argument `request` of set_asset_status and remove_asset_status.
struct StatusMutationRequest {
  std::vector<std::string> asset_ids;
  std::string marker_name;
  std::optional<std::string> subject;
  std::vector<std::string> subjects;
  std::optional<json::Value> data;  // null counts as absent
  std::optional<std::string> at;
  std::optional<std::string> account_label;

  bool operator==(const StatusMutationRequest&) const = default;
};
QUILLET_JSON_RECORD(StatusMutationRequest);

// The argument `request` of create_jpeg_derivatives.
struct JpegCreationRequest {
  std::vector<std::string> asset_ids;
  std::string mode;
  std::optional<std::string> position_unit;
  std::optional<double> position_value;
  bool overwrite = false;

  bool operator==(const JpegCreationRequest&) const = default;
};
QUILLET_JSON_RECORD(JpegCreationRequest);

}  // namespace quillet
