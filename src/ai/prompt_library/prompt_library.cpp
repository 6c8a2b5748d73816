#include "ai/prompt_library/prompt_library.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "db/repository/definitions.h"
#include "db/schema/seed.h"
#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "models/automation/default_prompts.h"
#include "services/services.h"

namespace quillet::ai::prompt_library {

namespace {

Error invalid() { return Error{coded_error_code_only(err::automationPromptInvalid)}; }

constexpr std::string_view kUnknownSlot = "promptLibrary.importWarnings.unknownSlot";
constexpr std::string_view kInvalidVariant = "promptLibrary.importWarnings.invalidVariant";
constexpr std::string_view kVariantLimit = "promptLibrary.importWarnings.variantLimit";

// A JSON string member of the object stored under `key`, searched along `path`.
Result<std::optional<std::string>> stored_json_text(db::CatalogPool& pool, std::string_view key,
                                                    std::initializer_list<std::string_view> path) {
  auto stored = QTRY(db::load_rule_setting(pool, key));
  if (!stored) return std::optional<std::string>{};
  auto value = json::parse_json_value(*stored);
  if (!value) return std::optional<std::string>{};
  const json::Value* at = &*value;
  for (std::string_view member : path) {
    if (!at->is_object()) return std::optional<std::string>{};
    at = at->find(member);
    if (!at) return std::optional<std::string>{};
  }
  if (!at->is_string()) return std::optional<std::string>{};
  return std::optional<std::string>{at->as_string()};
}

// The texts of the earlier prompt settings, by slot id.
Result<std::map<std::string_view, std::string>> legacy_prompt_texts(db::CatalogPool& pool) {
  std::map<std::string_view, std::string> texts;
  auto take = [&](std::string_view slot, std::optional<std::string> text) {
    if (text) texts.emplace(slot, std::move(*text));
  };
  for (auto [slot, member, fallback] : {std::tuple{"metadata.photo", "photoPrompt", "automation_prompt_photo"},
                                        std::tuple{"metadata.video", "videoPrompt", "automation_prompt_video"}}) {
    auto text = QTRY(stored_json_text(pool, "ai_task_settings_v1:metadata", {"settings", member}));
    if (!text) text = QTRY(db::load_rule_setting(pool, fallback));
    take(slot, std::move(text));
  }
  take("getty.selection", QTRY(stored_json_text(pool, "getty_keyword_settings_v4", {"selectionPrompt"})));
  take("getty.final", QTRY(stored_json_text(pool, "getty_keyword_settings_v4", {"finalPrompt"})));
  take("shortening.keywords", QTRY(stored_json_text(pool, "metadata_shortening_prompts_v1", {"keywordPrompt"})));
  take("shortening.title", QTRY(stored_json_text(pool, "metadata_shortening_prompts_v1", {"titlePrompt"})));
  take("motionArray.keywords", QTRY(stored_json_text(pool, "motionarray_keyword_settings_v1", {"keywordPrompt"})));
  take("motionArray.title", QTRY(stored_json_text(pool, "motionarray_keyword_settings_v1", {"titleRetryPrompt"})));
  return texts;
}

Result<StoredPromptLibrary> migrate_prompt_library(db::CatalogPool& pool) {
  const auto texts = QTRY(legacy_prompt_texts(pool));
  StoredPromptLibrary library;
  const std::string now = db::seed_timestamp(pool.clock().now());
  for (const auto& spec : editable_prompt_slots()) {
    auto found = texts.find(spec.id);
    if (found == texts.end()) continue;
    std::string text = normalize_prompt_text(found->second);
    if (text.empty() || utf8_scalar_count(text) > spec.max_chars || text == normalize_prompt_text(spec.builtin()))
      continue;
    PromptVariant variant{new_uuid_v4(), "", std::move(text), now};
    std::string id = variant.id;
    library.slots.emplace(std::string(spec.id), StoredPromptSlot{{std::move(variant)}, std::move(id)});
  }
  QTRY(save_prompt_library(pool, library));
  return library;
}

void add_warning(PromptImportSummary& summary, std::string_view key) {
  for (const auto& w : summary.warnings)
    if (w == key) return;
  summary.warnings.emplace_back(key);
}

// The slot's variants that an import may take, trimmed and normalised.
std::vector<PromptVariant> valid_variants(const PortablePromptSlot& slot, const PromptSlotSpec& spec,
                                          PromptImportSummary& summary) {
  std::vector<PromptVariant> out;
  std::set<std::string> seen;
  for (const auto& v : slot.variants) {
    std::string id = trim_unicode_whitespace(v.id);
    std::string text = normalize_prompt_text(v.text);
    const bool valid = !id.empty() && v.id.size() <= 100 && !text.empty() &&
                       utf8_scalar_count(text) <= spec.max_chars && utf8_scalar_count(v.name) <= 80 &&
                       !has_control_character(v.name) && seen.insert(v.id).second;
    if (!valid) {
      add_warning(summary, kInvalidVariant);
      continue;
    }
    out.push_back(PromptVariant{std::move(id), trim_unicode_whitespace(v.name), std::move(text), v.updated_at_utc});
  }
  return out;
}

void import_slot(StoredPromptSlot& target, std::vector<PromptVariant> variants, bool replace,
                 PromptImportSummary& summary) {
  if (replace) {
    if (variants.size() > kPromptVariantLimit) {
      variants.resize(kPromptVariantLimit);
      add_warning(summary, kVariantLimit);
    }
    summary.imported += variants.size();
    target.variants = std::move(variants);
    target.active_id.reset();
    return;
  }
  for (auto& v : variants) {
    auto existing = std::find_if(target.variants.begin(), target.variants.end(),
                                 [&](const PromptVariant& e) { return e.id == v.id; });
    if (existing != target.variants.end()) {
      if (existing->name == v.name && existing->text == v.text) continue;
      *existing = std::move(v);
      ++summary.updated;
    } else if (target.variants.size() < kPromptVariantLimit) {
      target.variants.push_back(std::move(v));
      ++summary.imported;
    } else {
      add_warning(summary, kVariantLimit);
    }
  }
}

}  // namespace

const std::vector<PromptSlotSpec>& editable_prompt_slots() {
  static const std::vector<PromptSlotSpec> slots{
      {"metadata.photo", 20000, &default_photo_prompt},
      {"metadata.video", 20000, &default_video_prompt},
      {"getty.selection", 50000, &default_getty_selection_prompt},
      {"getty.final", 50000, &default_getty_final_prompt},
      {"shortening.keywords", 32000, &default_shortening_keyword_prompt},
      {"shortening.title", 32000, &default_shortening_title_prompt},
      {"motionArray.keywords", 32000, &default_motionarray_keyword_prompt},
      {"motionArray.title", 32000, &default_motionarray_title_retry_prompt},
  };
  return slots;
}

Result<PromptSlotSpec> prompt_slot_from_id(std::string_view slot) {
  for (const auto& spec : editable_prompt_slots())
    if (spec.id == slot) return spec;
  return invalid();
}

std::string normalize_prompt_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
  return trim_unicode_whitespace(out);
}

