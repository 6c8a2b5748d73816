/*
 * Finds the format version of a settings text by parsing the whole text as JSON and looking at one
 * top-level member.
 */
#include "models/settings/settings_format.h"

#include "lib/errors.h"
#include "lib/json/parse.h"

namespace quillet {

Result<std::int64_t> read_settings_format_version(std::string_view text) {
  Result<json::Value> parsed = json::parse_json_value(text);
  if (!parsed) return fail_coded(err::profileUpgrade, parsed.error());
  const json::Object* obj = parsed->if_object();
  if (!obj) return fail_coded(err::profileUpgrade, "Settings must be an object");
  const json::Value* v = obj->find("FormatVersion");
  if (!v) return std::int64_t{0};
  // The 2 is one above kSettingsFormatVersion, so raising that constant means changing this test
  // too.
  if (v->is_u64()) {
    if (v->as_u64() >= 2) return fail_code_only(err::profileNewer);
    return static_cast<std::int64_t>(v->as_u64());
  }
  return fail_coded(err::profileUpgrade, "Invalid settings FormatVersion");
}

}  // namespace quillet
