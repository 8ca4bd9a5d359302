// Protected fields: setup errors and the field-safe records byte for byte,
// field ids (rules before fields, row blocks, reopen), the fall-through to
// the base class, the data-masking checks with their Python errors (failing
// closed), the debug-account setting, and a randomized model of rules over
// a base and a derived class with field creation and reopen.
#include <gtest/gtest.h>

#include <Python.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/python/PyScope.hpp"
#include "core/collections/vector/v_bvector.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/ClassTestRegistry.hpp"
#include "object_model/class/FieldSafe.hpp"
#include "support/PrefixFileFixture.hpp"
#include "support/TempDir.hpp"
#include "support/throws.hpp"
#include "workspace/DataMaskingState.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::object_model {
namespace {

using test::messageOf;
using test::PrefixFileFixture;
using test::PyScope;
using test::readBytes;
using test::TestRegistry;
using test::writeBytes;

constexpr std::uint32_t kProtect = o_class::kProtectFields;
constexpr std::uint8_t C = 1, R = 2, U = 4, D = 8;

template <typename T>
T at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// A workspace with one masked prefix open: the process-wide data-masking
// flag is on while it lives.
class MaskedWorkspace {
public:
  explicit MaskedWorkspace(const std::shared_ptr<DataMaskingState>& state) : m_ws(m_dir.path().string()) {
    m_ws.getFixtureEx(PrefixName("masked"), AccessType::READ_WRITE);
    m_ws.initDataMasking(PrefixName("masked"), state);
  }
  ~MaskedWorkspace() { m_ws.close(); }

private:
  test::TempDir m_dir;
  Workspace m_ws;
};

// A prefix file with a protected class holding field x: account 1 may read
// it, account 2 create, update and delete it.
struct SecretFile {
  PrefixFileFixture file;
  TestRegistry registry{file.fixture()};
  std::shared_ptr<Class> c = registry.create("Secret", o_class::kProtectFields);
  SecretFile() {
    c->addField("x", 0);
    c->setFieldAccess({1}, 2, {"x"});
    c->setFieldAccess({2}, 1 | 4 | 8, {"x"});
  }
};

class FieldAccess : public ::testing::Test {
protected:
  // A state on a fresh context variable `acct`, installed on the fixture.
  std::shared_ptr<DataMaskingState> mask(Fixture& fixture, PyObject* placeholder = nullptr, bool debug = false,
                                         DebugAccounts accounts = {}) {
    py.exec("import contextvars\nacct = contextvars.ContextVar('acct')");
    auto state = std::make_shared<DataMaskingState>(py.eval("acct").get(), placeholder, debug, accounts);
    fixture.initMaskingState(state);
    return state;
  }
  void setAccount(const std::string& expression) { py.exec("acct.set(" + expression + ")"); }

  // The Python error set by a check (class name: text), cleared; "" when none.
  static std::string takeError() {
    if (!PyErr_Occurred()) return "";
    PyObject* error = PyErr_GetRaisedException();
    PyObject* text = PyObject_Str(error);
    std::string result = std::string(Py_TYPE(error)->tp_name) + ": " + PyUnicode_AsUTF8(text);
    Py_DECREF(text);
    Py_DECREF(error);
    return result;
  }

