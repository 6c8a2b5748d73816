#include "media/eps.h"

#include <gtest/gtest.h>

#include <cmath>

#include "lib/errors.h"
#include "media/media_test_support.h"
#include "platform/test_support.h"

namespace quillet::media {
namespace {

using namespace test;
using quillet::test::ScopedEnv;

// A small EPS: a blue square on the page, the given bounding-box lines at its head.
std::string eps_text(const std::string& box_lines, bool showpage = true) {
  return "%!PS-Adobe-3.0 EPSF-3.0\n" + box_lines +
         "0 0 1 setrgbcolor 0 0 20 20 rectfill\n" + (showpage ? "showpage\n" : "") + "%%EOF\n";
}

TEST(DosEps, PostScriptSectionAndItsBounds) {
  TempDir dir;
  const std::string ps = eps_text("%%BoundingBox: 0 0 10 10\n");
  write_file(dir / "dos.eps", dos_eps(ps, "TIFFDATA"));
  EXPECT_EQ(dos_eps_postscript_range(dir / "dos.eps").value_or(""), ps);

  write_file(dir / "past.eps", dos_eps(ps, "", static_cast<std::uint32_t>(ps.size() + 1)));
  EXPECT_EQ(dos_eps_postscript_range(dir / "past.eps").error(),
            "quillet:thumbnailCreate|invalid DOS EPS PostScript range");
  // One byte short of a header: plain PostScript, magic and all.
  const std::string short_file = dos_eps("", "").substr(0, 29);
  write_file(dir / "short.eps", short_file);
  EXPECT_EQ(dos_eps_postscript_range(dir / "short.eps").value_or(""), short_file);
  EXPECT_EQ(coded_error_code(dos_eps_postscript_range(dir / "missing.eps").error()), "imageOpen");
}

TEST(EpsBoundingBox, LinesAndKeys) {
  TempDir dir;
  struct Case {
    std::string text;
    std::optional<std::pair<double, double>> box;
  };
  for (const Case& c : std::vector<Case>{
           {"%%BoundingBox: 0 0 595 842\n", {{595, 842}}},
           {"%%BoundingBox: 595 842 0 0\n", {{595, 842}}},
           {"%%BoundingBox: 0 0 0 842\n", std::nullopt},
           {"%%BoundingBox: (atend)\nx\n%%Trailer\n%%BoundingBox: 10 10 110 60\n", {{100, 50}}},
           {"%%BoundingBox: 0 0 100 100\n%%Page: 1 1\n%%HiResBoundingBox: 0 0 99.5 99.5\n", {{99.5, 99.5}}},
           {"%%HiResBoundingBox: 0 0 0 0\n%%BoundingBox: 0 0 30 40\n", {{30, 40}}},
           {"   %%BoundingBox: 1 2 11 22   \r\n", {{10, 20}}},
           {"%%boundingbox: 0 0 10 10\n", std::nullopt},
           {"%%BoundingBox:0 0 10 10\n", {{10, 10}}},
           {"%%BoundingBox: 0 0 10\n", std::nullopt},
           {"%%BoundingBox: 0 0 10 10 10\n", std::nullopt},
           {"%%BoundingBox: 0 0 ten 10\n", std::nullopt},
           {"%%BoundingBox: 0 0 1e400 10\n", std::nullopt},  // infinite
           {"%!PS\r%%BoundingBox: 0 0 10 10\r", std::nullopt},  // CR alone ends no line
       }) {
    write_file(dir / "box.eps", c.text);
    auto box = read_eps_bounding_box(dir / "box.eps");
    if (c.box) {
      ASSERT_TRUE(box.ok()) << c.text << box.error();
      EXPECT_DOUBLE_EQ(box->width, c.box->first) << c.text;
      EXPECT_DOUBLE_EQ(box->height, c.box->second) << c.text;
    } else {
      EXPECT_EQ(box.error(), "quillet:thumbnailCreate|EPS bounding box is missing or invalid") << c.text;
    }
  }
}

TEST(EpsiHeader, ParsedStrictly) {
  auto h = parse_epsi_header("  %%BeginPreview: 80 +20 1 20 ");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->width, 80u);
  EXPECT_EQ(h->height, 20u);
  EXPECT_EQ(h->depth, 1u);
  EXPECT_EQ(h->lines, 20u);
  for (std::string bad : {"%%BeginPreview: 80 20 3 20", "%%BeginPreview: 40000 20 1 20", "%%BeginPreview: 0 20 1 20",
                          "%%BeginPreview: 80 20 1", "%%BeginPreview: 80 + 1 20", "%%BeginPreview: 80 -20 1 20",
                          "%%BeginPreview: 80 20 1 2x", "%%BeginPreview: 80 20 8 99999999999", "%%beginpreview: 8 2 1 2"})
    EXPECT_FALSE(parse_epsi_header(bad).has_value()) << bad;
}

TEST(EpsRender, ResolutionForTheAskedSize) {
  EXPECT_NEAR(eps_render_dpi(792.0, 512), 62.836, 0.001);
  EXPECT_EQ(eps_render_dpi(std::nullopt, 512), 96.0);
  EXPECT_EQ(eps_render_dpi(10.0, 5000), 600.0);
  EXPECT_EQ(eps_render_dpi(100000.0, 10), 24.0);
  EXPECT_EQ(eps_render_dpi(100.0, 0), 24.0);
}

TEST(EpsRender, PagesFromGhostscript) {
  TempDir dir;
  write_file(dir / "page.eps", eps_text("%%BoundingBox: 0 0 100 50\n"));
  auto page = render_postscript_page(process_tool_search_context(read_program_environment()), dir / "page.eps", 144, std::stop_token());
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page->layout, PixelLayout::Rgba8);
  EXPECT_EQ(page->width, 200u);
  EXPECT_EQ(page->height, 100u);
  EXPECT_EQ(px(*page, 5, 95), (std::vector<int>{0, 0, 255, 255}));  // the square, bottom-left
  EXPECT_EQ(px(*page, 150, 20)[3], 0);                            // the rest is transparent

