// Constant folding: what is folded, under which names, what the record
// keeps and what a failed fold leaves. An evaluator for a few float kinds is
// registered as the interpreter for the tests that fold; without it folding
// reports that it cannot evaluate.

#include "CompilePipelineTestUtils.h"
#include "TestHelpers.h"

#include "tarq/Graph/Nodes.h"
#include "tarq/Optimizer/GraphOptimizer/ConstantFolding.h"
#include "tarq/Optimizer/GraphOptimizer/FunctionPasses.h"

#include "gtest/gtest.h"

#include <atomic>
#include <cmath>
#include <functional>

using namespace tarq;

namespace {

using Kind = Kinded::Kind;

/// Whether the stand-in evaluator refuses to compile.
std::atomic<bool> refuseToCompile{false};
/// How many functions it compiled.
std::atomic<unsigned> compiledFunctions{0};

/// Runs a function by evaluating the values its saves need, in float.
class EvaluatedFunction final : public CompiledFunction {
public:
  // Keeps a plain pointer to the function, so the function must outlive this object. The runtime
  // bundle is left empty because execute() walks the graph itself and needs no memory plan.
  explicit EvaluatedFunction(Function *F)
      : CompiledFunction(runtime::RuntimeBundle()), F_(F) {}

  // Works backwards from the saves: a node that feeds no save is never computed. The table of
  // values lives for one call, so saves that share inputs compute them once, while a second call
  // starts afresh.
  Error execute(ExecutionContext *context) override {
    PlaceholderBindings &bindings = *context->getPlaceholderBindings();
    llvm::DenseMap<Node *, Tensor> values;
    for (Node &N : F_->getNodes()) {
      if (auto *save = llvm::dyn_cast<SaveNode>(&N)) {
        // The result is cloned into the tensor already bound to the save's placeholder, so the
        // caller must have allocated that placeholder in the bindings.
        const Tensor &value = evaluate(save->getInput(), values);
        *bindings.get(save->getPlaceholder()) = value.clone();
      }
    }
    return Error::success();
  }
  std::string getCompileBackendName() const override { return "Interpreter"; }

private:
  // Depth-first evaluation, remembered per node and not per result, which suits nodes with a
  // single result. A node enters the table after its inputs are done, so a graph with a cycle
  // would recurse without end; folding has to turn such graphs away first.
  const Tensor &evaluate(NodeValue v, llvm::DenseMap<Node *, Tensor> &values) {
    Node *N = v.getNode();
    auto it = values.find(N);
    if (it != values.end()) {
      return it->second;
    }
    // Takes the type of result 0, which gives the output its shape and, for Quantize, its int8
    // element type.
    Tensor out(*N->getType(0));
    if (auto *C = llvm::dyn_cast<Constant>(N)) {
      out = C->getPayload().clone();
    } else if (auto *S = llvm::dyn_cast<SplatNode>(N)) {
      out.getHandle<float>().clear(S->getValue());
    } else if (auto *R = llvm::dyn_cast<ReshapeNode>(N)) {
      const Tensor &in = evaluate(R->getInput(), values);
      // Reshape keeps the order of the elements, so a flat copy is enough; the new shape comes
      // from the type of `out`.
      for (size_t i = 0; i < in.size(); ++i) {
        out.getHandle<float>().raw(i) = in.getHandle<float>().raw(i);
      }
    } else if (auto *T = llvm::dyn_cast<TransposeNode>(N)) {
      // Matrices only.
      const Tensor &in = evaluate(T->getInput(), values);
      // The shuffle is not read, as a matrix has just one transpose that changes anything. For a
      // 2x3 input the element at row 0, column 1 (flat index 1) goes to flat index 1 * 2 + 0 = 2.
      const dim_t rows = in.dims()[0], cols = in.dims()[1];
      for (dim_t r = 0; r < rows; ++r) {
        for (dim_t c = 0; c < cols; ++c) {
          out.getHandle<float>().raw(c * rows + r) =
              in.getHandle<float>().raw(r * cols + c);
        }
      }
    } else if (llvm::isa<AddNode>(N) || llvm::isa<MulNode>(N)) {
      const Tensor &l = evaluate(N->getNthInput(0), values);
      const Tensor &r = evaluate(N->getNthInput(1), values);
      for (size_t i = 0; i < l.size(); ++i) {
        const float a = l.getHandle<float>().raw(i);
        const float b = r.getHandle<float>().raw(i);
        out.getHandle<float>().raw(i) = llvm::isa<AddNode>(N) ? a + b : a * b;
      }
    } else if (auto *Q = llvm::dyn_cast<QuantizeNode>(N)) {
      const Tensor &in = evaluate(Q->getInput(), values);
      TypeRef T = Q->getResult().getType();
      for (size_t i = 0; i < in.size(); ++i) {
        // Clamped while still a float, since converting a value outside the range of int8_t is
        // undefined. With scale 0.5 and offset 0, 3 becomes 6, and 100 becomes 200 and is cut to
        // 127.
        const float q = std::round(in.getHandle<float>().raw(i) / T->getScale()) +
                        T->getOffset();
        out.getHandle<int8_t>().raw(i) =
            int8_t(std::max(-128.0f, std::min(127.0f, q)));
      }
    }
    return values.try_emplace(N, std::move(out)).first->second;
  }

