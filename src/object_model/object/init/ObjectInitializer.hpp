// Object initializers: the staged state of a memo instance between its
// creation in Python and its materialization (the class, the target
// fixture, the member values its __init__ assigns, the tag and object
// references it gets before it exists), and the process-wide manager that
// keeps them pooled.
//
// ObjectInitializerManager: pool entries [0, active) are live initializers,
// [active, constructed) closed ones kept for reuse with their reserved
// storage; the most recently looked-up one sits at position 0. Creating and
// closing objects allocates nothing once the pool has grown to the number of
// objects alive at once.
//
// Stage keys: low 32 bits the member's key ((index - 1) >> 6), high 32 bits
// its slot ((index - 1) & 63). A packed member (PACK_2) stages its 3-bit
// group with mask 7 << 3s; a full one with mask 0.
//
// Members staged hold what they refer to (a record, an object reference):
// a value replaced by a newer one of its key, removed, or still staged when
// an unmaterialized initializer closes is released through the storage
// class's release row (unrefMember) in the target fixture. After the image
// took the members, markMaterialized stops the close from releasing them.
//
// The class: held by shared pointer, or made on first need by the class
// maker in the target fixture. What the initializer needs of classes and
// their factory (a class's fixture and class ref; the class of the same
// Python type in another fixture through that fixture's class factory, and
// whether it holds a singleton) goes through InitializerClassServices, which
// the class layer installs once it exists; until then a class's fixture is
// unknown (members are released only through a fixture set by set_prefix)
// and set_prefix cannot move a made class (InternalException "ObjectInitializer:
// class services are not installed").
//
// Errors: InternalException "Initializer not found", "ObjectInitializer:
// Unable to initialize type because Fixture not set", "ObjectInitializer:
// ref-count overflow"; InputException "set_prefix failed: must be called
// before initializing any object members".
//
// Thread safety: none; every call holds the API lock and, where Python
// values are touched, the GIL.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/memory/address/swine_ptr.hpp"
#include "object_model/object/init/StagedMemberSet.hpp"
#include "object_model/object/init/XValueVector.hpp"
#include "object_model/object/o_immutable_object.hpp"
#include "object_model/object/o_object.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::object_model {

class Class;
class ObjectAnyBase;
class ObjectInitializerManager;

using ClassMaker = std::function<std::shared_ptr<Class>(const swine_ptr<Fixture>&)>;

class InitializerClassServices {
public:
  // The class of the same Python type as `cls` in `target`, got or created
  // through target's class factory, and whether it holds a singleton.
  struct Rebound {
    std::shared_ptr<Class> cls;
    bool hasSingleton = false;
  };

  virtual ~InitializerClassServices() = default;
  virtual swine_ptr<Fixture> fixtureOf(const Class& cls) const = 0;
  virtual Rebound classIn(const std::shared_ptr<Class>& cls, const swine_ptr<Fixture>& target) const = 0;
  // The class ref an image stores for the class (its record relative to the
  // class realm, plus 1).
  virtual std::uint32_t classRefOf(const Class& cls) const = 0;
  // Releases what a staged member holds; unrefMember by default.
  virtual void release(const swine_ptr<Fixture>& fixture, StorageClass storageClass, std::uint64_t value) const;
};
// Installs the services (null removes them); they must outlive every use.
void setInitializerClassServices(const InitializerClassServices* services) noexcept;

class ObjectInitializer {
public:
  static constexpr std::uint32_t kMaxRefCount = 0xFFFFFFFF;

  ObjectInitializer(ObjectInitializerManager& manager, std::uint32_t slot, ObjectAnyBase* owner,
                    std::shared_ptr<Class> cls, ClassMaker maker);
  ObjectInitializer(const ObjectInitializer&) = delete;
  ObjectInitializer& operator=(const ObjectInitializer&) = delete;
  virtual ~ObjectInitializer();

  virtual void set(std::uint64_t stageKey, std::uint8_t storageClass, std::uint64_t value, std::uint64_t mask);
  virtual bool remove(std::uint64_t stageKey, std::uint64_t mask);
  virtual bool empty() const noexcept;

  // The newest value of the stage key's member (a packed row merged), when
  // the stage key is marked.
  bool tryGetMember(std::uint64_t stageKey, std::uint8_t& storageClass, std::uint64_t& value) const;
  void incRef(bool isTag);
  // Tag references in the low 32 bits, object references in the high ones.
  std::uint64_t getRefCounts() const noexcept { return std::uint64_t{m_objectRefs} << 32 | m_tagRefs; }

  const std::shared_ptr<Class>& getClassPtr();
  Class* getClass() { return getClassPtr().get(); }
  swine_ptr<Fixture> getFixture();
  // set_prefix: false (nothing changed) when the class's twin in the target
  // holds a singleton.
  bool trySetFixture(const swine_ptr<Fixture>& fixture);

