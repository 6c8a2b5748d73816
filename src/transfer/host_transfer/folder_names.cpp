/*
 * Turns the raw reply lines of an FTP directory listing into a sorted list of sub-folder names.
 * Each line goes to a parser for its format: MLSD facts, or for LIST the Unix layout and then the
 * DOS one. A parser returns nothing for a line it can't read, so a banner or a total line is
 * skipped and doesn't fail the listing. Folder names are then trimmed, checked for safety, sorted
 * and stripped of duplicates. No state is kept between lines or calls.
 */
#include "transfer/host_transfer/folder_names.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "lib/path_keys.h"
#include "lib/text.h"

namespace quillet::transfer::host_transfer {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }
// False for an empty token, so a line that ends too early fails the numeric checks of the parsers.
bool all_digits(std::string_view t, bool commas = false) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [&](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || (commas && c == ',');
  });
}

// Splits off the next run of non-space characters and the white space after it.
std::string_view next_token(std::string_view& rest) {
  const std::size_t end = std::min(rest.find_first_of(" \t"), rest.size());
  std::string_view token = rest.substr(0, end);
  rest.remove_prefix(end);
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  return token;
}

// Other marks a line that was understood but is no folder; an unreadable line gives no Entry at
// all.
enum class Kind { Folder, Other };
struct Entry {
  Kind kind;
  std::string name;
};

std::optional<Entry> parse_mlsd(std::string_view line) {
  // Only the first space separates facts from name, so "type=dir; My Docs" gives the facts
  // "type=dir;" and the name "My Docs".
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view facts = line.substr(0, space);
  std::optional<std::string> type;
  while (!facts.empty()) {
    const std::size_t semi = std::min(facts.find(';'), facts.size());
    std::string_view fact = facts.substr(0, semi);
    // The last fact may lack its ";": for "type=dir" semi is 8, and removing 9 characters from 8
    // would be undefined, hence the min.
    facts.remove_prefix(std::min(semi + 1, facts.size()));
    const std::size_t eq = fact.find('=');
    if (eq != std::string_view::npos && ascii_lower(fact.substr(0, eq)) == "type")
      type = ascii_lower(fact.substr(eq + 1));
  }
  if (!type) return std::nullopt;
  std::string name(line.substr(space + 1));
  if (*type == "dir") return Entry{Kind::Folder, std::move(name)};
  if (*type == "file" || *type == "link") return Entry{Kind::Other, std::move(name)};
  // Other types, such as the "cdir" and "pdir" entries for the listed folder and its parent, are
  // dropped here.
  return std::nullopt;
}

bool is_time_or_year(std::string_view t) {
  if (t.size() == 4 && all_digits(t)) return true;
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view h = t.substr(0, colon), m = t.substr(colon + 1);
  return all_digits(h) && h.size() <= 2 && all_digits(m) && m.size() <= 2;
}

std::optional<Entry> parse_unix(std::string_view line) {
  if (line.size() < 11) return std::nullopt;
  const char type = line[0];
  if (type != '-' && type != 'd' && type != 'l') return std::nullopt;
  for (std::size_t i = 1; i < 10; ++i)
    if (std::string_view("-rwxsStT").find(line[i]) == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(10);
  if (rest.empty() || !is_space(rest.front())) return std::nullopt;
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  if (!all_digits(next_token(rest))) return std::nullopt;  // links
  // Each call consumes one token, and || runs them left to right, so owner and group are both
  // passed over.
  if (next_token(rest).empty() || next_token(rest).empty()) return std::nullopt;  // owner, group
  if (!all_digits(next_token(rest))) return std::nullopt;  // size
  if (next_token(rest).empty()) return std::nullopt;  // month
  const std::string_view day = next_token(rest);
  if (!all_digits(day) || day.size() > 2) return std::nullopt;
  // What remains after the time is the whole name, inner spaces included: "drwxr-xr-x 2 ftp ftp
  // 4096 Jan 5 12:30 My Docs" leaves "My Docs".
  if (!is_time_or_year(next_token(rest)) || rest.empty()) return std::nullopt;
  return Entry{type == 'd' ? Kind::Folder : Kind::Other, std::string(rest)};
}

std::optional<Entry> parse_dos(std::string_view line) {
  if (line.size() < 8 || !all_digits(line.substr(0, 2)) || line[2] != '-' || !all_digits(line.substr(3, 2)) ||
      line[5] != '-' || !all_digits(line.substr(6, 2)))
    return std::nullopt;
  std::string_view rest = line.substr(8);
  if (rest.empty() || !is_space(rest.front())) return std::nullopt;
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  if (rest.size() < 5 || !all_digits(rest.substr(0, 2)) || rest[2] != ':' || !all_digits(rest.substr(3, 2)))
    return std::nullopt;
  rest.remove_prefix(5);
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  // The AM/PM mark is optional, so both "02:30PM <DIR> Docs" and "14:30 <DIR> Docs" are read.
  if (rest.starts_with("AM") || rest.starts_with("PM")) rest.remove_prefix(2);
  if (rest.empty() || !is_space(rest.front())) return std::nullopt;
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  const std::string_view size = next_token(rest);
  if (rest.empty()) return std::nullopt;
  if (size == "<DIR>") return Entry{Kind::Folder, std::string(rest)};
  if (!all_digits(size, true)) return std::nullopt;
  return Entry{Kind::Other, std::string(rest)};
}

}  // namespace

bool is_safe_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos)
    return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20, refusing
    // every non-ASCII name.
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
  }
  return true;
}

void sort_folder_names(std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  // The move is only a cast until the pair is built, so the lower-case key is made from the intact
  // name.
  for (std::string& name : names) keyed.emplace_back(unicode_lower(name), std::move(name));
  std::stable_sort(keyed.begin(), keyed.end());
  names.clear();
  // Pairs sort by key, then by exact name, so equal names are neighbours and one look back removes
  // repeats; "Docs" and "docs" share a key but both stay.
  for (auto& [lower, name] : keyed)
    if (names.empty() || names.back() != name) names.push_back(std::move(name));
}

std::vector<std::string> collect_ftp_folder_names(const std::vector<std::string>& lines, bool mlsd) {
  std::vector<std::string> names;
  for (const std::string& line : lines) {
    std::optional<Entry> entry = mlsd ? parse_mlsd(line) : parse_unix(line);
    if (!mlsd && !entry) entry = parse_dos(line);
    if (!entry || entry->kind != Kind::Folder) continue;
    // Trimming comes before the safety check, so that ".. " is seen as ".." and refused.
    std::string name = trim_unicode_whitespace(entry->name);
    if (is_safe_folder_name(name)) names.push_back(std::move(name));
  }
  sort_folder_names(names);
  return names;
}

}  // namespace quillet::transfer::host_transfer
