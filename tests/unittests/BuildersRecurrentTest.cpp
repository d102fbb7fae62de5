/*
 * Builds recurrent networks through the graph builders of Function and compares the result, node
 * by node, with text lines that give each node's kind, name, result dims and operands. No graph is
 * executed: the tests look at wiring, node counts, the placeholders and tensors a layer creates,
 * the verifier's verdict, and the messages printed on fatal arguments. The fixtures share one
 * module, function and bindings per test; input placeholders are made first, a builder call adds
 * nodes to F, and the describe helpers then read F in node order. Because expectations spell out
 * generated names, including the "__1" suffixes of repeated requests, renaming a node or
 * reordering its creation changes the expected text. Three groups follow one another: trainable
 * layers, PyTorch-style LSTMs with given weights, and ONNX operators, each with a death-test
 * fixture.
 */
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"

#include "llvm/Support/Casting.h"

#include "TestHelpers.h"

#include "gtest/gtest.h"

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tarq;

namespace {

using namespace tarq::test;

using Direction = Function::RnnDirection;

// Holds the graph under construction and the helpers that turn it into comparable text. googletest
// creates a new fixture object for each test, so names and node counts start from scratch in each
// one.
class BuildersRecurrentTest : public ::testing::Test {
protected:
  std::unique_ptr<Module> mod = std::make_unique<Module>();
  // Points into mod and is not owned here. Members are initialised in declaration order, so mod
  // has to stay declared above F.
  Function *F = mod->createFunction("main");
  PlaceholderBindings bindings;

  /// Starts over in a new module, for tests that build several graphs.
  void freshModule() {
    // Cleared before the module is replaced, so that the bindings hold no entry for a placeholder
    // of the old module.
    bindings.clear();
    mod = std::make_unique<Module>();
    // The old F went away with its module. NodeValues and activation lambdas made earlier still
    // refer to that old graph, so a test has to create them again after this call.
    F = mod->createFunction("main");
  }

  // Adds a placeholder to the module and no node to F, so inputs do not show up in describeAll()
  // or numNodes(). They do count in the module's placeholder list, which is why expectPlaceholders
  // takes a skip count.
  NodeValue input(const Dims &dims, llvm::StringRef name,
                  ElemKind kind = ElemKind::FloatTy) {
    return mod->createPlaceholder(kind, dims, name, false)->getOutput();
  }

  // The qualification is needed: inside the class, a plain describeAll would find this member
  // instead of the free function taking a Function.
  Lines describeAll() const { return test::describeAll(*F); }
  /// The \p count lines from the node named \p first on.
  Lines describeFrom(llvm::StringRef first, size_t count) const {
    // The name is searched with a space on both sides, so "gru_fc1_0" cannot match inside a longer
    // name. A sliced operand is also surrounded by spaces, but a node's own line precedes the
    // lines that use it, so the first hit is its definition.
    Lines all = describeAll(), out;
    size_t i = 0;
    while (i < all.size() &&
           !llvm::StringRef(all[i]).contains(" " + first.str() + " ")) {
      ++i;
    }
    // An unknown name leaves i at the end and gives an empty result, and a name near the end gives
    // fewer than count lines. Either way the comparison with the expected lines fails instead of
    // reading out of range.
    for (; i < all.size() && out.size() < count; ++i) {
      out.push_back(all[i]);
    }
    return out;
  }
  // Keeps graph order, so a comparison still checks the relative order of the selected nodes even
  // though the ones between them are dropped.
  Lines describeIf(const std::function<bool(const Node &)> &pred) const {
    Lines lines;
    for (const Node &N : F->getNodes()) {
      if (pred(N)) {
        lines.push_back(describe(N));
      }
    }
    return lines;
  }
  size_t numNodes() const { return F->getNodes().size(); }
  /// The built graph must pass verification; shows the reports if not.
  void expectVerifies() const {
    // The verifier's reports go to stderr; capturing them lets a failure print them beside the
    // failed expectation. Each capture must be ended by GetCapturedStderr before another one can
    // start.
    testing::internal::CaptureStderr();
    const bool ok = F->verify();
    // Text still held in the LLVM stream has to reach stderr before the capture ends, or it would
    // be missing from the failure message.
    llvm::errs().flush();
    const std::string reports = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok) << reports;
  }
  // Returned by value so that callers can use operator[] on it: a kind that does not occur then
  // reads as 0, which the checks for absent MatMul, FullyConnected or Splat nodes depend on.
  std::map<std::string, unsigned> kindCounts() const {
    std::map<std::string, unsigned> counts;
    for (const Node &N : F->getNodes()) {
      ++counts[N.getKindName()];
    }
    return counts;
  }
  // A missing name records a non-fatal failure with that name and returns null, so the test goes
  // on after it.
  Node *node(llvm::StringRef name) {
    Node *N = F->getNodeByName(name);
    EXPECT_NE(N, nullptr) << name.str();
    return N;
  }
  // Lists operands in input order, in the notation of valueName: result 0 of a node is its bare
  // name and result 1 carries ":1". For an unknown node the list is empty.
  std::vector<std::string> inputNames(llvm::StringRef name) {
    std::vector<std::string> names;
    if (Node *N = node(name)) {
      for (unsigned i = 0; i < N->getNumInputs(); ++i) {
        names.push_back(valueName(N->getNthInput(i)));
      }
    }
    return names;
  }
};

// googletest runs suites whose names end in DeathTest before the others, which matters because
// death tests start child processes. The suffix should be kept for this and the other death
// fixtures.
class BuildersRecurrentDeathTest : public BuildersRecurrentTest {};

//===----------------------------------------------------------------------===//
// Trainable layers
//===----------------------------------------------------------------------===//

/// How a placeholder's tensor must start.
enum class Start { Zero, Const, Xavier };
// One expected placeholder. How value is read depends on start: it is ignored for Zero, compared
// exactly for Const, and taken as the fan-in that sets the allowed range for Xavier.
struct PlaceholderRow {
  std::string name;
  Dims dims;
  bool trainable;
  Start start;
  float value; // the constant, or the Xavier fan-in
};

/// Checks the module's placeholders (after the \p skip given by the test)
/// against \p rows, in creation order, and the tensors bound to them.
void expectPlaceholders(Module &M, PlaceholderBindings &bindings,
                        llvm::ArrayRef<PlaceholderRow> rows, size_t skip) {
  // Copied into a vector so that row i can be matched with placeholder skip + i by index.
  std::vector<Placeholder *> all(M.getPlaceholders().begin(),
                                 M.getPlaceholders().end());
  // The loop indexes all[skip + i], so a size mismatch has to stop here. A surplus placeholder
  // fails as well, so a layer cannot create one that the rows do not mention.
  ASSERT_EQ(all.size(), skip + rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const PlaceholderRow &row = rows[i];
    Placeholder *PH = all[skip + i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(PH->getName(), row.name);
    EXPECT_EQ(PH->getOutput().dims().vec(), row.dims);
    EXPECT_EQ(PH->getOutput().getElementType(), ElemKind::FloatTy);
    EXPECT_EQ(PH->isTrainable(), row.trainable);
    EXPECT_EQ(PH->getLayout(), "*");
    Tensor *T = bindings.get(PH);
    // Without a bound tensor there is nothing to read below. The assertion leaves this helper
    // only; the calling test continues.
    ASSERT_NE(T, nullptr);
    auto H = T->getHandle<float>();
    // The range is ±sqrt(3 / fan-in): fan-in 3 gives 1.0 and fan-in 4 gives about 0.866. It is
    // computed for each row but read only in the Xavier case, so the infinity from a value of 0
    // and the NaN from a bias of -1 have no effect.
    const float bound = std::sqrt(3.0f / row.value);
    float first = H.raw(0);
    bool allEqual = true;
    for (size_t e = 0; e < H.size(); ++e) {
      const float v = H.raw(e);
      // Stays true only while each element equals the first one; the check after the loop uses it
      // to tell drawn values from a constant fill.
      allEqual &= v == first;
      switch (row.start) {
      case Start::Zero:
        EXPECT_EQ(v, 0.0f);
        break;
      case Start::Const:
        EXPECT_EQ(v, row.value);
        break;
      case Start::Xavier:
        // The range is half open: the lower bound may occur, the upper one may not.
        EXPECT_GE(v, -bound);
        EXPECT_LT(v, bound);
        break;
      }
    }
    // A tensor filled with one value inside the bounds, such as all zeros, would pass the range
    // check, so the spread is checked separately.
    if (row.start == Start::Xavier) {
      EXPECT_FALSE(allEqual) << "Xavier values are drawn, not constant";
    }
  }
}

// Batch size 2, input size 3, hidden size 4 and output size 5 over two steps. Each step makes five
// nodes, which gives the ten expected lines.
TEST_F(BuildersRecurrentTest, SimpleRNNUnrollsEveryStep) {
  NodeValue x0 = input({2, 3}, "x0"), x1 = input({2, 3}, "x1");
  NodeValue before = input({1}, "before");
  // The vector already holds one value, to show that the builder appends its per-step outputs and
  // leaves earlier entries alone.
  std::vector<NodeValue> outputs = {before};
  F->createSimpleRNN(bindings, "rnn", {x0, x1}, 2, 4, 5, outputs);

  // The Tanh of a step is used twice: rnn_out_0 projects it to the output, and rnn_fc1_1 reads it
  // as the previous state. Both steps name the same weight placeholders, so the parameters are
  // shared over time.
  const Lines expected = {
      "FullyConnected rnn_fc1_0 [2, 4] <- rnn_initial_state, rnn_Whh, rnn_Bhh",
      "FullyConnected rnn_fc2_0 [2, 4] <- x0, rnn_Wxh, rnn_Bxh",
      "Add rnn_add_0 [2, 4] <- rnn_fc1_0, rnn_fc2_0",
      "Tanh rnn_tanh_0 [2, 4] <- rnn_add_0",
      "FullyConnected rnn_out_0 [2, 5] <- rnn_tanh_0, rnn_Why, rnn_Bhy",
      "FullyConnected rnn_fc1_1 [2, 4] <- rnn_tanh_0, rnn_Whh, rnn_Bhh",
      "FullyConnected rnn_fc2_1 [2, 4] <- x1, rnn_Wxh, rnn_Bxh",
      "Add rnn_add_1 [2, 4] <- rnn_fc1_1, rnn_fc2_1",
      "Tanh rnn_tanh_1 [2, 4] <- rnn_add_1",
      "FullyConnected rnn_out_1 [2, 5] <- rnn_tanh_1, rnn_Why, rnn_Bhy",
  };
  EXPECT_EQ(describeAll(), expected);

  // Fatal because the next lines index the vector: one old entry plus one output per step makes
  // three.
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[0], before);
  EXPECT_EQ(valueName(outputs[1]), "rnn_out_0");
  EXPECT_EQ(valueName(outputs[2]), "rnn_out_1");

  // Skip the three inputs of the test.
  expectPlaceholders(*mod, bindings,
                     {{"rnn_initial_state", {2, 4}, false, Start::Zero, 0},
                      {"rnn_Whh", {4, 4}, true, Start::Xavier, 4},
                      {"rnn_Bhh", {4}, true, Start::Const, 0.1f},
                      {"rnn_Wxh", {3, 4}, true, Start::Xavier, 3},
                      {"rnn_Bxh", {4}, true, Start::Const, 0.1f},
                      {"rnn_Why", {4, 5}, true, Start::Xavier, 4},
                      {"rnn_Bhy", {5}, true, Start::Const, 0.1f}},
                     3);
  expectVerifies();
}

