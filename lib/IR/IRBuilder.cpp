// The hand-written operations of the IR builder; the creation operations of
// the instruction classes are generated (IRBuilderOps.cpp).

#include "tarq/IR/IRBuilder.h"
#include "tarq/Base/Tensor.h"

#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/ADT/Twine.h"
#include "llvm/Support/Casting.h"

#include "glog/logging.h"

#include <algorithm>
#include <limits>

namespace tarq {

// Completes the function by freeing what is still allocated, so the function must outlive its
// builder.
IRBuilder::~IRBuilder() { deallocateActiveInstrs(); }

Module &IRBuilder::getModule() { return *F_->getParent(); }

llvm::StringRef IRBuilder::uniqueName(llvm::StringRef name) {
  // Static because a reference to it is handed on; it stands in for the module's names when the
  // function has no graph, where getModule() would fail its check.
  static const llvm::StringSet<> none;
  const llvm::StringSet<> &keptWhole =
      F_->getGraph() ? getModule().getOriginalNames() : none;
  NameTable &taken = F_->getTakenNames();
  return Module::uniqueName(name, taken, taken, keptWhole);
}

// Appends a deallocation for each activation that has none among its users. A second call adds
// nothing, since the deallocations made by the first one are then found as users.
void IRBuilder::deallocateActiveInstrs() {
  // The walk reaches the deallocations it appends and passes them by.
  auto &instrs = F_->getInstrs();
  // The end is read anew on each step because the body appends to the list being walked.
  for (auto it = instrs.begin(); it != instrs.end(); ++it) {
    auto *A = llvm::dyn_cast<AllocActivationInst>(&*it);
    if (!A) {
      continue;
    }
    bool freed = llvm::any_of(A->getUsers(), [](const Use &U) {
      return llvm::isa<DeallocActivationInst>(U.getUser());
    });
    if (!freed) {
      createDeallocActivationInst(("dealloc." + A->getName()).str(), A);
    }
  }
}

// Weights, activations and views.

WeightVar *IRBuilder::createWeightVar(TypeRef T, llvm::StringRef name,
                                      WeightVar::MutabilityKind m) {
  // The function takes ownership through its weight list and deletes the weight in
  // IRFunction::clear().
  auto *W = new WeightVar(uniqueName(name), T, m);
  F_->getWeights().push_back(W);
  return W;
}

WeightVar *IRBuilder::createWeightVar(ElemKind kind,
                                      llvm::ArrayRef<dim_t> dims,
                                      llvm::StringRef name,
                                      WeightVar::MutabilityKind m) {
  // The type is made in the module, so this form needs a function with a graph; the form that
  // takes a TypeRef has no such need of its own for the type.
  return createWeightVar(getModule().uniqueType(kind, dims), name, m);
}

WeightVar *IRBuilder::createWeightVar(ElemKind kind,
                                      llvm::ArrayRef<dim_t> dims, float scale,
                                      int32_t offset, llvm::StringRef name,
                                      WeightVar::MutabilityKind m) {
  return createWeightVar(getModule().uniqueType(kind, dims, scale, offset),
                         name, m);
}

AllocActivationInst *
IRBuilder::createAllocActivationInst(llvm::StringRef name, ElemKind kind,
                                     llvm::ArrayRef<dim_t> dims) {
  return createAllocActivationInst(name, getModule().uniqueType(kind, dims));
}

TensorViewInst *IRBuilder::createTensorView(ElemKind kind,
                                            llvm::ArrayRef<dim_t> dims,
                                            Value *src, llvm::StringRef name,
                                            llvm::ArrayRef<dim_t> offsets) {
  TypeRef T = getModule().uniqueType(Type(kind, dims));
  // Offsets count elements of the source, one per dimension of it.
  std::vector<unsigned> at(offsets.begin(), offsets.end());
  // Missing offsets mean the start of the source, with one zero per source dimension, not per view
  // dimension: a view of dims {6} over a {2, 3} source gets {0, 0}. Without a source or its type,
  // the offsets stay empty.
  if (at.empty() && src && src->getType()) {
    at.assign(src->getType()->getNumDims(), 0);
  }
  return createTensorViewInst(name, src, T, std::move(at));
}

FusionGroupInst *IRBuilder::createFusionGroupInst(llvm::StringRef name,
                                                  Instruction *a,
                                                  Instruction *b) {
  // Unlike the operations that append to the function, this one only constructs the group; placing
  // it in a list is left to the caller.
  return new FusionGroupInst(name, a, b);
}

// Reserves a one-element Int8QTy buffer, which sizeScratchBuffer() can enlarge once the number of
// bytes is known.
AllocActivationInst *IRBuilder::createScratchBuffer(llvm::StringRef name,
                                                    llvm::StringRef suffix) {
  return createAllocActivationInst(
      (name + suffix).str(),
      getModule().uniqueType(ElemKind::Int8QTy, {1}, 0.0f, 0));
}

void IRBuilder::sizeScratchBuffer(AllocActivationInst *scratch,
                                  uint64_t bytes) {
  // Checked before the cast below, which would otherwise drop high bits: with a 32-bit dim_t, 2^32
  // bytes would turn into 0.
  CHECK_LE(bytes, uint64_t(std::numeric_limits<dim_t>::max()))
      << "The scratch buffer " << scratch->getName().str() << " of " << bytes
      << " bytes does not fit one dimension";
  // A request for zero bytes still gets one element, so the buffer never has an empty dimension.
  TypeRef T = getModule().uniqueType(
      ElemKind::Int8QTy, {dim_t(std::max<uint64_t>(bytes, 1))}, 0.0f, 0);
  // The type is stored through two setters; calling just one would leave the other at the old
  // size.
  scratch->setType(T);
  scratch->setTy(T);
}

// Collects the verifier's reasons in a string first, so that the fatal message can show them all
// together. A valid instruction passes without effect.
void IRBuilder::refuseBroken(const Instruction *I) {
  std::string reasons;
  llvm::raw_string_ostream os(reasons);
  if (!I->verify(&os)) {
    LOG(FATAL) << "The IR builder refuses a broken instruction:\n"
               << os.str();
  }
}

// Operations that allocate their results.

namespace {

/// The dims of a 2-D pooling of \p in (NHWC for layout 0, else NCHW).
std::vector<dim_t> pooledDims(llvm::ArrayRef<dim_t> in,
                              llvm::ArrayRef<unsigned> kernels,
                              llvm::ArrayRef<unsigned> strides,
                              llvm::ArrayRef<unsigned> pads, unsigned layout) {
  CHECK_EQ(in.size(), 4u) << "pooling needs a 4-D input";
  CHECK(kernels.size() >= 2 && strides.size() >= 2 && pads.size() >= 4)
      << "pooling needs two kernel sizes, two strides and four pads";
  // Any layout other than 0 is read as NCHW, so an unknown value is not refused here.
  const bool nhwc = layout == 0;
  const uint64_t height = nhwc ? in[1] : in[2];
  const uint64_t width = nhwc ? in[2] : in[3];
  auto pooled = [](uint64_t size, uint64_t before, uint64_t after,
                   uint64_t kernel, uint64_t stride) {
    CHECK_NE(stride, 0u) << "pooling needs non-zero strides";
    // Must precede the subtraction below: the operands are unsigned, and a kernel larger than the
    // padded input would wrap to a huge size.
    CHECK_LE(kernel, size + before + after)
        << "the pooling kernel is larger than the padded input";
    // The division rounds down, so a last partial step yields no output. Size 7 with pads 1 and 1,
    // kernel 3 and stride 2 gives (7 + 2 - 3) / 2 + 1 = 4; size 8 gives 4 as well.
    return dim_t((size + before + after - kernel) / stride + 1);
  };
  // Pads are ordered top, left, bottom, right, so height takes entries 0 and 2 and width takes 1
  // and 3. Kernels and strides hold the height first.
  const dim_t outH = pooled(height, pads[0], pads[2], kernels[0], strides[0]);
  const dim_t outW = pooled(width, pads[1], pads[3], kernels[1], strides[1]);
  if (nhwc) {
    return {in[0], outH, outW, in[3]};
  }
  return {in[0], in[1], outH, outW};
}

} // namespace

MaxPoolWithArgmaxInst *IRBuilder::createMaxPoolWithArgmaxOp(
    llvm::StringRef name, Value *input, llvm::ArrayRef<unsigned> kernels,
    llvm::ArrayRef<unsigned> strides, llvm::ArrayRef<unsigned> pads,
    unsigned layout, ElemKind argmaxKind) {
  std::vector<dim_t> dims =
      pooledDims(input->dims(), kernels, strides, pads, layout);
  // The argmax buffer has the same dims as the pooled result, one index per output element, but
  // its own element kind. Both buffers are activations, so deallocateActiveInstrs() frees them if
  // nothing else does.
  AllocActivationInst *argmax =
      createAllocActivationInst((name + ".argmax").str(), argmaxKind, dims);
  AllocActivationInst *res = createAllocActivationInst(
      (name + ".res").str(),
      getModule().uniqueTypeWithNewShape(input->getType(), dims));
  return createMaxPoolWithArgmaxInst(name, res, input, argmax, kernels,
                                     strides, pads, layout);
}

AvgPoolInst *IRBuilder::createAvgPoolOp(Value *input,
                                        llvm::ArrayRef<unsigned> kernels,
                                        llvm::ArrayRef<unsigned> strides,
                                        llvm::ArrayRef<unsigned> pads,
                                        unsigned layout,
                                        bool countIncludePads) {
  std::vector<dim_t> dims =
      pooledDims(input->dims(), kernels, strides, pads, layout);
  // Only the shape changes: the result type is derived from the input's type.
  AllocActivationInst *res = createAllocActivationInst(
      "pool.res", getModule().uniqueTypeWithNewShape(input->getType(), dims));
  return createAvgPoolInst("pool", res, input, kernels, strides, pads, layout,
                           countIncludePads);
}

ArgMaxInst *IRBuilder::createArgMaxOp(llvm::StringRef name, Value *input,
                                      unsigned axis, bool keepDims,
                                      ElemKind outKind) {
  ShapeVector dims = reduceDims(input->dims(), {axis}, keepDims);
  // The element kind comes from the caller and not from the input, since the result holds
  // positions along the axis.
  AllocActivationInst *res =
      createAllocActivationInst((name + ".argmax").str(), outKind, dims);
  return createArgMaxInst(name, res, input, axis, keepDims);
}

CrossEntropyLossInst *IRBuilder::createCrossEntropyLossOp(llvm::StringRef name,
                                                          Value *P,
                                                          Value *labels) {
  // The loss has the type of the probabilities, one element of it, as the
  // graph node's result has (float16 and bfloat16 losses included).
  AllocActivationInst *res = createAllocActivationInst(
      (name + ".res").str(),
      getModule().uniqueTypeWithNewShape(P->getType(), {1}));
  // The result is passed last here, whereas the other operations of this group pass it ahead of
  // the input. These arguments are all values, so a swapped order could go unnoticed by the
  // compiler.
  return createCrossEntropyLossInst(name, P, labels, res);
}

LocalResponseNormalizationInst *IRBuilder::createLocalResponseNormalizationOp(
    llvm::StringRef name, Value *input, uint64_t halfWindowSize, float alpha,
    float beta, float k) {
  // The instruction takes a second buffer, as large as the input, besides its result; both are
  // allocated here so that callers supply only the input.
  AllocActivationInst *scale =
      createAllocActivationInst((name + ".scale").str(), input->getType());
  AllocActivationInst *res =
      createAllocActivationInst((name + ".res").str(), input->getType());
  return createLocalResponseNormalizationInst(
      name, res, input, scale, unsigned(halfWindowSize), alpha, beta, k);
}

TopKInst *IRBuilder::createTopKOp(llvm::StringRef name, Value *input,
                                  uint64_t k, ElemKind indicesKind) {
  // Calling back() on an empty vector is undefined, so a scalar input has to be refused first.
  CHECK_GT(input->dims().size(), 0u) << "top-k needs an input with dims";
  std::vector<dim_t> dims(input->dims().begin(), input->dims().end());
  // Only the last dimension changes: an input of {5, 10} with k = 3 gives {5, 3} for both the
  // values and the indices.
  dims.back() = dim_t(k);
  AllocActivationInst *values = createAllocActivationInst(
      (name + ".values").str(),
      getModule().uniqueTypeWithNewShape(input->getType(), dims));
  AllocActivationInst *indices =
      createAllocActivationInst((name + ".indices").str(), indicesKind, dims);
  return createTopKInst(name, values, indices, input, unsigned(k));
}

// Copies the input into a new weight instead of returning the activation: activations are
// deallocated at the end of the function, while a weight lives as long as the function's weight
// list. It is mutable because the copy writes to it.
WeightVar *IRBuilder::createReturnOp(Value *input) {
  WeightVar *result = createWeightVar(input->getType(), "result",
                                      WeightVar::MutabilityKind::Mutable);
  createCopyInst("return", result, input);
  return result;
}

} // namespace tarq
