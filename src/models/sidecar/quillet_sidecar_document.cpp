/*
 * Maps the sidecar records to and from JSON, checks a document's identity and copies common
 * metadata between its catalog and sidecar forms. The field tables serve reading as well as
 * writing, so the pretty, compact and value forms share one set of keys. The checks belong on
 * either side of the typed read: the version test on the raw bytes goes before it, and validation
 * works on the document it returns.
 */
#include "models/sidecar/quillet_sidecar_document.h"

#include <string>

#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/json/record.h"
#include "lib/text.h"

namespace quillet::models {

// The id has no default and must be in the file, while a missing releaseAsset reads as false.
QUILLET_JSON_RECORD_DEFINE(QuilletSidecarAsset,
    field<&Self::id>("id"),
    field<&Self::release_asset>("releaseAsset").defaulted().omit_when_empty());

QUILLET_JSON_RECORD_DEFINE(QuilletSidecarMetadata,
    field<&Self::title>("title").defaulted().omit_when_empty(),
    field<&Self::description>("description").defaulted().omit_when_empty(),
    field<&Self::keywords>("keywords").defaulted().omit_when_empty());

// Applied to each flag of the shared list, so a flag added there gets its JSON key here as well.
// The trailing comma is part of the macro because the flags stand between other fields of the
// table.
#define QUILLET_SIDECAR_FLAG_FIELD(member, json_key, db_column) field<&Self::member>(json_key).omit_when_none(),
QUILLET_JSON_RECORD_DEFINE(QuilletSidecarCommon,
    field<&Self::country>("country").omit_when_none(),
    QUILLET_COMMON_FLAGS(QUILLET_SIDECAR_FLAG_FIELD)
    field<&Self::categories>("categories").defaulted().omit_when_empty(),
    field<&Self::releases>("releases").defaulted().omit_when_empty(),
    field<&Self::release>("release").omit_when_none(),
    field<&Self::date_taken>("dateTaken").omit_when_none());
#undef QUILLET_SIDECAR_FLAG_FIELD

QUILLET_JSON_RECORD_DEFINE(QuilletPortableDefinitions,
    field<&Self::statuses>("statuses").defaulted().omit_when_empty(),
    field<&Self::metadata_sets>("metadataSets").defaulted().omit_when_empty());

// A file without a metadata member is refused, but an empty metadata object is enough, since each
// of its own members has a default.
QUILLET_JSON_RECORD_DEFINE(QuilletSidecarDocument,
    field<&Self::schema>("schema"),
    field<&Self::version>("version"),
    field<&Self::asset>("asset"),
    field<&Self::metadata>("metadata"),
    field<&Self::common>("common").omit_when_none(),
    field<&Self::metadata_sets>("metadataSets").defaulted().omit_when_empty(),
    field<&Self::markers>("markers").defaulted().omit_when_empty(),
    field<&Self::portable_definitions>("portableDefinitions").defaulted().omit_when_empty());

Result<QuilletSidecarDocument> deserialize_quillet_sidecar_document(std::string_view bytes) {
  return json::from_text<QuilletSidecarDocument>(bytes);
}

// The document holds no path, so writing it cannot fail.
std::string serialize_quillet_sidecar_document(const QuilletSidecarDocument& document) {
  return json::to_json_pretty(document);
}

std::string serialize_quillet_sidecar_document_compact(const QuilletSidecarDocument& document) {
  return json::to_json(document);
}

json::Value quillet_sidecar_document_value(const QuilletSidecarDocument& document) {
  return json::to_value(document);
}

Status validate_sidecar_document(const QuilletSidecarDocument& document) {
  if (document.schema != kQuilletSidecarSchema) return Error{"Unsupported sidecar schema: " + document.schema};
  // Tests for equality, so version 0 fails here although reject_newer_sidecar_version lets it
  // pass.
  if (document.version != kQuilletSidecarVersion)
    return Error{"Unsupported Quillet sidecar version: " + std::to_string(document.version)};
  if (!is_uuid_text(document.asset.id)) return Error{"Quillet sidecar asset.id must be a UUID"};
  return {};
}

Status reject_newer_sidecar_version(const std::filesystem::path& path, std::string_view bytes) {
  Result<json::Value> parsed = json::parse_json_value(bytes);
  if (!parsed) return {};
  const json::Value* version = parsed->find("version");
  // The comparison is made on the 64-bit value, so even 4294967296, which the document's 32-bit
  // version could not hold, is reported as newer.
  if (version && version->is_u64() && version->as_u64() > kQuilletSidecarVersion)
    return Error{coded_error_str(err::profileNewer, path)};
  return {};
}

namespace {

// Member by member, so a field added to one record and not the other, or two
// records ordered differently, cannot shift a value into the wrong member.
template <class To, class From>
To common_copy(const From& from) {
  To to;
  to.country = from.country;
  copy_common_flags(to, from);
  to.categories = from.categories;
  to.releases = from.releases;
  to.release = from.release;
  to.date_taken = from.date_taken;
  return to;
}

}  // namespace

// Both directions run through the one template, so a plain member added to the two records needs
// its line there, or it is lost each way.
QuilletSidecarCommon sidecar_common_of(const CommonMetadata& c) { return common_copy<QuilletSidecarCommon>(c); }

CommonMetadata catalog_common_of(const QuilletSidecarCommon& c) { return common_copy<CommonMetadata>(c); }

}  // namespace quillet::models
