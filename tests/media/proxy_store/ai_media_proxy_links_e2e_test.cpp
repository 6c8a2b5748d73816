// A cached AI proxy is sent again only as the program left it, over the real
// program: a link put at its name in the cache (to a file outside the profile), a
// file of another size there, or a row naming a file outside the cache is never
// uploaded. The proxy is made afresh and sent as it was the first time, and what
// the link or the row named is left as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ai/gemini_api/gemini_bridge.h"
#include "media/image_codec.h"
#include "media/media_test_support.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

using AiMediaProxyLinks = test::GeminiBridge;

TEST_F(AiMediaProxyLinks, AProxyIsUploadedAgainOnlyAsTheRegularFileOfItsRecordedSize) {
  struct Case {
    std::string name;
    // Changes the cached proxy `proxy` of the row `row` (the program not running);
    // `outside` is a file beyond the profile.
    std::function<void(db::Connection& catalog, const std::string& row, const fs::path& proxy,
                       const fs::path& outside)>
        tamper;
  };
  const std::vector<Case> cases{
      {"a link at the name to a file outside the profile",
       [](db::Connection&, const std::string&, const fs::path& proxy, const fs::path& outside) {
         fs::remove(proxy);
         fs::create_symlink(outside, proxy);
       }},
      {"an empty file at the name",
       [](db::Connection&, const std::string&, const fs::path& proxy, const fs::path&) {
         test::write_text(proxy, "");
       }},
      {"a row naming a file outside the cache",
       [](db::Connection& catalog, const std::string& row, const fs::path&, const fs::path& outside) {
         db::testing::exec_ok(catalog, "UPDATE automation_proxies SET proxy_path='" + outside.string() +
                                           "' WHERE id='" + row + "'");
       }},
  };
  std::vector<fs::path> outsides;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "photo-" + std::to_string(i);
    const fs::path file = media_ / (id + ".jpg");
    ASSERT_TRUE(media::save_jpeg_image(media::test::filled(64, 48, {20, 90, static_cast<std::uint8_t>(60 * i)}), file,
                                       80)
                    .ok());
    add_asset(id, file, 1);
    outsides.push_back(dir_.path() / ("outside-" + std::to_string(i) + ".jpg"));
    test::write_text(outsides.back(), "bytes of a file beyond the profile, " + std::to_string(i));
  }

  start();
  add_key();
  for (std::size_t i = 0; i < cases.size(); ++i) run_over_api("photo-" + std::to_string(i));
  stop();
  const std::vector<std::string> first = uploads();
  ASSERT_EQ(first.size(), cases.size());
  {
    db::Connection catalog = db::testing::open_db(ProfileLayout(profile_).catalog_path());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string where = " FROM automation_proxies WHERE asset_id='photo-" + std::to_string(i) + "'";
      const fs::path proxy = db::testing::text_of(catalog, "SELECT proxy_path" + where);
      ASSERT_EQ(db::testing::read_bytes(proxy), first[i]);
      cases[i].tamper(catalog, db::testing::text_of(catalog, "SELECT id" + where), proxy, outsides[i]);
    }
  }

  start();
  for (std::size_t i = 0; i < cases.size(); ++i) run_over_api("photo-" + std::to_string(i));
  stop();
  const std::vector<std::string> all = uploads();
  ASSERT_EQ(all.size(), 2 * cases.size());
  db::Connection catalog = db::testing::open_db(ProfileLayout(profile_).catalog_path());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(all[cases.size() + i] == first[i]) << "sent " << all[cases.size() + i].size()
                                                    << " bytes, where the proxy has " << first[i].size();
    EXPECT_EQ(test::read_text(outsides[i]), "bytes of a file beyond the profile, " + std::to_string(i));
    const fs::path proxy =
        db::testing::text_of(catalog, "SELECT proxy_path FROM automation_proxies WHERE asset_id='photo-" +
                                          std::to_string(i) + "'");
    EXPECT_EQ(fs::symlink_status(proxy).type(), fs::file_type::regular);
    EXPECT_EQ(proxy.parent_path(), ProfileLayout(profile_).automation_proxies_dir());
  }
}

}  // namespace
}  // namespace quillet
