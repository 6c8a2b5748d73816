#pragma once
// The catalog's built-in rows: system statuses, the stock agencies the program knows
// (models/catalog/stock_agencies.h), a default account per agency and a ready host-transfer profile for each agency
// that accepts direct uploads. Written on every start; the user's own changes
// survive (see each function). Errors are the failing statement's database error
// text, without a code.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "lib/result.h"

namespace quillet::db {

struct SystemStatusSeed {
  std::string_view name, title, icon, color;
  std::int64_t hidden, position;
  const char* marker_group;  // nullptr: NULL
  const char* subject_type;
  std::int64_t is_computed, auto_binding;
  const char* condition;
  const char* subject_expr;
  const char* display_text;
};

std::span<const SystemStatusSeed> builtin_system_statuses();

// Rewrites every column of the nine system statuses; a user status (is_system 0)
// that carries one of their names is left as it is.
Status seed_system_statuses(Connection& conn);
// Inserts the built-in agencies; on later runs refreshes only their display and link
// columns, and never touches a user-made agency of the same name.
Status seed_builtin_stocks(Connection& conn);
// A 'Main' default account for every agency without any account, then a built-in
// host-transfer profile for every agency that has an enabled, unarchived account
// but no working host-transfer link.
Status seed_default_accounts(Connection& conn);

}  // namespace quillet::db
