#pragma once
// The program over a fake Gemini service, with photos of their own colour to make
// proxies of: what the proxy cache's end-to-end tests stand on.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ai/gemini_api/gemini_bridge.h"
#include "media/image_codec.h"
#include "media/media_test_support.h"

namespace quillet::test {

class ProxyBridge : public GeminiBridge {
 protected:
  // `count` photos "<prefix>-<n>", each of a colour no other has (so no two share
  // a proxy); their ids as a JSON list.
  std::string add_photos(const std::string& prefix, int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      const std::string id = prefix + "-" + std::to_string(i);
      const std::filesystem::path file = media_ / (id + ".jpg");
      const auto shade = static_cast<std::uint8_t>((photos_++ * 37) % 256);
      EXPECT_TRUE(media::save_jpeg_image(media::test::filled(64, 48, {shade, 90, 200}), file, 80).ok());
      add_asset(id, file, 1);
      ids.push_back("\"" + id + "\"");
    }
    return "[" + fmt::format("{}", fmt::join(ids, ",")) + "]";
  }

  // The program with its catalog open (before a trigger goes in) and an API key.
  void start_ready() {
    start();
    EXPECT_EQ(testing::member_of(call("initialize_app"), {"ok"}), "null");
    add_key();
  }

 private:
  int photos_ = 0;
};

}  // namespace quillet::test
