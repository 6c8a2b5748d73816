#pragma once
// One batch of an AI metadata run on a local AI server: the media of every item
// after its identity token, then up to the attempt limit (`localMaxAttempts`, else
// `maxAttempts`, within 1 to 5) asks for the rows, each retry naming what was wrong
// with the answer before. Only the outcome is recorded: validated rows, or the
// batch failed with the last reasons.

#include "ai/gemini_runs/run_driver.h"

namespace quillet::ai::gemini_runs {

void run_local_batch(Services& services, GeminiBatch& batch);

}  // namespace quillet::ai::gemini_runs
