// Direct transfer upload benchmark.
//
//  * One 256 MiB file through run_direct_transfer_upload (slot, login from the
//    secret store, progress written to the item's row) to a loopback vsftpd, against
//    `curl -T` of the same file to the same server.
//  * The same over SFTP to a loopback OpenSSH server, against OpenSSH's `sftp -b`.
// The ratios of the median throughputs are printed (ours / baseline).
//
// The servers are the test suite's: this needs root, vsftpd, OpenSSH and the test
// user quillet-sftp that scripts/test creates.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation_secrets/secrets_store.h"
#include "bench_support.h"
#include "db/direct_transfer/direct_transfer_jobs.h"
#include "lib/never_stopped.h"
#include "lib/text.h"
#include "transfer/host_transfer/ftp_server.h"
#include "transfer/host_transfer/home_folder.h"
#include "transfer/host_transfer/profiles.h"
#include "transfer/host_transfer/session.h"
#include "transfer/host_transfer/ssh_server.h"
#include "transfer/host_transfer/upload_slots.h"
#include "transfer/host_transfer/uploads.h"
#include "models/host_transfer/direct_transfer_jobs.h"
#include "services/services.h"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

constexpr std::uint64_t kFileBytes = 256ull << 20;

struct Workspace {
  fs::path dir = bench::make_scratch_dir();
  fs::path file = dir / "upload.bin";
  std::optional<test::FtpServer> ftp;
  std::optional<test::SshServer> ssh;
  std::optional<test::HomeFolder> home;
  std::unique_ptr<Services> services;
  std::optional<automation_secrets::SecretStore> store;
  std::string job_id = "bench-job";
  std::string error;  // why nothing can run
  std::vector<double> ftp_ours, ftp_curl, sftp_ours, sftp_openssh;

