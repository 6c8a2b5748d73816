/*
 * Settles a missing column and an empty current text before the merge mode is looked at, so the
 * modes differ only when there is current text to keep, replace or extend.
 */
#include "catalog/catalog_browse/imported_text.h"

namespace quillet::catalog::catalog_browse {

std::string merge_imported_text(CsvMergeMode mode, std::string_view current,
                                const std::optional<std::string>& imported) {
  if (!imported) return std::string(current);
  if (current.empty()) return *imported;
  switch (mode) {
    case CsvMergeMode::ReplaceAll:
      // An imported empty value clears the text in this mode.
      return *imported;
    case CsvMergeMode::FillEmpty:
      return std::string(current);
    case CsvMergeMode::AppendStart:
      // "Sea" with imported "Blue" gives "Blue Sea"; an empty import adds no stray space.
      return imported->empty() ? std::string(current) : *imported + " " + std::string(current);
    case CsvMergeMode::AppendEnd:
      return imported->empty() ? std::string(current) : std::string(current) + " " + *imported;
  }
  return std::string(current);
}

}  // namespace quillet::catalog::catalog_browse
