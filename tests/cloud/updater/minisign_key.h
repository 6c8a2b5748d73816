#pragma once
// A minisign key pair made by the real minisign program (Debian `minisign`, keys
// without a password), and packages signed with it as the maker signs releases.

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "lib/base64.h"
#include "support/temp_dir.h"

namespace quillet::test {

class MinisignKey {
 public:
  MinisignKey() {
    run("minisign -G -W -p '" + (dir_ / "key.pub").string() + "' -s '" + (dir_ / "key.sec").string() + "'");
  }
  // The key as the program holds it: the Base64 of the public-key file.
  std::string public_key_base64() const { return base64_encode(read_text(dir_ / "key.pub")); }

  // The Base64 of the `.minisig` file of `bytes`; pre-hashed ("ED") unless
  // `legacy` ("Ed").
  std::string sign(const std::string& bytes, bool legacy = false,
                   const std::string& trusted_comment = "quillet test package") const {
    write_text(dir_ / "package", bytes);
    run(std::string("minisign -S") + (legacy ? " -l" : "") + " -s '" + (dir_ / "key.sec").string() + "' -m '" +
        (dir_ / "package").string() + "' -x '" + (dir_ / "package.minisig").string() + "' -t '" + trusted_comment +
        "'");
    return base64_encode(read_text(dir_ / "package.minisig"));
  }

 private:
  static void run(const std::string& command) {
    if (std::system((command + " </dev/null >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("minisign failed: " + command);
  }
  TempDir dir_;
};

}  // namespace quillet::test
