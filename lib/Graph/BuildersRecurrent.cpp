// The builders of recurrent networks: simple RNN, GRU and LSTM layers with
// trainable weights, the LSTM unit and PyTorch-style LSTM layers, and the
// ONNX RNN, GRU and LSTM operators, each unrolled into ordinary nodes.

#include "BuilderSupport.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/SmallVector.h"

#include "glog/logging.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace tarq {

using namespace builders;

namespace {

//===----------------------------------------------------------------------===//
// Trainable weights
//===----------------------------------------------------------------------===//

/// How a new weight's tensor is filled.
enum class Fill { Xavier, Constant };

/// One trainable weight: its name suffix, dims and starting values. A
/// Xavier weight draws from [-sqrt(3 / fanIn), sqrt(3 / fanIn)).
struct WeightSpec {
  // Appended to the layer's name prefix as it stands, so it brings its own leading dot.
  const char *suffix;
  llvm::SmallVector<dim_t, 2> dims;
  Fill fill;
  // Divisor of the Xavier range. A constant weight carries 0 here, which is harmless because
  // createWeightGroup reads it for Xavier weights alone.
  dim_t fanIn;
  // Read for constant weights alone; xavier() leaves it at 0.
  float value;
};

// Weights are laid out [input width, output width], so the fan-in is the row count. With 3 rows
// the draws fall in [-1, 1), since sqrt(3 / 3) is 1; with 12 rows they fall in [-0.5, 0.5).
WeightSpec xavier(const char *suffix, dim_t rows, dim_t cols) {
  return {suffix, {rows, cols}, Fill::Xavier, rows, 0.0f};
}

// Used for the biases, which have one dimension: a single value for each output column.
WeightSpec constant(const char *suffix, dim_t size, float value) {
  return {suffix, {size}, Fill::Constant, 0, value};
}

/// Creates the float placeholders of one group, then binds and fills each
/// in the group's order, so that the draws follow that order.
std::vector<Placeholder *> createWeightGroup(Module &M,
                                             PlaceholderBindings &bindings,
                                             llvm::StringRef prefix,
                                             llvm::ArrayRef<WeightSpec> group) {
  // Returned in the group's order. The callers pick weights by position, so reordering a group
  // means changing the indices that read it.
  std::vector<Placeholder *> created;
  created.reserve(group.size());
  for (const WeightSpec &w : group) {
    created.push_back(M.createPlaceholder(ElemKind::FloatTy, w.dims,
                                          prefix.str() + w.suffix,
                                          /* isTrainable */ true, "*"));
  }
  // Filling is a second loop, after the whole group has been created; index i pairs a placeholder
  // with its spec.
  for (size_t i = 0; i < group.size(); ++i) {
    auto H = bindings.allocate(created[i])->getHandle<float>();
    if (group[i].fill == Fill::Xavier) {
      // The draws come from the module's shared generator. Adding, removing or reordering Xavier
      // weights, or whole groups, therefore changes the starting values of the weights drawn
      // afterwards.
      H.initXavier(group[i].fanIn, M.getPRNG());
    } else {
      H.clear(group[i].value);
    }
  }
  return created;
}

/// A non-trainable [B, H] float state placeholder bound to zeros.
Placeholder *createZeroState(Module &M, PlaceholderBindings &bindings,
                             const std::string &name, dim_t B, dim_t H) {
  // Not trainable, so that training leaves the starting state alone.
  Placeholder *S = M.createPlaceholder(ElemKind::FloatTy, {B, H}, name,
                                       /* isTrainable */ false, "*");
  // Binding it here means the caller can run the network without supplying a starting state.
  bindings.allocate(S)->zero();
  return S;
}

/// Checks the sizes and step inputs of a trainable recurrent layer and
/// returns the input size I. Zero sizes would give empty or NaN weights,
/// and a step input of another shape a graph of mismatched types.
dim_t checkTrainableArgs(const char *builder, llvm::ArrayRef<NodeValue> inputs,
                         dim_t B, dim_t H, dim_t O) {
  // Has to come first, because the input size is read from inputs[0] below.
  CHECK(!inputs.empty()) << builder << ": no step inputs";
  CHECK(B > 0 && H > 0 && O > 0)
      << builder << ": batch size " << B << ", hidden size " << H
      << " and output size " << O << " must all be positive";
  // Step 0 sets the input size for the whole sequence. Its batch size is not compared here but in
  // the loop below, which starts at step 0 again.
  llvm::ArrayRef<dim_t> first = inputs[0].dims();
  CHECK(first.size() == 2 && first[1] > 0)
      << builder << ": step input 0 has dims " << dimsText(first)
      << ", expected [batch size, input size] with an input size above 0";
  const dim_t I = first[1];
  // With B = 2 and a first input of [2, 5], each step must be [2, 5]; a first input of [3, 5]
  // passes the rank check above and then fails at t = 0 in the loop.
  const dim_t expected[] = {B, I};
  for (size_t t = 0; t < inputs.size(); ++t) {
    CHECK(inputs[t].dims() == llvm::ArrayRef<dim_t>(expected))
        << builder << ": step input " << t << " has dims "
        << dimsText(inputs[t].dims()) << ", expected " << dimsText(expected);
    CHECK(inputs[t].getElementType() == ElemKind::FloatTy)
        << builder << ": step input " << t << " is of kind "
        << Type::getElementName(inputs[t].getElementType()).str()
        << ", expected float";
  }
  return I;
}

} // namespace

//===----------------------------------------------------------------------===//
// Recurrent layers with trainable weights
//===----------------------------------------------------------------------===//

void Function::createSimpleRNN(PlaceholderBindings &bindings,
                               llvm::StringRef namePrefix,
                               llvm::ArrayRef<NodeValue> inputs,
                               unsigned batchSize, unsigned hiddenSize,
                               unsigned outputSize,
                               std::vector<NodeValue> &outputs) {
  // Each step computes h = tanh(h·Whh + Bhh + x·Wxh + Bxh) and the output h·Why + Bhy. The
  // recurrence is unrolled, so the graph grows with the number of inputs while the weights stay
  // the same six placeholders.
  const std::string P = namePrefix.str();
  const dim_t B = batchSize, H = hiddenSize, O = outputSize;
  const dim_t I = checkTrainableArgs("createSimpleRNN", inputs, B, H, O);
  Module &M = *getParent();

  // Read directly by step 0 only; from then on h names the tanh node of the previous step.
  NodeValue h = createZeroState(M, bindings, P + ".initial_state", B, H);
  const std::vector<Placeholder *> w =
      createWeightGroup(M, bindings, P,
                        {xavier(".Whh", H, H), constant(".Bhh", H, 0.1f),
                         xavier(".Wxh", I, H), constant(".Bxh", H, 0.1f),
                         xavier(".Why", H, O), constant(".Bhy", O, 0.1f)});
  // These positions follow the order of the group above.
  Placeholder *Whh = w[0], *Bhh = w[1], *Wxh = w[2], *Bxh = w[3];
  Placeholder *Why = w[4], *Bhy = w[5];

  for (size_t t = 0; t < inputs.size(); ++t) {
    const std::string s = std::to_string(t);
    // The state and the input each go through their own product and bias; both results are [B, H],
    // which lets them be added.
    NodeValue fc1 = createFullyConnected(P + ".fc1." + s, h, Whh, Bhh, 1);
    NodeValue fc2 =
        createFullyConnected(P + ".fc2." + s, inputs[t], Wxh, Bxh, 1);
    NodeValue sum = createAdd(P + ".add." + s, fc1.getType(), fc1, fc2);
    // Replacing h here is what links one step to the next.
    h = createTanh(P + ".tanh." + s, sum.getType(), sum);
    // Appended to what the caller's vector already holds, one [B, O] value for each step in time
    // order. No activation follows this projection.
    outputs.push_back(createFullyConnected(P + ".out." + s, h, Why, Bhy, 1));
  }
}

