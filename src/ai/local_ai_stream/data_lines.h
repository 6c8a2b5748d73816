#pragma once
// The data lines of one server-sent event block: the payload of each line that
// starts with "data:" exactly (lower case, at the very start), after at most one
// space, in order. Lines end at LF, a CR right before the LF going with it; other
// lines (event names, ids, comments) carry nothing for the reader.

#include <string_view>
#include <vector>

namespace quillet::ai::local_ai_stream {

// Views into `block`; a block without data lines gives none.
std::vector<std::string_view> stream_data_payloads(std::string_view block);

}  // namespace quillet::ai::local_ai_stream
