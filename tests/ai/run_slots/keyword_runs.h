#pragma once
// A keyword run kept in a record slot (a Getty or a Motion Array run) as its start
// leaves it, for tests that place it straight into the slot.

#include <string>
#include <utility>
#include <vector>

namespace quillet::test {

// The run `id` in `state`, one item per asset ("<asset>.jpg"), each in `item_state`.
template <class Run>
Run keyword_run(std::string id, std::string state, const std::vector<std::string>& assets,
                const std::string& item_state) {
  Run run;
  run.id = std::move(id);
  run.state = std::move(state);
  for (const std::string& asset : assets) {
    auto& item = run.items.emplace_back();
    item.asset_id = asset;
    item.file_name = asset + ".jpg";
    item.state = item_state;
  }
  return run;
}

}  // namespace quillet::test
