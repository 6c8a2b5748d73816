#include "transfer/destination_transfer_policy/destination_transfer_policy.h"

#include <gtest/gtest.h>

namespace quillet::transfer::destination_transfer_policy {
namespace {

// The outcome as one text: the remote name (and the file sent when it is not the
// source), or "!" and the failure code.
std::string outcome(std::string_view stock, std::string_view asset_id, std::string_view kind,
                    const std::string& source, const std::optional<std::string>& preview = std::nullopt,
                    bool preserve = false) {
  std::optional<std::filesystem::path> preview_path;
  if (preview) preview_path = *preview;
  auto r = apply_destination_transfer_policy(stock, asset_id, kind, source, preview_path, preserve);
  if (auto* failure = std::get_if<TransferNameFailure>(&r)) return "!" + std::string(transfer_name_failure_code(*failure));
  const auto& t = std::get<DestinationTransfer>(r);
  if (t.transfer_path != source) return t.remote_name + " from " + t.transfer_path.string();
  return t.remote_name;
}

// n times c, then the tail (built by appending: GCC 12 misreads the + chains).
std::string run(size_t n, char c, std::string_view tail = {}) {
  std::string s(n, c);
  s.append(tail);
  return s;
}

// Suffixes below were computed apart from this code:
//   printf '%s\0%s' "$asset_id" "$file_name" | sha256sum | cut -c1-10
TEST(DestinationTransferPolicy, RemoteNames) {
  const std::string shutter_long = run(179, 'a', " ") + run(30, 'b', ".JPG");
  struct Case {
    const char* stock;
    const char* asset_id;
    std::string file;
    std::string expected;
  };
  const Case cases[] = {
      {"shutterstock", "asset-1", "My photo (1).JPG", "My_photo_1_4a65df8590.JPG"},
      {"shutterstock", "a1", "Sunset-01_final.jpg", "Sunset-01_final.jpg"},
      {"shutterstock", "a1", "a-b c.jpg", "a_b_c_d624e9df61.jpg"},
      {"shutterstock", "a1", "###.jpg", "asset_c7c47df7bc.jpg"},
      {"shutterstock", "a1", shutter_long, run(179, 'a', "_8bbe21e533.JPG")},
      {"shutterstock", "a1", run(300, 'x', ".jpg"), run(300, 'x', ".jpg")},
      {"shutterstock", "a1", "a.abcdefghijklmnop", "a.abcdefghijklmnop"},
      {"vecteezy", "asset-1", "Café Olé.PNG", "Cafe-Ole-ec8d7610c9.png"},
      {"vecteezy", "a1", "Sunset-01.JPG", "Sunset-01.jpg"},
      {"vecteezy", "a1", "Sunset_01.jpg", "Sunset-01-4b66bc96e0.jpg"},
      {"vecteezy", "a1", "archive.tar.gz", "archive-tar-43281ab780.gz"},
      {"vecteezy", "a1", "###.jpg", "asset-c7c47df7bc.jpg"},
      {"vecteezy", "a1", run(180, 'a', ".jpg"), run(180, 'a', ".jpg")},
      {"vecteezy", "a1", run(181, 'a', ".jpg"), run(169, 'a', "-d8e0d8d348.jpg")},
      {"vecteezy", "a1", "Æble ßx ÿ.jpg", "ble-x-0d53eb2a2e.jpg"},
      {"vecteezy", "a1", "ÀÉÎÕÜÑÇ àéîõüñç.Jpg", "AEIOUNC-aeiounc-3e524854c2.jpg"},
      {"vecteezy", "a1", "a.abcdefghijklmnop", "a.abcdefghijklmnop"},
      // The agency's failure for a name without a usable extension.
      {"shutterstock", "a1", ".hidden", "!shutterstock_ftps_filename_invalid"},
      {"shutterstock", "a1", "noext", "!shutterstock_ftps_filename_invalid"},
      {"shutterstock", "a1", "a.", "!shutterstock_ftps_filename_invalid"},
      {"shutterstock", "a1", "a.j-g", "!shutterstock_ftps_filename_invalid"},
      {"vecteezy", "a1", ".hidden", "!vecteezy_file_format_invalid"},
      {"vecteezy", "a1", "noext", "!vecteezy_file_format_invalid"},
      {"vecteezy", "a1", "a.abcdefghijklmnopq", "!vecteezy_file_format_invalid"},
      {"vecteezy", "a1", "a.j pg", "!vecteezy_file_format_invalid"},
      {"vecteezy", "a1", "a.jpé", "!vecteezy_file_format_invalid"},
      // Every other agency (matched exactly) keeps the name.
      {"adobestock", "a1", ".hidden", ".hidden"},
      {"Vecteezy", "a1", "My photo (1).JPG", "My photo (1).JPG"},
      {"getty", "a1", "noext", "noext"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.stock, c.asset_id, "photo", "/p/" + c.file), c.expected) << c.file;

  // preserve keeps every name for every agency.
  for (const char* stock : {"shutterstock", "vecteezy"})
    for (const char* file : {".hidden", "noext", "My photo (1).JPG", "a.j pg"})
      EXPECT_EQ(outcome(stock, "a1", "photo", std::string("/p/") + file, std::nullopt, true), file) << stock;
}

TEST(DestinationTransferPolicy, ShutterstockSendsThePreviewOfArtwork) {
  EXPECT_EQ(outcome("shutterstock", "a1", "vector", "/p/logo.eps", "/q/logo.jpg"), "logo.jpg from /q/logo.jpg");
  EXPECT_EQ(outcome("shutterstock", "a1", "illustration", "/p/art", "/q/art preview.png"),
            "art_preview_7945509b4d.png from /q/art preview.png");
  EXPECT_EQ(outcome("shutterstock", "a1", "vector", "/p/logo.eps"), "logo.eps");
  EXPECT_EQ(outcome("shutterstock", "a1", "vector", "/p/logo.JPEG", "/q/logo.png"), "logo.JPEG");
  EXPECT_EQ(outcome("shutterstock", "a1", "photo", "/p/map.eps", "/q/map.jpg"), "map.eps");
  EXPECT_EQ(outcome("vecteezy", "a1", "vector", "/p/logo.eps", "/q/logo.jpg"), "logo.eps");
  // The preview goes in preserve mode too, under its own name.
  EXPECT_EQ(outcome("shutterstock", "a1", "vector", "/p/logo.eps", "/q/logo prev.jpg", true),
            "logo prev.jpg from /q/logo prev.jpg");
  // The name of the file sent is what must be usable.
  EXPECT_EQ(outcome("shutterstock", "a1", "vector", "/p/logo.eps", "/q/.hidden"),
            "!shutterstock_ftps_filename_invalid");
}

TEST(DestinationTransferPolicy, NoUsableFileName) {
  for (const char* stock : {"shutterstock", "vecteezy", "adobestock"})
    for (bool preserve : {false, true})
      for (const std::string path : {"/", "", "/p/..", ".", "/p/\xff.jpg", "/p/caf\xe9.jpg"})
        EXPECT_EQ(outcome(stock, "a1", "photo", path, std::nullopt, preserve), "!transfer_filename_invalid")
            << stock << " " << path;
  // Trailing separators do not count: the name is the last component.
  EXPECT_EQ(outcome("adobestock", "a1", "photo", "/p/x.jpg/"), "x.jpg");
}

}  // namespace
}  // namespace quillet::transfer::destination_transfer_policy
