/*
 * Picks the local file to send to an agency and works out the remote name it gets there. The entry
 * point first settles between the original and its preview, then checks the chosen file's name,
 * and only then applies the agency's naming rule, so a name is rebuilt from the file actually
 * sent. Both rebuilding rules follow one path: split off the extension, keep a stem that already
 * fits, otherwise rebuild it, shorten it and append a hash suffix. No state is kept here between
 * calls.
 */
#include "transfer/destination_transfer_policy/destination_transfer_policy.h"

#include <algorithm>

#include "lib/path_keys.h"
#include "lib/sha256.h"
#include "lib/text.h"
#include "lib/utf8.h"
#include "models/catalog/stock_agencies.h"

namespace quillet::transfer::destination_transfer_policy {

namespace fs = std::filesystem;

std::string_view transfer_name_failure_code(TransferNameFailure failure) {
  switch (failure) {
    case TransferNameFailure::ShutterstockFtpsFilenameInvalid:
      return "shutterstock_ftps_filename_invalid";
    case TransferNameFailure::VecteezyFileFormatInvalid:
      return "vecteezy_file_format_invalid";
    case TransferNameFailure::FilenameInvalid:
      break;
  }
  return "transfer_filename_invalid";
}

namespace {

// Ten hex digits of SHA-256 over the asset id, a zero byte and the original file
// name: two rebuilt names that collapse to one stem still differ.
std::string name_suffix(std::string_view asset_id, std::string_view file_name) {
  std::string bytes;
  bytes.reserve(asset_id.size() + 1 + file_name.size());
  // Without the zero byte, id "ab" with name "c" and id "a" with name "bc" would hash the same
  // bytes.
  bytes.append(asset_id).push_back('\0');
  bytes.append(file_name);
  return hex_lower(sha256_digest(bytes).data(), 5);
}

// Both views point into the name given to split_name and must not outlive it. "a.tar.gz" gives
// "a.tar" and "gz"; "photo." gives an empty extension, which usable_extension refuses.
struct SplitName {
  std::string_view stem, extension;
};

// Split at the last dot; none when there is no dot or the only one leads the name.
std::optional<SplitName> split_name(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return SplitName{name.substr(0, dot), name.substr(dot + 1)};
}

bool usable_extension(std::string_view ext) {
  return !ext.empty() && ext.size() <= 16 && std::all_of(ext.begin(), ext.end(), is_ascii_alnum);
}

// The base letter of a Latin-1 letter with a diacritic, in its own case; 0 for
// every other character.
char latin1_base_letter(char32_t cp) {
  struct Range {
    char32_t first, last;
    char base;
  };
  static constexpr Range kRanges[] = {
      {0xC0, 0xC5, 'A'}, {0xC7, 0xC7, 'C'}, {0xC8, 0xCB, 'E'}, {0xCC, 0xCF, 'I'}, {0xD1, 0xD1, 'N'},
      {0xD2, 0xD6, 'O'}, {0xD9, 0xDC, 'U'}, {0xE0, 0xE5, 'a'}, {0xE7, 0xE7, 'c'}, {0xE8, 0xEB, 'e'},
      {0xEC, 0xEF, 'i'}, {0xF1, 0xF1, 'n'}, {0xF2, 0xF6, 'o'}, {0xF9, 0xFC, 'u'},
  };
  for (const Range& r : kRanges)
    if (cp >= r.first && cp <= r.last) return r.base;
  // Code points in the gaps between the ranges, such as 0xC6 and 0xD7, end here, and rebuild_stem
  // turns them into a separator.
  return 0;
}

// Characters the agency takes are copied (after the Latin-1 letters are reduced
// to their base when `transliterate`); each run of any others becomes one
// `separator`, written only between copied characters. The stem is valid UTF-8.
std::string rebuild_stem(std::string_view stem, bool (*keep)(char), char separator, bool transliterate) {
  std::string out;
  out.reserve(stem.size());
  bool pending_separator = false;
  for (size_t i = 0; i < stem.size();) {
    char32_t cp = decode_utf8(stem, i);
    char c = cp < 0x80 ? static_cast<char>(cp) : 0;
    // Only precomposed letters are reduced: U+00E9 becomes "e", while a plain "e" followed by
    // U+0301 keeps its "e" and leaves a separator pending for the mark.
    if (transliterate && !c) c = latin1_base_letter(cp);
    if (c && keep(c)) {
      // Writing the separator late keeps it off both ends: " a (b) " with '_' gives "a_b".
      if (pending_separator && !out.empty()) out.push_back(separator);
      pending_separator = false;
      out.push_back(c);
    } else {
      pending_separator = true;
    }
  }
  return out;
}

// Cuts a rebuilt (ASCII) stem to `length` and drops the separators left at its end.
void cut_stem(std::string& stem, size_t length, char separator) {
  // The stem must be longer than `length`, as both callers check first; resize would otherwise pad
  // it with zero bytes.
  stem.resize(length);
  while (!stem.empty() && stem.back() == separator) stem.pop_back();
}

std::optional<std::string> shutterstock_name(std::string_view name, std::string_view asset_id) {
  auto split = split_name(name);
  if (!split || !usable_extension(split->extension)) return std::nullopt;
  auto plain = [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; };
  if (std::all_of(split->stem.begin(), split->stem.end(), plain)) return std::string(name);
  // A hyphen is fine in a name kept whole but not in a rebuilt one: "a-b c" becomes "a_b_c" before
  // the suffix.
  std::string stem = rebuild_stem(
      split->stem, [](char c) { return is_ascii_alnum(c) || c == '_'; }, '_', false);
  if (stem.size() > 180) cut_stem(stem, 180, '_');
  // Nothing is left when no character could be kept, as with a stem of only Cyrillic letters.
  if (stem.empty()) stem = "asset";
  return stem + "_" + name_suffix(asset_id, name) + "." + std::string(split->extension);
}

std::optional<std::string> vecteezy_name(std::string_view name, std::string_view asset_id) {
  auto split = split_name(name);
  if (!split) return std::nullopt;
  const std::string ext = ascii_lower(split->extension);
  if (!usable_extension(ext)) return std::nullopt;
  auto plain = [](char c) { return is_ascii_alnum(c) || c == '-'; };
  if (split->stem.size() <= 180 && std::all_of(split->stem.begin(), split->stem.end(), plain))
    return std::string(split->stem) + "." + ext;
  std::string stem = rebuild_stem(
      split->stem, [](char c) { return is_ascii_alnum(c); }, '-', true);
  // 169 characters, the hyphen and the ten-digit suffix make 180, the same limit a kept stem has.
  if (stem.size() >= 170) cut_stem(stem, 169, '-');
  if (stem.empty()) stem = "asset";
  // The suffix hashes the name as given, before lower-casing, so "a b.JPG" and "a b.jpg" of one
  // asset get different suffixes.
  return stem + "-" + name_suffix(asset_id, name) + "." + ext;
}

}  // namespace

DestinationTransferOutcome apply_destination_transfer_policy(std::string_view stock_name,
                                                             std::string_view asset_id, std::string_view kind,
                                                             const fs::path& source_path,
                                                             const std::optional<fs::path>& preview_path,
                                                             bool preserve_name) {
  const models::StockAgencyRow* agency = models::stock_agency_row_named(stock_name);
  const fs::path* transfer = &source_path;
  if (agency && agency->artwork_as_preview && (kind == "vector" || kind == "illustration") && preview_path) {
    const std::string ext = lower_extension_of_str(source_path.native());
    if (ext != "jpg" && ext != "jpeg") transfer = &*preview_path;
  }

  const std::optional<std::string_view> name = file_name_of_str(transfer->native());
  // rebuild_stem needs valid UTF-8, so this check has to come before the switch.
  if (!name || name->empty() || !is_valid_utf8(*name)) return TransferNameFailure::FilenameInvalid;

  std::optional<std::string> remote;
  // An agency without a row is treated like preserve mode. Each case must set `remote` or return,
  // since it is dereferenced unchecked at the end.
  switch (preserve_name || !agency ? models::AgencyRemoteNames::as_is : agency->remote_names) {
    case models::AgencyRemoteNames::as_is:
      remote = std::string(*name);
      break;
    case models::AgencyRemoteNames::underscored:
      remote = shutterstock_name(*name, asset_id);
      if (!remote) return TransferNameFailure::ShutterstockFtpsFilenameInvalid;
      break;
    case models::AgencyRemoteNames::hyphenated:
      remote = vecteezy_name(*name, asset_id);
      if (!remote) return TransferNameFailure::VecteezyFileFormatInvalid;
      break;
  }
  return DestinationTransfer{*transfer, std::move(*remote)};
}

}  // namespace quillet::transfer::destination_transfer_policy