  // PostScript that writes to its standard output and draws several pages: the
  // first page comes out whole.
  write_file(dir / "chatty.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 40 40\n(hello) print flush\n"
                                 "1 0 0 setrgbcolor 0 0 40 40 rectfill showpage\n"
                                 "0 1 0 setrgbcolor 0 0 40 40 rectfill showpage\n");
  auto chatty = render_postscript_page(process_tool_search_context(read_program_environment()), dir / "chatty.eps", 72, std::stop_token());
  ASSERT_TRUE(chatty.ok()) << chatty.error();
  EXPECT_EQ(px(*chatty, 20, 20), (std::vector<int>{255, 0, 0, 255}));

  // No showpage and no EPS header: the second run with showpage appended draws it.
  write_file(dir / "noshow.ps", "%!PS\n0 0 1 setrgbcolor 0 0 30 30 rectfill\n");
  auto shown = render_postscript_page(process_tool_search_context(read_program_environment()), dir / "noshow.ps", 72, std::stop_token());
  ASSERT_TRUE(shown.ok()) << shown.error();
  EXPECT_EQ(px(*shown, 5, shown->height - 5), (std::vector<int>{0, 0, 255, 255}));

  // A relative name Ghostscript would otherwise take for an option.
  write_file(dir / "-dNOSAFER.eps", eps_text("%%BoundingBox: 0 0 10 10\n"));
  const fs::path here = fs::current_path();
  fs::current_path(dir.path());
  auto odd = render_postscript_page(process_tool_search_context(read_program_environment()), "-dNOSAFER.eps", 72, std::stop_token());
  fs::current_path(here);
  ASSERT_TRUE(odd.ok()) << odd.error();
  EXPECT_EQ(odd->width, 10u);
}

