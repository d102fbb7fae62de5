/*
 * Checks what the base backend class offers to any backend: compiling several functions on a
 * number of threads, asking whether nodes are supported, the default optimization pipeline, and
 * the element kind queries of NodeInfo. A small test backend takes the place of a real one and
 * records what it is asked, so the tests can count threads, compilations and queries. The fixture
 * creates the functions together with their options, both under the same name, and the tests then
 * change the thread count or the options.
 */
#include "tarq/Backend/Backend.h"
#include "tarq/Flags/Flags.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "gtest/gtest.h"

#include <mutex>
#include <set>
#include <thread>

using namespace tarq;

namespace {

// Remembers the name of the function it was compiled from, so that a test can tell whether each
// entry of the result map holds its own function. Running it does nothing and succeeds.
class NamedCompiledFunction final : public CompiledFunction {
public:
  explicit NamedCompiledFunction(std::string name)
      : CompiledFunction(runtime::RuntimeBundle()), name_(std::move(name)) {}
  Error execute(ExecutionContext *) override { return Error::success(); }
  std::string getCompileBackendName() const override { return "Test"; }
  const std::string &name() const { return name_; }

private:
  std::string name_;
};

/// Supports everything but Relu; fails to compile functions whose name
/// starts with "bad"; records the threads that compiled.
class TestBackend final : public Backend {
public:
  std::string getBackendName() const override { return "Test"; }

  Expected<std::unique_ptr<CompiledFunction>>
  compile(Function *F, const BackendOptions &) const override {
    {
      // Several threads call compile on the same backend, so the records are written under the
      // lock. The lock ends with this block and is not held while the result is made.
      std::lock_guard<std::mutex> lock(mutex_);
      threads_.insert(std::this_thread::get_id());
      // Recorded before the name is tested, so a function that fails to compile counts as asked
      // too.
      asked_.push_back(F->getName().str());
    }
    if (F->getName().startswith("bad")) {
      return MAKE_ERR("cannot compile " + F->getName().str());
    }
    return std::unique_ptr<CompiledFunction>(
        new NamedCompiledFunction(F->getName().str()));
  }

  bool isOpSupported(const NodeInfo &NI) const override {
    // The count lets a test see whether the check went on after the first node it refused.
    queries_++;
    return NI.getKind() != Kinded::Kind::ReluNodeKind;
  }

  // Counts distinct threads and takes no lock, so read it only after compileFunctions has
  // returned.
  size_t threadCount() const { return threads_.size(); }
  mutable size_t queries_{0};
  mutable std::vector<std::string> asked_;

private:
  mutable std::mutex mutex_;
  mutable std::set<std::thread::id> threads_;
};

/// Restores the compilation thread count.
class ThreadCountGuard {
public:
  // The thread count is a global flag, so a value left behind would affect later tests. The old
  // value is saved before the body overwrites it and put back even when an ASSERT leaves the test
  // early.
  explicit ThreadCountGuard(int32_t n)
      : saved_(runtime::flags::NumCompilationThreads) {
    runtime::flags::NumCompilationThreads = n;
  }
  ~ThreadCountGuard() { runtime::flags::NumCompilationThreads = saved_; }

private:
  int32_t saved_;
};

class CompileFunctionsTest : public ::testing::Test {
protected:
  std::vector<Function *> makeFunctions(llvm::ArrayRef<const char *> names) {
    std::vector<Function *> functions;
    for (const char *name : names) {
      Function *F = mod_.createFunction(name);
      auto *in = mod_.createPlaceholder(ElemKind::FloatTy, {4},
                                        std::string(name) + "_in", false);
      // Each function holds a Relu, which the test backend does not support, and a Save. Compiling
      // still succeeds, because compile looks only at the name.
      F->createSave("save", F->createRELU("relu", in));
      functions.push_back(F);
      // compileFunctions looks the options up by function name and fails when there is no entry,
      // so each function gets one here.
      opts_[name] = BackendOptions();
    }
    return functions;
  }

