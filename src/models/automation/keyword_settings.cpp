#include "models/automation/keyword_settings.h"

#include "models/automation/default_prompts.h"

namespace quillet {

std::string default_getty_source_connector() { return "didazuze-darurede"; }

GettyKeywordSettings default_getty_keyword_settings() {
  return GettyKeywordSettings{"api", default_getty_selection_prompt(), default_getty_final_prompt(),
                              default_getty_source_connector()};
}

MotionArraySettings default_motionarray_settings() {
  return MotionArraySettings{"api", default_motionarray_keyword_prompt(),
                             default_motionarray_title_retry_prompt()};
}

MetadataShorteningPrompts get_metadata_shortening_prompt_defaults() {
  return MetadataShorteningPrompts{default_shortening_keyword_prompt(),
                                   default_shortening_title_prompt()};
}

MotionArrayPromptPresets motionarray_prompt_presets() {
  MotionArrayPromptPresets presets;
  presets.keywords.push_back({"default", default_motionarray_keyword_prompt()});
  presets.title.push_back({"default", default_motionarray_title_retry_prompt()});
  return presets;
}

}  // namespace quillet