// With z the first sigmoid, the new state is z * H + (1 - z) * tanh(...), so a z near 1 keeps the
// old state. The constant ones needed for 1 - z come from a single Splat that the steps share.
TEST_F(BuildersRecurrentTest, GRUStepWiresTheGatesAndSharesOneSplat) {
  NodeValue x0 = input({2, 3}, "x0"), x1 = input({2, 3}, "x1");
  std::vector<NodeValue> outputs;
  F->createGRU(bindings, "gru", {x0, x1}, 2, 4, 5, outputs);

  // Starts at the Splat, which is created before the first step, and ends at the output of step 0.
  // The reset gate multiplies the previous state before the product with gru_Whh, as gru_rh_0
  // feeding gru_fc5_0 shows.
  const Lines step0 = {
      "Splat gru_ones [2, 4]",
      "FullyConnected gru_fc1_0 [2, 4] <- initial_state, gru_Whz, gru_bz1",
      "FullyConnected gru_fc2_0 [2, 4] <- x0, gru_Wxz, gru_bz2",
      "Add gru_add1_0 [2, 4] <- gru_fc1_0, gru_fc2_0",
      "Sigmoid gru_sigmoid1_0 [2, 4] <- gru_add1_0",
      "FullyConnected gru_fc3_0 [2, 4] <- initial_state, gru_Whr, gru_br1",
      "FullyConnected gru_fc4_0 [2, 4] <- x0, gru_Wxr, gru_br2",
      "Add gru_add2_0 [2, 4] <- gru_fc3_0, gru_fc4_0",
      "Sigmoid gru_sigmoid2_0 [2, 4] <- gru_add2_0",
      "Mul gru_zh_0 [2, 4] <- gru_sigmoid1_0, initial_state",
      "Sub gru_1_z_0 [2, 4] <- gru_ones, gru_sigmoid1_0",
      "Mul gru_rh_0 [2, 4] <- gru_sigmoid2_0, initial_state",
      "FullyConnected gru_fc5_0 [2, 4] <- gru_rh_0, gru_Whh, gru_bh1",
      "FullyConnected gru_fc6_0 [2, 4] <- x0, gru_Wxh, gru_bh2",
      "Add gru_add3_0 [2, 4] <- gru_fc5_0, gru_fc6_0",
      "Tanh gru_tanh1_0 [2, 4] <- gru_add3_0",
      "Mul gru1__zu_0 [2, 4] <- gru_1_z_0, gru_tanh1_0",
      "Add gru_H_0 [2, 4] <- gru_zh_0, gru1__zu_0",
      "FullyConnected gru_out_0 [2, 5] <- gru_H_0, gru_Why, gru_by",
  };
  EXPECT_EQ(describeFrom("gru_ones", step0.size()), step0);
  // One Splat and 18 nodes for each of two steps make 37, so the second step cannot bring extra
  // nodes of its own.
  EXPECT_EQ(numNodes(), 1 + 2 * 18u);
  EXPECT_EQ(kindCounts()["Splat"], 1u);
  EXPECT_EQ(llvm::cast<SplatNode>(node("gru_ones"))->getValue(), 1.0f);

  // Step 1 reads the state of step 0 wherever step 0 read the initial one.
  for (const char *name : {"gru_fc1_1", "gru_fc3_1"}) {
    // Operand 0 of these FullyConnected nodes is the previous state; the weights and bias follow
    // it.
    EXPECT_EQ(inputNames(name)[0], "gru_H_0") << name;
  }
  EXPECT_EQ(inputNames("gru_zh_1")[1], "gru_H_0");
  EXPECT_EQ(inputNames("gru_rh_1")[1], "gru_H_0");
  EXPECT_EQ(inputNames("gru_1_z_1")[0], "gru_ones");
  // The last state feeds only the last output.
  EXPECT_EQ(node("gru_H_1")->getNumUsers(), 1u);

  // The outputs vector started empty here, so its size equals the number of steps.
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(valueName(outputs[1]), "gru_out_1");
  EXPECT_EQ(outputs[1].dims().vec(), Dims({2, 5}));

  // A gate sums two FullyConnected nodes, one over the state and one over the input, so it has two
  // weights and two biases. The reset gate's biases start at -1, the other biases at 0.1. The skip
  // of 2 stands for x0 and x1.
  expectPlaceholders(*mod, bindings,
                     {{"initial_state", {2, 4}, false, Start::Zero, 0},
                      {"gru_Wxz", {3, 4}, true, Start::Xavier, 3},
                      {"gru_Whz", {4, 4}, true, Start::Xavier, 4},
                      {"gru_bz1", {4}, true, Start::Const, 0.1f},
                      {"gru_bz2", {4}, true, Start::Const, 0.1f},
                      {"gru_Wxr", {3, 4}, true, Start::Xavier, 3},
                      {"gru_Whr", {4, 4}, true, Start::Xavier, 4},
                      {"gru_br1", {4}, true, Start::Const, -1.0f},
                      {"gru_br2", {4}, true, Start::Const, -1.0f},
                      {"gru_Wxh", {3, 4}, true, Start::Xavier, 3},
                      {"gru_Whh", {4, 4}, true, Start::Xavier, 4},
                      {"gru_bh1", {4}, true, Start::Const, 0.1f},
                      {"gru_bh2", {4}, true, Start::Const, 0.1f},
                      {"gru_Why", {4, 5}, true, Start::Xavier, 4},
                      {"gru_by", {5}, true, Start::Const, 0.1f}},
                     2);
  expectVerifies();
}

// The new cell state is f * C + i * tanh(...) and the new hidden state is o * tanh(cell). A step
// takes 22 nodes, counting its output projection.
TEST_F(BuildersRecurrentTest, LSTMStepWiresTheGates) {
  NodeValue x0 = input({2, 3}, "x0"), x1 = input({2, 3}, "x1");
  std::vector<NodeValue> outputs;
  F->createLSTM(bindings, "lstm", {x0, x1}, 2, 4, 5, outputs);

  // The state placeholders are named without the layer's prefix, unlike the weights.
  const std::string h0 = "initial_hidden_state";
  // The gates are built in the order forget, input, output, then the candidate, and each one reads
  // the hidden state first and the step input second. No gate reads the cell state, which enters
  // only at lstm_mul1_0.
  const Lines step0 = {
      "FullyConnected lstm_fc1_0 [2, 4] <- " + h0 + ", lstm_Whf, lstm_bf1",
      "FullyConnected lstm_fc2_0 [2, 4] <- x0, lstm_Wxf, lstm_bf2",
      "Add lstm_add1_0 [2, 4] <- lstm_fc1_0, lstm_fc2_0",
      "Sigmoid lstm_sigmoid1_0 [2, 4] <- lstm_add1_0",
      "FullyConnected lstm_fc3_0 [2, 4] <- " + h0 + ", lstm_Whi, lstm_bi1",
      "FullyConnected lstm_fc4_0 [2, 4] <- x0, lstm_Wxi, lstm_bi2",
      "Add lstm_add2_0 [2, 4] <- lstm_fc3_0, lstm_fc4_0",
      "Sigmoid lstm_sigmoid2_0 [2, 4] <- lstm_add2_0",
      "FullyConnected lstm_fc5_0 [2, 4] <- " + h0 + ", lstm_Who, lstm_bo1",
      "FullyConnected lstm_fc6_0 [2, 4] <- x0, lstm_Wxo, lstm_bo2",
      "Add lstm_add3_0 [2, 4] <- lstm_fc5_0, lstm_fc6_0",
      "Sigmoid lstm_sigmoid3_0 [2, 4] <- lstm_add3_0",
      "FullyConnected lstm_fc7_0 [2, 4] <- " + h0 + ", lstm_Whc, lstm_bc1",
      "FullyConnected lstm_fc8_0 [2, 4] <- x0, lstm_Wxc, lstm_bc2",
      "Add lstm_add4_0 [2, 4] <- lstm_fc7_0, lstm_fc8_0",
      "Tanh lstm_tanh1_0 [2, 4] <- lstm_add4_0",
      "Mul lstm_mul1_0 [2, 4] <- lstm_sigmoid1_0, initial_cell_state",
      "Mul lstm_mul2_0 [2, 4] <- lstm_sigmoid2_0, lstm_tanh1_0",
      "Add lstm_C_0 [2, 4] <- lstm_mul1_0, lstm_mul2_0",
      "Tanh lstm_tanh2_0 [2, 4] <- lstm_C_0",
      "Mul lstm_H_0 [2, 4] <- lstm_sigmoid3_0, lstm_tanh2_0",
      "FullyConnected lstm_out_0 [2, 5] <- lstm_H_0, lstm_Why, lstm_by",
  };
  EXPECT_EQ(describeFrom("lstm_fc1_0", step0.size()), step0);
  // Two steps of 22 nodes and nothing outside them: the zero states are placeholders, and no
  // constant is needed as in the GRU.
  EXPECT_EQ(numNodes(), 2 * 22u);
  EXPECT_EQ(inputNames("lstm_fc7_1")[0], "lstm_H_0");
  EXPECT_EQ(inputNames("lstm_mul1_1")[1], "lstm_C_0");
  // The last cell state feeds only its Tanh, the last hidden state only the
  // last output.
  EXPECT_EQ(node("lstm_C_1")->getNumUsers(), 1u);
  EXPECT_EQ(node("lstm_H_1")->getNumUsers(), 1u);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(valueName(outputs[0]), "lstm_out_0");

  // Both states are created before any weight, so these rows have to come first.
  std::vector<PlaceholderRow> rows = {
      {"initial_hidden_state", {2, 4}, false, Start::Zero, 0},
      {"initial_cell_state", {2, 4}, false, Start::Zero, 0}};
  // One group per gate in the order f, i, o, c; only f starts at 1.0.
  for (std::string g : {"f", "i", "o", "c"}) {
    // Only the forget gate's biases start at 1.0. With two of them added, the gate's sum starts
    // with an offset of 2 before the sigmoid, which lets the cell state pass mostly unchanged at
    // first.
    const float bias = g == "f" ? 1.0f : 0.1f;
    rows.push_back({"lstm_Wx" + g, {3, 4}, true, Start::Xavier, 3});
    rows.push_back({"lstm_Wh" + g, {4, 4}, true, Start::Xavier, 4});
    rows.push_back({"lstm_b" + g + "1", {4}, true, Start::Const, bias});
    rows.push_back({"lstm_b" + g + "2", {4}, true, Start::Const, bias});
  }
  rows.push_back({"lstm_Why", {4, 5}, true, Start::Xavier, 4});
  rows.push_back({"lstm_by", {5}, true, Start::Const, 0.1f});
  // Two states, four groups of four and the two output parameters make 20 rows; x0 and x1 are
  // skipped.
  expectPlaceholders(*mod, bindings, rows, 2);
  expectVerifies();
}

// Builds two GRU layers in one function to see what they share: the state and the Splat are
// separate for each layer, and the weights hold different random values.
TEST_F(BuildersRecurrentTest, RepeatedLayersGetOwnStatesAndNewDraws) {
  NodeValue x = input({1, 2}, "x");
  std::vector<NodeValue> outputs;
  F->createGRU(bindings, "a", {x}, 1, 3, 2, outputs);
  F->createGRU(bindings, "b", {x}, 1, 3, 2, outputs);
  // Both layers append to the same vector, one output each because there is a single step.
  EXPECT_EQ(outputs.size(), 2u);
  // The state is requested without the prefix, so the second one is
  // uniqued; the weights carry their prefixes.
  EXPECT_NE(mod->getPlaceholderByNameSlow("initial_state"), nullptr);
  EXPECT_NE(mod->getPlaceholderByNameSlow("initial_state__1"), nullptr);
  Tensor *wa = bindings.get(mod->getPlaceholderByNameSlow("a_Wxz"));
  Tensor *wb = bindings.get(mod->getPlaceholderByNameSlow("b_Wxz"));
  // Both tensors are dereferenced below, so a weight that is missing or unbound has to end the
  // test here.
  ASSERT_TRUE(wa && wb);
  bool differ = false;
  for (size_t i = 0; i < wa->size(); ++i) {
    // One differing element among the six of a [2, 3] weight is enough. Equal tensors would mean
    // that both layers started from the same point of the random sequence.
    differ |= wa->getHandle<float>().raw(i) != wb->getHandle<float>().raw(i);
  }
  EXPECT_TRUE(differ) << "the second layer draws after the first";
  EXPECT_EQ(kindCounts()["Splat"], 2u);
}

