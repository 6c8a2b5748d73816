#pragma once
// The process-wide limit on uploads in flight: at most `limit` at once, never the
// same remote file of one profile twice, and at most two to the one agency host that
// turns further connections away.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "lib/result.h"
#include "models/catalog/stock_agencies.h"

namespace quillet {
class Services;
}

namespace quillet::transfer::host_transfer {

inline constexpr std::string_view kTwoConnectionHost =
    models::stock_agency_host_where(&models::AgencyHostTransfer::two_connections_at_most);
inline constexpr unsigned kMaxParallelUploads = 10;

class HostTransferSlots;

// Held while one upload runs; giving it up frees the slot.
class HostTransferSlot {
 public:
  HostTransferSlot(HostTransferSlots& slots, std::pair<std::string, std::string> key,
                   std::optional<std::string> counted_host);
  HostTransferSlot(HostTransferSlot&& other) noexcept;
  HostTransferSlot& operator=(HostTransferSlot&&) = delete;
  HostTransferSlot(const HostTransferSlot&) = delete;
  ~HostTransferSlot();

 private:
  HostTransferSlots* slots_;
  std::pair<std::string, std::string> key_;
  std::optional<std::string> counted_host_;
};

class HostTransferSlots {
 public:
  // `initial_limit` is asked once, at first use, for the saved limit; no value (the
  // settings could not be read) means 2. Without a source the limit starts at 2.
  // `two_connection_host` is the host that takes at most two uploads at once (in
  // any case, trailing dots ignored); a test names a loopback stand-in.
  using LimitSource = std::function<std::optional<int32_t>()>;
  explicit HostTransferSlots(LimitSource initial_limit = {}, std::string_view two_connection_host = kTwoConnectionHost);
  HostTransferSlots(const HostTransferSlots&) = delete;
  HostTransferSlots& operator=(const HostTransferSlots&) = delete;

  unsigned parallelism();
  // 0 stores 1 and anything above 10 stores 10; waiting uploads re-check at once.
  void set_parallelism(unsigned count);
  // Waits for a free slot; fails with the bare "connector_cancelled" as soon as
  // `stop` is requested, taking nothing.
  Result<HostTransferSlot> acquire(std::string_view profile_id, std::string_view target_path,
                                   std::string_view host, std::stop_token stop);

 private:
  friend class HostTransferSlot;
  void release(const std::pair<std::string, std::string>& key, const std::optional<std::string>& counted_host);
  void ensure_limit_locked();

  std::mutex mutex_;
  std::condition_variable_any changed_;
  const LimitSource source_;
  const std::string two_connection_host_;
  std::optional<unsigned> limit_;
  std::set<std::pair<std::string, std::string>> active_;
  std::map<std::string, unsigned> host_connections_;
};

// Lowercase, trailing dots dropped: the form compared with the special host.
std::string upload_host_key(std::string_view host);
// A saved `ftpParallelUploads` as a limit: below 2 gives 1, above 10 gives 10.
unsigned clamp_saved_parallel_uploads(int32_t saved);

// Builds the context's table (a part, see Services::add_part): first limit from
// the saved settings, later ones from every successful settings save.
HostTransferSlots& add_host_transfer_slots(Services& services,
                                           std::string_view two_connection_host = kTwoConnectionHost);

}  // namespace quillet::transfer::host_transfer
