/*
 * Turns one recurrent ONNX node into graph nodes in stages that depend on their order.
 * RecurrentLoad::read resolves attributes and inputs into the members of a RecurrentLoad, brings
 * batch-major operands into sequence-major form and checks shapes last, because the expected
 * shapes are written for that form. loadRecurrentOperator may then replace the initial states by
 * placeholders, calls the builder picked by the address of the table row, brings the results back
 * into the model's layout and registers as many as the node names. An optional operand that is
 * left out stays a NodeValue without a node, which later code tests with getNode().
 */
#include "ONNXOperatorSupport.h"

#include "tarq/Importer/ONNXModelLoader.h"

#include "llvm/ADT/StringMap.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarq {

// The recurrent operators RNN, GRU and LSTM. One table row tells the three
// apart; the graph builders unroll the recurrence over the sequence. The
// builders take the ONNX layouts of the weights as they are and refuse
// other shapes fatally, so every operand is checked here first.

namespace {

using namespace onnx_operators;
using RnnDirection = Function::RnnDirection;
using RnnActivation = Function::RnnActivation;

/// An activation that builds its node in \p F over result 0 of the input.
RnnActivation RnnActivationTanh(Function &F) {
  // The lambda holds a reference to the Function, so F must outlive the returned activation. Each
  // call adds another node to F.
  return [&F](llvm::StringRef name, Node *input) -> Node * {
    return F.createTanh(name, NodeValue(input, 0));
  };
}
RnnActivation RnnActivationRelu(Function &F) {
  return [&F](llvm::StringRef name, Node *input) -> Node * {
    return F.createRELU(name, NodeValue(input, 0));
  };
}
RnnActivation RnnActivationSigmoid(Function &F) {
  return [&F](llvm::StringRef name, Node *input) -> Node * {
    return F.createSigmoid(name, NodeValue(input, 0));
  };
}

using ActivationFactory = RnnActivation (*)(Function &);

/// What sets the three operators apart.
struct RecurrentKind {
  // Used in the refusals. kindOf compares the node's type with literals of its own, so changing
  // this text does not change which row is chosen.
  const char *type;
  /// The gate blocks stacked in W and R.
  unsigned gates;
  /// The activations of one direction, in ONNX order.
  std::vector<ActivationFactory> defaults;
  // The first three inputs, X, W and R, are required. B, sequence_lens and initial_h make six, and
  // the LSTM adds initial_c and P for eight.
  int maxInputs;
  // Y and Y_h, and Y_c for the LSTM. It must not exceed three, because loadRecurrentOperator cuts
  // a list of three results down to the node's output count.
  int maxOutputs;
  /// The integer flag the builder takes, or null.
  const char *flagAttr;
  // Whether a cell state runs next to the hidden state. Inputs 6 and 7 are read, and a second
  // state placeholder is made, only for such a row.
  bool hasCell;
};

// The row is a function-local static and so has one address for the whole run.
// loadRecurrentOperator compares that address to choose the builder, so rows must be passed on by
// reference: a copy would match neither comparison and be built as an LSTM.
const RecurrentKind &rnnKind() {
  static const RecurrentKind k{"RNN", 1, {RnnActivationTanh}, 6, 2,
                               nullptr, false};
  return k;
}
// With three gate blocks, a hidden size of 10 and 4 values per input step, W must be [directions,
// 30, 4], R [directions, 30, 10] and B [directions, 60].
const RecurrentKind &gruKind() {
  static const RecurrentKind k{"GRU",
                               3,
                               {RnnActivationSigmoid, RnnActivationTanh},
                               6,
                               2,
                               "linear_before_reset",
                               false};
  return k;
}
// With four gate blocks a hidden size of 10 gives W and R 40 rows and B 80 entries per direction.
// P does not follow the gate count: it holds 3 * hidden, here 30.
const RecurrentKind &lstmKind() {
  static const RecurrentKind k{
      "LSTM",
      4,
      {RnnActivationSigmoid, RnnActivationTanh, RnnActivationTanh},
      8,
      3,
      "input_forget",
      true};
  return k;
}

// A node without the attribute runs forward, the ONNX default. The names are compared exactly, so
// another spelling or case is an error and does not fall back to the default.
Expected<RnnDirection> getRnnDirection(const onnx::NodeProto &op,
                                       const ArgumentMap &dict) {
  const onnx::AttributeProto *arg = findAttr(dict, "direction");
  if (!arg) {
    return RnnDirection::Forward;
  }
  std::string direction;
  ASSIGN_VALUE_OR_RETURN_ERR(direction, loadStringValue(arg));
  if (direction == "forward") {
    return RnnDirection::Forward;
  }
  if (direction == "reverse") {
    return RnnDirection::Reverse;
  }
  if (direction == "bidirectional") {
    return RnnDirection::Bidirectional;
  }
  return MAKE_ERR("ONNX " + op.op_type() + " 'direction' attribute is invalid!",
                  ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE);
}

/// Replaces the entries of \p acts, which holds the defaults, by the
/// functions "activations" names.
Error getRnnActivations(const onnx::NodeProto &op, const ArgumentMap &dict,
                        Function *F, std::vector<RnnActivation> &acts) {
  const std::string &type = op.op_type();
  // Alpha and beta are parameters of activations, and the factories in this file build functions
  // that take none. A node that carries either is refused, as ignoring it would compute other
  // values.
  RETURN_ERR_IF_NOT(!findAttr(dict, "activation_alpha"),
                    "ONNX " + type +
                        " 'activation_alpha' attribute not "
                        "supported!",
                    ErrorCode::UNKNOWN);
  RETURN_ERR_IF_NOT(!findAttr(dict, "activation_beta"),
                    "ONNX " + type +
                        " 'activation_beta' attribute not "
                        "supported!",
                    ErrorCode::UNKNOWN);
  const onnx::AttributeProto *arg = findAttr(dict, "activations");
  // An empty list counts as an absent one and leaves the defaults in place.
  if (!arg || arg->strings_size() == 0) {
    return Error::success();
  }
  // The defaults already hold one entry per function and direction, so their number is the number
  // of names needed: 2 for a forward GRU, 4 for a bidirectional one, 6 for a bidirectional LSTM.
  // Naming the functions of one direction alone is refused for a bidirectional node.
  RETURN_ERR_IF_NOT(size_t(arg->strings_size()) == acts.size(),
                    strFormat("ONNX %s 'activations' attribute has invalid "
                              "number of functions! Expected number is %d!",
                              type.c_str(), int(acts.size())),
                    ErrorValue::ErrorCode::UNKNOWN);
  static const llvm::StringMap<ActivationFactory> byName = {
      {"Relu", RnnActivationRelu},
      {"Tanh", RnnActivationTanh},
      {"Sigmoid", RnnActivationSigmoid},
  };
  // Entry i replaces default i, so the names run through the functions of the first direction and
  // then those of the second. The lookup is exact: "tanh" in lower case is refused.
  for (int i = 0, e = arg->strings_size(); i < e; ++i) {
    auto it = byName.find(arg->strings(i));
    RETURN_ERR_IF_NOT(it != byName.end(),
                      "ONNX " + type + " activation '" + arg->strings(i) +
                          "' not supported!",
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE);
    acts[size_t(i)] = it->second(*F);
  }
  return Error::success();
}

/// A float operand of exactly \p shape.
Error checkOperand(const ONNXModelLoader &L, const onnx::NodeProto &op,
                   NodeValue v, llvm::ArrayRef<dim_t> shape,
                   const char *what) {
  RETURN_ERR_IF_NOT(
      v.getElementType() == ElemKind::FloatTy,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
      L.opErrMsg(op, strFormat("ONNX %s input '%s' must be float, but it is "
                               "%s.",
                               op.op_type().c_str(), what,
                               v.getType()->toString().c_str())));
  // Comparing the whole list of dims checks the rank too, so weights without the direction axis
  // are refused even when there is one direction. newShape serves here to print the expected dims
  // in the message.
  RETURN_ERR_IF_NOT(
      v.dims() == shape, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      L.opErrMsg(op, strFormat("ONNX %s input '%s' has the shape %s, but %s "
                               "is expected.",
                               op.op_type().c_str(), what,
                               Type::newShape(*v.getType(), v.dims())
                                   .toString()
                                   .c_str(),
                               Type::newShape(*v.getType(), shape)
                                   .toString()
                                   .c_str())));
  return Error::success();
}

} // namespace

