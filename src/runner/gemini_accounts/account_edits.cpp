#include "runner/gemini_accounts/account_edits.h"

#include <algorithm>
#include <utility>

#include "runner/gemini_accounts/account_rules.h"
#include "connectors/browser_profiles.h"
#include "db/automation_v2/gemini_accounts.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "lib/uuid.h"

namespace quillet::runner::gemini_accounts {

Result<std::string> validate_gemini_account_label(std::string_view label) {
  std::string trimmed = trim_unicode_whitespace(label);
  const std::size_t scalars = utf8_scalar_count(trimmed);
  if (scalars == 0 || scalars > kMaxLabelScalars) return fail_code_only(err::geminiAccountLabelInvalid);
  return trimmed;
}

Result<GeminiAccount> register_gemini_account(db::Catalog catalog, const GeminiAccountInput& input) {
  GeminiAccount account;
  account.label = QTRY(validate_gemini_account_label(input.label));
  account.created_at_utc = gemini_account_stamp(catalog);
  account.updated_at_utc = account.created_at_utc;
  account.id = new_uuid_v4();
  account.position = QTRY(db::next_gemini_account_position(catalog));
  account.enabled = true;
  QTRY(db::insert_gemini_account(catalog, account));
  return account;
}

Result<GeminiAccount> apply_gemini_account_update(db::Catalog catalog, std::string_view account_id,
                                                  const GeminiAccountUpdate& update) {
  const std::string label = QTRY(validate_gemini_account_label(update.label));
  QTRY(require_gemini_account(catalog, account_id));
  QTRY(db::update_gemini_account_settings(catalog, account_id, label, update.enabled, gemini_account_stamp(catalog)));
  return require_gemini_account(catalog, account_id);
}

Result<GeminiAccount> unsuspend_gemini_account(db::Catalog catalog, std::string_view account_id) {
  QTRY(require_gemini_account(catalog, account_id));
  QTRY(db::set_gemini_account_suspension(catalog, account_id, std::nullopt, gemini_account_stamp(catalog)));
  return require_gemini_account(catalog, account_id);
}

Result<std::vector<GeminiAccount>> reorder_gemini_account_rows(db::Catalog catalog,
                                                               const std::vector<std::string>& ids) {
  std::vector<std::string> existing = gemini_account_ids(QTRY(db::list_gemini_accounts(catalog)));
  std::vector<std::string> given = ids;
  std::sort(existing.begin(), existing.end());
  std::sort(given.begin(), given.end());
  if (given != existing) return fail_code_only(err::geminiAccountNotFound);
  QTRY(db::update_gemini_account_order(catalog, ids, gemini_account_stamp(catalog)));
  return db::list_gemini_accounts(catalog);
}

Status remove_gemini_account(db::Catalog catalog, const ProfileLayout& profile, std::string_view account_id,
                             bool runner_active) {
  QTRY(require_gemini_account(catalog, account_id));
  if (runner_active) return fail_code_only(err::automationAlreadyRunning);
  QTRY(connectors::delete_account_profiles(profile, account_id));
  return db::delete_gemini_account_row(catalog, account_id);
}

Status reset_gemini_account_profile(db::Catalog catalog, FileIo& io, const ProfileLayout& profile,
                                    std::string_view account_id, bool runner_active) {
  if (runner_active) return fail_code_only(err::browserProfileSessionActive);
  QTRY(require_gemini_account(catalog, account_id));
  return connectors::reset_account_profile(io, profile, account_id);
}

}  // namespace quillet::runner::gemini_accounts