  Function *F_;
};

/// Evaluates Add, Mul, Reshape, Transpose, Splat and Quantize; leaves every
/// other kind for lowering or refuses it.
class StandInInterpreter final : public Backend {
public:
  std::string getBackendName() const override { return "Interpreter"; }
  Expected<std::unique_ptr<CompiledFunction>>
  compile(Function *F, const BackendOptions &) const override {
    // Tested before the counter goes up, so a refused function is not counted.
    if (refuseToCompile) {
      return MAKE_ERR("the stand-in refuses to compile");
    }
    compiledFunctions++;
    return std::unique_ptr<CompiledFunction>(new EvaluatedFunction(F));
  }
  // Goes by kind alone and ignores element types. Keep it in step with evaluate(): a kind added
  // here needs a branch there. Save has no branch because execute() handles it, and Tanh is
  // absent, which the tests use for nodes that stay.
  bool isOpSupported(const NodeInfo &NI) const override {
    switch (NI.getKind()) {
    case Kind::AddNodeKind:
    case Kind::MulNodeKind:
    case Kind::ReshapeNodeKind:
    case Kind::TransposeNodeKind:
    case Kind::SplatNodeKind:
    case Kind::QuantizeNodeKind:
    case Kind::SaveNodeKind:
      return true;
    default:
      return false;
    }
  }
};

class StandInFactory : public BaseFactory<std::string, Backend> {
public:
  Backend *create() override { return new StandInInterpreter(); }
  // Must equal the name under which folding and the tests look up the interpreter.
  std::string getRegistrationKey() const override { return "Interpreter"; }
  unsigned numDevices() const override { return 1; }
  std::vector<unsigned> scanDeviceIDs() const override { return {0}; }
};

// Consumes the error. Success gets a text of its own, so an error that fails to appear shows up as
// a readable mismatch.
std::string messageOf(Error err) {
  if (!err) {
    return "success";
  }
  return takeErrorValue(std::move(err))->getMessage();
}

class ConstantFoldingTest : public ::testing::Test {
protected:
  Placeholder *input(llvm::StringRef name, llvm::ArrayRef<dim_t> dims) {
    return M.createPlaceholder(ElemKind::FloatTy, dims, name, false);
  }
  /// A float constant holding 0, 1, 2, ...
  Constant *iota(llvm::StringRef name, llvm::ArrayRef<dim_t> dims) {
    Constant *C = M.createConstant(ElemKind::FloatTy, dims, name);
    auto H = C->getHandle<float>();
    for (size_t i = 0; i < H.size(); ++i) {
      H.raw(i) = float(i);
    }
    return C;
  }
  /// Constant -> Transpose -> Reshape, added to a placeholder and saved.
  ReshapeNode *buildChain() {
    // The reshape is the root of the chain: the last node that depends on constants alone, since
    // the add also reads a placeholder. Tests find the nodes by these names, so renaming one
    // breaks them.
    auto *t = F->createTranspose("transpose", iota("c", {2, 3}), {1, 0});
    auto *r = F->createReshape("reshape", t, {6});
    F->createSave("out", F->createAdd("add", r, input("x", {6})));
    return r;
  }
  size_t count(Kind kind) const { return test::countNodes(*F, kind); }