// Each step computes an update gate z, a reset gate r and a candidate u, then h = z ⊙ h + (1 - z)
// ⊙ u. A gate z near 1 therefore keeps the old state: with z = 0.9, h = 1 and u = 0 the new state
// is 0.9.
void Function::createGRU(PlaceholderBindings &bindings,
                         llvm::StringRef namePrefix,
                         llvm::ArrayRef<NodeValue> inputs, unsigned batchSize,
                         unsigned hiddenSize, unsigned outputSize,
                         std::vector<NodeValue> &outputs) {
  const std::string P = namePrefix.str();
  const dim_t B = batchSize, H = hiddenSize, O = outputSize;
  const dim_t I = checkTrainableArgs("createGRU", inputs, B, H, O);
  Module &M = *getParent();

  NodeValue h = createZeroState(M, bindings, "initial_state", B, H);
  // The update gate's group. Groups are created one after the other, and that order also fixes the
  // sequence of random draws.
  const std::vector<Placeholder *> z =
      createWeightGroup(M, bindings, P,
                        {xavier(".Wxz", I, H), xavier(".Whz", H, H),
                         constant(".bz1", H, 0.1f), constant(".bz2", H, 0.1f)});
  // The reset gate's biases are both -1, which add up to -2. Before the weighted terms count, the
  // gate is sigmoid(-2), about 0.12, so at the start of training little of the old state reaches
  // the candidate.
  const std::vector<Placeholder *> r = createWeightGroup(
      M, bindings, P,
      {xavier(".Wxr", I, H), xavier(".Whr", H, H), constant(".br1", H, -1.0f),
       constant(".br2", H, -1.0f)});
  // The candidate's group. Its Whh is applied to the state after the reset gate, not to the state
  // itself.
  const std::vector<Placeholder *> c =
      createWeightGroup(M, bindings, P,
                        {xavier(".Wxh", I, H), xavier(".Whh", H, H),
                         constant(".bh1", H, 0.1f), constant(".bh2", H, 0.1f)});
  const std::vector<Placeholder *> out = createWeightGroup(
      M, bindings, P, {xavier(".Why", H, O), constant(".by", O, 0.1f)});
  // Weights within a group: Wx, Wh, b1 (recurrent), b2 (input).
  enum { Wx, Wh, B1, B2 };

  // One splat serves the 1 - z of all steps.
  NodeValue ones =
      createSplat(P + ".ones", M.uniqueType(ElemKind::FloatTy, {B, H}), 1.0f);

  for (size_t t = 0; t < inputs.size(); ++t) {
    const std::string s = std::to_string(t);
    NodeValue x = inputs[t];
    // The state takes Wh with b1 and the input takes Wx with b2; the three groups keep this
    // pairing.
    NodeValue fc1 = createFullyConnected(P + ".fc1." + s, h, z[Wh], z[B1], 1);
    NodeValue fc2 = createFullyConnected(P + ".fc2." + s, x, z[Wx], z[B2], 1);
    NodeValue add1 = createAdd(P + ".add1." + s, fc1.getType(), fc1, fc2);
    NodeValue zt = createSigmoid(P + ".sigmoid1." + s, add1.getType(), add1);

    NodeValue fc3 = createFullyConnected(P + ".fc3." + s, h, r[Wh], r[B1], 1);
    NodeValue fc4 = createFullyConnected(P + ".fc4." + s, x, r[Wx], r[B2], 1);
    NodeValue add2 = createAdd(P + ".add2." + s, fc3.getType(), fc3, fc4);
    NodeValue rt = createSigmoid(P + ".sigmoid2." + s, add2.getType(), add2);

    // The part of the old state that is kept. It has to be built while h still names the previous
    // step's state.
    NodeValue zh = createMul(P + ".zh." + s, zt.getType(), zt, h);
    NodeValue oneMinusZ = createSub(P + ".1-z." + s, ones.getType(), ones, zt);
    // The reset gate scales the state element by element before the matrix product with Whh, so
    // the product sees the state already reduced.
    NodeValue rh = createMul(P + ".rh." + s, rt.getType(), rt, h);
    NodeValue fc5 = createFullyConnected(P + ".fc5." + s, rh, c[Wh], c[B1], 1);
    NodeValue fc6 = createFullyConnected(P + ".fc6." + s, x, c[Wx], c[B2], 1);
    NodeValue add3 = createAdd(P + ".add3." + s, fc5.getType(), fc5, fc6);
    NodeValue u = createTanh(P + ".tanh1." + s, add3.getType(), add3);
    NodeValue zu =
        createMul(P + "1.-zu." + s, oneMinusZ.getType(), oneMinusZ, u);
    // The last use of the old state is behind us, so h can move on; the output below reads the new
    // one.
    h = createAdd(P + ".H." + s, zh.getType(), zh, zu);
    outputs.push_back(
        createFullyConnected(P + ".out." + s, h, out[0], out[1], 1));
  }
}

// Each step computes gates f, i and o and a candidate g from x and h, then c = f ⊙ c + i ⊙ g and h
// = o ⊙ tanh(c). The output is a projection of h; the cell state stays inside the unrolled steps.
void Function::createLSTM(PlaceholderBindings &bindings,
                          llvm::StringRef namePrefix,
                          llvm::ArrayRef<NodeValue> inputs, unsigned batchSize,
                          unsigned hiddenSize, unsigned outputSize,
                          std::vector<NodeValue> &outputs) {
  const std::string P = namePrefix.str();
  const dim_t B = batchSize, H = hiddenSize, O = outputSize;
  const dim_t I = checkTrainableArgs("createLSTM", inputs, B, H, O);
  Module &M = *getParent();

  NodeValue h = createZeroState(M, bindings, "initial_hidden_state", B, H);
  // The cell state has the same [B, H] shape as the hidden state, since the two are combined
  // element by element.
  NodeValue c = createZeroState(M, bindings, "initial_cell_state", B, H);
  // One group per gate, in the order f, i, o and the candidate c, each
  // holding Wx, Wh, b1 (recurrent) and b2 (input).
  struct GateGroup {
    const char *Wx, *Wh, *b1, *b2;
    // Starting value of both b1 and b2, so a gate's sum starts with twice this amount.
    float bias;
  };
  // The forget gate starts with a bias sum of 2, and sigmoid(2) is about 0.88, so an untrained
  // layer keeps most of its cell state from step to step. The other groups start at a sum of 0.2.
  static const GateGroup gateGroups[] = {
      {".Wxf", ".Whf", ".bf1", ".bf2", 1.0f},
      {".Wxi", ".Whi", ".bi1", ".bi2", 0.1f},
      {".Wxo", ".Who", ".bo1", ".bo2", 0.1f},
      {".Wxc", ".Whc", ".bc1", ".bc2", 0.1f},
  };
  // Indexed like gateGroups: 0 is f, 1 is i, 2 is o and 3 is the candidate. The gateSum calls
  // below rely on these numbers.
  std::vector<Placeholder *> gates[4];
  for (size_t g = 0; g < 4; ++g) {
    const GateGroup &gg = gateGroups[g];
    // One call for each gate, so the draws run Wx then Wh of f, then those of i, o and c.
    gates[g] = createWeightGroup(M, bindings, P,
                                 {xavier(gg.Wx, I, H), xavier(gg.Wh, H, H),
                                  constant(gg.b1, H, gg.bias),
                                  constant(gg.b2, H, gg.bias)});
  }
  const std::vector<Placeholder *> out = createWeightGroup(
      M, bindings, P, {xavier(".Why", H, O), constant(".by", O, 0.1f)});

  for (size_t t = 0; t < inputs.size(); ++t) {
    const std::string s = std::to_string(t);
    NodeValue x = inputs[t];
    // Group g uses the names fc(2g+1), fc(2g+2) and add(g+1).
    auto gateSum = [&](size_t g) {
      // h is captured by reference, so a call reads whatever h names at that moment. The four
      // calls must come before h is replaced at the end of the step, or gates would mix two time
      // steps.
      const std::vector<Placeholder *> &w = gates[g];
      // For g = 2 the names are fc5, fc6 and add3. The recurrent weight w[1] goes with the
      // recurrent bias w[2].
      NodeValue fcH = createFullyConnected(
          P + ".fc" + std::to_string(2 * g + 1) + "." + s, h, w[1], w[2], 1);
      // The input weight w[0] goes with the last bias of the group, w[3].
      NodeValue fcX = createFullyConnected(
          P + ".fc" + std::to_string(2 * g + 2) + "." + s, x, w[0], w[3], 1);
      return NodeValue(createAdd(P + ".add" + std::to_string(g + 1) + "." + s,
                                 fcH.getType(), fcH, fcX));
    };
    NodeValue sumF = gateSum(0);
    NodeValue f = createSigmoid(P + ".sigmoid1." + s, sumF.getType(), sumF);
    NodeValue sumI = gateSum(1);
    NodeValue i = createSigmoid(P + ".sigmoid2." + s, sumI.getType(), sumI);
    NodeValue sumO = gateSum(2);
    NodeValue o = createSigmoid(P + ".sigmoid3." + s, sumO.getType(), sumO);
    NodeValue sumG = gateSum(3);
    // The candidate uses tanh where the gates use sigmoid, so it can push the cell state up or
    // down.
    NodeValue g = createTanh(P + ".tanh1." + s, sumG.getType(), sumG);

    // Takes the cell state of the previous step, so it must precede the assignment to c below.
    NodeValue fc = createMul(P + ".mul1." + s, f.getType(), f, c);
    NodeValue ig = createMul(P + ".mul2." + s, i.getType(), i, g);
    // With f = 0.5, c = 4, i = 0.5 and g = 0.8, the new cell state is 2 + 0.4 = 2.4.
    c = createAdd(P + ".C." + s, fc.getType(), fc, ig);
    // Reads the cell state just updated, not the one the step began with.
    NodeValue tanhC = createTanh(P + ".tanh2." + s, c.getType(), c);
    h = createMul(P + ".H." + s, o.getType(), o, tanhC);
    outputs.push_back(
        createFullyConnected(P + ".out." + s, h, out[0], out[1], 1));
  }
}

