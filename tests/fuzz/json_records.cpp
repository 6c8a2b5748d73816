// The record layer over one document of the large record types and settings.json:
// the first byte picks the type, the rest is the text. Both reading forms (value
// tree, token reader) must agree (but on repeated keys), and a record read must
// write and read back as itself.

#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/json/text_reader.h"
#include "models/automation/connectors.h"
#include "models/catalog/asset.h"
#include "models/catalog/asset_metadata.h"
#include "models/catalog/policy_records.h"
#include "models/settings/app_settings.h"
#include "models/settings/csv_export.h"
#include "models/settings/settings_bundle.h"
#include "models/sidecar/quillet_sidecar_document.h"
#include "settings/settings_store.h"

namespace quillet::test::fuzz_json_records {

// Whether some object of the document (well-formed JSON) repeats a key. The token
// reader's error cannot tell: a record reader may report a wrongly typed member of
// the first value before it meets the repeated key. Numbers stay text, so that
// none past the range of doubles ends the walk early.
bool repeats_a_key(std::string_view text) {
  json::TextReader reader(text, json::NumberTokens::Text);
  using Event = json::TextReader::Event;
  // The keys of each open object; an array has a level without any.
  std::vector<std::set<std::string, std::less<>>> levels;
  while (reader.next()) {
    switch (reader.event()) {
      case Event::StartObject:
      case Event::StartArray:
        levels.emplace_back();
        break;
      case Event::EndObject:
      case Event::EndArray:
        levels.pop_back();
        if (levels.empty()) return false;
        break;
      case Event::Key:
        if (!levels.back().emplace(reader.str()).second) return true;
        break;
      default:
        if (levels.empty()) return false;
        break;
    }
  }
  return false;
}

template <class T>
void check_record(std::string_view text) {
  auto streamed = json::from_text<T>(text);
  auto tree = json::parse_json_value(text);
  if (tree) {
    auto from_tree = json::from_value<T>(*tree);
    // A repeated key is refused by the text form; the value tree has kept its
    // last value only, as its parser does for every repeated key.
    const bool repeated = !streamed && repeats_a_key(text);
    if (from_tree.ok() != streamed.ok() && !(from_tree && repeated))
      fuzz_invariant_failed("record forms disagree on acceptance");
    if (from_tree && streamed && json::to_json(*from_tree) != json::to_json(*streamed))
      fuzz_invariant_failed("record forms read differently");
  } else if (streamed) {
    fuzz_invariant_failed("a record read from text that is no JSON");
  }
  if (!streamed) return;
  const std::string written = json::to_json(*streamed);
  auto again = json::from_text<T>(written);
  if (!again || json::to_json(*again) != written) fuzz_invariant_failed("a written record does not read back");
}

}  // namespace quillet::test::fuzz_json_records

QUILLET_FUZZ_TARGET(json_records) {
  using namespace quillet;
  using test::fuzz_json_records::check_record;
  if (bytes.empty()) return;
  const std::string_view text = bytes.substr(1);
  switch (static_cast<unsigned char>(bytes[0]) % 9) {
    case 0: {
      const AppSettings settings = read_disk_settings(text);
      (void)json::to_json(normalize_settings_for_write(settings));
      check_record<AppSettings>(text);
      break;
    }
    case 1: check_record<models::Asset>(text); break;
    case 2: check_record<models::AssetMetadata>(text); break;
    case 3: check_record<CsvExportProfile>(text); break;
    case 4: check_record<SettingsExportBundle>(text); break;
    case 5: check_record<models::QuilletSidecarDocument>(text); break;
    case 6: check_record<AutomationConnectorManifest>(text); break;
    case 7: check_record<StockPolicyOverrides>(text); break;
    case 8: (void)parse_connector_manifest(text); break;
  }
}
