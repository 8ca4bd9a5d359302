// ImmutableObject: the in-memory side of one immutable memo instance. New,
// it stages its values in an ImmutableObjectInitializer (keyed by the
// object's address in memory) until materialize() writes them into one
// o_immutable_object record at a unique address of realm 1, which never
// changes afterwards; opened, it maps an existing record (checked whole).
//
// Intern classes store each distinct content once: materialize() first
// asks the class's content index for a stored equal content; when there is
// one the initializer is closed (its staged members released), nothing is
// written, the object stays unmaterialized and the stored instance's unique
// address comes back with existing = true. A written intern instance, and
// every embedded child of an intern class (its unique address is ((host
// address + offset) << 14) | host instance id), is queued for addition to
// its class's index; destroy queues their removal.
//
// Embedded children are written from the staged members of their own
// instances, which keep them: materialize() gives the record its own hold
// on what every child's fixed values refer to (one more object or
// collection reference; a copy of a record that belongs to its member
// alone), so the host never depends on how long those instances live, and
// destroy gives exactly those holds back.
//
// Embedded children: processEmbeddedObjects (run at materialization when
// the owning Python object is recorded) queues intern children, makes their
// views (through the installed EmbeddedViewMaker; without one no view is
// made) and gives each child the type tags of its class chain unless the
// class has no_default_tags; the record's type-tag byte and its tag-reference
// count both count them (the count starts at the type-tag byte, so only user
// tags and object references keep the record: o_immutable_object.hpp). destroy
// removes those tags again, releases the references held in the children's
// fixed values and in the host's own, and frees the record.
//
// Errors: InternalException "Initializer not found"; InputException "Too
// many base classes" (256 or more type tags); BadAddressException "Invalid
// embedded immutable object offset: <n>"; InternalException "Embedded
// object retrieval requires an initialized root language object" and
// "Embedded immutable type tag assignment requires an initialized root
// language object". A failure before the allocation leaves the object
// unmaterialized with its initializer open; one after it frees the record.
//
// Thread safety: none. Every call holds the API lock and the GIL, and the
// fixture lock as Object.hpp says.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/address/swine_ptr.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectRecord.hpp"
#include "object_model/value/MemberID.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::object_model {

class Class;
class ImmutableObjectInitializer;

// Makes the Python view of an embedded child (a new reference), given its
// host's Python object and the address of its field map. Installed by the
// Python layer (or a test); null: no views are made.
using EmbeddedViewMaker = PyObject* (*)(const swine_ptr<Fixture>& fixture, PyObject* root, std::uint64_t fieldMap);
void setEmbeddedViewMaker(EmbeddedViewMaker maker) noexcept;
// The view of the child whose field map is at `fieldMap` (new reference, or
// null without a maker); InternalException "Embedded object retrieval
// requires an initialized root language object" without a root.
PyObject* makeEmbeddedObjectView(const swine_ptr<Fixture>& fixture, PyObject* root, std::uint64_t fieldMap);

// Turns the Python object of an embedded child, in place, into a view of
// the bytes written for it (the field map at `offset` of the root's
// record). Installed by the Python layer; null: the objects stay as they
// are. Called by materialize() once the record is complete, with a hold on
// every child instance for the whole walk; a failure leaves that object as
// it was and must not throw.
using EmbeddedRebinder = void (*)(const swine_ptr<Fixture>& fixture, PyObject* root, std::uint64_t offset,
                                  PyObject* instance) noexcept;
void setEmbeddedRebinder(EmbeddedRebinder rebinder) noexcept;

// The member read of a field map (an embedded view's, or a host's): the
// tables first (a packed slot from its code; empty and deleted entries
// absent), then, for a full member, the extra pair of its key read with
// `root` as the root of views. New reference, or null (`deleted` set when
// the member is marked deleted).
PyObject* tryGetMember(const swine_ptr<Fixture>& fixture, PyObject* root, const std::byte* fieldMap,
                       const std::byte* limit, std::uint32_t index, std::uint32_t fidelity, AccessFlags access,
                       bool* deleted = nullptr);

// n below 256 as a byte; else InputException "Too many base classes".
std::uint8_t safeNumTypeTags(std::uint32_t n);

// The reference check for values stored into an intern class's instance:
// every memo object inside (lists, tuples, sets and dicts searched) must be
// immutable ("intern object reference must point to an immutable memo
// object") and of an intern class ("intern object reference must point to
// an intern memo class"); a not yet materialized one needs its initializer
// ("Non-materialized intern memo object has no initializer").
void validateInternMemoReference(const swine_ptr<Fixture>& fixture, PyObject* value);

class ImmutableObject final : public ObjectAnyBase {
public:
  using Record = v_object<o_object_record, 0, ObjectRecord::kRealm>;

  struct Materialized {
    std::uint64_t uniqueAddress = 0;
    bool existing = false;
  };

  // A new object of the class, its initializer registered.
  explicit ImmutableObject(std::shared_ptr<Class> cls);
  // The materialized object at `address`, its record checked whole.
  ImmutableObject(const swine_ptr<Fixture>& fixture, std::uint64_t address, std::shared_ptr<Class> hint = nullptr);
  ImmutableObject(const ImmutableObject&) = delete;
  ImmutableObject& operator=(const ImmutableObject&) = delete;
  ~ImmutableObject() override;

