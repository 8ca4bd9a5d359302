// The cost of the data-masking read check that runs on every read of a
// protected attribute (Class::getMaskedValue), against the same check on a
// class without protected fields, measured in the same run; with the member
// read it guards (unloadMember of an int) as the yardstick.
//
//   build/bench/objects_field_access_bench [rounds]
//
// Cases: an unprotected class; a protected class whose rule for the account
// allows the read; a derived class answered by its base's rule; a refused
// read answered with the placeholder. Prints ns per check and the ratio to
// the unprotected check.
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "BenchSupport.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/value/Member.hpp"
#include "object_model/value/UnloadMember.hpp"
#include "support/TempDir.hpp"
#include "workspace/DataMaskingState.hpp"
#include "workspace/Workspace.hpp"
#include "workspace/WorkspaceStandIns.hpp"

namespace {

using kvl::bench::Clock;
using kvl::bench::nsPerOp;
using kvl::python::shared_py_object;
using namespace kvl;
using namespace kvl::object_model;

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::atol(argv[1]) : 1000000;
  if (!kvl::bench::startPythonWithSite()) return 2;
  {
    test::TempDir dir;
    const std::string path = dir.file("bench.kvl");
    test::FileFixture::create(path);
    test::FileFixture file(path, AccessType::READ_WRITE);
    const auto& fixture = file.fixture();
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    shared_py_object var(PyRun_String("__import__('contextvars').ContextVar('acct')", Py_eval_input, globals, globals));
    shared_py_object placeholder(PyUnicode_FromString("***"));
    shared_py_object account(PyLong_FromLong(1));
    shared_py_object token(PyContextVar_Set(var.get(), account.get()));
    auto state = std::make_shared<DataMaskingState>(var.get(), placeholder.get(), false);
    fixture->initMaskingState(state);
    Workspace ws(dir.path().string());
    ws.getFixtureEx(PrefixName("masked"), AccessType::READ_WRITE);
    ws.initDataMasking(PrefixName("masked"), state);

    const auto make = [&](const char* name, std::uint32_t flags, std::shared_ptr<Class> base) {
      auto c = std::make_shared<Class>(fixture, name, std::string("bench"), nullptr, nullptr,
                                       std::vector<std::string>{}, flags, std::move(base));
      c->incRef();
      for (int i = 0; i < 8; ++i) c->addField("f" + std::to_string(i), 0);
      return c;
    };
    auto open = make("Open", 0, nullptr);
    auto base = make("Base", o_class::kProtectFields, nullptr);
    auto derived = make("Derived", 0, base);
    base->setFieldAccess({1}, 2, {"f5"});
    base->setFieldAccess({2}, 2, {"f5"});
    base->setFieldAccess({1}, 4, {"f6"});
    fixture->onUpdated();
    fixture->commit();

    const TypeId intId = python::PyTypeManager::get().getTypeId(account.get());
    const StorageClass intClass = getMemberStorageClass(intId, false);
    const std::uint64_t word = createMember<std::uint64_t>(fixture, intId, account.get(), intClass, {});
    const struct {
      const char* what;
      Class* c;
      const char* field;
      MaskedRead::Kind expect;
    } cases[] = {
        {"unprotected class", open.get(), "f5", MaskedRead::ALLOWED},
        {"protected, own rule", base.get(), "f5", MaskedRead::ALLOWED},
        {"derived, base's rule", derived.get(), "f5", MaskedRead::ALLOWED},
        {"refused, placeholder", base.get(), "f6", MaskedRead::MASKED},
    };
    std::printf("%-22s %10s %8s\n", "read check", "ns/check", "ratio");
    double unprotected = 0;
    for (const auto& k : cases) {
      const MemberID id = k.c->findField(k.field).m_id;
      const auto start = Clock::now();
      for (long i = 0; i < rounds; ++i) {
        const MaskedRead r = k.c->getMaskedValue(*fixture, id, k.field);
        if (r.kind != k.expect) {
          PyErr_Print();
          std::fprintf(stderr, "unexpected outcome for %s\n", k.what);
          return 1;
        }
        Py_XDECREF(r.placeholder);
      }
      const double ns = nsPerOp(start, rounds);
      if (unprotected == 0) unprotected = ns;
      std::printf("%-22s %10.1f %8.2f\n", k.what, ns, ns / unprotected);
    }
    const auto start = Clock::now();
    for (long i = 0; i < rounds; ++i) {
      PyObject* value = unloadMember(fixture, intClass, word);
      Py_DECREF(value);
    }
    std::printf("%-22s %10.1f\n", "member read (int)", nsPerOp(start, rounds));
    open.reset();
    derived.reset();
    base.reset();
    ws.close();
    Py_DECREF(globals);
  }
  Py_FinalizeEx();
  return 0;
}
