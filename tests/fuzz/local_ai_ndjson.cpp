// Ollama's native reply: JSON objects line by line, fed in pieces of the size the
// first byte gives.

#include "ai/local_ai_stream/readers.h"
#include "fuzz/fuzz_target.h"

QUILLET_FUZZ_TARGET(local_ai_ndjson) {
  using namespace quillet::ai::local_ai_stream;
  if (bytes.empty()) return;
  const std::size_t piece = 1 + static_cast<unsigned char>(bytes[0]);
  std::string_view body = bytes.substr(1);
  LocalAiRequestProgress progress = start_local_ai_request_progress(nullptr);
  OllamaLineReader reader;
  while (!body.empty()) {
    const std::string_view chunk = body.substr(0, piece);
    body.remove_prefix(chunk.size());
    if (reader.feed(chunk, progress)) return;
  }
  (void)reader.finish(progress);
}
