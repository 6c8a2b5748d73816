#pragma once
// FTP and explicit-TLS FTPS sessions: one libcurl handle whose logged-in control
// connection lives from the open to the close, each later step a perform on it.

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/host_transfer/session.h"
#include "lib/result.h"
#include "models/catalog/stock_agencies.h"

namespace quillet::transfer::host_transfer {

// The one agency host whose passive replies carry an address that cannot be
// reached: its data connections go to the control connection's peer instead. The
// open functions take it as an argument so that a loopback server can stand in.
inline constexpr std::string_view kNatWorkaroundHost =
    models::stock_agency_host_where(&models::AgencyHostTransfer::passive_address_unreachable);

// The token given at the open holds for the session's life: a stop ends whatever
// step waits on the server at once, and the session then closes without QUIT.
class FtpSession {
 public:
  struct Parts;
  explicit FtpSession(std::unique_ptr<Parts> parts);
  FtpSession(FtpSession&&) noexcept;
  FtpSession& operator=(FtpSession&&) noexcept;
  ~FtpSession();

  // Sends QUIT (unless the session's token is stopped); failures are ignored.
  void close();
  // Whether "CWD" with `path` (relative to the login folder) is answered 250.
  bool change_directory(const std::string& path);
  // The lines of a listing ("MLSD" or "LIST") of `path` (relative to the login
  // folder; empty for the login folder itself). A failure is the FTP client's text,
  // uncoded; a folder that cannot be entered gives `entered` false.
  struct Listing {
    std::vector<std::string> lines;
  };
  Result<Listing> list(const std::string& path, std::string_view command, bool* entered = nullptr);
  // Stores the copy's file as `target` (relative to the login folder): one CWD to
  // its folder, then STOR of its name. The sink hears of the start when STOR goes
  // out. Stage errors "cwd-before-store", "store", "store-rejected", "read", "write",
  // "tls-close", "finalize"; the bare "connector_cancelled" once the copy's or the
  // session's token is stopped. A store that ends before the copy reached the end of
  // the file resets its data connection, so that the server records a broken upload
  // rather than a complete one of the part it got.
  Status store(const std::string& target, UploadCopy& copy, TransferProgressSink& sink);

 private:
  std::unique_ptr<Parts> parts_;
};

// `nat_workaround_host`: the host (compared without regard to ASCII case) whose
// plain-FTP passive addresses are ignored.
Result<FtpSession> open_ftp_session(const HostTransferTarget& target, std::stop_token stop,
                                    const OpenTiming& timing = {},
                                    std::string_view nat_workaround_host = kNatWorkaroundHost);
Result<FtpSession> open_ftps_session(const HostTransferTarget& target, std::stop_token stop,
                                     const OpenTiming& timing = {});

}  // namespace quillet::transfer::host_transfer