  PyScope py;
};

TEST_F(FieldAccess, SetupErrorsAndRecordsByteForByte) {
  PrefixFileFixture file;
  TestRegistry registry(file.fixture());
  auto plain = registry.create("Plain");
  EXPECT_EQ(messageOf<InputException>([&] { plain->setFieldAccess({1}, R, {"x"}); }),
            "Class Plain does not have protected fields enabled\n");
  EXPECT_EQ(messageOf<InputException>([&] { plain->getFieldAccess(1); }),
            "Class Plain does not have protected fields enabled\n");
  EXPECT_EQ(plain->getFieldSafeAddress(), 0u);
  EXPECT_EQ(plain->getFieldOffsetRange(), 0u);

  auto c = registry.create("Secret", kProtect);
  EXPECT_EQ(messageOf<InputException>([&] { c->setFieldAccess({}, R, {"x"}); }),
            "At least one account ID is required\n");
  EXPECT_EQ(messageOf<InputException>([&] { c->setFieldAccess({1}, R, {}); }),
            "At least one field name is required\n");
  ASSERT_TRUE(c->isFieldSafeOpen());
  const auto safe = readBytes(*file, c->getFieldSafeAddress(), FieldSafe::kSize);
  EXPECT_EQ(at<std::uint16_t>(safe, 0), 0u);
  const auto mapperAddress = at<std::uint64_t>(safe, 2);
  std::uint64_t size = 0;
  EXPECT_TRUE(file->isAllocated(c->getFieldSafeAddress(), 0, &size));
  EXPECT_EQ(size, 18u);
  EXPECT_TRUE(file->isAllocated(mapperAddress, 0, &size));
  EXPECT_EQ(size, 38u);
  EXPECT_TRUE(file->isAllocated(at<std::uint64_t>(safe, 10)));
  const auto mapper = readBytes(*file, mapperAddress, FieldIDMapper::kSize);
  EXPECT_EQ(at<std::uint16_t>(mapper, 0), 0u);
  for (const std::size_t offset : {2, 10, 18}) EXPECT_EQ(at<std::uint64_t>(mapper, offset), 0u) << offset;
  EXPECT_EQ(at<std::uint32_t>(mapper, 26), 64u);
  EXPECT_EQ(at<std::uint32_t>(mapper, 30), 64u);
  EXPECT_EQ(at<std::uint32_t>(mapper, 34), 0u);
  EXPECT_EQ(c->getFieldAccess(1), (std::vector<std::pair<std::string, std::uint8_t>>{}));

  // Modes two to a byte: field ids 0 and 1 (packed cells 0 and 1 of row 0)
  // share byte 0, the even id in the low nibble; id 2 starts byte 1.
  c->addField("a", 2);
  c->addField("b", 2);
  c->addField("c", 2);
  c->setFieldAccess({5}, R | U, {"a"});
  c->setFieldAccess({5}, D, {"b"});
  c->setFieldAccess({5}, C | D, {"c"});
  c->setFieldAccess({5}, R, {"a"});  // rewrites a's nibble only
  const auto maskAddress = c->getFieldSafe()->findMask(5)->getAddress();
  v_bvector<std::byte> bytes(mptr(*file, maskAddress));
  ASSERT_EQ(bytes.size(), 2u);
  EXPECT_EQ(static_cast<unsigned>(bytes[0]), 0x82u);
  EXPECT_EQ(static_cast<unsigned>(bytes[1]), 0x09u);
  EXPECT_EQ(c->getFieldOffsetRange(), 2u);
  EXPECT_EQ(c->getFieldCount(), 3u);
  EXPECT_EQ(c->getFixture().get(), file.fixture().get());
  EXPECT_EQ(fieldMaskName(C | D), std::string("create"));
  EXPECT_EQ(fieldMaskName(D), std::string("delete"));
  EXPECT_EQ(messageOf<InternalException>([] { fieldMaskName(16); }),
            "Invalid value for kvl::object_model::FieldMaskOptions: 16\n");

  // A protected class whose record names no FieldSafe (an earlier format
  // record carrying the flag) cannot list rules.
  const std::uint64_t address = c->getAddress();
  registry.clear();
  c.reset();
  plain.reset();
  auto record = readBytes(*file, address, o_class::kSize);
  record[0] = 0;
  writeBytes(*file, address, record);
  file.reopen();
  TestRegistry reopened(file.fixture());
  auto old = reopened.open(address);
  EXPECT_EQ(messageOf<InputException>([&] { old->getFieldAccess(5); }),
            "FieldSafe is not initialized for class Secret\n");
}

using Rules = std::vector<std::pair<std::string, std::uint8_t>>;
// The listed rules with a mode.
Rules rulesOf(Class& c, std::uint64_t account) {
  Rules rules;
  for (auto& rule : c.getFieldAccess(account)) {
    if (rule.second != 0) rules.push_back(rule);
  }
  return rules;
}

TEST_F(FieldAccess, FieldIdsFollowNamesRowsAndReopen) {
  PrefixFileFixture file;
  std::uint64_t address;
  {
    TestRegistry registry(file.fixture());
    // Fields made before protection: a in row 0 (packed cell 0, index 1),
    // b the 22nd field, in the next packed row (index 65).
    auto c = registry.create("Late");
    c->addField("a", 2);
    for (int i = 1; i < 21; ++i) c->addField("f" + std::to_string(i), 2);
    c->addField("b", 2);
    ASSERT_EQ(c->findField("b").m_id.primary().m_index, 65u);
    c->setProtectFields();
    auto& ids = c->getFieldSafe()->getIdMapper();
    c->setFieldAccess({1}, R, {"a"});
    EXPECT_EQ(ids.lookup(1u), 0u);  // row 0: the column
    EXPECT_EQ(c->getFieldOffsetRange(), 0u);
    c->setFieldAccess({1}, U, {"b"});  // row 1 opens ids 64-127
    EXPECT_EQ(ids.lookup(65u), 64u);
    EXPECT_EQ(c->getFieldOffsetRange(), 64u);
    // A rule for a name that is no field yet takes the next free block.
    c->setFieldAccess({1, 2}, C, {"later"});
    EXPECT_EQ(ids.lookup(std::string("later")), 128u);
    EXPECT_EQ(c->getAccess(1, std::string("b")), U);  // a field's name answers as the field
    const MemberID later = c->addField("later", 0);  // the name's id passes to the field
    EXPECT_EQ(later.primary().m_index, 66u);
    EXPECT_EQ(ids.lookup(66u), 128u);  // its own id wins over its row's block
    EXPECT_FALSE(ids.lookup(std::string("later")));
    EXPECT_EQ(c->getAccess(2, later), C);
    EXPECT_EQ(rulesOf(*c, 1), (Rules{{"a", R}, {"b", U}, {"later", C}}));
    c->setFieldAccess({3}, R, {"other"});
    EXPECT_EQ(ids.lookup(std::string("other")), 129u);  // the block goes on; 128 is never reused
    address = c->getAddress();
  }
  file.reopen();
  TestRegistry registry(file.fixture());
  auto c = registry.open(address);
  ASSERT_TRUE(c->isFieldSafeOpen());
  EXPECT_EQ(c->getFieldOffsetRange(), 129u);
  EXPECT_EQ(rulesOf(*c, 1), (Rules{{"a", R}, {"b", U}, {"later", C}}));
  EXPECT_EQ(rulesOf(*c, 3), (Rules{{"other", R}}));
  // Fields whose id lies within the mask are listed with mode 0.
  const auto all = c->getFieldAccess(3);
  EXPECT_NE(std::find(all.begin(), all.end(), std::pair<std::string, std::uint8_t>{"f1", 0}), all.end());
  const MemberID other = c->addField("other", 2);
  EXPECT_EQ(c->getFieldSafe()->getIdMapper().lookup(other.primary().m_index), 129u);
  EXPECT_EQ(c->getAccess(3, other), R);
  c->setFieldAccess({3}, R, {"new"});
  EXPECT_EQ(c->getFieldSafe()->getIdMapper().lookup(std::string("new")), 130u);
}

TEST_F(FieldAccess, ADerivedClassFallsThroughToItsBase) {
  PrefixFileFixture file;
  TestRegistry registry(file.fixture());
  auto base = registry.create("Base", kProtect);
  auto derived = registry.create("Derived", 0, base);
  ASSERT_TRUE(derived->hasProtectedFields());
  base->addField("x", 0);
  base->setFieldAccess({1}, R, {"x", "y"});
  const MemberID dx = derived->addField("x", 0);
  EXPECT_EQ(derived->getAccess(1, dx), R);                 // by the base's member
  EXPECT_EQ(derived->getAccess(1, std::string("y")), R);  // by the base's name rule
  derived->setFieldAccess({1}, U, {"x"});
  EXPECT_EQ(derived->getAccess(1, dx), U);
  derived->setFieldAccess({1}, 0, {"x"});  // 0 is no rule: the base answers again
  EXPECT_EQ(derived->getAccess(1, dx), R);
  EXPECT_EQ(derived->getFieldAccess(1), (std::vector<std::pair<std::string, std::uint8_t>>{{"x", 0}}));
  EXPECT_EQ(derived->getFieldAccess(2), (std::vector<std::pair<std::string, std::uint8_t>>{}));
  EXPECT_FALSE(derived->getAccess(2, dx));
  EXPECT_FALSE(derived->getAccess(1, MemberID{}));
}

TEST_F(FieldAccess, RulesOfAWriterAreSeenAfterRefresh) {
  test::TempDir dir;
  const std::string path = dir.file("rw.kvl");
  test::FileFixture::create(path);
  test::FileFixture writer(path, AccessType::READ_WRITE);
  TestRegistry writerClasses(writer.fixture());
  auto w = writerClasses.create("Shared");
  w->addField("x", 0);
  const auto commit = [&] {
    writer.fixture()->onUpdated();
    writer.fixture()->commit();
  };
  commit();
  test::FileFixture reader(path, AccessType::READ_ONLY);
  TestRegistry readerClasses(reader.fixture());
  auto r = readerClasses.open(w->getAddress());
  const MemberID x = r->findField("x").m_id;
  EXPECT_FALSE(r->hasProtectedFields());

  w->setProtectFields();
  w->setFieldAccess({1}, R, {"x", "y"});
  commit();
  EXPECT_TRUE(reader.fixture()->refresh());
  ASSERT_TRUE(r->hasProtectedFields());  // protection turned on elsewhere is seen
  EXPECT_EQ(r->getAccess(1, x), R);
  EXPECT_EQ(r->getAccess(1, std::string("y")), R);

  w->setFieldAccess({1}, U, {"x"});
  w->addField("y", 2);  // the name's id passes to the new field
  commit();
  EXPECT_EQ(r->getAccess(1, x), R);  // not refreshed yet
  EXPECT_TRUE(reader.fixture()->refresh());
  EXPECT_EQ(r->getAccess(1, x), U);
  EXPECT_EQ(r->getAccess(1, r->findField("y").m_id), R);
  EXPECT_FALSE(reader.fixture()->isModified());
}

// A stand-in for the attribute code: a stored value per name; a read hands
// out the value, the placeholder or nothing; a write changes the store only
// when the check allows it.
struct Attributes {
  std::map<std::string, std::string> stored;

