// An EPS file as thumbnails and measurements read it: the DOS binary header and its
// PostScript section, the bounding box, and the preview (the TIFF section, else an
// EPSI bitmap) decoded without Ghostscript.

#include "fuzz/fuzz_target.h"
#include "media/eps.h"

QUILLET_FUZZ_TARGET(eps_preview) {
  using namespace quillet;
  static test::MemoryFile file;
  const std::string& path = file.hold(bytes);
  (void)media::dos_eps_postscript_range(path);
  (void)media::read_eps_bounding_box(path);
  auto preview = media::read_eps_preview(path);
  if (preview && *preview && (*preview)->u8.size() < std::size_t{(*preview)->width} * (*preview)->height)
    test::fuzz_invariant_failed("a preview raster smaller than its size");
}
