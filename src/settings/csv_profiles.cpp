/*
 * Turns a list of CSV export profiles into one that keeps the limits. Each profile is trimmed,
 * checked for an id and a name, deduplicated by id, counted against the user limit and then has
 * its columns cleaned; survivors keep their input order. Afterwards the default profile goes in
 * front if no user profile is left, and built-in profiles missing by id are added at the end.
 */
#include "settings/csv_profiles.h"

#include <algorithm>
#include <set>
#include <string>

#include "settings/sanitisers.h"
#include "settings/settings_rules.h"

namespace quillet {

namespace {

using settings_rules::cut_chars;
using settings_rules::trim;

// Trimming first keeps leading blanks from using up the limit.
std::string trim_cut(std::string_view text, size_t n) { return cut_chars(trim(text), n); }

// A text that is blank after trimming becomes absent, so stored options are either missing or have
// content.
std::optional<std::string> trim_cut_opt(const std::optional<std::string>& text, size_t n) {
  if (!text) return std::nullopt;
  std::string out = trim_cut(*text, n);
  if (out.empty()) return std::nullopt;
  return out;
}

// 0 becomes 1 and 250 becomes 100; an absent value stays absent instead of gaining a default.
std::optional<uint64_t> clamp_category(std::optional<uint64_t> v) {
  if (!v) return v;
  return std::clamp<uint64_t>(*v, 1, 100);
}

void normalize_column(CsvExportColumn& c) {
  c.header = trim_cut(c.header, 160);
  if (c.header.empty()) c.header = c.field;
  c.value = trim_cut_opt(c.value, 500);
  if (c.separator) {
    // Cut but not trimmed, so that a separator made of a single space survives.
    c.separator = cut_chars(*c.separator, 8);
    if (c.separator->empty()) c.separator.reset();
  }
  c.true_value = trim_cut_opt(c.true_value, 40);
  c.false_value = trim_cut_opt(c.false_value, 40);
  if (c.mapping && *c.mapping != "dreamstime-category" && *c.mapping != "adobe-category")
    c.mapping.reset();
  if (c.mapping_values) {
    auto kept = settings::sanitize_csv_value_mappings(std::move(*c.mapping_values), kMaxCsvValueMappings);
    if (kept.empty())
      c.mapping_values.reset();
    else
      c.mapping_values = std::move(kept);
  }
  c.category_count = clamp_category(c.category_count);
  c.category_number = clamp_category(c.category_number);
  c.extension_names = trim_cut_opt(c.extension_names, 160);
  c.release_mode = trim_cut_opt(c.release_mode, 40);
}

}  // namespace

std::vector<CsvExportProfile> normalize_csv_export_profiles(std::vector<CsvExportProfile> profiles) {
  const std::vector<CsvExportProfile> builtin = default_csv_export_profiles();
  std::set<std::string> builtin_ids;
  for (const auto& p : builtin) builtin_ids.insert(p.id);

  std::vector<CsvExportProfile> out;
  std::set<std::string> seen;
  size_t user_profiles = 0;
  for (CsvExportProfile& p : profiles) {
    p.id = trim_cut(p.id, 120);
    p.name = trim_cut(p.name, 160);
    const bool is_builtin = builtin_ids.count(p.id) > 0;
    if (p.id.empty() || p.name.empty()) continue;
    // The first profile with an id wins. Its id stays recorded even if the profile is dropped
    // further down, so a later one with the same id cannot take its place.
    if (!seen.insert(p.id).second) continue;
    if (!is_builtin) {
      // Counted here, before the columns are looked at: a user profile that is
      // dropped later for having no usable column still used up its place.
      if (user_profiles >= kMaxUserCsvProfiles) continue;
      ++user_profiles;
    }
    p.built_in = is_builtin;

    // Unknown fields go before the cap is applied: 120 columns with 30 unknown ones leave 90, and
    // none is cut.
    settings::retain_known_entries(p.columns);
    if (p.columns.size() > kMaxCsvColumns) p.columns.resize(kMaxCsvColumns);
    for (CsvExportColumn& c : p.columns) normalize_column(c);

    if (p.keyword_separator.empty())
      p.keyword_separator = ",";
    else
      p.keyword_separator = cut_chars(p.keyword_separator, 8);
    if (p.delimiter != ";" && p.delimiter != "\t") p.delimiter = ",";
    p.metadata_set = trim_cut_opt(p.metadata_set, 120);

    if (p.columns.empty()) continue;
    out.push_back(std::move(p));
  }

  const bool has_user_profile =
      std::any_of(out.begin(), out.end(), [](const CsvExportProfile& p) { return !p.built_in; });
  if (!has_user_profile) out.insert(out.begin(), default_csv_profile());

  for (const CsvExportProfile& b : builtin) {
    // Matched by id alone, so a built-in profile already in the list keeps its place and its
    // edited content.
    bool present = std::any_of(out.begin(), out.end(),
                               [&](const CsvExportProfile& p) { return p.id == b.id; });
    if (!present) out.push_back(b);
  }
  return out;
}

}  // namespace quillet
