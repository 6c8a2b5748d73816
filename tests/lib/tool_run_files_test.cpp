#include "lib/tool_run_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillet {
namespace {

namespace fs = std::filesystem;

// Each kind's file is named for this process in the temporary folder, and its name
// gives this process's id back; the files of one run share their id.
TEST(ToolRunFiles, EachFileIsNamedWithItsRunsIdAndItsWritersPid) {
  const std::string pid = std::to_string(::getpid());
  const std::pair<ToolRunFile, std::string_view> files[] = {
      {ToolRunFile::exiftool_args, "vantorel-exiftool-"},   {ToolRunFile::exiftool_files, "vantorel-files-"},
      {ToolRunFile::exiftool_metadata, "vantorel-metadata-"}, {ToolRunFile::exiftool_strip, "vantorel-strip-"},
      {ToolRunFile::exiftool_restore, "vantorel-restore-"}, {ToolRunFile::ghostscript_input, "quillet-ps-"},
  };
  for (const auto& [file, lead] : files) {
    SCOPED_TRACE(std::string(lead));
    const std::string id = new_tool_run_id(file);
    EXPECT_EQ(id.size(), file == ToolRunFile::ghostscript_input ? 36u : 32u) << id;
    EXPECT_NE(id, new_tool_run_id(file));
    const fs::path path = tool_run_file_path(file, id);
    EXPECT_EQ(path.parent_path(), fs::temp_directory_path());
    const std::string name = path.filename().string();
    EXPECT_TRUE(name.starts_with(std::string(lead) + id + "." + pid + ".")) << name;
    EXPECT_EQ(tool_run_file_pid(name), ::getpid()) << name;
    EXPECT_EQ(tool_run_file_pid(new_tool_run_file_path(file).filename().string()), ::getpid());
  }
  EXPECT_TRUE(tool_run_file_path(ToolRunFile::exiftool_metadata, "x").filename().string().ends_with(".json"));
  EXPECT_TRUE(tool_run_file_path(ToolRunFile::exiftool_files, "x").filename().string().ends_with(".args"));
  EXPECT_TRUE(tool_run_file_path(ToolRunFile::ghostscript_input, "x").filename().string().ends_with(".eps"));
}

// Only the program's own spelling gives a writer's id: the names of before, which
// held no pid, and every look-alike give none.
TEST(ToolRunFiles, OnlyTheProgramsSpellingGivesAWritersId) {
  const std::string hex = "0b6f2d6e4d7a4c559a3b2f1e0c9d8a7b";
  const std::string uuid = "0b6f2d6e-4d7a-4c55-9a3b-2f1e0c9d8a7b";
  const std::pair<std::string, std::optional<long>> names[] = {
      {"vantorel-exiftool-" + hex + ".4242.args", 4242},
      {"vantorel-files-" + hex + ".4242.args", 4242},
      {"vantorel-metadata-" + hex + ".4242.json", 4242},
      {"vantorel-strip-" + hex + ".4242.args", 4242},
      {"vantorel-restore-" + hex + ".4242.json", 4242},
      {"quillet-ps-" + uuid + ".4242.eps", 4242},
      {"vantorel-exiftool-" + hex + ".args", std::nullopt},  // of before: no pid
      {"vantorel-metadata-" + hex + ".json", std::nullopt},
      {"quillet-ps-" + uuid + ".eps", std::nullopt},
      {"vantorel-exiftool-" + hex + ".04242.args", std::nullopt},  // not the program's spelling
      {"vantorel-exiftool-" + hex + ".0.args", std::nullopt},
      {"vantorel-exiftool-" + hex + "..args", std::nullopt},
      {"vantorel-exiftool-" + hex + ".42x.args", std::nullopt},
      {"vantorel-exiftool-0B6F2D6E4D7A4C559A3B2F1E0C9D8A7B.4242.args", std::nullopt},
      {"vantorel-exiftool-" + uuid + ".4242.args", std::nullopt},  // the other kind's id
      {"quillet-ps-" + hex + ".4242.eps", std::nullopt},
      {"vantorel-exiftool-" + hex + ".4242.json", std::nullopt},  // no such file of a run
      {"vantorel-metadata-" + hex + ".4242.args", std::nullopt},
      {"vantorel-thumb-" + hex + ".4242.args", std::nullopt},
      {"vantorel-exiftool-" + hex.substr(1) + ".4242.args", std::nullopt},
      {"vantorel-exiftool-" + hex + ".4242.args.bak", std::nullopt},
      {"x-vantorel-exiftool-" + hex + ".4242.args", std::nullopt},
  };
  for (const auto& [name, pid] : names) EXPECT_EQ(tool_run_file_pid(name), pid) << name;
}

}  // namespace
}  // namespace quillet
