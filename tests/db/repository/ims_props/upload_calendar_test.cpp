/*
 * Checks how upload markers of assets under given roots become a calendar of events. The events
 * refer by index to shared lists of stocks, accounts and asset types, so the tests resolve these
 * indexes before comparing. Markers written through replace_asset_markers cover the cases that are
 * merged, counted as undated or ignored.
 */
#include "db/repository/ims_props/upload_calendar.h"

#include <gtest/gtest.h>

#include "db/repository/asset_test_support.h"
#include "db/repository/ims_props/asset_markers.h"
#include "lib/json/codec.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;
using models::AssetType;
using models::QuilletSidecarMarker;
using models::UploadCalendar;
using models::UploadCalendarEvent;

QuilletSidecarMarker m(const std::string& name, std::optional<std::string> subject, std::optional<std::string> at,
                       std::optional<std::string> label = std::nullopt) {
  return QuilletSidecarMarker{name, std::move(subject), std::move(at), nullptr, std::move(label)};
}

class UploadCalendarTest : public AssetRepositoryFixture {
 protected:
  void SetUp() override {
    AssetRepositoryFixture::SetUp();
    // One asset lies outside the root that is asked for and one gets no markers; neither may leave
    // a trace in the calendar.
    save({asset_at("img", "/r", "/r/a.jpg"), asset_at("vid", "/r", "/r/v.mp4", AssetType::Video),
          asset_at("outside", "/o", "/o/x.jpg"), asset_at("quiet", "/r", "/r/q.jpg")});
  }
};

TEST_F(UploadCalendarTest, EventsAreParsedResolvedAndDeduplicated) {
  // With this alias " ss " resolves to shutterstock, once blanks and case are ignored.
  exec_ok(db_, "UPDATE stock_definitions SET aliases_json='[\"SS\"]' WHERE name='shutterstock'");
  ok(replace_asset_markers(
      pool(),
      {{"vid",
        {m("upload", "shutterstock", "2024-05-01T12:00:00+02:00", " Acct "),
         m("upload", " ss ", "2024-05-01T10:00:00.000Z", "Other"),  // the same event: the first account stays
         m("accept", "Shutterstock", "2024-05-01T10:00:00.123456Z", "Acct"),
         m("reject", "Unknown Stock ", "2024-05-02 10:00:00z", "   ")}},
       {"img",
        {m("submit", "unknown stock", "2024-05-03T10:00:00Z"),
         m("submit", "adobestock", "2024-05-01"),  // no time of day
         m("upload", "adobestock", std::nullopt),
         m("upload", "   ", "2024-05-01T10:00:00Z"),  // blank subject: not counted
         m("Upload", "adobestock", "2024-05-01T10:00:00Z"), m("favorite", "adobestock", "2024-05-01T10:00:00Z")}},
       {"outside", {m("upload", "shutterstock", "2024-05-01T10:00:00Z"), m("upload", "shutterstock", "bad")}}}));

  UploadCalendar cal = ok(build_upload_calendar(pool(), {"/r"}));
  // The two are the adobestock markers with a bare date and with no time. The "bad" time under /o
  // would make it three if the root were ignored.
  EXPECT_EQ(cal.undated, 2u);
  // Row order is SQLite's; the assets' markers come in position order within each.
  ASSERT_EQ(cal.events.size(), 4u);
  std::sort(cal.events.begin(), cal.events.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  auto stock_of = [&](const UploadCalendarEvent& e) { return cal.stocks.at(e.stock); };
  auto account_of = [&](const UploadCalendarEvent& e) {
    // An account of -1 means none; the blank label of the reject marker ends up so.
    return e.account < 0 ? std::string("-") : cal.accounts.at(static_cast<std::size_t>(e.account));
  };
  auto type_of = [&](const UploadCalendarEvent& e) { return cal.asset_types.at(e.asset); };
  EXPECT_EQ(cal.events[0].at, 1714557600000);
  EXPECT_EQ(stock_of(cal.events[0]), "shutterstock");
  EXPECT_EQ(cal.events[0].kind, 0);
  EXPECT_EQ(account_of(cal.events[0]), "Acct");
  EXPECT_EQ(type_of(cal.events[0]), AssetType::Video);
  // Digits beyond milliseconds are cut off: .123456 becomes 123.
  EXPECT_EQ(cal.events[1].at, 1714557600123);
  EXPECT_EQ(cal.events[1].kind, 2);
  EXPECT_EQ(account_of(cal.events[1]), "Acct");
  EXPECT_EQ(cal.events[2].at, 1714644000000);
  // A stock that matches no definition keeps its text exactly, trailing blank included, so
  // "Unknown Stock " and "unknown stock" count as two stocks.
  EXPECT_EQ(stock_of(cal.events[2]), "Unknown Stock ");
  EXPECT_EQ(account_of(cal.events[2]), "-");
  EXPECT_EQ(stock_of(cal.events[3]), "unknown stock");
  EXPECT_EQ(type_of(cal.events[3]), AssetType::Image);
  EXPECT_EQ(cal.stocks.size(), 3u);
  // "Other" belonged to the merged duplicate and is not listed.
  EXPECT_EQ(cal.accounts, std::vector<std::string>{"Acct"});
  EXPECT_EQ(cal.asset_types.size(), 2u);  // the quiet asset has no event
}

TEST_F(UploadCalendarTest, EmptyRootsGiveAnEmptyCalendarInItsJsonForm) {
  ok(replace_asset_markers(pool(), {{"img", {m("upload", "s", "2024-05-01T10:00:00Z")}}}));
  UploadCalendar cal = ok(build_upload_calendar(pool(), {"/nowhere"}));
  EXPECT_EQ(json::to_json(cal), R"({"stocks":[],"accounts":[],"assetTypes":[],"events":[],"undated":0})");
  cal = ok(build_upload_calendar(pool(), {"/r"}));
  // An event is written as a bare array of five numbers, from the time in milliseconds to the
  // account index.
  EXPECT_EQ(json::to_json(cal),
            R"({"stocks":["s"],"accounts":[],"assetTypes":["image"],"events":[[1714557600000,0,0,0,-1]],"undated":0})");
  EXPECT_EQ(*json::from_text<UploadCalendar>(json::to_json(cal)), cal);
}

TEST(StringInterner, IndexesInOrderOfFirstAppearance) {
  models::StringInterner in;
  EXPECT_EQ(intern_string_index(in, "b"), 0u);
  EXPECT_EQ(intern_string_index(in, "a"), 1u);
  // A repeated text returns its first index and adds no entry.
  EXPECT_EQ(intern_string_index(in, "b"), 0u);
  EXPECT_EQ(in.texts, (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace quillet::db
