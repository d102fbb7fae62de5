// Buffer sharing and the IR optimizer keep what every read sees: after
// them, each operand that an instruction reads holds, element for element,
// what the same writer wrote there in the program as written, whether the
// read goes to the buffer directly or through views, and every weight ends
// with the same contents. The check follows the writers of each element of
// each buffer (copies pass their source's writers on) and knows nothing of
// how sharing decides.

#include "IROptimizerTestUtils.h"

#include "tarq/IR/IRUtils.h"
#include "tarq/Optimizer/IROptimizer/IROptimizer.h"

#include "llvm/ADT/DenseMap.h"

#include <functional>
#include <map>
#include <random>
#include <ostream>
#include <sstream>

using namespace tarq;
using namespace tarq::test;

namespace {

/// Who wrote one element: the writer's name, its operand and the element's
/// index in that operand. Initial contents of a weight name the weight
/// ("=" in front); allocations start "uninitialized" and end "released".
struct Writer {
  std::string name;
  unsigned operand{0};
  uint64_t element{0};
  bool operator==(const Writer &o) const {
    return name == o.name && operand == o.operand && element == o.element;
  }
  bool operator!=(const Writer &o) const { return !(*this == o); }
};

using Writers = std::vector<Writer>;

/// What the reads of a program see and what its weights hold at the end.
struct Trace {
  /// By reader name and operand index.
  std::map<std::pair<std::string, unsigned>, Writers> reads;
  std::map<std::string, Writers> weights;
};

/// Calls \p fn with the row-major index of every element of a slice of
/// dims \p slice and that of the same element in a tensor of dims \p big
/// that holds the slice at \p offsets.
void forEachSliceElement(llvm::ArrayRef<dim_t> slice,
                         llvm::ArrayRef<dim_t> big,
                         llvm::ArrayRef<unsigned> offsets,
                         const std::function<void(uint64_t, uint64_t)> &fn) {
  uint64_t count = 1;
  for (dim_t d : slice) {
    count *= d;
  }
  for (uint64_t e = 0; e < count; ++e) {
    uint64_t rest = e, at = 0, stride = 1;
    for (size_t d = slice.size(); d-- > 0;) {
      at += (rest % slice[d] + offsets[d]) * stride;
      rest /= slice[d];
      stride *= big[d];
    }
    fn(e, at);
  }
}

Trace traceReads(const IRFunction &F) {
  llvm::DenseMap<const Value *, Writers> memory;
  for (const WeightVar *W : F.getWeights()) {
    Writers &cells = memory[W];
    for (uint64_t e = 0, n = W->getType()->size(); e < n; ++e) {
      cells.push_back({"=" + W->getName().str(), 0, e});
    }
  }
  // The elements of the origin that an operand covers.
  auto cellsOf = [&](const Value *V) {
    const Value *origin = getOrigin(V);
    Writers &cells = memory[origin];
    const uint64_t first = getOriginOffset(V);
    const uint64_t count = V->getType()->size();
    EXPECT_LE(first + count, cells.size()) << V->getName().str();
    return std::make_pair(&cells, first);
  };

  Trace trace;
  for (const Instruction &I : F.getInstrs()) {
    if (llvm::isa<AllocActivationInst>(&I)) {
      memory[&I].assign(I.getType()->size(), {"uninitialized"});
      continue;
    }
    if (auto *D = llvm::dyn_cast<DeallocActivationInst>(&I)) {
      Writers &cells = memory[getOrigin(D->getSrc())];
      cells.assign(cells.size(), {"released"});
      continue;
    }
    if (llvm::isa<TensorViewInst>(&I)) {
      continue;
    }
    const std::string name = I.getName().str();
    std::vector<Writers> seen(I.getNumOperands());
    for (unsigned idx = 0; idx < I.getNumOperands(); ++idx) {
      auto [value, kind] = I.getOperand(idx);
      if (kind == OperandKind::Out) {
        continue;
      }
      auto [cells, first] = cellsOf(value);
      const uint64_t count = value->getType()->size();
      for (uint64_t e = 0; e < count && first + e < cells->size(); ++e) {
        seen[idx].push_back((*cells)[first + e]);
      }
      trace.reads[{name, idx}] = seen[idx];
    }
    // Copies, extractions and insertions move values: the writers of what
    // they move stay the writers.
    if (auto *extract = llvm::dyn_cast<ExtractTensorInst>(&I)) {
      auto [cells, first] = cellsOf(extract->getDest());
      forEachSliceElement(extract->getDest()->dims(), extract->getSrc()->dims(),
                          extract->getOffsets(), [&](uint64_t e, uint64_t at) {
                            (*cells)[first + e] = seen[1][at];
                          });
      continue;
    }
    if (auto *insert = llvm::dyn_cast<InsertTensorInst>(&I)) {
      auto [cells, first] = cellsOf(insert->getDest());
      forEachSliceElement(insert->getSrc()->dims(), insert->getDest()->dims(),
                          insert->getOffsets(), [&](uint64_t e, uint64_t at) {
                            (*cells)[first + at] = seen[1][e];
                          });
      continue;
    }
    const bool isCopy = llvm::isa<CopyInst>(&I);
    for (unsigned idx = 0; idx < I.getNumOperands(); ++idx) {
      auto [value, kind] = I.getOperand(idx);
      if (kind == OperandKind::In) {
        continue;
      }
      auto [cells, first] = cellsOf(value);
      const uint64_t count = value->getType()->size();
      for (uint64_t e = 0; e < count && first + e < cells->size(); ++e) {
        (*cells)[first + e] = isCopy ? seen[1][e] : Writer{name, idx, e};
      }
    }
  }
  for (const WeightVar *W : F.getWeights()) {
    trace.weights[W->getName().str()] = memory[W];
  }
  return trace;
}

std::string describe(const Writer &w) {
  return w.name + "[" + std::to_string(w.operand) + "][" +
         std::to_string(w.element) + "]";
}

/// The first difference between what a read or a weight holds before and
/// after, or "" when every read that is still there and every weight agree.
std::string firstDifference(const Trace &before, const Trace &after) {
  auto compare = [](const std::string &what, const Writers &want,
                    const Writers &got) -> std::string {
    for (size_t e = 0; e < want.size() && e < got.size(); ++e) {
      if (want[e] != got[e]) {
        return what + " element " + std::to_string(e) + " holds " +
               describe(got[e]) + " instead of " + describe(want[e]);
      }
    }
    return want.size() == got.size() ? "" : what + " changed its size";
  };
  for (const auto &[reader, want] : before.reads) {
    auto it = after.reads.find(reader);
    if (it == after.reads.end()) {
      continue;
    }
    std::string diff = compare(reader.first + " operand " +
                                   std::to_string(reader.second),
                               want, it->second);
    if (!diff.empty()) {
      return diff;
    }
  }
  for (const auto &[weight, want] : before.weights) {
    auto it = after.weights.find(weight);
    if (it == after.weights.end()) {
      return "weight " + weight + " is gone";
    }
    std::string diff = compare("weight " + weight, want, it->second);
    if (!diff.empty()) {
      return diff;
    }
  }
  return "";
}

/// The values a program computes on: float, float with a profile of every
/// value right after its writer (as the profiling compilation puts one
/// after every node), or i8, where each result of a unary kind takes the
/// next of three pairs of quantization parameters.
enum class Flavour { Plain, Profiled, Quantized };

void PrintTo(Flavour f, std::ostream *os) {
  *os << (f == Flavour::Plain      ? "Plain"
          : f == Flavour::Profiled ? "Profiled"
                                   : "Quantized");
}

/// A program with helpers for the shapes the cases use.
struct Program : IRProgram {
  explicit Program(Flavour flavour) : flavour(flavour) {}

