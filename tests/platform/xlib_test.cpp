/*
 * Checks how the scale factor is read from X resource text, how a failed connection is reported,
 * and that X protocol errors are recorded rather than ending the process. The last test talks to
 * an Xvfb server; the others need no running display.
 */
#include "platform/xlib.h"

#include <gtest/gtest.h>

#include "platform/test_support.h"
#include "support/xvfb.h"

namespace quillet::platform {
namespace {

TEST(XftScaleFactor, ReadsTheDpiResource) {
  struct Case { const char* resources; double want; };
  // The scale is dpi / 96, so 144 gives 1.5. With two Xft.dpi lines the last wins: 168 / 96 =
  // 1.75. Zero, text or a missing entry gives 1.0.
  for (const Case& c : std::vector<Case>{
           {"Xft.dpi:\t144\n", 1.5},
           {"Xcursor.size:\t24\nXft.dpi:\t192\nXft.antialias:\t1\n", 2.0},
           {"Xft.dpi: 120", 1.25},
           {"Xft.dpi:\t96\nXft.dpi:\t168\n", 1.75},
           {"Xft.dpi:\t0\n", 1.0},
           {"Xft.dpi:\tlarge\n", 1.0},
           {"Xft.dpix:\t144\n", 1.0},
           {"", 1.0},
       }) {
    EXPECT_EQ(xft_scale_factor(c.resources), c.want) << c.resources;
  }
}

TEST(XConnection, NoDisplayIsAnError) {
  auto c = XConnection::open("");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "no X display: DISPLAY is not set");
  EXPECT_EQ(XConnection::open(":9999").error(), "cannot open X display \":9999\"");
}

using XConnectionOnXvfb = testing::XvfbTest;

// Xlib's own handler would end the process at the first error.
TEST_F(XConnectionOnXvfb, ErrorsAreNotedNotFatal) {
  auto c = XConnection::open(xvfb_.name());
  ASSERT_TRUE(c.ok()) << c.error();
  const XID bogus = 0x7fffff;
  (*c)->x().unmap_window((*c)->display(), bogus);
  (*c)->sync();
  // Xlib buffers requests and errors arrive later, so the sync must come before this read. Taking
  // the error also clears it, hence code 0 next time.
  auto e = (*c)->take_error();
  EXPECT_EQ(e.code, kXBadWindow);
  EXPECT_EQ(e.resource, bogus);
  EXPECT_EQ((*c)->take_error().code, 0);
  EXPECT_NE((*c)->error_text(kXBadWindow).find("BadWindow"), std::string::npos);
  EXPECT_EQ((*c)->scale_factor(), 1.0);

  auto top = XTopLevelWindow::create("Quillet", 800, 600, true, xvfb_.name());
  ASSERT_TRUE(top.ok()) << top.error();
  XID root = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  // Window ids are valid across the whole server, so this connection can query a window it did not
  // create.
  ASSERT_NE((*c)->x().get_geometry((*c)->display(), (*top)->handle(), &root, &x, &y, &w, &h, &border, &depth), 0);
  EXPECT_EQ(w, 800u);
  EXPECT_EQ(h, 600u);
}

}  // namespace
}  // namespace quillet::platform
