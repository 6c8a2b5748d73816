// JPEG derivatives beside the main files of assets. The body runs in the command
// handler itself: the front end waits for the whole batch.

#include "metadata/metadata_files/jpeg_derivatives.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace metadata_files = quillet::metadata::metadata_files;

QUILLET_COMMANDS(jpeg_derivatives) {
  list.add("create_jpeg_derivatives", Mode::sync, {"request"},
           [](App& app, metadata_files::JpegCreationRequest request) {
             return metadata_files::create_jpeg_derivatives(app.services(), request);
           });
}
