/*
 * Checks the JSON forms of the video records, their range checks, the step from scaled bounds to
 * whole pixels, and the text of a seek position. Incoming JSON goes through read, which parses the
 * text and converts it to the wanted record; the other tests build their records directly. Most
 * cases sit in tables that pair an input with its expected result. The tests share no state, so
 * their order does not matter.
 */
#include "media/native_video/platform/video_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/json/codec.h"
#include "lib/json/parse.h"

namespace quillet::media::native_video {
namespace {

// The text must be well-formed JSON, since a parse error counts as a failure of the test. A record
// that refuses the value is reported through the returned Result, which lets callers check the
// error text.
template <class T>
Result<T> read(std::string_view text) {
  auto v = json::parse_json_value(text);
  EXPECT_TRUE(v.ok()) << text;
  return json::from_value<T>(*v);
}

TEST(VideoRecords, ReadsTheFrontEndsForms) {
  auto b = read<VideoBounds>(R"({"x":10,"y":-2.5,"width":640,"height":360,"visible":true})");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(*b, (VideoBounds{10, -2.5, 640, 360, true}));
  // The array form has no keys, so the values are taken in the order x, y, width, height, visible.
  auto a = read<VideoBounds>("[1,2,3,4,false]");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, (VideoBounds{1, 2, 3, 4, false}));

  // Every key is required and known; visible is a boolean.
  struct Refused { const char* text; const char* says; };
  // Each error is matched by a fragment, leaving the wording around it free. The last row gives
  // four elements where the array form needs five.
  for (const Refused& r : std::vector<Refused>{
           {R"({"x":0,"y":0,"width":1,"height":1})", "missing field `visible`"},
           {R"({"x":0,"y":0,"width":1,"height":1,"visible":true,"z":1})", "unknown field `z`"},
           {R"({"x":0,"y":0,"width":1,"height":1,"visible":1})", "expected a boolean"},
           {"[1,2,3,4]", "struct VideoBounds with 5 elements"},
       }) {
    auto got = read<VideoBounds>(r.text);
    ASSERT_FALSE(got.ok()) << r.text;
    EXPECT_NE(got.error().find(r.says), std::string::npos) << got.error();
  }

