#pragma once
// Cyrillic letters of the Russian and Ukrainian alphabets spelled in Latin, for
// file names written into agency upload sheets. One letter at a time, without
// looking at its neighbours; everything outside the table stays as it is.

#include <string>
#include <string_view>

namespace quillet::exchange::csv_exchange {

// The Latin text of one character: a capital letter gives a capitalised text
// ("Shch"), Ъ and Ь give nothing, a character outside the table itself (UTF-8).
std::string transliterate_cyrillic_char(char32_t c);

// Every character of `text` through transliterate_cyrillic_char, joined. Bytes
// that are not UTF-8 pass through unchanged.
std::string transliterate_cyrillic(std::string_view text);

}  // namespace quillet::exchange::csv_exchange
