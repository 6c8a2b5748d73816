#pragma once
// Field forms that the settings and automation records need beyond what the record
// layer offers. Include only in .cpp files that define records, after
// lib/json/record.h. Each form is read and written like its inner type T and
// differs in one operation of the field:
//
//   field<&Self::lists, ComputedDefault<Lists, &make_lists>>("lists").defaulted()
//     a missing key takes make_lists(), built only when the key is missing (the
//     struct's own member default stays cheap).

#include "lib/json/record.h"

namespace quillet::json {

template <class T, auto Make>
struct ComputedDefault {};

template <class T, auto Make>
struct Codec<ComputedDefault<T, Make>> : Codec<T> {
  using storage = storage_t<T>;
};

template <class T, auto Make>
inline constexpr TypeOps type_ops<ComputedDefault<T, Make>>{
    &detail::OpsOf<ComputedDefault<T, Make>>::read_value,
    &detail::OpsOf<ComputedDefault<T, Make>>::read_text,
    &detail::OpsOf<ComputedDefault<T, Make>>::write,
    &detail::OpsOf<ComputedDefault<T, Make>>::to_value,
    // The record layer assigns a default from the struct's default instance; this
    // form builds its own instead.
    [](void* dst, const void*) { *static_cast<storage_t<T>*>(dst) = Make(); },
    &detail::OpsOf<ComputedDefault<T, Make>>::is_none,
    &detail::OpsOf<ComputedDefault<T, Make>>::is_empty,
    &detail::OpsOf<ComputedDefault<T, Make>>::set_none,
    &detail::OpsOf<ComputedDefault<T, Make>>::record,
};

}  // namespace quillet::json
