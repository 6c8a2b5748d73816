#pragma once
// A keyword-source connector run by Node through the bootstrap, and photos for a
// Getty run. The source answers every file with the same candidates: valid terms
// "Sky" and "Blue", the suggestion "Cloud", and the heading "light" with the terms
// "Sunlight" and "Daylight"; a file titled "fail" gets a failed item. Each job it
// saw is one line in <profile>/jobs.ndjson. A job document with "busy": true
// keeps it working until it is cancelled.

#include <filesystem>
#include <map>
#include <string>

#include "connectors/installed_connector.h"
#include "media/image_codec.h"
#include "media/media_test_support.h"
#include "services/services.h"

namespace quillet::test {

inline constexpr const char* kGettySourceId = "didazuze-darurede";

inline constexpr const char* kGettySourceScript = R"JS(
import fs from 'node:fs';
import path from 'node:path';
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const term = (termId, text) => ({ termId, text });
export async function run({ mode, jobPath, profileDir, signal }) {
  if (mode !== 'keyword_candidates') return;
  const job = JSON.parse(fs.readFileSync(jobPath, 'utf8'));
  if (job.busy) {
    while (!signal.aborted) await pause(20);
    return;
  }
  fs.mkdirSync(profileDir, { recursive: true });
  fs.appendFileSync(path.join(profileDir, 'jobs.ndjson'),
    JSON.stringify({ jobId: job.jobId, tokens: job.items.map((i) => i.token) }) + '\n');
  const items = job.items.map((item) => item.title === 'fail'
    ? { token: item.token, status: 'failed', error: 'lookup timed out' }
    : { token: item.token, status: 'ok', groups: {
        validTerms: [term('1', 'Sky'), term('2', 'Blue')],
        textual: [term('3', 'Cloud')],
        perWord: [{ word: 'light', terms: [term('4', 'Sunlight'), term('5', 'Daylight')] }],
      } });
  fs.writeFileSync(job.resultPath, JSON.stringify({
    schema: 'quillet-keyword-candidates-result', version: 1, jobId: job.jobId, items }));
}
)JS";

inline void place_getty_source(Services& services) {
  const std::map<std::string, std::string> files{{"main.mjs", kGettySourceScript}};
  AutomationConnectorManifest manifest = connectors::test::metadata_manifest(kGettySourceId, "1.0.0", files);
  manifest.kind = "keyword-source";
  manifest.manifest_version = 4;
  connectors::test::place_active_connector(services, manifest, files);
}

// A small JPEG photo at `file`.
inline void write_photo(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  ASSERT_TRUE(media::save_jpeg_image(media::test::filled(64, 48, {20, 120, 200}), file, 80).ok());
}

}  // namespace quillet::test
