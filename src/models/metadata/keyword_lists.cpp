/*
 * Applies one batch edit of title, description and keywords to many assets, and holds the keyword
 * comparison it rests on. A request goes through apply_batch_edit_to_items, which hands each text
 * and each keyword list to its own edit function. Keywords are compared by a derived key but kept
 * in their trimmed original spelling. No function here keeps state between calls.
 */
#include "models/metadata/keyword_lists.h"

#include <unordered_set>
#include <utility>

#include "lib/json/record.h"
#include "lib/path_keys.h"
#include "lib/text.h"

namespace quillet::models {

QUILLET_JSON_ENUM_DEFINE(BatchTextMode, {Keep, "keep"}, {Replace, "replace"}, {Append, "append"},
                         {Prepend, "prepend"}, {FindReplace, "findReplace"});

QUILLET_JSON_RECORD_DEFINE(BatchTextEdit,
    field<&Self::mode>("mode"),
    field<&Self::value>("value"),
    field<&Self::separator>("separator"),
    field<&Self::find>("find").defaulted());

QUILLET_JSON_ENUM_DEFINE(BatchKeywordMode, {Keep, "keep"}, {Replace, "replace"}, {Append, "append"},
                         {Prepend, "prepend"}, {Remove, "remove"});

QUILLET_JSON_RECORD_DEFINE(BatchKeywordEdit,
    field<&Self::mode>("mode"),
    field<&Self::values>("values"),
    field<&Self::remove>("remove").defaulted());

QUILLET_JSON_RECORD_DEFINE(BatchMetadataRequest,
    field<&Self::asset_ids>("assetIds"),
    field<&Self::title>("title"),
    field<&Self::description>("description"),
    field<&Self::keywords>("keywords"));

// Case and the amount of white space do not count: "Red  Car" with two spaces and "red car" share
// one key. The key is for comparing only, never for display.
std::string keyword_match_key(std::string_view keyword) {
  return unicode_lower(collapse_whitespace(keyword));
}

std::string text_match_key(std::string_view text) { return keyword_match_key(text); }

namespace {

// Keeps the first spelling of each key, in input order, and drops blanks. Trimming comes before
// the key is made because lower_key does not trim.
std::vector<std::string> dedupe_keywords_by(const std::vector<std::string>& keywords,
                                            std::string (*key_of)(std::string_view)) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  seen.reserve(keywords.size());
  for (const std::string& keyword : keywords) {
    std::string trimmed = trim_unicode_whitespace(keyword);
    if (trimmed.empty()) continue;
    if (!seen.insert(key_of(trimmed)).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

std::string lower_key(std::string_view trimmed) { return unicode_lower(trimmed); }

}  // namespace

std::vector<std::string> dedupe_keywords(const std::vector<std::string>& keywords) {
  return dedupe_keywords_by(keywords, keyword_match_key);
}

// Looser than dedupe_keywords: inner white space counts here, so "red  car" with two spaces and
// "red car" both stay.
std::vector<std::string> unique_keywords(const std::vector<std::string>& keywords) {
  return dedupe_keywords_by(keywords, lower_key);
}

// Filters only: the order stays, and the survivors are neither trimmed nor deduplicated.
std::vector<std::string> remove_matching_keywords(std::vector<std::string> keywords,
                                                  const std::vector<std::string>& removal) {
  std::unordered_set<std::string> drop;
  drop.reserve(removal.size());
  for (const std::string& r : removal) drop.insert(keyword_match_key(r));
  std::vector<std::string> out;
  out.reserve(keywords.size());
  for (std::string& keyword : keywords)
    if (!drop.count(keyword_match_key(keyword))) out.push_back(std::move(keyword));
  return out;
}

// The separator appears only between two non-empty texts. "sea" with value "sky" and separator ",
// " gives "sea, sky", or "sky, sea" when prepending.
std::string join_batch_text(std::string_view current, std::string_view value,
                            std::string_view separator, bool prepend) {
  if (value.empty()) return std::string(current);
  if (current.empty()) return std::string(value);
  std::string out;
  out.reserve(current.size() + separator.size() + value.size());
  out.append(prepend ? value : current).append(separator).append(prepend ? current : value);
  return out;
}

namespace {

std::vector<std::string> concat(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

std::string apply_batch_text_edit(std::string_view current, const BatchTextEdit& edit) {
  switch (edit.mode) {
    case BatchTextMode::Keep:
      break;
    case BatchTextMode::Replace:
      // Only this mode trims, and a blank value clears the text.
      return trim_unicode_whitespace(edit.value);
    case BatchTextMode::Append:
      return join_batch_text(current, edit.value, edit.separator, false);
    case BatchTextMode::Prepend:
      return join_batch_text(current, edit.value, edit.separator, true);
    case BatchTextMode::FindReplace:
      // Here the value is the replacement, so an empty one deletes each match. An empty search
      // text leaves the text as it was.
      if (!edit.find.empty()) return replace_every(current, edit.find, edit.value);
      break;
  }
  return std::string(current);
}

std::vector<std::string> apply_batch_keyword_edit(const std::vector<std::string>& current,
                                                  const BatchKeywordEdit& edit) {
  // Both lists are cleaned before the mode is looked at, so even Keep can shorten a list that
  // holds blanks or duplicates.
  std::vector<std::string> now = dedupe_keywords(current);
  std::vector<std::string> given = dedupe_keywords(edit.values);
  std::vector<std::string> out;
  switch (edit.mode) {
    case BatchKeywordMode::Keep:
      out = std::move(now);
      break;
    case BatchKeywordMode::Replace:
      out = std::move(given);
      break;
    case BatchKeywordMode::Append:
      // The second pass drops repeats across the two lists, and the earlier spelling wins. With
      // {"Sea","Sky"} and {"sky","Sun"}, Append gives Sea, Sky, Sun, while Prepend gives sky, Sun,
      // Sea.
      out = dedupe_keywords(concat(now, given));
      break;
    case BatchKeywordMode::Prepend:
      out = dedupe_keywords(concat(given, now));
      break;
    case BatchKeywordMode::Remove:
      out = remove_matching_keywords(std::move(now), given);
      break;
  }
  // Runs last and after every mode, so it also takes out keywords the edit has just added.
  if (!edit.remove.empty()) out = remove_matching_keywords(std::move(out), edit.remove);
  return out;
}

// Changes every item passed in and does not look at the request's assetIds, so the caller must
// select the items first. Running it twice appends the text twice, whereas appended keywords are
// deduplicated.
void apply_batch_edit_to_items(std::vector<AssetMetadata>& items, const BatchMetadataRequest& request) {
  for (AssetMetadata& item : items) {
    item.title = apply_batch_text_edit(item.title, request.title);
    item.description = apply_batch_text_edit(item.description, request.description);
    item.keywords = apply_batch_keyword_edit(item.keywords, request.keywords);
  }
}

}  // namespace quillet::models
