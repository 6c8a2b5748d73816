#pragma once
// A status that assets can carry: the marker name, how it is shown, what its
// markers name as subject, and whether the program derives it itself.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"

namespace quillet::models {

struct StatusDefinition {
  std::string name;  // the marker name; one definition per name
  std::string title;
  std::optional<std::string> marker_group;
  std::optional<std::string> subject_type;  // "destinations": one marker per stock
  std::string icon;
  std::string color;  // "#" and six hex digits
  bool is_system = false;
  bool is_computed = false;
  bool auto_binding = false;
  std::optional<std::string> condition;
  std::optional<std::string> subject_expr;
  std::optional<std::string> display_text;
  bool hidden = false;
  std::int32_t position = 0;

  bool operator==(const StatusDefinition&) const = default;
};
QUILLET_JSON_RECORD(StatusDefinition);

// The nine built-in statuses seeded into a new catalog, in seeding order.
std::vector<StatusDefinition> system_status_definitions();

}  // namespace quillet::models
