// The module's fixture hooks: every prefix the workspace opens gets its
// object model; reopening binds the registered memo types to their classes;
// a view's fixture has no collector and takes the head's type bindings.
#include <gtest/gtest.h>

#include <string>

#include "bindings/python/MemoStandIns.hpp"
#include "bindings/python/PyScope.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/prefix/ObjectCatalogue.hpp"
#include "support/TempDir.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"
#include "workspace/WorkspaceView.hpp"

namespace kvl::python {
namespace {

using object_model::getClassFactory;

swine_ptr<Fixture> openPrefix(const char* name, AccessType access) {
  return PyWorkspace::getFixture(PrefixName(name), access, false, std::nullopt, nullptr, std::nullopt, std::nullopt);
}

TEST(FixtureHooks, PrefixesGetTheirObjectModelAndViewsTheHeadsBindings) {
  test::PyScope py;
  test::installMemoStandIns();
  shared_py_object type = test::makeStandInType("fh_shop.Cart", &test::standin::mutableMemoDealloc);
  auto* cart = reinterpret_cast<PyTypeObject*>(type.get());
  PyTypeManager::get().addMemoType(cart, nullptr, MemoTypeDecoration{});
  test::TempDir dir;
  PyWorkspace::initWorkspace(dir.path().string(), nullptr, nullptr);
  std::uint64_t address = 0;
  {
    swine_ptr<Fixture> fixture = openPrefix("hooks", AccessType::READ_WRITE);
    ASSERT_NE(fixture->getGC0(), nullptr);
    const object_model::ObjectCatalogue catalogue(fixture->getObjectCatalogue());
    EXPECT_EQ(catalogue.findUnique(object_model::catalogue_key::kClassFactory), getClassFactory(*fixture).getAddress());
    FixtureLock lock(fixture);
    address = getClassFactory(*fixture).getOrCreateType(cart)->getAddress();
  }
  PyWorkspace::close();

  // Reopened: the memo type is bound before anyone asks for it.
  PyWorkspace::initWorkspace(dir.path().string(), nullptr, nullptr);
  swine_ptr<Fixture> head = openPrefix("hooks", AccessType::READ_ONLY);
  object_model::ClassFactory& headFactory = getClassFactory(*head);
  EXPECT_EQ(headFactory.getOpenClassCount(), 1u);
  EXPECT_TRUE(headFactory.isRegistered(*headFactory.getTypeByPtr(address).m_class));

  {
    WorkspaceView view(PyWorkspace::getWorkspace(), std::nullopt, {});
    swine_ptr<Fixture> viewed = view.tryGetFixture(head->getUUID());
    ASSERT_TRUE(viewed);
    EXPECT_EQ(viewed->getGC0(), nullptr);
    object_model::ClassFactory& viewFactory = getClassFactory(*viewed);
    EXPECT_NE(&viewFactory, &headFactory);
    // Bound when the view opened, from the head's bindings.
    EXPECT_EQ(viewFactory.getOpenClassCount(), 1u);
    const object_model::ClassTypeEntry entry = viewFactory.getTypeByPtr(address);
    EXPECT_EQ(entry.getType(), cart);
    viewed = nullptr;
    view.close();
  }
  head = nullptr;
  PyWorkspace::close();
}

}  // namespace
}  // namespace kvl::python
