// An ImStocker settings archive (a ZIP read from memory) and its conversion.

#include "exchange/settings_exchange/imstocker_archive.h"
#include "fuzz/fuzz_target.h"

QUILLET_FUZZ_TARGET(imstocker_archive) {
  using namespace quillet::exchange::settings_exchange;
  auto archive = read_imstocker_settings_bytes(bytes);
  if (archive) (void)convert_imstocker_settings(*archive);
}
