// The in-process JIT over hand-written modules: how references are bound
// (the module's own definitions, the JIT's own __dso_handle and
// __cxa_atexit, then the program), static constructors and destructors and
// their order, link failures as errors, the symbol listing, modules compiled
// in parts, and the file writer that generated code may call.

#include "tarq/LLVMIRCodeGen/JITFilePrinter.h"
#include "tarq/LLVMIRCodeGen/LLVMBackend.h"
#include "tarq/LLVMIRCodeGen/TarqJIT.h"

#include "InputTestSupport.h"
#include "LLVMTestSupport.h"
#include "OutputPathTestSupport.h"

#include "llvm/AsmParser/Parser.h"
#include "llvm/ExecutionEngine/ExecutionEngine.h"
#include "llvm/Support/DynamicLibrary.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/SourceMgr.h"
#include "llvm/Support/TargetSelect.h"

#include "gtest/gtest.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

using namespace tarq;
using llvm::orc::TarqJIT;
using llvm_test::messageOf;

namespace {

/// Events of the constructors and destructors of the test modules.
std::vector<std::string> events;

extern "C" void tarq_jit_test_event(int what) {
  events.push_back(std::to_string(what));
}
extern "C" int64_t tarq_jit_test_weak() { return 2; }

void registerHostSymbols() {
  llvm::sys::DynamicLibrary::AddSymbol("tarq_jit_test_event",
                                       (void *)&tarq_jit_test_event);
  llvm::sys::DynamicLibrary::AddSymbol("tarq_jit_test_weak",
                                       (void *)&tarq_jit_test_weak);
}

/// A JIT for the host with the module of the IR text \p ir added: its key,
/// or the error of adding it.
struct JITWithModule {
  std::unique_ptr<TarqJIT> jit;
  TarqJIT::ModuleKey key = 0;
  Error added = Error::empty();
  /// The context the JIT keeps, and the data layout of its modules.
  llvm::LLVMContext *context = nullptr;
  llvm::DataLayout layout{""};
};

/// The module of the IR text \p ir, for the data layout of \p jit.
std::unique_ptr<llvm::Module> parseModule(const std::string &ir,
                                          llvm::LLVMContext &ctx,
                                          const llvm::DataLayout &layout) {
  llvm::SMDiagnostic diag;
  std::unique_ptr<llvm::Module> M = llvm::parseAssemblyString(ir, diag, ctx);
  EXPECT_TRUE(M) << diag.getMessage().str();
  if (M) {
    M->setDataLayout(layout);
  }
  return M;
}

/// Also optimizes the parts of the module with \p partOptimizer and
/// compiles them at once when it is set; the names of \p bound are bound
/// to their addresses first.
JITWithModule makeJIT(const std::string &ir,
                      const TarqJIT::PartOptimizer &partOptimizer = nullptr,
                      const std::map<std::string, void *> &bound = {}) {
  llvm::InitializeNativeTarget();
  llvm::InitializeNativeTargetAsmPrinter();
  registerHostSymbols();
  llvm::EngineBuilder builder;
  std::unique_ptr<llvm::TargetMachine> TM(builder.selectTarget());
  const llvm::DataLayout layout = TM->createDataLayout();
  JITWithModule result;
  auto jit = TarqJIT::create(std::move(TM));
  EXPECT_TRUE(bool(jit));
  result.jit = std::move(*jit);
  auto ctx = std::make_unique<llvm::LLVMContext>();
  std::unique_ptr<llvm::Module> M = parseModule(ir, *ctx, layout);
  result.context = ctx.get();
  result.layout = layout;
  result.jit->setContext(std::move(ctx));
  for (const auto &entry : bound) {
    result.jit->bindSymbol(result.jit->mangle(entry.first),
                           llvm::pointerToJITTargetAddress(entry.second));
  }
  auto key = partOptimizer
                 ? result.jit->addModuleInParts(std::move(M), partOptimizer)
                 : result.jit->addModule(std::move(M));
  if (key) {
    result.key = *key;
  } else {
    result.added = key.takeError();
  }
  return result;
}

template <typename Fn> Fn lookup(TarqJIT &jit, const std::string &name) {
  auto addr = jit.findSymbol(name);
  EXPECT_TRUE(bool(addr)) << ERR_TO_STRING(addr.takeError(), false);
  return addr ? llvm::jitTargetAddressToFunction<Fn>(*addr) : nullptr;
}

TEST(TarqJIT, StaticConstructorsRunOnAddAndDestructorsLastRegisteredFirst) {
  // ctor: event 1, then two destructors registered with __cxa_atexit (10,
  // then 20); a static destructor: event 3.
  const std::string ir = R"(
@__dso_handle = external global i8
@llvm.global_ctors = appending global [1 x { i32, void ()*, i8* }] [{ i32, void ()*, i8* } { i32 65535, void ()* @ctor, i8* null }]
@llvm.global_dtors = appending global [1 x { i32, void ()*, i8* }] [{ i32, void ()*, i8* } { i32 65535, void ()* @dtor, i8* null }]
declare void @tarq_jit_test_event(i32)
declare i32 @__cxa_atexit(void (i8*)*, i8*, i8*)
define internal void @atexit_fn(i8* %arg) {
  %v = ptrtoint i8* %arg to i32
  call void @tarq_jit_test_event(i32 %v)
  ret void
}
define internal void @ctor() {
  call void @tarq_jit_test_event(i32 1)
  call i32 @__cxa_atexit(void (i8*)* @atexit_fn, i8* inttoptr (i32 10 to i8*), i8* @__dso_handle)
  call i32 @__cxa_atexit(void (i8*)* @atexit_fn, i8* inttoptr (i32 20 to i8*), i8* @__dso_handle)
  ret void
}
define internal void @dtor() {
  call void @tarq_jit_test_event(i32 3)
  ret void
}
define i8* @dso() {
  ret i8* @__dso_handle
}
)";
  events.clear();
  {
    JITWithModule j = makeJIT(ir);
    ASSERT_FALSE(ERR_TO_BOOL(std::move(j.added)));
    EXPECT_EQ(events, std::vector<std::string>({"1"}));
    // The module's __dso_handle is the JIT's own list of destructors.
    auto dso = lookup<void *(*)()>(*j.jit, "dso");
    ASSERT_TRUE(dso);
    EXPECT_EQ(dso(), (void *)&j.jit->getAtExitList());
    EXPECT_EQ(j.jit->getAtExitList().size(), 2u);
  }
  EXPECT_EQ(events, std::vector<std::string>({"1", "20", "10", "3"}));
}