  /// The type of the weights and buffers made by shape.
  TypeRef valueType(std::vector<dim_t> dims) {
    return flavour == Flavour::Quantized ? qty(dims, 0.5f, 3) : ty(dims);
  }
  WeightVar *mutableWeight(llvm::StringRef name, std::vector<dim_t> dims) {
    return IRProgram::mutableWeight(name, valueType(dims));
  }
  AllocActivationInst *alloc(llvm::StringRef name, std::vector<dim_t> dims) {
    return IRProgram::alloc(name, valueType(dims));
  }
  /// A view of \p src's element type.
  TensorViewInst *view(llvm::StringRef name, Value *src,
                       std::vector<dim_t> dims,
                       std::vector<unsigned> offsets = {}) {
    if (offsets.empty()) {
      offsets.assign(src->getType()->getNumDims(), 0);
    }
    return B_->createTensorViewInst(
        name, src, M_.uniqueTypeWithNewShape(src->getType(), dims), offsets);
  }
  /// The type of a unary kind's result of \p src.
  TypeRef resultType(Value *src) {
    if (flavour != Flavour::Quantized) {
      return src->getType();
    }
    static const std::pair<float, int32_t> params[] = {
        {0.5f, 3}, {0.25f, -7}, {0.125f, 0}};
    const auto [scale, offset] = params[results++ % 3];
    return qty(src->dims().vec(), scale, offset);
  }

