#pragma once
// Field forms that the settings and automation records need beyond what the record
// layer offers. Include only in .cpp files that define records, after
// lib/json/record.h. Each form is read and written like its inner type T and
// differs in one operation of the field:
//
//   field<&Self::profiles, OmitEmpty<Profiles>>("localAiProfiles").defaulted().omit_when_none()
//     left out of the written object when the container is empty;
//   field<&Self::lists, ComputedDefault<Lists, &make_lists>>("lists").defaulted()
//     a missing key takes make_lists(), built only when the key is missing (the
//     struct's own member default stays cheap).

#include "lib/json/record.h"

namespace quillet::json {

template <class T>
struct OmitEmpty {};

template <class T>
struct Codec<OmitEmpty<T>> : Codec<T> {
  using storage = storage_t<T>;
};

template <class T>
inline constexpr TypeOps type_ops<OmitEmpty<T>>{
    &detail::OpsOf<OmitEmpty<T>>::read_value,
    &detail::OpsOf<OmitEmpty<T>>::read_text,
    &detail::OpsOf<OmitEmpty<T>>::write,
    &detail::OpsOf<OmitEmpty<T>>::to_value,
    &detail::OpsOf<OmitEmpty<T>>::assign,
    [](const void* p) { return static_cast<const storage_t<T>*>(p)->empty(); },
    &detail::OpsOf<OmitEmpty<T>>::set_none,
    &detail::OpsOf<OmitEmpty<T>>::record,
};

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
    &detail::OpsOf<ComputedDefault<T, Make>>::set_none,
    &detail::OpsOf<ComputedDefault<T, Make>>::record,
};

}  // namespace quillet::json
