/*
 * Translates between the run's types and the JSON documents exchanged with the connector. It
 * writes the job document, and on the way back the raw bytes are bounded in size, checked against
 * the job id and tokens, parsed into groups and merged into candidates. A malformed document is
 * rejected whole, whereas an item that reports its own failure is an ordinary outcome beside the
 * others. The functions keep no state between calls, so the caller has to pass the same job id and
 * tokens to the reader as to the writer.
 */
#include "ai/getty_keywords/candidate_documents.h"

#include <sys/stat.h>

#include <cerrno>
#include <unordered_set>

#include "ai/getty_keywords/selection_lists.h"
#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/path_keys.h"
#include "lib/read_file.h"
#include "lib/text.h"
#include "lib/utf8.h"

namespace quillet::ai::getty_keywords {

namespace {

// Applies to each of validTerms, textual and visual. The last two together feed keywords_2, which
// is why the cache allows 600 entries there and 300 in keywords_1.
constexpr size_t kTermListMax = 300;
constexpr size_t kPerWordMax = 200;
constexpr size_t kWordTermsMax = 50;
constexpr size_t kTermTextMaxChars = 120;
constexpr size_t kFailureTextMaxChars = 300;

json::Value string_array(const std::vector<std::string>& texts) {
  json::Array out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.emplace_back(t);
  return json::Value(std::move(out));
}

// Trimmed, non-empty, at most 120 characters, no control character anywhere.
std::optional<std::string> clean_term_text(const json::Value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string trimmed = trim_unicode_whitespace(value->as_string());
  // The tests see the trimmed text: a tab or line break at either end is dropped, while one
  // between two words rejects the term. Length counts characters, not bytes, so 120 two-byte
  // letters (240 bytes) still pass.
  if (trimmed.empty() || utf8_scalar_count(trimmed) > kTermTextMaxChars || has_control_character(trimmed))
    return std::nullopt;
  return trimmed;
}

// Takes a string of 1 to 20 ASCII digits: "0042" passes, the JSON number 42 does not. The id is
// only checked; read_term_list keeps the text alone.
bool valid_term_id(const json::Value* value) {
  if (!value || !value->is_string()) return false;
  const std::string& id = value->as_string();
  if (id.empty() || id.size() > 20) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

Result<std::vector<std::string>> read_term_list(const json::Value* list, std::string_view name, size_t max) {
  std::vector<std::string> out;
  // An absent list counts as empty. A member that is present but not an array, null included, is
  // an error.
  if (!list) return out;
  const json::Array* items = list->if_array();
  if (!items) return fail(std::string(name) + " must be an array");
  // Counts the entries as sent, before duplicates are dropped: with a maximum of 300, a list of
  // 301 equal terms is refused.
  if (items->size() > max) return fail(std::string(name) + " has too many terms");
  std::unordered_set<std::string> kept;
  for (const json::Value& term : *items) {
    // One bad term fails the whole list, and through parse_candidate_groups and
    // read_candidates_result the whole document.
    if (!valid_term_id(term.find("termId"))) return fail(std::string(name) + ": invalid termId");
    auto text = clean_term_text(term.find("text"));
    if (!text) return fail(std::string(name) + ": invalid term text");
    // Duplicates are found by exact trimmed text, so "Cat" and "cat" both stay, in the order sent.
    // The set takes a copy, which leaves the text free to be moved out.
    if (kept.insert(*text).second) out.push_back(std::move(*text));
  }
  return out;
}

// A file name may hold arbitrary bytes, but JSON text must be valid UTF-8, so paths are tested
// before they go into a document. The output is filled even when the answer is false.
bool path_text(const std::filesystem::path& path, std::string& out) {
  out = path.native();
  return is_valid_utf8(out);
}

}  // namespace

Result<json::Value> write_candidates_job(std::string_view job_id, const std::filesystem::path& result_path,
                                         const std::vector<GettySourceItem>& items) {
  std::string result_text;
  if (!path_text(result_path, result_text)) return fail(path_not_utf8_error(path_to_text(result_path)));
  json::Array job_items;
  job_items.reserve(items.size());
  for (const GettySourceItem& item : items) {
    json::Object entry;
    entry.insert("token", json::Value(item.token));
    // Any asset type other than Video is sent as "image".
    entry.insert("mediaType",
                 json::Value(item.asset.asset_type == models::AssetType::Video ? "video" : "image"));
    entry.insert("title", json::Value(item.title));
    entry.insert("description", json::Value(item.description));
    entry.insert("keywords", string_array(item.keywords));
    if (item.still_path) {
      std::string still;
      if (!path_text(*item.still_path, still)) return fail(path_not_utf8_error(path_to_text(*item.still_path)));
      entry.insert("stillPath", json::Value(std::move(still)));
    } else {
      // The member is written either way, so an item without a still carries an explicit null
      // instead of lacking the name.
      entry.insert("stillPath", json::Value(nullptr));
    }
    job_items.emplace_back(std::move(entry));
  }
  json::Object job;
  job.insert("schema", json::Value(kCandidatesJobSchema));
  job.insert("version", json::Value(1));
  job.insert("jobId", json::Value(job_id));
  job.insert("resultPath", json::Value(std::move(result_text)));
  job.insert("items", json::Value(std::move(job_items)));
  return json::Value(std::move(job));
}

Result<std::string> read_candidates_result_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail("result.json is missing: " + io_error_to_string(errno));
  if (static_cast<std::uint64_t>(st.st_size) > kResultFileMaxBytes) return fail("result.json is too large");
  // The connector may still be writing when it should have ended: the bound keeps a
  // file that grew after the size test from being read without limit. What it put
  // there is read only as a regular file, never through a link.
  std::string bytes;
  // One byte more than the limit is requested to tell a file of exactly the allowed size from a
  // longer one: only the longer one can fill the extra byte and fail the test below.
  if (int err = read_file_prefix(path, kResultFileMaxBytes + 1, bytes, PrefixReadRule::regular_file_no_follow);
      err != 0)
    return fail(read_failure_text(err));
  if (bytes.size() > kResultFileMaxBytes) return fail("result.json is too large");
  return bytes;
}

Result<CandidateGroups> parse_candidate_groups(const json::Value& groups) {
  const json::Object* object = groups.if_object();
  if (!object) return fail("groups must be an object");
  // A group may be missing and is then empty, but an unknown name is an error, so a misspelt
  // "visuals" is reported and not taken for an absent list.
  for (const auto& [key, _] : *object)
    if (key != "validTerms" && key != "textual" && key != "visual" && key != "perWord")
      return fail("unknown group " + key);
  CandidateGroups out;
  out.valid_terms = QTRY(read_term_list(groups.find("validTerms"), "validTerms", kTermListMax));
  out.textual = QTRY(read_term_list(groups.find("textual"), "textual", kTermListMax));
  out.visual = QTRY(read_term_list(groups.find("visual"), "visual", kTermListMax));
  const json::Value* per_word = groups.find("perWord");
  if (!per_word) return out;
  const json::Array* words = per_word->if_array();
  if (!words) return fail("perWord must be an array");
  if (words->size() > kPerWordMax) return fail("perWord has too many words");
  std::unordered_set<std::string> seen_words;
  for (const json::Value& entry : *words) {
    auto word = clean_term_text(entry.find("word"));
    if (!word) return fail("perWord: invalid word");
    // Read before the test for a repeated word, so an invalid list fails the document even if its
    // entry would have been skipped.
    auto terms = QTRY(read_term_list(entry.find("terms"), "perWord terms", kWordTermsMax));
    // Words are compared without regard to case, unlike terms, and the first one wins: after
    // "Dog", an entry "dog" is dropped along with its terms, which are not merged into the first.
    if (!seen_words.insert(unicode_lower(*word)).second) continue;
    out.per_word.push_back(WordTerms{std::move(*word), std::move(terms)});
  }
  return out;
}

// Gives a text fit to show in any case: a missing, non-string or blank error becomes the standard
// message. Control characters are removed without a replacement, so "a", a line break and "b"
// become "ab".
std::string clean_failure_text(const json::Value* error) {
  if (!error || !error->is_string()) return std::string(kNoCandidatesCollected);
  const std::string& text = error->as_string();
  std::string kept;
  size_t chars = 0;
  for (size_t i = 0; i < text.size() && chars < kFailureTextMaxChars;) {
    const size_t start = i;
    // Moves i past the character, so the bytes from start to i are that one character and the cut
    // at 300 falls between characters. Skipped control characters do not count towards the 300.
    const char32_t cp = decode_utf8(text, i);
    if (is_unicode_control(cp)) continue;
    kept.append(text, start, i - start);
    ++chars;
  }
  // Trimmed after the cut, so the text may end up shorter than the limit even if the original was
  // longer.
  std::string trimmed = trim_unicode_whitespace(kept);
  if (trimmed.empty()) return std::string(kNoCandidatesCollected);
  return trimmed;
}

Result<std::unordered_map<std::string, CandidateItemOutcome>> read_candidates_result(
    std::string_view bytes, std::string_view job_id, const std::vector<std::string>& tokens) {
  auto parsed = json::parse_json_value(bytes);
  if (!parsed) return fail("invalid JSON: " + parsed.error());
  const json::Value& doc = *parsed;
  const json::Value* schema = doc.find("schema");
  const json::Value* version = doc.find("version");
  if (!schema || !schema->is_string() || schema->as_string() != kCandidatesResultSchema || !version ||
      !version->is_u64() || version->as_u64() != 1)
    return fail("unsupported result schema or version");
  const json::Value* id = doc.find("jobId");
  if (!id || !id->is_string() || id->as_string() != job_id) return fail("the result belongs to another job");
  const json::Value* items_value = doc.find("items");
  const json::Array* items = items_value ? items_value->if_array() : nullptr;
  if (!items) return fail("missing items array");
  // Together with the tests for unknown and duplicate tokens below, this proves that each token is
  // answered exactly once. For tokens a and b, a lone a fails here, and a sent twice fails as a
  // duplicate.
  if (items->size() != tokens.size())
    return fail("expected " + std::to_string(tokens.size()) + " items, got " + std::to_string(items->size()));
  const std::unordered_set<std::string> known(tokens.begin(), tokens.end());
  std::unordered_map<std::string, CandidateItemOutcome> outcomes;
  outcomes.reserve(tokens.size());
  for (const json::Value& item : *items) {
    const json::Value* token_value = item.find("token");
    if (!token_value || !token_value->is_string() || !known.count(token_value->as_string()))
      return fail("an item has an unknown token");
    const std::string& token = token_value->as_string();
    if (outcomes.count(token)) return fail("duplicate token " + token);
    const json::Value* status = item.find("status");
    CandidateItemOutcome outcome;
    if (status && status->is_string() && status->as_string() == "failed") {
      // A reported failure is stored as this item's outcome with a cleaned message, and the
      // remaining items are still read.
      outcome.message = clean_failure_text(item.find("error"));
    } else if (status && status->is_string() && status->as_string() == "ok") {
      const json::Value* groups = item.find("groups");
      auto parsed_groups = parse_candidate_groups(groups ? *groups : json::Value());
      // An item that claims "ok" with malformed groups voids the document, so the caller fails all
      // files of the batch, even those already parsed here.
      if (!parsed_groups) return fail(token + ": " + parsed_groups.error());
      outcome.ok = true;
      outcome.groups = std::move(*parsed_groups);
    } else {
      return fail(token + ": invalid status");
    }
    outcomes.emplace(token, std::move(outcome));
  }
  return outcomes;
}

Candidates candidates_from_groups(const CandidateGroups& groups) {
  Candidates out;
  out.keywords_1 = merge_keyword_lists(groups.valid_terms);
  // The textual list is passed before the visual one, and both end up in a single list, so the
  // result no longer shows which group a term came from.
  out.keywords_2 = merge_keyword_lists({&groups.textual, &groups.visual});
  // A word without terms gets no heading. If all groups are empty the result is an empty
  // Candidates, which is not treated as an error here.
  for (const WordTerms& entry : groups.per_word)
    if (!entry.terms.empty()) out.right_column.push_back(Heading{entry.word, entry.terms});
  return out;
}

// Writes the merged form, not the groups of the result document. Empty lists appear as empty
// arrays, so all three members are present in each output.
json::Value candidates_to_json(const Candidates& candidates) {
  json::Array headings;
  headings.reserve(candidates.right_column.size());
  for (const Heading& heading : candidates.right_column) {
    json::Object h;
    h.insert("heading", json::Value(heading.heading));
    h.insert("terms", string_array(heading.terms));
    headings.emplace_back(std::move(h));
  }
  json::Object out;
  out.insert("keywords_1", string_array(candidates.keywords_1));
  out.insert("keywords_2", string_array(candidates.keywords_2));
  out.insert("right_column", json::Value(std::move(headings)));
  return json::Value(std::move(out));
}

}  // namespace quillet::ai::getty_keywords