//===----------------------------------------------------------------------===//
// LSTM unit and PyTorch-style LSTM layers
//===----------------------------------------------------------------------===//

LSTMUnitNode *Function::createLSTMUnit(llvm::StringRef name, NodeValue input,
                                       NodeValue C) {
  // The input is not the step's x but the finished sum of the projections of x and h.
  // createSingleDirectionLSTM passes a sum of 4H columns, holding the gates side by side, with a
  // cell state of H columns.
  return addNode(new LSTMUnitNode(name, input, C));
}

// Cuts a sequence [T, B, I] into steps of [B, I], in time order. It may take fewer steps than the
// sequence holds, in which case the later ones are left out; a count of 0 gives an empty vector.
std::vector<NodeValue> Function::createSlicedInput(NodeValue input,
                                                   llvm::StringRef nameBase,
                                                   unsigned batchSize,
                                                   unsigned inputSize,
                                                   int timeSteps) {
  // Checked before the count is converted for the comparison and for reserve, where a negative
  // number would become a huge one.
  CHECK_GE(timeSteps, 0) << "createSlicedInput: step count " << timeSteps
                         << " is negative";
  llvm::ArrayRef<dim_t> dims = input.dims();
  CHECK(dims.size() == 3 && dim_t(timeSteps) <= dims[0] &&
        dims[1] == batchSize && dims[2] == inputSize)
      << "createSlicedInput: sequence " << dimsText(dims) << " does not hold "
      << timeSteps << " steps of [" << batchSize << ", " << inputSize << "]";
  const std::string base = nameBase.str();
  std::vector<NodeValue> steps;
  steps.reserve(timeSteps);
  for (dim_t i = 0; i < dim_t(timeSteps); ++i) {
    // Step 1, for example, covers {1, 0, 0} up to {2, B, I}. The slice still has three dimensions,
    // [1, B, I].
    SliceNode *slice =
        createSlice(strFormat("%s.%s_%u", base.c_str(), "slice", i), input,
                    {i, 0, 0}, {i + 1, batchSize, inputSize});
    // Drops the leading 1, because the fully connected nodes that take the steps work on [B, I].
    steps.push_back(
        createReshape(strFormat("%s.%s_%u", base.c_str(), "reshape", i), slice,
                      {batchSize, inputSize}, "*"));
  }
  return steps;
}

// Runs one LSTM layer over timeSteps inputs in the order the iterator yields them, so a reverse
// iterator gives the backward direction. H and C are read as the starting states and hold the
// final ones on return. The result is in processing order, not necessarily time order.
template <class T>
std::vector<NodeValue> Function::createSingleDirectionLSTM(
    std::string nameBase, T inputItr, int timeSteps, NodeValue Wx, NodeValue Wh,
    NodeValue Bx, NodeValue Bh, NodeValue &H, NodeValue &C) {
  std::vector<NodeValue> hidden;
  // The iterator must have at least timeSteps elements ahead of it; the loop goes by the count
  // alone. A count of 0 leaves H and C as they were.
  for (int t = 0; t < timeSteps; ++t, ++inputItr) {
    auto name = [&](const char *part) {
      return strFormat("%s.%s_%d", nameBase.c_str(), part, t);
    };
    // A single product computes the recurrent part of all four gates at once, as Wh has 4H
    // columns.
    NodeValue fc1 = createFullyConnected(name("fc_1"), H, Wh, Bh, 1);
    NodeValue fc2 = createFullyConnected(name("fc_2"), *inputItr, Wx, Bx, 1);
    NodeValue sum = createAdd(name("add"), fc1.getType(), fc1, fc2);
    LSTMUnitNode *unit = createLSTMUnit(name("lstm_unit"), sum, C);
    // H and C are the caller's variables. Overwriting them both feeds the next step and leaves the
    // last states behind after the loop.
    H = unit->getnewH();
    C = unit->getnewC();
    // The added leading 1 becomes the time dimension when the caller concatenates the results
    // along dimension 0: T values of [1, B, H] give [T, B, H].
    hidden.push_back(createReshape(name("H_reshape"), H,
                                   {1, H.dims()[0], H.dims()[1]}, "*"));
  }
  return hidden;
}

// The template's body is in this source file, so other files can link only against the versions
// instantiated here. This one walks the steps forward.
template std::vector<NodeValue>
Function::createSingleDirectionLSTM<std::vector<NodeValue>::iterator>(
    std::string, std::vector<NodeValue>::iterator, int, NodeValue, NodeValue,
    NodeValue, NodeValue, NodeValue &, NodeValue &);
// The version for the backward direction. A call from another source file with some further
// iterator type needs its own instantiation next to these two.
template std::vector<NodeValue>
Function::createSingleDirectionLSTM<std::vector<NodeValue>::reverse_iterator>(
    std::string, std::vector<NodeValue>::reverse_iterator, int, NodeValue,
    NodeValue, NodeValue, NodeValue, NodeValue &, NodeValue &);

namespace {

/// Checks one LSTM layer's weights against its input size and hidden size:
/// Wx [I, 4H], Wh [H, 4H], Bx and Bh [4H], the gate layout of the unit.
void checkLSTMLayer(const char *builder, size_t layer, NodeValue Wx,
                    NodeValue Wh, NodeValue Bx, NodeValue Bh, dim_t inSize,
                    dim_t H) {
  // Comes first because the dims of a value without a node cannot be read below.
  CHECK(Wx.getNode() && Wh.getNode() && Bx.getNode() && Bh.getNode())
      << builder << ": layer " << layer << " lacks a weight or bias";
  // For an input size of 3 and a hidden size of 2, Wx is [3, 8], Wh is [2, 8] and both biases are
  // [8].
  const struct {
    const char *what;
    NodeValue value;
    llvm::SmallVector<dim_t, 2> shape;
  } expected[] = {{"Wx", Wx, {inSize, 4 * H}},
                  {"Wh", Wh, {H, 4 * H}},
                  {"Bx", Bx, {4 * H}},
                  {"Bh", Bh, {4 * H}}};
  for (const auto &e : expected) {
    CHECK(e.value.dims() == llvm::ArrayRef<dim_t>(e.shape))
        << builder << ": layer " << layer << " " << e.what << " has dims "
        << dimsText(e.value.dims()) << ", expected " << dimsText(e.shape);
  }
}

/// Checks that \p state has the dims \p shape.
void checkState(const char *builder, const char *what, NodeValue state,
                llvm::ArrayRef<dim_t> shape) {
  // The dims are compared only if there is a node, and the message makes the same distinction.
  CHECK(state.getNode() && state.dims() == shape)
      << builder << ": " << what << " has dims "
      << (state.getNode() ? dimsText(state.dims()) : "(none)") << ", expected "
      << dimsText(shape);
}

} // namespace