TEST(EpsRender, RendererFailuresAreCoded) {
  TempDir dir;
  write_file(dir / "broken.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n/foo bar baz\n");
  auto broken = render_postscript_page(process_tool_search_context(read_program_environment()), dir / "broken.eps", 72, std::stop_token());
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().starts_with("quillet:thumbnailCreate|PostScript renderer: ")) << broken.error();
  EXPECT_NE(broken.error().find("undefined"), std::string::npos) << broken.error();

  write_file(dir / "empty.ps", "%!PS\nquit\n");
  EXPECT_EQ(render_postscript_page(process_tool_search_context(read_program_environment()), dir / "empty.ps", 72, std::stop_token()).error(),
            "quillet:thumbnailCreate|PostScript renderer produced no page");

  const fs::path fake = write_script(dir / "bin" / "gs", "echo '  gs exploded  ' >&2; exit 3");
  {
    ScopedEnv gs("QUILLET_GS_PATH", fake.native());
    EXPECT_EQ(render_postscript_page(process_tool_search_context(read_program_environment()), dir / "broken.eps", 72, std::stop_token()).error(),
              "quillet:thumbnailCreate|PostScript renderer: gs exploded");
  }
  {
    ScopedEnv gs("QUILLET_GS_PATH", std::nullopt);
    ScopedEnv path("PATH", (dir / "nothing").native());
    auto missing = render_postscript_page(process_tool_search_context(read_program_environment()), dir / "broken.eps", 72, std::stop_token());
    EXPECT_TRUE(missing.error().starts_with("quillet:thumbnailCreate|PostScript renderer: ")) << missing.error();
  }
}

TEST(EpsRender, DosSectionIsRenderedFromATemporaryFile) {
  TempDir dir;
  fs::create_directory(dir / "tmp");
  ScopedEnv tmp("TMPDIR", (dir / "tmp").native());
  write_file(dir / "dos.eps", dos_eps(eps_text("%%BoundingBox: 0 0 50 25\n"), ""));
  auto page = render_eps_for_size(process_tool_search_context(read_program_environment()), dir / "dos.eps", 100, std::stop_token());
  ASSERT_TRUE(page.ok()) << page.error();
  // 100 * 1.35 * 72 / 50 = 194.4 dpi: 135 x 68 pixels or so.
  EXPECT_NEAR(page->width, 135.0, 1.0);
  EXPECT_NEAR(page->height, 67.5, 1.0);
  EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the PostScript section's file is removed";
  // The retry with showpage appended goes through a temporary file too.
  write_file(dir / "noshow.ps", "%!PS\n0 0 1 setrgbcolor 0 0 30 30 rectfill\n");
  EXPECT_TRUE(render_postscript_page(process_tool_search_context(read_program_environment()), dir / "noshow.ps", 72, std::stop_token()).ok());
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// ---- Vector thumbnails ----

std::string epsi_file(const std::string& header, const std::vector<std::string>& rows,
                      const std::string& box = "%%BoundingBox: 0 0 200 100\n") {
  std::string text = "%!PS-Adobe-3.0 EPSF-3.0\n" + box + "%%EndComments\n" + header + "\n";
  for (const auto& row : rows) text += "%" + row + "\n";
  text += "%%EndPreview\n0 0 1 setrgbcolor 0 0 20 20 rectfill\nshowpage\n";
  return text;
}

TEST(VectorThumbnail, TiffPreviewWinsOverBrokenPostScript) {
  TempDir dir;
  ffmpeg_make({"-f", "lavfi", "-i", "color=c=red:s=40x20", "-frames:v", "1", "-pix_fmt", "rgb24",
               (dir / "preview.tif").native()});
  write_file(dir / "dos.eps", dos_eps("%!PS\n/broken undefined-thing\n", read_file(dir / "preview.tif")));
  FfmpegLimit limit;
  ASSERT_TRUE(render_vector_thumbnail(limit, process_tool_search_context(read_program_environment()), std::nullopt, dir / "dos.eps", dir / "t.png", 64, std::stop_token()).ok());
  Raster t = decode_ok(dir / "t.png");
  EXPECT_EQ((PixelSize{t.width, t.height}), (PixelSize{64, 32}));
  EXPECT_TRUE(near_px(px(t, 30, 15), {255, 0, 0}, 3));

  // A preview that does not decode falls through to rendering, whose error is reported.
  write_file(dir / "bad.eps", dos_eps("%!PS\n/broken undefined-thing\n", "not a tiff at all"));
  auto failed = render_vector_thumbnail(limit, process_tool_search_context(read_program_environment()), std::nullopt, dir / "bad.eps", dir / "u.png", 64, std::stop_token());
  EXPECT_TRUE(failed.error().starts_with("quillet:thumbnailCreate|PostScript renderer: ")) << failed.error();
  EXPECT_EQ(coded_error_code(render_vector_thumbnail(limit, process_tool_search_context(read_program_environment()), std::nullopt, dir / "none.eps", dir / "v.png", 64, std::stop_token()).error()),
            "imageOpen");
}

TEST(VectorThumbnail, EpsiPreviewIsDrawnBottomRowFirst) {
  TempDir dir;
  // First data row black (bits 1), the others white (bits 0).
  std::vector<std::string> rows(20, std::string(20, '0'));
  rows[0] = std::string(20, 'F');
  write_file(dir / "epsi.eps", epsi_file("%%BeginPreview: 80 20 1 20", rows));
  FfmpegLimit limit;
  ASSERT_TRUE(render_vector_thumbnail(limit, process_tool_search_context(read_program_environment()), std::nullopt, dir / "epsi.eps", dir / "t.png", 80, std::stop_token()).ok());
  Raster t = decode_ok(dir / "t.png");
  EXPECT_EQ(t.layout, PixelLayout::Gray8);
  ASSERT_EQ((PixelSize{t.width, t.height}), (PixelSize{80, 20}));
  EXPECT_EQ(px(t, 40, 19), (std::vector<int>{0}));
  EXPECT_EQ(px(t, 40, 0), (std::vector<int>{255}));
  EXPECT_EQ(px(t, 40, 18), (std::vector<int>{255}));

  // Two-bit samples: values 0..3 map to 255, 170, 85, 0 from the left.
  write_file(dir / "deep.eps", epsi_file("%%BeginPreview: 4 1 2 1", {"1B"}));
  ASSERT_TRUE(render_vector_thumbnail(limit, process_tool_search_context(read_program_environment()), std::nullopt, dir / "deep.eps", dir / "d.png", 4, std::stop_token()).ok());
  Raster d = decode_ok(dir / "d.png");
  ASSERT_EQ(d.width, 4u);
  EXPECT_EQ(d.u8, (std::vector<std::uint8_t>{255, 170, 85, 0}));
}

TEST(VectorThumbnail, UnusableEpsiPreviewsFallBackToRendering) {
  TempDir dir;
  FfmpegLimit limit;
  std::vector<std::string> rows(20, std::string(20, '0'));
  std::vector<std::string> short_rows = rows;
  short_rows.back().pop_back();  // one hex digit missing
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"short.eps", epsi_file("%%BeginPreview: 80 20 1 20", short_rows)},
           {"depth3.eps", epsi_file("%%BeginPreview: 80 20 3 20", rows)},
           {"wide.eps", epsi_file("%%BeginPreview: 40000 20 1 20", rows)},
       }) {
    write_file(dir / name, text);
    const fs::path target = dir / (name + ".png");
    ASSERT_TRUE(render_vector_thumbnail(limit, process_tool_search_context(read_program_environment()), std::nullopt, dir / name, target, 80, std::stop_token()).ok()) << name;
    // The rendered 200 x 100 point page, not the 80 x 20 preview.
    EXPECT_EQ(probe_image_dimensions(target), (PixelSize{80, 40})) << name;
  }
}

