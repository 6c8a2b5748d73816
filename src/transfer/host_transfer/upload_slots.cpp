/*
 * Hands out the right to run an upload and blocks callers until one is free. One mutex guards the
 * limit, the set of running uploads and the connection count of the special host; one condition
 * variable wakes waiters whenever any of these may have changed in their favour. acquire() records
 * an upload and returns a slot object, whose destructor undoes exactly that record. The limit is
 * read lazily from the settings and afterwards follows the settings listener.
 */
#include "transfer/host_transfer/upload_slots.h"

#include "transfer/host_transfer/session.h"
#include "lib/errors.h"
#include "services/services.h"
#include "settings/settings_store.h"

namespace quillet::transfer::host_transfer {

namespace {
// Used when there is no source or the source has no value to give.
constexpr unsigned kDefaultLimit = 2;
constexpr unsigned kSpecialHostConnections = 2;
}  // namespace

// "FTP.Example.COM." and "ftp.example.com" give the same key, so different spellings of one host
// share one count. Only ASCII letters are folded, independent of the locale.
std::string upload_host_key(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string key(host);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

// The comparisons are made on the signed value, so -5 gives 1 before the cast could turn it into a
// huge number; 4 stays 4 and 12 gives 10.
unsigned clamp_saved_parallel_uploads(int32_t saved) {
  if (saved < 2) return 1;
  if (saved > static_cast<int32_t>(kMaxParallelUploads)) return kMaxParallelUploads;
  return static_cast<unsigned>(saved);
}

HostTransferSlot::HostTransferSlot(HostTransferSlots& slots, std::pair<std::string, std::string> key,
                                   std::optional<std::string> counted_host)
    : slots_(&slots), key_(std::move(key)), counted_host_(std::move(counted_host)) {}

// Clearing the source's pointer leaves one owner; otherwise both destructors would release the
// same upload.
HostTransferSlot::HostTransferSlot(HostTransferSlot&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)),
      key_(std::move(other.key_)),
      counted_host_(std::move(other.counted_host_)) {}

HostTransferSlot::~HostTransferSlot() {
  if (slots_ != nullptr) slots_->release(key_, counted_host_);
}

HostTransferSlots::HostTransferSlots(LimitSource initial_limit, std::string_view two_connection_host)
    : source_(std::move(initial_limit)), two_connection_host_(upload_host_key(two_connection_host)) {}

// The caller holds mutex_. The source runs under that lock, so it must not call back into this
// table. Once set_parallelism() has stored a limit, the source is no longer asked.
void HostTransferSlots::ensure_limit_locked() {
  if (limit_) return;
  std::optional<int32_t> saved = source_ ? source_() : std::nullopt;
  limit_ = saved ? clamp_saved_parallel_uploads(*saved) : kDefaultLimit;
}

unsigned HostTransferSlots::parallelism() {
  std::lock_guard lock(mutex_);
  ensure_limit_locked();
  return *limit_;
}

// Lowering the limit interrupts nothing: with 5 uploads running and a new limit of 2, new ones
// wait until fewer than 2 are left.
void HostTransferSlots::set_parallelism(unsigned count) {
  {
    std::lock_guard lock(mutex_);
    limit_ = count == 0 ? 1u : std::min(count, kMaxParallelUploads);
  }
  changed_.notify_all();
}

Result<HostTransferSlot> HostTransferSlots::acquire(std::string_view profile_id, std::string_view target_path,
                                                    std::string_view host, std::stop_token stop) {
  std::pair<std::string, std::string> key{std::string(profile_id), std::string(target_path)};
  std::string host_key = upload_host_key(host);
  // Other hosts are bound by the general limit and the key alone.
  const bool counted = host_key == two_connection_host_;
  std::unique_lock lock(mutex_);
  ensure_limit_locked();
  // Every release and every change of the limit wakes the waiters; so does a stop.
  const bool free = changed_.wait(lock, stop, [&] {
    if (active_.size() >= *limit_ || active_.contains(key)) return false;
    if (!counted) return true;
    const auto found = host_connections_.find(host_key);
    return found == host_connections_.end() || found->second < kSpecialHostConnections;
  });
  // A stop wins over a slot that came free at the same moment.
  if (!free || stop.stop_requested()) return fail_bare(err::connector_cancelled);
  // Recorded under the same lock that found the place free, so two waiters can't both take the
  // last one.
  active_.insert(key);
  if (counted) ++host_connections_[host_key];
  return HostTransferSlot(*this, std::move(key),
                          counted ? std::optional<std::string>(std::move(host_key)) : std::nullopt);
}

// Takes the lock itself, so it must not be called with mutex_ held.
void HostTransferSlots::release(const std::pair<std::string, std::string>& key,
                                const std::optional<std::string>& counted_host) {
  {
    std::lock_guard lock(mutex_);
    active_.erase(key);
    if (counted_host) {
      const auto found = host_connections_.find(*counted_host);
      // An entry goes when its count reaches 0, so a missing entry and no connections mean the
      // same to acquire().
      if (found != host_connections_.end() && --found->second == 0) host_connections_.erase(found);
    }
  }
  // Wakes everyone, because waiters wait for different things: a single wake could reach one whose
  // file or host is still busy while another could have gone on.
  changed_.notify_all();
}

// The two lambdas keep references to the settings store and to the table, so both have to live as
// long as the lambdas can be called.
HostTransferSlots& add_host_transfer_slots(Services& services, std::string_view two_connection_host) {
  SettingsStore& settings = services.settings();
  HostTransferSlots& slots = services.add_part<HostTransferSlots>(
      [&settings]() -> std::optional<int32_t> {
        Result<AppSettings> loaded = settings.load();
        if (!loaded) return std::nullopt;
        return loaded->ftp_parallel_uploads;
      },
      two_connection_host);
  settings.set_ftp_parallel_uploads_listener([&slots](int32_t saved) {
    // Without the test, -1 would become 4294967295 and be cut to 10; as 0 it becomes 1.
    slots.set_parallelism(saved < 0 ? 0u : static_cast<unsigned>(saved));
  });
  return slots;
}

}  // namespace quillet::transfer::host_transfer
