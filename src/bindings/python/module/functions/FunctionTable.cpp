// The 89 functions of the module `kovrel`, in the order of the module's
// method table: name, entry function, calling convention, doc string, and
// how the entry locks:
//   kLocked    the API lock around the try-function (lockedEntry);
//   kGuarded   the mutation guard, then as kLocked (guardedEntry): every
//              function that allocates or changes persisted data;
//   kOwn       an order of locks of its own (commit, wait, close, sections);
//   kUnlocked  no API lock.
#include "bindings/python/module/functions/FunctionTable.hpp"

#include "bindings/python/collections/PyIndex.hpp"
#include "bindings/python/collections/PyList.hpp"
#include "bindings/python/collections/PySet.hpp"
#include "bindings/python/collections/PyWeakSet.hpp"
#include "bindings/python/collections/PyByteArray.hpp"
#include "bindings/python/collections/PyDict.hpp"
#include "bindings/python/collections/PyTuple.hpp"
#include "bindings/python/iter/PyJoinIterable.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"

#include "bindings/python/module/functions/AccessFunctions.hpp"
#include "bindings/python/module/memo/MemoFunctions.hpp"
#include "bindings/python/module/memo/MemoObjects.hpp"
#include "bindings/python/module/functions/ModuleFunctions.hpp"
#include "bindings/python/module/functions/ObjectFunctions.hpp"
#include "bindings/python/module/PyEnum.hpp"
#include "bindings/python/module/functions/QueryFunctions.hpp"
#include "bindings/python/module/SectionTypes.hpp"
#include "bindings/python/module/SnapshotType.hpp"
#include "bindings/python/module/functions/StatisticsFunctions.hpp"
#include "bindings/python/types/ObjectTags.hpp"
#include "bindings/python/types/TagObjects.hpp"
#include "bindings/python/types/WeakRefTypes.hpp"