  // Must stay ahead of `F`, whose initializer calls into the module.
  Module M;
  Function *F = M.createFunction("f");
  CompilationContext cctx;
};

/// The tests that fold register the stand-in while they run.
class ConstantFoldingOnInterpreter : public ConstantFoldingTest {
protected:
  // Clears the refusal flag, which is global and which some tests leave set. The compile counter
  // is not reset here; a test that checks it zeroes it first.
  void SetUp() override {
    refuseToCompile = false;
    registered_ = std::make_unique<
        RegisterFactory<std::string, StandInFactory, Backend>>();
  }
  void TearDown() override { registered_.reset(); }

private:
  std::unique_ptr<RegisterFactory<std::string, StandInFactory, Backend>>
      registered_;
};

TEST_F(ConstantFoldingTest, WithoutAnInterpreterFoldingIsReported) {
  if (FactoryRegistry<std::string, Backend>::get("Interpreter")) {
    GTEST_SKIP() << "an interpreter is linked in";
  }
  buildChain();
  const std::string before = describeFunction(*F);
  ConstantFold pass;
  // run() returns a bool and can merely say that nothing changed; the reason is visible through
  // the two functions below, which return errors.
  EXPECT_FALSE(pass.run(F, cctx));
  auto record = constantFoldAndRecord(F, cctx);
  EXPECT_EQ(messageOf(record.takeError()),
            "constant folding needs the Interpreter backend");
  Node *reshape = F->getNodeByName("reshape");
  EXPECT_EQ(messageOf(constantFold(reshape).takeError()),
            "constant folding needs the Interpreter backend");
  EXPECT_EQ(describeFunction(*F), before);
  EXPECT_EQ(M.getFunctions().size(), 1u);
}

TEST_F(ConstantFoldingTest, NothingToFoldNeedsNoInterpreter) {
  // Tanh reads a placeholder, so there is no candidate to evaluate, and the absent interpreter
  // must not turn into an error.
  F->createSave("out", F->createTanh("tanh", input("x", {4})));
  auto record = constantFoldAndRecord(F, cctx);
  ASSERT_TRUE(bool(record));
  EXPECT_TRUE(record->empty());
}

TEST_F(ConstantFoldingTest, DisabledFoldingChangesNothing) {
  buildChain();
  const std::string before = describeFunction(*F);
  cctx.optimizationOptions.enableConstantFolding = false;
  ConstantFold pass;
  EXPECT_FALSE(pass.run(F, cctx));
  EXPECT_EQ(describeFunction(*F), before);
}

TEST_F(ConstantFoldingOnInterpreter, ChainIsFoldedOnceAtItsRoot) {
  buildChain();
  compiledFunctions = 0;
  ConstantFold pass;
  EXPECT_TRUE(pass.run(F, cctx));
  // Transpose and Reshape are evaluated together in one function built for the root; folding them
  // one by one would have compiled two.
  EXPECT_EQ(compiledFunctions, 1u);
  EXPECT_EQ(kindsOf(*F), (std::vector<std::string>{"Add", "Save"}));
  auto *add = llvm::cast<AddNode>(F->getNodeByName("add"));
  auto *folded = llvm::dyn_cast<Constant>(add->getLHS().getNode());
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->getName(), "reshape_constfold");
  // The transpose of [[0, 1, 2], [3, 4, 5]], row by row.
  const float expected[] = {0, 3, 1, 4, 2, 5};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(folded->getPayload().getHandle<float>().raw(i), expected[i]);
  }
  // The evaluation function and its placeholder are gone.
  EXPECT_EQ(M.getFunctions().size(), 1u);
  // What remains is the input "x" and the placeholder of the save "out".
  EXPECT_EQ(M.getPlaceholders().size(), 2u);
}

