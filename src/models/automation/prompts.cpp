#include "models/automation/prompts.h"

#include "models/automation/default_prompts.h"

namespace quillet {

AutomationPrompts default_metadata_prompts() {
  return AutomationPrompts{default_photo_prompt(), default_video_prompt()};
}

}  // namespace quillet