namespace {
/// The shared body of the three loaders, over the row \p kind.
class RecurrentLoad {
public:
  // Keeps references to the loader, the node, the attributes and the row, so all four must outlive
  // this object. Nothing is read until read() is called.
  RecurrentLoad(ONNXModelLoader &L, const onnx::NodeProto &op,
                ArgumentMap &dict, const RecurrentKind &kind)
      : L(L), op(op), dict(dict), kind(kind) {}

  /// Reads and checks everything; \p getValue resolves one input.
  template <typename GetValue>
  Error read(Function *F, GetValue getValue) {
    const std::string type = kind.type;
    // The direction comes first because the number of directions sets how many default activations
    // are laid down, and that number in turn is what getRnnActivations checks the model's list
    // against.
    ASSIGN_VALUE_OR_RETURN_ERR(direction, getRnnDirection(op, dict));
    numDirections = direction == RnnDirection::Bidirectional ? 2 : 1;
    for (unsigned d = 0; d < numDirections; ++d) {
      for (ActivationFactory f : kind.defaults) {
        activations.push_back(f(*F));
      }
    }
    RETURN_IF_ERR(getRnnActivations(op, dict, F, activations));
    RETURN_ERR_IF_NOT(
        !findAttr(dict, "clip"), ErrorCode::UNKNOWN,
        L.opErrMsg(op, "ONNX " + type + " 'clip' attribute not supported!"));
    // Opset 1's "output_sequence" 0 makes Y optional; Y is built whenever
    // the node names it, so every value is honoured.
    (void)findAttr(dict, "output_sequence");
    const onnx::AttributeProto *hiddenArg = findAttr(dict, "hidden_size");
    RETURN_ERR_IF_NOT(hiddenArg,
                      L.opErrMsg(op, "ONNX " + type +
                                         " 'hidden_size' attribute is "
                                         "required!"),
                      ErrorValue::ErrorCode::UNKNOWN);
    int32_t hiddenSize;
    ASSIGN_VALUE_OR_RETURN_ERR(hiddenSize, loadIntValue(hiddenArg));
    // checkShapes computes gates * hidden and twice that as dim_t, so the larger product must fit.
    // The test multiplies in 64 bits, where even 2 * 4 * (2^31 - 1) cannot wrap. The sign is
    // tested first, since a negative size would turn into a huge unsigned one.
    RETURN_ERR_IF_NOT(
        hiddenSize > 0 &&
            2 * uint64_t(kind.gates) * uint64_t(hiddenSize) <=
                std::numeric_limits<dim_t>::max(),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        L.opErrMsg(op, strFormat("ONNX %s 'hidden_size' %d is not supported.",
                                 kind.type, hiddenSize)));
    hidden = dim_t(hiddenSize);
    if (kind.flagAttr) {
      // A flag given as another kind of value counts as 0.
      const onnx::AttributeProto *arg = findAttr(dict, kind.flagAttr);
      flag = arg && arg->has_i() && arg->i() != 0;
    }
    const int n = op.input_size();
    // The lower bound also makes the reads of inputs 0, 1 and 2 below valid without a test of
    // their own.
    RETURN_ERR_IF_NOT(
        n >= 3 && n <= kind.maxInputs,
        L.opErrMsg(op, strFormat("ONNX %s should have minimum 3 and maximum "
                                 "%d inputs, but found %d ",
                                 kind.type, kind.maxInputs, n)),
        ErrorValue::ErrorCode::UNKNOWN);
    const int m = op.output_size();
    RETURN_ERR_IF_NOT(
        m >= 1 && m <= kind.maxOutputs,
        L.opErrMsg(op, strFormat("ONNX %s should have minimum 1 and maximum "
                                 "%d outputs, but found %d ",
                                 kind.type, kind.maxOutputs, m)),
        ErrorValue::ErrorCode::UNKNOWN);

    ASSIGN_VALUE_OR_RETURN_ERR(X, getValue(0));
    ASSIGN_VALUE_OR_RETURN_ERR(W, getValue(1));
    ASSIGN_VALUE_OR_RETURN_ERR(R, getValue(2));
    // From here on the inputs are optional. ONNX may leave one out in the middle by giving it an
    // empty name, so the input count alone does not tell whether it is there.
    if (ONNXModelLoader::hasInput(op, 3)) {
      ASSIGN_VALUE_OR_RETURN_ERR(B, getValue(3));
    }
    if (ONNXModelLoader::hasInput(op, 4)) {
      ASSIGN_VALUE_OR_RETURN_ERR(sequenceLens, getValue(4));
    }
    if (ONNXModelLoader::hasInput(op, 5)) {
      ASSIGN_VALUE_OR_RETURN_ERR(initialH, getValue(5));
    }
    if (kind.hasCell && ONNXModelLoader::hasInput(op, 6)) {
      ASSIGN_VALUE_OR_RETURN_ERR(initialC, getValue(6));
    }
    if (kind.hasCell && ONNXModelLoader::hasInput(op, 7)) {
      ASSIGN_VALUE_OR_RETURN_ERR(P, getValue(7));
    }
    // The layout swap and checkShapes index three dims of X, so the rank has to be settled before
    // them.
    RETURN_ERR_IF_NOT(X.dims().size() == 3, ErrorCode::UNKNOWN,
                      L.opErrMsg(op, "ONNX " + type +
                                         " input 'X' should have 3 "
                                         "dimensions!"));
    ASSIGN_VALUE_OR_RETURN_ERR(batchMajor, readLayout());
    if (batchMajor) {
      // The builders take sequence-major operands.
      for (NodeValue *v : {&X, &initialH, &initialC}) {
        // An absent initial state has no node to transpose. The remaining operands stay as they
        // are: W, R, B and P have no batch axis, and sequence_lens has a single dimension.
        if (!v->getNode()) {
          continue;
        }
        RETURN_ERR_IF_NOT(
            v->dims().size() == 3, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
            L.opErrMsg(op, strFormat("ONNX %s input of %zu dims with "
                                     "'layout' 1; 3 are expected.",
                                     kind.type, v->dims().size())));
        *v = swapLeadingAxes(F, *v);
      }
    }
    // Runs after the swap, since it takes dim 0 of X as the steps and dim 1 as the batch.
    return checkShapes();
  }