  std::string read(Class& c, Fixture& fixture, const std::string& name) {
    const MaskedRead r = c.getMaskedValue(fixture, c.findField(name).m_id, name.c_str());
    if (r.kind == MaskedRead::ALLOWED) return stored.at(name);
    if (r.kind == MaskedRead::MASKED) {
      std::string text = "placeholder:" + std::string(PyUnicode_AsUTF8(r.placeholder));
      Py_DECREF(r.placeholder);
      return text;
    }
    return "<failed>";
  }
  bool write(Class& c, Fixture& fixture, std::uint8_t mode, const std::string& name, const std::string& value) {
    if (!c.assertFieldAccess(fixture, mode, name)) return false;
    stored[name] = value;
    return true;
  }
};

TEST_F(FieldAccess, ChecksFailClosedWithTheirPythonErrors) {
  struct Case {
    const char* account;  // Python expression; null: leave as it is
    std::uint8_t mode;
    std::string error;  // "" when allowed
  };
  const auto run = [&](SecretFile& s, const std::vector<Case>& cases) {
    Attributes attrs{{{"x", "secret"}}};
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.account ? k.account : "<as is>") + " mode " + std::to_string(k.mode));
      if (k.account) setAccount(k.account);
      if (k.mode == R) {
        EXPECT_EQ(attrs.read(*s.c, *s.file, "x"), k.error.empty() ? "secret" : "<failed>");
      } else {
        EXPECT_EQ(attrs.write(*s.c, *s.file, k.mode, "x", "changed"), k.error.empty());
        EXPECT_EQ(attrs.stored.at("x"), k.error.empty() ? "changed" : "secret");
        attrs.stored["x"] = "secret";
      }
      EXPECT_EQ(takeError(), k.error);
    }
  };
  const std::string notInit = "RuntimeError: data masking is not initialized for protected fields";
  const std::string unreadable = "RuntimeError: unable to read data masking account context";

  SecretFile bare, masked, broken;
  mask(*masked.file);
  setAccount("1");
  // No masked prefix open anywhere: nothing passes, with or without a state.
  run(bare, {{nullptr, R, notInit}, {nullptr, U, notInit}});
  run(masked, {{nullptr, R, notInit}, {nullptr, C, notInit}});
  auto plain = masked.registry.create("Open");
  EXPECT_TRUE(plain->checkFieldAccess(*masked.file, U, plain->findField("x").m_id, "x"));  // not protected

  MaskedWorkspace ws(masked.file->getDataMaskingState());
  run(bare, {{nullptr, R, notInit}, {nullptr, D, notInit}});  // this fixture has no state
  // A state whose context variable is no ContextVar.
  broken.file->initMaskingState(std::make_shared<DataMaskingState>(py.eval("'no var'").get(), nullptr, false));
  run(broken, {{nullptr, R, unreadable}, {nullptr, U, unreadable}});
  run(masked, {{"'1'", R, "TypeError: data masking account context must be an int"},
               {"2**64", U, "TypeError: data masking account context must be an int"},
               {"1.0", D, "TypeError: data masking account context must be an int"},
               {"-1", R, "RuntimeError: invalid data masking account id"},
               {"-2", U, "RuntimeError: invalid data masking account id"},
               {"-(2**63)", R, "RuntimeError: invalid data masking account id"},
               {"1", R, ""},
               {"1", U, "PermissionError: data masking denies update access to protected field"},
               {"1", C, "PermissionError: data masking denies create access to protected field"},
               {"1", D, "PermissionError: data masking denies delete access to protected field"},
               {"2", R, "PermissionError: data masking denies read access to protected field"},
               {"2", U, ""},
               {"True", R, ""},  // bool is an int: account 1
               {"7", R, "PermissionError: data masking denies read access to protected field"},
               {"7", C, "PermissionError: data masking denies create access to protected field"}});
  py.exec("acct = contextvars.ContextVar('fresh')");  // unset
  SecretFile unset;
  mask(*unset.file);
  run(unset, {{nullptr, R, "RuntimeError: data masking account context is not set"},
              {nullptr, C, "RuntimeError: data masking account context is not set"}});
}