// EXPECT_DEATH runs its statement in a child process, so a failed build leaves mod, F and out of
// this process untouched and the cases do not affect one another. The message is a regular
// expression, hence the escaped brackets.
TEST_F(BuildersRecurrentDeathTest, TrainableLayersRefuseMeaninglessSizes) {
  NodeValue x = input({2, 3}, "x");
  NodeValue other = input({3, 3}, "other");
  NodeValue rank1 = input({3}, "rank1");
  NodeValue half = input({2, 3}, "half", ElemKind::Float16Ty);
  std::vector<NodeValue> out;
  EXPECT_DEATH(F->createSimpleRNN(bindings, "r", {}, 2, 4, 5, out),
               "createSimpleRNN: no step inputs");
  // The sizes are reported together, so one pattern shows which of the three was zero.
  EXPECT_DEATH(F->createGRU(bindings, "g", {x}, 2, 0, 5, out),
               "createGRU: batch size 2, hidden size 0 and output size 5");
  EXPECT_DEATH(F->createLSTM(bindings, "l", {x}, 2, 4, 0, out),
               "createLSTM: batch size 2, hidden size 4 and output size 0");
  // Step 0 is valid and step 1 has batch size 3 instead of 2, which shows that inputs after the
  // first are checked too and that the index is reported.
  EXPECT_DEATH(F->createLSTM(bindings, "l", {x, other}, 2, 4, 5, out),
               "createLSTM: step input 1 has dims \\[3, 3\\], expected "
               "\\[2, 3\\]");
  // The batch size is given as 3 here, so the input's first dimension fits and its missing second
  // dimension is what remains to be refused.
  EXPECT_DEATH(F->createGRU(bindings, "g", {rank1}, 3, 4, 5, out),
               "createGRU: step input 0 has dims \\[3\\]");
  // The dims are right in this case; only the element kind differs from float.
  EXPECT_DEATH(F->createSimpleRNN(bindings, "r", {half}, 2, 4, 5, out),
               "createSimpleRNN: step input 0 is of kind float16");
}

//===----------------------------------------------------------------------===//
// LSTM unit and sliced input
//===----------------------------------------------------------------------===//

TEST_F(BuildersRecurrentTest, LSTMUnitTakesItsTypesFromTheCellState) {
  // The input has 8 = 4 * 2 columns, four blocks for a hidden size of 2, while both results are
  // [2, 2] like C. A builder that took its result type from the input would fail here.
  NodeValue in = input({2, 8}, "in"), C = input({2, 2}, "C");
  LSTMUnitNode *U = F->createLSTMUnit("unit", in, C);
  EXPECT_EQ(describeAll(), Lines({"LSTMUnit unit [2, 2] <- in, C"}));
  ASSERT_EQ(U->getNumResults(), 2u);
  EXPECT_EQ(U->getType(0), C.getType());
  EXPECT_EQ(U->getType(1), C.getType());
}

// The sequence holds three steps but two are asked for, so the third stays unread. Each step is
// cut out as a [1, 2, 4] slice and then reshaped to drop the leading time dimension.
TEST_F(BuildersRecurrentTest, SlicedInputCutsOneStepAtATime) {
  NodeValue seq = input({3, 2, 4}, "S");
  std::vector<NodeValue> steps = F->createSlicedInput(seq, "seq", 2, 4, 2);
  const Lines expected = {
      "Slice seq_slice_0 [1, 2, 4] <- S @[0, 0, 0]",
      "Reshape seq_reshape_0 [2, 4] <- seq_slice_0",
      "Slice seq_slice_1 [1, 2, 4] <- S @[1, 0, 0]",
      "Reshape seq_reshape_1 [2, 4] <- seq_slice_1",
  };
  EXPECT_EQ(describeAll(), expected);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(valueName(steps[1]), "seq_reshape_1");
  // A count of 0 is valid: it returns an empty list and adds no node, so the next check still
  // finds the four nodes of the first call.
  EXPECT_TRUE(F->createSlicedInput(seq, "none", 2, 4, 0).empty());
  EXPECT_EQ(numNodes(), 4u);
}

// Covers the two ends of the step count and a wrong step shape: -1 is below zero, 4 exceeds the
// three steps of the sequence, and 5 features do not match its 4.
TEST_F(BuildersRecurrentDeathTest, SlicedInputRefusesBadCounts) {
  NodeValue seq = input({3, 2, 4}, "S");
  EXPECT_DEATH(F->createSlicedInput(seq, "s", 2, 4, -1),
               "createSlicedInput: step count -1 is negative");
  EXPECT_DEATH(F->createSlicedInput(seq, "s", 2, 4, 4),
               "createSlicedInput: sequence \\[3, 2, 4\\] does not hold 4 "
               "steps of \\[2, 4\\]");
  EXPECT_DEATH(F->createSlicedInput(seq, "s", 2, 5, 1),
               "does not hold 1 steps of \\[2, 5\\]");
}

/// Weights of PyTorch-style LSTM layers: input size 3, hidden size 2,
/// batch 2, two time steps.
class PyTorchLSTMTest : public BuildersRecurrentTest {
protected:
  // These have to stay declared before X, whose initialiser reads them. The base fixture is
  // constructed earlier still, so the module that input() needs already exists.
  const dim_t T = 2, B = 2, I = 3, H = 2;
  NodeValue X = input({T, B, I}, "X");
  /// Wx, Wh, Bx, Bh of one layer with input size \p in.
  std::vector<NodeValue> layer(const std::string &tag, dim_t in) {
    // Weights and biases are 4 * H wide because one product serves the three gates and the
    // candidate together: with H = 2, Wx is [in, 8], Wh is [2, 8] and both biases are [8]. The tag
    // keeps the names of several layers apart.
    return {input({in, 4 * H}, "Wx" + tag), input({H, 4 * H}, "Wh" + tag),
            input({4 * H}, "Bx" + tag), input({4 * H}, "Bh" + tag)};
  }
  /// Lines of the nodes that are not per-step nodes of a layer.
  Lines frame() const {
    // Looks at the node's own name, not at its operands, so a Concat that reads "_H_reshape_"
    // values is kept. What remains are the slices, reshapes and concats around the steps.
    return describeIf([](const Node &N) {
      llvm::StringRef n = N.getName();
      for (const char *step :
           {"_fc_1_", "_fc_2_", "_add_", "_lstm_unit_", "_H_reshape_"}) {
        if (n.contains(step)) {
          return false;
        }
      }
      return true;
    });
  }
};

// Inherits the weight helpers, while its name still places the suite among the death tests.
class PyTorchLSTMDeathTest : public PyTorchLSTMTest {};

// Calls the helper below createPyTorchLSTM directly, with forward iterators, reverse iterators and
// no steps at all.
TEST_F(PyTorchLSTMTest, SingleDirectionLayerUnrollsInBothOrders) {
  std::vector<NodeValue> xs = {input({B, I}, "x0"), input({B, I}, "x1"),
                               input({B, I}, "x2")};
  std::vector<NodeValue> w = layer("", I);
  NodeValue h = input({B, H}, "H0"), c = input({B, H}, "C0");
  // h and c are both input and output: they enter as the initial states and come back as the
  // results of the last unit, as the checks after the build show. out gets one value per step.
  std::vector<NodeValue> out = F->createSingleDirectionLSTM(
      "L", xs.begin(), 3, w[0], w[1], w[2], w[3], h, c);
  Lines expected;
  for (int t = 0; t < 3; ++t) {
    // At t = 0 prev is "-1", but both names below then choose the initial placeholders and leave
    // it unused.
    const std::string s = std::to_string(t), prev = std::to_string(t - 1);
    // The unit's result 0 is the hidden state and its result 1, written with ":1", is the cell
    // state. Mixing them up would keep the dims valid, so only the names reveal it.
    const std::string hIn = t ? "L_lstm_unit_" + prev : "H0";
    const std::string cIn = t ? "L_lstm_unit_" + prev + ":1" : "C0";
    // fc_1 belongs to the hidden state and fc_2 to the step input, although the weights are passed
    // with Wx first.
    expected.push_back("FullyConnected L_fc_1_" + s + " [2, 8] <- " + hIn +
                       ", Wh, Bh");
    expected.push_back("FullyConnected L_fc_2_" + s + " [2, 8] <- x" + s +
                       ", Wx, Bx");
    expected.push_back("Add L_add_" + s + " [2, 8] <- L_fc_1_" + s +
                       ", L_fc_2_" + s);
    expected.push_back("LSTMUnit L_lstm_unit_" + s + " [2, 2] <- L_add_" + s +
                       ", " + cIn);
    // Puts a time dimension of 1 in front, so that the steps' outputs can later be joined into
    // [steps, batch, hidden].
    expected.push_back("Reshape L_H_reshape_" + s + " [1, 2, 2] <- " +
                       "L_lstm_unit_" + s);
  }
  EXPECT_EQ(describeAll(), expected);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(valueName(out[0]), "L_H_reshape_0");
  EXPECT_EQ(valueName(h), "L_lstm_unit_2");
  EXPECT_EQ(valueName(c), "L_lstm_unit_2:1");

  // The reverse instance counts its steps from 0 but starts at the last
  // input.
  NodeValue h2 = input({B, H}, "H1"), c2 = input({B, H}, "C1");
  // Reverse iterators alone turn the pass around. out stays in processing order, so out[0] belongs
  // to x2; a caller who wants time order has to reverse the list, as the bidirectional builder
  // does.
  out = F->createSingleDirectionLSTM("R", xs.rbegin(), 3, w[0], w[1], w[2],
                                     w[3], h2, c2);
  EXPECT_EQ(inputNames("R_fc_2_0")[0], "x2");
  EXPECT_EQ(inputNames("R_fc_2_2")[0], "x0");
  EXPECT_EQ(valueName(out[0]), "R_H_reshape_0");

  // No step: nothing is built and the states stay.
  const size_t before = numNodes();
  EXPECT_TRUE(F->createSingleDirectionLSTM("Z", xs.begin(), 0, w[0], w[1], w[2],
                                           w[3], h2, c2)
                  .empty());
  EXPECT_EQ(numNodes(), before);
  // With zero steps the states are not overwritten, so h2 still names the result of the earlier
  // reverse pass.
  EXPECT_EQ(valueName(h2), "R_lstm_unit_2");
  expectVerifies();
}

