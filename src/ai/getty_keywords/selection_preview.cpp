/*
 * Gathers a file's title, description and keywords, pairs them with keyword candidates and renders
 * one stage's prompt as preview parts. The chosen asset and the built-in sample fill the same
 * GettySourceItem, so all steps after that work alike for both. A metadata read error ends the
 * call, while a failed candidate lookup only leads to the sample candidates. Notes are appended as
 * each case is met, which makes the order of the steps the order of the codes.
 */
#include "ai/getty_keywords/selection_preview.h"

#include <utility>

#include "ai/gemini_settings/keyword_source_settings.h"
#include "ai/getty_keywords/candidate_cache.h"
#include "ai/getty_keywords/selection_lists.h"
#include "ai/getty_keywords/selection_prompts.h"
#include "ai/keyword_sources/selection_helpers.h"
#include "ai/local_ai/chat.h"
#include "connectors/registry.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata_sets/reads.h"
#include "models/catalog/stock_agencies.h"
#include "services/services.h"

namespace quillet::ai::getty_keywords {

namespace {

constexpr std::string_view kSampleFileName = "sample.jpg";
constexpr std::string_view kSampleTitle = "Red vintage bicycle leaning against an old brick wall";
constexpr std::string_view kSampleDescription =
    "A red vintage bicycle stands against a weathered brick wall on an empty street.";

// The asset's cached candidates; nothing on any failure or a miss.
std::optional<Candidates> cached_candidates(Services& services, const GettySourceItem& item) {
  // Each step feeds the next: the settings name the connector, and the connector and the item
  // together give the cache key.
  auto settings = gemini_settings::load_getty_keyword_settings(services);
  if (!settings) return std::nullopt;
  auto connector = connectors::load_active_connector(services, settings->source_connector_id);
  if (!connector || connector->kind != "keyword-source") return std::nullopt;
  auto key = candidate_cache_key(*connector, item);
  if (!key) return std::nullopt;
  auto entry = read_candidate_cache_entry(services, *key);
  // The outer layer tells whether the read worked, the inner one whether it found an entry, so
  // both are checked before the double dereference.
  if (!entry || !entry->has_value()) return std::nullopt;
  return std::move(**entry);
}

}  // namespace

Result<GettyPromptPreview> build_getty_prompt_preview(Services& services, bool final_stage,
                                                      std::string_view prompt_template,
                                                      const std::optional<models::Asset>& asset,
                                                      const std::optional<LocalAiSettings>& local_ai) {
  GettyPromptPreview preview;
  std::string file_name;
  GettySourceItem item;
  std::optional<Candidates> candidates;
  if (!asset) {
    preview.notes.emplace_back(kNoteSampleFile);
    file_name = kSampleFileName;
    item.title = kSampleTitle;
    item.description = kSampleDescription;
    item.keywords = {"bicycle", "red", "vintage", "brick wall"};
  } else {
    auto sets = QTRY(db::load_effective_metadata_sets(
        services.catalog(), {asset->id}, models::stock_agency_id(models::StockAgency::getty), true));
    auto common = QTRY(db::load_effective_metadata_many(services.catalog(), {asset->id}));
    std::vector<std::string> set_keywords;
    if (!sets.empty()) {
      item.title = sets.front().title.value;
      item.description = sets.front().description.value;
      set_keywords = sets.front().keywords.value;
    }
    // Both keyword lists are passed because the common one may hold nothing but blanks, and either
    // read may return no row. The item is filled before cached_candidates, which derives the cache
    // key from it.
    item.keywords = source_keywords(common.empty() ? std::vector<std::string>{} : common.front().keywords, set_keywords);
    item.asset = *asset;
    file_name = asset->file_name;
    candidates = cached_candidates(services, item);
  }
  // Reached by the sample file, for which no lookup is made, and by an asset whose lookup gave
  // nothing.
  if (!candidates) {
    preview.notes.emplace_back(kNoteGettySample);
    candidates = sample_getty_candidates();
  }

  // The base of both stages: its entries are left out of the offered terms and suggestions, and
  // its length decides the free places.
  const std::vector<std::string> valid = order_by_reference(candidates->keywords_1, item.keywords);
  std::string prompt;
  if (!final_stage) {
    const std::vector<Heading> open = open_headings(candidates->right_column, valid);
    // The note does not end the build; the prompt is still assembled, with nothing listed under
    // "Terms:".
    if (open.empty()) preview.notes.emplace_back(kNoteSelectionSkipped);
    const std::string body =
        build_term_selection_body(item.title, item.description, open, distinct_heading_terms(open));
    prompt = assemble_getty_prompt(prompt_template, body, {}, term_selection_instruction());
  } else {
    preview.notes.emplace_back(kNoteStageTwo);
    // Only the valid terms count here, since the preview has no stage 1 answer whose terms could
    // take places.
    const std::size_t places = free_places(valid.size());
    const std::vector<std::string> suggestions = suggestions_excluding(candidates->keywords_2, valid);
    if (places == 0 || suggestions.empty()) preview.notes.emplace_back(kNoteFillSkipped);
    const std::string body = build_suggestion_selection_body(item.title, item.description, suggestions);
    prompt = assemble_getty_prompt(prompt_template, body, {}, suggestion_selection_instruction(places));
  }
  // Applied to the assembled prompt, so the instruction is already in the text the schema is
  // combined with.
  if (local_ai)
    prompt = local_ai::prompt_with_inline_schema(*local_ai, prompt, keyword_sources::selection_answer_schema());
  if (!final_stage) preview.parts.push_back(PromptPreviewPart{"media", file_name});
  preview.parts.push_back(PromptPreviewPart{"text", std::move(prompt)});
  return preview;
}

}  // namespace quillet::ai::getty_keywords
