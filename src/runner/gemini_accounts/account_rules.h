#pragma once
// The rules of Gemini web accounts that the automation runner relies on: which
// accounts may serve a run, a browser session or a login (enabled and not
// suspended), and the suspension of an account whose quota ran out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"
#include "models/automation/runner_records.h"

namespace quillet::runner::gemini_accounts {

// The reason the runner gives when a connector reports the account's quota used up.
inline constexpr std::string_view kQuotaSuspensionReason = "flashLiteFallback";

bool is_usable_gemini_account(const GeminiAccount& account);

// The account, which must exist ("quillet:geminiAccountNotFound").
Result<GeminiAccount> require_gemini_account(db::Catalog catalog, std::string_view account_id);
// The time every change of an account is stamped with: now by the catalog's clock.
std::string gemini_account_stamp(db::Catalog catalog);

// The usable accounts in list order. No account at all is
// "quillet:geminiAccountRequired", none usable "quillet:geminiAccountUnusable".
Result<std::vector<GeminiAccount>> require_gemini_accounts(db::Catalog catalog);
// Without `ids` the accounts unchanged; with them, the accounts they name in their
// order (unknown ids skipped, an empty list keeps none).
std::vector<GeminiAccount> pick_accounts_by_ids(std::vector<GeminiAccount> accounts,
                                                const std::optional<std::vector<std::string>>& ids);
// The number of require_gemini_accounts, with the same errors.
Result<std::uint64_t> load_run_gemini_accounts(db::Catalog catalog);
// The account, which must exist ("quillet:geminiAccountNotFound") and be usable
// ("quillet:geminiAccountUnusable").
Result<GeminiAccount> require_usable_gemini_account(db::Catalog catalog, std::string_view account_id);
// Suspends the account now with the reason; an account already suspended keeps its
// first suspension's time and reason. The enabled flag is not looked at.
Status suspend_gemini_account(db::Catalog catalog, std::string_view account_id, std::string_view reason);

}  // namespace quillet::runner::gemini_accounts