  bool isMaterialized() const noexcept { return !m_record.isNull(); }
  // The Python object wrapping this one (not owned), the root of its
  // children's views.
  void setLangObject(PyObject* object) noexcept { m_lang = object; }
  PyObject* getLangObject() const noexcept { return m_lang; }

  ImmutableObjectInitializer& initializer() const;
  // {0, false} when materialized already.
  Materialized materialize();
  static void failAfterAllocationForTest(bool fail) noexcept;

  std::uint64_t getAddress() const;
  std::uint64_t getUniqueAddress() const;
  swine_ptr<Fixture> getFixture() const;
  const std::shared_ptr<Class>& getClassPtr();

  // The record's bytes and their end (materialized objects).
  const std::byte* record() const;
  const std::byte* limit() const { return record() + m_size; }
  const std::byte* fieldMap() const { return record() + 13; }
  std::uint8_t getTypeTagCount() const { return std::to_integer<std::uint8_t>(record()[12]); }

  // Member reads (new reference, or null when the member holds no value;
  // `deleted` tells a deleted member apart). Materialized: the field map's
  // tables (packed slots decoded), then for a full member the extra pairs,
  // read with the recorded Python object as the root of views. Before
  // materialization: the staged values.
  PyObject* tryGetByName(const std::string& name, bool* deleted = nullptr);
  PyObject* tryGetByMemberID(const MemberID& id, bool* deleted = nullptr);

  // The address of the child's field map at `offset` of the record.
  std::uint64_t getEmbeddedObjectAtOffset(std::uint64_t offset) const;
  // Queues intern children, makes their views and tags them (see above);
  // the number of tags given.
  std::uint32_t processEmbeddedObjects(PyObject* root);

  // The EMBEDDED_OBJECT_REF member word of the child whose field map is at
  // `fieldMap` ((fieldMap << 14) | instance id), for a member in `target`:
  // the host gains an object reference. InputException "Embedded immutable
  // object references cannot cross prefixes" for another prefix.
  std::uint64_t createEmbeddedObjectRef(const swine_ptr<Fixture>& target, std::uint64_t fieldMap);

  // A tag reference (isTag) changes nothing on a record that does not
  // count its tags (written before they were counted: o_immutable_object.hpp);
  // one of an embedded child is counted on its host.
  void incRef(bool isTag);
  bool decRef(bool isTag);
  bool countsTags() const;
  std::uint64_t getRefCounts() const;
  // The layout of the host's field map: pos_vt and index_vt as in a mutable
  // record; no kv-index (members written inline sit in the extra pairs).
  // Empty before materialization.
  FieldLayout getFieldLayout() const;
  // A reader's prefix may take in a state in which the record was deleted
  // and its place given to other bytes: InputException "Invalid UUID or
  // object has been deleted" unless the allocation at the address is still
  // the record opened (same size, same unique address). Read-only prefixes
  // only: a writer's state never deletes an object held in memory.
  void requireStillStored() const;
  bool hasRefs() const;

  // Deletes the persisted object (see above); the handle is null after.
  void destroy();
  void detach();

  static std::uint32_t getGC0OpIndex();
  // The GC0 drop of a stored object by address, for either kind of memo
  // record (bit 15 of the instance word tells them apart).
  static void dropByAddress(swine_ptr<Fixture>& fixture, std::uint64_t address);
  // The release of an OBJECT_REF member referring to the stored object: the
  // live object's count drops (deleted when its last holder goes), or the
  // object is opened briefly and deleted when left unreferenced.
  static void releaseReference(const swine_ptr<Fixture>& fixture, std::uint64_t address);
  // The materialized or opened object of that address alive in the
  // process, or null.
  static ImmutableObject* findLive(const Fixture& fixture, std::uint64_t address);

private:
  void open(Fixture& fixture, std::uint64_t address);
  void registerWithCollector(Fixture& fixture, bool isNew);
  void unregister(bool noDrop);
  void invalidate() noexcept;
  // The collector let the object go and finds the stored object garbage.
  void dropLetGo() { destroy(); }
  const o_object_header& readHeader() const;
  o_object_header& writeHeader();
  // Calls visit(offset, child class) for every embedded child.
  template <typename F>
  void forEachChild(Fixture& fixture, F&& visit) const;
  void removeInternContents(Fixture& fixture);
  void removeChildTags(Fixture& fixture);
  void releaseMembers(const swine_ptr<Fixture>& fixture, Class& cls);

  Record m_record;
  std::uint64_t m_size = 0;
  std::uint64_t m_uniqueAddress = 0;  // when opened or written
  weak_swine_ptr<Fixture> m_fixture;
  std::shared_ptr<Class> m_class;
  PyObject* m_lang = nullptr;
  // Its entry among the live objects (LiveObjects.hpp).
  mutable LiveLink m_link;
  friend class LiveObjects<ImmutableObject>;
};

}  // namespace kvl::object_model
