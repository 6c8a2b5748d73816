#pragma once
// The media of people classification: the source revision that ties a result to
// the exact file looked at (path, size and modification time, never the content),
// its later check, the store of video contact sheets (one per revision, made once
// under the revision's lock and reused without a new probe: the duration travels in
// the file name), and the preparation of a selection ahead of a classification.
//
// Everything here does file and process work: call it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/result.h"

namespace quillet {
class Services;
}

namespace quillet::ai::people_ai {

inline constexpr std::string_view kPeopleSheetStoreName = "people-ai-sheets";
inline constexpr int64_t kPeopleSheetMaxAgeSeconds = 86400;
inline constexpr size_t kMaxPrefetchAssets = 50;

// One element of `sources`: exactly these two keys, or the array of both values.
struct PeopleAiSource {
  std::string asset_id;
  std::string source_revision;
};
QUILLET_JSON_RECORD(PeopleAiSource);

// The lock of each revision's sheet, and how many running classifications use
// each sheet. Owned by the service context (`services.shared<PeopleSheetLocks>()`);
// entries stay for the life of the context.
class PeopleSheetLocks {
 public:
  std::shared_ptr<std::mutex> lock_for(const std::string& revision);
  // Called with the revision's lock held.
  void hold(const std::filesystem::path& sheet);
  // Called with the revision's lock held; true when no holder is left.
  bool release(const std::filesystem::path& sheet);
  bool in_use(const std::filesystem::path& sheet);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
  std::map<std::filesystem::path, uint64_t> uses_;
};

// 64 lower-case hex digits: SHA-256 of the path's bytes as the catalog stores
// them, the size (u64 LE) and the modification time in nanoseconds since the
// epoch (u128 LE). err::peopleAi_assetMissing when the path cannot be examined or
// names no regular file (links followed); err::peopleAi_mediaFailed for a time before
// 1970.
Result<std::string> people_ai_source_revision(std::string_view full_path);

// Every source's asset is in the catalog and its file still has that revision;
// else err::peopleAi_stale at the first that is not. An empty list:
// err::peopleAi_invalidRequest; a revision that cannot be computed: its error.
Status verify_people_ai_sources(Services& services, const std::vector<PeopleAiSource>& sources);

struct PeopleContactSheet {
  std::filesystem::path path;
  int64_t duration_ms = 0;
};

// The sheet of the video at this revision: found in the store, or made now in a
// work folder of its own and renamed into place. With `hold`, the caller is counted
// as a user of the sheet until release_people_ai_sheet. Errors:
// err::peopleAi_mediaFailed, err::automation_ffmpeg_missing, or the contact sheet
// maker's; err::automationPreparationCancelled for any failure once `exiting` has
// fired. Only the program's exit stops a sheet once begun.
Result<PeopleContactSheet> make_people_ai_contact_sheet(Services& services, const std::filesystem::path& video,
                                                        const std::string& revision, bool hold,
                                                        std::stop_token exiting);

// Ends one hold; the last holder deletes the sheet (failures ignored).
void release_people_ai_sheet(Services& services, const std::string& revision, const std::filesystem::path& sheet);

// Prunes store entries older than a day (but no sheet a running classification
// holds), then makes the proxy of every image and
// the sheet of every video among the assets; the number that succeeded. Errors:
// the store folder (err::peopleAi_mediaFailed) and the asset lookup's; the
// program's exit ends it with err::automationPreparationCancelled, whatever was
// made by then staying in the store.
Result<uint64_t> prepare_people_ai_media(Services& services, const std::vector<std::string>& asset_ids);

}  // namespace quillet::ai::people_ai
