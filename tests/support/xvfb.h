#pragma once
// A private X server for one test, with DISPLAY pointing at it while it runs;
// the test is skipped where Xvfb or libX11 is not installed.

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/test_support.h"
#include "support/missing_tool.h"

namespace quillet::testing {

class XvfbServer {
 public:
  // Call from SetUp with ASSERT_NO_FATAL_FAILURE; skips the test where no
  // server can run.
  void start(const char* screen_geometry = "1280x800x24") {
    if (access("/usr/bin/Xvfb", X_OK) != 0) QUILLET_SKIP_MISSING("Xvfb not installed");
    if (!dlopen("libX11.so.6", RTLD_NOW)) QUILLET_SKIP_MISSING("libX11 not installed");
    platform::SpawnOptions o;
    o.stdout_mode = platform::Stdio::Pipe;
    o.stderr_mode = platform::Stdio::Null;
    // -displayfd: the server picks a free display and writes its number to stdout.
    auto child = platform::ChildProcess::spawn("/usr/bin/Xvfb",
                                               {"-displayfd", "1", "-screen", "0", screen_geometry, "-nolisten",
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
    name_ = ":" + number;
    display_.emplace("DISPLAY", name_);
  }
  const std::string& name() const { return name_; }

 private:
  std::optional<platform::ChildProcess> server_;  // killed and reaped when the test ends
  std::optional<test::ScopedEnv> display_;
  std::string name_;
};

class XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(xvfb_.start(screen_geometry())); }
  virtual const char* screen_geometry() const { return "1280x800x24"; }

  XvfbServer xvfb_;
};

}  // namespace quillet::testing
