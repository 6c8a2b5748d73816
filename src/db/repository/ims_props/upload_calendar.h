#pragma once
// The upload calendar of some root folders, built from the catalog's upload,
// submit, accept and reject markers; the body of `get_upload_calendar`.

#include <string>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"
#include "models/catalog/upload_calendar.h"

namespace quillet::db {

// Markers of assets under the roots (see load_catalog_records) with a non-blank
// subject count. The subject resolves to its stock definition's name through the
// names, current subjects and aliases of the definitions, else stays as stored. A
// time that is missing or not an RFC 3339 instant only raises `undated`. Events of
// one asset, stock, kind and instant are one event, with the first marker's
// account. Reads three times, each on its own connection; writes nothing.
Result<models::UploadCalendar> build_upload_calendar(Catalog catalog, const std::vector<std::string>& roots);

}  // namespace quillet::db