// Stacks L layers, each reading the hidden states of the one below over the whole sequence. The
// result is the last layer's steps, each [1, B, H]. Ht and Ct go in as [L, B, H] and come back in
// that shape with the final states of each layer.
std::vector<NodeValue> Function::createMultipleLayerSingleDirectionLSTM(
    std::string nameBase, NodeValue input, unsigned batchSize,
    unsigned inputSize, int timeSteps, llvm::ArrayRef<NodeValue> Wx,
    llvm::ArrayRef<NodeValue> Wh, llvm::ArrayRef<NodeValue> Bx,
    llvm::ArrayRef<NodeValue> Bh, NodeValue &Ht, NodeValue &Ct) {
  const char *builder = "createMultipleLayerSingleDirectionLSTM";
  // The number of layers follows from Wx; the other lists must agree with it.
  const size_t L = Wx.size();
  CHECK(L > 0 && Wh.size() == L && Bx.size() == L && Bh.size() == L)
      << builder << ": " << Wx.size() << ", " << Wh.size() << ", " << Bx.size()
      << " and " << Bh.size()
      << " weights and biases for the layers; expected one of each per "
         "layer and at least one layer";
  CHECK_GT(timeSteps, 0) << builder << ": no time step";
  // The hidden size is taken from Ht, so its rank has to be settled before the next line reads
  // dimension 2.
  CHECK(Ht.getNode() && Ht.dims().size() == 3)
      << builder << ": the hidden state must be [layers, batch, hidden]";
  // The check of Ht below confirms that B equals batchSize. H comes from Ht itself, so it is
  // really Ct and the layers' weights that are tested against it.
  const dim_t B = Ht.dims()[1], H = Ht.dims()[2];
  checkState(builder, "Ht", Ht, {dim_t(L), dim_t(batchSize), H});
  checkState(builder, "Ct", Ct, {dim_t(L), dim_t(batchSize), H});
  // Points into nameBase, which must therefore stay unchanged for as long as the name helper is in
  // use.
  const char *base = nameBase.c_str();
  auto name = [base](const char *word, size_t l) {
    return strFormat("%s.%s_%d", base, word, int(l));
  };

  std::vector<NodeValue> result, finalH, finalC;
  // The sequence the next layer reads, with its feature size in currentSize. Layer 0 sees
  // inputSize and later layers see H: with I = 3 and H = 2, Wx is [3, 8] for layer 0 and [2, 8]
  // for layer 1.
  NodeValue current = input;
  dim_t currentSize = inputSize;
  for (size_t l = 0; l < L; ++l) {
    checkLSTMLayer(builder, l, Wx[l], Wh[l], Bx[l], Bh[l], currentSize, H);
    std::vector<NodeValue> steps =
        createSlicedInput(current, nameBase, batchSize, currentSize, timeSteps);
    const dim_t ll = dim_t(l);
    // Layer l starts from row l of the states the caller gave.
    NodeValue h =
        createSlice(name("slice_hn", l), Ht, {ll, 0, 0}, {ll + 1, B, H});
    // Removes the layer dimension, because the LSTM unit works on [B, H].
    h = createReshape(name("reshape_hn", l), h, {B, H}, "*");
    NodeValue c =
        createSlice(name("slice_cn", l), Ct, {ll, 0, 0}, {ll + 1, B, H});
    c = createReshape(name("reshape_cn", l), c, {B, H}, "*");
    // h and c are passed by reference and return as the layer's final states. The result is
    // overwritten by each layer, so the last one's steps are what remains.
    result = createSingleDirectionLSTM(nameBase, steps.begin(), timeSteps,
                                       Wx[l], Wh[l], Bx[l], Bh[l], h, c);
    // Joins the steps into [T, B, H], the shape createSlicedInput expects for the next layer.
    current = createConcat(nameBase + "_lstm_temp_input", result, 0);
    // Puts the layer dimension back so that the final states can be stacked after the loop.
    finalH.push_back(
        createReshape("_lstm_hv", h, {1, h.dims()[0], h.dims()[1]}, "*"));
    finalC.push_back(
        createReshape("_lstm_cv", c, {1, c.dims()[0], c.dims()[1]}, "*"));
    currentSize = current.dims()[2];
  }
  // Ht and Ct are replaced only after the loop, since each layer slices its starting state out of
  // the incoming values.
  Ht = createConcat(nameBase + "_lstm_h_output", finalH, 0);
  Ct = createConcat(nameBase + "_lstm_c_output", finalC, 0);
  return result;
}

// Chooses between three forms. A bidirectional call builds one layer in both directions from
// element 0 of the lists and the R weights; otherwise a 2-D Ht means a single layer and a 3-D Ht a
// stack of them. The output is [T, B, 2H] when bidirectional and [T, B, H] if not, and Ht and Ct
// are replaced by the final states.
void Function::createPyTorchLSTM(llvm::StringRef namePrefix, NodeValue input,
                                 llvm::ArrayRef<NodeValue> Wx,
                                 llvm::ArrayRef<NodeValue> Wh,
                                 llvm::ArrayRef<NodeValue> Bx,
                                 llvm::ArrayRef<NodeValue> Bh, NodeValue &Ht,
                                 NodeValue &Ct, NodeValue &output,
                                 bool isBidirectional, NodeValue WxR,
                                 NodeValue WhR, NodeValue BxR, NodeValue BhR) {
  const char *builder = "createPyTorchLSTM";
  const std::string P = namePrefix.str();
  llvm::ArrayRef<dim_t> dims = input.dims();
  // The upper bound matters because the step count is passed on as an int.
  CHECK(dims.size() == 3 && dims[0] > 0 &&
        dims[0] <= dim_t(std::numeric_limits<int>::max()))
      << builder << ": input " << dimsText(dims)
      << " is no sequence [T, B, I] of at least one step";
  // Element 0 of each list is read below. Whether the lists have equal lengths is left to the
  // multi-layer builder.
  CHECK(!Wx.empty() && !Wh.empty() && !Bx.empty() && !Bh.empty())
      << builder << ": no weights";
  CHECK(Ht.getNode() && Ct.getNode()) << builder << ": no initial states";
  const int T = int(dims[0]);
  const dim_t B = dims[1], I = dims[2];
  // Wh is [H, 4H] in every layer; its dimension 0 is the hidden size.
  CHECK_EQ(Wh[0].dims().size(), 2u) << builder << ": Wh[0] is not 2-D";
  const dim_t H = Wh[0].dims()[0];

  std::vector<NodeValue> outputs;
  if (isBidirectional) {
    // In the bidirectional case the layer number in a message tells the direction: 0 is forward
    // and 1 is backward. Both read the input itself, hence the same size I.
    checkLSTMLayer(builder, 0, Wx[0], Wh[0], Bx[0], Bh[0], I, H);
    checkLSTMLayer(builder, 1, WxR, WhR, BxR, BhR, I, H);
    // Dimension 0 of the states is the direction here, in the order forward, backward.
    checkState(builder, "Ht", Ht, {2, B, H});
    checkState(builder, "Ct", Ct, {2, B, H});
    auto half = [&](const char *slice, const char *reshape, NodeValue state,
                    dim_t d) {
      // Takes the state of direction d out of [2, B, H]; the reshape then drops the leading 1.
      NodeValue s = createSlice(slice, state, {d, 0, 0}, {d + 1, B, H});
      return NodeValue(createReshape(reshape, s, {B, H}, "*"));
    };
    NodeValue hF = half("slice_hforward", "reshape_hforward", Ht, 0);
    NodeValue hB = half("slice_hbackward", "reshape_hbackward", Ht, 1);
    NodeValue cF = half("slice_cforward", "reshape_cforward", Ct, 0);
    NodeValue cB = half("slice_cbackward", "reshape_cbackward", Ct, 1);
    // Both directions share these step values; only the order of reading them differs.
    std::vector<NodeValue> steps = createSlicedInput(input, P, B, I, T);
    std::vector<NodeValue> fw =
        createSingleDirectionLSTM(P + "_lstm_forward", steps.begin(), T, Wx[0],
                                  Wh[0], Bx[0], Bh[0], hF, cF);
    // Starts from the last step, so for T = 3 the outputs come back for the steps 2, 1, 0. hB and
    // cB end up as the states after step 0, the last one this direction reads.
    std::vector<NodeValue> bw = createSingleDirectionLSTM(
        P + "_lstm_backward", steps.rbegin(), T, WxR, WhR, BxR, BhR, hB, cB);
    // Element t of the backward outputs then belongs to time step t.
    std::reverse(bw.begin(), bw.end());
    NodeValue fwCat = createConcat(P + "_lstm_forward_output_concat", fw, 0);
    NodeValue bwCat = createConcat(P + "_lstm_backward_output_concat", bw, 0);
    // Dimension 2 is the feature dimension, so each step holds the forward features followed by
    // the backward ones.
    output = createConcat("final_output_concat", {fwCat, bwCat}, 2);
    auto joined = [&](const char *fwName, const char *bwName,
                      const char *catName, NodeValue f, NodeValue b) {
      // hF and its counterparts are [B, H] at this point, so each gets a leading 1 to be stacked
      // by direction.
      NodeValue rf = createReshape(fwName, f, {1, B, H}, "*");
      NodeValue rb = createReshape(bwName, b, {1, B, H}, "*");
      return NodeValue(createConcat(catName, {rf, rb}, 0));
    };
    // Forward first, then backward, the order in which the starting states were read, so the
    // results can serve as the starting states of another call.
    Ht = joined("final_Hforward_reshape", "final_Hbackward_reshape",
                "Ht_Concat", hF, hB);
    Ct = joined("final_Cforward_reshape", "final_Cbackward_reshape",
                "Ct_Concat", cF, cB);
    return;
  }

  // The rank of Ht selects the form: [B, H] is one layer without a layer dimension.
  if (Ht.dims().size() == 2) {
    checkLSTMLayer(builder, 0, Wx[0], Wh[0], Bx[0], Bh[0], I, H);
    checkState(builder, "Ht", Ht, {B, H});
    checkState(builder, "Ct", Ct, {B, H});
    std::vector<NodeValue> steps = createSlicedInput(input, P, B, I, T);
    // Ht and Ct are handed over directly and come back as the final [B, H] states, so they need no
    // reshaping.
    outputs = createSingleDirectionLSTM(P + "_lstm", steps.begin(), T, Wx[0],
                                        Wh[0], Bx[0], Bh[0], Ht, Ct);
  } else {
    // Requires Ht and Ct of [L, B, H], with L the length of the weight lists, and checks that
    // itself.
    outputs = createMultipleLayerSingleDirectionLSTM(P + "_lstm", input, B, I,
                                                     T, Wx, Wh, Bx, Bh, Ht, Ct);
  }
  // Both forms yield T values of [1, B, H], which this joins into [T, B, H].
  output = createConcat(P + "_lstm_output_concat", outputs, 0);
}