/// The IR of a module that defines the function \p name returning
/// \p value; its constructor records the event \p ctor and registers the
/// event \p atExit with __cxa_atexit, its static destructor records
/// \p dtor.
std::string eventModule(const std::string &name, int value, int ctor,
                        int atExit, int dtor) {
  const std::string n = name;
  return R"(
@__dso_handle = external global i8
@llvm.global_ctors = appending global [1 x { i32, void ()*, i8* }] [{ i32, void ()*, i8* } { i32 65535, void ()* @ctor_)" +
         n + R"(, i8* null }]
@llvm.global_dtors = appending global [1 x { i32, void ()*, i8* }] [{ i32, void ()*, i8* } { i32 65535, void ()* @dtor_)" +
         n + R"(, i8* null }]
declare void @tarq_jit_test_event(i32)
declare i32 @__cxa_atexit(void (i8*)*, i8*, i8*)
define internal void @atexit_fn(i8* %arg) {
  %v = ptrtoint i8* %arg to i32
  call void @tarq_jit_test_event(i32 %v)
  ret void
}
define internal void @ctor_)" +
         n + R"(() {
  call void @tarq_jit_test_event(i32 )" +
         std::to_string(ctor) + R"()
  call i32 @__cxa_atexit(void (i8*)* @atexit_fn, i8* inttoptr (i32 )" +
         std::to_string(atExit) + R"( to i8*), i8* @__dso_handle)
  ret void
}
define internal void @dtor_)" +
         n + R"(() {
  call void @tarq_jit_test_event(i32 )" +
         std::to_string(dtor) + R"()
  ret void
}
define i32 @)" +
         n +
         R"(() {
  ret i32 )" +
         std::to_string(value) +
         R"(
}
)";
}

/// The optimizer of parts that leaves them as they are.
const TarqJIT::PartOptimizer keepParts = [](llvm::Module &,
                                            llvm::TargetMachine &) {};

/// Adds the module of the IR text \p ir to \p j.jit, in the context that
/// the JIT keeps; \p inParts compiles it in parts.
Expected<TarqJIT::ModuleKey> addIR(JITWithModule &j, llvm::LLVMContext &ctx,
                                   const llvm::DataLayout &layout,
                                   const std::string &ir,
                                   bool inParts = false) {
  std::unique_ptr<llvm::Module> M = parseModule(ir, ctx, layout);
  return inParts ? j.jit->addModuleInParts(std::move(M), keepParts)
                 : j.jit->addModule(std::move(M));
}

/// Whether the page of \p address is mapped in this process.
bool isMapped(llvm::JITTargetAddress address) {
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  unsigned char resident = 0;
  void *start = reinterpret_cast<void *>(uintptr_t(address) & ~(page - 1));
  return mincore(start, 1, &resident) == 0 || errno != ENOMEM;
}

struct RemovalCase {
  const char *what;
  /// The keys removed, in order; 1 and 2 are the modules a and b.
  std::vector<TarqJIT::ModuleKey> removed;
  /// Whether a and b are found afterwards.
  bool aFound, bFound;
  /// The events when the JIT is destroyed.
  std::vector<std::string> atDestruction;
};

