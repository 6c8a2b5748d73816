#pragma once
// The commands that write member files, called the way their command bodies call
// them, for the tests that run one case through each.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "lib/result.h"
#include "metadata/metadata_files/draft_commit.h"
#include "metadata/metadata_files/metadata_strip.h"
#include "metadata/metadata_files/metadata_writes.h"
#include "models/catalog/asset_metadata.h"
#include "services/services.h"
#include "support/file_mutation.h"

namespace quillet::metadata::metadata_files::testing {

enum class WritingCommand { CommitDrafts, Strip, WriteOne, WriteMany, Sync };

inline const char* writing_command_name(WritingCommand command) {
  switch (command) {
    case WritingCommand::CommitDrafts: return "CommitDrafts";
    case WritingCommand::Strip: return "Strip";
    case WritingCommand::WriteOne: return "WriteOne";
    case WritingCommand::WriteMany: return "WriteMany";
    case WritingCommand::Sync: return "Sync";
  }
  return "unknown";
}
inline void PrintTo(WritingCommand command, std::ostream* os) { *os << writing_command_name(command); }

// What every command answers, reduced to what the tests compare.
struct WriteAnswer {
  std::uint64_t success_count = 0;
  std::vector<std::string> errors;
};

// `ids` go to the commands that take many assets; WriteOne writes `direct` into
// the asset it names.
inline Result<WriteAnswer> run_writing_command(Services& services, WritingCommand command,
                                               const std::vector<std::string>& ids,
                                               const models::AssetMetadata& direct) {
  auto from_drafts = [](Result<models::DraftCommitResult> r) -> Result<WriteAnswer> {
    if (!r) return fail(r.error());
    return WriteAnswer{r->success_count, r->errors};
  };
  auto from_writes = [](Result<models::SuccessCountResult> r) -> Result<WriteAnswer> {
    if (!r) return fail(r.error());
    return WriteAnswer{r->success_count, r->errors};
  };
  switch (command) {
    case WritingCommand::CommitDrafts:
      return from_drafts(commit_metadata_drafts(quillet::testing::begun_file_mutation(services), services, ids));
    case WritingCommand::Strip:
      return from_drafts(strip_other_metadata(quillet::testing::begun_file_mutation(services), services, ids));
    case WritingCommand::WriteOne: return from_writes(write_file_metadata(services, direct.asset_id, direct));
    case WritingCommand::WriteMany: return from_writes(write_file_metadata_many(services, ids));
    case WritingCommand::Sync: return from_writes(sync_compound_members(services, ids));
  }
  return fail("unknown command");
}

}  // namespace quillet::metadata::metadata_files::testing