void normalize_prompt_library(StoredPromptLibrary& library) {
  for (auto it = library.slots.begin(); it != library.slots.end();) {
    auto spec = prompt_slot_from_id(it->first);
    if (!spec) {
      it = library.slots.erase(it);
      continue;
    }
    StoredPromptSlot& slot = it->second;
    std::set<std::string> seen;
    std::vector<PromptVariant> kept;
    for (auto& v : slot.variants) {
      if (v.id.empty() || !seen.insert(v.id).second || normalize_prompt_text(v.text).empty() ||
          utf8_scalar_count(v.text) > spec->max_chars)
        continue;
      if (kept.size() < kPromptVariantLimit) kept.push_back(std::move(v));
    }
    slot.variants = std::move(kept);
    if (slot.active_id && std::none_of(slot.variants.begin(), slot.variants.end(),
                                      [&](const PromptVariant& v) { return v.id == *slot.active_id; }))
      slot.active_id.reset();
    ++it;
  }
}

Result<StoredPromptLibrary> load_prompt_library(db::CatalogPool& pool) {
  auto stored = QTRY(db::load_rule_setting(pool, kPromptLibraryKey));
  if (!stored) return migrate_prompt_library(pool);
  auto library = parse_prompt_library_json(*stored);
  StoredPromptLibrary out = library ? std::move(*library) : StoredPromptLibrary{};
  out.version = 1;
  normalize_prompt_library(out);
  return out;
}

Status save_prompt_library(db::CatalogPool& pool, const StoredPromptLibrary& library) {
  return db::upsert_rule_setting(pool, kPromptLibraryKey, serialize_stored_prompt_library(library));
}

Result<std::vector<PortablePromptSlot>> export_prompt_library(Services& services) {
  auto guard = services.shared<PromptLibraryLock>().mutex.lock();
  if (!guard) return invalid();
  const auto library = QTRY(load_prompt_library(services.catalog()));
  std::vector<PortablePromptSlot> out;
  for (const auto& spec : editable_prompt_slots()) {
    PortablePromptSlot slot{std::string(spec.id), {}, std::nullopt};
    if (auto found = library.slots.find(std::string(spec.id)); found != library.slots.end()) {
      slot.variants = found->second.variants;
      slot.active_id = found->second.active_id;
    }
    out.push_back(std::move(slot));
  }
  return out;
}

Result<PromptImportSummary> import_prompt_library(Services& services, const std::vector<PortablePromptSlot>& slots,
                                                  bool replace, bool apply) {
  auto guard = services.shared<PromptLibraryLock>().mutex.lock();
  if (!guard) return invalid();
  auto library = QTRY(load_prompt_library(services.catalog()));
  PromptImportSummary summary;
  for (const auto& portable : slots) {
    auto spec = prompt_slot_from_id(portable.slot);
    if (!spec) {
      add_warning(summary, kUnknownSlot);
      continue;
    }
    StoredPromptSlot& target = library.slots[portable.slot];
    import_slot(target, valid_variants(portable, *spec, summary), replace, summary);
    if (portable.active_id && std::any_of(target.variants.begin(), target.variants.end(),
                                         [&](const PromptVariant& v) { return v.id == *portable.active_id; }))
      target.active_id = portable.active_id;
  }
  if (apply) {
    normalize_prompt_library(library);
    QTRY(save_prompt_library(services.catalog(), library));
  }
  return summary;
}

}  // namespace quillet::ai::prompt_library