class TarqJITRemoval : public ::testing::TestWithParam<RemovalCase> {};

void PrintTo(const RemovalCase &c, std::ostream *os) { *os << c.what; }

/// Module a: ctor 1, __cxa_atexit 10, dtor 3; module b: ctor 2, __cxa_atexit
/// 20, dtor 4. A removed module's symbols are gone and its memory is
/// unmapped; none of its destructors runs (its registered one would call
/// released code); the other module keeps working.
TEST_P(TarqJITRemoval, TheRemovedModulesSymbolsAndDestructorsAreGone) {
  const RemovalCase &c = GetParam();
  // A module in parts is several objects under one key.
  for (bool inParts : {false, true}) {
    SCOPED_TRACE(inParts ? "in parts" : "whole");
    events.clear();
    {
      JITWithModule j = makeJIT(eventModule("tarq_mod_a", 7, 1, 10, 3),
                                inParts ? keepParts : TarqJIT::PartOptimizer());
      ASSERT_FALSE(ERR_TO_BOOL(std::move(j.added)));
      EXPECT_EQ(j.key, 1u);
      llvm::LLVMContext &ctx = *j.context;
      auto b = addIR(j, ctx, j.layout, eventModule("tarq_mod_b", 8, 2, 20, 4),
                     inParts);
      ASSERT_TRUE(bool(b)) << messageOf(b.takeError());
      EXPECT_EQ(*b, 2u);
      EXPECT_EQ(events, std::vector<std::string>({"1", "2"}));
      const std::map<TarqJIT::ModuleKey, std::string> names = {
          {1, "tarq_mod_a"}, {2, "tarq_mod_b"}};
      std::map<std::string, llvm::JITTargetAddress> code;
      for (const auto &name : names) {
        auto fn = lookup<int32_t (*)()>(*j.jit, name.second);
        ASSERT_TRUE(fn);
        code[name.second] = llvm::pointerToJITTargetAddress(fn);
      }
      for (TarqJIT::ModuleKey key : c.removed) {
        EXPECT_FALSE(ERR_TO_BOOL(j.jit->removeModule(key))) << key;
        if (names.count(key)) {
          EXPECT_FALSE(isMapped(code[names.at(key)])) << key;
        }
      }
      for (const auto &expected :
           {std::make_tuple("tarq_mod_a", c.aFound, 7),
            std::make_tuple("tarq_mod_b", c.bFound, 8)}) {
        const std::string name = std::get<0>(expected);
        auto addr = j.jit->findSymbol(name);
        ASSERT_EQ(bool(addr), std::get<1>(expected)) << name;
        if (addr) {
          EXPECT_EQ(llvm::jitTargetAddressToFunction<int32_t (*)()>(*addr)(),
                    std::get<2>(expected));
        } else {
          EXPECT_EQ(messageOf(addr.takeError()),
                    "The JIT-compiled module defines no symbol " + name);
        }
      }
      EXPECT_EQ(events, std::vector<std::string>({"1", "2"}));
    }
    events.erase(events.begin(), events.begin() + 2);
    EXPECT_EQ(events, c.atDestruction);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TarqJITRemoval,
    ::testing::Values(
        // Registered destructors last registered first, then the static
        // ones, module by module in order of addition.
        RemovalCase{"NothingRemoved", {}, true, true, {"20", "10", "3", "4"}},
        RemovalCase{"FirstRemoved", {1}, false, true, {"20", "4"}},
        RemovalCase{"SecondRemoved", {2}, true, false, {"10", "3"}},
        RemovalCase{"BothRemoved", {2, 1}, false, false, {}},
        // Keys that name no module change nothing.
        RemovalCase{
            "UnknownKeys", {0, 3, 99}, true, true, {"20", "10", "3", "4"}},
        RemovalCase{"RemovedTwice", {1, 1}, false, true, {"20", "4"}}),
    [](const ::testing::TestParamInfo<RemovalCase> &info) {
      return std::string(info.param.what);
    });

/// Keys count up and a removed module's key is never given again (a refused
/// module takes none); a removed module's names can be defined by a later
/// module, while a name another module still defines is refused.
TEST(TarqJIT, ARemovedModulesNamesCanBeDefinedAgain) {
  events.clear();
  JITWithModule j = makeJIT(eventModule("tarq_mod_a", 7, 1, 10, 3));
  ASSERT_FALSE(ERR_TO_BOOL(std::move(j.added)));
  llvm::LLVMContext &ctx = *j.context;
  auto again = addIR(j, ctx, j.layout, eventModule("tarq_mod_a", 9, 2, 20, 4));
  ASSERT_FALSE(bool(again));
  EXPECT_NE(messageOf(again.takeError()).find("tarq_mod_a"), std::string::npos);
  ASSERT_FALSE(ERR_TO_BOOL(j.jit->removeModule(1)));
  auto later = addIR(j, ctx, j.layout, eventModule("tarq_mod_a", 9, 5, 50, 6));
  ASSERT_TRUE(bool(later)) << messageOf(later.takeError());
  EXPECT_EQ(*later, 2u);
  auto fn = lookup<int32_t (*)()>(*j.jit, "tarq_mod_a");
  ASSERT_TRUE(fn);
  EXPECT_EQ(fn(), 9);
  j.jit.reset();
  EXPECT_EQ(events, std::vector<std::string>({"1", "5", "50", "6"}));
}

/// The IR of a module that defines \p name returning \p value, plus what
/// \p callee (defined by another module) returns when it is not empty. A
/// \p weak reference to the callee is called only when it is bound.
std::string callingModule(const std::string &name, int value,
                          const std::string &callee, bool weak) {
  const std::string v = std::to_string(value);
  if (callee.empty()) {
    return "define i32 @" + name + "() {\n  ret i32 " + v + "\n}\n";
  }
  if (!weak) {
    return "declare i32 @" + callee + "()\ndefine i32 @" + name +
           "() {\n  %c = call i32 @" + callee + "()\n  %r = add i32 %c, " +
           v + "\n  ret i32 %r\n}\n";
  }
  return "declare extern_weak i32 @" + callee + "()\ndefine i32 @" + name +
         "() {\nentry:\n  %set = icmp ne i32 ()* @" + callee +
         ", null\n  br i1 %set, label %call, label %done\ncall:\n"
         "  %c = call i32 @" + callee + "()\n  br label %done\ndone:\n"
         "  %v = phi i32 [ %c, %call ], [ 0, %entry ]\n"
         "  %r = add i32 %v, " + v + "\n  ret i32 %r\n}\n";
}

struct LinkedModule {
  std::string name;
  int value;
  /// The function of another module that it calls; empty for none.
  std::string callee;
  /// Whether the reference to the callee is extern_weak: bound to the
  /// callee when a module added before defines it, else null.
  bool weak = false;
};

struct LinkedRemoval {
  std::string module;
  /// The module the refusal names as still using it; empty when the
  /// removal succeeds.
  std::string refusedFor;
};

struct LinkedRemovalCase {
  const char *what;
  /// Added in order: keys 1, 2, 3, ...
  std::vector<LinkedModule> modules;
  std::vector<LinkedRemoval> removals;
};

class TarqJITLinkedRemoval
    : public ::testing::TestWithParam<LinkedRemovalCase> {};

void PrintTo(const LinkedRemovalCase &c, std::ostream *os) { *os << c.what; }

/// A module whose code another module is linked to cannot be removed while
/// that module is there: the refusal names it, and both keep working. Once
/// the users are gone the module goes. Every function that is still there
/// is called after each removal and returns the sum along its calls.
TEST_P(TarqJITLinkedRemoval, AModuleInUseIsKeptUntilItsUsersAreGone) {
  const LinkedRemovalCase &c = GetParam();
  for (bool inParts : {false, true}) {
    SCOPED_TRACE(inParts ? "in parts" : "whole");
    JITWithModule j = makeJIT("", inParts ? keepParts : TarqJIT::PartOptimizer());
    ASSERT_FALSE(ERR_TO_BOOL(std::move(j.added)));
    std::map<std::string, TarqJIT::ModuleKey> keys;
    std::map<std::string, const LinkedModule *> byName;
    // The modules whose callee is bound.
    std::set<std::string> bound;
    for (const LinkedModule &m : c.modules) {
      if (!m.callee.empty() && (!m.weak || keys.count(m.callee))) {
        bound.insert(m.name);
      }
      auto key = addIR(j, *j.context, j.layout,
                       callingModule(m.name, m.value, m.callee, m.weak),
                       inParts);
      ASSERT_TRUE(bool(key)) << messageOf(key.takeError());
      keys[m.name] = *key;
      byName[m.name] = &m;
    }
    // What a function returns, by walking the table.
    std::function<int(const std::string &)> expected =
        [&](const std::string &name) {
          const LinkedModule &m = *byName.at(name);
          return m.value + (bound.count(name) ? expected(m.callee) : 0);
        };
    std::set<std::string> present;
    for (const LinkedModule &m : c.modules) {
      present.insert(m.name);
    }
    auto callAll = [&] {
      for (const std::string &name : present) {
        auto fn = lookup<int32_t (*)()>(*j.jit, name);
        ASSERT_TRUE(fn) << name;
        EXPECT_EQ(fn(), expected(name)) << name;
      }
    };
    callAll();
    for (const LinkedRemoval &r : c.removals) {
      SCOPED_TRACE("removing " + r.module);
      Error err = j.jit->removeModule(keys.at(r.module));
      if (r.refusedFor.empty()) {
        EXPECT_FALSE(ERR_TO_BOOL(std::move(err)));
        present.erase(r.module);
        auto gone = j.jit->findSymbol(r.module);
        EXPECT_FALSE(bool(gone));
        ERR_TO_VOID(gone.takeError(), false);
      } else {
        const std::string user = byName.at(r.refusedFor)->callee;
        EXPECT_EQ(messageOf(std::move(err)),
                  "Cannot remove JIT module " +
                      std::to_string(keys.at(r.module)) + ": module " +
                      std::to_string(keys.at(r.refusedFor)) +
                      " refers to its symbol " + user +
                      "; remove that module first");
      }
      callAll();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TarqJITLinkedRemoval,
    ::testing::Values(
        // Modules that share no name come and go in any order.
        LinkedRemovalCase{"IndependentModules",
                          {{"ind_a", 1, ""}, {"ind_b", 20, ""}},
                          {{"ind_a", ""}, {"ind_b", ""}}},
        // c calls b calls a: neither provider goes while its user is there.
        LinkedRemovalCase{"AChainKeepsItsProviders",
                          {{"chain_a", 1, ""},
                           {"chain_b", 20, "chain_a"},
                           {"chain_c", 300, "chain_b"}},
                          {{"chain_b", "chain_c"}, {"chain_a", "chain_b"}}},
        // Removed from the top down, each removal succeeds.
        LinkedRemovalCase{"AChainRemovedFromItsUsersDown",
                          {{"down_a", 1, ""},
                           {"down_b", 20, "down_a"},
                           {"down_c", 300, "down_b"}},
                          {{"down_c", ""}, {"down_b", ""}, {"down_a", ""}}},
        // The user was added before the module it calls, and bound to it
        // when it was first called.
        LinkedRemovalCase{"AUserAddedBeforeItsProvider",
                          {{"early_c", 300, "early_b"}, {"early_b", 20, ""}},
                          {{"early_b", "early_c"},
                           {"early_c", ""},
                           {"early_b", ""}}},
        // Two users: the provider goes once both have.
        LinkedRemovalCase{"AProviderOfTwoUsers",
                          {{"two_a", 1, ""},
                           {"two_b", 20, "two_a"},
                           {"two_c", 300, "two_a"}},
                          {{"two_a", "two_b"},
                           {"two_b", ""},
                           {"two_a", "two_c"},
                           {"two_c", ""},
                           {"two_a", ""}}},
        // A weak reference to a function that a module defines binds to it
        // and keeps that module, as a plain reference does.
        LinkedRemovalCase{"AWeakReferenceKeepsItsProvider",
                          {{"weak_a", 1, ""}, {"weak_b", 20, "weak_a", true}},
                          {{"weak_a", "weak_b"},
                           {"weak_b", ""},
                           {"weak_a", ""}}},
        // Weak and plain users of one provider: each keeps it.
        LinkedRemovalCase{"WeakAndPlainUsersOfOneProvider",
                          {{"mixed_a", 1, ""},
                           {"mixed_b", 20, "mixed_a", true},
                           {"mixed_c", 300, "mixed_a"}},
                          {{"mixed_a", "mixed_b"},
                           {"mixed_b", ""},
                           {"mixed_a", "mixed_c"},
                           {"mixed_c", ""},
                           {"mixed_a", ""}}},
        // The module's definition wins over the program's, which returns 2.
        LinkedRemovalCase{"AWeakReferenceBindsToAModuleBeforeTheProgram",
                          {{"tarq_jit_test_weak", 1, ""},
                           {"over_b", 20, "tarq_jit_test_weak", true}},
                          {{"tarq_jit_test_weak", "over_b"},
                           {"over_b", ""},
                           {"tarq_jit_test_weak", ""}}},
        // A weak reference that nothing defines is null and uses nothing.
        LinkedRemovalCase{"AWeakReferenceToNothingIsNull",
                          {{"alone_b", 20, "alone_nowhere", true}},
                          {{"alone_b", ""}}},
        // Weak references are bound when their module is added: a provider
        // added later is not seen and goes freely.
        LinkedRemovalCase{"AWeakReferenceDoesNotSeeALaterProvider",
                          {{"late_c", 300, "late_b", true}, {"late_b", 20, ""}},
                          {{"late_b", ""}, {"late_c", ""}}}),
    [](const ::testing::TestParamInfo<LinkedRemovalCase> &info) {
      return std::string(info.param.what);
    });

TEST(TarqJIT, PartsShareOneStateCopyTheirConstantsAndRunTheConstructors) {
  // Two functions that are never inlined land in parts of their own; both
  // update one counter (a state: one instance for all parts, set by the
  // constructor) and read one local table through a local helper (copied
  // into each part that uses them).
  const std::string ir = R"(
@counter = internal global i32 0
@table = internal constant [4 x i32] [i32 1, i32 2, i32 3, i32 4]
@llvm.global_ctors = appending global [1 x { i32, void ()*, i8* }] [{ i32, void ()*, i8* } { i32 65535, void ()* @ctor, i8* null }]
define internal void @ctor() {
  store i32 100, i32* @counter
  ret void
}
define internal i32 @helper(i32 %i) {
  %p = getelementptr [4 x i32], [4 x i32]* @table, i32 0, i32 %i
  %v = load i32, i32* %p
  ret i32 %v
}
define internal i32 @bump(i32 %i) noinline {
  %c = load i32, i32* @counter
  %h = call i32 @helper(i32 %i)
  %n = add i32 %c, %h
  store i32 %n, i32* @counter
  ret i32 %n
}
define internal i32 @bumpTen(i32 %i) noinline {
  %c = load i32, i32* @counter
  %h = call i32 @helper(i32 %i)
  %t = mul i32 %h, 10
  %n = add i32 %c, %t
  store i32 %n, i32* @counter
  ret i32 %n
}
define i32 @entry(i32 %i) {
  %a = call i32 @bump(i32 %i)
  %b = call i32 @bumpTen(i32 %i)
  %s = add i32 %a, %b
  ret i32 %s
}
)";
  llvm_test::ScopedOption threads("jit-compile-threads", "4");
  std::atomic<unsigned> optimized{0};
  JITWithModule j = makeJIT(
      ir, [&](llvm::Module &, llvm::TargetMachine &) { ++optimized; });
  ASSERT_FALSE(ERR_TO_BOOL(std::move(j.added)));
  // ctor, bump, bumpTen and entry: four parts.
  EXPECT_EQ(optimized.load(), 4u);
  auto entry = lookup<int32_t (*)(int32_t)>(*j.jit, "entry");
  ASSERT_TRUE(entry);
  // 100 + 2 = 102, then 102 + 20 = 122; then 122 + 1 = 123, 123 + 10 = 133.
  EXPECT_EQ(entry(1), 102 + 122);
  EXPECT_EQ(entry(0), 123 + 133);
}

TEST(TarqJIT, TheProgramsDefinitionOfAWeakSymbolWins) {
  const std::string ir = R"(
define weak i64 @tarq_jit_test_weak() {
  ret i64 1
}
define weak i64 @tarq_jit_test_only_here() {
  ret i64 7
}
define i64 @call_weak() {
  %a = call i64 @tarq_jit_test_weak()
  %b = call i64 @tarq_jit_test_only_here()
  %c = mul i64 %a, 10
  %d = add i64 %c, %b
  ret i64 %d
}
)";
  JITWithModule j = makeJIT(ir);
  ASSERT_FALSE(ERR_TO_BOOL(std::move(j.added)));
  auto call = lookup<int64_t (*)()>(*j.jit, "call_weak");
  ASSERT_TRUE(call);
  // 2 from the program, 7 from the module.
  EXPECT_EQ(call(), 27);
}

extern "C" int64_t tarq_jit_test_seven() { return 7; }
extern "C" int64_t tarq_jit_test_three() { return 3; }

TEST(TarqJIT, ABoundNameWinsOverTheProgramsInTheWholeModuleAndInParts) {
  // The program defines tarq_jit_test_weak (2); nothing defines the other.
  const std::string ir = R"(
declare i64 @tarq_jit_test_weak()
declare i64 @tarq_jit_test_bound_only()
define i64 @call_bound() {
  %a = call i64 @tarq_jit_test_weak()
  %b = call i64 @tarq_jit_test_bound_only()
  %c = mul i64 %a, 10
  %d = add i64 %c, %b
  ret i64 %d
}
define i64 @call_bound_too() {
  %a = call i64 @tarq_jit_test_bound_only()
  ret i64 %a
}
)";
  const std::map<std::string, void *> bound = {
      {"tarq_jit_test_weak", (void *)&tarq_jit_test_seven},
      {"tarq_jit_test_bound_only", (void *)&tarq_jit_test_three}};
  for (bool inParts : {false, true}) {
    SCOPED_TRACE(inParts ? "in parts" : "whole");
    JITWithModule j =
        makeJIT(ir,
                inParts ? TarqJIT::PartOptimizer(
                              [](llvm::Module &, llvm::TargetMachine &) {})
                        : TarqJIT::PartOptimizer(),
                bound);
    ASSERT_FALSE(ERR_TO_BOOL(std::move(j.added)));
    auto call = lookup<int64_t (*)()>(*j.jit, "call_bound");
    auto callToo = lookup<int64_t (*)()>(*j.jit, "call_bound_too");
    ASSERT_TRUE(call && callToo);
    EXPECT_EQ(call(), 73);
    EXPECT_EQ(callToo(), 3);
    // A bound name is no definition of the module's.
    EXPECT_FALSE(bool(j.jit->findSymbol("tarq_jit_test_bound_only")));
  }
}
/// A name a module keeps to itself is not a definition for the others: a
/// weak reference to it stays null (rather than failing to link), and the
/// module is not in use.
TEST(TarqJIT, AWeakReferenceToAnotherModulesLocalNameIsNull) {
  const std::string local = R"(
define internal i32 @local_hidden() {
  ret i32 5
}
define i32 @local_a() {
  %r = call i32 @local_hidden()
  ret i32 %r
}
)";
  for (bool inParts : {false, true}) {
    SCOPED_TRACE(inParts ? "in parts" : "whole");
    JITWithModule j = makeJIT("", inParts ? keepParts : TarqJIT::PartOptimizer());
    ASSERT_FALSE(ERR_TO_BOOL(std::move(j.added)));
    auto a = addIR(j, *j.context, j.layout, local, inParts);
    ASSERT_TRUE(bool(a)) << messageOf(a.takeError());
    auto b = addIR(j, *j.context, j.layout,
                   callingModule("local_b", 20, "local_hidden", true), inParts);
    ASSERT_TRUE(bool(b)) << messageOf(b.takeError());
    auto fn = lookup<int32_t (*)()>(*j.jit, "local_b");
    ASSERT_TRUE(fn);
    EXPECT_EQ(fn(), 20);
    EXPECT_FALSE(ERR_TO_BOOL(j.jit->removeModule(*a)));
    EXPECT_EQ(fn(), 20);
  }
}

