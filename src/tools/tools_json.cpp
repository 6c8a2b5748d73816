/*
 * Defines the JSON form of ToolStatus, mapping its three availability flags to camelCase key
 * names.
 */
#include "lib/json/record.h"
#include "tools/tools.h"

namespace quillet {

using namespace json;

QUILLET_JSON_RECORD_DEFINE(ToolStatus,
    field<&Self::ffmpeg_available>("ffmpegAvailable"),
    field<&Self::ffprobe_available>("ffprobeAvailable"),
    field<&Self::exiftool_available>("exiftoolAvailable"));

}  // namespace quillet