  /// "layout": 1 when the sequence operands and results are batch-major.
  Expected<bool> readLayout() const {
    const onnx::AttributeProto *arg = findAttr(dict, "layout");
    if (!arg) {
      return false;
    }
    int32_t layout;
    ASSIGN_VALUE_OR_RETURN_ERR(layout, loadIntValue(arg));
    RETURN_ERR_IF_NOT(
        layout == 0 || layout == 1,
        ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        L.opErrMsg(op, strFormat("ONNX %s 'layout' %d is not supported.",
                                 kind.type, layout)));
    return layout == 1;
  }

  /// \p v of 3 dims with its first two swapped: between the batch-major
  /// and the sequence-major (or direction-major) forms.
  NodeValue swapLeadingAxes(Function *F, NodeValue v) const {
    // Swapping two axes is its own inverse, so the same permutation serves the operands on the way
    // in and the states on the way out.
    return F->createTranspose(loadOperatorName(op) + ".layout", v, {1, 0, 2});
  }

  /// The result \p Y, [seq, directions, batch, hidden], in the model's
  /// layout: [batch, seq, directions, hidden] when batch-major.
  NodeValue sequenceResult(Function *F, NodeValue Y) const {
    // A result without a node is passed through. For example, with 5 steps, 2 directions, a batch
    // of 3 and a hidden size of 10, [5, 2, 3, 10] becomes [3, 5, 2, 10].
    if (!batchMajor || !Y.getNode()) {
      return Y;
    }
    return F->createTranspose(loadOperatorName(op) + ".layout", Y,
                              {2, 0, 1, 3});
  }

