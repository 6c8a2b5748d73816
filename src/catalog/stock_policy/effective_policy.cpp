/*
 * Works out a stock's policy by laying a definition's overrides over the defaults built in for its
 * name. effective_stock_policy takes a fresh copy of the defaults and runs one merge for each part
 * that has overrides. Plain optional overrides can only replace a value, while three-state ones
 * can also remove a limit. The file merge additionally records which byte limits were overridden,
 * since the resulting values alone do not show it.
 */
#include "catalog/stock_policy/effective_policy.h"

#include <algorithm>

#include "lib/json/record.h"
#include "lib/text.h"
#include "models/catalog/stock_agencies.h"

namespace quillet::catalog::stock_policy {

QUILLET_JSON_RECORD_DEFINE(StockAiPolicy,
    field<&Self::provider_policy>("providerPolicy"),
    field<&Self::enforcement>("enforcement"),
    field<&Self::generated_people_policy>("generatedPeoplePolicy"),
    field<&Self::generated_people_enforcement>("generatedPeopleEnforcement"));

QUILLET_JSON_RECORD_DEFINE(StockContentPolicy,
    field<&Self::photo>("photo"),
    field<&Self::illustration>("illustration"),
    field<&Self::vector>("vector"),
    field<&Self::video>("video"),
    field<&Self::editorial>("editorial"));

QUILLET_JSON_RECORD_DEFINE(StockFileKindPolicy,
    field<&Self::allowed_extensions>("allowedExtensions"),
    field<&Self::min_file_bytes>("minFileBytes"),
    field<&Self::max_file_bytes>("maxFileBytes"));

QUILLET_JSON_RECORD_DEFINE(ExtensionSizeRule,
    field<&Self::min_file_bytes>("minFileBytes"),
    field<&Self::max_file_bytes>("maxFileBytes"));

// overridden_byte_limits only steers the evaluation and is not shown.
QUILLET_JSON_RECORD_DEFINE(StockFilePolicy,
    field<&Self::photo>("photo"),
    field<&Self::illustration>("illustration"),
    field<&Self::vector>("vector"),
    field<&Self::video>("video"),
    field<&Self::min_width>("minWidth"),
    field<&Self::min_height>("minHeight"),
    field<&Self::max_width>("maxWidth"),
    field<&Self::max_height>("maxHeight"),
    field<&Self::max_image_pixels>("maxImagePixels"),
    field<&Self::min_duration_seconds>("minDurationSeconds"),
    field<&Self::max_duration_seconds>("maxDurationSeconds"),
    field<&Self::extension_size_rules>("extensionSizeRules"));

QUILLET_JSON_RECORD_DEFINE(StockTransferPolicy, field<&Self::filename_mode>("filenameMode"));

QUILLET_JSON_RECORD_DEFINE(EffectiveStockPolicy,
    field<&Self::ai>("ai"),
    field<&Self::content>("content"),
    field<&Self::file>("file"),
    field<&Self::transfer>("transfer"));

namespace {

// The kinds in one order, for the parts that hold one entry per kind.
struct KindSlots {
  // Member pointers let one loop body in merge_file serve every kind. The three in a row must name
  // the same kind, or one kind's overrides would change another's rules or marks.
  std::optional<StockFileKindPolicyOverrides> StockFilePolicyOverrides::*overrides;
  StockFileKindPolicy StockFilePolicy::*policy;
  OverriddenByteLimits::Bounds OverriddenByteLimits::*marks;
};
// merge_file reaches the per-kind overrides only through this table: a kind without a row would
// have its overrides ignored silently.
constexpr KindSlots kKinds[] = {
    {&StockFilePolicyOverrides::photo, &StockFilePolicy::photo, &OverriddenByteLimits::photo},
    {&StockFilePolicyOverrides::illustration, &StockFilePolicy::illustration, &OverriddenByteLimits::illustration},
    {&StockFilePolicyOverrides::vector, &StockFilePolicy::vector, &OverriddenByteLimits::vector},
    {&StockFilePolicyOverrides::video, &StockFilePolicy::video, &OverriddenByteLimits::video},
};

// Users type extensions as " .JPG" or "..png": each entry is trimmed, loses its
// leading dots and is lower-cased; blanks go, and the list is sorted without repeats.
std::vector<std::string> normalize_extensions(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const std::string& entry : entries) {
    // Trimming comes first, since a leading space would hide the dots from the search below: "
    // .JPG" becomes ".JPG" and then "jpg".
    std::string e = trim_unicode_whitespace(entry);
    size_t start = e.find_first_not_of('.');
    // Holds for an empty entry and for one made only of dots.
    if (start == std::string::npos) continue;
    out.push_back(ascii_lower(std::string_view(e).substr(start)));
  }
  // unique drops only neighbouring repeats, so the sort has to come first: "png", "jpg", "png"
  // sorts to "jpg", "png", "png" and ends as "jpg", "png".
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// An absent override keeps the target. There is no way to clear a value through this one, unlike
// apply_limit.
template <class T>
void apply_value(const std::optional<T>& override_value, T& target) {
  if (override_value) target = *override_value;
}

// A value sets the limit, null lifts it, absent keeps the built-in one.
template <class T>
void apply_limit(const ThreeState<T>& override_value, std::optional<T>& target) {
  // With a built-in limit of 100, an override of 50 gives 50, null gives no limit and an absent
  // one leaves 100.
  if (override_value.has_value())
    target = override_value.value;
  else if (override_value.is_null())
    target.reset();
}

// As apply_limit, and tells whether the override touched the limit at all.
template <class T>
bool apply_marked_limit(const ThreeState<T>& override_value, std::optional<T>& target) {
  apply_limit(override_value, target);
  // Null counts as touched, and so does a value equal to the built-in one. The limit left in
  // `target` could not tell these cases from an untouched one.
  return !override_value.is_absent();
}

// Each field is merged by itself: overriding only the provider policy keeps the built-in
// enforcement next to it.
void merge_ai(const StockAiPolicyOverrides& o, StockAiPolicy& p) {
  apply_value(o.provider_policy, p.provider_policy);
  apply_value(o.enforcement, p.enforcement);
  apply_value(o.generated_people_policy, p.generated_people_policy);
  apply_value(o.generated_people_enforcement, p.generated_people_enforcement);
}

void merge_content(const StockContentPolicyOverrides& o, StockContentPolicy& p) {
  apply_value(o.photo, p.photo);
  apply_value(o.illustration, p.illustration);
  apply_value(o.vector, p.vector);
  apply_value(o.video, p.video);
  // The editorial rule may be missing altogether, so its override is three-state and null removes
  // the rule. The four kinds above are plain yes or no.
  apply_limit(o.editorial, p.editorial);
}

// The extension size rules are the agency's own and never change here.
void merge_file(const StockFilePolicyOverrides& o, StockFilePolicy& p) {
  for (const KindSlots& kind : kKinds) {
    const auto& kind_overrides = o.*kind.overrides;
    // Without overrides for the kind, both its rules and its marks stay as they were.
    if (!kind_overrides) continue;
    StockFileKindPolicy& rules = p.*kind.policy;
    OverriddenByteLimits::Bounds& marks = p.overridden_byte_limits.*kind.marks;
    // The given list replaces the built-in one rather than adding to it. A list that is empty, or
    // holds only blanks and dots, normalizes to an empty one, which allows any extension.
    if (kind_overrides->allowed_extensions)
      rules.allowed_extensions = normalize_extensions(*kind_overrides->allowed_extensions);
    // Marks are only ever set here, so `p` must come in with them false, as the built-in defaults
    // leave them.
    if (apply_marked_limit(kind_overrides->min_file_bytes, rules.min_file_bytes)) marks.min = true;
    if (apply_marked_limit(kind_overrides->max_file_bytes, rules.max_file_bytes)) marks.max = true;
  }
  // These limits belong to the file policy as a whole, not to a kind, and leave no mark when
  // overridden.
  apply_limit(o.min_width, p.min_width);
  apply_limit(o.min_height, p.min_height);
  apply_limit(o.max_width, p.max_width);
  apply_limit(o.max_height, p.max_height);
  apply_limit(o.max_image_pixels, p.max_image_pixels);
  apply_limit(o.min_duration_seconds, p.min_duration_seconds);
  apply_limit(o.max_duration_seconds, p.max_duration_seconds);
}

}  // namespace

// The content part is not filled from the agency row: each name starts with all kinds accepted and
// no editorial rule, and only overrides change that.
EffectiveStockPolicy builtin_stock_policy_defaults(std::string_view name) {
  EffectiveStockPolicy p;
  const models::StockAgencyRow* agency = models::stock_agency_row_named(name);
  if (!agency) return p;
  // An agency without this rule keeps the Unknown state and the Allow enforcement of the default
  // policy.
  if (const auto& rule = agency->ai_provider) {
    p.ai.provider_policy = rule->state;
    p.ai.enforcement = rule->enforcement;
  }
  if (const auto& rule = agency->ai_generated_people) {
    p.ai.generated_people_policy = rule->state;
    p.ai.generated_people_enforcement = rule->enforcement;
  }
  const models::AgencyFileRules& file = agency->file;
  auto kind_rules = [&](std::span<const std::string_view> extensions, StockFileKindPolicy& rules) {
    // Returns before the size cap is set too: an agency that lists no video extensions gets
    // neither an extension list nor a maximum size for video.
    if (extensions.empty()) return;
    rules = {{extensions.begin(), extensions.end()}, std::nullopt, file.max_file_bytes};
  };
  // Photos, illustrations and vectors share the agency's still extensions, yet each gets its own
  // copy, so an override for one leaves the others alone.
  kind_rules(file.still_extensions, p.file.photo);
  kind_rules(file.still_extensions, p.file.illustration);
  kind_rules(file.still_extensions, p.file.vector);
  kind_rules(file.video_extensions, p.file.video);
  // Every listed extension gets the same pair of bounds.
  for (std::string_view extension : file.sized_extensions)
    p.file.extension_size_rules.emplace(extension, ExtensionSizeRule{file.sized_min_bytes, file.sized_max_bytes});
  if (file.max_image_pixels) p.file.max_image_pixels = file.max_image_pixels;
  p.transfer.filename_mode = agency->filename_mode;
  return p;
}

// The defaults have to be in place before the merges, because absent overrides fall back to
// whatever `p` already holds. The merges touch separate parts and do not depend on each other's
// order.
EffectiveStockPolicy effective_stock_policy(const models::StockDefinition& definition) {
  EffectiveStockPolicy p = builtin_stock_policy_defaults(definition.name);
  const StockPolicyOverrides& o = definition.stock_policy_overrides;
  if (o.ai) merge_ai(*o.ai, p.ai);
  if (o.content) merge_content(*o.content, p.content);
  if (o.file) merge_file(*o.file, p.file);
  if (o.transfer) apply_value(o.transfer->filename_mode, p.transfer.filename_mode);
  return p;
}

}  // namespace quillet::catalog::stock_policy
