#pragma once
// The user's accounts at the stock agencies, and the identity a connector saw an
// account signed in as.
//
// JSON: every key is always written, absent optionals as null, in declaration order.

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

}  // namespace quillet::models