// The simplest case: X is cut into steps once, one pass runs over them, and its outputs are joined
// into [2, 2, 2].
TEST_F(PyTorchLSTMTest, SingleLayerEndsWithTheLastUnitsStates) {
  std::vector<NodeValue> w = layer("", I);
  // A single layer with one direction takes states of rank 2, [B, H]. With two layers or two
  // directions they have rank 3, with one row for each, and are sliced first.
  NodeValue Ht = input({B, H}, "Ht0"), Ct = input({B, H}, "Ct0"), out;
  F->createPyTorchLSTM("P", X, {w[0]}, {w[1]}, {w[2]}, {w[3]}, Ht, Ct, out);
  const Lines expected = {
      "Slice P_slice_0 [1, 2, 3] <- X @[0, 0, 0]",
      "Reshape P_reshape_0 [2, 3] <- P_slice_0",
      "Slice P_slice_1 [1, 2, 3] <- X @[1, 0, 0]",
      "Reshape P_reshape_1 [2, 3] <- P_slice_1",
      "Concat P_lstm_output_concat [2, 2, 2] <- P_lstm_H_reshape_0, "
      "P_lstm_H_reshape_1",
  };
  // No slice or reshape of Ht0 or Ct0 may appear here, since the rank 2 states feed the first step
  // directly.
  EXPECT_EQ(frame(), expected);
  EXPECT_EQ(inputNames("P_lstm_fc_2_1")[0], "P_reshape_1");
  EXPECT_EQ(valueName(out), "P_lstm_output_concat");
  EXPECT_EQ(valueName(Ht), "P_lstm_lstm_unit_1");
  EXPECT_EQ(valueName(Ct), "P_lstm_lstm_unit_1:1");
  expectVerifies();
}

// Layer k reads row k of the initial states, and layer 1 takes its input from the joined outputs
// of layer 0. At the end the final states of both layers are stacked again in layer order.
TEST_F(PyTorchLSTMTest, TwoLayersStackAndConcatenateTheirStates) {
  // The second layer is made with input size H instead of I, because it reads hidden states of
  // size 2: its Wx is [2, 8], against [3, 8] for the first.
  std::vector<NodeValue> l0 = layer("0", I), l1 = layer("1", H);
  NodeValue Ht = input({2, B, H}, "Ht0"), Ct = input({2, B, H}, "Ct0"), out;
  F->createPyTorchLSTM("P", X, {l0[0], l1[0]}, {l0[1], l1[1]}, {l0[2], l1[2]},
                       {l0[3], l1[3]}, Ht, Ct, out);
  // Layer 1 reads the Concat of layer 0's outputs and requests the same
  // step names, which come out uniqued.
  const Lines expected = {
      "Slice P_lstm_slice_0 [1, 2, 3] <- X @[0, 0, 0]",
      "Reshape P_lstm_reshape_0 [2, 3] <- P_lstm_slice_0",
      "Slice P_lstm_slice_1 [1, 2, 3] <- X @[1, 0, 0]",
      "Reshape P_lstm_reshape_1 [2, 3] <- P_lstm_slice_1",
      "Slice P_lstm_slice_hn_0 [1, 2, 2] <- Ht0 @[0, 0, 0]",
      "Reshape P_lstm_reshape_hn_0 [2, 2] <- P_lstm_slice_hn_0",
      "Slice P_lstm_slice_cn_0 [1, 2, 2] <- Ct0 @[0, 0, 0]",
      "Reshape P_lstm_reshape_cn_0 [2, 2] <- P_lstm_slice_cn_0",
      "Concat P_lstm_lstm_temp_input [2, 2, 2] <- P_lstm_H_reshape_0, "
      "P_lstm_H_reshape_1",
      "Reshape _lstm_hv [1, 2, 2] <- P_lstm_lstm_unit_1",
      "Reshape _lstm_cv [1, 2, 2] <- P_lstm_lstm_unit_1:1",
      "Slice P_lstm_slice_0__1 [1, 2, 2] <- P_lstm_lstm_temp_input @[0, 0, "
      "0]",
      "Reshape P_lstm_reshape_0__1 [2, 2] <- P_lstm_slice_0__1",
      "Slice P_lstm_slice_1__1 [1, 2, 2] <- P_lstm_lstm_temp_input @[1, 0, "
      "0]",
      "Reshape P_lstm_reshape_1__1 [2, 2] <- P_lstm_slice_1__1",
      "Slice P_lstm_slice_hn_1 [1, 2, 2] <- Ht0 @[1, 0, 0]",
      "Reshape P_lstm_reshape_hn_1 [2, 2] <- P_lstm_slice_hn_1",
      "Slice P_lstm_slice_cn_1 [1, 2, 2] <- Ct0 @[1, 0, 0]",
      "Reshape P_lstm_reshape_cn_1 [2, 2] <- P_lstm_slice_cn_1",
      "Concat P_lstm_lstm_temp_input__1 [2, 2, 2] <- P_lstm_H_reshape_0__1, "
      "P_lstm_H_reshape_1__1",
      "Reshape _lstm_hv__1 [1, 2, 2] <- P_lstm_lstm_unit_1__1",
      "Reshape _lstm_cv__1 [1, 2, 2] <- P_lstm_lstm_unit_1__1:1",
      "Concat P_lstm_lstm_h_output [2, 2, 2] <- _lstm_hv, _lstm_hv__1",
      "Concat P_lstm_lstm_c_output [2, 2, 2] <- _lstm_cv, _lstm_cv__1",
      "Concat P_lstm_output_concat [2, 2, 2] <- P_lstm_H_reshape_0__1, "
      "P_lstm_H_reshape_1__1",
  };
  // The interleaving is part of the expectation: layer 0 is finished, including the reshapes of
  // its final states, before layer 1 is cut into steps.
  EXPECT_EQ(frame(), expected);
  // The "__1" ending marks the second layer's nodes, so this shows that they use state row 1 and
  // the second layer's own weights.
  EXPECT_EQ(inputNames("P_lstm_fc_1_0__1"),
            std::vector<std::string>({"P_lstm_reshape_hn_1", "Wh1", "Bh1"}));
  EXPECT_EQ(inputNames("P_lstm_fc_2_0__1"),
            std::vector<std::string>({"P_lstm_reshape_0__1", "Wx1", "Bx1"}));
  // The states come back in the shape they were given, [2, 2, 2], so they can be passed on to
  // another call.
  EXPECT_EQ(valueName(Ht), "P_lstm_lstm_h_output");
  EXPECT_EQ(valueName(Ct), "P_lstm_lstm_c_output");
  // Joins the step outputs of the top layer only; those of layer 0 serve as input to layer 1.
  EXPECT_EQ(valueName(out), "P_lstm_output_concat");
  expectVerifies();
}

// Two passes read the same sliced steps, one forward with w and one backward with r. Their outputs
// are joined on the feature axis, so the result is [2, 2, 4], while the final states are stacked
// on the first axis.
TEST_F(PyTorchLSTMTest, BidirectionalLayerJoinsBothDirections) {
  std::vector<NodeValue> w = layer("", I), r = layer("R", I);
  // Row 0 of each state belongs to the forward pass and row 1 to the backward pass, both on the
  // way in and on the way out.
  NodeValue Ht = input({2, B, H}, "Ht0"), Ct = input({2, B, H}, "Ct0"), out;
  F->createPyTorchLSTM("P", X, {w[0]}, {w[1]}, {w[2]}, {w[3]}, Ht, Ct, out,
                       true, r[0], r[1], r[2], r[3]);
  const Lines expected = {
      "Slice slice_hforward [1, 2, 2] <- Ht0 @[0, 0, 0]",
      "Reshape reshape_hforward [2, 2] <- slice_hforward",
      "Slice slice_hbackward [1, 2, 2] <- Ht0 @[1, 0, 0]",
      "Reshape reshape_hbackward [2, 2] <- slice_hbackward",
      "Slice slice_cforward [1, 2, 2] <- Ct0 @[0, 0, 0]",
      "Reshape reshape_cforward [2, 2] <- slice_cforward",
      "Slice slice_cbackward [1, 2, 2] <- Ct0 @[1, 0, 0]",
      "Reshape reshape_cbackward [2, 2] <- slice_cbackward",
      "Slice P_slice_0 [1, 2, 3] <- X @[0, 0, 0]",
      "Reshape P_reshape_0 [2, 3] <- P_slice_0",
      "Slice P_slice_1 [1, 2, 3] <- X @[1, 0, 0]",
      "Reshape P_reshape_1 [2, 3] <- P_slice_1",
      "Concat P_lstm_forward_output_concat [2, 2, 2] <- "
      "P_lstm_forward_H_reshape_0, P_lstm_forward_H_reshape_1",
      // Reversed, so that element t belongs to time step t.
      "Concat P_lstm_backward_output_concat [2, 2, 2] <- "
      "P_lstm_backward_H_reshape_1, P_lstm_backward_H_reshape_0",
      "Concat final_output_concat [2, 2, 4] <- "
      "P_lstm_forward_output_concat, P_lstm_backward_output_concat",
      "Reshape final_Hforward_reshape [1, 2, 2] <- "
      "P_lstm_forward_lstm_unit_1",
      "Reshape final_Hbackward_reshape [1, 2, 2] <- "
      "P_lstm_backward_lstm_unit_1",
      "Concat Ht_Concat [2, 2, 2] <- final_Hforward_reshape, "
      "final_Hbackward_reshape",
      "Reshape final_Cforward_reshape [1, 2, 2] <- "
      "P_lstm_forward_lstm_unit_1:1",
      "Reshape final_Cbackward_reshape [1, 2, 2] <- "
      "P_lstm_backward_lstm_unit_1:1",
      "Concat Ct_Concat [2, 2, 2] <- final_Cforward_reshape, "
      "final_Cbackward_reshape",
  };
  EXPECT_EQ(frame(), expected);
  // The backward pass starts at the last step with the reverse weights.
  EXPECT_EQ(inputNames("P_lstm_backward_fc_2_0"),
            std::vector<std::string>({"P_reshape_1", "WxR", "BxR"}));
  // State row 1 has to reach the backward pass. The dims of both rows are equal, so a swap would
  // pass verification and is seen only in the names.
  EXPECT_EQ(inputNames("P_lstm_backward_fc_1_0"),
            std::vector<std::string>({"reshape_hbackward", "WhR", "BhR"}));
  EXPECT_EQ(inputNames("P_lstm_forward_fc_1_0")[0], "reshape_hforward");
  EXPECT_EQ(valueName(out), "final_output_concat");
  EXPECT_EQ(valueName(Ht), "Ht_Concat");
  EXPECT_EQ(valueName(Ct), "Ct_Concat");
  expectVerifies();
}

