/*
 * Holds the function runner that the ONNX tests share, a small node-by-node evaluator that can
 * serve as one, and the comparison of a model's outputs with stored references. A comparison run
 * loads the model, allocates a tensor for each placeholder, fills the inputs from a file, calls
 * the runner, then checks each reference tensor against the output of the same name. The evaluator
 * works backwards from the Save nodes: it computes what a Save reads by first evaluating that
 * node's inputs, and keeps each result so shared values are computed once. Failures travel as
 * Error values, except that reading or writing an element of an unhandled kind aborts.
 */
#include "ONNXReferenceRunner.h"

#include "tarq/Graph/Nodes.h"
#include "tarq/Importer/ONNXModelLoader.h"

#include "llvm/ADT/DenseMap.h"

#include "glog/logging.h"

#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace tarq {
namespace onnx_test {

// The runner lives in a function-local static, so it exists from the first call on, whatever the
// order of static initialization. It starts empty and is returned by mutable reference: assigning
// to the result installs a runner, and callers test it for emptiness before calling it.
FunctionRunner &referenceRunner() {
  static FunctionRunner runner;
  return runner;
}

namespace {

//===----------------------------------------------------------------------===//
// Element access across kinds
//===----------------------------------------------------------------------===//

/// Element \p i of \p T; long double holds every int64 exactly.
long double get(const Tensor &T, size_t i) {
  // Quantized elements come back as their stored codes, with no scale or zero point applied;
  // compareTensors relies on this to measure differences in codes.
  switch (T.getElementType()) {
  case ElemKind::FloatTy:
    return T.getHandle<float>().raw(i);
  case ElemKind::Float16Ty:
    return float(T.getHandle<float16>().raw(i));
  case ElemKind::Int64ITy:
    return T.getHandle<int64_t>().raw(i);
  case ElemKind::Int32ITy:
    return T.getHandle<int32_t>().raw(i);
  case ElemKind::BoolTy:
    return T.getHandle<bool>().raw(i);
  case ElemKind::Int8QTy:
    return T.getHandle<int8_t>().raw(i);
  case ElemKind::UInt8QTy:
    return T.getHandle<uint8_t>().raw(i);
  default:
    LOG(FATAL) << "get: unsupported kind " << T.getType().toString();
    return 0;
  }
}

void set(Tensor &T, size_t i, long double v) {
  switch (T.getElementType()) {
  case ElemKind::FloatTy:
    T.getHandle<float>().raw(i) = float(v);
    return;
  case ElemKind::Float16Ty:
    T.getHandle<float16>().raw(i) = float16(float(v));
    return;
  case ElemKind::Int64ITy:
    T.getHandle<int64_t>().raw(i) = int64_t(v);
    return;
  case ElemKind::Int32ITy:
    T.getHandle<int32_t>().raw(i) = int32_t(v);
    return;
  case ElemKind::BoolTy:
    T.getHandle<bool>().raw(i) = v != 0;
    return;
  default:
    LOG(FATAL) << "set: unsupported kind " << T.getType().toString();
  }
}

// Lists the kinds that set can write. The evaluator checks a value's kind here first, so an
// unsupported one gives an Error instead of reaching the fatal log in set; a kind added here needs
// a case in both get and set.
bool supported(ElemKind kind) {
  return kind == ElemKind::FloatTy || kind == ElemKind::Float16Ty ||
         kind == ElemKind::Int64ITy || kind == ElemKind::Int32ITy ||
         kind == ElemKind::BoolTy;
}

/// Row-major strides of \p dims, in elements.
std::vector<size_t> stridesOf(llvm::ArrayRef<dim_t> dims) {
  // Dims {2, 3, 4} give strides {12, 4, 1}. The last stride stays 1, and a scalar's empty dims
  // give an empty vector, because the loop body runs only for two or more dimensions.
  std::vector<size_t> s(dims.size(), 1);
  for (size_t d = dims.size(); d-- > 1;) {
    s[d - 1] = s[d] * dims[d];
  }
  return s;
}

/// The coordinates of flat position \p i of a tensor of \p dims.
std::vector<size_t> coordsOf(size_t i, llvm::ArrayRef<dim_t> dims) {
  std::vector<size_t> c(dims.size());
  // Peels off the fastest-varying dimension first: position 17 of {2, 3, 4} gives 17 % 4 = 1, then
  // 4 % 3 = 1, then 1, so {1, 1, 1}. With the strides {12, 4, 1}, flatOf turns that back into 17.
  for (size_t d = dims.size(); d-- > 0;) {
    c[d] = i % dims[d];
    i /= dims[d];
  }
  return c;
}

// For a scalar both lists are empty and the position is 0. There must be at least as many strides
// as coordinates.
size_t flatOf(llvm::ArrayRef<size_t> coords, llvm::ArrayRef<size_t> strides) {
  size_t i = 0;
  for (size_t d = 0; d < coords.size(); ++d) {
    i += coords[d] * strides[d];
  }
  return i;
}

/// Evaluates values computed from constants and bound placeholders, node
/// by node.
class Evaluator {
public:
  // Keeps a reference to the bindings, which must outlive the evaluator.
  explicit Evaluator(const PlaceholderBindings &bindings)
      : bindings_(bindings) {}

