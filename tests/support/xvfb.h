#pragma once
// A private X server for one test, with DISPLAY pointing at it for the test's
// scope; the test is skipped where Xvfb or libX11 is not installed.

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/test_support.h"

namespace quillet::testing {

class XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb not installed";
    if (!dlopen("libX11.so.6", RTLD_NOW)) GTEST_SKIP() << "libX11 not installed";
    platform::SpawnOptions o;
    o.stdout_mode = platform::Stdio::Pipe;
    o.stderr_mode = platform::Stdio::Null;
    // -displayfd: the server picks a free display and writes its number to stdout.
    auto child = platform::ChildProcess::spawn("/usr/bin/Xvfb",
                                               {"-displayfd", "1", "-screen", "0", screen_geometry(), "-nolisten",
                                                "tcp",
                                                // Keep root properties when the last client leaves.
                                                "-noreset"},
                                               o);
    ASSERT_TRUE(child.ok()) << child.error();
    server_.emplace(std::move(*child));
    int fd = server_->take_stdout_fd();
    std::string number;
    pollfd p{fd, POLLIN, 0};
    char c;
    while (poll(&p, 1, 20000) > 0 && read(fd, &c, 1) == 1 && c != '\n') number += c;
    close(fd);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    display_name_ = ":" + number;
    display_.emplace("DISPLAY", display_name_);
  }

  virtual const char* screen_geometry() const { return "1280x800x24"; }
  const std::string& display_name() const { return display_name_; }

  std::optional<platform::ChildProcess> server_;  // killed and reaped when the test ends
  std::optional<test::ScopedEnv> display_;
  std::string display_name_;
};

}  // namespace quillet::testing
