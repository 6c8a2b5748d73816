#pragma once
// A connector ready to run: what resolving an installed connector (or a built-in
// one) yields for the runner.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillet::models {

struct ResolvedConnector {
  std::string id;
  std::string version;
  std::string kind;  // "destination", ...
  std::optional<std::string> destination_id;
  std::vector<std::string> capabilities;
  std::vector<std::string> operations;
  std::uint32_t protocol_version = 0;
  std::filesystem::path package_dir;
  std::filesystem::path entrypoint;
};

}  // namespace quillet::models