  // Compacts the staged values and splits them for the image. The spans
  // stay valid until the next change.
  ObjectTables collect();
  // The image now holds the staged members: closing releases none.
  void markMaterialized() noexcept { m_materialized = true; }
  void close();

  bool isClosed() const noexcept { return m_closed; }
  ObjectAnyBase* getOwner() const noexcept { return m_owner; }
  std::uint32_t getSlot() const noexcept { return m_slot; }
  // The compacted staged values (sorted, one per key).
  std::span<const XValue> stagedValues();

protected:
  friend class ObjectInitializerManager;
  // Back into service for a new owner (the storage kept).
  virtual void reset(ObjectAnyBase* owner, std::shared_ptr<Class> cls, ClassMaker maker);
  // Closing: what the initializer holds is released and cleared.
  virtual void clearOnClose();
  void releaseDropped();
  void releaseMember(const XValue& item);
  swine_ptr<Fixture> fixtureForRelease() const;

  ObjectInitializerManager& m_manager;
  std::uint32_t m_slot;
  bool m_closed = false;
  bool m_materialized = false;
  ObjectAnyBase* m_owner;
  std::shared_ptr<Class> m_class;
  XValueVector m_values;
  StagedMemberSet m_members;
  std::uint32_t m_tagRefs = 0;
  std::uint32_t m_objectRefs = 0;
  swine_ptr<Fixture> m_fixture;
  ClassMaker m_maker;
  std::vector<XValue> m_dropped;
  std::vector<XValue> m_releasing;
};

class ImmutableObjectInitializer : public ObjectInitializer {
public:
  struct PyEntry {
    std::uint64_t stageKey;
    std::uint8_t kind;  // a StorageClass; 31 without object: tombstone
    PyObject* object;   // owned reference, or null
  };

  using ObjectInitializer::ObjectInitializer;
  ~ImmutableObjectInitializer() override;

  void set(std::uint64_t stageKey, std::uint8_t storageClass, std::uint64_t value, std::uint64_t mask) override;
  bool remove(std::uint64_t stageKey, std::uint64_t mask) override;
  bool empty() const noexcept override;

  // Plain kinds are staged as values; the others keep the Python object
  // (a new reference) for the image to embed or store.
  void setPyValue(std::uint64_t stageKey, std::uint8_t kind, std::uint64_t value, PyObject* object,
                  std::uint64_t mask);
  // New reference to the newest object of the stage key, or null.
  PyObject* getPyValue(std::uint64_t stageKey) const;
  // Sorted by stage key, the newest entry of each, tombstones dropped.
  std::span<const PyEntry> getPyValues();
  // The content of the immutable image (fixed values and staged objects).
  ImmutableContent content();
  // The content with the class ref of the class (InitializerClassServices),
  // as an embedding host asks for it (o_immutable_object.hpp).
  EmbeddedSource embeddedSource();

protected:
  void clearOnClose() override;

private:
  void appendTombstone(std::uint64_t stageKey);
  void releasePyValues() noexcept;

  std::vector<PyEntry> m_pyValues;
  std::vector<PyEntry> m_pyScratch;
  std::vector<StagedValue> m_staged;
  bool m_sorted = true;
};

class ObjectInitializerManager {
public:
  ObjectInitializerManager() = default;
  ObjectInitializerManager(const ObjectInitializerManager&) = delete;
  ObjectInitializerManager& operator=(const ObjectInitializerManager&) = delete;
  ~ObjectInitializerManager();

  // The process-wide manager.
  static ObjectInitializerManager& get();

  ObjectInitializer& addInitializer(ObjectAnyBase* owner, std::shared_ptr<Class> cls);
  ObjectInitializer& addInitializer(ObjectAnyBase* owner, ClassMaker maker);
  ImmutableObjectInitializer& addImmutableInitializer(ObjectAnyBase* owner, std::shared_ptr<Class> cls);
  ImmutableObjectInitializer& addImmutableInitializer(ObjectAnyBase* owner, ClassMaker maker);

  ObjectInitializer* tryGetInitializer(ObjectAnyBase* owner);
  ObjectInitializer& getInitializer(ObjectAnyBase* owner);
  void closeAt(std::uint32_t slot);

  std::uint32_t activeCount() const noexcept { return m_active; }
  std::uint32_t constructedCount() const noexcept { return m_constructed; }
  // Initializers constructed over the manager's life (tests of the pool).
  std::uint64_t constructions() const noexcept { return m_constructions; }

private:
  template <typename T>
  T& add(ObjectAnyBase* owner, std::shared_ptr<Class> cls, ClassMaker maker);
  void swapSlots(std::uint32_t a, std::uint32_t b) noexcept;

  std::vector<ObjectInitializer*> m_pool;
  std::uint32_t m_active = 0;
  std::uint32_t m_constructed = 0;
  std::uint64_t m_constructions = 0;
};

}  // namespace kvl::object_model
