// Making a delivery job from the front end's request; the queue and the runner
// take it from there.

#include "delivery/delivery_jobs/job_creation.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace delivery_jobs = quillet::delivery::delivery_jobs;

QUILLET_COMMANDS(destination_jobs) {
  list.add("create_destination_job", Mode::blocking, {"request"},
           [](App& app, quillet::models::DestinationJobRequest request) {
             return delivery_jobs::create_destination_job(app.services(), request);
           });
}