TEST_F(ConstantFoldingOnInterpreter, SplatsFoldOnlyForUsersThatWantThem) {
  TypeRef T = M.uniqueType(ElemKind::FloatTy, {1, 2, 2, 1});
  // This splat feeds an Add and must survive, while the one below is a convolution filter and must
  // become a constant: Convolution is the one kind in foldSplatUserKinds by default.
  auto *kept = F->createSplat("kept", T, 2.0f);
  F->createSave("sum", F->createAdd("add", kept, input("x", {1, 2, 2, 1})));
  auto *weights = F->createSplat("weights", M.uniqueType(ElemKind::FloatTy,
                                                         {1, 1, 1, 1}),
                                 0.5f);
  // A 1x1 kernel with stride 1 and no padding maps 2x2 to 2x2, which is why `T` can serve as the
  // result type too.
  auto *conv = F->createConv("conv", input("y", {1, 2, 2, 1}), weights,
                             input("b", {1}), T, {1, 1}, {1, 1}, {0, 0, 0, 0},
                             1, {1, 1}, NHWC);
  F->createSave("out", conv);
  ConstantFold pass;
  EXPECT_TRUE(pass.run(F, cctx));
  EXPECT_EQ(F->getNodeByName("add")->getNthInput(0).getNode(), kept);
  EXPECT_TRUE(llvm::isa<Constant>(conv->getFilter().getNode()));
}

TEST_F(ConstantFoldingOnInterpreter, QuantizeOfAConstantFoldsOnlyWhenRecorded) {
  TypeRef qTy = M.uniqueType(ElemKind::Int8QTy, {4}, 0.5f, 0);
  auto *q = F->createQuantize("q", iota("c", {4}), qTy);
  auto *other = M.createPlaceholder(qTy, "other", false);
  F->createSave("out", F->createAdd("add", q, other));
  ConstantFold pass;
  // The plain pass leaves a Quantize of a constant alone; the recording call below folds the same
  // node.
  EXPECT_FALSE(pass.run(F, cctx));
  EXPECT_EQ(count(Kind::QuantizeNodeKind), 1u);

  auto record = constantFoldAndRecord(F, cctx);
  ASSERT_TRUE(bool(record));
  ASSERT_EQ(record->size(), 1u);
  EXPECT_EQ(count(Kind::QuantizeNodeKind), 0u);
  Constant *folded = record->begin()->first;
  // Element 3 of the iota is 3.0, and 3.0 / 0.5 + 0 = 6.
  EXPECT_EQ(folded->getPayload().getHandle<int8_t>().raw(3), 6);
}

TEST_F(ConstantFoldingOnInterpreter, RecordKeepsEvaluationFunctionsUntilCleanup) {
  buildChain();
  // A second root that shares nothing with the chain, so the record gets two entries.
  auto *t2 = F->createTranspose("other", iota("d", {2, 2}), {1, 0});
  F->createSave("out2", F->createMul("mul", t2, input("z", {2, 2})));
  // Four at this point: "x", "out", "z" and "out2". Folding raises it to six until the cleanup.
  const size_t placeholders = M.getPlaceholders().size();
  auto record = constantFoldAndRecord(F, cctx);
  ASSERT_TRUE(bool(record));
  ASSERT_EQ(record->size(), 2u);
  // One evaluation function per folded root, each with its placeholder.
  EXPECT_EQ(M.getFunctions().size(), 3u);
  EXPECT_EQ(M.getPlaceholders().size(), placeholders + 2);
  for (Function *G : M.getFunctions()) {
    if (G != F) {
      // Position 0 means the name starts with this prefix, whatever follows it.
      EXPECT_EQ(G->getName().find("__constEvaluationFunction__"), 0u);
    }
  }
  PlaceholderBindings bindings;
  // Gives the evaluation placeholders tensors, so that the size of 0 checked below shows the
  // cleanup dropped them from the bindings too.
  for (const auto &entry : *record) {
    bindings.allocate(entry.second->getPlaceholder());
  }
  cleanupConstantFolding(M, *record, &bindings);
  EXPECT_EQ(M.getFunctions().size(), 1u);
  EXPECT_EQ(M.getPlaceholders().size(), placeholders);
  EXPECT_EQ(bindings.getDataSize(), 0u);
  // The cleanup removes the evaluation functions, and the recorded saves with them, so just the
  // keys may be used from here on. The folded constants stay because `F` reads them.
  for (const auto &entry : *record) {
    EXPECT_TRUE(entry.first->hasUsers());
  }
}

