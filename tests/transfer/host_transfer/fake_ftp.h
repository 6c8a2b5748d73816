#pragma once
// Scripted FTP servers on loopback (python3): one whose every login is refused as
// full, one that accepts connections and never greets, a pyftpdlib server that
// answers MLSD for one user and folder, and one that answers AUTH TLS and then never
// the client's TLS hello (it touches a marker file once the hello has arrived).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "ssh_server.h"
#include "support/temp_dir.h"

namespace quillet::test {

inline constexpr const char* kFakeFtpScript = R"PY(
import socket, sys, threading, time
mode, port = sys.argv[1], int(sys.argv[2])
if mode == "mlsd":
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer
    auth = DummyAuthorizer()
    auth.add_user(sys.argv[4], sys.argv[5], sys.argv[3], perm="elr")
    FTPHandler.authorizer = auth
    FTPServer(("127.0.0.1", port), FTPHandler).serve_forever()
    sys.exit(0)
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(16)
def busy(conn):
    with conn:
        conn.sendall(b"220 ready\r\n")
        f = conn.makefile("rb")
        for line in f:
            if line.startswith(b"USER"):
                conn.sendall(b"331 Password required\r\n")
            elif line.startswith(b"PASS"):
                conn.sendall(b"530 Sorry, the MAXIMUM number of clients (5) from your host are already connected.\r\n")
            elif line.startswith(b"QUIT"):
                conn.sendall(b"221 bye\r\n")
                return
            else:
                conn.sendall(b"500 unknown\r\n")
held = []
def tls_hello(conn):
    conn.sendall(b"220 ready\r\n")
    # Unbuffered: nothing of the hello is read with the command.
    for line in conn.makefile("rb", buffering=0):
        if line.upper().startswith(b"AUTH"):
            break
        conn.sendall(b"500 unknown\r\n")
    conn.sendall(b"234 Proceed with negotiation.\r\n")
    conn.recv(1)
    held.append(conn)
    open(sys.argv[3], "w").close()
while True:
    conn, _ = listener.accept()
    if mode == "silent":
        held.append(conn)
    else:
        threading.Thread(target=busy if mode == "busy" else tls_hello, args=(conn,), daemon=True).start()
)PY";

class FakeFtp {
 public:
  // `mode`: "busy", "silent", "mlsd" with the folder, user and password to serve, or
  // "tls-hello" with the marker's path.
  explicit FakeFtp(const std::string& mode, const std::vector<std::string>& mode_args = {}) {
    const std::filesystem::path python = "/usr/bin/python3";
    if (!std::filesystem::exists(python)) {
      skip_reason = "python3 is not installed";
      return;
    }
    if (mode == "mlsd" && ::system("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null") != 0) {
      skip_reason = "python3-pyftpdlib is not installed";
      return;
    }
    server_ = start_on_free_port(port, skip_reason, [&](std::uint16_t p) {
      std::vector<std::string> args{"-c", kFakeFtpScript, mode, std::to_string(p)};
      args.insert(args.end(), mode_args.begin(), mode_args.end());
      platform::SpawnOptions options;
      options.stdout_mode = platform::Stdio::Null;
      options.stderr_mode = platform::Stdio::Null;
      return platform::ChildProcess::spawn(python, args, options);
    });
  }

  std::string skip_reason;
  std::uint16_t port = 0;

 private:
  std::optional<platform::ChildProcess> server_;
};

}  // namespace quillet::test