//===----------------------------------------------------------------------===//
// ONNX recurrent operators
//===----------------------------------------------------------------------===//

namespace {

/// The name suffixes of one gate's prepared weights, biases and peephole
/// (null when the gate has none).
struct GateSuffixes {
  // W and bW belong to the product with the step input, R and bR to the product with the hidden
  // state.
  const char *W, *R, *bW, *bR, *P;
};

// The position in these tables is the position of the gate's block in the weights: entry j owns
// rows j·H to (j + 1)·H. Reordering a table would make gates read each other's weights.
const GateSuffixes rnnGates[] = {{".Wi.", ".Ri.", ".bWi.", ".bRi.", nullptr}};
// Must stay in the order of the GruGate enumerators, which index the values prepared from it.
const GateSuffixes gruGates[] = {
    {".Wz.", ".Rz.", ".bWz.", ".bRz.", nullptr},
    {".Wr.", ".Rr.", ".bWr.", ".bRr.", nullptr},
    {".Wh.", ".Rh.", ".bWh.", ".bRh.", nullptr},
};
// Must stay in the order of LstmGate. The gates with a peephole come first and the one without
// comes last, which the peephole slicing relies on.
const GateSuffixes lstmGates[] = {
    {".Wi.", ".Ri.", ".bWi.", ".bRi.", ".Pi."},
    {".Wo.", ".Ro.", ".bWo.", ".bRo.", ".Po."},
    {".Wf.", ".Rf.", ".bWf.", ".bRf.", ".Pf."},
    {".Wc.", ".Rc.", ".bWc.", ".bRc.", nullptr},
};
// Gate positions in the ONNX storage order.
enum GruGate { GruZ, GruR, GruH };
// i, o, f, c is the order of storage; lstmCell computes the gates in another one.
enum LstmGate { LstmI, LstmO, LstmF, LstmC };

/// What one direction pass prepares for its cells: transposed weights,
/// biases and peepholes by gate position (empty when not given).
struct DirectionPass {
  Function *F;
  // The operator's name, followed by .fw or .bw if there are two directions.
  std::string prefix;
  // This direction's activations only, so the cells can count from 0 in either pass.
  std::vector<Function::RnnActivation> act;
  // For gate j, Wt[j] is [input size, H], Rt[j] is [H, H], the biases are [H] and a peephole is
  // [batch, H]. If peepholes are given, peep has an entry for each gate, without a node where the
  // gate has none.
  std::vector<NodeValue> Wt, Rt, bW, bR, peep;

  std::string name(const char *suffix) const { return prefix + suffix; }
  // bW and bR are filled together, so testing one is enough.
  bool hasBias() const { return !bW.empty(); }

  /// A FullyConnected of \p in with \p wT and \p bias when there are
  /// biases, else a MatMul of the two.
  NodeValue product(const char *suffix, NodeValue in, NodeValue wT,
                    NodeValue bias) const {
    // A bias value without a node stands for an operator built without B.
    if (bias.getNode()) {
      return F->createFullyConnected(name(suffix), in, wT, bias, 1);
    }
    return F->createMatMul(name(suffix), in, wT);
  }
  /// x·Wᵀ (+ Wb) + H·Rᵀ (+ Rb) of gate \p j: two products and their Add.
  NodeValue gateSum(unsigned j, NodeValue x, NodeValue H, const char *fc1,
                    const char *fc2, const char *sum) const {
    // Both products are [batch, H], whatever the input size, so they can be added.
    NodeValue a = product(fc1, x, Wt[j], hasBias() ? bW[j] : NodeValue());
    NodeValue b = product(fc2, H, Rt[j], hasBias() ? bR[j] : NodeValue());
    return add(sum, a, b);
  }
  NodeValue add(const char *suffix, NodeValue l, NodeValue r) const {
    // The result takes the type of the left operand; these helpers expect two operands of the same
    // shape.
    return F->createAdd(name(suffix), l.getType(), l, r);
  }
  NodeValue mul(const char *suffix, NodeValue l, NodeValue r) const {
    return F->createMul(name(suffix), l.getType(), l, r);
  }
  NodeValue sub(const char *suffix, NodeValue l, NodeValue r) const {
    return F->createSub(name(suffix), l.getType(), l, r);
  }
  /// Result 0 of the node that activation \p idx makes over \p in.
  NodeValue activate(unsigned idx, const char *suffix, NodeValue in) const {
    // The callback gets the node without a result number, so the input should be result 0 of its
    // node. The cells pass the results of Add nodes, which fits.
    Node *N = act[idx](name(suffix), in.getNode());
    CHECK(N) << "recurrent activation " << idx << " for " << name(suffix)
             << " made no node";
    return NodeValue(N, 0);
  }
};

/// Builds one step from the step input, updating the hidden state H and,
/// for the LSTM, the cell state C.
using CellBuilder = std::function<void(const DirectionPass &, NodeValue x,
                                       NodeValue &H, NodeValue &C)>;

/// One ONNX recurrent operator: its inputs and what sets the three apart.
struct OnnxRecurrence {
  const char *builder;
  // A view of one of the static tables above; its length is the number of gates.
  llvm::ArrayRef<GateSuffixes> gates;
  // Counted for one direction: 1 for the RNN, 2 for the GRU and 3 for the LSTM.
  unsigned numActivations;
  // True for the LSTM alone. It decides whether a cell state is sliced, carried and masked.
  bool hasCell{false};
  std::string N;
  // B, initialH, initialC and P may lack a node, which means the input was not given; X, W and R
  // must have one.
  NodeValue X, W, R, B, initialH, initialC, P;
  dim_t hidden{0};
  Function::RnnDirection direction{Function::RnnDirection::Forward};
  // A view of the caller's array, forward activations first. It has to stay alive until
  // buildOnnxRecurrence is done.
  llvm::ArrayRef<Function::RnnActivation> activations;
  CellBuilder cell;
  /// The sequence length of every batch entry; empty when every entry runs
  /// the whole sequence.
  std::vector<dim_t> lens;
};

// Fills what the three operators have in common. The LSTM sets hasCell, initialC and P on the
// returned value, which must happen before buildOnnxRecurrence.
OnnxRecurrence
makeRecurrence(const char *builder, llvm::ArrayRef<GateSuffixes> gates,
               unsigned numActivations, llvm::StringRef N, NodeValue X,
               NodeValue W, NodeValue R, NodeValue B, NodeValue initialH,
               dim_t hidden, Function::RnnDirection direction,
               llvm::ArrayRef<Function::RnnActivation> acts, CellBuilder cell,
               llvm::ArrayRef<dim_t> lens) {
  OnnxRecurrence op;
  op.builder = builder;
  op.gates = gates;
  op.numActivations = numActivations;
  op.N = N.str();
  op.X = X;
  op.W = W;
  op.R = R;
  op.B = B;
  op.initialH = initialH;
  op.hidden = hidden;
  op.direction = direction;
  op.activations = acts;
  op.cell = std::move(cell);
  // The lengths are copied, unlike the gates and activations, which remain views.
  op.lens.assign(lens.begin(), lens.end());
  return op;
}

/// What a direction pass yields.
struct PassResult {
  // One [batch, H] value for each step in the order the pass ran, so a backward pass has the last
  // time step first.
  std::vector<NodeValue> states;
  // lastC has no node unless the operator has a cell state.
  NodeValue lastH, lastC;
};

unsigned numDirectionsOf(Function::RnnDirection direction) {
  return direction == Function::RnnDirection::Bidirectional ? 2 : 1;
}

/// Checks what the ONNX layout makes of the operator's inputs: a graph
/// built from other shapes would slice past the ends of its weights.
void checkOnnxArgs(const OnnxRecurrence &op) {
  const char *b = op.builder;
  // Taken as a number so that a value cast from outside the enumeration is caught.
  const auto dir = int32_t(op.direction);
  CHECK(dir >= 0 && dir <= 2) << b << ": unknown direction " << dir;
  CHECK_GT(op.hidden, 0u) << b << ": hidden size 0";
  CHECK(op.X.getNode() && op.W.getNode() && op.R.getNode())
      << b << ": X, W and R must be given";
  llvm::ArrayRef<dim_t> x = op.X.dims();
  CHECK(x.size() == 3 && x[0] > 0)
      << b << ": X has dims " << dimsText(x)
      << ", expected [seq_length, batch_size, input_size] with a time step";
  // 2·k·hidden, the width of B, is the largest of the weight sizes. It is computed in 64 bits and
  // compared before anything is narrowed to dim_t, so kH and 2·kH below cannot wrap.
  const uint64_t k = op.gates.size();
  CHECK_LE(2 * k * op.hidden, uint64_t(std::numeric_limits<dim_t>::max()))
      << b << ": hidden size " << op.hidden << " is too large";
  const dim_t nd = numDirectionsOf(op.direction);
  const dim_t kH = dim_t(k * op.hidden), H = op.hidden;
  // Reads the dims directly, so it is called for optional inputs only after they are known to have
  // a node.
  auto expect = [b](const char *what, NodeValue v,
                    llvm::ArrayRef<dim_t> shape) {
    CHECK(v.dims() == shape)
        << b << ": " << what << " has dims " << dimsText(v.dims())
        << ", expected " << dimsText(shape);
  };
  // A bidirectional LSTM with input size 3 and hidden size 2 needs W [2, 8, 3], R [2, 8, 2], B [2,
  // 16] and P [2, 6].
  expect("W", op.W, {nd, kH, x[2]});
  expect("R", op.R, {nd, kH, H});
  if (op.B.getNode()) {
    expect("B", op.B, {nd, 2 * kH});
  }
  if (op.initialH.getNode()) {
    expect("initial_h", op.initialH, {nd, x[1], H});
  }
  if (op.initialC.getNode()) {
    expect("initial_c", op.initialC, {nd, x[1], H});
  }
  if (op.P.getNode()) {
    // Three peepholes for each direction, for the gates i, o and f.
    expect("P", op.P, {nd, 3 * H});
  }
  // A bidirectional LSTM needs 6: three for the forward pass, then three for the backward one.
  CHECK_EQ(op.activations.size(), size_t(nd) * op.numActivations)
      << b << ": " << op.activations.size() << " activations for " << nd
      << " direction(s) of " << op.numActivations;
  for (size_t i = 0; i < op.activations.size(); ++i) {
    CHECK(op.activations[i]) << b << ": activation " << i << " is empty";
  }
  CHECK(op.lens.empty() || op.lens.size() == x[1])
      << b << ": " << op.lens.size() << " sequence lengths for a batch of "
      << x[1];
  // A length of 0 is accepted; runDirectionPass gives such an entry zero states.
  for (dim_t len : op.lens) {
    CHECK_LE(len, x[0]) << b << ": a sequence length beyond the " << x[0]
                        << " steps of X";
  }
}

/// Which batch entries' sequences hold a time step, for an operator with
/// sequence lengths. Selects over these masks keep an entry's states once
/// its sequence has ended (or, going backward, until it begins) and give 0
/// in Y where it holds no step; Select takes each value as it is, so no
/// NaN or infinity of the other operand leaks in.
class SequenceMasks {
public:
  // Holds references to the function and the operator, so both must outlive it. The batch size is
  // read from X once, here.
  SequenceMasks(Function &F, const OnnxRecurrence &op)
      : F(F), op(op), batch(op.X.dims()[1]) {}

