#pragma once
// The start-up sweep of the proxy cache folder. The cache is measured and pruned
// from its rows, so a proxy file that no row names is never counted and never
// goes: a run killed while it held a proxy whose row the catalog had refused
// leaves one, as does a kill between a proxy's rename and its row's write.

#include <chrono>
#include <string_view>

namespace quillet {
class Services;
}

namespace quillet::media::proxy_store {

// A name that proxy_title_marker gives: "QL-PROXY-", 32 lower-case hexadecimal
// digits, ".jpg" or ".mp4". The temporaries a proxy is made through (".QL-PROXY-…
// .tmp", ExifTool's "…_exiftool_tmp") and every other name are not.
bool is_proxy_file_name(std::string_view name);

// At start-up, once the profile is locked and its catalog open, before any run can
// make a proxy: removes from the profile's proxy folder (reached from the profile
// root without following a link) each regular file of a proxy's name that no row
// names and that was last written before `started`, this program's start. A
// temporary is never taken: its name carries no writer to judge it by. Rows that
// cannot be read leave the folder as it is. Failures are reported on the standard
// error stream only.
void remove_unrecorded_proxies(Services& services, std::chrono::system_clock::time_point started);

}  // namespace quillet::media::proxy_store