// Starts from valid arguments and spoils one aspect in each call, so that the message can be tied
// to that aspect.
TEST_F(PyTorchLSTMDeathTest, InvalidLayersAreFatal) {
  // Built for input size 4 while X has 3 features, so its Wx is [4, 8] instead of [3, 8].
  std::vector<NodeValue> w = layer("", I), bad = layer("bad", 4);
  // h2 fits a single layer with one direction; h3 has the two rows needed by two layers or two
  // directions.
  NodeValue h2 = input({B, H}, "h2"), h3 = input({2, B, H}, "h3"), out;
  NodeValue empty = input({0, B, I}, "empty");
  EXPECT_DEATH(
      F->createPyTorchLSTM("P", X, {}, {w[1]}, {w[2]}, {w[3]}, h2, h2, out),
      "createPyTorchLSTM: no weights");
  // The shape has rank 3 and matches the weights, so the zero steps are the reason for the
  // refusal.
  EXPECT_DEATH(F->createPyTorchLSTM("P", empty, {w[0]}, {w[1]}, {w[2]}, {w[3]},
                                    h2, h2, out),
               "createPyTorchLSTM: input \\[0, 2, 3\\] is no sequence");
  EXPECT_DEATH(F->createPyTorchLSTM("P", X, {bad[0]}, {w[1]}, {w[2]}, {w[3]},
                                    h2, h2, out),
               "createPyTorchLSTM: layer 0 Wx has dims \\[4, 8\\], expected "
               "\\[3, 8\\]");
  EXPECT_DEATH(
      F->createPyTorchLSTM("P", X, {w[0]}, {w[1]}, {w[2]}, {w[3]}, h2, h3, out),
      "createPyTorchLSTM: Ct has dims \\[2, 2, 2\\], expected "
      "\\[2, 2\\]");
  // Asks for both directions but leaves out the reverse weights. The backward direction counts as
  // layer 1 in the message.
  EXPECT_DEATH(F->createPyTorchLSTM("P", X, {w[0]}, {w[1]}, {w[2]}, {w[3]}, h3,
                                    h3, out, true),
               "createPyTorchLSTM: layer 1 lacks a weight or bias");
  // Two input weights against one of each other kind; the counts appear in the order Wx, Wh, Bx,
  // Bh.
  EXPECT_DEATH(F->createPyTorchLSTM("P", X, {w[0], w[0]}, {w[1]}, {w[2]},
                                    {w[3]}, h3, h3, out),
               "createMultipleLayerSingleDirectionLSTM: 2, 1, 1 and 1 "
               "weights");
  // Layer 1 reads [T, B, H], so its Wx must be [H, 4H].
  EXPECT_DEATH(F->createPyTorchLSTM("P", X, {w[0], w[0]}, {w[1], w[1]},
                                    {w[2], w[2]}, {w[3], w[3]}, h3, h3, out),
               "createMultipleLayerSingleDirectionLSTM: layer 1 Wx has dims "
               "\\[3, 8\\], expected \\[2, 8\\]");
}

//===----------------------------------------------------------------------===//
// ONNX operators
//===----------------------------------------------------------------------===//

Function::RnnActivation tanhAct(Function *F) {
  // The lambda copies the pointer F, so an activation adds its node to the function that was
  // current when the lambda was made. After freshModule() it has to be made anew.
  return [F](llvm::StringRef name, Node *in) -> Node * {
    return F->createTanh(name, in->getNthResult(0));
  };
}
// The name is passed on unchanged: the operators choose names such as "gru_Z_act", and the tests
// find the activation nodes by them.
Function::RnnActivation sigmoidAct(Function *F) {
  return [F](llvm::StringRef name, Node *in) -> Node * {
    return F->createSigmoid(name, in->getNthResult(0));
  };
}
// Gives a third node kind, which lets a test tell from the graph which entry of the activation
// list was called.
Function::RnnActivation reluAct(Function *F) {
  return [F](llvm::StringRef name, Node *in) -> Node * {
    return F->createRELU(name, in->getNthResult(0));
  };
}

/// Inputs of an ONNX operator in its layout: seq_length 2, batch_size 2,
/// input_size 3 and hidden_size 4 unless a test says otherwise.
class OnnxRecurrentTest : public BuildersRecurrentTest {
protected:
  // Not const, unlike the sizes of the PyTorch fixture: tests change seq. The helpers below read
  // these values when called, so a change has to come before X() and the others.
  dim_t seq = 2, batch = 2, inSize = 3, hidden = 4;

  // Forward and Reverse both have a direction axis of length 1; only Bidirectional has 2.
  unsigned directions(Direction d) {
    return d == Direction::Bidirectional ? 2 : 1;
  }
  NodeValue X() { return input({seq, batch, inSize}, "X"); }
  // k is the number of gate blocks stacked in the second dimension: the tests use 1 for the RNN, 3
  // for the GRU and 4 for the LSTM. For a forward GRU this gives [1, 12, 3].
  NodeValue W(Direction d, dim_t k) {
    return input({directions(d), k * hidden, inSize}, "W");
  }
  // Like W, but the last dimension is the hidden size, because these weights multiply the previous
  // state.
  NodeValue R(Direction d, dim_t k) {
    return input({directions(d), k * hidden, hidden}, "R");
  }
  // The factor 2 is there because the W biases of all blocks are followed by the R biases of all
  // blocks. A forward GRU has 2 * 3 * 4 = 24 values.
  NodeValue B(Direction d, dim_t k) {
    return input({directions(d), 2 * k * hidden}, "B");
  }
  NodeValue state(Direction d, llvm::StringRef name) {
    return input({directions(d), batch, hidden}, name);
  }
  // Three peepholes of hidden size each, 12 values per direction; the candidate has none.
  NodeValue P(Direction d) { return input({directions(d), 3 * hidden}, "P"); }
};

class OnnxRecurrentDeathTest : public OnnxRecurrentTest {};

// Spells out the whole graph: 5 nodes for the zero state and the two time steps, 12 for preparing
// each pass, 4 for each of the four steps, and 4 for the outputs, 49 in all.
TEST_F(OnnxRecurrentTest, BidirectionalRNNGraph) {
  const Direction bi = Direction::Bidirectional;
  NodeValue Y, Y_h;
  // The empty NodeValue stands for an absent initial_h, which the builder replaces by the Splat
  // rnn_initial_h. The two activations differ so that the passes can be told apart.
  F->createOnnxRNN("rnn", X(), W(bi, 1), R(bi, 1), B(bi, 1), NodeValue(), Y,
                   Y_h, hidden, bi, {tanhAct(F), reluAct(F)});

  // The preparation of one pass, for the prefix and direction index d.
  auto prep = [](const std::string &p, const std::string &d) {
    // The operator stores a weight as [hidden, input], while FullyConnected reads [input, hidden],
    // hence the Transpose. In B, the W bias sits at offset 0 and the R bias at offset 4, right
    // behind it.
    return Lines{
        "Slice " + p + "_Wi_ [1, 4, 3] <- W @[" + d + ", 0, 0]",
        "Reshape " + p + "_Wi_reshape [4, 3] <- " + p + "_Wi_",
        "Transpose " + p + "_Wi_transp [3, 4] <- " + p + "_Wi_reshape",
        "Slice " + p + "_Ri_ [1, 4, 4] <- R @[" + d + ", 0, 0]",
        "Reshape " + p + "_Ri_reshape [4, 4] <- " + p + "_Ri_",
        "Transpose " + p + "_Ri_transp [4, 4] <- " + p + "_Ri_reshape",
        "Slice " + p + "_bWi_ [1, 4] <- B @[" + d + ", 0]",
        "Slice " + p + "_bRi_ [1, 4] <- B @[" + d + ", 4]",
        "Reshape " + p + "_bWi_reshape [4] <- " + p + "_bWi_",
        "Reshape " + p + "_bRi_reshape [4] <- " + p + "_bRi_",
        "Slice " + p + "_H_slice [1, 2, 4] <- rnn_initial_h @[" + d + ", 0, 0]",
        "Reshape " + p + "_H_reshape [2, 4] <- " + p + "_H_slice",
    };
  };
  // One step of a pass: its input, previous state and name suffix.
  auto step = [](const std::string &p, const std::string &x,
                 const std::string &h, const std::string &sfx,
                 const std::string &act) {
    // Each pass asks for the same names at each step, so the first step's nodes have no suffix and
    // the second step's end in "__1". The caller passes that ending as sfx.
    return Lines{
        "FullyConnected " + p + "_H_fc1" + sfx + " [2, 4] <- " + x + ", " + p +
            "_Wi_transp, " + p + "_bWi_reshape",
        "FullyConnected " + p + "_H_fc2" + sfx + " [2, 4] <- " + h + ", " + p +
            "_Ri_transp, " + p + "_bRi_reshape",
        "Add " + p + "_H_add" + sfx + " [2, 4] <- " + p + "_H_fc1" + sfx +
            ", " + p + "_H_fc2" + sfx,
        act + " " + p + "_H_act" + sfx + " [2, 4] <- " + p + "_H_add" + sfx,
    };
  };
  // The time steps are cut once, before either pass, and both passes read these same reshapes.
  Lines expected = {
      "Splat rnn_initial_h [2, 2, 4]",
      "Slice rnn_X0_slice [1, 2, 3] <- X @[0, 0, 0]",
      "Reshape rnn_X0_reshape [2, 3] <- rnn_X0_slice",
      "Slice rnn_X1_slice [1, 2, 3] <- X @[1, 0, 0]",
      "Reshape rnn_X1_reshape [2, 3] <- rnn_X1_slice",
  };
  auto append = [&](const Lines &more) {
    expected.insert(expected.end(), more.begin(), more.end());
  };
  append(prep("rnn_fw", "0"));
  append(step("rnn_fw", "rnn_X0_reshape", "rnn_fw_H_reshape", "", "Tanh"));
  // The previous state is now the activation of the first step instead of the sliced initial
  // state.
  append(step("rnn_fw", "rnn_X1_reshape", "rnn_fw_H_act", "__1", "Tanh"));
  append(prep("rnn_bw", "1"));
  // The backward pass starts at the last time step.
  append(step("rnn_bw", "rnn_X1_reshape", "rnn_bw_H_reshape", "", "Relu"));
  // Processing step 1 of the backward pass reads time step 0, so its node "rnn_bw_H_act__1" holds
  // the backward state for time 0.
  append(step("rnn_bw", "rnn_X0_reshape", "rnn_bw_H_act", "__1", "Relu"));
  // The operands run over time first and direction second, so the [8, 4] result can be reshaped to
  // [2, 2, 2, 4], that is time, direction, batch, hidden. Time 0 therefore pairs the first forward
  // step with the last backward one.
  append({
      "Concat rnn_Y_concat [8, 4] <- rnn_fw_H_act, rnn_bw_H_act__1, "
      "rnn_fw_H_act__1, rnn_bw_H_act",
      "Reshape rnn_Y_reshape [2, 2, 2, 4] <- rnn_Y_concat",
      "Concat rnn_Y_h_concat [4, 4] <- rnn_fw_H_act__1, rnn_bw_H_act__1",
      "Reshape rnn_Y_h_reshape [2, 2, 4] <- rnn_Y_h_concat",
  });
  EXPECT_EQ(describeAll(), expected);
  EXPECT_EQ(valueName(Y), "rnn_Y_reshape");
  EXPECT_EQ(valueName(Y_h), "rnn_Y_h_reshape");
  expectVerifies();
}

