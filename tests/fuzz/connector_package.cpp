// A connector package (ZIP) handed to installation: the whole validation, and the
// install record a version folder carries.

#include "connectors/package.h"
#include "fuzz/fuzz_target.h"

QUILLET_FUZZ_TARGET(connector_package) {
  using namespace quillet;
  static test::MemoryFile file;
  (void)connectors::validate_connector_package(file.hold(bytes));
  (void)connectors::read_install_record(bytes);
}
