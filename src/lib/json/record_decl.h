#pragma once
// The light half of the record layer, for headers that declare records and enums.
// After a struct (or enum) in its own namespace:
//
//   struct FieldSlot { bool auto_ = false; std::string value; };
//   QUILLET_JSON_RECORD(FieldSlot);
//
//   enum class BatchTextMode { keep, replace, append, prepend, findReplace };
//   QUILLET_JSON_ENUM(BatchTextMode);
//
// and in the matching .cpp, QUILLET_JSON_RECORD_DEFINE / QUILLET_JSON_ENUM_DEFINE
// (lib/json/record.h). Callers convert with lib/json/codec.h.

namespace quillet::json {
struct RecordSchema;
struct EnumSchema;
}  // namespace quillet::json

#define QUILLET_JSON_RECORD(Type) \
  const ::quillet::json::RecordSchema& quillet_json_schema(const Type*)

#define QUILLET_JSON_ENUM(Type) \
  const ::quillet::json::EnumSchema& quillet_json_enum(const Type*)
