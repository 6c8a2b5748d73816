/*
 * Walks one event block line by line and keeps the data payloads as views, without copying, so the
 * block's bytes must outlive the result.
 */
#include "ai/local_ai_stream/data_lines.h"

namespace quillet::ai::local_ai_stream {

std::vector<std::string_view> stream_data_payloads(std::string_view block) {
  std::vector<std::string_view> payloads;
  size_t start = 0;
  while (start < block.size()) {
    const size_t lf = block.find('\n', start);
    std::string_view line;
    if (lf == std::string_view::npos) {
      line = block.substr(start);  // a last line keeps a CR of its own
      start = block.size();
    } else {
      line = block.substr(start, lf - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = lf + 1;
    }
    if (!line.starts_with("data:")) continue;
    line.remove_prefix(5);
    // Further spaces belong to the payload: "data:  x" gives " x", and a bare "data:" gives an
    // empty one.
    if (line.starts_with(' ')) line.remove_prefix(1);
    payloads.push_back(line);
  }
  return payloads;
}

}  // namespace quillet::ai::local_ai_stream
