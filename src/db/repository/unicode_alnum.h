#pragma once
// Which characters count as letters or digits when a collection title becomes its
// name: ASCII letters and digits, Unicode Alphabetic characters and the numeric
// categories Nd, Nl and No.

namespace quillet::db {

bool is_unicode_alphanumeric(char32_t cp);

}  // namespace quillet::db
