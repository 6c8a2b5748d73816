/*
 * Compares one asset with an agency's policy and collects a finding for each rule it breaks
 * instead of stopping at the first. The AI rules come first and apply to any kind; then the kind
 * text is turned into the parts of the policy meant for that kind, which steer the content and
 * file checks. A missing limit or measurement yields no finding, except that the pixel limit needs
 * known dimensions. The checks run in the order of the enum, so a new one belongs at its code's
 * place there.
 */
#include "catalog/stock_policy/evaluation.h"

#include <algorithm>

#include "lib/json/record.h"
#include "lib/path_keys.h"
#include "lib/text.h"

namespace quillet::catalog::stock_policy {

// Every code needs a row here: the text lookup below dereferences the name it finds without a
// test.
QUILLET_JSON_ENUM_DEFINE(StockPolicyIssueCode,
    {AiGenerated, "stock_policy_ai_generated"},
    {AiGeneratedPeople, "stock_policy_ai_generated_people"},
    {ContentType, "stock_policy_content_type"},
    {Editorial, "stock_policy_editorial"},
    {Extension, "stock_policy_extension"},
    {FileTooSmall, "stock_policy_file_too_small"},
    {FileTooLarge, "stock_policy_file_too_large"},
    {WidthTooSmall, "stock_policy_width_too_small"},
    {HeightTooSmall, "stock_policy_height_too_small"},
    {WidthTooLarge, "stock_policy_width_too_large"},
    {HeightTooLarge, "stock_policy_height_too_large"},
    {ImageDimensionsUnknown, "stock_policy_image_dimensions_unknown"},
    {ImagePixelsTooLarge, "stock_policy_image_pixels_too_large"},
    {DurationTooShort, "stock_policy_duration_too_short"},
    {DurationTooLong, "stock_policy_duration_too_long"});

QUILLET_JSON_RECORD_DEFINE(StockPolicyIssue,
    field<&Self::code>("code"),
    field<&Self::blocking>("blocking"));

std::string_view stock_policy_issue_code_text(StockPolicyIssueCode code) {
  // The pointer is null and serves only as a type tag that selects this enum's table by overload.
  return *quillet_json_enum(static_cast<const StockPolicyIssueCode*>(nullptr))
              .name_of(static_cast<int64_t>(code));
}

namespace {

// `file` points into the policy given to rules_of, so a value of this type must not outlive that
// policy.
struct KindRules {
  bool accepted;
  const StockFileKindPolicy* file;
  OverriddenByteLimits::Bounds overridden;
  bool still_image;  // photos and illustrations have a pixel limit
};

// The match is exact, so "Photo" with a capital is as unknown as "unknown" itself and gives
// nullopt.
std::optional<KindRules> rules_of(const EffectiveStockPolicy& p, std::string_view kind) {
  const OverriddenByteLimits& o = p.file.overridden_byte_limits;
  if (kind == "photo") return KindRules{p.content.photo, &p.file.photo, o.photo, true};
  if (kind == "illustration")
    return KindRules{p.content.illustration, &p.file.illustration, o.illustration, true};
  if (kind == "vector") return KindRules{p.content.vector, &p.file.vector, o.vector, false};
  if (kind == "video") return KindRules{p.content.video, &p.file.video, o.video, false};
  return std::nullopt;
}

// A breach of an AI rule is reported as its enforcement says: not at all, as a
// warning, or as a blocking issue.
void add_ai_issue(std::vector<StockPolicyIssue>& issues, StockPolicyIssueCode code, ProviderPolicyState state,
                  EnforcementMode enforcement) {
  // Only NotAllowed can be a breach; any other state is silent whatever the enforcement.
  // NotAllowed with a mode that is neither Allow nor Block gives a finding with blocking false.
  if (state != ProviderPolicyState::NotAllowed || enforcement == EnforcementMode::Allow) return;
  issues.push_back({code, enforcement == EnforcementMode::Block});
}

// The limit itself passes: with a minimum of 100, 99 is reported and 100 is not. T is deduced from
// both arguments, so value and limit must be the same optional type.
template <class T>
bool below(const std::optional<T>& value, const std::optional<T>& limit) {
  return value && limit && *value < *limit;
}
// With a maximum of 100, 100 passes and 101 is reported.
template <class T>
bool above(const std::optional<T>& value, const std::optional<T>& limit) {
  return value && limit && *value > *limit;
}

}  // namespace

std::vector<StockPolicyIssue> evaluate_stock_policy(const EffectiveStockPolicy& policy,
                                                    const models::Asset& asset, std::string_view kind,
                                                    bool ai_generated, bool ai_generated_people,
                                                    bool editorial, bool check_files) {
  using enum StockPolicyIssueCode;
  std::vector<StockPolicyIssue> issues;
  // Showing AI-generated people makes the asset AI material as well.
  if (ai_generated || ai_generated_people)
    add_ai_issue(issues, AiGenerated, policy.ai.provider_policy, policy.ai.enforcement);
  // Both AI findings can appear for one asset, each with its own enforcement, such as a warning
  // for the first and a block for the second.
  if (ai_generated_people)
    add_ai_issue(issues, AiGeneratedPeople, policy.ai.generated_people_policy,
                 policy.ai.generated_people_enforcement);

  const std::optional<KindRules> rules = rules_of(policy, kind);
  // A refused kind does not end the evaluation: the file checks still run, against that kind's
  // limits.
  if (rules && !rules->accepted) issues.push_back({ContentType, true});
  if (editorial && policy.content.editorial == false) issues.push_back({Editorial, true});
  if (!check_files || !rules) return issues;

  // `rules` holds a value from here on, since an unknown kind has already returned.
  const StockFileKindPolicy& k = *rules->file;
  const std::string ext = lower_extension_of_str(asset.full_path);
  // An empty list admits every extension. The comparison ignores case because the list, unlike
  // `ext`, may hold capitals: "JPG" admits "jpg".
  if (!k.allowed_extensions.empty() &&
      std::none_of(k.allowed_extensions.begin(), k.allowed_extensions.end(),
                   [&](const std::string& allowed) { return ascii_case_insensitive_equal(allowed, ext); }))
    issues.push_back({Extension, true});

  // A byte limit the user set for the kind wins over the extension's own rule.
  auto rule = policy.file.extension_size_rules.find(ext);
  const ExtensionSizeRule* r = rule == policy.file.extension_size_rules.end() ? nullptr : &rule->second;
  std::optional<int64_t> min_bytes = k.min_file_bytes;
  // Each side is decided by itself. With a kind minimum of 500 and a rule minimum of 900, 900
  // applies; if the user set the minimum, 500 stays, while the maximum may still come from the
  // rule.
  if (!rules->overridden.min && r && r->min_file_bytes) min_bytes = r->min_file_bytes;
  std::optional<int64_t> max_bytes = k.max_file_bytes;
  if (!rules->overridden.max && r && r->max_file_bytes) max_bytes = r->max_file_bytes;
  const std::optional<int64_t> size = asset.file_size;
  if (below(size, min_bytes)) issues.push_back({FileTooSmall, true});
  if (above(size, max_bytes)) issues.push_back({FileTooLarge, true});

  const StockFilePolicy& f = policy.file;
  if (below(asset.width, f.min_width)) issues.push_back({WidthTooSmall, true});
  if (below(asset.height, f.min_height)) issues.push_back({HeightTooSmall, true});
  if (above(asset.width, f.max_width)) issues.push_back({WidthTooLarge, true});
  if (above(asset.height, f.max_height)) issues.push_back({HeightTooLarge, true});

  if (rules->still_image && f.max_image_pixels) {
    // No pixel count can be formed from a missing, zero or negative side, so here the unknown does
    // block. The product below is taken in 64 bits: 50,000 by 50,000 is 2,500,000,000, more than a
    // 32-bit int holds.
    if (!asset.width || !asset.height || *asset.width <= 0 || *asset.height <= 0)
      issues.push_back({ImageDimensionsUnknown, true});
    else if (static_cast<int64_t>(*asset.width) * *asset.height > *f.max_image_pixels)
      issues.push_back({ImagePixelsTooLarge, true});
  }

  if (asset.duration_ms) {
    // Whole seconds are compared: 59,999 ms counts as 59 and fails a minimum of 60, while 60,999
    // ms counts as 60 and passes a maximum of 60.
    const std::optional<int64_t> seconds = *asset.duration_ms / 1000;  // toward zero
    if (below(seconds, f.min_duration_seconds)) issues.push_back({DurationTooShort, true});
    if (above(seconds, f.max_duration_seconds)) issues.push_back({DurationTooLong, true});
  }
  return issues;
}

}  // namespace quillet::catalog::stock_policy
