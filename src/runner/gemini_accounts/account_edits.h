#pragma once
// What the user does with Gemini web accounts: create, edit, resume, reorder and
// delete them, and reset their browser profiles. The runner's busy state is the
// caller's snapshot, taken when its command began; the runner refuses a second
// process on its own, so the snapshot only spares the user a half-done change.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"
#include "models/automation/runner_records.h"

namespace quillet {
class FileIo;
class ProfileLayout;
}

namespace quillet::runner::gemini_accounts {

inline constexpr std::size_t kMaxLabelScalars = 80;

// The label without white space at either end; empty or longer than 80 Unicode
// scalar values is "quillet:geminiAccountLabelInvalid".
Result<std::string> validate_gemini_account_label(std::string_view label);

// A new enabled account after the last one.
Result<GeminiAccount> register_gemini_account(db::Catalog catalog, const GeminiAccountInput& input);
Result<GeminiAccount> apply_gemini_account_update(db::Catalog catalog, std::string_view account_id,
                                                  const GeminiAccountUpdate& update);
// Lifts any suspension (an account not suspended only gets a new change time); a
// disabled account stays disabled.
Result<GeminiAccount> unsuspend_gemini_account(db::Catalog catalog, std::string_view account_id);
// `ids` must name every account exactly once ("quillet:geminiAccountNotFound", and
// nothing changes); they take places 0, 1, ... in that order. The accounts listed afterwards.
Result<std::vector<GeminiAccount>> reorder_gemini_account_rows(db::Catalog catalog,
                                                               const std::vector<std::string>& ids);
// Removes the account's browser profiles, then its row: when the folders cannot go
// the account stays listed and the delete can be repeated. Refused with
// "quillet:automationAlreadyRunning" while the runner is active (an unknown account
// is reported first).
Status remove_gemini_account(db::Catalog catalog, const ProfileLayout& profile, std::string_view account_id,
                             bool runner_active);
// Empties the account's browser profiles; the row is left alone. Refused with
// "quillet:browserProfileSessionActive" while the runner is active, before any lookup.
Status reset_gemini_account_profile(db::Catalog catalog, FileIo& io, const ProfileLayout& profile,
                                    std::string_view account_id, bool runner_active);

}  // namespace quillet::runner::gemini_accounts
