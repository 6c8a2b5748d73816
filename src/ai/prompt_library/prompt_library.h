#pragma once
// The prompt library: per editable AI prompt slot, the user's named text variants
// and which one is active, kept as one document in the catalog's rule settings.
// Here: the slot table, loading (with the first-use migration from the earlier
// prompt settings) and saving under the library lock, the view and the variant
// operations of the front end, the active text of a slot, and the export and import
// of the settings bundle.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/poisoning_mutex.h"
#include "lib/result.h"
#include "models/automation/prompts.h"

namespace quillet {
class Services;
}

namespace quillet::ai::prompt_library {

inline constexpr std::string_view kPromptLibraryKey = "prompt_library_v1";
inline constexpr std::size_t kPromptVariantLimit = 30;
inline constexpr std::size_t kPromptVariantNameMaxChars = 80;

// Every load-change-save of the library holds it, so changes never interleave and
// the migration runs once. Owned by the service context.
struct PromptLibraryLock {
  PoisoningMutex mutex;
};

struct PromptSlotSpec {
  std::string_view id;
  std::size_t max_chars;
  std::string (*builtin)();
};
// The eight editable slots, in listing and export order.
const std::vector<PromptSlotSpec>& editable_prompt_slots();
// "quillet:automationPromptInvalid" for anything but an editable slot id.
Result<PromptSlotSpec> prompt_slot_from_id(std::string_view slot);

// CR LF made LF, then Unicode white space trimmed at both ends.
std::string normalize_prompt_text(std::string_view text);
// Drops unknown slots, empty, over-long and repeated variants, keeps 30 per slot and
// an active id only when it names a kept variant.
void normalize_prompt_library(StoredPromptLibrary& library);

// The caller holds the lock. An unreadable stored document is an empty library;
// nothing stored yet migrates the earlier prompt settings and saves the result.
Result<StoredPromptLibrary> load_prompt_library(db::CatalogPool& pool);
Status save_prompt_library(db::CatalogPool& pool, const StoredPromptLibrary& library);

// The ten slots: the eight editable ones in table order with their stored variants,
// then the read-only "categories.classify" and "people.detect" (built-in text only).
PromptLibraryView prompt_library_view(const StoredPromptLibrary& library);

// Each operation below holds the library lock from before the load until after the
// save and fails with "quillet:automationPromptInvalid" on every refusal and on a
// broken lock; a refused change saves nothing.

// The text AI features send for an editable slot: its active variant's, else the
// built-in text.
Result<std::string> active_prompt_for_slot(Services& services, std::string_view slot);
Result<PromptLibraryView> read_prompt_library(Services& services);
// Appends a variant (no `id`) or rewrites the one with exactly `id`; with `activate`
// it becomes the slot's active variant.
Result<PromptLibraryView> upsert_prompt_variant(Services& services, std::string_view slot,
                                                const std::optional<std::string>& id, std::string_view name,
                                                std::string_view text, bool activate);
// No `id` makes the built-in text active.
Result<PromptLibraryView> activate_prompt_variant(Services& services, std::string_view slot,
                                                  const std::optional<std::string>& id);
Result<PromptLibraryView> remove_prompt_variant(Services& services, std::string_view slot, std::string_view id);

struct PromptImportSummary {
  std::vector<std::string> warnings;  // distinct keys, in the order first raised
  uint64_t imported = 0;
  uint64_t updated = 0;
};

// One slot per editable slot, in table order (no variants and no active id for a
// slot never touched).
Result<std::vector<PortablePromptSlot>> export_prompt_library(Services& services);
// Merges (or, with `replace`, replaces) each slot's variants; saves only with `apply`.
Result<PromptImportSummary> import_prompt_library(Services& services, const std::vector<PortablePromptSlot>& slots,
                                                  bool replace, bool apply);

}  // namespace quillet::ai::prompt_library
