#pragma once
// Choosing records (API key rows, web accounts) by a list of ids that a run's
// settings name.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillet {

// Without a list, the rows unchanged. With one, for each id in list order the first
// row with that id not yet taken: unknown ids are skipped, unnamed rows dropped, and
// an empty list keeps nothing.
template <class Row>
std::vector<Row> pick_by_ids(std::vector<Row> rows, const std::optional<std::vector<std::string>>& ids) {
  if (!ids) return rows;
  std::unordered_multimap<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < rows.size(); ++i) index.emplace(rows[i].id, i);
  std::vector<bool> taken(rows.size(), false);
  std::vector<Row> picked;
  for (const std::string& id : *ids) {
    auto [first, last] = index.equal_range(id);
    std::optional<std::size_t> chosen;
    for (auto it = first; it != last; ++it)
      if (!taken[it->second] && (!chosen || it->second < *chosen)) chosen = it->second;
    if (!chosen) continue;
    taken[*chosen] = true;
    picked.push_back(rows[*chosen]);
  }
  return picked;
}

}  // namespace quillet
