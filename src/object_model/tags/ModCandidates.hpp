// Modification candidates: a query narrowed to the objects that may have
// been changed between two states of their prefix, found from the
// data-page change log alone (no object and no data page is read). An
// object is a candidate when the page holding its address was written by a
// commit in the range, so every object sharing such a page is one too,
// changed or not; and a change that wrote none of the object's address
// pages (its later pages, its member index, a collection it holds) is
// missed.
//
// The narrowed query has no serialized form: serializing it, its query
// UUID and its signature fail with std::runtime_error "Not implemented".
#pragma once

#include <cstdint>
#include <memory>

#include "core/collections/full_text/FT_Iterator.hpp"

namespace kvl {
class BaseStorage;
}

namespace kvl::object_model {

// `query` (begun, direction -1, taken over) AND-ed with the addresses on
// the pages written by the commits of states [from, to] (from <= to), in
// pages of 2^pageShift bytes; null when nothing can match. The storage's
// errors: IOException "BDevStorage::fetchChangeLogs: dp-changelog is
// modified and needs to be flushed first", "Operation not supported:
// fetchChangeLog".
std::unique_ptr<FT_Iterator> selectModCandidates(std::unique_ptr<FT_Iterator> query, BaseStorage& storage,
                                                 std::uint32_t pageShift, std::uint32_t from, std::uint32_t to);

}  // namespace kvl::object_model