TEST(VectorThumbnail, OtherVectorFilesGoThroughFfmpeg) {
  TempDir dir;
  FfmpegLimit limit;
  write_file(dir / "drawing.svg", "<svg/>");
  EXPECT_EQ(render_vector_thumbnail(limit, process_tool_search_context(read_program_environment()), std::nullopt, dir / "drawing.svg", dir / "t.png", 64, std::stop_token()).error(),
            "quillet:ffmpegMissing");

  const fs::path log = dir / "args.log";
  const fs::path fake = write_script(dir / "bin" / "ffmpeg", "for a in \"$@\"; do echo \"$a\" >> '" + log.native() +
                                                                  "'; done\n"
                                                                  "for a in \"$@\"; do last=$a; done\n"
                                                                  "echo partial > \"$last\"\n"
                                                                  "printf ' cannot\\n  decode \\n' >&2; exit 1");
  auto failed = render_vector_thumbnail(limit, process_tool_search_context(read_program_environment()), fake, dir / "drawing.svg", dir / "t.png", 64, std::stop_token());
  EXPECT_EQ(failed.error(), "cannot decode");
  EXPECT_FALSE(fs::exists(dir / "t.png")) << "a failed run leaves no target";
  EXPECT_EQ(limit.running(), 0u);
  EXPECT_NE(read_file(log).find("scale=64:64:force_original_aspect_ratio=decrease"), std::string::npos);
}

}  // namespace
}  // namespace quillet::media