// Runs the three directions on one operator and checks which time step each processing step reads,
// which state row it starts from and how the outputs are ordered.
TEST_F(OnnxRecurrentTest, DirectionsPickStepsStatesAndNames) {
  // Three steps give the suffixes "", "__1" and "__2", so a full reversal can be told from a mere
  // swap of neighbours.
  seq = 3;
  struct Case {
    Direction direction;
    // Per pass: its prefix, direction index and the time step of each
    // processing step.
    std::vector<std::pair<std::string, std::string>> passes;
    // stepOrder[p][s] is the time step that pass p consumes at its processing step s; {2, 1, 0}
    // means the pass starts at the end.
    std::vector<std::vector<int>> stepOrder;
    std::vector<std::string> yInputs, yhInputs;
  } cases[] = {
      {Direction::Forward,
       {{"rnn", "0"}},
       {{0, 1, 2}},
       {"rnn_H_act", "rnn_H_act__1", "rnn_H_act__2"},
       {"rnn_H_act__2"}},
      // Y stays in time order: Y[0] is the state of the last processing
      // step, which consumed time step 0; Y_h is that state too.
      {Direction::Reverse,
       {{"rnn", "0"}},
       {{2, 1, 0}},
       {"rnn_H_act__2", "rnn_H_act__1", "rnn_H_act"},
       {"rnn_H_act__2"}},
      {Direction::Bidirectional,
       {{"rnn_fw", "0"}, {"rnn_bw", "1"}},
       {{0, 1, 2}, {2, 1, 0}},
       {"rnn_fw_H_act", "rnn_bw_H_act__2", "rnn_fw_H_act__1", "rnn_bw_H_act__1",
        "rnn_fw_H_act__2", "rnn_bw_H_act"},
       {"rnn_fw_H_act__2", "rnn_bw_H_act__2"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.direction));
    // Has to come before the activations are made below, because they capture F, and before the
    // inputs, so that the names start without suffixes again.
    freshModule();
    NodeValue Y, Y_h;
    // The RNN needs one activation per direction, so the list grows with the direction count.
    std::vector<Function::RnnActivation> acts(directions(c.direction),
                                              tanhAct(F));
    F->createOnnxRNN("rnn", X(), W(c.direction, 1), R(c.direction, 1),
                     NodeValue(), NodeValue(), Y, Y_h, hidden, c.direction,
                     acts);
    const dim_t nd = directions(c.direction);
    EXPECT_EQ(Y.dims().vec(), Dims({seq, nd, batch, hidden}));
    EXPECT_EQ(Y_h.dims().vec(), Dims({nd, batch, hidden}));
    // Checks the joined operands directly: with equal dims for all steps, a wrong time order would
    // still verify.
    EXPECT_EQ(inputNames("rnn_Y_concat"), c.yInputs);
    EXPECT_EQ(inputNames("rnn_Y_h_concat"), c.yhInputs);
    expectVerifies();
    for (size_t p = 0; p < c.passes.size(); ++p) {
      const std::string &prefix = c.passes[p].first;
      // A lone reverse pass uses index 0, since its direction axis has length 1. Index 1 belongs
      // to the backward pass of the bidirectional case.
      EXPECT_EQ(describe(*node(prefix + "_Wi_")),
                "Slice " + prefix + "_Wi_ [1, 4, 3] <- W @[" +
                    c.passes[p].second + ", 0, 0]");
      EXPECT_EQ(describe(*node(prefix + "_H_slice")),
                "Slice " + prefix + "_H_slice [1, 2, 4] <- rnn_initial_h @[" +
                    c.passes[p].second + ", 0, 0]");
      for (size_t s = 0; s < 3; ++s) {
        // Rebuilds the suffix of repeated names: step 0 has none, step 2 has "__2".
        const std::string sfx = s ? "__" + std::to_string(s) : "";
        EXPECT_EQ(inputNames(prefix + "_H_fc1" + sfx)[0],
                  "rnn_X" + std::to_string(c.stepOrder[p][s]) + "_reshape");
      }
    }
    // The "_fw" and "_bw" parts are reserved for two passes; a single pass, reversed or not, uses
    // the plain prefix.
    if (nd == 1) {
      for (const Node &N : F->getNodes()) {
        EXPECT_FALSE(N.getName().contains("_fw") || N.getName().contains("_bw"))
            << N.getName().str();
      }
    }
  }
}

// Leaves out B but gives initial_h, so the products change kind while the state is sliced from the
// given input.
TEST_F(OnnxRecurrentTest, RNNWithoutBiasUsesMatMulsAndGivenStateIsSliced) {
  const Direction fw = Direction::Forward;
  NodeValue Y, Y_h;
  F->createOnnxRNN("rnn", X(), W(fw, 1), R(fw, 1), NodeValue(), state(fw, "h0"),
                   Y, Y_h, hidden, fw, {tanhAct(F)});
  auto counts = kindCounts();
  // One product for the input and one for the state per step, so 4 for two steps.
  EXPECT_EQ(counts["MatMul"], 2 * seq);
  EXPECT_EQ(counts["FullyConnected"], 0u);
  // A Splat would mean that the zero state had been built although h0 was supplied.
  EXPECT_EQ(counts["Splat"], 0u);
  // Slices: two of X, one of W, one of R, one of h0; no bias slices.
  EXPECT_EQ(counts["Slice"], seq + 3);
  EXPECT_EQ(describe(*node("rnn_H_slice")),
            "Slice rnn_H_slice [1, 2, 4] <- h0 @[0, 0, 0]");
  // The node keeps the name "fc2" even though it is a MatMul here, so its name says nothing about
  // its kind.
  EXPECT_EQ(describe(*node("rnn_H_fc2")),
            "MatMul rnn_H_fc2 [2, 4] <- rnn_H_reshape, rnn_Ri_transp");
  expectVerifies();
}

TEST_F(OnnxRecurrentTest, ZeroStatesAreFloatWhateverTheInputKind) {
  const Direction fw = Direction::Forward;
  // Input and weights are all float16; the two states are left out, so their element kind is the
  // builder's own choice.
  NodeValue x = input({seq, batch, inSize}, "X16", ElemKind::Float16Ty);
  NodeValue w = input({1, 4 * hidden, inSize}, "W16", ElemKind::Float16Ty);
  NodeValue r = input({1, 4 * hidden, hidden}, "R16", ElemKind::Float16Ty);
  NodeValue Y, Y_h, Y_c;
  F->createOnnxLSTM("lstm", x, w, r, NodeValue(), NodeValue(), NodeValue(),
                    NodeValue(), Y, Y_h, Y_c, hidden, fw,
                    {sigmoidAct(F), tanhAct(F), tanhAct(F)}, false);
  // An absent state becomes a Splat of zeros over all directions, [1, 2, 4] here, from which each
  // pass would slice its row.
  for (const char *name : {"lstm_initial_h", "lstm_initial_c"}) {
    auto *S = llvm::dyn_cast<SplatNode>(node(name));
    ASSERT_NE(S, nullptr) << name;
    EXPECT_EQ(S->getResult().getElementType(), ElemKind::FloatTy);
    EXPECT_EQ(S->getResult().dims().vec(), Dims({1, batch, hidden}));
    EXPECT_EQ(S->getValue(), 0.0f);
  }
}

// The blocks lie in the order z, r, h. Their slices have equal dims, so reading the wrong gate's
// block would go unnoticed without the offsets checked here.
TEST_F(OnnxRecurrentTest, GRUGateBlocksAreSlicedInStorageOrder) {
  const Direction fw = Direction::Forward;
  NodeValue Y, Y_h;
  F->createOnnxGRU("gru", X(), W(fw, 3), R(fw, 3), B(fw, 3), NodeValue(), Y,
                   Y_h, hidden, fw, {sigmoidAct(F), tanhAct(F)}, false);
  // Blocks of 4 rows start at 0, 4 and 8. In B the three W biases take offsets 0 to 11, so the R
  // biases start at 3 * 4 = 12 and go on at 16 and 20.
  const Lines expected = {
      "Slice gru_Wz_ [1, 4, 3] <- W @[0, 0, 0]",
      "Slice gru_Wr_ [1, 4, 3] <- W @[0, 4, 0]",
      "Slice gru_Wh_ [1, 4, 3] <- W @[0, 8, 0]",
      "Slice gru_Rz_ [1, 4, 4] <- R @[0, 0, 0]",
      "Slice gru_Rr_ [1, 4, 4] <- R @[0, 4, 0]",
      "Slice gru_Rh_ [1, 4, 4] <- R @[0, 8, 0]",
      "Slice gru_bWz_ [1, 4] <- B @[0, 0]",
      "Slice gru_bWr_ [1, 4] <- B @[0, 4]",
      "Slice gru_bWh_ [1, 4] <- B @[0, 8]",
      "Slice gru_bRz_ [1, 4] <- B @[0, 12]",
      "Slice gru_bRr_ [1, 4] <- B @[0, 16]",
      "Slice gru_bRh_ [1, 4] <- B @[0, 20]",
  };
  // Drops the slices that cut X and the one that cuts the initial state. The test for "_H_" is
  // case sensitive, so "gru_Wh_" and "gru_Rh_" stay in.
  EXPECT_EQ(describeIf([](const Node &N) {
              const auto *S = llvm::dyn_cast<SliceNode>(&N);
              return S && S->getInput().getNode()->getName() != "X" &&
                     !N.getName().contains("_H_");
            }),
            expected);
  EXPECT_EQ(Y.dims().vec(), Dims({seq, 1, batch, hidden}));
  EXPECT_EQ(Y_h.dims().vec(), Dims({1, batch, hidden}));
}

