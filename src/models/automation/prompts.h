#pragma once
// Prompt records: library variants, the stored library document, its view for the
// front end, the portable slot of the settings bundle and the photo/video prompts.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillet {

struct PromptVariant {
  std::string id;
  std::string name;
  std::string text;
  std::string updatedAtUtc;

  bool operator==(const PromptVariant&) const = default;
};

// One library slot as it travels in the settings export bundle.
struct PortablePromptSlot {
  std::string slot;
  std::vector<PromptVariant> variants;
  std::optional<std::string> activeId;

  bool operator==(const PortablePromptSlot&) const = default;
};

struct AutomationPrompts {
  std::string photo;
  std::string video;

  bool operator==(const AutomationPrompts&) const = default;
};

// The stored library ("prompt_library_v1"): slot id -> slot, in byte order of the id.
struct StoredPromptSlot {
  std::vector<PromptVariant> variants;
  std::optional<std::string> activeId;

  bool operator==(const StoredPromptSlot&) const = default;
};

struct StoredPromptLibrary {
  uint32_t version = 1;
  std::map<std::string, StoredPromptSlot> slots;

  bool operator==(const StoredPromptLibrary&) const = default;
};

// The library as the front end sees it.
struct PromptSlotView {
  std::string slot;
  std::string builtin;
  uint64_t maxChars = 0;
  bool editable = false;
  std::vector<PromptVariant> variants;
  std::optional<std::string> activeId;

  bool operator==(const PromptSlotView&) const = default;
};

struct PromptLibraryView {
  std::vector<PromptSlotView> slots;

  bool operator==(const PromptLibraryView&) const = default;
};

struct PromptPreviewPart {
  std::string kind;
  std::string text;

  bool operator==(const PromptPreviewPart&) const = default;
};

// The two built-in metadata prompts.
AutomationPrompts default_metadata_prompts();

}  // namespace quillet
