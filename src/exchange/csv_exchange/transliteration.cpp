#include "exchange/csv_exchange/transliteration.h"

#include <unicode/utf8.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "lib/utf8.h"

namespace quillet::exchange::csv_exchange {
namespace {

// Small letters of U+0430..U+044F in code point order; the capital of each is
// U+0410 + the same index and spells the same text with its first letter capital.
constexpr std::array<std::string_view, 32> kBasic = {
    "a", "b", "v",  "g",  "d",  "e",  "zh", "z", "y",    "y", "k", "l", "m",  "n",  "o",  "p",
    "r", "s", "t",  "u",  "f",  "kh", "ts", "ch", "sh", "shch", "", "y", "", "e", "yu", "ya"};

struct Extra {
  char32_t small;
  char32_t capital;
  std::string_view latin;
};
// The letters outside U+0410..U+044F: Ё, Є, І, Ї and Ґ.
constexpr std::array<Extra, 5> kExtra = {{
    {0x0451, 0x0401, "yo"},
    {0x0454, 0x0404, "ye"},
    {0x0456, 0x0406, "i"},
    {0x0457, 0x0407, "yi"},
    {0x0491, 0x0490, "g"},
}};

std::string capitalised(std::string_view small) {
  std::string out(small);
  if (!out.empty()) out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// The Latin text of a letter of the table, or false when `c` is not one.
bool lookup(char32_t c, std::string& out) {
  if (c >= 0x0430 && c <= 0x044F) {
    out = kBasic[c - 0x0430];
    return true;
  }
  if (c >= 0x0410 && c <= 0x042F) {
    out = capitalised(kBasic[c - 0x0410]);
    return true;
  }
  for (const Extra& e : kExtra) {
    if (c == e.small) {
      out = e.latin;
      return true;
    }
    if (c == e.capital) {
      out = capitalised(e.latin);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string transliterate_cyrillic_char(char32_t c) {
  std::string out;
  if (lookup(c, out)) return out;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  std::array<std::uint8_t, U8_MAX_LENGTH> buf{};
  std::int32_t len = 0;
  U8_APPEND_UNSAFE(buf.data(), len, c);
  return std::string(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(len));
}

std::string transliterate_cyrillic(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string latin;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = decode_utf8(text, i);
    if (lookup(c, latin))
      out += latin;
    else
      out.append(text.substr(start, i - start));  // unchanged, ill-formed bytes included
  }
  return out;
}

}  // namespace quillet::exchange::csv_exchange
