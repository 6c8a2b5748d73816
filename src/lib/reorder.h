#pragma once
// Reordering a list in place by an order of its positions.

#include <cstddef>
#include <utility>
#include <vector>

namespace quillet {

// Puts the item that stood at order[i] at position i, for every i; `order` holds
// each position of `items` once. Every item moves once, along the cycles of the
// order and within the list: no second list of large items is made.
template <class T>
void apply_order(std::vector<T>& items, const std::vector<std::size_t>& order) {
  std::vector<bool> placed(items.size());
  for (std::size_t start = 0; start < items.size(); ++start) {
    if (placed[start] || order[start] == start) continue;
    T held = std::move(items[start]);
    std::size_t slot = start;
    for (std::size_t from = order[slot]; from != start; slot = from, from = order[slot]) {
      items[slot] = std::move(items[from]);
      placed[slot] = true;
    }
    items[slot] = std::move(held);
    placed[slot] = true;
  }
}

}  // namespace quillet
