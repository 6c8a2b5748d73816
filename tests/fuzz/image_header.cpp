// Picture headers as the catalog probes them when it indexes a file: the format
// sniffed from the first bytes and the size read from the header without decoding.

#include "fuzz/fuzz_target.h"
#include "media/image_codec.h"

QUILLET_FUZZ_TARGET(image_header) {
  using namespace quillet;
  static test::MemoryFile file;
  (void)media::sniff_image_format(bytes.substr(0, 64));
  (void)media::probe_image_dimensions(file.hold(bytes));
}