  auto empty = read<VideoUpdate>("{}");
  ASSERT_TRUE(empty.ok()) << empty.error();
  // These test whether a field is present, not its value: a paused of false would count as present
  // here. A missing key and a null must both read as "leave this alone".
  EXPECT_FALSE(empty->bounds || empty->paused || empty->position || empty->muted);
  auto nulls = read<VideoUpdate>(R"({"bounds":null,"paused":null,"position":null,"muted":null})");
  ASSERT_TRUE(nulls.ok()) << nulls.error();
  EXPECT_FALSE(nulls->bounds || nulls->paused || nulls->position || nulls->muted);
  auto full = read<VideoUpdate>(R"({"bounds":[0,0,1,1,true],"paused":false,"position":5,"muted":true})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->position, 5.0);
  // An empty optional does not equal false, so this also proves that a sent false is kept apart
  // from a field that was not sent.
  EXPECT_EQ(full->paused, false);
  EXPECT_FALSE(read<VideoUpdate>(R"({"seek":1})").ok());
  // Although every field may be null or missing in the object form, the array form must have all
  // four elements; two are refused.
  auto short_array = read<VideoUpdate>("[null,true]");
  ASSERT_FALSE(short_array.ok());
  EXPECT_NE(short_array.error().find("struct VideoUpdate with 4 elements"), std::string::npos) << short_array.error();
}

TEST(VideoRecords, StateIsWrittenWithEveryKeyInOrder) {
  NativeVideoState s;
  // Doubles keep a fraction even when whole (0.0), while the integer width and height do not (0).
  // An absent error is written as null, not left out.
  EXPECT_EQ(json::to_json(s),
            R"({"ready":false,"paused":true,"muted":true,"position":0.0,"duration":0.0,"width":0,"height":0,"error":null})");
  // JSON has no way to write infinity, so such a duration must come out as null.
  s.duration = std::numeric_limits<double>::infinity();
  s.error = "Cannot decode video";
  s.width = 320;
  EXPECT_EQ(json::to_json(s),
            R"({"ready":false,"paused":true,"muted":true,"position":0.0,"duration":null,"width":320,"height":0,"error":"Cannot decode video"})");
}

TEST(VideoRecords, BoundsAndPositionChecks) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  struct Case { VideoBounds b; bool ok; };
  // The limits are inclusive: 100000 passes and 100000.5 does not. A size of -0.0 equals zero and
  // passes, while -1 fails. Hidden bounds are checked as strictly as visible ones, as the refused
  // height of 100000.5 with visible false shows.
  for (const Case& c : std::vector<Case>{
           {{-100000, 0, 0, 0, false}, true},
           {{0, 0, -0.0, -0.0, true}, true},
           {{100000, -100000, 100000, 100000, true}, true},
           {{0, 0, -1, 10, true}, false},
           {{0, 0, 10, -1, true}, false},
           {{100000.5, 0, 1, 1, true}, false},
           {{0, 0, 1, 100000.5, false}, false},
           {{nan, 0, 1, 1, true}, false},
           {{0, inf, 1, 1, true}, false},
       }) {
    Status st = check_video_bounds(c.b);
    EXPECT_EQ(st.ok(), c.ok) << c.b.x << " " << c.b.y << " " << c.b.width << " " << c.b.height;
    if (!st.ok()) { EXPECT_EQ(st.error(), "Invalid video bounds"); }
  }
  struct PositionCase { double position; bool ok; };
  for (const PositionCase& c : std::vector<PositionCase>{{0, true}, {-0.0, true}, {12.5, true}, {-0.5, false},
                                                         {inf, false}, {nan, false}}) {
    VideoUpdate u;
    u.position = c.position;
    Status st = validate_video_bounds(u);
    EXPECT_EQ(st.ok(), c.ok) << c.position;
    if (!st.ok()) { EXPECT_EQ(st.error(), "Invalid video position"); }
  }
  VideoUpdate bad_bounds;
  bad_bounds.bounds = VideoBounds{0, 0, -1, 1, false};
  bad_bounds.position = -1;  // bounds are checked first
  EXPECT_EQ(validate_video_bounds(bad_bounds).error(), "Invalid video bounds");
}

TEST(VideoRecords, WindowRectangles) {
  // Position and size are all multiplied: 10 * 1.5 = 15 and 640 * 1.5 = 960. The visible flag
  // passes through unchanged.
  EXPECT_EQ(scale_video_bounds({10, 20, 640, 360, true}, 1.5), (VideoBounds{15, 30, 960, 540, true}));
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  struct Case { VideoBounds b; std::optional<PixelRect> want; };
  // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. A side below one pixel gives no
  // rectangle, and that is judged before rounding, or 0.99 would become 1. Values beyond 32 bits
  // are held at the nearest limit, so 1e12 gives kMax, and a NaN coordinate becomes 0.
  for (const Case& c : std::vector<Case>{
           {{15, 30, 960, 540, true}, PixelRect{15, 30, 960, 540}},
           {{15, 30, 960, 540, false}, std::nullopt},
           {{0, 0, 0.99, 100, true}, std::nullopt},
           {{0, 0, 100, 0.5, true}, std::nullopt},
           {{2.5, -2.5, 1, 1.5, true}, PixelRect{3, -3, 1, 2}},
           {{0.49, -0.49, 10.5, 1, true}, PixelRect{0, 0, 11, 1}},
           {{1e12, -1e12, 1e12, 1, true}, PixelRect{kMax, kMin, kMax, 1}},
           {{std::nan(""), 0, 5, 5, true}, PixelRect{0, 0, 5, 5}},
       }) {
    EXPECT_EQ(video_window_rect(c.b), c.want) << c.b.x << " " << c.b.y << " " << c.b.width << " " << c.b.height;
  }
}

TEST(VideoRecords, SeekPositionText) {
  struct Case { double v; const char* want; };
  // The text has just enough digits to read back as the same double, and it never uses an
  // exponent: 5e-7 is written out as 0.0000005.
  for (const Case& c : std::vector<Case>{{12, "12"}, {12.5, "12.5"}, {0, "0"}, {0.1, "0.1"}, {1.0 / 3, "0.3333333333333333"},
                                         {1e21, "1000000000000000000000"}, {5e-7, "0.0000005"}}) {
    EXPECT_EQ(seek_position_text(c.v), c.want);
  }
}

}  // namespace
}  // namespace quillet::media::native_video
