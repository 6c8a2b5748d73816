#pragma once
// The user's accounts at the stock agencies, and the identity a connector saw an
// account signed in as.
//
// JSON: every key is always written, absent optionals as null, in declaration order.

#include <cstdint>
#include <optional>
#include <string>

#include "lib/json/record_decl.h"

namespace quillet::models {

struct StockAccount {
  std::string id;
  std::string destination_id;  // the agency, by its stock definition name
  std::string label;
  std::optional<std::string> external_identifier;
  bool enabled = true;
  bool is_default = false;
  std::string created_at_utc;
  std::string updated_at_utc;
  std::optional<std::string> archived_at_utc;  // present while archived

  bool operator==(const StockAccount&) const = default;
};
QUILLET_JSON_RECORD(StockAccount);

struct AccountIdentity {
  std::string remote_account_key;
  std::string remote_account_label;
  std::string identity_verified_at_utc;

  bool operator==(const AccountIdentity&) const = default;
};
QUILLET_JSON_RECORD(AccountIdentity);

// What the user gives to create an account.
struct StockAccountInput {
  std::string destination_id;
  std::string label;
  std::optional<std::string> external_identifier;

  bool operator==(const StockAccountInput&) const = default;
};
QUILLET_JSON_RECORD(StockAccountInput);

// What the user gives to edit an account.
struct StockAccountUpdate {
  std::string label;
  std::optional<std::string> external_identifier;
  bool enabled = true;

  bool operator==(const StockAccountUpdate&) const = default;
};
QUILLET_JSON_RECORD(StockAccountUpdate);

// What hangs off an account, and whether it may be deleted for good.
struct StockAccountUsage {
  std::string account_id;
  std::uint64_t destination_job_count = 0;
  std::uint64_t active_destination_job_count = 0;
  std::uint64_t integration_count = 0;
  bool can_delete_permanently = false;

  bool operator==(const StockAccountUsage&) const = default;
};
QUILLET_JSON_RECORD(StockAccountUsage);

}  // namespace quillet::models
