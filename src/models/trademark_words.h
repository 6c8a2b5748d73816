#pragma once
// The built-in trademark word list offered to the user as a starting point.

#include <string>
#include <vector>

namespace quillet::models {

// A fresh copy of the built-in table, in its fixed order, on every call.
std::vector<std::string> default_trademark_words();

}  // namespace quillet::models
