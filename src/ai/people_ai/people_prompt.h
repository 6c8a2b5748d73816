#pragma once
// The instruction sent with every people classification request. It is part of the
// program: the classification always sends this text, and the prompt library shows
// it as its read-only slot "people.detect".

#include <string_view>

namespace quillet::ai::people_ai {

std::string_view builtin_people_prompt();

}  // namespace quillet::ai::people_ai