TEST(TarqJIT, AReferenceNothingDefinesIsAnErrorThatNamesIt) {
  const std::string ir = R"(
declare i32 @tarq_jit_test_nowhere()
define i32 @calls_nowhere() {
  %r = call i32 @tarq_jit_test_nowhere()
  ret i32 %r
}
)";
  JITWithModule j = makeJIT(ir);
  ASSERT_FALSE(ERR_TO_BOOL(std::move(j.added)));
  auto addr = j.jit->findSymbol("calls_nowhere");
  ASSERT_FALSE(bool(addr));
  EXPECT_NE(ERR_TO_STRING(addr.takeError(), false).find("tarq_jit_test_nowhere"),
            std::string::npos);
  // A name that only the program defines is not one of the module's.
  EXPECT_FALSE(bool(j.jit->findSymbol("tarq_jit_test_event")));
}

TEST(TarqJIT, AWeakReferenceBindsToTheProgramOrElseToNull) {
  // A hook that the program defines, one that nothing defines (a function
  // and a variable): the code calls a hook only when its address is set.
  const std::string ir = R"(
declare extern_weak i64 @tarq_jit_test_weak()
declare extern_weak i64 @tarq_jit_test_no_hook()
@tarq_jit_test_no_variable = extern_weak global i64
define i64 @hooks() {
entry:
  %set1 = icmp ne i64 ()* @tarq_jit_test_weak, null
  %set2 = icmp ne i64 ()* @tarq_jit_test_no_hook, null
  %set3 = icmp ne i64* @tarq_jit_test_no_variable, null
  br i1 %set1, label %call, label %done
call:
  %r = call i64 @tarq_jit_test_weak()
  br label %done
done:
  %v = phi i64 [ %r, %call ], [ 0, %entry ]
  %b2 = zext i1 %set2 to i64
  %b3 = zext i1 %set3 to i64
  %t2 = mul i64 %b2, 100
  %t3 = mul i64 %b3, 1000
  %s = add i64 %v, %t2
  %u = add i64 %s, %t3
  ret i64 %u
}
)";
  JITWithModule j = makeJIT(ir);
  ASSERT_FALSE(ERR_TO_BOOL(std::move(j.added)));
  auto hooks = lookup<int64_t (*)()>(*j.jit, "hooks");
  ASSERT_TRUE(hooks);
  // 2 from the program's hook; neither unbound reference is set.
  EXPECT_EQ(hooks(), 2);
}