  /// How many entries' sequences hold time step \p t.
  size_t liveAt(dim_t t) const {
    if (op.lens.empty()) {
      return batch;
    }
    // Steps count from 0, so an entry of length n holds the steps 0 to n - 1. For lengths 3, 1 and
    // 0 the counts at steps 0, 1 and 2 are 2, 1 and 1.
    return size_t(std::count_if(op.lens.begin(), op.lens.end(),
                                [t](dim_t len) { return t < len; }));
  }

  /// A bool [batch, hidden] constant that holds in the rows of the entries
  /// whose sequence holds time step \p t; steps of the same entries share
  /// one.
  NodeValue maskAt(dim_t t) {
    // Needs sequence lengths, as it reads one for each batch entry. The calls below come only
    // where liveAt gave less than the batch, which cannot happen without lengths.
    std::vector<bool> rows(batch);
    for (dim_t b = 0; b < batch; ++b) {
      rows[b] = t < op.lens[b];
    }
    // Looking up a new pattern inserts a value without a node, which is then filled through the
    // reference. With lengths 3, 1 and 0 the steps 1 and 2 have the same rows and share one
    // constant.
    NodeValue &mask = masks[rows];
    if (!mask.getNode()) {
      Constant *C = F.getParent()->createConstant(
          ElemKind::BoolTy, {batch, op.hidden}, op.N + ".mask");
      auto H = C->getPayloadMutable().getHandle<bool>();
      for (dim_t b = 0; b < batch; ++b) {
        // The row's flag is repeated over all hidden columns, so that the mask has the shape of
        // the states it selects between.
        for (dim_t j = 0; j < op.hidden; ++j) {
          H.at({b, j}) = rows[b];
        }
      }
      mask = C->getOutput();
    }
    return mask;
  }

