#pragma once
// The built-in prompt texts: the defaults of the prompt library slots and of the
// settings records that carry prompts. Each returns a fresh copy.

#include <string>

namespace quillet {

std::string default_photo_prompt();
std::string default_video_prompt();
std::string default_getty_selection_prompt();
std::string default_getty_final_prompt();
std::string default_shortening_keyword_prompt();
// The Motion Array title-retry prompt with "Motion Array" replaced by "stock".
std::string default_shortening_title_prompt();
std::string default_motionarray_keyword_prompt();
std::string default_motionarray_title_retry_prompt();

}  // namespace quillet
