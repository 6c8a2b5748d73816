#pragma once
// A folder under the test user's home, removed again at the end of the test.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "lib/uuid.h"
#include "ssh_server.h"

namespace quillet::test {

inline const std::filesystem::path kHome = "/home/quillet-sftp";

class HomeFolder {
 public:
  HomeFolder() : name_("quillet-check-" + new_uuid_v4()) { std::filesystem::create_directories(kHome / name_); }
  ~HomeFolder() {
    std::error_code ec;
    std::filesystem::remove_all(kHome / name_, ec);
  }
  void add(const std::string& sub) {
    std::filesystem::create_directories(kHome / name_ / sub);
    // The server runs as the test user: it must be able to read what root made.
    ::chmod((kHome / name_).c_str(), 0755);
  }
  // Hands the folder and everything under it to the test user, so uploads may write.
  void give_to_user() {
    const passwd* user = ::getpwnam(kSftpUser);
    if (user == nullptr) return;
    static_cast<void>(::chown(path().c_str(), user->pw_uid, user->pw_gid));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path()))
      static_cast<void>(::chown(entry.path().c_str(), user->pw_uid, user->pw_gid));
  }
  const std::string& name() const { return name_; }
  std::filesystem::path path() const { return kHome / name_; }

 private:
  std::string name_;
};

}  // namespace quillet::test
