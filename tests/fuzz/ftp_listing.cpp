// A remote FTP listing: the lines of MLSD, or of LIST in Unix or DOS form, as the
// folder browser reads them. The first byte picks MLSD.

#include "fuzz/fuzz_target.h"
#include "transfer/host_transfer/folder_names.h"

QUILLET_FUZZ_TARGET(ftp_listing) {
  using namespace quillet::transfer::host_transfer;
  if (bytes.empty()) return;
  const bool mlsd = (bytes[0] & 1) != 0;
  std::vector<std::string> lines;
  std::string_view rest = bytes.substr(1);
  for (;;) {
    const std::size_t end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  for (const std::string& name : collect_ftp_folder_names(lines, mlsd))
    if (!is_safe_folder_name(name)) quillet::test::fuzz_invariant_failed("an unsafe folder name was listed");
}