TEST_F(FieldAccess, PlaceholderAndDebugAccounts) {
  const auto placeholder = py.eval("'***'");
  struct Setting {
    bool debug;
    DebugAccounts accounts;
    // (account, read result, update allowed, error after the update)
    std::vector<std::tuple<const char*, const char*, bool, const char*>> expect;
  };
  const char* denyUpdate = "PermissionError: data masking denies update access to protected field";
  const char* invalid = "RuntimeError: invalid data masking account id";
  const Setting settings[] = {
      // Unset (the default): every negative account is invalid, also in
      // DEBUG mode; errors win over the placeholder.
      {true,
       {},
       {{"-1", "<failed>", false, invalid}, {"-2", "<failed>", false, invalid}, {"2", "placeholder:***", true, ""}}},
      {false, {}, {{"-1", "<failed>", false, invalid}, {"7", "placeholder:***", false, denyUpdate}}},
      // Given: in DEBUG mode full access passes everything, read-only reads.
      {true,
       {-2, -1},
       {{"-2", "secret", true, ""}, {"-1", "secret", false, denyUpdate}, {"-3", "<failed>", false, invalid}}},
      // In RELEASE mode they are accounts without rules.
      {false, {-2, -1}, {{"-2", "placeholder:***", false, denyUpdate}, {"-1", "placeholder:***", false, denyUpdate}}},
  };
  SecretFile flag;
  MaskedWorkspace ws(mask(*flag.file));
  for (const Setting& setting : settings) {
    SecretFile s;
    Attributes attrs{{{"x", "secret"}}};
    mask(*s.file, placeholder.get(), setting.debug, setting.accounts);
    for (const auto& [account, read, update, error] : setting.expect) {
      SCOPED_TRACE(std::string(account) + (setting.debug ? " debug" : " release"));
      setAccount(account);
      EXPECT_EQ(attrs.read(*s.c, *s.file, "x"), read);
      EXPECT_EQ(takeError(), std::string(read) == "<failed>" ? error : "");
      EXPECT_EQ(attrs.write(*s.c, *s.file, U, "x", "secret"), update);
      EXPECT_EQ(takeError(), error);
    }
  }
  EXPECT_EQ(messageOf<InputException>([&] { DataMaskingState(placeholder.get(), nullptr, true, {0, -1}); }),
            "debug account ids must be distinct negative values\n");
  EXPECT_EQ(messageOf<InputException>([&] { DataMaskingState(placeholder.get(), nullptr, true, {-1, -1}); }),
            "debug account ids must be distinct negative values\n");
}

