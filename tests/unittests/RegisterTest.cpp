/*
 * Checks a registry that maps string keys to factory objects and makes products on request. Two
 * factories are registered by namespace-scope objects before the tests run, and the tests compare
 * the registry with that fixed pair of keys. A test that registers another factory does so in an
 * inner scope, whose end destroys the registration, so the registry is back to the pair for
 * whichever test runs next. Products are handed out as raw pointers that the caller owns, and the
 * tests put them into unique_ptr at once.
 */
#include "tarq/Support/Register.h"

#include "gtest/gtest.h"

#include <memory>
#include <string>
#include <vector>

using namespace tarq;

namespace {

/// A product that says which factory made it and counts live instances, so
/// that deletion through the base is seen.
class Product {
public:
  // Only this constructor adds to the count while the destructor always subtracts, so products
  // must not be copied: an implicit copy would be subtracted without having been added.
  explicit Product(std::string maker) : maker_(std::move(maker)) { ++live; }
  virtual ~Product() { --live; }
  const std::string &maker() const { return maker_; }
  // Shared by all tests, so they compare it with the value at their own start and not with zero.
  static int live;

private:
  std::string maker_;
};
int Product::live = 0;

class DerivedProduct final : public Product {
public:
  explicit DerivedProduct(std::string maker) : Product(std::move(maker)) {}
  // Heap memory owned by the derived part, which would leak if the destructor of the derived class
  // were skipped.
  std::vector<int> payload = std::vector<int>(16, 7);
};

using Registry = FactoryRegistry<std::string, Product>;
using Factory = BaseFactory<std::string, Product>;

/// A factory whose key, maker name and devices are fixed by its type.
template <const char *KEY, const char *MAKER, unsigned DEVICES>
class TestFactory : public Factory {
public:
  // Ownership of the new object passes to the caller.
  Product *create() override { return new DerivedProduct(MAKER); }
  std::string getRegistrationKey() const override { return KEY; }
  unsigned numDevices() const override { return DEVICES; }
  std::vector<unsigned> scanDeviceIDs() const override {
    std::vector<unsigned> ids;
    for (unsigned i = 0; i < DEVICES; ++i) {
      ids.push_back(i);
    }
    return ids;
  }
};

// Named arrays, because a string literal cannot be a template argument; the static storage
// duration gives each one an address that can be.
constexpr char cpuKey[] = "CPU";
constexpr char interpreterKey[] = "Interpreter";
constexpr char otherKey[] = "Other";
constexpr char cpuMaker[] = "cpu-factory";
constexpr char secondCpuMaker[] = "second-cpu-factory";
constexpr char interpreterMaker[] = "interpreter-factory";
constexpr char otherMaker[] = "other-factory";

using CPUFactory = TestFactory<cpuKey, cpuMaker, 2>;
using SecondCPUFactory = TestFactory<cpuKey, secondCpuMaker, 5>;
using InterpreterFactory = TestFactory<interpreterKey, interpreterMaker, 3>;
using OtherFactory = TestFactory<otherKey, otherMaker, 1>;

// Registered the way components do it; Interpreter first, so that the
// listing order below comes from the keys, not from registration.
RegisterFactory<std::string, InterpreterFactory, Product>
    InterpreterFactory_REGISTERED;
// The registry holds the address of this object, which the tests use to tell it from another
// factory with the same key.
RegisterFactory<std::string, CPUFactory, Product> CPUFactory_REGISTERED;

std::vector<std::string> registeredKeys() {
  std::vector<std::string> keys;
  for (const auto &entry : Registry::factories()) {
    keys.push_back(entry.first);
  }
  return keys;
}

// The product is destroyed on return, so the name is returned as a copy. An unknown key gives a
// marker text, so that a comparison fails readably and no null pointer is followed.
std::string makerOf(const std::string &key) {
  std::unique_ptr<Product> p(Registry::get(key));
  return p ? p->maker() : "<null>";
}

// In key order, since it is compared with the registry's listing element by element.
const std::vector<std::string> staticKeys = {"CPU", "Interpreter"};

TEST(FactoryRegistry, StaticRegistrationsAreListedInKeyOrder) {
  EXPECT_EQ(registeredKeys(), staticKeys);
  EXPECT_EQ(Registry::factories().at("CPU"), &CPUFactory_REGISTERED);
  EXPECT_EQ(Registry::factories().at("Interpreter"),
            &InterpreterFactory_REGISTERED);
}

TEST(FactoryRegistry, GetCreatesANewOwnedProductEachCall) {
  const int liveBefore = Product::live;
  {
    std::unique_ptr<Product> a(Registry::get("CPU"));
    std::unique_ptr<Product> b(Registry::get("CPU"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->maker(), cpuMaker);
    EXPECT_EQ(makerOf("Interpreter"), interpreterMaker);
    // The product made inside makerOf is already gone, which leaves a and b.
    EXPECT_EQ(Product::live, liveBefore + 2);
  }
  // Deleted through the base's virtual destructor (ASan sees the payload).
  EXPECT_EQ(Product::live, liveBefore);
}

TEST(FactoryRegistry, UnknownOrDifferentlyCasedKeyGivesNull) {
  const char *keys[] = {"cpu", "Cpu", "interpreter", "", "CPU ", "NNPI"};
  for (const char *key : keys) {
    EXPECT_EQ(Registry::get(key), nullptr) << "key '" << key << "'";
  }
  // The failed lookups must not have added entries, as a lookup through a map's operator[] would.
  EXPECT_EQ(registeredKeys(), staticKeys);
}

TEST(FactoryRegistry, DevicesAreAskedWithoutCreatingAProduct) {
  const int liveBefore = Product::live;
  const Factory *interp = Registry::factories().at("Interpreter");
  EXPECT_EQ(interp->numDevices(), 3u);
  EXPECT_EQ(interp->scanDeviceIDs(), (std::vector<unsigned>{0, 1, 2}));
  EXPECT_EQ(Product::live, liveBefore);
}

TEST(FactoryRegistry, FindRegistrationIsByIdentity) {
  // Same key as a registered factory, but a different object.
  CPUFactory unregistered;
  // A search by key would find the registered CPU entry here; a search by address finds nothing.
  EXPECT_EQ(Registry::findRegistration(unregistered),
            Registry::factories().end());
  auto it = Registry::findRegistration(CPUFactory_REGISTERED);
  ASSERT_NE(it, Registry::factories().end());
  EXPECT_EQ(it->first, "CPU");
}

TEST(FactoryRegistry, DestroyedRegistrationLeavesTheOthers) {
  {
    RegisterFactory<std::string, OtherFactory, Product> other;
    EXPECT_EQ(registeredKeys(),
              (std::vector<std::string>{"CPU", "Interpreter", "Other"}));
    EXPECT_EQ(makerOf("Other"), otherMaker);
  }
  // The destructor of the registration removed the entry, so no pointer to the dead factory stays
  // behind.
  EXPECT_EQ(Registry::get("Other"), nullptr);
  EXPECT_EQ(registeredKeys(), staticKeys);
  EXPECT_EQ(makerOf("CPU"), cpuMaker);
}

TEST(FactoryRegistry, DuplicateKeyKeepsTheFirstFactory) {
  {
    RegisterFactory<std::string, SecondCPUFactory, Product> duplicate;
    // Had the later registration replaced the entry, the maker would be second-cpu-factory.
    EXPECT_EQ(makerOf("CPU"), cpuMaker);
    EXPECT_EQ(Registry::factories().at("CPU"), &CPUFactory_REGISTERED);
    EXPECT_EQ(Registry::factories().size(), 2u);
  }
  // The refused duplicate's destruction must not take the first entry.
  EXPECT_EQ(registeredKeys(), staticKeys);
  EXPECT_EQ(makerOf("CPU"), cpuMaker);
}

TEST(FactoryRegistry, UnregisterOfAnUnknownFactoryChangesNothing) {
  OtherFactory never;
  // The key is not in the registry either, so the call must cope with finding no entry at all.
  Registry::unregisterFactory(never);
  EXPECT_EQ(registeredKeys(), staticKeys);
}

} // namespace