  /// A state result [directions, batch, hidden] in the model's layout.
  NodeValue stateResult(Function *F, NodeValue S) const {
    // The cell state result of an RNN or GRU has no node, so it must leave here untouched.
    if (!batchMajor || !S.getNode()) {
      return S;
    }
    return swapLeadingAxes(F, S);
  }

  /// The lengths of sequence_lens, one per batch entry in [0, the number
  /// of steps]. The graph is unrolled over them, so they must be known now;
  /// \p lens stays empty when every entry runs the whole sequence.
  Error readSequenceLens() {
    if (!sequenceLens.getNode()) {
      return Error::success();
    }
    const char *type = kind.type;
    auto *C = llvm::dyn_cast<Constant>(sequenceLens.getNode());
    RETURN_ERR_IF_NOT(
        C, ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR,
        L.opErrMsg(op, strFormat("ONNX %s input 'sequence_lens' is not a "
                                 "constant: the recurrence is unrolled while "
                                 "the model loads, so lengths known only when "
                                 "it runs cannot be honoured.",
                                 type) +
                           L.notFoldedNote(op.input(4))));
    const Tensor &T = C->getPayload();
    const ElemKind lensKind = T.getElementType();
    const dim_t steps = X.dims()[0], batch = X.dims()[1];
    // The element count is checked before the loop, which reads one raw element per batch entry.
    RETURN_ERR_IF_NOT(
        (lensKind == ElemKind::Int32ITy || lensKind == ElemKind::Int64ITy) &&
            T.dims().size() == 1 && T.dims()[0] == batch,
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        L.opErrMsg(op, strFormat("ONNX %s input 'sequence_lens' is %s; one "
                                 "int32 length per batch entry, [%u], is "
                                 "expected.",
                                 type, T.getType().toString().c_str(),
                                 unsigned(batch))));
    std::vector<dim_t> read;
    bool whole = true;
    for (dim_t b = 0; b < batch; ++b) {
      // Both kinds are widened to a signed 64-bit value, so that a negative length is still
      // negative when the range is checked and is refused before the cast to dim_t.
      const int64_t len = lensKind == ElemKind::Int32ITy
                              ? int64_t(T.getHandle<int32_t>().raw(b))
                              : T.getHandle<int64_t>().raw(b);
      RETURN_ERR_IF_NOT(
          len >= 0 && len <= int64_t(steps),
          ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
          L.opErrMsg(op, strFormat("ONNX %s input 'sequence_lens' holds %lld "
                                   "for batch entry %u; a length lies in "
                                   "[0, %u], the steps of X.",
                                   type, (long long)len, unsigned(b),
                                   unsigned(steps))));
      read.push_back(dim_t(len));
      whole &= dim_t(len) == steps;
    }
    // With 5 steps, lengths {5, 3} are kept as they are, while {5, 5} leaves lens empty, so the
    // builder gets the same arguments as for a node without sequence_lens.
    if (!whole) {
      lens = std::move(read);
    }
    return Error::success();
  }