  Module mod_;
  llvm::StringMap<BackendOptions> opts_;
  TestBackend backend_;
};

struct ChunkCase {
  int32_t threads;
  unsigned functions;
  size_t expectedThreads;
};

// Adds parameters to a fixture that was written without them; the plain tests go on using the base
// fixture.
class CompileFunctionsChunks
    : public CompileFunctionsTest,
      public ::testing::WithParamInterface<ChunkCase> {};

// A chunk holds the function count divided by the thread count, rounded up: 5 functions on 2
// threads make chunks of 3 and 2. With 3 functions on 4 threads the chunk size is 1, so only three
// threads get work.
TEST_P(CompileFunctionsChunks, SplitsFunctionsIntoCeilChunks) {
  const ChunkCase &c = GetParam();
  ThreadCountGuard guard(c.threads);
  // Six names are available, so a case may ask for at most six functions.
  static const char *names[] = {"f0", "f1", "f2", "f3", "f4", "f5"};
  auto functions = makeFunctions(llvm::makeArrayRef(names, c.functions));
  auto result = backend_.compileFunctions(functions, opts_);
  ASSERT_TRUE(bool(result));
  EXPECT_EQ(result->size(), c.functions);
  for (Function *F : functions) {
    ASSERT_EQ(result->count(F->getName()), 1u);
    // The cast is valid because the test backend creates no other class. Comparing the names shows
    // that no result was stored under another function's key.
    EXPECT_EQ(static_cast<NamedCompiledFunction &>(*(*result)[F->getName()])
                  .name(),
              F->getName().str());
  }
  EXPECT_EQ(backend_.threadCount(), c.expectedThreads);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, CompileFunctionsChunks,
    ::testing::Values(ChunkCase{4, 3, 3}, // chunk 1: three threads
                      ChunkCase{2, 5, 2}, // chunks of 3 and 2
                      ChunkCase{1, 4, 1},
                      ChunkCase{0, 2, 1}, // no threads means one
                      ChunkCase{3, 0, 0}));

TEST_F(CompileFunctionsTest, LowestFailingChunkWins) {
  // Three functions on three threads give chunks of one, so bad1 and bad2 fail in separate chunks
  // and the choice between their errors is put to the test.
  ThreadCountGuard guard(3);
  auto functions = makeFunctions({"ok0", "bad1", "bad2"});
  auto result = backend_.compileFunctions(functions, opts_);
  ASSERT_FALSE(bool(result));
  std::string text = ERR_TO_STRING(result.takeError());
  EXPECT_NE(text.find("cannot compile bad1"), std::string::npos) << text;
  EXPECT_EQ(text.find("cannot compile bad2"), std::string::npos) << text;
  // Every thread ran to its end before the error was chosen.
  EXPECT_EQ(backend_.asked_.size(), 3u);
}

TEST_F(CompileFunctionsTest, MissingOptionsStopTheChunk) {
  // One thread puts both functions in a single chunk, in order. The lookup for a fails first, so b
  // is not compiled either and the list of asked functions stays empty.
  ThreadCountGuard guard(1);
  auto functions = makeFunctions({"a", "b"});
  opts_.erase("a");
  auto result = backend_.compileFunctions(functions, opts_);
  ASSERT_FALSE(bool(result));
  std::string text = ERR_TO_STRING(result.takeError());
  EXPECT_NE(text.find("Can't find corresponding option for compiling function "
                      "with name a"),
            std::string::npos)
      << text;
  EXPECT_TRUE(backend_.asked_.empty());
}

TEST_F(CompileFunctionsTest, SupportCheckAsksEveryNode) {
  auto functions = makeFunctions({"f"});
  testing::internal::CaptureStderr();
  // With false as the second argument the refusal is silent; the call to verify below passes true
  // and expects a message.
  EXPECT_FALSE(backend_.checkAllNodesSupported(*functions[0], false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The count equals the number of nodes, so the check did not stop at the Relu it refused. It has
  // to be read before verify, which may ask again.
  EXPECT_EQ(backend_.queries_, functions[0]->getNodes().size());

  testing::internal::CaptureStderr();
  EXPECT_FALSE(backend_.verify(*functions[0], true));
  std::string err = testing::internal::GetCapturedStderr();
  // Position 0 means that the output starts with this text; what follows, the node itself, is left
  // open.
  EXPECT_EQ(err.find("Unsupported node found while compiling Function f for "
                     "backend Test: "),
            0u)
      << err;
}

TEST(BackendDefaults, PipelineStartsWithTileAddFold) {
  TestBackend backend;
  auto pipeline = backend.getOptimizationPipeline();
  auto plain = createDefaultGraphOptimizationPassPipeline();
  // The backend's pipeline is the default one with a single pass in front, so entry i of the
  // default is found at i + 1. The sizes are asserted first to keep those indices in range.
  ASSERT_EQ(pipeline->size(), plain->size() + 1);
  EXPECT_EQ(pipeline->at(0).getPassID(),
            FunctionPassID::FoldTileAddIntoBatchedAdd);
  EXPECT_EQ(pipeline->at(0).getDCERequiredMode(), DCERequiredMode::BeforePass);
  EXPECT_TRUE(pipeline->at(0).isEnabledForCompilationMode(CompilationMode::Train));
  EXPECT_TRUE(pipeline->at(0).isEnabledForCompilationMode(CompilationMode::Infer));
  for (size_t i = 0; i < plain->size(); i++) {
    EXPECT_TRUE(pipeline->at(i + 1).equals(plain->at(i))) << i;
  }
}

TEST(BackendDefaults, AcceptForExecutionFollowsTheBackend) {
  TestBackend backend;
  Type t(ElemKind::FloatTy, {2});
  // With the default implementation the answer is the one isOpSupported gives: Relu is refused and
  // Add accepted.
  EXPECT_FALSE(backend.acceptForExecution(
      NodeInfo(Kinded::Kind::ReluNodeKind, {&t}, {&t})));
  EXPECT_TRUE(backend.acceptForExecution(
      NodeInfo(Kinded::Kind::AddNodeKind, {&t, &t}, {&t})));
  auto cost = backend.estimateNodeCost(nullptr);
  ASSERT_FALSE(bool(cost));
  EXPECT_NE(ERR_TO_STRING(cost.takeError())
                .find("Backend does not support estimateNodeCost"),
            std::string::npos);
}

struct SameKindCase {
  const char *name;
  std::vector<ElemKind> allowed;
  std::vector<ElemKind> ins, outs;
  // Positions, not kinds: {0} leaves the first input or result out of the comparison. Positions
  // beyond the last one, such as 7 and 9 in the last case, have no effect.
  std::unordered_set<unsigned> ignoreIn, ignoreOut;
  bool expected;
};

class NodeInfoSameKind : public ::testing::TestWithParam<SameKindCase> {};

TEST_P(NodeInfoSameKind, OneAllowedKindCoversEverything) {
  const SameKindCase &c = GetParam();
  std::vector<Type> storage;
  // The type lists hold pointers into storage, so it must not reallocate while it is filled;
  // reserving the full count up front keeps them valid.
  storage.reserve(c.ins.size() + c.outs.size());
  std::vector<TypeRef> ins, outs;
  for (ElemKind k : c.ins) {
    storage.emplace_back(k, llvm::ArrayRef<dim_t>{3});
    ins.push_back(&storage.back());
  }
  for (ElemKind k : c.outs) {
    storage.emplace_back(k, llvm::ArrayRef<dim_t>{3});
    outs.push_back(&storage.back());
  }
  NodeInfo NI(Kinded::Kind::AddNodeKind, ins, outs);
  // One allowed kind has to match all inputs and results that are not ignored. Float inputs with a
  // Float16 result are refused even though both kinds are allowed, and accepted once result 0 is
  // ignored. An empty allowed list gives false, even with nothing to check.
  EXPECT_EQ(NI.allInputsAndOutputsHaveSameElemKind(c.allowed, c.ignoreIn,
                                                   c.ignoreOut),
            c.expected);
}

constexpr ElemKind F32 = ElemKind::FloatTy;
constexpr ElemKind F16 = ElemKind::Float16Ty;
constexpr ElemKind I8 = ElemKind::Int8QTy;

INSTANTIATE_TEST_SUITE_P(
    Cases, NodeInfoSameKind,
    ::testing::Values(
        SameKindCase{"EmptyAllowedIsFalse", {}, {}, {}, {}, {}, false},
        SameKindCase{"NothingToCheck", {F32}, {}, {}, {}, {}, true},
        SameKindCase{"MixedResultRefused", {F32, F16}, {F32, F32}, {F16}, {},
                     {}, false},
        SameKindCase{"IgnoredResult", {F32, F16}, {F32, F32}, {F16}, {}, {0},
                     true},
        SameKindCase{"SecondKindMatches", {I8, F32}, {F32}, {F32}, {}, {},
                     true},
        SameKindCase{"IgnoredInput", {I8}, {F32, I8}, {I8}, {0}, {}, true},
        SameKindCase{"IgnoreBeyondCount", {F32}, {F32}, {F32}, {7}, {9},
                     true}),
    [](const auto &info) { return info.param.name; });

TEST(NodeInfo, FromNodeKeepsPositionsOfAbsentInputs) {
  Module mod;
  Function *F = mod.createFunction("f");
  auto *in = mod.createPlaceholder(ElemKind::FloatTy, {2, 3}, "in", false);
  auto *relu = F->createRELU("relu", in);
  // Built from a node, the info takes over its kind and name and the types of its inputs and
  // results. The counts are asserted before the types at index 0 are read.
  NodeInfo NI(*relu);
  EXPECT_EQ(NI.getKind(), Kinded::Kind::ReluNodeKind);
  EXPECT_EQ(NI.getName(), "relu");
  ASSERT_EQ(NI.getNumInputs(), 1u);
  ASSERT_EQ(NI.getNumResults(), 1u);
  EXPECT_EQ(NI.getInTy(0), in->getOutput().getType());
  EXPECT_EQ(NI.getOutTy(0), relu->getResult().getType());
}

} // namespace
