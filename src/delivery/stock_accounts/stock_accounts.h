#pragma once
// The user's accounts at the stock agencies: creating, editing, archiving,
// restoring, making default, counting what hangs off one, and deleting one for
// good. At most one default per agency, always an enabled, unarchived account; an
// agency with such accounts keeps a default among them.

#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "models/destination/stock_accounts.h"

namespace quillet {
class Services;
}

namespace quillet::delivery::stock_accounts {

// None for an absent value or one blank after trimming; else the value trimmed.
std::optional<std::string> trim_optional_account_text(const std::optional<std::string>& text);

Result<models::StockAccount> create_stock_account(Services& services, const models::StockAccountInput& input);
Result<models::StockAccount> update_account(Services& services, std::string_view account_id,
                                            const models::StockAccountUpdate& update);
Result<models::StockAccount> archive_account(Services& services, std::string_view account_id);
Result<models::StockAccount> restore_account(Services& services, std::string_view account_id);
Result<models::StockAccount> set_default_account(Services& services, std::string_view account_id);
// Gives the agency a default when none of its accounts is an enabled, unarchived
// default: the oldest such account, if any.
Status ensure_single_default(Services& services, std::string_view destination_id);
Result<models::StockAccountUsage> account_usage(Services& services, std::string_view account_id);
// The account, its integrations and its browser profiles, when none of its jobs is
// active and no transfer of a linked profile is queued or running. The caller has
// made sure that no connector runs.
Status delete_account_permanently(Services& services, std::string_view account_id);
// Moves every browser profile of the account to the trash, then deletes them.
Status reset_stock_account_profile(Services& services, std::string_view account_id);

}  // namespace quillet::delivery::stock_accounts
