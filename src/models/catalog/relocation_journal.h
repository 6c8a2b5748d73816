#pragma once
// The journal a relocation transaction writes (`journal.json`) before it moves
// the files of one asset, read back by the recovery to finish or undo the work.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/json/record_decl.h"
#include "lib/json/value.h"
#include "lib/result.h"

namespace quillet::models {

inline constexpr std::uint32_t kRelocationJournalVersion = 1;

struct RelocationJournal {
  std::uint32_t version = kRelocationJournalVersion;
  std::string transaction_id;
  std::string created_at_utc;
  std::string logical_asset_id;
  std::string logical_file_name;
  // The relocation plan ({transactionId, moves}), kept as its JSON tree for the
  // relocation module's own plan reader; must be an object or an array.
  json::Value plan;

  bool operator==(const RelocationJournal&) const = default;
};
QUILLET_JSON_RECORD(RelocationJournal);

// Reads a journal file's text with the record rules only. The version and the two
// transaction ids are judged by the callers: diagnostics list a journal of another
// version, a resolution the user chose acts on it, the automatic recovery leaves it.
Result<RelocationJournal> read_relocation_journal_text(std::string_view text);

}  // namespace quillet::models