namespace kvl::python {

namespace {

// F is deduced as the entry's whole function type, so one template takes all the signatures in the
// table: (self, args), (self, args, kwargs), and the fastcall forms with an argument array and a
// count, with or without a tuple of keyword names. The cast discards that signature, so the
// compiler no longer checks an entry against its flags. The flags beside each method(...) are then
// the only record of how the function must be called, and a changed parameter list needs its flags
// changed in the same edit.
template <typename F>
PyCFunction method(F* function) {
  // The step through void (*)() keeps compilers quiet that warn about casts between unlike
  // function types, since that type is accepted as a neutral one. The result may be stored but
  // must not be called as a plain PyCFunction unless that is the function's real type: the
  // interpreter casts it back according to the flags first. For example, METH_VARARGS |
  // METH_KEYWORDS on kvl_open makes it pass three arguments, while METH_VARARGS alone would leave
  // kwargs undefined.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

using Entry = FunctionRecord::Entry;

// clang-format off
const FunctionRecord kFunctions[kFunctionCount] = {
    {"_init", method(kvl_init), METH_VARARGS | METH_KEYWORDS, "Initialize kovrel workspace at a specific root path", Entry::kLocked},
    {"open", method(kvl_open), METH_VARARGS | METH_KEYWORDS, "Open or create a prefix for read or read/write", Entry::kLocked},
    {"close", method(kvl_close), METH_VARARGS, nullptr, Entry::kOwn},
    {"drop", method(kvl_drop), METH_VARARGS, "Drop prefix (if exists)", Entry::kLocked},
    {"commit", method(kvl_commit), METH_VARARGS, "Commit data to disk / persistent storage", Entry::kOwn},
    {"fetch", method(kvl_fetch), METH_VARARGS | METH_KEYWORDS, "Retrieve kovrel object instance by its UUID or type (in case of a singleton)", Entry::kLocked},
    {"exists", method(kvl_exists), METH_VARARGS | METH_KEYWORDS, "Check if a specific UUID points to a valid kovrel object instance or if singleton of a given type exists", Entry::kLocked},
    {"_check_interned", method(kvl_check_interned), METH_VARARGS, "Check if a UUID is present in an intern ContentIndex", Entry::kLocked},
    {"delete", method(kvl_delete), METH_VARARGS, "Delete kovrel object and the corresponding Python instance", Entry::kGuarded},
    {"get_type_info", method(kvl_get_type_info), METH_VARARGS, "Get kovrel type information", Entry::kLocked},
    {"uuid", method(kvl_uuid), METH_FASTCALL, "Get unique object ID", Entry::kLocked},
    {"clear_cache", method(kvl_clear_cache), METH_NOARGS, "Clear kovrel cache", Entry::kLocked},
    {"list", method(kvl_list), METH_FASTCALL, "Create a new kovrel list instance", Entry::kGuarded},
    {"index", method(kvl_index), METH_FASTCALL, "Create a new kovrel index instance", Entry::kGuarded},
    {"tuple", method(kvl_tuple), METH_FASTCALL, "Create a new kovrel tuple instance", Entry::kGuarded},
    {"set", method(kvl_set), METH_FASTCALL, "Create a new kovrel set instance", Entry::kGuarded},
    {"weak_set", method(kvl_weak_set), METH_FASTCALL, "Create a new kovrel weak set instance", Entry::kGuarded},
    {"dict", method(kvl_dict), METH_VARARGS | METH_KEYWORDS, "Create a new kovrel dict instance", Entry::kGuarded},
    {"bytearray", method(kvl_bytearray), METH_FASTCALL, "Create a new kovrel bytearray instance", Entry::kGuarded},
    {"tags", method(kvl_tags), METH_FASTCALL | METH_KEYWORDS, nullptr, Entry::kGuarded},
    {"find", method(kvl_find), METH_VARARGS | METH_KEYWORDS, "Find memo instances by tags with optional filtering", Entry::kLocked},
    {"predicate", method(kvl_predicate), METH_VARARGS | METH_KEYWORDS, "Build a non-iterable predicate query for composing filters", Entry::kLocked},
    {"join", method(kvl_join), METH_VARARGS | METH_KEYWORDS, "Join memo collections by common tags with optional filtering", Entry::kLocked},
    {"refresh", method(kvl_refresh), METH_VARARGS, nullptr, Entry::kLocked},
    {"get_state_num", method(kvl_get_state_num), METH_VARARGS | METH_KEYWORDS, nullptr, Entry::kLocked},
    {"get_prefix_stats", method(kvl_get_prefix_stats), METH_VARARGS | METH_KEYWORDS, "Retrieve prefix specific statistics", Entry::kLocked},
    {"get_type_stats", method(kvl_get_type_stats), METH_VARARGS | METH_KEYWORDS, "Retrieve memo type statistics", Entry::kLocked},
    {"snapshot", method(kvl_snapshot), METH_VARARGS | METH_KEYWORDS, "Get snapshot of kovrel state", Entry::kLocked},
    {"get_snapshot_of", method(kvl_get_snapshot_of), METH_FASTCALL, "Get snapshot associated with a specific object", Entry::kUnlocked},
    {"begin_atomic", method(kvl_begin_atomic), METH_FASTCALL, "Opens a new atomic operation's context", Entry::kOwn},
    {"begin_async_atomic", method(kvl_begin_async_atomic), METH_FASTCALL, "Opens a new async atomic operation's context", Entry::kOwn},
    {"_in_async_task", method(kvl_in_async_task), METH_FASTCALL, "Returns whether the current execution is an asyncio task", Entry::kUnlocked},
    {"begin_locked", method(kvl_begin_locked), METH_FASTCALL, "Enter a new locked section", Entry::kOwn},
    {"begin_read_only", method(kvl_begin_read_only), METH_FASTCALL, "Enter a new read-only section", Entry::kOwn},
    {"_in_read_only", method(kvl_in_read_only), METH_FASTCALL, "Returns whether the current execution is in a read-only section", Entry::kUnlocked},
    {"describe", method(kvl_describe), METH_VARARGS, "Get kovrel object's description", Entry::kLocked},
    {"rename_field", method(kvl_rename_field), METH_VARARGS | METH_KEYWORDS, nullptr, Entry::kGuarded},
    {"_init_data_masking", method(kvl_init_data_masking), METH_VARARGS | METH_KEYWORDS, "Initialize data masking for specific prefixes", Entry::kLocked},
    {"_init_data_filter", method(kvl_init_data_filter), METH_VARARGS | METH_KEYWORDS, "Initialize data filtering for specific prefixes", Entry::kLocked},
    {"set_field_access", method(kvl_set_field_access), METH_VARARGS, "Set protected field access masks for a memo class", Entry::kGuarded},
    {"get_field_access", method(kvl_get_field_access), METH_VARARGS, "Get protected field access masks for a memo class and account", Entry::kLocked},
    {"reset_protect_fields", method(kvl_reset_protect_fields), METH_VARARGS, "Clear the persisted protected-fields flag for a memo class", Entry::kGuarded},
    {"is_singleton", method(kvl_is_singleton), METH_VARARGS, "Check if a specific instance is a kovrel singleton", Entry::kLocked},
    {"getrefcount", method(kvl_getrefcount), METH_VARARGS, "Get kovrel ref counts", Entry::kLocked},
    {"no", method(kvl_no), METH_FASTCALL, "Tag negation function", Entry::kLocked},
    {"build_flags", method(kvl_build_flags), METH_NOARGS, "Retrieve kovrel library build flags", Entry::kLocked},
    {"serialize", method(kvl_serialize), METH_FASTCALL, "Serialize kovrel serializable instance", Entry::kLocked},
    {"deserialize", method(kvl_deserialize), METH_FASTCALL, nullptr, Entry::kLocked},
    {"is_enum_value", method(kvl_is_enum_value), METH_FASTCALL, "Check if parameter represents a kovrel enum value", Entry::kLocked},
    {"split_by", method(kvl_split_by), METH_VARARGS | METH_KEYWORDS, "Split query iterator by a given criteria", Entry::kLocked},
    {"filter", method(kvl_filter), METH_VARARGS | METH_KEYWORDS, "Filter with a Python callable", Entry::kLocked},
    {"set_prefix", method(kvl_set_prefix), METH_VARARGS | METH_KEYWORDS, "Allows dynamically specifying object's prefix during initialization", Entry::kGuarded},
    {"get_slab_metrics", method(kvl_get_slab_metrics), METH_NOARGS, "Retrieve slab metrics of the current prefix", Entry::kLocked},
    {"set_cache_size", method(kvl_set_cache_size), METH_VARARGS, "Update kovrel cache size with immediate effect", Entry::kLocked},
    {"get_cache_stats", method(kvl_get_cache_stats), METH_NOARGS, "Retrieve kovrel cache statistics", Entry::kLocked},
    {"get_lang_cache_stats", method(kvl_get_lang_cache_stats), METH_NOARGS, "Retrieve kovrel language cache statistics", Entry::kLocked},
    {"get_storage_stats", method(kvl_get_storage_stats), METH_VARARGS | METH_KEYWORDS, "Retrieve kovrel storage utilization statistics for a specific prefix", Entry::kLocked},
    {"get_attributes", method(kvl_get_attributes), METH_VARARGS, "Get attributes of a memo type", Entry::kLocked},
    {"getattr_as", method(kvl_getattr_as), METH_FASTCALL, "Get memo member cast to a user defined type - e.g. MemoBase", Entry::kLocked},
    {"get_address", method(kvl_get_address), METH_FASTCALL, "Get kovrel object's address", Entry::kLocked},
    {"get_type", method(kvl_get_type), METH_FASTCALL, "For a given kovrel instance, get associated Python type", Entry::kLocked},
    {"load", method(kvl_load), METH_VARARGS | METH_KEYWORDS, "Load the entire instance graph from kovrel to memory and return as the closest native Python type", Entry::kLocked},
    {"load_all", method(kvl_load_all), METH_VARARGS | METH_KEYWORDS, "Load the entire instance graph to memory without calling an overloaded __load__ method of the top level object", Entry::kLocked},
    {"hash", method(kvl_hash), METH_FASTCALL, "Returns hash of python or kvl object", Entry::kLocked},
    {"as_tag", method(kvl_as_tag), METH_FASTCALL, "Returns tag of a @kvl.memo object", Entry::kLocked},
    {"materialized", method(kvl_materialized), METH_FASTCALL, "Returns a materialized version of a @kvl.memo object", Entry::kGuarded},
    {"is_memo", method(kvl_is_memo), METH_FASTCALL, "Checks if passed object is memo type", Entry::kLocked},
    {"is_enum", method(kvl_is_enum), METH_FASTCALL, "Checks if passed object is a kvl enum value", Entry::kLocked},
    {"wait", method(kvl_wait), METH_VARARGS | METH_KEYWORDS, "Wait for desired prefix state number", Entry::kOwn},
    {"find_singleton", method(kvl_find_singleton), METH_VARARGS | METH_KEYWORDS, "Try retrieving an existing singleton, possibly from a given prefix", Entry::kLocked},
    {"weak_proxy", method(kvl_weak_proxy), METH_FASTCALL, "Construct weak proxy from a kvl object", Entry::kLocked},
    {"expired", method(kvl_expired), METH_FASTCALL, "Check if the weak reference has expired", Entry::kLocked},
    {"get_config", method(kvl_get_config), METH_NOARGS, "Get kovrel configuration, as passed to 'init' function", Entry::kLocked},
    {"assign", method(kvl_assign), METH_VARARGS | METH_KEYWORDS, "Assign multiple attributes in a single operation (non-atomic)", Entry::kGuarded},
    {"touch", method(kvl_touch), METH_FASTCALL, "Mark object to appear as modified in the current transaction (without actually modifying it)", Entry::kGuarded},
    {"get_schema", method(kvl_get_schema), METH_FASTCALL, "Get deduced schema of a memo object", Entry::kLocked},
    {"copy_prefix", method(kvl_copy_prefix), METH_VARARGS | METH_KEYWORDS, "Copy entire prefix contents to make a backup or clone", Entry::kLocked},
    {"_wrap_memo_type", method(kvl_wrap_memo_type), METH_VARARGS | METH_KEYWORDS, "Wraps a memo type for use with kovrel", Entry::kLocked},
    {"_get_prefixes", method(kvl_get_prefixes), METH_NOARGS, "Get the list of prefixes accessible from the current context", Entry::kLocked},
    {"_get_mutable_prefixes", method(kvl_get_mutable_prefixes), METH_NOARGS, "Get the list of prefixes opened with write access", Entry::kLocked},
    {"_get_memo_class", method(kvl_get_memo_class), METH_FASTCALL, "Get memo meta-class information for a given instance", Entry::kUnlocked},
    {"_get_memo_classes", method(kvl_get_memo_classes), METH_VARARGS | METH_KEYWORDS, "Get the list of memo classes from a specific prefix", Entry::kLocked},
    {"_get_prefix_of", method(kvl_get_prefix_of), METH_VARARGS, "Get prefix name of a specific kovrel object instance", Entry::kLocked},
    {"_get_current_prefix", method(kvl_get_current_prefix), METH_VARARGS, "Get current prefix name & UUID as tuple", Entry::kLocked},
    {"_make_enum", method(kvl_make_enum), METH_VARARGS | METH_KEYWORDS, "Define new or retrieve existing Enum type", Entry::kGuarded},
    {"_compare", method(kvl_compare), METH_VARARGS | METH_KEYWORDS, "Binary-compare (shallow) 2 kovrel objects with optional tags' assignments check", Entry::kUnlocked},
    {"_async_wait", method(kvl_async_wait), METH_VARARGS | METH_KEYWORDS, "Get notified about state number being reached", Entry::kLocked},
    {"_select_mod_candidates", method(kvl_select_mod_candidates), METH_VARARGS | METH_KEYWORDS, "Filter to return only objects which could potentially be modified within a specific scope", Entry::kLocked},
    {"_split_by_snapshots", method(kvl_split_by_snapshots), METH_FASTCALL, "Splits a given query to produce results from the 2 given snapshots (as a tuple)", Entry::kLocked},
};
// clang-format on


}  // namespace

// Gives the raw records, the one place where the Entry value of a function can be read, because
// the interpreter's table has no field for it. Unlike the array of moduleMethods, this one has no
// terminating record, so a caller must stop at kFunctionCount and not look for a null name. Record
// i describes the same function as slot i of moduleMethods. The records are const and live as long
// as the program; nothing is handed over to the caller.
const FunctionRecord* functionRecords() noexcept { return kFunctions; }

// Builds the table in the form the interpreter reads, from the same records that functionRecords
// exposes, so a function is added or changed in kFunctions only. The array is static because the
// function objects Python creates from it keep pointers to their PyMethodDef entries, so it must
// outlive them. It is not const because the C API takes a plain PyMethodDef pointer. Its extra
// last slot stays zeroed by the = {} initialiser, and the null name there is what ends the
// interpreter's scan.
PyMethodDef* moduleMethods() {
  // The records and an empty terminating record, filled on first use.
  static PyMethodDef methods[kFunctionCount + 1] = {};
  // The initialiser of a function-level static runs once, and a second thread arriving meanwhile
  // waits for it, so no caller gets a half-filled table and no lock is needed here. Later calls
  // skip the loop, which matters because rewriting entries already in use by function objects
  // would be a data race. The lambda captures nothing: methods and kFunctions both have static
  // storage and can be named directly.
  static const bool filled = [] {
    // The bound is the number of records, one less than the length of methods. With 89 records, i
    // runs from 0 (_init) to 88 (_split_by_snapshots), and slot 89 is left as the terminator.
    // Running one step further would read past kFunctions and overwrite the end mark.
    for (std::size_t i = 0; i < kFunctionCount; ++i) {
      // Taken by reference, as the record is only read. The name and doc pointers copied from it
      // below point to string literals, so they stay valid for the whole run without copying any
      // text.
      const FunctionRecord& r = kFunctions[i];
      // The values are positional and must follow the field order of PyMethodDef: name, function,
      // flags, doc. The record's Entry value is dropped here, so changing it in the table has no
      // effect on what the interpreter sees; it calls the entry function directly either way. A
      // null doc, as for close or refresh, is allowed and shows up in Python as a __doc__ of None.
      // A null name is not, since it would end the table at that slot and hide every function
      // after it.
      methods[i] = PyMethodDef{r.name, r.function, r.flags, r.doc};
    }
    // The value carries no information: a static needs an initialiser, and returning something
    // lets the loop serve as one. Since filled is never read, the cast to void after the lambda
    // keeps the compiler from reporting an unused variable.
    return true;
  }();
  (void)filled;
  // Each call returns the same address, with the table complete by this point. The caller must not
  // free it, and a change made through the pointer would be seen by every other user of the table.
  // No length goes with it, so readers depend on the zeroed last slot.
  return methods;
}

}  // namespace kvl::python