  /// A float [batch, hidden] splat of 0.
  NodeValue zeros() {
    // Made on first use, so an operator that never needs it gets no extra node.
    if (!zero.getNode()) {
      zero = F.createSplat(
          op.N + ".zeros",
          F.getParent()->uniqueType(ElemKind::FloatTy, {batch, op.hidden}),
          0.0f);
    }
    return zero;
  }

private:
  Function &F;
  const OnnxRecurrence &op;
  dim_t batch;
  // Keyed by which batch entries are live, not by time step.
  std::map<std::vector<bool>, NodeValue> masks;
  NodeValue zero;
};

/// Slices, reshapes and transposes the gate blocks of the weight \p W
/// [nd, k·H, cols] at direction \p d into k values [cols, H].
std::vector<NodeValue> prepareWeights(Function &F, const std::string &Pd,
                                      NodeValue W, dim_t d, dim_t H, dim_t cols,
                                      llvm::ArrayRef<const char *> suffixes) {
  // The number of suffixes is the number of gates, so the list must cover each block of the
  // weight.
  const dim_t k = suffixes.size();
  std::vector<NodeValue> slices, reshapes, transposes;
  // Nodes are created kind by kind: the slices of all gates, then their reshapes, then their
  // transposes.
  for (dim_t j = 0; j < k; ++j) {
    // Gate j owns rows j·H to (j + 1)·H; with H = 2, gate 2 takes rows 4 and 5.
    slices.push_back(F.createSlice(Pd + suffixes[j], W, {d, j * H, 0},
                                   {d + 1, (j + 1) * H, cols}));
  }
  for (dim_t j = 0; j < k; ++j) {
    reshapes.push_back(F.createReshape(Pd + suffixes[j] + "reshape", slices[j],
                                       {H, cols}, "*"));
  }
  for (dim_t j = 0; j < k; ++j) {
    // The operator stores [H, cols] and multiplies by the transpose, while the products here want
    // [cols, H] on the right. Transposing once at this point serves all time steps.
    transposes.push_back(F.createTranspose(Pd + suffixes[j] + "transp",
                                           reshapes[j], {1, 0}, "*"));
  }
  return transposes;
}

/// The suffixes that \p field picks from every gate.
std::vector<const char *> suffixesOf(llvm::ArrayRef<GateSuffixes> gates,
                                     const char *GateSuffixes::*field) {
  // The pointer to member chooses the column of the table, so one helper serves both W and R.
  std::vector<const char *> out;
  for (const GateSuffixes &g : gates) {
    out.push_back(g.*field);
  }
  return out;
}

// Builds one direction's pass: it prepares the weights once, then chains the cell over the steps.
// Entries whose sequence does not hold a step keep their states through it and show 0 in the
// pass's output for it.
PassResult runDirectionPass(Function &F, const OnnxRecurrence &op,
                            bool backward, llvm::ArrayRef<NodeValue> steps,
                            NodeValue initialH, NodeValue initialC,
                            SequenceMasks &masks) {
  const unsigned nd = numDirectionsOf(op.direction);
  // A purely reverse operator has a single direction, stored at index 0. Index 1 exists only in
  // the bidirectional case, where it belongs to the backward pass.
  const dim_t d = backward && nd == 2 ? 1 : 0;
  const dim_t H = op.hidden, batch = op.X.dims()[1], I = op.X.dims()[2];
  const dim_t k = op.gates.size();

  DirectionPass pass;
  pass.F = &F;
  pass.prefix = nd == 2 ? op.N + (backward ? ".bw" : ".fw") : op.N;
  const size_t a = op.numActivations;
  // For the backward pass of a bidirectional LSTM these are the entries 3, 4 and 5.
  pass.act.assign(op.activations.begin() + d * a,
                  op.activations.begin() + (d + 1) * a);
  // Refers into pass, so the prefix must be set before this and not changed afterwards.
  const std::string &Pd = pass.prefix;

  pass.Wt = prepareWeights(F, Pd, op.W, d, H, I,
                           suffixesOf(op.gates, &GateSuffixes::W));
  pass.Rt = prepareWeights(F, Pd, op.R, d, H, H,
                           suffixesOf(op.gates, &GateSuffixes::R));

  // B holds the input biases of all gates first, then the recurrent ones. With k = 3 and H = 2,
  // gate 1 has its input bias at columns 2 and 3 and its recurrent bias at columns 8 and 9.
  if (op.B.getNode()) {
    std::vector<NodeValue> inSlices, recSlices;
    for (dim_t j = 0; j < k; ++j) {
      inSlices.push_back(F.createSlice(Pd + op.gates[j].bW, op.B, {d, j * H},
                                       {d + 1, (j + 1) * H}));
    }
    for (dim_t j = 0; j < k; ++j) {
      recSlices.push_back(F.createSlice(Pd + op.gates[j].bR, op.B,
                                        {d, (k + j) * H},
                                        {d + 1, (k + j + 1) * H}));
    }
    for (dim_t j = 0; j < k; ++j) {
      // From [1, H] to [H], the one-dimensional bias that a fully connected node takes.
      pass.bW.push_back(F.createReshape(Pd + op.gates[j].bW + "reshape",
                                        inSlices[j], {H}, "*"));
    }
    for (dim_t j = 0; j < k; ++j) {
      pass.bR.push_back(F.createReshape(Pd + op.gates[j].bR + "reshape",
                                        recSlices[j], {H}, "*"));
    }
  }

  if (op.P.getNode()) {
    // Peepholes exist for the leading gates that have a suffix (i, o, f).
    std::vector<NodeValue> slices;
    // Stops at the first gate without a suffix, so a gate with a peephole placed behind one
    // without would be left out.
    for (dim_t j = 0; j < k && op.gates[j].P; ++j) {
      slices.push_back(F.createSlice(Pd + op.gates[j].P, op.P, {d, j * H},
                                     {d + 1, (j + 1) * H}));
    }
    // Sized for all gates so that the cells can index it by gate position; the candidate's entry
    // stays without a node.
    pass.peep.resize(k);
    for (dim_t j = 0; j < slices.size(); ++j) {
      // The slice is [1, H]. Repeating it along dimension 0 gives [batch, H], the shape of the
      // cell state it is multiplied with.
      pass.peep[j] =
          F.createTile(Pd + op.gates[j].P + "repeat", slices[j], batch, 0);
    }
  }

  NodeValue h =
      F.createSlice(Pd + ".H.slice", initialH, {d, 0, 0}, {d + 1, batch, H});
  h = F.createReshape(Pd + ".H.reshape", h, {batch, H}, "*");
  // Stays without a node for the RNN and GRU, whose cells ignore it.
  NodeValue c;
  if (op.hasCell) {
    c = F.createSlice(Pd + ".C.slice", initialC, {d, 0, 0}, {d + 1, batch, H});
    c = F.createReshape(Pd + ".C.reshape", c, {batch, H}, "*");
  }

  PassResult result;
  result.states.reserve(steps.size());
  // s counts the steps as they are processed and t is the time step: with 3 steps, a backward pass
  // handles t = 2, 1, 0.
  for (size_t s = 0; s < steps.size(); ++s) {
    const dim_t t = backward ? steps.size() - 1 - s : s;
    NodeValue x = steps[t];
    const size_t live = masks.liveAt(t);
    if (live == 0) {
      // No sequence holds this step: nothing to compute, and the states
      // carry over.
      result.states.push_back(masks.zeros());
      continue;
    }
    // The whole batch is live, so no Select is needed. Without sequence lengths the graph
    // therefore contains no masks.
    if (live == batch) {
      op.cell(pass, x, h, c);
      result.states.push_back(h);
      continue;
    }
    // The cell overwrites h and c, so the values to fall back on must be saved first.
    NodeValue mask = masks.maskAt(t), prevH = h, prevC = c;
    op.cell(pass, x, h, c);
    // The output and the carried state differ on purpose. With lengths 3 and 1, at t = 1 going
    // forward, entry 1 shows 0 in Y while its h remains the state after step 0.
    result.states.push_back(
        F.createSelect(Pd + ".Y.live", mask, h, masks.zeros()));
    // Keeps the last real state of an ended entry, so that it reaches Y_h unchanged.
    h = F.createSelect(Pd + ".H.live", mask, h, prevH);
    if (op.hasCell) {
      c = F.createSelect(Pd + ".C.live", mask, c, prevC);
    }
  }
  // An entry of no step has the states 0, as ONNX Runtime gives them.
  if (!steps.empty() && masks.liveAt(0) < batch) {
    // The count at step 0 is below the batch exactly when some length is 0. The mask of step 0
    // marks the entries with at least one step; without this Select the others would return their
    // initial state.
    NodeValue any = masks.maskAt(0);
    h = F.createSelect(Pd + ".H.empty", any, h, masks.zeros());
    if (op.hasCell) {
      c = F.createSelect(Pd + ".C.empty", any, c, masks.zeros());
    }
  }
  result.lastH = h;
  result.lastC = c;
  return result;
}

/// The outer frame shared by the three operators: time slicing, zero
/// initial states, the passes and the assembly of Y, Y_h and Y_c.
void buildOnnxRecurrence(Function &F, OnnxRecurrence &op, NodeValue &Y,
                         NodeValue &Y_h, NodeValue *Y_c) {
  // Runs before any node is built, since the slicing below assumes that the shapes fit.
  checkOnnxArgs(op);
  const unsigned nd = numDirectionsOf(op.direction);
  const dim_t seq = op.X.dims()[0], batch = op.X.dims()[1], I = op.X.dims()[2],
              H = op.hidden;
  const std::string &N = op.N;

  TypeRef stateTy =
      F.getParent()->uniqueType(ElemKind::FloatTy, {dim_t(nd), batch, H});
  // A state that was not given becomes zeros for all directions at once, so the passes can slice
  // it like a given one.
  if (!op.initialH.getNode()) {
    op.initialH = F.createSplat(N + ".initial_h", stateTy, 0.0f);
  }
  if (op.hasCell && !op.initialC.getNode()) {
    op.initialC = F.createSplat(N + ".initial_c", stateTy, 0.0f);
  }

  std::vector<NodeValue> steps;
  steps.reserve(seq);
  // The steps are cut once and shared by both passes.
  for (dim_t t = 0; t < seq; ++t) {
    const std::string stem = N + ".X" + std::to_string(t);
    NodeValue slice =
        F.createSlice(stem + ".slice", op.X, {t, 0, 0}, {t + 1, batch, I});
    steps.push_back(F.createReshape(stem + ".reshape", slice, {batch, I}, "*"));
  }

  // Bidirectional makes both of these true; the other two directions make one of them true.
  const bool forward = op.direction != Function::RnnDirection::Reverse;
  const bool backward = op.direction != Function::RnnDirection::Forward;
  // Shared by the two passes, so they reuse the same mask constants and the same zeros.
  SequenceMasks masks(F, op);
  PassResult fw, bw;
  if (forward) {
    fw = runDirectionPass(F, op, false, steps, op.initialH, op.initialC,
                          masks);
  }
  if (backward) {
    bw = runDirectionPass(F, op, true, steps, op.initialH, op.initialC,
                          masks);
  }

  std::vector<NodeValue> ys, hs, cs;
  ys.reserve(size_t(seq) * nd);
  // Collects the outputs by time step and, within a step, by direction: f0, b0, f1, b1 and so on.
  for (dim_t t = 0; t < seq; ++t) {
    if (forward) {
      ys.push_back(fw.states[t]);
    }
    if (backward) {
      // The backward pass stored its outputs in processing order, so time step t sits at seq - 1 -
      // t.
      ys.push_back(bw.states[seq - 1 - t]);
    }
  }
  if (forward) {
    hs.push_back(fw.lastH);
    // Has no node for the RNN and GRU; cs is then never concatenated, because they pass no Y_c.
    cs.push_back(fw.lastC);
  }
  if (backward) {
    hs.push_back(bw.lastH);
    cs.push_back(bw.lastC);
  }

  // Gives [seq · nd · batch, H]. As the parts lie in time-then-direction order, the reshape splits
  // dimension 0 without moving data: 2 steps, 2 directions and a batch of 3 turn [12, H] into [2,
  // 2, 3, H].
  NodeValue yCat = F.createConcat(N + ".Y.concat", ys, 0);
  Y = F.createReshape(N + ".Y.reshape", yCat, {seq, dim_t(nd), batch, H}, "*");
  NodeValue hCat = F.createConcat(N + ".Y_h.concat", hs, 0);
  Y_h = F.createReshape(N + ".Y_h.reshape", hCat, {dim_t(nd), batch, H}, "*");
  // Given by the LSTM only; it needs an operator with hasCell, or the values to join would have no
  // nodes.
  if (Y_c) {
    NodeValue cCat = F.createConcat(N + ".Y_c.concat", cs, 0);
    *Y_c =
        F.createReshape(N + ".Y_c.reshape", cCat, {dim_t(nd), batch, H}, "*");
  }
}

// H = act(x·Wᵀ + H·Rᵀ, plus biases if given). The unnamed last parameter is the cell state that
// the common signature carries.
void rnnCell(const DirectionPass &p, NodeValue x, NodeValue &H, NodeValue &) {
  NodeValue sum = p.gateSum(0, x, H, ".H.fc1", ".H.fc2", ".H.add");
  H = p.activate(0, ".H.act", sum);
}

void gruCell(bool linearBeforeReset, const DirectionPass &p, NodeValue x,
             NodeValue &H, NodeValue &) {
  // Activation 0 serves both z and r; activation 1 is for the candidate.
  NodeValue z = p.activate(
      0, ".Z.act", p.gateSum(GruZ, x, H, ".Z.fc1", ".Z.fc2", ".Z.add1"));
  NodeValue r = p.activate(
      0, ".R.act", p.gateSum(GruR, x, H, ".R.fc1", ".R.fc2", ".R.add1"));
  NodeValue bW = p.hasBias() ? p.bW[GruH] : NodeValue();
  NodeValue bR = p.hasBias() ? p.bR[GruH] : NodeValue();
  NodeValue fc1 = p.product(".Htild.fc1", x, p.Wt[GruH], bW);
  NodeValue recurrent;
  // Decides where the reset gate acts. Here the state is projected and biased first, giving r ⊙
  // (H·Rᵀ + Rb); in the other branch it is reset first, giving (r ⊙ H)·Rᵀ + Rb.
  if (linearBeforeReset) {
    NodeValue fc2 = p.product(".Htild.fc2", H, p.Rt[GruH], bR);
    recurrent = p.mul(".Htild.reset", r, fc2);
  } else {
    NodeValue reset = p.mul(".Htild.reset", r, H);
    recurrent = p.product(".Htild.fc2", reset, p.Rt[GruH], bR);
  }
  NodeValue ht =
      p.activate(1, ".Htild.act", p.add(".Htild.add", fc1, recurrent));
  // Computes (1 - z) ⊙ ht + z ⊙ H as (ht - z ⊙ ht) + z ⊙ H, which needs no splat of ones. For z =
  // 0.25, ht = 4 and H = 8 this is (4 - 1) + 2 = 5.
  NodeValue zh = p.mul(".H.mult1", z, ht);
  NodeValue diff = p.sub(".H.sub", ht, zh);
  NodeValue carry = p.mul(".H.mult2", z, H);
  // H is replaced last, because the gates, the candidate and the carry read the old state.
  H = p.add(".H.add", diff, carry);
}

void lstmCell(bool inputForget, const DirectionPass &p, NodeValue x,
              NodeValue &H, NodeValue &C) {
  // Peepholes come for the whole operator or not at all, so one flag decides for the gates.
  const bool peep = !p.peep.empty();
  // A gate of the peephole kind adds peephole ⊙ cell to its sum.
  auto withPeephole = [&](NodeValue sum, unsigned j, NodeValue cell,
                          const char *mult, const char *add) {
    // Meant for the gates i, o and f; the candidate has no peephole value at its position.
    return peep ? p.add(add, sum, p.mul(mult, p.peep[j], cell)) : sum;
  };

  NodeValue sumF = p.gateSum(LstmF, x, H, ".F.fc1", ".F.fc2", ".F.add1");
  // The forget gate's peephole looks at the cell state from before this step.
  NodeValue f = p.activate(0, ".F.act",
                           withPeephole(sumF, LstmF, C, ".F.mult", ".F.add2"));
  NodeValue sumC =
      p.gateSum(LstmC, x, H, ".Ctild.fc1", ".Ctild.fc2", ".Ctild.add");
  // The candidate uses activation 1 and no peephole.
  NodeValue c = p.activate(1, ".Ctild.act", sumC);
  NodeValue i;
  // Couples the two gates as i = 1 - f: what is forgotten is replaced by the same share of new
  // content. The weights, biases and peephole of gate i then play no part.
  if (inputForget) {
    NodeValue one = p.F->createSplat(p.name(".I.splat"), f.getType(), 1.0f);
    i = p.sub(".I.sub", one, f);
  } else {
    NodeValue sumI = p.gateSum(LstmI, x, H, ".I.fc1", ".I.fc2", ".I.add1");
    i = p.activate(0, ".I.act",
                   withPeephole(sumI, LstmI, C, ".I.mult", ".I.add2"));
  }
  NodeValue keep = p.mul(".C.mult1", f, C);
  NodeValue write = p.mul(".C.mult2", i, c);
  // From here on C is the new cell state. f, i and keep had to be built before this line, and the
  // output gate after it.
  C = p.add(".C.add", keep, write);
  NodeValue sumO = p.gateSum(LstmO, x, H, ".O.fc1", ".O.fc2", ".O.add1");
  // Unlike the other two, the output gate's peephole sees the updated cell state; this is why the
  // gate is computed so late.
  NodeValue o = p.activate(0, ".O.act",
                           withPeephole(sumO, LstmO, C, ".O.mult", ".O.add2"));
  // Activation 2 is applied to the new cell state before the output gate scales it.
  NodeValue hC = p.activate(2, ".H.act", C);
  H = p.mul(".H.mult", o, hC);
}

} // namespace

