/*
 * Defines the field and variant tables for the types declared in sample_records.h. Each entry ties
 * a member to its JSON name, and the options chained to it say what happens when the member is
 * missing on reading or empty on writing. The order of entries matters: it is the order of the
 * array form, of written members and of names in error messages.
 */
#include "sample_records.h"

#include "lib/json/record.h"

namespace quillet::json_samples {

// The member has a trailing underscore because `auto` is a C++ keyword; the JSON name has none.
QUILLET_JSON_RECORD_DEFINE(FieldSlot,
    field<&Self::auto_>("auto"),
    field<&Self::value>("value"));

QUILLET_JSON_RECORD_DEFINE(StopList,
    field<&Self::id>("id"),
    field<&Self::name>("name"),
    field<&Self::words>("words"));

// The optional e has no default and comes after c and d, so the array form cannot be cut short
// before it.
QUILLET_JSON_RECORD_DEFINE(Trailing,
    field<&Self::a>("a"),
    field<&Self::b>("b"),
    field<&Self::c>("c").defaulted(),
    field<&Self::d>("d").defaulted(),
    field<&Self::e>("e"));

QUILLET_JSON_RECORD_DEFINE(RunOptions,
    field<&Self::id>("id"),
    field<&Self::dry>("dry").defaulted(),
    field<&Self::label>("label").defaulted());

QUILLET_JSON_RECORD_DEFINE(RuleSettings,
    field<&Self::limit>("limit"));

QUILLET_JSON_ENUM_DEFINE(BatchTextMode,
    {keep, "keep"}, {replace, "replace"}, {append, "append"}, {prepend, "prepend"},
    {findReplace, "findReplace"});

QUILLET_JSON_ENUM_DEFINE(CleanupAction,
    {keep, "keep"}, {backup, "backup"}, {remove, "delete"});

QUILLET_JSON_ENUM_DEFINE(Pair, {left, "left"}, {right, "right"});

// Fields with a second type are read under that type's rules, so errors for `total` and `limit`
// say usize although the members are uint64_t.
QUILLET_JSON_RECORD_DEFINE(Mixed,
    field<&Self::note>("note"),
    field<&Self::hidden>("hidden").omit_when_none(),
    field<&Self::enabled>("enabled").defaulted(),
    field<&Self::total, json::Usize>("total").defaulted(),
    field<&Self::small>("small").defaulted(),
    field<&Self::big>("big").defaulted(),
    field<&Self::ratio>("ratio").defaulted(),
    field<&Self::scale>("scale").defaulted(),
    field<&Self::file>("file").defaulted(),
    field<&Self::ports>("ports").defaulted(),
    field<&Self::weights>("weights").defaulted(),
    field<&Self::raw>("raw").defaulted(),
    field<&Self::mode>("mode").defaulted(),
    field<&Self::slot>("slot"),
    field<&Self::lists>("lists").defaulted(),
    field<&Self::limit, std::optional<json::Usize>>("limit"));

QUILLET_JSON_RECORD_DEFINE_WITH(StrictId, record_options().strict(),
    field<&Self::id>("id"));

QUILLET_JSON_RECORD_DEFINE_WITH(StrictTriple, record_options().strict(),
    field<&Self::a>("a"), field<&Self::b>("b"), field<&Self::c>("c"));

QUILLET_JSON_RECORD_DEFINE_WITH(NoFields, record_options().strict());

// Strict, so a key that matches only in part is an error rather than skipped as unknown.
QUILLET_JSON_RECORD_DEFINE_WITH(KeyLengths, record_options().strict(),
    field<&Self::k1>("k"),
    field<&Self::k3>("abc"),
    field<&Self::k4>("abcd"),
    field<&Self::k7>("abcdefg"),
    field<&Self::k8>("abcdefgh"),
    field<&Self::k16>("abcdefghijklmnop"),
    field<&Self::k17>("abcdefghijklmnopq"));

QUILLET_JSON_RECORD_DEFINE(Common,
    field<&Self::name>("name"),
    field<&Self::size>("size").omit_when_none());

// The entries of Common are read and written at this place, between `id` and `flag`, without a key
// of their own.
QUILLET_JSON_RECORD_DEFINE(WithCommon,
    field<&Self::id>("id"),
    inline_record<&Self::common>(),
    field<&Self::flag>("flag").defaulted());

QUILLET_JSON_RECORD_DEFINE(SparseInner,
    field<&Self::size>("size").omit_when_none(),
    field<&Self::tags>("tags").defaulted().omit_when_empty());

// The inner record is left out when its own options leave it nothing to write.
QUILLET_JSON_RECORD_DEFINE(Sparse,
    field<&Self::text>("text").defaulted().omit_when_empty(),
    field<&Self::flag>("flag").defaulted().omit_when_empty(),
    field<&Self::list>("list").defaulted().omit_when_empty(),
    field<&Self::map>("map").defaulted().omit_when_empty(),
    field<&Self::raw>("raw").defaulted().omit_when_empty(),
    field<&Self::count>("count").omit_when_empty(),
    field<&Self::inner>("inner").defaulted().omit_when_empty(),
    field<&Self::always>("always").defaulted().omit_when_empty());

// The default option on the record covers all its fields, so none of them needs its own.
QUILLET_JSON_RECORD_DEFINE_WITH(Preferences, record_options().defaulted(),
    field<&Self::theme>("theme"),
    field<&Self::zoom>("zoom"),
    field<&Self::recent>("recent"));

}  // namespace quillet::json_samples
