// The FTP, FTPS and SFTP upload profiles: trying a draft out, browsing its folders,
// and keeping the stored profiles and their logins.

#include <string>

#include "automation_secrets/secrets_store.h"
#include "transfer/host_transfer/connection.h"
#include "transfer/host_transfer/profiles.h"
#include "models/catalog/requests.h"
#include "models/host_transfer/host_transfer_records.h"
#include "services/services.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace ht = quillet::transfer::host_transfer;
namespace models = quillet::models;
namespace secrets = quillet::automation_secrets;

QUILLET_COMMANDS(host_transfer) {
  // The program's exit cuts a check or a listing that waits for the server.
  list.add("check_host_transfer_draft", Mode::blocking, {"draft"}, [](App& app, models::HostTransferDraftInput draft) {
    return ht::check_host_transfer_connection(app.services().catalog(), secrets::secret_store(app.services()), draft,
                                              app.services().exit_token());
  });
  list.add("list_host_transfer_folders", Mode::blocking, {"draft", "path"},
           [](App& app, models::HostTransferDraftInput draft, std::string path) {
             return ht::list_remote_folders(app.services().catalog(), secrets::secret_store(app.services()), draft,
                                            path, app.services().exit_token());
           });
  list.add("list_host_transfer_profiles", Mode::blocking, {}, [](App& app) {
    return ht::list_host_transfer_profile_views(app.services().catalog(), secrets::secret_store(app.services()));
  });
  list.add("upsert_host_transfer_profile", Mode::blocking, {"profile"},
           [](App& app, models::HostTransferProfileInput profile) {
             return ht::upsert_host_transfer_profile(app.services().catalog(),
                                                     secrets::secret_store(app.services()), profile);
           });
  list.add("delete_host_transfer_profile", Mode::blocking, {"profileId"}, [](App& app, std::string id) {
    return ht::remove_host_transfer_profile(app.services().catalog(), secrets::secret_store(app.services()), id);
  });
  list.add("save_host_transfer_credentials", Mode::blocking, {"profileId", "username", "password"},
           [](App& app, std::string id, std::string username, std::string password) {
             return ht::store_host_transfer_credentials(app.services().catalog(),
                                                        secrets::secret_store(app.services()), id, username, password);
           });
  list.add("clear_host_transfer_credentials", Mode::blocking, {"profileId"}, [](App& app, std::string id) {
    return ht::erase_host_transfer_credentials(app.services().catalog(), secrets::secret_store(app.services()), id);
  });
  list.add("reveal_host_transfer_password", Mode::blocking, {"profileId"}, [](App& app, std::string id) {
    return ht::read_host_transfer_password(app.services().catalog(), secrets::secret_store(app.services()), id);
  });
}
