#pragma once
// The recoveries report every problem of a pass at once, joined into one text.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::file_changes::compound_recovery {

inline std::string join_texts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace quillet::file_changes::compound_recovery
