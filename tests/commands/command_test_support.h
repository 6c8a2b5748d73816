#pragma once
// Calls commands the way the front end does (arguments by key, the result as JSON
// text, errors as their text) on an App over the test's own catalog fixture.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "lib/json/parse.h"
#include "shell/app.h"
#include "shell/command.h"
#include "shell/dispatch.h"
#include "shell/host.h"

namespace quillet::testing {

// `Base` provides services() (a repository fixture).
template <class Base>
class CommandFixture : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    ASSERT_EQ(::pipe(in_), 0);
    ASSERT_EQ(::pipe(out_), 0);
    host_ = std::make_unique<shell::Host>(in_[0], out_[1]);
    app_ = std::make_unique<shell::App>(*host_, this->services());
  }
  void TearDown() override {
    app_.reset();
    host_.reset();
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) ::close(fd);
    Base::TearDown();
  }
  // Runs a blocking command's entry in this thread.
  shell::Reply call(std::string_view name, std::string_view args = "{}") {
    const shell::CommandSpec* spec = shell::find_command(name);
    EXPECT_NE(spec, nullptr) << name;
    if (!spec) return Error{"no command"};
    EXPECT_EQ(spec->mode, shell::Mode::blocking) << name;
    return spec->run(*app_, *json::parse_json_value(args));
  }
  // Runs an entry of any mode in this thread (an awaited command's network calls too).
  shell::Reply call_entry(std::string_view name, std::string_view args = "{}") {
    const shell::CommandSpec* spec = shell::find_command(name);
    EXPECT_NE(spec, nullptr) << name;
    if (!spec) return Error{"no command"};
    return spec->run(*app_, *json::parse_json_value(args));
  }
  json::Value ok_value(shell::Reply r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *json::parse_json_value(*r) : json::Value();
  }
  std::string error_of(shell::Reply r) {
    EXPECT_FALSE(r.ok()) << (r.ok() ? *r : "");
    return r.ok() ? std::string() : std::string(r.error());
  }

  int in_[2]{}, out_[2]{};
  std::unique_ptr<shell::Host> host_;
  std::unique_ptr<shell::App> app_;
};

}  // namespace quillet::testing