  Workspace() {
    ftp.emplace();
    ssh.emplace();
    if (!ftp->skip_reason.empty() || !ssh->skip_reason.empty()) {
      error = ftp->skip_reason.empty() ? ssh->skip_reason : ftp->skip_reason;
      return;
    }
    home.emplace();
    home->give_to_user();
    {
      std::string chunk(1 << 20, '\0');
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + i / 7);
      std::ofstream out(file, std::ios::binary);
      for (std::uint64_t written = 0; written < kFileBytes; written += chunk.size()) out << chunk;
    }
    // On disk before anything is timed: otherwise the kernel writes the file back
    // during whichever benchmark runs first.
    if (const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    fs::create_directories(dir / "profile" / "data");
    bench::make_catalog(dir / "profile" / "data" / "quillet.db");
    services = std::make_unique<Services>(ProfileLayout(dir / "profile"));
    store.emplace(automation_secrets::secret_store(*services));
    const std::string password = test::sftp_password();
    const models::HostTransferProfile probe{"sftp", "SFTP", models::TransferProtocol::Sftp, "localhost", ssh->port,
                                            "", {}};
    Result<std::string> key = transfer::host_transfer::learn_sftp_host_key(probe, never_stopped());
    if (!key) {
      error = key.error();
      return;
    }
    const models::HostTransferProfileInput profiles[] = {
        {"ftp", "FTP", "ftp", "localhost", ftp->port, home->name(), std::nullopt, std::nullopt},
        {"sftp", "SFTP", "sftp", "localhost", ssh->port, home->name(), *key, std::nullopt}};
    for (const auto& input : profiles) {
      auto saved = transfer::host_transfer::upsert_host_transfer_profile(services->catalog(), *store, input);
      if (saved) saved = transfer::host_transfer::store_host_transfer_credentials(services->catalog(), *store, input.id,
                                                                       test::kSftpUser, password);
      if (!saved) {
        error = saved.error();
        return;
      }
    }
    // The item whose row the progress reports update, as in a real job.
    models::DirectTransferJob job;
    job.id = job_id;
    job.profile_id = "ftp";
    job.profile_title = "FTP";
    job.state = "running";
    job.created_at_utc = job.updated_at_utc = catalog_timestamp(services->clock().now());
    job.items.push_back(models::DirectTransferJobItem{"bench-item", job_id, "asset", file.string(), "upload.bin",
                                                      "queued", 0, kFileBytes, std::nullopt});
    if (Status stored = db::insert_direct_transfer_jobs(services->catalog(), {&job, 1}); !stored) {
      error = stored.error();
      return;
    }
    // The baselines log in as the same user: curl from a netrc file, sftp through an
    // askpass program; neither puts the password on a command line.
    std::ofstream(dir / "netrc") << "machine 127.0.0.1 login " << test::kSftpUser << " password " << password
                                 << "\n";
    std::ofstream(dir / "password") << password << "\n";
    std::ofstream(dir / "askpass") << "#!/bin/sh\nexec cat '" << (dir / "password").string() << "'\n";
    ::chmod((dir / "netrc").c_str(), 0600);
    ::chmod((dir / "password").c_str(), 0600);
    ::chmod((dir / "askpass").c_str(), 0700);
    ::setenv("SSH_ASKPASS", (dir / "askpass").c_str(), 1);
    ::setenv("SSH_ASKPASS_REQUIRE", "force", 1);
    std::ofstream(dir / "sftp.batch") << "put " << file.string() << " " << home->name() << "/openssh.bin\n";
  }
  ~Workspace() {
    services.reset();
    home.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  bool upload(const std::string& profile_id) {
    transfer::host_transfer::UploadServices uploads{services->catalog(), *store, services->part<transfer::host_transfer::HostTransferSlots>()};
    const transfer::host_transfer::DirectUploadItem item{job_id, "bench-item", "asset", kFileBytes,
                                               std::make_shared<std::atomic<bool>>(false)};
    auto sent = transfer::host_transfer::run_direct_transfer_upload(uploads, {}, profile_id, file.string(),
                                                          "ours-" + profile_id + ".bin", std::stop_token(), item);
    if (!sent || sent->bytes != kFileBytes) {
      std::fprintf(stderr, "upload: %s\n", sent ? "short" : sent.error().c_str());
      return false;
    }
    return true;
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

// Times `once` per iteration (it returns the seconds, negative on failure).
template <class Once>
void timed(benchmark::State& state, std::vector<double>& seconds, Once once) {
  Workspace& w = workspace();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  bench::time_iterations(state, seconds, "upload failed", once);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_DirectTransferFtp(benchmark::State& state) {
  timed(state, workspace().ftp_ours, [] { return workspace().upload("ftp"); });
}
void BM_CurlUploadFtp(benchmark::State& state) {
  Workspace& w = workspace();
  timed(state, w.ftp_curl, [&w] {
    return bench::run_program_timed("curl", {"-s", "-S", "--netrc-file", (w.dir / "netrc").string(), "-T",
                                             w.file.string(),
                                             "ftp://127.0.0.1:" + std::to_string(w.ftp->port) + "/" + w.home->name() +
                                                 "/curl.bin"}) >= 0;
  });
}
void BM_DirectTransferSftp(benchmark::State& state) {
  timed(state, workspace().sftp_ours, [] { return workspace().upload("sftp"); });
}
void BM_OpenSshSftp(benchmark::State& state) {
  Workspace& w = workspace();
  timed(state, w.sftp_openssh, [&w] {
    // BatchMode=no ahead of -b keeps the password login that -b would switch off.
    return bench::run_program_timed("sftp", {"-o", "BatchMode=no", "-o", "StrictHostKeyChecking=no", "-o",
                                             "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-P",
                                             std::to_string(w.ssh->port), "-b", (w.dir / "sftp.batch").string(),
                                             std::string(test::kSftpUser) + "@127.0.0.1"}) >= 0;
  });
}
// Seven runs a side over FTP: a run's time swings by a third on a loaded machine
// (the server's login and file truncation), and three left the median to chance.
BENCHMARK(BM_DirectTransferFtp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_CurlUploadFtp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_DirectTransferSftp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenSshSftp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void print_ratio(const char* what, const std::vector<double>& ours, const char* baseline,
                 const std::vector<double>& theirs, double goal) {
  if (ours.empty() || theirs.empty()) return;
  const double mine = bench::median(ours), other = bench::median(theirs);
  const double mib = static_cast<double>(kFileBytes) / (1 << 20);
  std::printf("%s: %.0f MiB/s; %s: %.0f MiB/s; ratio %.2f (goal at least %.1f)\n", what, mib / mine, baseline,
              mib / other, other / mine, goal);
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(argc, argv)) return 1;
  Workspace& w = workspace();
  print_ratio("run_direct_transfer_upload over FTP", w.ftp_ours, "curl -T", w.ftp_curl, 0.9);
  print_ratio("run_direct_transfer_upload over SFTP", w.sftp_ours, "sftp -b", w.sftp_openssh, 0.7);
  return 0;
}
