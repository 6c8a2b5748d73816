// Status definitions and the statuses of assets: listing and editing the
// definitions, setting and removing markers by hand, and the status views.

#include <string>
#include <vector>

#include "file_changes/file_mutation.h"
#include "lib/result.h"
#include "models/catalog/asset_status.h"
#include "models/catalog/status_definition.h"
#include "models/settings/command_results.h"
#include "models/catalog/policy_records.h"
#include "sidecars/quillet_sidecar/sidecar_services.h"
#include "shell/command.h"
#include "catalog/statuses/asset_statuses.h"

using quillet::Result;
using quillet::Status;
using quillet::StatusMutationRequest;
using quillet::StatusUpdateResult;
using quillet::shell::App;
using quillet::shell::Mode;
namespace models = quillet::models;
namespace statuses = quillet::catalog::statuses;

namespace {

// Marker changes rewrite sidecars: they run inside a file mutation and read nothing
// before its recovery guard has passed.
template <class Body>
Result<StatusUpdateResult> guarded_marker_change(App& app, const StatusMutationRequest& request, Body body) {
  quillet::Services& services = app.services();
  const quillet::file_changes::FileMutation mutation = QTRY(quillet::file_changes::begin_file_mutation(services));
  quillet::sidecars::quillet_sidecar::SidecarContext ctx = quillet::sidecars::quillet_sidecar::sidecar_context(services);
  return body(mutation, ctx, request);
}

}  // namespace

QUILLET_COMMANDS(asset_statuses) {
  list.add("get_status_definitions", Mode::blocking, {}, [](App& app) {
    return statuses::get_status_definitions(app.services().catalog());
  });
  list.add("save_status_definition", Mode::blocking, {"definition"}, [](App& app, models::StatusDefinition definition) {
    return statuses::save_status_definition(app.services(), std::move(definition));
  });
  list.add("delete_status_definition", Mode::blocking, {"name"}, [](App& app, std::string name) -> Status {
    return statuses::delete_status_definition(app.services(), name);
  });
  list.add("set_asset_status", Mode::blocking, {"request"}, [](App& app, StatusMutationRequest request) {
    return guarded_marker_change(app, request, statuses::set_asset_status_markers);
  });
  list.add("remove_asset_status", Mode::blocking, {"request"}, [](App& app, StatusMutationRequest request) {
    return guarded_marker_change(app, request, statuses::remove_asset_status_entries);
  });
  list.add("get_asset_status", Mode::blocking, {"assetId"}, [](App& app, std::string asset_id) {
    return statuses::compute_asset_status(app.services().catalog(), asset_id);
  });
  list.add("get_asset_statuses", Mode::blocking, {"assetIds"}, [](App& app, std::vector<std::string> asset_ids) {
    return statuses::compute_asset_statuses(app.services().catalog(), asset_ids);
  });
}
