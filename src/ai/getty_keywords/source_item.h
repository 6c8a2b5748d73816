#pragma once
// What a Getty keyword run knows of one file while it gathers keyword candidates,
// and the candidate lists of one file that the AI selection works on.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"
#include "models/catalog/asset.h"

namespace quillet::ai::getty_keywords {

// One file of the run's source stage: its asset, its token ("K" and its 1-based
// position in the run), the texts the run prepared for it, the still image the run
// made for it, and its cache key once computed.
struct GettySourceItem {
  models::Asset asset;
  std::string token;
  std::string title;
  std::string description;
  std::vector<std::string> keywords;
  std::optional<std::filesystem::path> still_path;
  std::optional<std::string> cache_key;
  bool from_cache = false;
};

struct Heading {
  std::string heading;
  std::vector<std::string> terms;

  bool operator==(const Heading&) const = default;
};
QUILLET_JSON_RECORD(Heading);

// keywords_1: the source's valid terms; keywords_2: its suggestions; right_column:
// the terms proposed for single ambiguous words.
struct Candidates {
  std::vector<std::string> keywords_1;
  std::vector<std::string> keywords_2;
  std::vector<Heading> right_column;

  bool operator==(const Candidates&) const = default;
};
QUILLET_JSON_RECORD(Candidates);

}  // namespace quillet::ai::getty_keywords
