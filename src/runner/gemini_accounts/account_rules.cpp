#include "runner/gemini_accounts/account_rules.h"

#include <optional>
#include <utility>

#include "db/automation_v2/gemini_accounts.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "models/automation/pick_by_ids.h"

namespace quillet::runner::gemini_accounts {

bool is_usable_gemini_account(const GeminiAccount& account) {
  return account.enabled && !account.suspended_at_utc.has_value();
}

Result<GeminiAccount> require_gemini_account(db::Catalog catalog, std::string_view account_id) {
  std::optional<GeminiAccount> account = QTRY(db::load_gemini_account(catalog, account_id));
  if (!account) return fail_code_only(err::geminiAccountNotFound);
  return std::move(*account);
}

std::string gemini_account_stamp(db::Catalog catalog) { return catalog_timestamp(catalog.clock().now()); }

Result<std::vector<GeminiAccount>> require_gemini_accounts(db::Catalog catalog) {
  std::vector<GeminiAccount> accounts = QTRY(db::list_gemini_accounts(catalog));
  if (accounts.empty()) return fail_code_only(err::geminiAccountRequired);
  std::erase_if(accounts, [](const GeminiAccount& account) { return !is_usable_gemini_account(account); });
  if (accounts.empty()) return fail_code_only(err::geminiAccountUnusable);
  return accounts;
}

Result<std::uint64_t> load_run_gemini_accounts(db::Catalog catalog) {
  const std::vector<GeminiAccount> accounts = QTRY(require_gemini_accounts(catalog));
  return static_cast<std::uint64_t>(accounts.size());
}

Result<GeminiAccount> require_usable_gemini_account(db::Catalog catalog, std::string_view account_id) {
  GeminiAccount account = QTRY(require_gemini_account(catalog, account_id));
  if (!is_usable_gemini_account(account)) return fail_code_only(err::geminiAccountUnusable);
  return account;
}

Status suspend_gemini_account(db::Catalog catalog, std::string_view account_id, std::string_view reason) {
  const GeminiAccount account = QTRY(require_gemini_account(catalog, account_id));
  if (account.suspended_at_utc) return ok_status();
  return db::set_gemini_account_suspension(catalog, account_id, std::string(reason), gemini_account_stamp(catalog));
}

std::vector<GeminiAccount> pick_accounts_by_ids(std::vector<GeminiAccount> accounts,
                                                const std::optional<std::vector<std::string>>& ids) {
  return pick_by_ids(std::move(accounts), ids);
}

}  // namespace quillet::runner::gemini_accounts