std::uint32_t rounds(std::uint32_t fallback) {
  const char* text = std::getenv("KVL_TEST_ROUNDS");
  return text ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)) : fallback;
}

// Random rules over accounts and names (seeds: KVL_TEST_ROUNDS, else 6) (some never fields), interleaved with
// field creation on a base and a derived class and with reopen, against a
// model of (account, class, name) -> mode with the base's fall-through.
TEST_F(FieldAccess, RandomRulesAgreeWithAModel) {
  const std::uint32_t seeds = rounds(6);
  for (std::uint32_t seed = 0; seed < seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    PrefixFileFixture file;
    auto registry = std::make_unique<TestRegistry>(file.fixture());
    std::shared_ptr<Class> cls[2];
    cls[0] = registry->create("Base", kProtect);
    cls[1] = registry->create("Derived", 0, cls[0]);
    std::uint64_t addresses[2] = {cls[0]->getAddress(), cls[1]->getAddress()};
    std::map<std::tuple<std::uint64_t, int, std::string>, std::uint8_t> model;
    std::set<std::string> fields[2];
    // Up to 26 fields a class: the later ones open a second packed row.
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i) names.push_back("n" + std::to_string(i));
    const std::vector<std::uint64_t> accounts = {0, 1, 2, 3, 1u << 20};
    const auto modelMode = [&](std::uint64_t account, int which, const std::string& name) -> std::uint8_t {
      for (int k = which; k >= 0; --k) {
        auto it = model.find({account, k, name});
        if (it != model.end() && it->second != 0) return it->second;
      }
      return 0;
    };
    mask(*file);
    MaskedWorkspace ws(file->getDataMaskingState());
    const auto verify = [&] {
      for (int which = 0; which < 2; ++which) {
        for (const std::string& name : names) {
          for (const std::uint64_t account : accounts) {
            const std::uint8_t want = modelMode(account, which, name);
            const auto got = fields[which].count(name)
                                 ? cls[which]->getAccess(account, cls[which]->findField(name).m_id)
                                 : cls[which]->getAccess(account, name);
            ASSERT_EQ(got.value_or(0), want) << which << " " << name << " " << account;
            const std::uint8_t bit = static_cast<std::uint8_t>(1u << (rng() % 4));
            setAccount(std::to_string(account));
            const bool allowed =
                cls[which]->checkFieldAccess(*file, bit, cls[which]->findField(name).m_id, name.c_str());
            ASSERT_EQ(allowed, (want & bit) != 0) << which << " " << name << " " << account;
            ASSERT_FALSE(PyErr_Occurred());
          }
        }
      }
    };
    for (int step = 0; step < 200; ++step) {
      const int which = static_cast<int>(rng() % 2);
      const std::uint64_t op = rng() % 10;
      if (op < 6) {
        std::vector<std::uint64_t> who;
        for (const std::uint64_t a : accounts) {
          if (rng() % 3 == 0) who.push_back(a);
        }
        if (who.empty()) who.push_back(accounts[rng() % accounts.size()]);
        std::vector<std::string> what;
        for (const std::string& n : names) {
          if (rng() % 4 == 0) what.push_back(n);
        }
        if (what.empty()) what.push_back(names[rng() % names.size()]);
        const auto mode = static_cast<std::uint8_t>(rng() % 5 == 0 ? 0 : rng() % 16);
        cls[which]->setFieldAccess(who, mode, what);
        for (const auto a : who) {
          for (const auto& n : what) model[{a, which, n}] = mode;
        }
      } else if (op < 9) {
        const std::string& name = names[rng() % (names.size() - 4)];  // the last four never become fields
        if (!fields[which].count(name)) {
          cls[which]->addField(name, rng() % 2 ? 0 : 2);
          fields[which].insert(name);
        }
      } else {
        cls[0].reset();
        cls[1].reset();
        registry.reset();
        file.reopen();
        registry = std::make_unique<TestRegistry>(file.fixture());
        cls[1] = registry->open(addresses[1]);
        cls[0] = registry->open(addresses[0]);
        mask(*file);
      }
      if (step % 10 == 9) verify();
      if (::testing::Test::HasFatalFailure()) return;
    }
    verify();
  }
}

}  // namespace
}  // namespace kvl::object_model
