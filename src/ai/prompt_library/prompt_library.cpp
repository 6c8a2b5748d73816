/*
 * Keeps the user's prompt variants for each slot in one JSON rule setting and answers which text
 * is active, with the built-in text as the fallback. The calls that take Services hold the shared
 * PromptLibraryLock while they load the library and work on a copy in memory; a change then
 * normalises that copy and writes it back whole. Loading and saving do not lock by themselves, so
 * both must stay inside one lock, or a concurrent change would be overwritten. The first load with
 * nothing stored builds the library from older settings and saves it, so even a read can write.
 */
#include "ai/prompt_library/prompt_library.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "ai/category_ai/category_prompt.h"
#include "ai/people_ai/people_prompt.h"
#include "ai/prompt_library/metadata_prompts.h"
#include "db/repository/definitions.h"
#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "models/automation/default_prompts.h"
#include "services/services.h"

namespace quillet::ai::prompt_library {

namespace {

Error invalid() { return fail_code_only(err::automationPromptInvalid); }

constexpr std::string_view kUnknownSlot = "promptLibrary.importWarnings.unknownSlot";
constexpr std::string_view kInvalidVariant = "promptLibrary.importWarnings.invalidVariant";
constexpr std::string_view kVariantLimit = "promptLibrary.importWarnings.variantLimit";

// A JSON string member of the object stored under `key`, searched along `path`.
Result<std::optional<std::string>> stored_json_text(db::CatalogPool& pool, std::string_view key,
                                                    std::initializer_list<std::string_view> path) {
  auto stored = QTRY(db::load_rule_setting(pool, key));
  // A missing setting, unreadable JSON, a missing member and a value that is not a string all read
  // as no text. Only a failing database lookup is an error.
  if (!stored) return std::optional<std::string>{};
  auto value = json::parse_json_value(*stored);
  if (!value) return std::optional<std::string>{};
  // Points into the parsed value, so that value has to live until the text is copied out at the
  // end.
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
  // The keys are views of string literals, so they stay valid after this function returns.
  std::map<std::string_view, std::string> texts;
  auto take = [&](std::string_view slot, std::optional<std::string> text) {
    if (text) texts.emplace(slot, std::move(*text));
  };
  for (auto [slot, member, fallback] : {std::tuple{"metadata.photo", "photoPrompt", "automation_prompt_photo"},
                                        std::tuple{"metadata.video", "videoPrompt", "automation_prompt_video"}}) {
    // The task settings come first and the plain setting is asked only if they hold no string. An
    // empty string there counts as found and keeps the plain setting from being read.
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
  auto texts = QTRY(legacy_prompt_texts(pool));
  // Copies of earlier built-in metadata prompts are defaults the user never edited:
  // they become the current built-ins, which the step below then skips.
  const AutomationPrompts upgraded =
      upgrade_default_metadata_prompts(AutomationPrompts{texts["metadata.photo"], texts["metadata.video"]});
  // The lookups above added an empty text for a metadata slot that had none; the loop below skips
  // it.
  texts["metadata.photo"] = upgraded.photo;
  texts["metadata.video"] = upgraded.video;
  StoredPromptLibrary library;
  const std::string now = catalog_timestamp(pool.clock().now());
  for (const auto& spec : editable_prompt_slots()) {
    auto found = texts.find(spec.id);
    if (found == texts.end()) continue;
    std::string text = normalize_prompt_text(found->second);
    // Only a text that differs from the built-in becomes a variant. An empty or overlong one is
    // left out and the slot keeps its built-in text.
    if (text.empty() || utf8_scalar_count(text) > spec.max_chars || text == normalize_prompt_text(spec.builtin()))
      continue;
    PromptVariant variant{new_uuid_v4(), "", std::move(text), now};
    // Copied before the variant is moved away, because the slot needs the id as its active id as
    // well. The migrated text thus stays in effect.
    std::string id = variant.id;
    library.slots.emplace(std::string(spec.id), StoredPromptSlot{{std::move(variant)}, std::move(id)});
  }
  // Saved even when no slot was filled: the stored value is what tells the next load not to
  // migrate again.
  QTRY(save_prompt_library(pool, library));
  return library;
}

PromptSlotView editable_slot_view(const PromptSlotSpec& spec, const StoredPromptLibrary& library) {
  // A slot without stored data still gets a view, with no variants and no active id, which means
  // its built-in text applies.
  PromptSlotView view{std::string(spec.id), spec.builtin(), spec.max_chars, true, {}, std::nullopt};
  if (auto found = library.slots.find(std::string(spec.id)); found != library.slots.end()) {
    view.variants = found->second.variants;
    view.active_id = found->second.active_id;
  }
  return view;
}

PromptSlotView read_only_slot_view(std::string_view id, std::string_view builtin) {
  // Nothing can be edited here, so the limit is simply the built-in text's own length.
  return PromptSlotView{std::string(id), std::string(builtin), utf8_scalar_count(builtin), false, {}, std::nullopt};
}

bool holds_variant(const StoredPromptSlot& slot, std::string_view id) {
  return std::any_of(slot.variants.begin(), slot.variants.end(),
                     [&](const PromptVariant& v) { return v.id == id; });
}

// Runs `change` on the loaded library under the lock, then normalises and saves it
// and answers its view; a failed change saves nothing.
template <class Change>
Result<PromptLibraryView> change_prompt_library(Services& services, Change change) {
  auto guard = services.shared<PromptLibraryLock>().mutex.lock();
  // A lock that cannot be taken is reported with the same error as a bad prompt.
  if (!guard) return invalid();
  auto library = QTRY(load_prompt_library(services.catalog()));
  // The change edits only the loaded copy. An error returns before the save, so half-made edits
  // vanish with that copy.
  QTRY(change(library));
  // Comes before the save and the view, so that what is stored and what is answered agree.
  normalize_prompt_library(library);
  QTRY(save_prompt_library(services.catalog(), library));
  return prompt_library_view(library);
}

// Adds each key once, however many variants or slots caused it.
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
    // The id is recorded last, after the other tests have passed, so a rejected variant does not
    // block a later good one with the same id. The id limit counts bytes; the limits on text and
    // name count Unicode scalars. The name is measured before it is trimmed.
    const bool valid = !id.empty() && v.id.size() <= 100 && !text.empty() &&
                       utf8_scalar_count(text) <= spec.max_chars && utf8_scalar_count(v.name) <= kPromptVariantNameMaxChars &&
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
    // Keeps the first variants up to the limit: three too many means the last three are dropped,
    // with one warning.
    if (variants.size() > kPromptVariantLimit) {
      variants.resize(kPromptVariantLimit);
      add_warning(summary, kVariantLimit);
    }
    // Counted after the cut and before the move, which leaves the list empty.
    summary.imported += variants.size();
    target.variants = std::move(variants);
    // The old active id may name a variant that is gone. The caller sets a new one if the import
    // brings an id that fits.
    target.active_id.reset();
    return;
  }
  for (auto& v : variants) {
    // Merging goes by id, and an existing variant is replaced where it stands. A full slot can
    // therefore still take updates, but no new variants.
    auto existing = std::find_if(target.variants.begin(), target.variants.end(),
                                 [&](const PromptVariant& e) { return e.id == v.id; });
    if (existing != target.variants.end()) {
      // The same name and text count as no change: the variant keeps its own time and the summary
      // does not grow.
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

// The table's order is the order of slots in views and exports. The ids are also the keys of
// stored data: normalize_prompt_library erases slots whose id is not listed here, so renaming or
// removing one drops its variants at the next save.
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

// Only editable slots are found; a read-only id such as "people.detect" is refused like an unknown
// one.
Result<PromptSlotSpec> prompt_slot_from_id(std::string_view slot) {
  for (const auto& spec : editable_prompt_slots())
    if (spec.id == slot) return spec;
  return invalid();
}

std::string normalize_prompt_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Drops a CR only in front of an LF: "a\rb\r\n" becomes "a\rb\n", and the trim then leaves
  // "a\rb". The lone CR in the middle stays.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
  return trim_unicode_whitespace(out);
}

// Restores the stored library's rules: known slots only, unique non-empty ids, texts that are
// neither blank nor too long, at most the limit of variants, and an active id that names one of
// them. Texts are tested but not rewritten.
void normalize_prompt_library(StoredPromptLibrary& library) {
  for (auto it = library.slots.begin(); it != library.slots.end();) {
    auto spec = prompt_slot_from_id(it->first);
    if (!spec) {
      // erase hands back the next slot, so this path must not advance the iterator again.
      it = library.slots.erase(it);
      continue;
    }
    StoredPromptSlot& slot = it->second;
    std::set<std::string> seen;
    std::vector<PromptVariant> kept;
    for (auto& v : slot.variants) {
      // The first variant with a given id wins.
      if (v.id.empty() || !seen.insert(v.id).second || normalize_prompt_text(v.text).empty() ||
          utf8_scalar_count(v.text) > spec->max_chars)
        continue;
      // Beyond the limit the earliest variants stay and the rest are dropped.
      if (kept.size() < kPromptVariantLimit) kept.push_back(std::move(v));
    }
    slot.variants = std::move(kept);
    // Runs after the kept list is in place, because the active variant may have just been dropped;
    // the slot then falls back to its built-in text.
    if (slot.active_id && std::none_of(slot.variants.begin(), slot.variants.end(),
                                      [&](const PromptVariant& v) { return v.id == *slot.active_id; }))
      slot.active_id.reset();
    ++it;
  }
}

// Call with PromptLibraryLock held, since the migration path also saves.
Result<StoredPromptLibrary> load_prompt_library(db::CatalogPool& pool) {
  auto stored = QTRY(db::load_rule_setting(pool, kPromptLibraryKey));
  if (!stored) return migrate_prompt_library(pool);
  auto library = parse_prompt_library_json(*stored);
  // Stored text that does not parse reads as an empty library, without an error and without a new
  // migration. The setting itself stays untouched until the next save.
  StoredPromptLibrary out = library ? std::move(*library) : StoredPromptLibrary{};
  out.version = 1;
  normalize_prompt_library(out);
  return out;
}

Status save_prompt_library(db::CatalogPool& pool, const StoredPromptLibrary& library) {
  return db::upsert_rule_setting(pool, kPromptLibraryKey, serialize_stored_prompt_library(library));
}

// Editable slots come first in table order, then the two read-only ones, whose texts come straight
// from the program.
PromptLibraryView prompt_library_view(const StoredPromptLibrary& library) {
  PromptLibraryView view;
  for (const auto& spec : editable_prompt_slots()) view.slots.push_back(editable_slot_view(spec, library));
  view.slots.push_back(read_only_slot_view("categories.classify", category_ai::builtin_category_prompt()));
  view.slots.push_back(read_only_slot_view("people.detect", people_ai::builtin_people_prompt()));
  return view;
}

Result<PromptLibraryView> read_prompt_library(Services& services) {
  auto guard = services.shared<PromptLibraryLock>().mutex.lock();
  if (!guard) return invalid();
  return prompt_library_view(QTRY(load_prompt_library(services.catalog())));
}

Result<std::string> active_prompt_for_slot(Services& services, std::string_view slot) {
  const auto spec = QTRY(prompt_slot_from_id(slot));
  auto guard = services.shared<PromptLibraryLock>().mutex.lock();
  if (!guard) return invalid();
  const auto library = QTRY(load_prompt_library(services.catalog()));
  // A slot never stored, one without an active id and an active id that matches no variant all end
  // at the built-in text below.
  if (auto found = library.slots.find(std::string(slot)); found != library.slots.end() && found->second.active_id)
    for (const auto& v : found->second.variants)
      if (v.id == *found->second.active_id) return v.text;
  return spec.builtin();
}

Result<PromptLibraryView> upsert_prompt_variant(Services& services, std::string_view slot,
                                                const std::optional<std::string>& id, std::string_view name,
                                                std::string_view text, bool activate) {
  // Slot, text and name are checked before the lock is taken, so bad input never reaches the
  // stored library.
  const auto spec = QTRY(prompt_slot_from_id(slot));
  std::string normalized = normalize_prompt_text(text);
  if (normalized.empty() || utf8_scalar_count(normalized) > spec.max_chars) return invalid();
  std::string trimmed_name = trim_unicode_whitespace(name);
  if (utf8_scalar_count(trimmed_name) > kPromptVariantNameMaxChars || has_control_character(trimmed_name))
    return invalid();
  return change_prompt_library(services, [&](StoredPromptLibrary& library) -> Status {
    // Creates the slot's entry when the user has not changed this slot before.
    StoredPromptSlot& entry = library.slots[std::string(slot)];
    const std::string now = catalog_timestamp(services.catalog().clock().now());
    std::string changed_id;
    if (!id) {
      // A full slot must be refused here. Normalising would otherwise drop the new last variant
      // without a word, and the call would still succeed.
      if (entry.variants.size() >= kPromptVariantLimit) return invalid();
      entry.variants.push_back(PromptVariant{new_uuid_v4(), std::move(trimmed_name), std::move(normalized), now});
      changed_id = entry.variants.back().id;
    } else {
      auto found = std::find_if(entry.variants.begin(), entry.variants.end(),
                                [&](const PromptVariant& v) { return v.id == *id; });
      // An unknown id is an error; it does not create a variant under that id.
      if (found == entry.variants.end()) return invalid();
      found->name = std::move(trimmed_name);
      found->text = std::move(normalized);
      found->updated_at_utc = now;
      changed_id = *id;
    }
    // Without activate the active id stays as it was. Editing the variant that is already active
    // still changes the text in effect.
    if (activate) entry.active_id = std::move(changed_id);
    return {};
  });
}

// Without an id the slot returns to its built-in text and keeps its variants.
Result<PromptLibraryView> activate_prompt_variant(Services& services, std::string_view slot,
                                                  const std::optional<std::string>& id) {
  QTRY(prompt_slot_from_id(slot));
  return change_prompt_library(services, [&](StoredPromptLibrary& library) -> Status {
    StoredPromptSlot& entry = library.slots[std::string(slot)];
    // Checked here because normalising would quietly clear an id that names no variant, and the
    // caller would see success.
    if (id && !holds_variant(entry, *id)) return invalid();
    entry.active_id = id;
    return {};
  });
}

Result<PromptLibraryView> remove_prompt_variant(Services& services, std::string_view slot, std::string_view id) {
  QTRY(prompt_slot_from_id(slot));
  return change_prompt_library(services, [&](StoredPromptLibrary& library) -> Status {
    StoredPromptSlot& entry = library.slots[std::string(slot)];
    const auto removed = std::erase_if(entry.variants, [&](const PromptVariant& v) { return v.id == id; });
    if (removed == 0) return invalid();
    // Removing the active variant brings the built-in text back; no other variant is promoted.
    // With no active id set the comparison is false.
    if (entry.active_id == id) entry.active_id.reset();
    return {};
  });
}

// Gives one entry for each editable slot, even one without variants, so importing the result with
// replace also empties those slots. Built-in texts are not part of it.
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

// Works on the loaded copy in both modes, so a run without apply reports the same summary as a
// real import and stores none of its changes.
Result<PromptImportSummary> import_prompt_library(Services& services, const std::vector<PortablePromptSlot>& slots,
                                                  bool replace, bool apply) {
  auto guard = services.shared<PromptLibraryLock>().mutex.lock();
  if (!guard) return invalid();
  auto library = QTRY(load_prompt_library(services.catalog()));
  PromptImportSummary summary;
  for (const auto& portable : slots) {
    auto spec = prompt_slot_from_id(portable.slot);
    // An unknown slot costs a warning, and the rest of the import goes on.
    if (!spec) {
      add_warning(summary, kUnknownSlot);
      continue;
    }
    // Slots that the import does not name stay as they are, even with replace.
    StoredPromptSlot& target = library.slots[portable.slot];
    import_slot(target, valid_variants(portable, *spec, summary), replace, summary);
    // Tested against the merged slot, so the imported active id may also name a variant that was
    // already there. When merging, an import without a usable active id leaves the current choice
    // alone.
    if (portable.active_id && std::any_of(target.variants.begin(), target.variants.end(),
                                         [&](const PromptVariant& v) { return v.id == *portable.active_id; }))
      target.active_id = portable.active_id;
  }
  if (apply) {
    // Applies the same rules as any other change before the whole library is written.
    normalize_prompt_library(library);
    QTRY(save_prompt_library(services.catalog(), library));
  }
  return summary;
}

}  // namespace quillet::ai::prompt_library