  // Expects read() to have filled the operands in sequence-major form and set the hidden size and
  // the number of directions.
  Error checkShapes() {
    llvm::ArrayRef<dim_t> x = X.dims();
    RETURN_ERR_IF_NOT(
        x[0] > 0 && x[1] > 0 && x[2] > 0,
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        L.opErrMsg(op, strFormat("ONNX %s input 'X' holds an empty sequence, "
                                 "batch or input.",
                                 kind.type)));
    // The rows of W and R: one block of hidden rows per gate. The limit on hidden_size in read()
    // keeps this product and its double within dim_t.
    const dim_t nd = numDirections, kH = kind.gates * hidden;
    // X is compared with its own dims, so this call tests nothing but its element type.
    RETURN_IF_ERR(checkOperand(L, op, X, x, "X"));
    RETURN_IF_ERR(checkOperand(L, op, W, {nd, kH, x[2]}, "W"));
    RETURN_IF_ERR(checkOperand(L, op, R, {nd, kH, hidden}, "R"));
    if (B.getNode()) {
      // B stacks the biases of the input weights and those of the recurrence weights, hence twice
      // the rows of W.
      RETURN_IF_ERR(checkOperand(L, op, B, {nd, 2 * kH}, "B"));
    }
    if (initialH.getNode()) {
      RETURN_IF_ERR(
          checkOperand(L, op, initialH, {nd, x[1], hidden}, "initial_h"));
    }
    if (initialC.getNode()) {
      RETURN_IF_ERR(
          checkOperand(L, op, initialC, {nd, x[1], hidden}, "initial_c"));
    }
    if (P.getNode()) {
      RETURN_IF_ERR(checkOperand(L, op, P, {nd, 3 * hidden}, "P"));
    }
    RETURN_IF_ERR(readSequenceLens());
    // The states of every step, and the gates of one, must be tensors.
    RETURN_IF_ERR(L.resultType(op, ElemKind::FloatTy, {x[0], nd, x[1], hidden})
                      .takeError());
    RETURN_IF_ERR(
        L.resultType(op, ElemKind::FloatTy, {x[1], 2 * kH}).takeError());
    return Error::success();
  }

