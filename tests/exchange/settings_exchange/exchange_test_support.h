/*
 * Extends the account fixture with helpers that write profiles, logins and accounts straight to
 * the stores, and with a builder for the portable form that imports take. The stored and the
 * portable profile share host, port, protocol and directory by default, so a test changes just the
 * field it is about.
 */
#pragma once
// A catalog without seeded accounts and profiles, a private key folder for the
// secrets store, and short ways to make profiles, logins and portable profiles.

#include <optional>
#include <string>

#include "automation_secrets/secrets_store.h"
#include "db/destination_accounts/account_test_support.h"
#include "db/destination_accounts/stock_accounts.h"
#include "db/direct_transfer/host_transfer_profiles.h"
#include "models/settings/settings_exchange.h"
#include "platform/test_support.h"

namespace quillet::exchange::settings_exchange::testing {

using db::testing::ok;

class ExchangeFixture : public db::testing::AccountFixture {
 protected:
  test::TempDir config_;
  // Must follow config_, whose path it reads while being built. Destruction runs in reverse, so
  // the variable is released before the folder.
  test::ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.path().string()};

  automation_secrets::SecretStore store() { return automation_secrets::secret_store(services()); }

  // A stored profile with an optional login and account link.
  void add_profile(const std::string& id, const std::optional<std::string>& username = std::nullopt,
                   const std::string& password = "secret", const std::optional<std::string>& account = std::nullopt,
                   uint16_t port = 21) {
    ok(db::save_host_transfer_profile(
        pool(), models::HostTransferProfile{id, "T-" + id, models::TransferProtocol::Ftp, "ftp.example.com", port, "up",
                                            std::nullopt},
        account));
    // Without a user name no login is stored and the password argument is ignored.
    if (username) ok(automation_secrets::save_host_transfer_login(store(), id, *username, password));
  }
  void add_account(const std::string& id, const std::string& destination, const std::string& label,
                   const std::optional<std::string>& external = std::nullopt) {
    models::StockAccount a = account(id, destination, "t-" + id);
    a.label = label;
    a.external_identifier = external;
    ok(db::insert_stock_account(pool(), a));
  }
  // Any read error becomes nullopt, so a missing login and an unreadable one look the same to the
  // caller.
  std::optional<automation_secrets::HostTransferCredentials> login_of(const std::string& id) {
    auto login = automation_secrets::read_host_transfer_credentials(store(), id);
    if (!login) return std::nullopt;
    return *login;
  }

  // Nothing is checked here, so a test can build refused combinations such as a password without a
  // user name. The linked account starts empty and is set afterwards.
  static PortableProfile portable(const std::string& id, std::optional<std::string> username = std::nullopt,
                                  std::optional<std::string> password = std::nullopt, uint16_t port = 21) {
    return PortableProfile{id,           "T-" + id, models::TransferProtocol::Ftp, "ftp.example.com", port, "up",
                           std::nullopt, username,  password,                      std::nullopt};
  }
};

}  // namespace quillet::exchange::settings_exchange::testing
