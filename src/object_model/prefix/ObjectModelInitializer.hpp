// The object model of a prefix: the initializer the workspace runs for
// every fixture it opens or creates (views included), and the collector's
// operation table.
//
// A new prefix (read-only refused: InternalException "Cannot create a new
// fixture in read-only mode") gets, in this order: GC0, the class factory,
// the enum factory, a mutation log, the tag index, the predicate factory,
// the four handlers, and the catalogue entries of the tag index, class
// factory, enum factory and GC0. An existing prefix opens them from the
// catalogue (a view has no GC0) and, when opened read/write, collects what
// earlier uses left unreferenced (GC0::collect); read-only and view opens do
// not.
//
// Handlers, installed in this order:
//   commit(true)   tag index commit, class factory commit, enum factory commit
//   commit(false)  tag index clearPending (the fixture closes)
//   detach         tag index, class factory, enum factory
//   rollback       class factory, then tag index
//   flush          class factory, then tag index (flushBatches: nothing
//                  when no tag change waits)
//
// The collector's table is filled once per process, at the first run, with
// the rows of the persisted types that exist (classes, lists, tuples,
// enums, byte arrays, memo objects); nothing
// changes it afterwards. Classes and enums register their live instances
// through their collector hooks, installed at the same time, as are the
// class services of object initializers (FactoryClassServices.hpp).
//
// Every run also installs the member rows' hook that builds persistent sets
// and dicts from Python ones, hashed in their prefix (PrefixHashScope.hpp),
// unless one is installed.
//
// Every fixture, views included, also gets the table of kept pages its memo
// objects' str and bytes members are first read through
// (MemberRecordPages), after the rest, with a commit handler of its own
// that lets every page go at close.
//
// An exception leaves the fixture unusable; the workspace drops it.
//
// Thread safety: runs on the thread opening the prefix, under the API lock.
#pragma once

#include <functional>

#include "core/memory/address/swine_ptr.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::object_model {

using FixtureInitializer = std::function<void(swine_ptr<Fixture>& fixture, bool isNew, bool readOnly, bool isView)>;

// The initializer, for the workspace.
FixtureInitializer initializer();
void initializeFixture(swine_ptr<Fixture>& fixture, bool isNew, bool readOnly, bool isView);

// Fills the collector's table; does nothing after the first call.
void registerGC0Ops();
// The table's row index of classes and enums (registerGC0Ops first).
std::uint32_t getClassGC0OpIndex();
std::uint32_t getEnumGC0OpIndex();

// Installs the fixture handlers over the four singletons, in the order at
// the top (a template so that tests can pass doubles that record calls).
template <typename TagIndexT, typename ClassFactoryT, typename EnumFactoryT>
void installHandlers(Fixture& fixture, TagIndexT& tags, ClassFactoryT& classes, EnumFactoryT& enums) {
  fixture.addCommitHandler([&tags, &classes, &enums](bool inCommit) {
    if (!inCommit) {
      tags.clearPending();
      return;
    }
    tags.commit();
    classes.commit();
    enums.commit();
  });
  fixture.addDetachHandler([&tags, &classes, &enums] {
    tags.detach();
    classes.detach();
    enums.detach();
  });
  fixture.addRollbackHandler([&tags, &classes] {
    classes.rollback();
    tags.rollback();
  });
  fixture.addFlushHandler([&tags, &classes] {
    classes.flush();
    tags.flushBatches();
  });
}

}  // namespace kvl::object_model