TEST(TarqJIT, TheSymbolListingNamesEveryLoadedFunction) {
  llvm_test::ScopedOption dump("dump-jit-symbol-info", "true");
  const std::string ir = R"(
define i32 @tarq_listed_one() {
  ret i32 1
}
define i32 @tarq_listed_two() {
  ret i32 2
}
)";
  ::testing::internal::CaptureStdout();
  JITWithModule j = makeJIT(ir);
  ASSERT_FALSE(ERR_TO_BOOL(std::move(j.added)));
  ASSERT_TRUE(lookup<int (*)()>(*j.jit, "tarq_listed_one"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  for (const char *name : {"tarq_listed_one", "tarq_listed_two"}) {
    EXPECT_NE(out.find(std::string("\tSymbol: ") + name + "\n"),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(out.rfind("Address range: [", 0), 0u) << out;
}

//===----------------------------------------------------------------------===//
// The file writer of generated code
//===----------------------------------------------------------------------===//

TEST(JITFileWriter, AnOpenPathWaitsUntilItIsClosed) {
  const std::string path =
      ::testing::TempDir() + "/tarq_jit_writer_" + std::to_string(getpid());
  FILE *first = jitfileWriter.openEntry(path.c_str(), "w");
  ASSERT_TRUE(first);
  std::atomic<bool> opened{false};
  std::thread second([&] {
    FILE *f = JITFileWriter::JITfopen(path.c_str(), "a");
    opened = true;
    JITFileWriter::JITfprintf(f, "%s", "second\n");
    JITFileWriter::JITfclose(f);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(opened);
  jitfileWriter.printEntry(first, "%s %d\n", "first", 1);
  EXPECT_EQ(jitfileWriter.closeEntry(first), 0);
  second.join();
  EXPECT_TRUE(opened);
  FILE *read = std::fopen(path.c_str(), "r");
  ASSERT_TRUE(read);
  char buf[64] = {0};
  const size_t n = std::fread(buf, 1, sizeof(buf) - 1, read);
  std::fclose(read);
  EXPECT_EQ(std::string(buf, n), "first 1\nsecond\n");
  llvm::sys::fs::remove(path);
}

TEST(JITFileWriter, HandlesItDidNotOpenAndFailedOpens) {
  // A handle of another origin is not closed.
  FILE *other = std::tmpfile();
  ASSERT_TRUE(other);
  EXPECT_EQ(JITFileWriter::JITfclose(other), -1);
  EXPECT_EQ(std::fputs("still open", other), 1);
  std::fclose(other);
  // A failed open leaves its path free: the next open does not wait.
  const std::string bad = "/nonexistent-tarq-dir/file";
  EXPECT_EQ(JITFileWriter::JITfopen(bad.c_str(), "w"), nullptr);
  EXPECT_EQ(JITFileWriter::JITfopen(bad.c_str(), "w"), nullptr);
  // Two different paths at once do not wait for each other.
  const std::string a = ::testing::TempDir() + "/tarq_jit_a";
  const std::string b = ::testing::TempDir() + "/tarq_jit_b";
  FILE *fa = JITFileWriter::JITfopen(a.c_str(), "w");
  FILE *fb = JITFileWriter::JITfopen(b.c_str(), "w");
  ASSERT_TRUE(fa && fb);
  EXPECT_EQ(JITFileWriter::JITfclose(fa), 0);
  EXPECT_EQ(JITFileWriter::JITfclose(fb), 0);
  // Closed and opened again without waiting.
  FILE *again = JITFileWriter::JITfopen(a.c_str(), "w");
  ASSERT_TRUE(again);
  EXPECT_EQ(JITFileWriter::JITfclose(again), 0);
  llvm::sys::fs::remove(a);
  llvm::sys::fs::remove(b);
}

/// A file that generated code opens for writing is an output file like
/// every other: its bytes appear at the path only when it is closed, a link
/// is replaced and its target left alone, and a FIFO is refused unopened.
TEST(JITFileWriter, WritesAsEveryOutputFileIsWritten) {
  using testing_support::ScratchDir;
  const struct {
    const char *what;
    /// Readies the path; may return a FIFO to watch.
    std::function<std::unique_ptr<testing_support::WatchedFifo>(
        const std::string &path, const std::string &target)>
        make;
    bool opens;
  } cases[] = {
      {"a new file",
       [](const std::string &, const std::string &) { return nullptr; }, true},
      {"a link to a file elsewhere",
       [](const std::string &path, const std::string &target) {
         EXPECT_FALSE(llvm::sys::fs::create_link(target, path));
         return nullptr;
       },
       true},
      {"a FIFO",
       [](const std::string &path, const std::string &) {
         return std::make_unique<testing_support::WatchedFifo>(path);
       },
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir, elsewhere;
    const std::string path = dir.path("dump.txt");
    const std::string target = elsewhere.write("target", "keep");
    auto fifo = c.make(path, target);
    FILE *f = jitfileWriter.openEntry(path.c_str(), "w");
    if (!c.opens) {
      EXPECT_EQ(f, nullptr);
      EXPECT_FALSE(fifo->wasOpened());
      EXPECT_TRUE(fifo->isStillAFifo());
      continue;
    }
    ASSERT_TRUE(f);
    jitfileWriter.printEntry(f, "%s %d\n", "dump", 7);
    std::fflush(f);
    EXPECT_NE(testing_support::readBytes(path), "dump 7\n");
    EXPECT_EQ(jitfileWriter.closeEntry(f), 0);
    EXPECT_EQ(testing_support::readBytes(path), "dump 7\n");
    EXPECT_EQ(testing_support::readBytes(target), "keep");
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(testing_support::folderEntries(dir.path("")).size(), 1u);
  }
}

} // namespace
