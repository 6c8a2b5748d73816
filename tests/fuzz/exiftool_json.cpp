// ExifTool's answers: the JSON of an embedded-metadata read, read for assets at the
// paths the answer names (an EPS among them), and its progress and error lines.

#include "fuzz/fuzz_target.h"
#include "lib/json/parse.h"
#include "media/exiftool/embedded_read.h"
#include "media/exiftool/exiftool_runner.h"

QUILLET_FUZZ_TARGET(exiftool_json) {
  using namespace quillet;
  using namespace quillet::media::exiftool;
  auto document = json::parse_json_value(bytes, {.numbers_as_text = true});
  if (document) {
    const SourceFileMap files = build_source_file_map(*document);
    std::vector<models::Asset> assets(1);
    assets[0].id = "missing";
    assets[0].full_path = "/nowhere/missing.jpg";
    for (const auto& [path, object] : files) {
      models::Asset& asset = assets.emplace_back();
      asset.id = "asset-" + std::to_string(assets.size());
      asset.full_path = path;
      asset.file_name = path;
      if (assets.size() > 16) break;
    }
    (void)parse_exiftool_json_metadata(assets, files);
  }
  std::string_view rest = bytes;
  for (int i = 0; i < 64 && !rest.empty(); ++i) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    (void)parse_exiftool_progress_counts(line);
    (void)exiftool_progress_file_name(line);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  (void)exiftool_failure_message(bytes);
}
