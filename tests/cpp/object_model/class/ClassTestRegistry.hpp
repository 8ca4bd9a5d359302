// Test helper for the class suites: the class factory's part as the classes
// see it, and raw byte access to a fixture's records.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "object_model/class/Class.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::test {

using object_model::Class;
using object_model::ClassRegistry;

// The factory's part as the classes see it: classes by reference, opened
// once, committed and detached with the fixture (as the factory's hooks do:
// a record mapped before a commit is not written through after it).
class TestRegistry final : public ClassRegistry {
public:
  using Classes = std::map<std::uint32_t, std::shared_ptr<Class>>;

  explicit TestRegistry(swine_ptr<Fixture> fixture) : m_fixture(std::move(fixture)) {
    std::weak_ptr<Classes> classes = m_classes;
    m_fixture->addCommitHandler([classes](bool) {
      if (auto held = classes.lock()) {
        for (auto& [ref, c] : *held) c->commit();
      }
    });
    m_fixture->addDetachHandler([classes] {
      if (auto held = classes.lock()) {
        for (auto& [ref, c] : *held) c->detach();
      }
    });
  }

  std::shared_ptr<Class> getTypeByClassRef(std::uint32_t classRef) override {
    if (auto it = m_classes->find(classRef); it != m_classes->end()) return it->second;
    const auto range = m_fixture->getAllocator().getRange(2);
    auto opened = std::make_shared<Class>(m_fixture, range.first + classRef - 1, this);
    m_classes->emplace(classRef, opened);
    return opened;
  }
  void forAll(const std::function<void(Class&)>& visit) override {
    for (auto& [ref, c] : *m_classes) visit(*c);
  }

  std::shared_ptr<Class> create(const std::string& name, std::uint32_t flags = 0,
                                std::shared_ptr<Class> base = nullptr,
                                const std::optional<std::string>& module = std::string("pkg.mod"),
                                const std::vector<std::string>& initVars = {}) {
    auto c = std::make_shared<Class>(m_fixture, name, module, nullptr, nullptr, initVars, flags, std::move(base), this);
    c->incRef();  // the factory's reference
    m_classes->emplace(c->getClassRef(), c);
    return c;
  }
  std::shared_ptr<Class> open(std::uint64_t address) {
    return getTypeByClassRef(Class::classRef(address, {m_fixture->getAllocator().getRange(2).first, ~0ull}));
  }
  void clear() { m_classes->clear(); }

private:
  swine_ptr<Fixture> m_fixture;
  std::shared_ptr<Classes> m_classes = std::make_shared<Classes>();
};

inline std::vector<std::uint8_t> readBytes(Fixture& fixture, std::uint64_t address, std::size_t count) {
  MemLock lock = fixture.getPrefix().mapRange(address, count, AccessOptions::read);
  std::vector<std::uint8_t> bytes(count);
  std::memcpy(bytes.data(), lock.data(), count);
  return bytes;
}
inline void writeBytes(Fixture& fixture, std::uint64_t address, const std::vector<std::uint8_t>& bytes) {
  MemLock lock = fixture.getPrefix().mapRange(address, bytes.size(), AccessOptions::write);
  std::memcpy(lock.setDirty(), bytes.data(), bytes.size());
}
}  // namespace kvl::test