  /// \p v, with a profile read of it when profiling.
  Value *profiled(Value *v) {
    if (flavour == Flavour::Profiled) {
      const std::string name = v->getName().str();
      B_->createQuantizationProfileInst(
          "QP_" + name, v, IRProgram::mutableWeight("histogram_" + name, {10}),
          IRProgram::mutableWeight("CI_" + name, {2}));
    }
    return v;
  }
  /// The result of a unary kind \p kind of \p src in a new buffer.
  Value *unary(llvm::StringRef kind, llvm::StringRef name, Value *src) {
    AllocActivationInst *dest =
        B_->createAllocActivationInst(name.str() + "_res", resultType(src));
    allocs.push_back(dest);
    if (kind == "sigmoid") {
      B_->createSigmoidInst(name, dest, src);
    } else if (kind == "tanh") {
      B_->createTanhInst(name, dest, src);
    } else {
      B_->createReluInst(name, dest, src);
    }
    return profiled(dest);
  }
  Value *mul(llvm::StringRef name, Value *lhs, Value *rhs) {
    AllocActivationInst *dest =
        B_->createAllocActivationInst(name.str() + "_res", lhs->getType());
    allocs.push_back(dest);
    B_->createElementMulInst(name, dest, lhs, rhs);
    return profiled(dest);
  }
  Value *add(llvm::StringRef name, Value *lhs, Value *rhs) {
    AllocActivationInst *dest =
        B_->createAllocActivationInst(name.str() + "_res", lhs->getType());
    allocs.push_back(dest);
    B_->createElementAddInst(name, dest, lhs, rhs);
    return profiled(dest);
  }
  /// A reshape as the IR generation writes it: a view of \p src with the
  /// new shape copied into a buffer of its own.
  Value *reshape(llvm::StringRef name, Value *src, std::vector<dim_t> dims) {
    Value *v = view(name.str() + "_view", src, dims);
    AllocActivationInst *dest =
        B_->createAllocActivationInst(name.str() + "_res", v->getType());
    allocs.push_back(dest);
    B_->createCopyInst(name.str() + "_copy", dest, v);
    return profiled(dest);
  }
  /// Copies \p v into the output weight \p out (through a view when the
  /// shapes differ) and releases every buffer.
  void save(llvm::StringRef name, WeightVar *out, Value *v) {
    Value *src = v->getType()->isEqual(*out->getType())
                     ? v
                     : view(name.str() + "_view", v, out->dims().vec());
    B_->createCopyInst(name, out, src);
  }
  void releaseAll() {
    for (AllocActivationInst *A : allocs) {
      dealloc(A);
    }
  }

