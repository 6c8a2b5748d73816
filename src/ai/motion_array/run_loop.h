#pragma once
// A Motion Array (or metadata shortening) run from its first step to its end: the
// files' source metadata read in one go, the checks that finish or fail a file
// before any media work, the transport's lanes (for Gemini Web: the wait for an
// idle runner and one browser session per usable account), the lane pipeline over
// the files that need the AI, and the run's end: leftover items closed, the
// closing event, the run's browser folder removed; the slot then lets it go.

#include "ai/keyword_sources/runner_wait.h"
#include "ai/motion_array/lane_pipeline.h"
#include "ai/motion_array/run_service.h"
#include "ai/motion_array/selection.h"

namespace quillet {
class Services;
}

namespace quillet::ai::motion_array {

// The run's wait for an idle runner before a Gemini Web run launches its sessions
// (`services.shared<MotionArrayRunOptions>()`).
struct MotionArrayRunOptions {
  keyword_sources::RunnerIdleWait runner_wait;
};

// The run's work up to the end of the lane pipeline. Without files for the AI it
// ends with no failure. A failure is a read, runner, account or session error
// unchanged, "quillet:automationPreparationCancelled" when cancelled before the
// pipeline, or the pipeline's own end.
MotionArrayWorkEnd work_motionarray_run(const MotionArrayRunContext& context);

// The whole run: its work, then its end. A run whose token was tripped by a
// selection that broke down ends as not cancelled, with that description as its
// error; one stopped by the program's exit closes nothing, for it was not the
// user's cancel.
void run_motionarray_keywords(Services& services, MotionArrayRunStart start, MotionArrayRequestSender send);

// What create_motionarray_run takes: run_motionarray_keywords.
MotionArrayRunLoop motionarray_run_loop(MotionArrayRequestSender send);

}  // namespace quillet::ai::motion_array
