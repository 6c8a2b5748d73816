#pragma once
// A test CA made by openssl and a "localhost" certificate it signed, with the lines
// that make a loopback vsftpd speak explicit TLS with that certificate.

#include <cstdlib>
#include <string>

#include "support/temp_dir.h"

namespace quillet::test {

struct TestCa {
  TestCa() {
    const std::string d = dir.path().string();
    write_text(dir / "ext.cnf", "subjectAltName=DNS:localhost\n");
    const std::string script =
        "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj '/CN=Quillet Test CA' && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
        "-subj /CN=localhost && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext.cnf";
    made = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
  std::string vsftpd_config() const {
    return "ssl_enable=YES\nrequire_ssl_reuse=YES\nssl_ciphers=HIGH\nforce_local_logins_ssl=YES\n"
           "force_local_data_ssl=YES\nrsa_cert_file=" + (dir / "server.pem").string() +
           "\nrsa_private_key_file=" + (dir / "server.key").string() + "\n";
  }
  TempDir dir;
  bool made = false;
};

}  // namespace quillet::test