  Flavour flavour;
  unsigned results{0};
  std::vector<AllocActivationInst *> allocs;
};

/// The IR optimizer's entry points that a case goes through.
enum class Optimizer { ShareBuffers, Pipeline };

void PrintTo(Optimizer opt, std::ostream *os) {
  *os << (opt == Optimizer::ShareBuffers ? "ShareBuffers" : "Pipeline");
}

/// Runs \p opt on \p P's function; the empty string when every read still
/// sees its writer and every operand that is still there keeps its type
/// (its shape and quantization parameters, whatever buffer it lives in),
/// else the first that does not.
std::string optimizeAndCompare(Program &P, Optimizer opt) {
  P.releaseAll();
  if (ERR_TO_BOOL(P.F_.verifyOrError())) {
    return "the program as written does not verify";
  }
  const auto typesBefore = operandTypes(P.F_);
  Trace before = traceReads(P.F_);
  if (opt == Optimizer::ShareBuffers) {
    shareBuffers(P.F_);
  } else {
    optimize(P.F_, /*shouldShareBuffers=*/true);
  }
  if (ERR_TO_BOOL(P.F_.verifyOrError())) {
    return "the optimized program does not verify";
  }
  for (const auto &[operand, type] : operandTypes(P.F_)) {
    auto it = typesBefore.find(operand);
    if (it != typesBefore.end() && !it->second->isEqual(*type)) {
      return operand.first + " operand " + std::to_string(operand.second) +
             " is " + type->toString() + " instead of " +
             it->second->toString();
    }
  }
  return firstDifference(before, traceReads(P.F_));
}

struct ReadersCase {
  std::string name;
  /// Why the case matters.
  std::string why;
  std::function<void(Program &)> build;
};

const ReadersCase readersCases[] = {
    {"SqueezeExciteSiLU",
     "the value that a sigmoid reads is reshaped (a view copied out) for "
     "the product with the sigmoid: the sigmoid must not run in place in "
     "the buffer that the shared copy of the reshape still reads",
     [](Program &P) {
       WeightVar *in = P.mutableWeight("in", {1, 2});
       WeightVar *out = P.mutableWeight("out", {1, 1, 2});
       Value *c = P.unary("relu", "conv", in);
       Value *x = P.reshape("x", c, {1, 1, 1, 2});
       Value *s = P.unary("sigmoid", "sig", c);
       Value *y = P.reshape("y", s, {1, 1, 1, 2});
       // The next layer does not work in place.
       P.B_->createBatchedReduceAddInst("next", out, P.mul("silu", x, y), 0);
     }},
    {"DirectAndViewReadAfterInPlaceConsumer",
     "a value read directly by a tanh and then, after a sigmoid that could "
     "run in place in it, through a view",
     [](Program &P) {
       WeightVar *in = P.mutableWeight("in", {2, 3});
       WeightVar *out = P.mutableWeight("out", {2, 3});
       Value *a = P.unary("relu", "a", in);
       Value *t = P.unary("tanh", "t", a);
       Value *s = P.unary("sigmoid", "s", a);
       Value *flat = P.view("a_flat", a, {6});
       Value *m = P.mul("m", P.view("s_flat", s, {6}), flat);
       P.save("save", out, P.add("sum", m, P.view("t_flat", t, {6})));
     }},
    {"ViewOfAViewCopiedOutBeforeAnInPlaceConsumer",
     "a copy out of a view of a view of a value, the value then consumed "
     "by an in-place kind, the copy read last",
     [](Program &P) {
       WeightVar *in = P.mutableWeight("in", {6});
       WeightVar *out = P.mutableWeight("out", {6});
       Value *a = P.unary("relu", "a", in);
       Value *v1 = P.view("v1", a, {2, 3});
       Value *v2 = P.view("v2", v1, {3, 2});
       AllocActivationInst *b = P.alloc("b", {3, 2});
       P.allocs.push_back(b);
       P.B_->createCopyInst("copy", b, v2);
       P.profiled(b);
       Value *s = P.unary("sigmoid", "s", a);
       P.save("save", out, P.mul("m", P.view("b_flat", b, {6}), s));
     }},
    {"SeveralConsumersAndTwoCopies",
     "two copies of one value and three consumers, the last consumer an "
     "in-place product of both copies",
     [](Program &P) {
       WeightVar *in = P.mutableWeight("in", {4});
       WeightVar *out = P.mutableWeight("out", {4});
       Value *a = P.unary("relu", "a", in);
       Value *x = P.reshape("x", a, {2, 2});
       Value *t = P.unary("tanh", "t", a);
       Value *y = P.reshape("y", t, {2, 2});
       Value *s = P.unary("sigmoid", "s", a);
       Value *z = P.reshape("z", s, {2, 2});
       P.save("save", out, P.mul("m2", P.mul("m1", x, y), z));
     }},
    {"CopyOfACopyOfAnInPlaceInput",
     "a chain of copies of a value that a later sigmoid consumes",
     [](Program &P) {
       WeightVar *in = P.mutableWeight("in", {4});
       WeightVar *out = P.mutableWeight("out", {4});
       Value *a = P.unary("relu", "a", in);
       Value *x = P.reshape("x", a, {2, 2});
       Value *x2 = P.reshape("x2", x, {4});
       Value *s = P.unary("sigmoid", "s", a);
       P.save("save", out, P.mul("m", x2, s));
     }},
    {"OutputWeightTakesACopiedValue",
     "a value copied into the output weight and a sigmoid of it multiplied "
     "into the output in place",
     [](Program &P) {
       WeightVar *in = P.mutableWeight("in", {2});
       WeightVar *out = P.mutableWeight("out", {2});
       Value *a = P.unary("relu", "a", in);
       P.B_->createCopyInst("keep", out, a);
       Value *s = P.unary("sigmoid", "s", a);
       P.B_->createElementMulInst("scale", out, out, s);
     }},
    {"ViewMadeBeforeAWholeRewriteIsReadAfterIt",
     "a view of a buffer that stands in the buffer's first value and is "
     "read after an in-place rewrite: taking over the first value must not "
     "point the view elsewhere",
     [](Program &P) {
       WeightVar *in = P.mutableWeight("in", {2, 3});
       WeightVar *out = P.mutableWeight("out", {3});
       AllocActivationInst *x = P.alloc("x", {2, 3});
       P.allocs.push_back(x);
       P.B_->createCopyInst("copy", x, in);
       Value *v = P.view("x_flat", x, {6});
       P.B_->createElementAddInst("rewrite", x, x, in);
       P.B_->createBatchedReduceAddInst("reduce", out,
                                        P.view("x_rows", v, {2, 3}), 0);
     }},
    {"ViewWithAnOffsetMadeBeforeItsBufferIsWritten",
     "the upper half of a buffer, viewed before the buffer is written and "
     "read after a tanh that works in place: the read keeps its half",
     [](Program &P) {
       WeightVar *in = P.mutableWeight("in", {6});
       WeightVar *out = P.mutableWeight("out", {3});
       Value *r = P.unary("relu", "r", in);
       AllocActivationInst *a = P.alloc("a", {6});
       P.allocs.push_back(a);
       Value *hi = P.view("hi", a, {3}, {3});
       P.B_->createTanhInst("tanh", a, r);
       P.profiled(a);
       P.B_->createReluInst("last", out, hi);
     }},
    {"ReadThroughAViewAndWholeWriteInOneInstruction",
     "an output read through a view and written whole by one instruction, "
     "after a copy into it that could take over the copied buffer",
     [](Program &P) {
       WeightVar *in = P.mutableWeight("in", {6});
       WeightVar *out = P.mutableWeight("out", {6});
       Value *a = P.unary("relu", "a", in);
       P.B_->createCopyInst("park", out, a);
       Value *t = P.unary("tanh", "t", a);
       P.B_->createElementAddInst("again", out, P.view("out_view", out, {6}),
                                  t);
     }},
    {"WholeWriteThroughAViewOfATakenOverWeight",
     "an output written whole through a view of another shape, then "
     "reshaped into a buffer whose earlier value is a product: the buffer "
     "that takes the output over needs no copy of its old contents",
     [](Program &P) {
       WeightVar *in = P.mutableWeight("in", {2, 3});
       WeightVar *out0 = P.mutableWeight("out0", {6});
       WeightVar *out1 = P.mutableWeight("out1", {2, 3});
       Value *n0 = P.mul("n0", in, in);
       Value *n1 = P.add("n1", in, n0);
       P.B_->createCopyInst("n2", out1, n0);
       Value *n3 = P.reshape("n3", out1, {6});
       P.B_->createCopyInst("n4", out1, n1);
       P.unary("sigmoid", "n8", n3);
       P.add("n9", out1, n1);
       P.save("save0", out0, out1);
     }},
    {"UserOfAViewOfAViewAndOfItsSource",
     "an instruction that reads a view of a view of a view and the first "
     "of these views: every view stands before its users",
     [](Program &P) {
       WeightVar *in = P.mutableWeight("in", {2, 3});
       WeightVar *out = P.mutableWeight("out", {6});
       Value *v0 = P.view("v0", in, {6});
       Value *v1 = P.view("v1", v0, {2, 3});
       Value *v2 = P.view("v2", v1, {6});
       P.save("save", out, P.add("sum", v2, v0));
     }},
    {"ExtractedSliceRewrittenInPlace",
     "a slice extracted from the input and then changed in place: reading "
     "the slice in place would change the input",
     [](Program &P) {
       WeightVar *in = P.mutableWeight("in", {6});
       WeightVar *out = P.mutableWeight("out", {3});
       AllocActivationInst *e = P.alloc("e", {3});
       P.allocs.push_back(e);
       P.B_->createExtractTensorInst("extract", e, in, {3});
       P.B_->createElementAddInst("double", e, e, e);
       P.B_->createReluInst("last", out, e);
     }},
    {"ExtractionFromAViewOfABufferRewrittenLater",
     "a slice extracted through a view of a buffer that is written again "
     "afterwards: the slice keeps the first value",
     [](Program &P) {
       WeightVar *in = P.mutableWeight("in", {2, 3});
       WeightVar *out0 = P.mutableWeight("out0", {3});
       WeightVar *out1 = P.mutableWeight("out1", {2, 3});
       Value *a = P.unary("sigmoid", "a", in);
       AllocActivationInst *e = P.alloc("e", {3});
       P.allocs.push_back(e);
       P.B_->createExtractTensorInst("extract", e, P.view("a_flat", a, {6}),
                                     {3});
       P.B_->createElementAddInst("rewrite", a, a, in);
       P.B_->createReluInst("last", out0, e);
       P.save("save", out1, a);
     }},
    {"InsertedSliceWhoseInputIsRewrittenBeforeTheInsertion",
     "a slice computed from a buffer that is written again before the "
     "slice is inserted: its writer cannot move down to the insertion",
     [](Program &P) {
       WeightVar *in = P.mutableWeight("in", {2, 3});
       WeightVar *out0 = P.mutableWeight("out0", {6});
       WeightVar *out1 = P.mutableWeight("out1", {2, 3});
       Value *a = P.unary("sigmoid", "a", in);
       AllocActivationInst *x = P.alloc("x", {3});
       P.allocs.push_back(x);
       P.B_->createReluInst("half", x, P.view("a_half", a, {3}, {1, 0}));
       P.B_->createElementAddInst("rewrite", a, a, in);
       AllocActivationInst *big = P.alloc("big", {6});
       P.allocs.push_back(big);
       P.B_->createSplatInst("fill", big, 0.5f);
       P.B_->createInsertTensorInst("insert", big, x, {3}, 1, 0);
       P.save("save0", out0, big);
       P.save("save1", out1, a);
     }},
};

void PrintTo(const ReadersCase &c, std::ostream *os) { *os << c.name; }

using ReadersParam = std::tuple<ReadersCase, Flavour, Optimizer>;

const Flavour flavours[] = {Flavour::Plain, Flavour::Profiled,
                            Flavour::Quantized};

std::string flavourName(Flavour f) {
  std::ostringstream os;
  PrintTo(f, &os);
  return os.str();
}

class ShareBuffersReaders : public ::testing::TestWithParam<ReadersParam> {};

TEST_P(ShareBuffersReaders, EveryReadSeesItsWriter) {
  const auto &[c, flavour, opt] = GetParam();
  SCOPED_TRACE(c.why);
  Program P(flavour);
  c.build(P);
  std::string text = P.code();
  EXPECT_EQ(optimizeAndCompare(P, opt), "") << text << "\nafter:\n"
                                            << P.code();
}

std::string readersName(const ::testing::TestParamInfo<ReadersParam> &info) {
  const auto &[c, flavour, opt] = info.param;
  return c.name + "_" + flavourName(flavour) +
         (opt == Optimizer::ShareBuffers ? "_ShareBuffers" : "_Pipeline");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShareBuffersReaders,
    ::testing::Combine(::testing::ValuesIn(readersCases),
                       ::testing::ValuesIn(flavours),
                       ::testing::Values(Optimizer::ShareBuffers,
                                         Optimizer::Pipeline)),
    readersName);

/// A program drawn from \p seed over values of six elements in two shapes
/// and halves of them: element-wise kinds, reshapes (views, and views
/// copied out), views of halves, halves written into the two halves of a
/// new buffer, extractions and insertions, products and sums into new
/// buffers or in place, and a value parked in an output; it ends with
/// copies into both outputs.
void buildDrawn(Program &P, unsigned seed) {
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  auto size = [](Value *v) { return v->getType()->size(); };
  // The shape of six elements that \p v does not have.
  auto otherShape = [](Value *v) {
    return v->getType()->getNumDims() == 1 ? std::vector<dim_t>{2, 3}
                                           : std::vector<dim_t>{6};
  };
  // The offsets of half \p h of a value of six elements.
  auto halfAt = [](Value *v, unsigned h) {
    return v->getType()->getNumDims() == 1 ? std::vector<unsigned>{3 * h}
                                           : std::vector<unsigned>{h, 0};
  };
  std::vector<Value *> pool{P.mutableWeight("in", {2, 3})};
  WeightVar *outs[2] = {P.mutableWeight("out0", {6}),
                        P.mutableWeight("out1", {2, 3})};
  // Some value of the pool with \p n elements, or null.
  auto some = [&](uint64_t n) -> Value * {
    std::vector<Value *> fit;
    for (Value *v : pool) {
      if (size(v) == n) {
        fit.push_back(v);
      }
    }
    return fit.empty() ? nullptr : fit[pick(fit.size())];
  };
  // \p b seen with \p a's type.
  auto like = [&](Value *a, Value *b, const std::string &name) {
    return b->getType()->isEqual(*a->getType())
               ? b
               : P.view(name, b, a->dims().vec());
  };
  const unsigned steps = 4 + rng() % 10;
  for (unsigned k = 0; k < steps; ++k) {
    const std::string name = "n" + std::to_string(k);
    Value *a = pool[pick(pool.size())];
    const bool whole = size(a) == 6;
    switch (pick(11)) {
    case 0: {
      static const char *kinds[] = {"relu", "sigmoid", "tanh"};
      pool.push_back(P.unary(kinds[pick(3)], name, a));
      break;
    }
    case 1:
      if (whole) {
        pool.push_back(P.view(name, a, otherShape(a)));
      }
      break;
    case 2:
      if (whole) {
        pool.push_back(P.reshape(name, a, otherShape(a)));
      }
      break;
    case 3:
      if (whole) {
        pool.push_back(P.view(name, a, {3}, halfAt(a, pick(2))));
      }
      break;
    case 4: {
      // Both halves of a new buffer written by element-wise kinds.
      Value *lo = some(3), *hi = some(3);
      if (!lo || !hi) {
        break;
      }
      AllocActivationInst *dest = P.alloc(name + "_res", {6});
      P.allocs.push_back(dest);
      P.B_->createTanhInst(name + "_lo", P.view(name + "_lov", dest, {3}, {0}),
                           like(lo, lo, name));
      P.B_->createReluInst(name + "_hi", P.view(name + "_hiv", dest, {3}, {3}),
                           hi);
      pool.push_back(P.profiled(dest));
      break;
    }
    case 5:
      if (whole && a->getType()->getNumDims() == 1) {
        AllocActivationInst *dest = P.alloc(name + "_res", {3});
        P.allocs.push_back(dest);
        P.B_->createExtractTensorInst(name, dest, a, {3 * unsigned(pick(2))});
        pool.push_back(P.profiled(dest));
      }
      break;
    case 6:
      if (!whole) {
        AllocActivationInst *dest = P.alloc(name + "_res", {6});
        P.allocs.push_back(dest);
        P.B_->createSplatInst(name + "_fill", dest, 0.5f);
        P.B_->createInsertTensorInst(name, dest, a, {3 * unsigned(pick(2))}, 1,
                                     0);
        pool.push_back(P.profiled(dest));
      }
      break;
    case 7:
      // Parked in an output, which the end overwrites.
      if (whole) {
        WeightVar *out = outs[pick(2)];
        P.B_->createCopyInst(name, out, like(out, a, name + "_view"));
        pool.push_back(out);
      }
      break;
    case 8:
      // In place into a buffer of the program (not the input).
      if (getAllocationOrigin(a)) {
        Value *b = some(size(a));
        P.B_->createElementAddInst(name, a, a, like(a, b, name + "_rhs"));
        P.profiled(a);
      }
      break;
    default: {
      Value *b = like(a, some(size(a)), name + "_rhs");
      pool.push_back(pick(2) ? P.mul(name, a, b) : P.add(name, a, b));
      break;
    }
    }
  }
  for (unsigned o = 0; o < 2; ++o) {
    Value *v = some(6);
    P.save("save" + std::to_string(o), outs[o], v);
  }
}

class ShareBuffersDrawnPrograms
    : public ::testing::TestWithParam<std::tuple<Flavour, Optimizer>> {};

TEST_P(ShareBuffersDrawnPrograms, EveryReadSeesItsWriter) {
  const auto &[flavour, opt] = GetParam();
  unsigned retyped = 0;
  for (unsigned seed = 0; seed < 3000; ++seed) {
    Program P(flavour);
    buildDrawn(P, seed);
    std::string text = P.code();
    std::string diff = optimizeAndCompare(P, opt);
    ASSERT_EQ(diff, "") << "seed " << seed << "\n"
                        << text << "\nafter:\n"
                        << P.code();
    retyped += countWritesOverInputsOfOtherParams(P.F_) != 0;
  }
  // The i8 programs do write results over inputs of other parameters.
  if (flavour == Flavour::Quantized) {
    EXPECT_GT(retyped, 50u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, ShareBuffersDrawnPrograms,
    ::testing::Combine(::testing::ValuesIn(flavours),
                       ::testing::Values(Optimizer::ShareBuffers,
                                         Optimizer::Pipeline)),
    [](const ::testing::TestParamInfo<std::tuple<Flavour, Optimizer>> &info) {
      return flavourName(std::get<0>(info.param)) +
             (std::get<1>(info.param) == Optimizer::ShareBuffers
                  ? "_ShareBuffers"
                  : "_Pipeline");
    });

} // namespace
