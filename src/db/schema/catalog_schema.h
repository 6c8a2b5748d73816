#pragma once
// The catalog's schema steps. Their texts are frozen: the catalog inspection compares
// a catalog's stored schema with what these same steps produce, so editing a
// released step makes every existing catalog unrecognised. Schema changes come as
// new steps appended here.

#include <cstdint>
#include <span>
#include <string_view>

namespace quillet::db {

// The schema version the program works with (`user_version`).
inline constexpr std::int64_t kCatalogSchemaVersion = 6;
// `application_id`: the four ASCII letters "QUIL" read as a big-endian number.
inline constexpr std::int64_t kCatalogApplicationId = 0x5155494C;

struct MigrationStep {
  std::int64_t version;
  std::string_view sql;  // one batch
};

// The steps in order, versions 1 to 6.
std::span<const MigrationStep> catalog_migration_steps();

}  // namespace quillet::db