  // Returns a pointer into values_, owned by the evaluator and valid as long as it lives. compute
  // recurses into this method for its inputs, so their tensors are appended before this one; the
  // index is therefore taken after the push, not before the call.
  Expected<const Tensor *> eval(NodeValue v) {
    auto key = std::make_pair(v.getNode(), v.getResNo());
    auto it = done_.find(key);
    if (it != done_.end()) {
      return &values_[it->second];
    }
    Tensor T;
    ASSIGN_VALUE_OR_RETURN_ERR(T, compute(v));
    values_.push_back(std::move(T));
    done_[key] = values_.size() - 1;
    return &values_.back();
  }

private:
  // Computes one result afresh; callers go through eval so that it is cached. The kind check comes
  // before any node is examined, so it covers constants and placeholders too, and every tensor
  // that eval hands back has a kind get can read.
  Expected<Tensor> compute(NodeValue v) {
    Node *N = v.getNode();
    TypeRef ty = v.getType();
    RETURN_ERR_IF_NOT(supported(ty->getElementType()),
                      "the stand-in evaluator has no " + ty->toString());
    if (auto *C = llvm::dyn_cast<Constant>(N)) {
      return C->getPayload().clone();
    }
    if (auto *PH = llvm::dyn_cast<Placeholder>(N)) {
      const Tensor *bound = bindings_.get(PH);
      RETURN_ERR_IF_NOT(bound, "placeholder " + PH->getName().str() +
                                   " has no tensor");
      return bound->clone();
    }
    Tensor out(*ty);
    const size_t n = out.size();
    const std::vector<dim_t> dims = ty->dims().vec();
    if (auto *S = llvm::dyn_cast<SplatNode>(N)) {
      for (size_t i = 0; i < n; ++i) {
        set(out, i, S->getValue());
      }
      return out;
    }
    // Single-input nodes whose result is the input in another order.
    const Tensor *in = nullptr;
    // The first input is evaluated here for every remaining node kind that has one; the branches
    // below fetch further inputs themselves.
    if (N->getNumInputs() > 0) {
      ASSIGN_VALUE_OR_RETURN_ERR(in, eval(N->getNthInput(0)));
    }
    // Neither node moves elements in row-major order. A conversion happens in set, which narrows
    // to the kind of the result.
    if (llvm::isa<ReshapeNode>(N) || llvm::isa<ConvertToNode>(N)) {
      for (size_t i = 0; i < n; ++i) {
        set(out, i, get(*in, i));
      }
      return out;
    }
    const std::vector<size_t> inStrides =
        in ? stridesOf(in->dims()) : std::vector<size_t>();
    if (auto *S = llvm::dyn_cast<SliceNode>(N)) {
      for (size_t i = 0; i < n; ++i) {
        std::vector<size_t> c = coordsOf(i, dims);
        for (size_t d = 0; d < c.size(); ++d) {
          c[d] += S->getStart()[d];
        }
        set(out, i, get(*in, flatOf(c, inStrides)));
      }
      return out;
    }
    // Dimension d of the result is dimension Shuffle[d] of the input. With shuffle {0, 2, 1},
    // result coordinates {0, 3, 1} read the input at {0, 1, 3}.
    if (auto *T = llvm::dyn_cast<TransposeNode>(N)) {
      for (size_t i = 0; i < n; ++i) {
        std::vector<size_t> c = coordsOf(i, dims), src(c.size());
        for (size_t d = 0; d < c.size(); ++d) {
          src[T->getShuffle()[d]] = c[d];
        }
        set(out, i, get(*in, flatOf(src, inStrides)));
      }
      return out;
    }
    if (auto *R = llvm::dyn_cast<FlipNode>(N)) {
      for (size_t i = 0; i < n; ++i) {
        std::vector<size_t> c = coordsOf(i, dims);
        c[R->getAxis()] = dims[R->getAxis()] - 1 - c[R->getAxis()];
        set(out, i, get(*in, flatOf(c, inStrides)));
      }
      return out;
    }
    // The input's dimensions line up with the result's from Axis on, and those of size 1 repeat
    // their single element. An input {3, 1} with axis 1 in a result {2, 3, 4} is read at {2, 0}
    // for result coordinates {1, 2, 3}.
    if (auto *B = llvm::dyn_cast<BroadcastNode>(N)) {
      for (size_t i = 0; i < n; ++i) {
        std::vector<size_t> c = coordsOf(i, dims), src;
        for (size_t d = 0; d < in->dims().size(); ++d) {
          src.push_back(in->dims()[d] == 1 ? 0 : c[B->getAxis() + d]);
        }
        set(out, i, get(*in, flatOf(src, inStrides)));
      }
      return out;
    }
    // Copies repeat along the axis, so the coordinate wraps: with an input extent of 3, coordinate
    // 5 reads 2.
    if (auto *T = llvm::dyn_cast<TileNode>(N)) {
      for (size_t i = 0; i < n; ++i) {
        std::vector<size_t> c = coordsOf(i, dims);
        c[T->getAxis()] %= in->dims()[T->getAxis()];
        set(out, i, get(*in, flatOf(c, inStrides)));
      }
      return out;
    }
    if (auto *G = llvm::dyn_cast<GatherNode>(N)) {
      RETURN_ERR_IF_NOT(G->getBatchDims() == 0, "batched gathers");
      const Tensor *idx;
      ASSIGN_VALUE_OR_RETURN_ERR(idx, eval(G->getIndices()));
      // The first q result coordinates select an element of the indices, and the rest address a
      // position within the gathered row of dimension 0.
      const size_t q = idx->dims().size();
      for (size_t i = 0; i < n; ++i) {
        std::vector<size_t> c = coordsOf(i, dims);
        std::vector<size_t> ic(c.begin(), c.begin() + q);
        long double row = get(*idx, flatOf(ic, stridesOf(idx->dims())));
        // Negative indices count from the end: -1 of 5 rows is row 4. The range check follows the
        // adjustment, so -6 is still refused.
        if (row < 0) {
          row += in->dims()[0];
        }
        RETURN_ERR_IF_NOT(row >= 0 && row < in->dims()[0],
                          "a gather index is out of range");
        std::vector<size_t> src{size_t(row)};
        src.insert(src.end(), c.begin() + q, c.end());
        set(out, i, get(*in, flatOf(src, inStrides)));
      }
      return out;
    }
    if (auto *C = llvm::dyn_cast<ConcatNode>(N)) {
      // Where the current part starts along the concatenated dimension. Parts of extents 2 and 3
      // start at 0 and 2.
      size_t base = 0;
      const std::vector<size_t> outStrides = stridesOf(dims);
      for (NodeValue part : C->getInputs()) {
        const Tensor *P;
        ASSIGN_VALUE_OR_RETURN_ERR(P, eval(part));
        for (size_t i = 0, e = P->size(); i < e; ++i) {
          std::vector<size_t> c = coordsOf(i, P->dims());
          c[C->getDim()] += base;
          set(out, flatOf(c, outStrides), get(*P, i));
        }
        base += P->dims()[C->getDim()];
      }
      return out;
    }
    if (llvm::isa<NegNode>(N)) {
      for (size_t i = 0; i < n; ++i) {
        set(out, i, -get(*in, i));
      }
      return out;
    }
    if (auto *P = llvm::dyn_cast<PadNode>(N)) {
      // Only filling with Value; the begin pads come first in Pads.
      RETURN_ERR_IF_NOT(P->getMode() == 0, "the stand-in only pads with a "
                                           "constant");
      const llvm::ArrayRef<dim_t> inDims = in->dims();
      for (size_t i = 0; i < n; ++i) {
        std::vector<size_t> c = coordsOf(i, dims);
        bool inside = true;
        for (size_t d = 0; d < c.size(); ++d) {
          // Signed, because a position in the leading padding comes out negative: with a begin pad
          // of 1, result coordinate 0 maps to -1 and takes the fill value, and 1 maps to 0. The
          // wrapped coordinate stored below is not used once inside is false.
          const int64_t at = int64_t(c[d]) - P->getPads()[d];
          inside = inside && at >= 0 && at < int64_t(inDims[d]);
          c[d] = size_t(at);
        }
        set(out, i, inside ? get(*in, flatOf(c, inStrides)) : P->getValue());
      }
      return out;
    }
    if (auto *I = llvm::dyn_cast<InsertTensorNode>(N)) {
      const Tensor *small;
      ASSIGN_VALUE_OR_RETURN_ERR(small, eval(I->getSmall()));
      // Starts from a copy of the big tensor, since the cached input must stay unchanged for its
      // other readers. Copy k of the small one is shifted by k times its extent along the axis:
      // start 1, extent 2 and count 3 put copies at 1, 3 and 5.
      out = in->clone();
      const std::vector<size_t> outStrides = stridesOf(dims);
      for (unsigned k = 0; k < I->getCount(); ++k) {
        for (size_t i = 0, e = small->size(); i < e; ++i) {
          std::vector<size_t> c = coordsOf(i, small->dims());
          for (size_t d = 0; d < c.size(); ++d) {
            c[d] += I->getStart()[d];
          }
          c[I->getAxis()] += size_t(k) * small->dims()[I->getAxis()];
          set(out, flatOf(c, outStrides), get(*small, i));
        }
      }
      return out;
    }
    if (llvm::isa<AddNode>(N) || llvm::isa<SubNode>(N) ||
        llvm::isa<MulNode>(N) || llvm::isa<DivNode>(N)) {
      const Tensor *rhs;
      ASSIGN_VALUE_OR_RETURN_ERR(rhs, eval(N->getNthInput(1)));
      // Both operands are read at the same flat position, so they must already have the result's
      // shape; broadcasting is a node of its own. Integer division truncates towards zero (-7 / 2
      // is -3) and refuses a zero divisor, which floating-point division lets through.
      const bool integral = !isFPType(ty->getElementType());
      for (size_t i = 0; i < n; ++i) {
        const long double a = get(*in, i), b = get(*rhs, i);
        long double r;
        if (llvm::isa<AddNode>(N)) {
          r = a + b;
        } else if (llvm::isa<SubNode>(N)) {
          r = a - b;
        } else if (llvm::isa<MulNode>(N)) {
          r = a * b;
        } else {
          RETURN_ERR_IF_NOT(b != 0 || !integral, "an integer division by 0");
          r = integral ? std::trunc(a / b) : a / b;
        }
        set(out, i, r);
      }
      return out;
    }
    return MAKE_ERR(std::string("the stand-in evaluator has no ") +
                    N->getKindName());
  }