TEST_F(ConstantFoldingOnInterpreter, FailedFoldLeavesNothingBehind) {
  buildChain();
  // Has to come after SetUp(), which clears the flag.
  refuseToCompile = true;
  const std::string before = describeFunction(*F);
  const size_t placeholders = M.getPlaceholders().size();
  const size_t constants = M.getConstants().size();
  ConstantFold pass;
  EXPECT_FALSE(pass.run(F, cctx));
  auto record = constantFoldAndRecord(F, cctx);
  // A fold that cannot be compiled is passed over and the call still succeeds with an empty
  // record, whereas a missing interpreter is reported as an error.
  ASSERT_TRUE(bool(record));
  EXPECT_TRUE(record->empty());
  EXPECT_EQ(describeFunction(*F), before);
  EXPECT_EQ(M.getFunctions().size(), 1u);
  EXPECT_EQ(M.getPlaceholders().size(), placeholders);
  EXPECT_EQ(M.getConstants().size(), constants);
}

TEST_F(ConstantFoldingOnInterpreter, NodesOnACycleAreNotFolded) {
  // Everything on the cycle reads only constants, but no order computes
  // it: the walk that asks meets its start again and stops there.
  auto *t = F->createTranspose("t", iota("c", {2, 2}), {1, 0});
  auto *add = F->createAdd("add", iota("d", {2, 2}), t);
  F->createSave("out", F->createTanh("tanh", add));
  // Closes the loop: `t` now reads `add`, which reads `t`. This can be done only once both exist,
  // hence the constant "c" as a first input.
  t->setNthInput(0, add);
  const std::string before = describeFunction(*F);
  compiledFunctions = 0;
  ConstantFold pass;
  EXPECT_FALSE(pass.run(F, cctx));
  auto record = constantFoldAndRecord(F, cctx);
  ASSERT_TRUE(bool(record));
  EXPECT_TRUE(record->empty());
  // The casts give the braced list a single element type.
  for (Node *N : {static_cast<Node *>(t), static_cast<Node *>(add)}) {
    auto none = constantFold(N);
    ASSERT_TRUE(bool(none));
    EXPECT_TRUE(none->empty());
  }
  EXPECT_EQ(compiledFunctions, 0u);
  EXPECT_EQ(describeFunction(*F), before);
}

TEST_F(ConstantFoldingOnInterpreter, NodeWithoutUsersIsNotFolded) {
  // Its input is constant, but no node reads the result, so there is no use to replace and it is
  // no root.
  F->createTranspose("unused", iota("c", {2, 3}), {1, 0});
  F->createSave("out", F->createTanh("tanh", input("x", {4})));
  auto record = constantFoldAndRecord(F, cctx);
  ASSERT_TRUE(bool(record));
  EXPECT_TRUE(record->empty());
}

TEST_F(ConstantFoldingOnInterpreter, FoldingANodeLeavesItInPlace) {
  ReshapeNode *reshape = buildChain();
  auto constants = constantFold(reshape);
  ASSERT_TRUE(bool(constants));
  ASSERT_EQ(constants->size(), 1u);
  // Compares type pointers, which works because the module keeps one copy of each distinct type.
  EXPECT_EQ((*constants)[0]->getType(0), reshape->getResult().getType());
  // constantFold() hands back the constants and leaves the graph alone; replacing the uses is up
  // to the caller.
  EXPECT_EQ(F->getNodeByName("add")->getNthInput(0).getNode(), reshape);
  // A node that reads a placeholder is no constant operation.
  auto *add = F->getNodeByName("add");
  auto none = constantFold(add);
  ASSERT_TRUE(bool(none));
  EXPECT_TRUE(none->empty());
}

TEST_F(ConstantFoldingOnInterpreter, ExecutionErrorsCarryTheirPlace) {
  Function *G = M.createFunction("g");
  G->createSave("out", G->createTanh("tanh", input("x", {4})));
  // Passed in directly, so this test does not go through the registered backend.
  StandInInterpreter backend;
  refuseToCompile = true;
  PlaceholderBindings bindings;
  CompilationContext eval;
  eval.optimizationOptions.skipBackendSupportCheck = true;
  Error err = executeConstantFunction(backend, *G, bindings, eval);
  ASSERT_TRUE(bool(err));
  const std::string text = ERR_TO_STRING(std::move(err));
  EXPECT_NE(text.find("the stand-in refuses to compile"), std::string::npos);
  // The text must name the source file as well as the message, showing that the error picked up
  // its place on the way out.
  EXPECT_NE(text.find("lib/Optimizer/GraphOptimizer/ConstantFolding.cpp"),
            std::string::npos)
      << text;
}

} // namespace
