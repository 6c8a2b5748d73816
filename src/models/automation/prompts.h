#pragma once
// Prompt records: library variants, the stored library document, its view for the
// front end, the portable slot of the settings bundle and the photo/video prompts.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/result.h"

namespace quillet {

namespace json {
class Value;
}

struct PromptVariant {
  std::string id;
  std::string name;
  std::string text;
  std::string updated_at_utc;

  bool operator==(const PromptVariant&) const = default;
};
QUILLET_JSON_RECORD(PromptVariant);

// One library slot as it travels in the settings export bundle.
struct PortablePromptSlot {
  std::string slot;
  std::vector<PromptVariant> variants;
  std::optional<std::string> active_id;

  bool operator==(const PortablePromptSlot&) const = default;
};
QUILLET_JSON_RECORD(PortablePromptSlot);

struct AutomationPrompts {
  std::string photo;
  std::string video;

  bool operator==(const AutomationPrompts&) const = default;
};
QUILLET_JSON_RECORD(AutomationPrompts);

// The stored library ("prompt_library_v1"): slot id -> slot, in byte order of the id.
struct StoredPromptSlot {
  std::vector<PromptVariant> variants;
  std::optional<std::string> active_id;

  bool operator==(const StoredPromptSlot&) const = default;
};
QUILLET_JSON_RECORD(StoredPromptSlot);

struct StoredPromptLibrary {
  uint32_t version = 1;
  std::map<std::string, StoredPromptSlot> slots;

  bool operator==(const StoredPromptLibrary&) const = default;
};
QUILLET_JSON_RECORD(StoredPromptLibrary);

// The library as the front end sees it.
struct PromptSlotView {
  std::string slot;
  std::string builtin;
  uint64_t max_chars = 0;
  bool editable = false;
  std::vector<PromptVariant> variants;
  std::optional<std::string> active_id;

  bool operator==(const PromptSlotView&) const = default;
};
QUILLET_JSON_RECORD(PromptSlotView);

struct PromptLibraryView {
  std::vector<PromptSlotView> slots;

  bool operator==(const PromptLibraryView&) const = default;
};
QUILLET_JSON_RECORD(PromptLibraryView);

struct PromptPreviewPart {
  std::string kind;
  std::string text;

  bool operator==(const PromptPreviewPart&) const = default;
};
QUILLET_JSON_RECORD(PromptPreviewPart);

// What an edited prompt would send for one file: its parts in request order, note
// codes telling how the preview was built, and the asset's file name (null for the
// sample).
struct PromptPreview {
  std::vector<PromptPreviewPart> parts;
  std::vector<std::string> notes;
  std::optional<std::string> file_name;

  bool operator==(const PromptPreview&) const = default;
};
QUILLET_JSON_RECORD(PromptPreview);

// The argument `request` of preview_library_prompt: a candidate text for a library
// slot, previewed for a transport and a catalog asset or the built-in sample. Slot
// and transport are checked by the preview, not here.
struct PromptPreviewRequest {
  std::string slot;
  std::string text;
  std::string transport;
  std::optional<std::string> asset_id;

  bool operator==(const PromptPreviewRequest&) const = default;
};
QUILLET_JSON_RECORD(PromptPreviewRequest);

// The two built-in metadata prompts.
AutomationPrompts default_metadata_prompts();

// Readers of parsed values (object or array form).
Result<PromptVariant> read_prompt_variant(const json::Value& value);
Result<std::vector<PromptVariant>> read_prompt_variant_list(const json::Value& value);
Result<PortablePromptSlot> read_portable_prompt_slot(const json::Value& value);
Result<AutomationPrompts> read_automation_prompts(const json::Value& value);
// Object form, or the array [slot, text, transport, assetId] whose last element may
// be left out.
Result<PromptPreviewRequest> read_prompt_preview_request(const json::Value& value);
std::string automation_prompts_to_json(const AutomationPrompts& prompts);

// The stored library (prompt_library_v1), read from its whole text (any version)
// and written compact as version 1; slots come out in byte order of their ids.
Result<StoredPromptLibrary> parse_prompt_library_json(std::string_view text);
std::string serialize_stored_prompt_library(const StoredPromptLibrary& library);
// The view of get_prompt_library and the variant commands, compact.
std::string serialize_prompt_library(const PromptLibraryView& view);

}  // namespace quillet
