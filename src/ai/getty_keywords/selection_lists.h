#pragma once
// The keyword lists of the two selection stages of a Getty keyword run, derived
// from a file's keywords and its candidates. Keywords compare by their Unicode
// lower-case form.

#include <initializer_list>
#include <string>
#include <vector>

#include "ai/getty_keywords/source_item.h"

namespace quillet::ai::getty_keywords {

// The lists in order, each entry trimmed; empty entries and entries whose
// lower-case form was already taken are dropped (the first spelling wins).
std::vector<std::string> merge_keyword_lists(std::initializer_list<const std::vector<std::string>*> lists);
std::vector<std::string> merge_keyword_lists(const std::vector<std::string>& list);

// The list merged, entries found in the reference first (in the order of their
// first place there), then the others in their own order.
std::vector<std::string> order_by_reference(const std::vector<std::string>& list,
                                            const std::vector<std::string>& reference);

// Headings whose trimmed word is not a keyword, keeping only their terms that are
// not keywords; headings left without terms are dropped.
std::vector<Heading> open_headings(const std::vector<Heading>& headings, const std::vector<std::string>& keywords);

// Every term of the headings once (exact comparison), in order.
std::vector<std::string> distinct_heading_terms(const std::vector<Heading>& headings);

// The suggestions merged, without those among the keywords.
std::vector<std::string> suggestions_excluding(const std::vector<std::string>& suggestions,
                                               const std::vector<std::string>& keywords);

// The entries of the list that are not among the keywords, in order.
std::vector<std::string> remove_listed_keywords(const std::vector<std::string>& list,
                                                const std::vector<std::string>& keywords);

// The common keywords without blank entries when one of them is not blank, else
// the keywords of the "getty" set as they are.
std::vector<std::string> source_keywords(const std::vector<std::string>& common,
                                         const std::vector<std::string>& set_keywords);

}  // namespace quillet::ai::getty_keywords
