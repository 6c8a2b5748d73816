// A settings file chosen for import: a settings bundle or an FTP connections file.

#include "exchange/settings_exchange/settings_file.h"
#include "fuzz/fuzz_target.h"
#include "lib/json/codec.h"

QUILLET_FUZZ_TARGET(settings_bundle) {
  using namespace quillet;
  auto bundle = exchange::settings_exchange::parse_native_settings_file(bytes);
  if (bundle) (void)json::to_json(*bundle);
}
