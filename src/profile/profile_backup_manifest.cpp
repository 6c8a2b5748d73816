#include "lib/json/codec.h"
#include "lib/json/record.h"
#include "profile/profile_backup.h"

namespace quillet {

// The manifest is read strictly: a member it does not know makes the backup
// unreadable rather than silently ignored.
QUILLET_JSON_RECORD_DEFINE_WITH(Manifest::Entry, record_options().strict().named("Entry"),
                                field<&Self::path>("path"),
                                field<&Self::bytes>("bytes"),
                                field<&Self::sha256>("sha256"));

QUILLET_JSON_RECORD_DEFINE_WITH(Manifest, record_options().strict(),
                                field<&Self::format_version>("formatVersion"),
                                field<&Self::app_version>("appVersion"),
                                field<&Self::database_version>("databaseVersion"),
                                field<&Self::entries>("entries"));

Result<std::string> write_backup_manifest(const Manifest& manifest) {
  return json::to_json_pretty(manifest);
}

Result<Manifest> read_backup_manifest(std::string_view text) {
  return json::from_text<Manifest>(text);
}

}  // namespace quillet