// Compares the first step for both settings of the linear-before-reset flag. The gates and the
// final update are the same; only the three nodes around the reset gate differ.
TEST_F(OnnxRecurrentTest, GRUStepFollowsTheResetVariant) {
  const Direction fw = Direction::Forward;
  const Lines gates = {
      "FullyConnected gru_Z_fc1 [2, 4] <- gru_X0_reshape, gru_Wz_transp, "
      "gru_bWz_reshape",
      "FullyConnected gru_Z_fc2 [2, 4] <- gru_H_reshape, gru_Rz_transp, "
      "gru_bRz_reshape",
      "Add gru_Z_add1 [2, 4] <- gru_Z_fc1, gru_Z_fc2",
      "Sigmoid gru_Z_act [2, 4] <- gru_Z_add1",
      "FullyConnected gru_R_fc1 [2, 4] <- gru_X0_reshape, gru_Wr_transp, "
      "gru_bWr_reshape",
      "FullyConnected gru_R_fc2 [2, 4] <- gru_H_reshape, gru_Rr_transp, "
      "gru_bRr_reshape",
      "Add gru_R_add1 [2, 4] <- gru_R_fc1, gru_R_fc2",
      "Sigmoid gru_R_act [2, 4] <- gru_R_add1",
      "FullyConnected gru_Htild_fc1 [2, 4] <- gru_X0_reshape, gru_Wh_transp, "
      "gru_bWh_reshape",
  };
  // Computes Htild - Z * Htild + Z * H, which equals (1 - Z) * Htild + Z * H. Written this way it
  // needs no constant of ones, unlike the trainable GRU.
  const Lines update = {
      "Tanh gru_Htild_act [2, 4] <- gru_Htild_add",
      "Mul gru_H_mult1 [2, 4] <- gru_Z_act, gru_Htild_act",
      "Sub gru_H_sub [2, 4] <- gru_Htild_act, gru_H_mult1",
      "Mul gru_H_mult2 [2, 4] <- gru_Z_act, gru_H_reshape",
      "Add gru_H_add [2, 4] <- gru_H_sub, gru_H_mult2",
  };
  struct {
    bool linearBeforeReset;
    Lines reset;
  } cases[] = {
      // The reset gate scales the previous state before its product.
      {false,
       {"Mul gru_Htild_reset [2, 4] <- gru_R_act, gru_H_reshape",
        "FullyConnected gru_Htild_fc2 [2, 4] <- gru_Htild_reset, "
        "gru_Rh_transp, gru_bRh_reshape",
        "Add gru_Htild_add [2, 4] <- gru_Htild_fc1, gru_Htild_fc2"}},
      // The reset gate scales the recurrent product with its bias.
      {true,
       {"FullyConnected gru_Htild_fc2 [2, 4] <- gru_H_reshape, "
        "gru_Rh_transp, gru_bRh_reshape",
        "Mul gru_Htild_reset [2, 4] <- gru_R_act, gru_Htild_fc2",
        "Add gru_Htild_add [2, 4] <- gru_Htild_fc1, gru_Htild_reset"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.linearBeforeReset);
    // The second case would otherwise find its names taken by the first one and get suffixed
    // nodes.
    freshModule();
    NodeValue Y, Y_h;
    F->createOnnxGRU("gru", X(), W(fw, 3), R(fw, 3), B(fw, 3), NodeValue(), Y,
                     Y_h, hidden, fw, {sigmoidAct(F), tanhAct(F)},
                     c.linearBeforeReset);
    // Gates, reset part and update hold 9, 3 and 5 lines, which gives the 17 requested below.
    Lines expected = gates;
    expected.insert(expected.end(), c.reset.begin(), c.reset.end());
    expected.insert(expected.end(), update.begin(), update.end());
    EXPECT_EQ(describeFrom("gru_Z_fc1", 17), expected);
    // The next step reads the new state.
    EXPECT_EQ(inputNames("gru_Z_fc2__1")[0], "gru_H_add");
    // The old state enters twice, in the gates and in this blend; both have to move on to the new
    // state.
    EXPECT_EQ(inputNames("gru_H_mult2__1")[1], "gru_H_add");
    expectVerifies();
  }
}

TEST_F(OnnxRecurrentTest, GRUWithoutBiasAndBidirectionalActivations) {
  const Direction bi = Direction::Bidirectional;
  NodeValue Y, Y_h;
  // The four activations are two per direction, first the one for both gates and then the one for
  // the candidate. The mix is chosen so that the two passes differ in each slot.
  F->createOnnxGRU(
      "gru", X(), W(bi, 3), R(bi, 3), NodeValue(), NodeValue(), Y, Y_h, hidden,
      bi, {sigmoidAct(F), tanhAct(F), reluAct(F), sigmoidAct(F)}, false);
  auto counts = kindCounts();
  // Six products per step, two passes.
  EXPECT_EQ(counts["MatMul"], 6 * seq * 2);
  EXPECT_EQ(counts["FullyConnected"], 0u);
  // Without B no bias slice or reshape may be made. The capital letters matter: the prefix
  // "gru_bw_" does not contain "_bW".
  for (const Node &N : F->getNodes()) {
    EXPECT_FALSE(N.getName().contains("_bW") || N.getName().contains("_bR"))
        << N.getName().str();
  }
  // The backward pass calls the third and fourth activations.
  const std::pair<const char *, const char *> acts[] = {
      {"gru_fw_Z_act", "Sigmoid"},  {"gru_fw_R_act", "Sigmoid"},
      {"gru_fw_Htild_act", "Tanh"}, {"gru_bw_Z_act", "Relu"},
      {"gru_bw_R_act", "Relu"},     {"gru_bw_Htild_act", "Sigmoid"},
  };
  for (const auto &a : acts) {
    EXPECT_STREQ(node(a.first)->getKindName(), a.second) << a.first;
  }
  EXPECT_EQ(Y.dims().vec(), Dims({seq, 2, batch, hidden}));
  EXPECT_EQ(Y_h.dims().vec(), Dims({2, batch, hidden}));
  // Without B or initial_h, each step creates 17 nodes.
  const size_t outer = 1 + 2 * seq + 4, prep = 2 * (18 + 2);
  // Adds up to 117: outer is 9 (zero state, four nodes cutting X, four for the outputs), prep is
  // 40 (six weights of three nodes and two state nodes per pass), and the steps add 2 * 17 * 2 =
  // 68.
  EXPECT_EQ(numNodes(), outer + prep + 2 * 17 * seq);
  expectVerifies();
}

// Checks the full step with bias and peepholes, 27 nodes, and which cell state each peephole
// reads: the forget and input gates take the previous one, the output gate the new one.
TEST_F(OnnxRecurrentTest, LSTMStepWithPeepholes) {
  const Direction fw = Direction::Forward;
  NodeValue Y, Y_h, Y_c;
  // The three activations serve the gates, the candidate and the hidden output, in this order.
  // Three different kinds make each slot visible in the graph.
  F->createOnnxLSTM("lstm", X(), W(fw, 4), R(fw, 4), B(fw, 4), NodeValue(),
                    NodeValue(), P(fw), Y, Y_h, Y_c, hidden, fw,
                    {sigmoidAct(F), tanhAct(F), reluAct(F)}, false);
  // The three nodes that start each gate. g is the gate's part of the node names, w the letter of
  // its weights, and add the name of the sum, which is "add" for the candidate and "add1" for the
  // gates.
  auto gateSum = [](const std::string &g, const std::string &w,
                    const std::string &add) {
    return Lines{"FullyConnected lstm_" + g +
                     "_fc1 [2, 4] <- lstm_X0_reshape, "
                     "lstm_W" +
                     w + "_transp, lstm_bW" + w + "_reshape",
                 "FullyConnected lstm_" + g +
                     "_fc2 [2, 4] <- lstm_H_reshape, "
                     "lstm_R" +
                     w + "_transp, lstm_bR" + w + "_reshape",
                 "Add lstm_" + g + "_" + add + " [2, 4] <- lstm_" + g +
                     "_fc1, lstm_" + g + "_fc2"};
  };
  Lines expected;
  auto append = [&](const Lines &more) {
    expected.insert(expected.end(), more.begin(), more.end());
  };
  append(gateSum("F", "f", "add1"));
  // The peephole is added before the activation, so the sigmoid reads F_add2 rather than F_add1.
  append({"Mul lstm_F_mult [2, 4] <- lstm_Pf_repeat, lstm_C_reshape",
          "Add lstm_F_add2 [2, 4] <- lstm_F_add1, lstm_F_mult",
          "Sigmoid lstm_F_act [2, 4] <- lstm_F_add2"});
  // The candidate is built between the forget and the input gate and has no peephole, so its
  // activation reads the plain sum.
  append(gateSum("Ctild", "c", "add"));
  append({"Tanh lstm_Ctild_act [2, 4] <- lstm_Ctild_add"});
  append(gateSum("I", "i", "add1"));
  append({"Mul lstm_I_mult [2, 4] <- lstm_Pi_repeat, lstm_C_reshape",
          "Add lstm_I_add2 [2, 4] <- lstm_I_add1, lstm_I_mult",
          "Sigmoid lstm_I_act [2, 4] <- lstm_I_add2",
          "Mul lstm_C_mult1 [2, 4] <- lstm_F_act, lstm_C_reshape",
          "Mul lstm_C_mult2 [2, 4] <- lstm_I_act, lstm_Ctild_act",
          "Add lstm_C_add [2, 4] <- lstm_C_mult1, lstm_C_mult2"});
  append(gateSum("O", "o", "add1"));
  // The output gate's peephole reads the new cell state.
  append({"Mul lstm_O_mult [2, 4] <- lstm_Po_repeat, lstm_C_add",
          "Add lstm_O_add2 [2, 4] <- lstm_O_add1, lstm_O_mult",
          "Sigmoid lstm_O_act [2, 4] <- lstm_O_add2",
          "Relu lstm_H_act [2, 4] <- lstm_C_add",
          "Mul lstm_H_mult [2, 4] <- lstm_O_act, lstm_H_act"});
  // Guards the hand-built list itself: 6 nodes for F, 4 for the candidate, 6 for I, 3 for the cell
  // state and 8 for O and the hidden state.
  ASSERT_EQ(expected.size(), 27u);
  EXPECT_EQ(describeFrom("lstm_F_fc1", 27), expected);
  // In the second step the peephole moves on to the new cell state, while the state products read
  // lstm_H_mult.
  EXPECT_EQ(inputNames("lstm_F_mult__1")[1], "lstm_C_add");
  EXPECT_EQ(inputNames("lstm_F_fc2__1")[0], "lstm_H_mult");
  // Y_c and Y_h hold the final state only, so with one direction each Concat has a single operand.
  EXPECT_EQ(inputNames("lstm_Y_c_concat"),
            std::vector<std::string>({"lstm_C_add__1"}));
  EXPECT_EQ(inputNames("lstm_Y_h_concat"),
            std::vector<std::string>({"lstm_H_mult__1"}));
  EXPECT_EQ(Y_c.dims().vec(), Dims({1, batch, hidden}));
  EXPECT_EQ(valueName(Y_c), "lstm_Y_c_reshape");
  expectVerifies();
}

// With the coupled flag set, the input gate is not computed from its weights but taken as 1 - F.
// Bias and peepholes are left out to show the shortest step.
TEST_F(OnnxRecurrentTest, LSTMCoupledInputGateWithoutBiasOrPeepholes) {
  const Direction fw = Direction::Forward;
  NodeValue Y, Y_h, Y_c;
  F->createOnnxLSTM("lstm", X(), W(fw, 4), R(fw, 4), NodeValue(), NodeValue(),
                    NodeValue(), NodeValue(), Y, Y_h, Y_c, hidden, fw,
                    {sigmoidAct(F), tanhAct(F), reluAct(F)}, true);
  // The same three nodes as with bias, but both products are MatMuls with two operands.
  auto gateSum = [](const std::string &g, const std::string &w,
                    const std::string &add) {
    return Lines{"MatMul lstm_" + g +
                     "_fc1 [2, 4] <- lstm_X0_reshape, "
                     "lstm_W" +
                     w + "_transp",
                 "MatMul lstm_" + g +
                     "_fc2 [2, 4] <- lstm_H_reshape, "
                     "lstm_R" +
                     w + "_transp",
                 "Add lstm_" + g + "_" + add + " [2, 4] <- lstm_" + g +
                     "_fc1, lstm_" + g + "_fc2"};
  };
  Lines expected;
  auto append = [&](const Lines &more) {
    expected.insert(expected.end(), more.begin(), more.end());
  };
  append(gateSum("F", "f", "add1"));
  append({"Sigmoid lstm_F_act [2, 4] <- lstm_F_add1"});
  append(gateSum("Ctild", "c", "add"));
  // The Splat of ones and the Sub replace the input gate's products, sum and activation;
  // lstm_I_sub then scales the candidate.
  append({"Tanh lstm_Ctild_act [2, 4] <- lstm_Ctild_add",
          "Splat lstm_I_splat [2, 4]",
          "Sub lstm_I_sub [2, 4] <- lstm_I_splat, lstm_F_act",
          "Mul lstm_C_mult1 [2, 4] <- lstm_F_act, lstm_C_reshape",
          "Mul lstm_C_mult2 [2, 4] <- lstm_I_sub, lstm_Ctild_act",
          "Add lstm_C_add [2, 4] <- lstm_C_mult1, lstm_C_mult2"});
  append(gateSum("O", "o", "add1"));
  append({"Sigmoid lstm_O_act [2, 4] <- lstm_O_add1",
          "Relu lstm_H_act [2, 4] <- lstm_C_add",
          "Mul lstm_H_mult [2, 4] <- lstm_O_act, lstm_H_act"});
  // Four nodes each for F and the candidate, five for the coupling and the cell state, and six for
  // O and the hidden state.
  ASSERT_EQ(expected.size(), 19u);
  EXPECT_EQ(describeFrom("lstm_F_fc1", 19), expected);
  EXPECT_EQ(llvm::cast<SplatNode>(node("lstm_I_splat"))->getValue(), 1.0f);
  // The input gate's weights are still prepared, but nothing reads them.
  EXPECT_EQ(node("lstm_Wi_transp")->getNumUsers(), 0u);
  // Both passes of preparation, W and R, are checked, since an unread weight is the sign that the
  // coupling took effect.
  EXPECT_EQ(node("lstm_Ri_transp")->getNumUsers(), 0u);
  expectVerifies();
}

TEST_F(OnnxRecurrentTest, LSTMNodesPerStep) {
  // A step's nodes: the count grows by this much per time step beyond the
  // two nodes that cut the step out of X.
  struct {
    // The figures follow from the 27 nodes of a full step: dropping three peepholes of two nodes
    // gives 21. Coupling replaces the input gate by two nodes, 4 - 2 fewer without peepholes (19)
    // and 6 - 2 fewer with them (23).
    bool peepholes, inputForget;
    size_t perStep;
  } cases[] = {{false, false, 21},
               {true, false, 27},
               {false, true, 19},
               {true, true, 23}};
  const Direction fw = Direction::Forward;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.peepholes) + " " +
                 std::to_string(c.inputForget));
    size_t counts[2];
    // Building the same operator with one and with two steps lets the difference cancel all nodes
    // that do not depend on the sequence length.
    for (dim_t s : {1, 2}) {
      freshModule();
      // Set before X() is called below, which reads it for the first dimension.
      seq = s;
      NodeValue Y, Y_h, Y_c;
      F->createOnnxLSTM("lstm", X(), W(fw, 4), R(fw, 4), B(fw, 4), NodeValue(),
                        NodeValue(), c.peepholes ? P(fw) : NodeValue(), Y, Y_h,
                        Y_c, hidden, fw,
                        {sigmoidAct(F), tanhAct(F), tanhAct(F)}, c.inputForget);
      counts[s - 1] = numNodes();
      expectVerifies();
    }
    // The remaining 2 are the Slice and the Reshape that cut the extra step out of X.
    EXPECT_EQ(counts[1] - counts[0] - 2, c.perStep);
  }
}

