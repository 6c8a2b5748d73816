/*
 * Reads media facts in two ways: an image's size through the image codec, a video's data by
 * running ffprobe and picking fields from its JSON. probe_media treats the data as optional, so a
 * failed run yields nothing and a missing field just stays unset. probe_video_for_strip also asks
 * ffprobe about the first video stream, but it answers pass or fail and keeps the reason of a
 * failure as text.
 */
#include "media/probe.h"

#include <cmath>
#include <limits>

#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/path_keys.h"
#include "lib/text.h"
#include "media/image_codec.h"

namespace quillet::media {

namespace fs = std::filesystem;

std::optional<double> parse_frame_rate(std::string_view text) {
  const std::string trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty() || trimmed == "0/0") return std::nullopt;
  const std::string_view t = trimmed;
  const size_t slash = t.find('/');
  // Without a slash the text is a plain rate, so "25" gives 25; "30000/1001" goes on to the
  // division and gives about 29.97.
  if (slash == std::string_view::npos) return parse_decimal_f64(t);
  const auto num = parse_decimal_f64(t.substr(0, slash));
  const auto den = parse_decimal_f64(t.substr(slash + 1));
  if (!num || !den || *den == 0.0) return std::nullopt;
  return *num / *den;
}

std::optional<double> json_number_as_f64(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_u64()) return static_cast<double>(v->as_u64());
  if (v->is_i64()) return static_cast<double>(v->as_i64());
  if (v->is_f64()) return v->as_f64();
  // ffprobe writes durations as strings, such as "12.480000", so this is the usual way for
  // probe_video.
  if (const std::string* s = v->if_string()) return parse_decimal_f64(*s);
  return std::nullopt;
}

namespace {

std::int64_t saturating_ms(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  if (std::isnan(ms)) return 0;
  // The double nearest to the largest int64 is 2^63, one too many, so `>=` catches values whose
  // cast would be undefined. Within range, 2.0004 seconds become 2000.4 and then 2000 ms.
  if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

std::optional<MediaProbe> probe_image(const fs::path& path) {
  const std::optional<PixelSize> size = probe_image_dimensions(path);
  if (!size) return std::nullopt;
  MediaProbe probe;
  constexpr std::uint32_t kMax = std::numeric_limits<std::int32_t>::max();
  // A side above 2147483647 does not fit the record and stays unset; the other side and the codec
  // are still given.
  if (size->width <= kMax) probe.width = static_cast<std::int32_t>(size->width);
  if (size->height <= kMax) probe.height = static_cast<std::int32_t>(size->height);
  probe.codec = lower_extension(path);
  return probe;
}

std::optional<MediaProbe> probe_video(const ToolSearchContext& tools, const fs::path& path, std::stop_token stop) {
  const auto ffprobe = locate_tool(kFfprobeFileName, kFfprobePathVar, tools);
  if (!ffprobe) return std::nullopt;
  auto run = run_tool(*ffprobe,
                      {"-v", "error", "-select_streams", "v:0", "-show_entries",
                       "stream=width,height,codec_name,avg_frame_rate,r_frame_rate,duration:format=duration", "-of",
                       "json", path.native()},
                      std::move(stop), coded_error_code_only(err::automationPreparationCancelled));
  if (!run.ok() || run->status != 0) return std::nullopt;
  auto parsed = json::parse_json_value(run->stdout_bytes);
  if (!parsed.ok()) return std::nullopt;
  const json::Value* streams = parsed->find("streams");
  const json::Array* list = streams ? streams->if_array() : nullptr;
  if (list == nullptr || list->empty()) return std::nullopt;
  // The query selects `v:0`, so the first entry is the first video stream, and an empty list means
  // that there is none.
  const json::Value& stream = list->front();

  MediaProbe probe;
  probe.width = json_int_as_i32(stream.find("width"));
  probe.height = json_int_as_i32(stream.find("height"));
  if (const json::Value* codec = stream.find("codec_name"); codec && codec->is_string())
    probe.codec = codec->as_string();
  auto rate_of = [&](std::string_view key) -> std::optional<double> {
    const json::Value* v = stream.find(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return parse_frame_rate(v->as_string());
  };
  probe.frame_rate = rate_of("avg_frame_rate");
  // ffprobe writes "0/0" for an average it does not know; parse_frame_rate gives nothing for that,
  // and the stream's base rate stands in.
  if (!probe.frame_rate) probe.frame_rate = rate_of("r_frame_rate");
  std::optional<double> seconds = json_number_as_f64(stream.find("duration"));
  // Some containers carry a duration only for the whole file, not for the stream.
  if (!seconds) {
    const json::Value* format = parsed->find("format");
    if (format) seconds = json_number_as_f64(format->find("duration"));
  }
  if (seconds) probe.duration_ms = saturating_ms(*seconds);
  return probe;
}

}  // namespace

std::optional<MediaProbe> probe_media(const ToolSearchContext& tools, const fs::path& path,
                                      models::AssetType asset_type, std::stop_token stop) {
  switch (asset_type) {
    case models::AssetType::Image: return probe_image(path);
    case models::AssetType::Video: return probe_video(tools, path, std::move(stop));
    default: return std::nullopt;
  }
}

Status probe_video_for_strip(const ToolSearchContext& tools, const fs::path& path, std::stop_token stop) {
  const auto ffprobe = locate_tool(kFfprobeFileName, kFfprobePathVar, tools);
  if (!ffprobe) return fail_code_only(err::ffprobeMissing);
  // A cancelled or failed run goes back to the caller with its own error here, unlike in
  // probe_video.
  const ToolOutput run = QTRY(run_tool(*ffprobe,
                                       {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "stream=index,codec_name,width,height:format=format_name,duration", "-of",
                                        "json", path.native()},
                                       std::move(stop), coded_error_code_only(err::automationPreparationCancelled)));
  const std::string shown = path_to_text(path);
  // Checked before the JSON, so that ffprobe's own words on stderr reach the caller instead of a
  // parse error. With nothing on stderr a fixed text stands in.
  if (run.status != 0) {
    const std::string message = collapse_whitespace(run.stderr_bytes);
    if (message.empty()) return fail(shown + ": ffprobe rejected the file");
    return fail(shown + ": ffprobe: " + message);
  }
  auto parsed = json::parse_json_value(run.stdout_bytes);
  if (!parsed.ok()) return fail(shown + ": invalid ffprobe JSON: " + parsed.error());
  const json::Value* streams = parsed->find("streams");
  const json::Value* format = parsed->find("format");
  // An empty `streams` list counts as no stream: ffprobe can end with status 0 for a file that
  // holds only sound.
  const bool has_stream = streams && streams->is_array() && !streams->as_array().empty();
  if (has_stream && format && format->is_object()) return ok_status();
  return fail(shown + ": ffprobe could not read a video stream and container format");
}

}  // namespace quillet::media
