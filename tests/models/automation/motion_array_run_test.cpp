#include "models/automation/motion_array_run.h"

#include <gtest/gtest.h>

#include "lib/json/codec.h"

namespace quillet {
namespace {

TEST(MotionArrayRunJson, RunItemsAndEvents) {
  EXPECT_EQ(motionarray_run_to_json(std::nullopt), "null");

  MotionArrayRun run{"r", "idle", "api", 0, 0, "c", "u", std::nullopt, {}, {}, 0, 0};
  EXPECT_EQ(motionarray_run_to_json(run),
            R"({"id":"r","state":"idle","transport":"api","keywordLimit":0,"titleLimit":0,"createdAtUtc":"c",)"
            R"("updatedAtUtc":"u","error":null,"items":[],"events":[],"inputTokens":0,"outputTokens":0})");

  run.items.push_back({"a", "a.mp4", models::AssetType::Video, "done", std::nullopt, "Old", {"x", "y"}, "New",
                       {"x", "y"}, {}, true, ""});
  run.events.push_back({2001, "t", "info", "item", "m", std::nullopt});
  std::string text = motionarray_run_to_json(run);
  EXPECT_NE(text.find(R"("items":[{"assetId":"a","fileName":"a.mp4","assetType":"video","state":"done",)"
                      R"("error":null,"beforeTitle":"Old","beforeKeywords":["x","y"],"finalTitle":"New",)"
                      R"("finalKeywords":["x","y"],"removedKeywords":[],"titleShortened":true,"note":""}])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("events":[{"id":2001,"atUtc":"t","level":"info","eventType":"item","message":"m",)"
                      R"("account":null}])"),
            std::string::npos);
}

}  // namespace
}  // namespace quillet
