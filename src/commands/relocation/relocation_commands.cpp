// Moving and renaming catalog assets, their preview, and the inspection and
// resolution of interrupted relocations.

#include <string>
#include <utility>
#include <vector>

#include "file_changes/file_mutation.h"
#include "services/filesystem_mutation_lock.h"
#include "models/catalog/requests.h"
#include "file_changes/relocation/relocation_apply.h"
#include "file_changes/relocation/relocation_planning.h"
#include "file_changes/relocation_recovery/relocation_recovery.h"
#include "shell/command.h"

using quillet::Result;
using quillet::file_changes::begin_file_mutation;
using quillet::file_changes::FileMutation;
using quillet::shell::App;
using quillet::shell::Mode;
namespace relocation = quillet::file_changes::relocation;
namespace relocation_recovery = quillet::file_changes::relocation_recovery;

QUILLET_COMMANDS(relocation_recovery) {
  list.add("get_relocation_recovery_diagnostics", Mode::blocking, {}, [](App& app) {
    return relocation_recovery::diagnose_relocation_recovery(app.services().profile().relocation_recovery_dir(),
                                                    app.services().catalog());
  });
  list.add("resolve_relocation_recovery", Mode::blocking, {"transactionId", "action"},
           [](App& app, std::string transaction_id,
              std::string action) -> Result<std::vector<relocation_recovery::RelocationRecoveryDiagnostic>> {
             quillet::Services& services = app.services();
             const auto root = services.profile().relocation_recovery_dir();
             QTRY(relocation_recovery::resolve_relocation_transaction(services.file_io(), root, services.catalog(),
                                                             services.shared<quillet::FilesystemMutationLock>(),
                                                             transaction_id, action));
             return relocation_recovery::diagnose_relocation_recovery(root, services.catalog());
           });
}

QUILLET_COMMANDS(relocation) {
  list.add("preview_relocate_assets", Mode::blocking, {"request"},
           [](App& app, quillet::models::RelocateAssetsRequest request) {
             return relocation::preview_relocate_assets(app.services().catalog(), request);
           });
  list.add("relocate_asset", Mode::blocking, {"request"},
           [](App& app, relocation::RelocateAssetRequest request) -> Result<relocation::RelocateAssetResult> {
             quillet::Services& services = app.services();
             const FileMutation mutation = QTRY(begin_file_mutation(services));
             return relocation::relocate_single_asset(mutation, services.catalog(),
                                                      services.profile().relocation_recovery_dir(), request);
           });
  list.add("relocate_assets", Mode::blocking, {"request"},
           [](App& app, quillet::models::RelocateAssetsRequest request) -> Result<relocation::RelocateAssetsResult> {
             quillet::Services& services = app.services();
             const FileMutation mutation = QTRY(begin_file_mutation(services));
             auto entries = QTRY(relocation::plan_relocation_moves(services.catalog(), request));
             return relocation::apply_relocation_batch(mutation, services.catalog(),
                                                       services.profile().relocation_recovery_dir(),
                                                       std::move(entries));
           });
  list.add("rename_assets", Mode::blocking, {"request"},
           [](App& app, relocation::RenameAssetsRequest request) -> Result<relocation::RelocateAssetsResult> {
             quillet::Services& services = app.services();
             const FileMutation mutation = QTRY(begin_file_mutation(services));
             auto entries = QTRY(relocation::collect_relocation_selection(services.catalog(), request.items));
             return relocation::apply_relocation_batch(mutation, services.catalog(),
                                                       services.profile().relocation_recovery_dir(),
                                                       std::move(entries));
           });
}
