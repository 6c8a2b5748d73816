#pragma once
// What a delivery run reports back: the connector's result document (`result.json`)
// with one entry per delivered asset, and the receipt that keeps one committed
// asset's outcome while the run is still going.
//
// Reading follows one rule at every level: unknown keys are skipped, a key given
// twice or a required key missing is refused, null in an optional key means
// absent, a value of another JSON type is refused (null for `errors` too, while
// null for `remote` is no remote). A receipt is strict at its own level: only its
// four keys. Writing is compact, keys in declaration order, `error` and `remote`
// as null when absent, all four keys of a remote always, empty lists as [].

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/result.h"

namespace quillet::models {

// What the agency side holds for one asset; every field 1 to 2,000 bytes when
// present. An empty object is still a remote.
struct ResultRemote {
  std::optional<std::string> asset_id;
  std::optional<std::string> asset_uuid;  // travels only into the submit marker
  std::optional<std::string> page;
  std::optional<std::string> postcondition;

  bool operator==(const ResultRemote&) const = default;
};
QUILLET_JSON_RECORD(ResultRemote);

struct ResultItem {
  std::string asset_id;
  std::string state;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::optional<ResultRemote> remote;

  bool operator==(const ResultItem&) const = default;
};
QUILLET_JSON_RECORD(ResultItem);

struct ResultDocument {
  std::string schema;
  std::uint32_t version = 0;
  std::string job_id;
  std::string destination_id;
  std::string account_id;
  std::string operation;
  std::string state;
  std::optional<std::string> error;
  std::vector<ResultItem> items;

  bool operator==(const ResultDocument&) const = default;
};
QUILLET_JSON_RECORD(ResultDocument);

struct Receipt {
  std::string schema;
  std::uint32_t version = 0;
  bool applied = false;
  ResultDocument result;

  bool operator==(const Receipt&) const = default;
};
QUILLET_JSON_RECORD(Receipt);

inline constexpr std::string_view kResultDocumentSchema = "quillet-destination-result";
inline constexpr std::uint32_t kResultDocumentVersion = 2;
inline constexpr std::string_view kReceiptSchema = "quillet-destination-receipt";
inline constexpr std::uint32_t kReceiptVersion = 1;

// Largest result or receipt file read, in bytes.
inline constexpr std::size_t kResultFileMaxBytes = 4'194'304;
// Longest text of a result (error, item state, error and warning texts, remote
// fields), in bytes.
inline constexpr std::size_t kResultTextMaxBytes = 2'000;
// Most errors, and most warnings, of one result item.
inline constexpr std::size_t kResultItemMaxMessages = 100;

// One JSON document; only JSON white space may follow it. The error is the
// reader's description of the fault.
Result<ResultDocument> read_result_document(std::string_view text);
Result<Receipt> read_receipt_document(std::string_view text);

}  // namespace quillet::models