  ONNXModelLoader &L;
  const onnx::NodeProto &op;
  ArgumentMap &dict;
  const RecurrentKind &kind;
  RnnDirection direction{RnnDirection::Forward};
  unsigned numDirections{1};
  // One group of functions per direction, each group in the order of the row's defaults.
  std::vector<RnnActivation> activations;
  dim_t hidden{0};
  bool flag{false};
  bool batchMajor{false};
  // A value without a node is an optional input that the model leaves out. After read(), X and the
  // initial states are sequence-major whatever the model's layout.
  NodeValue X, W, R, B, initialH, initialC, P, sequenceLens;
  /// Every batch entry's sequence length; empty when all run every step.
  std::vector<dim_t> lens;
};
} // namespace

namespace {
// Any type other than the first two gives the LSTM row, so the caller must pass one of the three
// operator types. The reference returned is to the row itself, as the later address comparison
// needs.
const RecurrentKind &kindOf(llvm::StringRef type) {
  if (type == "RNN") {
    return rnnKind();
  }
  if (type == "GRU") {
    return gruKind();
  }
  return lstmKind();
}
} // namespace

Error ONNXModelLoader::loadRecurrentOperator(const onnx::NodeProto &op,
                                             ArgumentMap &dict) {
  const RecurrentKind &kind = kindOf(op.op_type());
  const std::string name = loadOperatorName(op);
  RecurrentLoad load(*this, op, dict, kind);
  RETURN_IF_ERR(load.read(function_, [&](int i) {
    return getNodeValueByName(op.input(i));
  }));

  // With exported states the states are inputs of the model that every run
  // overwrites with its final states.
  Placeholder *stateH = nullptr, *stateC = nullptr;
  if (onnxExportRnnStatesOpt) {
    // In the model's layout; load.X is sequence-major by now.
    const dim_t batch = load.X.dims()[1];
    TypeRef stateTy;
    // The type takes its element kind from X. For a forward node with a batch of 3 and a hidden
    // size of 10 it is [1, 3, 10], or [3, 1, 10] when batch-major.
    ASSIGN_VALUE_OR_RETURN_ERR(
        stateTy,
        resultType(op, load.X.getType(),
                   load.batchMajor
                       ? std::vector<dim_t>{batch, load.numDirections,
                                            load.hidden}
                       : std::vector<dim_t>{load.numDirections, batch,
                                            load.hidden}));
    for (Placeholder **state : {&stateH, &stateC}) {
      // Without a cell state stateC stays null, and the code below takes that as the sign to skip
      // it.
      if (state == &stateC && !kind.hasCell) {
        continue;
      }
      const std::string stateName =
          name + (state == &stateH ? ".Y_h" : ".Y_c");
      ASSIGN_VALUE_OR_RETURN_ERR(
          *state, createAndRegisterPlaceholder(stateName, stateTy,
                                               /* isStatic */ false,
                                               /* isTrainable */ false, "*"));
      inputPlaceholders_.try_emplace(stateName, *state);
    }
    // The placeholder takes the place of the model's own initial state, so an initial_h given by
    // the node is checked by read() but does not reach the builder.
    load.initialH = stateH->getOutput();
    if (stateC) {
      load.initialC = stateC->getOutput();
    }
    // read() has swapped its operands already, before these placeholders existed, so they need a
    // swap of their own to reach the form the builders take.
    if (load.batchMajor) {
      load.initialH = load.swapLeadingAxes(function_, load.initialH);
      if (stateC) {
        load.initialC = load.swapLeadingAxes(function_, load.initialC);
      }
    }
  }

  NodeValue Y, Yh, Yc;
  // The builders differ in their arguments: the RNN has no flag, and the LSTM adds the initial
  // cell state, P and a third result. Yc stays without a node for the other two.
  if (&kind == &rnnKind()) {
    function_->createOnnxRNN(name, load.X, load.W, load.R, load.B,
                             load.initialH, Y, Yh, load.hidden, load.direction,
                             load.activations, load.lens);
  } else if (&kind == &gruKind()) {
    function_->createOnnxGRU(name, load.X, load.W, load.R, load.B,
                             load.initialH, Y, Yh, load.hidden, load.direction,
                             load.activations, load.flag, load.lens);
  } else {
    function_->createOnnxLSTM(name, load.X, load.W, load.R, load.B,
                              load.initialH, load.initialC, load.P, Y, Yh, Yc,
                              load.hidden, load.direction, load.activations,
                              load.flag, load.lens);
  }
  // This has to come before the Saves, because the state placeholders have the model's layout and
  // not that of the builders.
  Y = load.sequenceResult(function_, Y);
  Yh = load.stateResult(function_, Yh);
  Yc = load.stateResult(function_, Yc);
  if (stateH) {
    // Writes the final state into the placeholder the recurrence started from, which is how one
    // run hands its state to the next.
    function_->createSave(name + ".Y_h.save", Yh, stateH);
  }
  if (stateC) {
    function_->createSave(name + ".Y_c.save", Yc, stateC);
  }
  // read() has limited the output count to the row's maximum, so the resize drops trailing results
  // and does not add empty ones.
  std::vector<NodeValue> results{Y, Yh, Yc};
  results.resize(size_t(op.output_size()));
  RETURN_IF_ERR(assignNodeOutputs(op, results));
  return Error::success();
}

Error ONNXModelLoader::loadRNN(const onnx::NodeProto &op, ArgumentMap &dict) {
  return loadRecurrentOperator(op, dict);
}
Error ONNXModelLoader::loadGRU(const onnx::NodeProto &op, ArgumentMap &dict) {
  return loadRecurrentOperator(op, dict);
}
Error ONNXModelLoader::loadLSTM(const onnx::NodeProto &op, ArgumentMap &dict) {
  return loadRecurrentOperator(op, dict);
}

} // namespace tarq
