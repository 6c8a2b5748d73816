// The updater's own rules: the filled endpoint, the release description, the
// publication time, the expected-version check and the progress throttle.

#include "cloud/updater/updater.h"

#include <gtest/gtest.h>

#include <type_traits>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cloud/updater/app_update.h"
#include "lib/url.h"

namespace quillet::cloud::updater {
namespace {

// A record that holds a stop token cannot be made without one: a use that left it
// out would get a token that never stops.
static_assert(!std::is_default_constructible_v<UpdaterConfig>);

TEST(UpdaterEndpoint, PlaceholdersAreFilledPlainAndPercentEncoded) {
  const std::string plain = "https://cloud.test/api/v1/app/update/stable/{{target}}/{{arch}}/{{current_version}}";
  // The URL parser percent-encodes the braces; both forms are filled.
  const std::string parsed = parse_url(plain)->href();
  // Guards the test itself: if the parser left the braces alone, both rounds of the loop would
  // check the same plain form.
  ASSERT_NE(parsed.find("%7B%7Btarget%7D%7D"), std::string::npos) << parsed;
  for (const std::string& endpoint : {plain, parsed})
    EXPECT_EQ(fill_update_endpoint(endpoint, "0.19.2"), "https://cloud.test/api/v1/app/update/stable/windows/x86_64/0.19.2");
  // Letters, digits, dots and hyphens of the version stay as they are, while "+" becomes %2B and
  // the control bytes become %7F and %01. The bundle type is filled with the fixed word "unknown".
  EXPECT_EQ(fill_update_endpoint("https://c.test/{{current_version}}/{{bundle_type}}", "1.0.0-rc.1+b\x7f\x01"),
            "https://c.test/1.0.0-rc.1%2Bb%7F%01/unknown");
}

// The time is rewritten, not converted: 09:05 at +02:00 stays 9:05. The hour loses its leading
// zero, the offset gains seconds, and "Z" is shown as +00:00:00. The fraction loses trailing zeros
// but keeps at least one digit, so .250 becomes .25 and a missing fraction becomes .0. A day the
// calendar lacks, such as February 30, gives nothing.
TEST(UpdaterReleaseTime, KeepsTheWrittenOffsetAndTrimsTheFraction) {
  const struct {
    const char* text;
    std::optional<std::string> shown;
  } cases[] = {
      {"2025-03-01T09:05:00.250+02:00", "2025-03-01 9:05:00.25 +02:00:00"},
      {"2025-03-01T09:05:00Z", "2025-03-01 9:05:00.0 +00:00:00"},
      {"2025-12-31T23:59:59.123456789-05:30", "2025-12-31 23:59:59.123456789 -05:30:00"},
      {"2025-03-01T00:00:07.000001+00:00", "2025-03-01 0:00:07.000001 +00:00:00"},
      {"2025-02-30T09:05:00Z", std::nullopt},
      {"2025-03-01 9:05:00", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(format_release_time(c.text), c.shown) << c.text;
}

TEST(UpdaterReleaseDescription, OffersOnlyANewerReleaseForThisPlatform) {
  // Two members without braces, so that a case can put them straight after its version and close
  // the object itself.
  const std::string package = R"("url":"https://cloud.test/p.msi","signature":"c2ln")";
  // The running version is 0.19.2 in each case. Versions compare by number and not as text: 0.9.99
  // is older because 9 is less than 19. A pre-release of 0.19.2 ranks below it, while build
  // metadata on the same numbers ranks above it and is offered.
  const struct {
    const char* name;
    std::string json;
    std::string outcome;  // version offered, "none", or "error: ..." (its start)
  } cases[] = {
      {"same version", R"({"version":"0.19.2",)" + package + "}", "none"},
      {"pre-release of the running version", R"({"version":"0.19.2-beta.1",)" + package + "}", "none"},
      {"older", R"({"version":"0.9.99",)" + package + "}", "none"},
      {"build metadata ranks last", R"({"version":"0.19.2+build.7",)" + package + "}", "0.19.2+build.7"},
      {"newer patch", R"({"version":"0.19.3",)" + package + "}", "0.19.3"},
      {"keyed by name", R"({"name":"0.20.1",)" + package + "}", "0.20.1"},
      {"this platform among others",
       R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"},)"
       R"("windows-x86_64":{"url":"https://cloud.test/w.msi","signature":"c2ln"}}})",
       "1.0.0"},
      {"only another platform", R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
       "error: the release has no package for the platform windows-x86_64"},
      {"kind-specific key only",
       R"({"version":"1.0.0","platforms":{"windows-x86_64-msi":{"url":"u","signature":"s"}}})",
       "error: the release has no package for the platform windows-x86_64"},
      {"an entry without signature",
       R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"},"x":{"url":"u"}}})",
       "error: the release's platform `x` lacks its url or signature"},
      {"no package at all", R"({"version":"1.0.0"})", "error: the release description has no text `url`"},
      {"no version", "{" + package + "}", "error: the release description has no version"},
      {"version 1.2", R"({"version":"1.2",)" + package + "}", "error: the release version is not a semantic"},
      {"pub_date not RFC 3339", R"({"version":"1.0.0","pub_date":"2025-03-01",)" + package + "}",
       "error: the release's pub_date is not an RFC 3339 time"},
      {"notes not a text", R"({"version":"1.0.0","notes":5,)" + package + "}",
       "error: the release description's `notes` is not a text"},
      {"not an object", "[]", "error: the release description is not a JSON object"},
      {"not JSON", "<html>", "error: the release description is not JSON"},
  };
  for (const auto& c : cases) {
    // Two levels are folded into one text: a failed read gives its error, a successful read
    // without a value means there is nothing to offer, and a value gives the offered version.
    auto read = read_release_description(c.json, "0.19.2");
    std::string outcome = !read ? "error: " + read.error() : *read ? (*read)->info.version : "none";
    // Comparing the start lets a case name just the beginning of a long message, as the "version
    // 1.2" case does.
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << c.name << ": " << outcome;
  }

  // All the optional members are present here, plus an unknown one that must be ignored. The
  // publication time comes out in the form format_release_time gives it.
  auto full = read_release_description(
      R"({"version":"0.20.1","notes":"Fixes","pub_date":"2025-03-01T09:05:00.250+02:00","unknown":1,)" + package + "}",
      "0.19.2");
  ASSERT_TRUE(full.ok() && full->has_value());
  EXPECT_EQ((*full)->info, (AppUpdateInfo{"0.20.1", "Fixes", "2025-03-01 9:05:00.25 +02:00:00"}));
  EXPECT_EQ((*full)->download_url, "https://cloud.test/p.msi");
  EXPECT_EQ((*full)->signature, "c2ln");
  // A null `notes` counts as absent, unlike the number 5 above, which is an error. A missing
  // pub_date is no error either and leaves the field empty.
  auto bare = read_release_description(R"({"version":"0.20.1","notes":null,)" + package + "}", "0.19.2");
  ASSERT_TRUE(bare.ok() && bare->has_value());
  EXPECT_EQ((*bare)->info, (AppUpdateInfo{"0.20.1", std::nullopt, std::nullopt}));
}

TEST(UpdaterExpectedVersion, OnlyTheSameSemanticVersionTextIsAccepted) {
  // Nothing is trimmed or normalised before the comparison: a trailing space, a leading "v" or
  // added build metadata is enough to refuse. "latest" is no wildcard for whatever is offered.
  const struct {
    const char* expected;
    const char* offered;
    bool ok;
  } cases[] = {
      {"0.20.1", "0.20.1", true},     {"0.20.0", "0.20.1", false},   {"latest", "0.20.1", false},
      {"0.20.1 ", "0.20.1", false},   {"v0.20.1", "0.20.1", false},  {"0.20.1+b", "0.20.1", false},
      {"0.20.1-rc.1", "0.20.1-rc.1", true},
  };
  for (const auto& c : cases) {
    auto checked = check_expected_app_version(c.expected, c.offered);
    EXPECT_EQ(checked.ok(), c.ok) << c.expected;
    // The error is read just for refused cases, and it is the same code whether the expected text
    // is malformed or names a different version.
    if (!checked.ok()) {
      EXPECT_EQ(checked.error(), "cloud.app_update_changed");
    }
  }
}

TEST(UpdaterProgress, PayloadKeysInOrder) {
  // Whole strings are compared, so the order of the keys is part of the check. An unknown total is
  // written as null and its key is not left out, as the second payload shows.
  EXPECT_EQ(write_app_update_progress({"0.20.1", AppUpdatePhase::downloading, 10, 20}),
            R"({"version":"0.20.1","phase":"downloading","downloadedBytes":10,"totalBytes":20})");
  EXPECT_EQ(write_app_update_progress({"0.20.1", AppUpdatePhase::verifying, 0, std::nullopt}),
            R"({"version":"0.20.1","phase":"verifying","downloadedBytes":0,"totalBytes":null})");
}

// Chunks at given milliseconds after the start: which ones get an event.
TEST(UpdaterProgress, ThrottleFirstChunkEvery100MsAndTheCompletingChunk) {
  using namespace std::chrono_literals;
  // `bytes` is the size of this one chunk, not a running total; the throttle does the adding.
  struct Chunk {
    int at_ms;
    std::uint64_t bytes;
  };
  // The 100 ms count from the last event, not from the last chunk. In "unknown length" the chunk
  // at 150 is 50 ms after the event at 100 and stays silent, while the one at 200 reports. A chunk
  // that brings the sum exactly to the total reports at once: 10 + 10 + 10 = 30 at 120 ms. With a
  // total of 5 the sums 3, 6 and 9 step over it, so no chunk completes the download.
  const struct {
    const char* name;
    std::optional<std::uint64_t> total;
    std::vector<Chunk> chunks;
    std::vector<bool> events;
  } cases[] = {
      {"unknown length", std::nullopt, {{0, 5}, {50, 5}, {99, 5}, {100, 5}, {150, 5}, {200, 5}},
       {true, false, false, true, false, true}},
      {"one chunk of known length", 7, {{0, 7}}, {true}},
      {"last chunk 20 ms after an event, length known", 30, {{0, 10}, {100, 10}, {120, 10}}, {true, true, true}},
      {"last chunk 20 ms after an event, length unknown", std::nullopt, {{0, 10}, {100, 10}, {120, 10}},
       {true, true, false}},
      {"99 ms is not enough", std::nullopt, {{0, 1}, {99, 1}, {199, 1}}, {true, false, true}},
      {"a wrong length never completes", 5, {{0, 3}, {10, 3}, {20, 3}}, {true, false, false}},
  };
  for (const auto& c : cases) {
    // The times are handed in as made-up points, so the test never sleeps and its results don't
    // depend on the speed of the machine.
    const auto start = std::chrono::steady_clock::time_point(10s);
    // The throttle remembers its last event and its byte sum, so each case needs a new one.
    DownloadThrottle throttle(start);
    std::vector<bool> events;
    for (const Chunk& chunk : c.chunks)
      events.push_back(throttle.add(chunk.bytes, c.total, start + std::chrono::milliseconds(chunk.at_ms)));
    EXPECT_EQ(events, c.events) << c.name;
  }
  // The sum must stop at the largest value: UINT64_MAX - 1 plus 5 would otherwise wrap round to 3,
  // and the progress would seem to jump back.
  DownloadThrottle saturating(std::chrono::steady_clock::time_point(10s));
  saturating.add(UINT64_MAX - 1, std::nullopt, std::chrono::steady_clock::time_point(10s));
  saturating.add(5, std::nullopt, std::chrono::steady_clock::time_point(10s));
  EXPECT_EQ(saturating.downloaded(), UINT64_MAX);
}

}  // namespace
}  // namespace quillet::cloud::updater