  const PlaceholderBindings &bindings_;
  // A deque keeps the evaluated tensors in place as more are added.
  std::deque<Tensor> values_;
  // Maps a node and result number to a position in values_.
  std::map<std::pair<Node *, unsigned>, size_t> done_;
};

} // namespace

// One evaluator serves all the Saves, so a value that several outputs depend on is computed once.
// Each output gets a clone, because the evaluator's tensors die with it. Nodes that no Save
// reaches are not evaluated, and an unsupported one among them causes no error.
Error standInEvaluate(Function &F, PlaceholderBindings &bindings) {
  Evaluator ev(bindings);
  for (Node &N : F.getNodes()) {
    auto *save = llvm::dyn_cast<SaveNode>(&N);
    if (!save) {
      continue;
    }
    const Tensor *value;
    ASSIGN_VALUE_OR_RETURN_ERR(value, ev.eval(save->getInput()));
    Tensor *out = bindings.get(save->getPlaceholder());
    RETURN_ERR_IF_NOT(out, "an unbound result");
    *out = value->clone();
  }
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Comparison with references
//===----------------------------------------------------------------------===//

Error compareTensors(const std::string &name, const Tensor &actual,
                     const Tensor &expected, const Tolerance &tolerance) {
  RETURN_ERR_IF_NOT(actual.dims() == expected.dims(),
                    name + ": the shape is " + actual.getType().toString() +
                        ", the reference's " + expected.getType().toString());
  // The kind of the actual tensor picks the rule: floating-point values get the absolute plus
  // relative tolerance, stored quantized codes an absolute one, and other kinds must match
  // exactly. With atol 0.001 and rtol 0.01, a reference of 2 allows a difference of 0.021. The
  // first element out of tolerance ends the comparison.
  const ElemKind kind = actual.getElementType();
  const bool quantized = isQuantizedElemKind(kind);
  for (size_t i = 0, e = actual.size(); i < e; ++i) {
    const long double a = get(actual, i), b = get(expected, i);
    bool close;
    if (isFPType(kind)) {
      // Equal infinities differ by NaN.
      close = a == b ||
              std::fabs(double(a - b)) <=
                  tolerance.atol + tolerance.rtol * std::fabs(double(b)) ||
              (std::isnan(double(a)) && std::isnan(double(b)));
    } else if (quantized) {
      close = std::fabs(double(a - b)) <= tolerance.intTolerance;
    } else {
      close = a == b;
    }
    RETURN_ERR_IF_NOT(close, strFormat("%s: element %zu is %.9Lg, the "
                                       "reference %.9Lg",
                                       name.c_str(), i, a, b));
  }
  return Error::success();
}

Error runOnInterpreterAndCompare(const std::string &model,
                                 const std::string &inputs,
                                 const std::string &expected,
                                 const Tolerance &tolerance) {
  // Without an installed runner this returns pendingReason as an error before the model is loaded.
  RETURN_ERR_IF_NOT(bool(referenceRunner()), pendingReason);
  return runAndCompare(referenceRunner(), model, inputs, expected, tolerance);
}

Error runAndCompare(const FunctionRunner &runner, const std::string &model,
                    const std::string &inputs, const std::string &expected,
                    const Tolerance &tolerance) {
  Module mod;
  Function *F = mod.createFunction("main");
  Error err = Error::empty();
  ONNXModelLoader loader(model, {}, {}, *F, &err);
  RETURN_IF_ERR(std::move(err));
  PlaceholderBindings bindings;
  // Covers outputs as well as inputs, and has to follow loading, which creates the placeholders.
  // The runner needs a tensor to write each result into.
  for (Placeholder *PH : mod.getPlaceholders()) {
    bindings.allocate(PH);
  }
  RETURN_IF_ERR(fillPlaceholders(inputs, &bindings));
  RETURN_IF_ERR(runner(*F, bindings));
  onnx::GraphProto refs;
  ASSIGN_VALUE_OR_RETURN_ERR(refs, parseOnnxFile(expected));
  // With no references the loop below would compare nothing and report success.
  RETURN_ERR_IF_NOT(refs.initializer_size() > 0,
                    expected + " holds no reference outputs");
  // Outputs are matched by name, so the order in the reference file does not matter, and an output
  // the file does not mention is not compared.
  for (const onnx::TensorProto &ref : refs.initializer()) {
    Placeholder *PH;
    ASSIGN_VALUE_OR_RETURN_ERR(PH, loader.getOutputByName(ref.name()));
    Tensor want;
    RETURN_IF_ERR(loadTensor(ref, &want));
    const Tensor *got = bindings.get(PH);
    RETURN_ERR_IF_NOT(got, "output " + ref.name() + " has no tensor");
    RETURN_IF_ERR(compareTensors(ref.name(), *got, want, tolerance));
  }
  return Error::success();
}

} // namespace onnx_test
} // namespace tarq
