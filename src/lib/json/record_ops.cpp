// The operation tables of common field types, instantiated here once.
#include "lib/json/record.h"

namespace quillet::json::detail {

#define QUILLET_JSON_DEFINE_COMMON(T) const TypeOps CommonOps<T>::ops = type_ops<T>;
QUILLET_JSON_COMMON_TYPES(QUILLET_JSON_DEFINE_COMMON)
#undef QUILLET_JSON_DEFINE_COMMON

}  // namespace quillet::json::detail
