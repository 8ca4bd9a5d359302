/*
 * Holds the table of load-time steps that a LoadTimeSequence is built from, along with two hooks
 * that hand over to the completion functions of their types.
 */
#include "bindings/python/module/LoadTimeSteps.hpp"

#include "bindings/python/collections/PyDict.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "bindings/python/types/WeakRefTypes.hpp"
#include "core/serialization/safe_buf_t.hpp"
#include "object_model/object/init/ObjectInitializer.hpp"
#include "object_model/value/StorageClass.hpp"

namespace kvl::python {

void prepareMemoExpiredRefType() { completeMemoExpiredRefType(); }
void prepareDictViewType() { completeDictViewType(); }

namespace {

// The order of the rows is the order of the steps. A row without a function has nothing to run
// here and merely keeps its place in the sequence.
const LoadTimeStep kSteps[] = {
    {"workspace holder", &PyWorkspace::startHolder},
    {"object initializer list", [] { object_model::ObjectInitializerManager::get(); }},
    {"object-id overflow"},
    {"MemoExpiredRef", &prepareMemoExpiredRefType},
    {"Settings failure handler"},
    {"DictView", &prepareDictViewType},
    {"safe_buf_t overflow", [] { safe_buf_t::defaultOnOverflow(); }},
    {"storage-class mapper", [] { object_model::StorageClassMapper::get(); }},
    {"ansi_char_table"},
};

}  // namespace

std::span<const LoadTimeStep> loadTimeSteps() { return kSteps; }

}  // namespace kvl::python