// Covers what the forward cases cannot: peephole rows per direction, one given and one missing
// state, and six activations split between two passes.
TEST_F(OnnxRecurrentTest, BidirectionalLSTMPeepholesAndStates) {
  const Direction bi = Direction::Bidirectional;
  NodeValue Y, Y_h, Y_c;
  F->createOnnxLSTM("lstm", X(), W(bi, 4), R(bi, 4), B(bi, 4), NodeValue(),
                    state(bi, "c0"), P(bi), Y, Y_h, Y_c, hidden, bi,
                    {sigmoidAct(F), tanhAct(F), tanhAct(F), reluAct(F),
                     sigmoidAct(F), sigmoidAct(F)},
                    false);
  Lines expected;
  for (const char *d : {"0", "1"}) {
    const std::string p = d[0] == '0' ? "lstm_fw" : "lstm_bw";
    // The blocks lie in P as input, output, forget, which is not the order in which the gates are
    // built. Offsets are therefore 0 for Pi, 4 for Po and 8 for Pf.
    const char *gates[] = {"Pi", "Po", "Pf"};
    for (int j = 0; j < 3; ++j) {
      expected.push_back("Slice " + p + "_" + gates[j] + "_ [1, 4] <- P @[" +
                         d + ", " + std::to_string(4 * j) + "]");
    }
    // A separate loop, because the builder makes all three slices before the first Tile. The Tile
    // repeats the [1, 4] row for both batch entries, so it can be multiplied element by element
    // with a [2, 4] cell state.
    for (int j = 0; j < 3; ++j) {
      expected.push_back("Tile " + p + "_" + gates[j] + "_repeat [2, 4] <- " +
                         p + "_" + gates[j] + "_ x2 axis 0");
    }
    expected.push_back("Slice " + p +
                       "_H_slice [1, 2, 4] <- lstm_initial_h @[" + d +
                       ", 0, 0]");
    expected.push_back("Reshape " + p + "_H_reshape [2, 4] <- " + p +
                       "_H_slice");
    // Sliced from the given c0, whereas the hidden state above comes from the zero Splat; both use
    // the row of the pass.
    expected.push_back("Slice " + p + "_C_slice [1, 2, 4] <- c0 @[" + d +
                       ", 0, 0]");
    expected.push_back("Reshape " + p + "_C_reshape [2, 4] <- " + p +
                       "_C_slice");
  }
  // The peephole preparation directly precedes the initial states.
  EXPECT_EQ(describeIf([](const Node &N) {
              // The output reshapes are named with small letters, as in "lstm_Y_c_reshape", so the
              // capital "_H_" and "_C_" endings pick out the initial states only.
              llvm::StringRef n = N.getName();
              return n.contains("_P") || n.endswith("_H_slice") ||
                     n.endswith("_H_reshape") || n.endswith("_C_slice") ||
                     n.endswith("_C_reshape");
            }),
            expected);
  Lines all = describeAll();
  // Returns a node's position in the graph, or the number of lines if it is missing. If both names
  // of a check below were missing, the comparison would still fail because of the + 1.
  auto at = [&](const std::string &name) {
    for (size_t i = 0; i < all.size(); ++i) {
      if (llvm::StringRef(all[i]).contains(" " + name + " ")) {
        return i;
      }
    }
    return all.size();
  };
  // The peepholes start right after the last bias reshape, and the state slice follows right after
  // the last Tile, so nothing may be created in between.
  EXPECT_EQ(at("lstm_fw_Pi_"), at("lstm_fw_bRc_reshape") + 1);
  EXPECT_EQ(at("lstm_fw_H_slice"), at("lstm_fw_Pf_repeat") + 1);
  EXPECT_EQ(kindCounts()["Splat"], 1u) << "only initial_h is missing";

  // The backward pass calls the fourth to sixth activations.
  EXPECT_STREQ(node("lstm_bw_F_act")->getKindName(), "Relu");
  EXPECT_STREQ(node("lstm_bw_Ctild_act")->getKindName(), "Sigmoid");
  EXPECT_STREQ(node("lstm_bw_H_act")->getKindName(), "Sigmoid");
  EXPECT_STREQ(node("lstm_fw_H_act")->getKindName(), "Tanh");
  // Y_c: the forward state after the last time step, then the backward
  // state computed at time step 0 (its last processing step).
  EXPECT_EQ(inputNames("lstm_Y_c_concat"),
            std::vector<std::string>({"lstm_fw_C_add__1", "lstm_bw_C_add__1"}));
  // Confirms that the backward pass's second processing step is time step 0, which makes
  // lstm_bw_C_add__1 its final cell state.
  EXPECT_EQ(inputNames("lstm_bw_F_fc1__1")[0], "lstm_X0_reshape");
  EXPECT_EQ(Y.dims().vec(), Dims({seq, 2, batch, hidden}));
  EXPECT_EQ(Y_h.dims().vec(), Dims({2, batch, hidden}));
  EXPECT_EQ(Y_c.dims().vec(), Dims({2, batch, hidden}));
  expectVerifies();
}

// One table of faulty calls, each with a single spoiled argument and the start of the message it
// must produce.
TEST_F(OnnxRecurrentDeathTest, InvalidArgumentsAreFatal) {
  const Direction fw = Direction::Forward, bi = Direction::Bidirectional;
  NodeValue Y, Y_h, Y_c;
  const std::vector<Function::RnnActivation> one = {tanhAct(F)};
  const std::vector<Function::RnnActivation> three = {sigmoidAct(F), tanhAct(F),
                                                      tanhAct(F)};
  // Valid inputs shared by several cases. Weights made inside the lambdas exist only in the child
  // process that runs the case.
  NodeValue x = X(), w1 = W(fw, 1), r1 = R(fw, 1);
  struct {
    // Wrapped in a function so that the call happens inside EXPECT_DEATH and not while the table
    // is being built.
    std::function<void()> build;
    const char *message;
  } cases[] = {
      {[&] { F->createOnnxRNN("r", x, w1, r1, {}, {}, Y, Y_h, 0, fw, one); },
       "createOnnxRNN: hidden size 0"},
      {[&] {
         // The cast makes a value that is none of the three enumerators, so the check cannot rely
         // on the type alone.
         F->createOnnxRNN("r", x, w1, r1, {}, {}, Y, Y_h, hidden, Direction(3),
                          one);
       },
       "createOnnxRNN: unknown direction 3"},
      {[&] {
         F->createOnnxRNN("r", x, input({1, 4, 5}, "Wbad"), r1, {}, {}, Y, Y_h,
                          hidden, fw, one);
       },
       "createOnnxRNN: W has dims \\[1, 4, 5\\], expected \\[1, 4, 3\\]"},
      {[&] {
         // Weights for two directions are refused by a forward operator instead of using just
         // their first row.
         F->createOnnxRNN("r", x, W(bi, 1), R(bi, 1), {}, {}, Y, Y_h, hidden,
                          fw, one);
       },
       "createOnnxRNN: W has dims \\[2, 4, 3\\], expected \\[1, 4, 3\\]"},
      {[&] {
         // The last dimension of R has to be the hidden size 4; 3 would be right for W.
         F->createOnnxGRU("g", x, W(fw, 3), input({1, 12, 3}, "Rbad"), {}, {},
                          Y, Y_h, hidden, fw, {sigmoidAct(F), tanhAct(F)},
                          false);
       },
       "createOnnxGRU: R has dims \\[1, 12, 3\\], expected \\[1, 12, 4\\]"},
      {[&] {
         // B is sized for one gate block, 2 * 1 * 4 = 8, where three blocks need 24.
         F->createOnnxGRU("g", x, W(fw, 3), R(fw, 3), B(fw, 1), {}, Y, Y_h,
                          hidden, fw, {sigmoidAct(F), tanhAct(F)}, false);
       },
       "createOnnxGRU: B has dims \\[1, 8\\], expected \\[1, 24\\]"},
      {[&] {
         F->createOnnxRNN("r", x, w1, r1, {}, input({1, 3, 4}, "hbad"), Y, Y_h,
                          hidden, fw, one);
       },
       "createOnnxRNN: initial_h has dims \\[1, 3, 4\\], expected "
       "\\[1, 2, 4\\]"},
      {[&] {
         F->createOnnxLSTM("l", x, W(fw, 4), R(fw, 4), {}, {},
                           input({1, 2, 5}, "cbad"), {}, Y, Y_h, Y_c, hidden,
                           fw, three, false);
       },
       "createOnnxLSTM: initial_c has dims \\[1, 2, 5\\]"},
      {[&] {
         // 16 values would fit four peepholes; there are three, so 12 are expected.
         F->createOnnxLSTM("l", x, W(fw, 4), R(fw, 4), {}, {}, {},
                           input({1, 16}, "Pbad"), Y, Y_h, Y_c, hidden, fw,
                           three, false);
       },
       "createOnnxLSTM: P has dims \\[1, 16\\], expected \\[1, 12\\]"},
      {[&] {
         // A single function is not reused for the other slots: the LSTM wants three for each
         // direction.
         F->createOnnxLSTM("l", x, W(fw, 4), R(fw, 4), {}, {}, {}, {}, Y, Y_h,
                           Y_c, hidden, fw, one, false);
       },
       "createOnnxLSTM: 1 activations for 1 direction\\(s\\) of 3"},
      {[&] {
         // The count is right here, two for two directions, but the second one holds no function
         // to call.
         F->createOnnxRNN("r", x, W(bi, 1), R(bi, 1), {}, {}, Y, Y_h, hidden,
                          bi, {tanhAct(F), Function::RnnActivation()});
       },
       "createOnnxRNN: activation 1 is empty"},
      {[&] {
         F->createOnnxRNN("r", input({2, 3}, "X2"), w1, r1, {}, {}, Y, Y_h,
                          hidden, fw, one);
       },
       "createOnnxRNN: X has dims \\[2, 3\\]"},
      {[&] {
         F->createOnnxRNN("r", input({0, 2, 3}, "X0"), w1, r1, {}, {}, Y, Y_h,
                          hidden, fw, one);
       },
       "createOnnxRNN: X has dims \\[0, 2, 3\\], expected \\[seq_length, "
       "batch_size, input_size\\] with a time step"},
      {[&] {
         // Such an activation passes the checks on the arguments and is noticed once it has been
         // called during the build. The dots in "r.H.act" match any character in the pattern.
         F->createOnnxRNN(
             "r", x, w1, r1, {}, {}, Y, Y_h, hidden, fw,
             {[](llvm::StringRef, Node *) -> Node * { return nullptr; }});
       },
       "recurrent activation 0 for r.H.act made no node"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    // Runs in a child process, so each case meets the same untouched F.
    EXPECT_DEATH(c.build(), c.message);
  }
}

} // namespace
