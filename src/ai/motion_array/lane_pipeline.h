#pragma once
// The files of a Motion Array run go through two steps: their AI media input is
// prepared, then the AI chooses their keywords and title. The pipeline overlaps
// the two with bounded look-ahead: at most two preparations at once, at most L
// files with the AI, and at most L + 2 files between the start of their
// preparation and the end of their selection, so proxies are made just ahead of
// the AI and never for the whole selection at once. It decides nothing about a
// file: each file's outcome is written into the run record by its selection. Its
// own result only says whether its tasks ran to their end.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai/gemini_runs/batch_support.h"
#include "ai/motion_array/selection.h"

namespace quillet::ai::motion_array {

// The steps of one file and the way to stop the whole run. A step that throws
// ends abnormally; its description is what the pipeline reports.
struct MotionArrayPipelineSteps {
  // The file with its media input, or nothing when it is not to be selected.
  std::function<std::optional<MotionArrayPreparedItem>(MotionArrayWorkItem)> prepare;
  std::function<void(const MotionArrayPreparedItem&)> select;
  // Trips the run's token.
  std::function<void()> cancel_run;
};

// The run's steps: prepare_motionarray_proxy, then select_motionarray_metadata, or
// on a lane of `lanes` for Gemini Web; stopping cancels the current run.
MotionArrayPipelineSteps motionarray_pipeline_steps(const MotionArrayRunContext& context,
                                                    std::optional<gemini_runs::LanePool> lanes);

// How the work of a run ended: a failure text (a task that broke down, a read or
// transport error), and whether the run's token was tripped by the run itself
// after a selection broke down rather than by the user.
struct MotionArrayWorkEnd {
  std::optional<std::string> failure;
  bool stopped_run = false;
};

// Prepares and selects the work items with at most `lanes` selections at once
// (clamped to at least 1). Returns once every selection and the feeding of
// preparations have ended. A selection that breaks down trips the run's token so
// that the rest winds down; the result is then its description. A preparation that
// breaks down stops the feeding; its description comes before any selection's.
MotionArrayWorkEnd run_motionarray_lane_pipeline(const MotionArrayRunContext& context,
                                                 std::vector<MotionArrayWorkItem> work, std::size_t lanes,
                                                 const MotionArrayPipelineSteps& steps);

}  // namespace quillet::ai::motion_array
