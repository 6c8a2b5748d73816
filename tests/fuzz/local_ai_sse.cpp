// A local AI server's event stream (OpenAI-compatible, or LM Studio native when the
// first byte is odd), fed in pieces of the size the second byte gives so that events
// split across pieces.

#include "ai/local_ai_stream/readers.h"
#include "fuzz/fuzz_target.h"

QUILLET_FUZZ_TARGET(local_ai_sse) {
  using namespace quillet::ai::local_ai_stream;
  if (bytes.size() < 2) return;
  const bool lmstudio = (bytes[0] & 1) != 0;
  const std::size_t piece = 1 + static_cast<unsigned char>(bytes[1]);
  std::string_view body = bytes.substr(2);
  LocalAiRequestProgress progress = start_local_ai_request_progress(nullptr);
  LocalAiEventReader reader(lmstudio);
  while (!body.empty()) {
    const std::string_view chunk = body.substr(0, piece);
    body.remove_prefix(chunk.size());
    if (reader.feed(chunk, progress)) return;
  }
  (void)reader.finish(progress);
}
