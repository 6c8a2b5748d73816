/*
 * Checks the limits and prompts of a metadata shortening and works out which single request a file
 * would give. Loading, saving and previewing all pass their prompts through the same normaliser,
 * so one length rule and one set of defaults hold for all three. The preview resolves prompts and
 * transport settings first, then compares the file's keyword count and title length with the
 * limits, and lets the shared request builder shape the result. No state is kept between calls.
 */
#include "ai/motion_array/shortening.h"

#include <utility>

#include "ai/gemini_settings/keyword_source_settings.h"
#include "ai/gemini_settings/task_settings.h"
#include "ai/motion_array/request_builders.h"
#include "ai/prompt_library/prompt_library.h"
#include "db/repository/definitions.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "services/services.h"

namespace quillet::ai::motion_array {

namespace {

constexpr std::string_view kScope = "metadataShortening";

}  // namespace

bool shortening_limits_valid(const MetadataShorteningOptions& options) {
  // One absent limit is fine, but with both absent there is nothing to shorten. Zero is refused as
  // well: a title limit of 10000 passes, 0 and 10001 do not.
  if (!options.title_limit && !options.keyword_limit) return false;
  if (options.title_limit && (*options.title_limit < 1 || *options.title_limit > kTitleLimitMax)) return false;
  if (options.keyword_limit && (*options.keyword_limit < 1 || *options.keyword_limit > kKeywordLimitMax))
    return false;
  return true;
}

Result<MetadataShorteningPrompts> normalize_shortening_prompts(const MetadataShorteningPrompts& prompts) {
  // Lengths are taken from the raw texts, before trimming, so 31,990 characters followed by 20
  // blanks are refused although the trimmed text would fit.
  for (const std::string* text : {&prompts.keyword_prompt, &prompts.title_prompt})
    if (utf8_scalar_count(*text) > kShorteningPromptMaxChars)
      return fail_code_only(err::automationPromptInvalid);
  const MetadataShorteningPrompts defaults = get_metadata_shortening_prompt_defaults();
  // The braces fill the fields by position and both are strings, so swapping the two calls would
  // still compile and exchange the prompts.
  return MetadataShorteningPrompts{
      gemini_settings::normalize_prompt_or_default(prompts.keyword_prompt, defaults.keyword_prompt,
                                                   kShorteningPromptMaxChars),
      gemini_settings::normalize_prompt_or_default(prompts.title_prompt, defaults.title_prompt,
                                                   kShorteningPromptMaxChars)};
}

Result<MetadataShorteningPrompts> get_metadata_shortening_prompts(Services& services) {
  MetadataShorteningPrompts prompts;
  prompts.keyword_prompt = QTRY(prompt_library::active_prompt_for_slot(services, "shortening.keywords"));
  prompts.title_prompt = QTRY(prompt_library::active_prompt_for_slot(services, "shortening.title"));
  return normalize_shortening_prompts(prompts);
}

Result<MetadataShorteningPrompts> save_metadata_shortening_prompts(Services& services,
                                                                   const MetadataShorteningPrompts& prompts) {
  MetadataShorteningPrompts normalized = QTRY(normalize_shortening_prompts(prompts));
  // A failed write returns here, so the caller sees the normalised prompts only once they are
  // stored.
  QTRY(db::upsert_rule_setting(services.catalog(), kShorteningPromptsKey,
                               shortening_prompts_to_json_string(normalized)));
  return normalized;
}

Result<std::optional<MetadataShorteningPromptPreview>> build_shortening_prompt_preview(
    Services& services, const MetadataShorteningPreviewRequest& request) {
  const MetadataShorteningOptions& options = request.options;
  // Prompts given with the request win, and the library is then not read. The order of the steps
  // below decides which error a request with several faults reports: prompt loading, local
  // settings, limits, transport, prompt length.
  MetadataShorteningPrompts prompts =
      options.prompts ? *options.prompts : QTRY(get_metadata_shortening_prompts(services));
  const std::optional<AiTransport> transport = parse_ai_transport(request.transport);
  std::optional<LocalAiSettings> local_ai;
  // An unknown transport leaves the optional empty, which compares unequal to local, so it skips
  // the settings and is refused further down.
  if (transport == AiTransport::local) {
    const GeminiAutomationSettings settings =
        request.ai_settings ? QTRY(gemini_settings::validate_ai_task_settings(kScope, *request.ai_settings))
                            : QTRY(gemini_settings::load_ai_task_settings(services, kScope, std::nullopt));
    local_ai = settings.local_ai;
  }
  if (!shortening_limits_valid(options)) return fail(std::string(kInvalidShorteningLimits));
  if (!transport) return fail_code_only(err::automationTransportInvalid);
  prompts = QTRY(normalize_shortening_prompts(prompts));

  // An absent limit becomes a huge number so that the comparisons need no special case: with only
  // a title limit, 50 keywords never exceed it and the title is looked at next.
  const std::uint64_t keyword_limit = options.keyword_limit.value_or(kNoLimit);
  const std::uint64_t title_limit = options.title_limit.value_or(kNoLimit);
  const MotionArrayItemContext item{request.source.asset_id, request.file_name, request.source.title,
                                    trim_unicode_whitespace(request.source.description), request.source.keywords};

  std::string_view kind;
  std::string_view system;
  MotionArrayPrompt prompt;
  // Keywords come first even when the title is too long too, which is why this prompt is given
  // both limits. The comparison is strict: 30 keywords at a limit of 30 fit.
  if (item.candidate_keywords.size() > keyword_limit) {
    kind = "keywords";
    system = selection_system_instruction();
    prompt = build_motionarray_selection_prompt(item, prompts.keyword_prompt, keyword_limit, title_limit);
  } else if (utf8_scalar_count(item.title) > title_limit) {
    kind = "title";
    system = title_system_instruction();
    prompt = build_title_shortening_prompt(item, prompts.title_prompt, title_limit, "");
  } else {
    return std::optional<MetadataShorteningPromptPreview>();
  }
  MotionArrayAiRequest built = build_motionarray_ai_request(kind, system, prompt.text, std::move(prompt.schema),
                                                            options.attach_preview, *transport, local_ai);
  // The texts come from the built request, not from the local variables, so the preview shows what
  // the builder made of them for this transport.
  return std::optional<MetadataShorteningPromptPreview>(MetadataShorteningPromptPreview{
      std::move(built.kind), std::move(built.system_instruction), std::move(built.user_text), options.attach_preview});
}

}  // namespace quillet::ai::motion_array