void Function::createOnnxRNN(llvm::StringRef namePrefix, NodeValue X,
                             NodeValue W, NodeValue R, NodeValue B,
                             NodeValue initial_h, NodeValue &Y, NodeValue &Y_h,
                             unsigned hiddenSize, RnnDirection direction,
                             llvm::ArrayRef<RnnActivation> activations,
                             llvm::ArrayRef<dim_t> sequenceLens) {
  OnnxRecurrence op = makeRecurrence("createOnnxRNN", rnnGates, 1, namePrefix,
                                     X, W, R, B, initial_h, hiddenSize,
                                     direction, activations, rnnCell,
                                     sequenceLens);
  // A simple RNN has no cell state, so there is no Y_c to fill.
  buildOnnxRecurrence(*this, op, Y, Y_h, nullptr);
}

void Function::createOnnxGRU(llvm::StringRef namePrefix, NodeValue X,
                             NodeValue W, NodeValue R, NodeValue B,
                             NodeValue initial_h, NodeValue &Y, NodeValue &Y_h,
                             unsigned hiddenSize, RnnDirection direction,
                             llvm::ArrayRef<RnnActivation> activations,
                             bool linearBeforeReset,
                             llvm::ArrayRef<dim_t> sequenceLens) {
  // Captures the flag by value, which turns gruCell into a function with the signature that the
  // shared frame calls.
  CellBuilder cell = [linearBeforeReset](const DirectionPass &p, NodeValue x,
                                         NodeValue &H, NodeValue &C) {
    gruCell(linearBeforeReset, p, x, H, C);
  };
  // Two activations for each direction: one for both gates and one for the candidate.
  OnnxRecurrence op =
      makeRecurrence("createOnnxGRU", gruGates, 2, namePrefix, X, W, R, B,
                     initial_h, hiddenSize, direction, activations, cell,
                     sequenceLens);
  buildOnnxRecurrence(*this, op, Y, Y_h, nullptr);
}

void Function::createOnnxLSTM(llvm::StringRef namePrefix, NodeValue X,
                              NodeValue W, NodeValue R, NodeValue B,
                              NodeValue initial_h, NodeValue initial_c,
                              NodeValue P, NodeValue &Y, NodeValue &Y_h,
                              NodeValue &Y_c, unsigned hiddenSize,
                              RnnDirection direction,
                              llvm::ArrayRef<RnnActivation> activations,
                              bool inputForget,
                              llvm::ArrayRef<dim_t> sequenceLens) {
  CellBuilder cell = [inputForget](const DirectionPass &p, NodeValue x,
                                   NodeValue &H, NodeValue &C) {
    lstmCell(inputForget, p, x, H, C);
  };
  // Three activations for each direction: the gates', the candidate's and the one applied to the
  // cell state for the output.
  OnnxRecurrence op =
      makeRecurrence("createOnnxLSTM", lstmGates, 3, namePrefix, X, W, R, B,
                     initial_h, hiddenSize, direction, activations, cell,
                     sequenceLens);
  // Must be set before the build: it brings in the zero default for initial_c and the slicing and
  // masking of the cell state.
  op.hasCell = true;
  op.initialC = initial_c;
  // May lack a node, in which case the cells are built without peepholes.
  op.P = P;
  buildOnnxRecurrence(*this, op, Y, Y_h, &Y_c);
}

} // namespace tarq
