// An ImStocker `.ims-props` sidecar as the catalog reads it beside a picture.

#include "fuzz/fuzz_target.h"
#include "models/catalog/ims_props.h"
#include "sidecars/quillet_sidecar/ims_props_reader.h"

QUILLET_FUZZ_TARGET(ims_props) {
  using namespace quillet;
  static test::MemoryFile file;
  auto doc = sidecars::quillet_sidecar::read_ims_props(file.hold(bytes));
  if (!doc) return;
  (void)models::ims_props_general_metadata(*doc, "asset-1");
  (void)models::ims_props_metadata_sets(*doc);
}
