// A CSV file chosen for import: the separator sniffing, the record reader and the
// import detection's column guess and profile match against the shipped profiles.

#include "exchange/csv_exchange/csv_import.h"
#include "fuzz/fuzz_target.h"
#include "lib/csv/csv_reader.h"
#include "models/settings/csv_export.h"

// Holds the input in a memory file, sniffs its separator, then reads it twice, without and with a
// header row. The first records of each pass feed the column guess and the profile match, which
// must find a profile.
QUILLET_FUZZ_TARGET(csv) {
  using namespace quillet;
  using namespace quillet::exchange::csv_exchange;
  static test::MemoryFile file;
  static const std::vector<CsvExportProfile> profiles = default_csv_export_profiles();
  static const AssetNameSet names{"photo.jpg", "clip.mp4", "a"};
  const std::string& path = file.hold(bytes);
  auto separator = sniff_csv_delimiter(path);
  if (!separator) return;
  for (bool header : {false, true}) {
    auto reader = CsvReader::open(path, *separator, header);
    if (!reader) return;
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> fields;
    // A record that fails to read is skipped, and only a successful "no more" ends the loop early;
    // the bound stops a reader that keeps failing.
    for (int i = 0; i < 100000; ++i) {
      auto got = reader->next(fields);
      if (got && !*got) break;
      if (got && records.size() < kDetectionRecords) records.push_back(fields);
    }
    // The calls below use records.front(), which needs at least one record.
    if (records.empty()) continue;
    const CsvColumnGuess guess = guess_csv_column_roles(records, names);
    auto match = best_matching_csv_profile(profiles, records.front(), guess, *separator);
    if (!match || !match->profile) test::fuzz_invariant_failed("no profile matched among the shipped ones");
    (void)count_header_matches(match->profile->columns, records.front());
    (void)find_file_name_column(match->profile->columns);
  }
}
