#pragma once
// The eight content flags of an asset's common metadata, in the order the catalog
// stores them and the front end receives them. Every record and every text that
// carries all eight takes them from this one list, so the members, the JSON forms,
// the catalog's columns and the copies between records cannot drift apart.

#include <string_view>

// X(member, "jsonKey", "db_column"): the member of the common records (a
// std::optional<bool>), its key in the JSON forms (the front end's, the .quillet
// sidecar's, the CSV export's field), and its column in asset_common_metadata and
// common_metadata_drafts.
#define QUILLET_COMMON_FLAGS(X)                                      \
  X(mature, "mature", "mature")                                      \
  X(editorial, "editorial", "editorial")                             \
  X(ai_generated, "aiGenerated", "ai_generated")                     \
  X(ai_generated_people, "aiGeneratedPeople", "ai_generated_people") \
  X(looped_video, "loopedVideo", "looped_video")                     \
  X(alpha_channel, "alphaChannel", "alpha_channel")                  \
  X(render3d, "render3d", "render_3d")                               \
  X(as_illustration, "asIllustration", "as_illustration")

// The flags as members of a record, unset by default.
#define QUILLET_COMMON_FLAG_MEMBER(member, json_key, db_column) std::optional<bool> member;

namespace quillet::models {

// Copies the eight flags member by member between two records that carry them.
template <class To, class From>
void copy_common_flags(To& to, const From& from) {
#define QUILLET_COPY_COMMON_FLAG(member, json_key, db_column) to.member = from.member;
  QUILLET_COMMON_FLAGS(QUILLET_COPY_COMMON_FLAG)
#undef QUILLET_COPY_COMMON_FLAG
}

// Looping and transparency describe a video: they are edited and summed up over
// videos only.
constexpr bool is_video_only_common_flag(std::string_view json_key) {
  return json_key == "loopedVideo" || json_key == "alphaChannel";
}

}  // namespace quillet::models
