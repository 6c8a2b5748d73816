#pragma once
// What a title or description becomes when a metadata CSV import brings a value
// for it, under the import's merge mode.

#include <optional>
#include <string>
#include <string_view>

#include "models/settings/csv_export.h"

namespace quillet::catalog::catalog_browse {

// `imported` is none when the file has no column for the field. Nothing is
// trimmed: a text of spaces is content. The append modes join with one space.
std::string merge_imported_text(CsvMergeMode mode, std::string_view current,
                                const std::optional<std::string>& imported);

}  // namespace quillet::catalog::catalog_browse
