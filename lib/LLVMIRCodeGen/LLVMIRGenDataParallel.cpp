// The walk over the instructions of an IR function: runs of element-wise
// instructions become one loop (a stacked kernel) that calls each
// instruction's element kernel at every index; every other instruction is
// emitted by generateLLVMIRForInstr.

#include "tarq/LLVMIRCodeGen/LLVMIRGen.h"
#include "libjit/libjit_requantize.h"

#include "tarq/IR/IR.h"
#include "tarq/IR/Instrs.h"
#include "tarq/Quantization/Base/Base.h"

#include "llvm/IR/Constants.h"
#include "llvm/IR/Metadata.h"

#include <algorithm>
#include <cmath>

namespace tarq {

namespace {

/// A stacked kernel takes at most this many buffers.
constexpr unsigned maxKernelArgs = 64;
/// Powers by a constant integer up to this magnitude are multiplications.
constexpr int32_t maxIntegerExponent = 16;
/// A bundle is emitted when it holds this many instructions, which keeps the
/// overlap test of the walk linear in the length of the program.
constexpr size_t maxBundleLength = 64;

uint64_t elementCount(const Value *V) {
  uint64_t n = 1;
  for (dim_t d : V->dims()) {
    n *= d;
  }
  return n;
}

bool isMemoryOnly(const Instruction &I) {
  return llvm::isa<AllocActivationInst>(&I) ||
         llvm::isa<TensorViewInst>(&I) ||
         llvm::isa<DeallocActivationInst>(&I);
}

/// The byte range of one operand of a bundle.
struct OperandRange {
  uint64_t begin;
  uint64_t size;
  bool readOnly;
  /// Read or written only at the loop's index, one element of the loop's
  /// count (not a lookup table).
  bool atIndex;
};

OperandRange rangeOf(const AllocationsInfo &info, const Instruction &I,
                     const Operand &op) {
  auto it = info.allocatedAddress_.find(op.first);
  const uint64_t begin = it == info.allocatedAddress_.end() ? 0 : it->second;
  bool atIndex = elementCount(op.first) == elementCount(I.getOperand(0).first);
  if (auto *L = llvm::dyn_cast<IntLookupTableInst>(&I)) {
    atIndex &= op.first != L->getMapping();
  }
  return {begin, op.first->getType()->getSizeInBytes(),
          op.second == OperandKind::In, atIndex};
}

/// Two operands that are not both read-only and share a byte (or are the
/// same empty range) may not be in one loop: one would read an element
/// that the other has already written. With \p sameIndex, the same range
/// taken element by element at the loop's index is no hazard: each index
/// runs the instructions in order, so the later one reads what the earlier
/// one wrote at that index, as the two one after the other would.
bool conflicts(const OperandRange &a, const OperandRange &b,
               bool sameIndex = false) {
  if (a.readOnly && b.readOnly) {
    return false;
  }
  if (sameIndex && a.begin == b.begin && a.size == b.size && a.atIndex &&
      b.atIndex && a.size != 0) {
    return false;
  }
  return (a.begin == b.begin && a.size == b.size) ||
         (b.begin <= a.begin && a.begin < b.begin + b.size) ||
         (a.begin <= b.begin && b.begin < a.begin + a.size);
}

/// The arguments of a stacked kernel that share memory with another of its
/// arguments, one of the two written: a view written in place over its
/// source, whose other name the loop reads. Those are not noalias.
std::vector<bool>
sharedArguments(const AllocationsInfo &info,
                llvm::ArrayRef<const Instruction *> bundle,
                const llvm::DenseMap<Value *, int> &argNums, size_t numArgs) {
  struct Arg {
    AllocationsInfo::ValueKind area;
    uint64_t begin, size;
    bool written;
  };
  std::vector<Arg> args(numArgs);
  std::vector<bool> known(numArgs, false);
  for (const Instruction *I : bundle) {
    for (const Operand &op : I->getOperands()) {
      auto num = argNums.find(op.first);
      auto where = info.valueNumbers_.find(op.first);
      auto at = info.allocatedAddress_.find(op.first);
      if (num == argNums.end() || where == info.valueNumbers_.end() ||
          at == info.allocatedAddress_.end()) {
        continue;
      }
      Arg &a = args[size_t(num->second)];
      a.area = where->second.first;
      a.begin = at->second;
      a.size = op.first->getType()->getSizeInBytes();
      a.written |= op.second != OperandKind::In;
      known[size_t(num->second)] = true;
    }
  }
  std::vector<bool> shared(numArgs, false);
  for (size_t i = 0; i < numArgs; ++i) {
    for (size_t j = i + 1; j < numArgs; ++j) {
      const Arg &a = args[i], &b = args[j];
      if (!known[i] || !known[j] || a.area != b.area ||
          !(a.written || b.written)) {
        continue;
      }
      if (a.begin < b.begin + b.size && b.begin < a.begin + a.size) {
        shared[i] = shared[j] = true;
      }
    }
  }
  return shared;
}

/// Whether \p I is an integer division, some of whose elements may have no
/// quotient (a zero divisor, or the lowest value divided by -1): its loop
/// checks every element and the run ends with an error naming \p I.
bool isCheckedDivision(const Instruction *I) {
  if (I->getKind() != Kinded::Kind::ElementDivInstKind) {
    return false;
  }
  const ElemKind kind = I->getOperand(0).first->getElementType();
  return kind == ElemKind::Int32ITy || kind == ElemKind::Int64ITy;
}

/// The fault of a checked division, in the run-time error's text.
constexpr const char *divisionFault =
    "an integer division has no result (a divisor 0, or the lowest value "
    "divided by -1)";

void emitDivisionCheck(LLVMIRGen &gen, llvm::IRBuilder<> &builder,
                       llvm::Function *kernel,
                       llvm::DenseMap<Value *, int> &argNums,
                       llvm::Value *index, const Instruction *I,
                       llvm::Value *fault);

void emitSilu(LLVMIRGen &gen, llvm::IRBuilder<> &builder,
              llvm::Function *kernel, llvm::DenseMap<Value *, int> &argNums,
              llvm::Value *index, const Instruction *M, Value *x);

/// The input x of x * sigmoid(x) when \p S is a float Sigmoid of x and
/// \p M, the next instruction of its loop, multiplies its result by x;
/// null otherwise, and where the Sigmoid writes over x, which the multiply
/// then no longer reads.
Value *siluInput(const AllocationsInfo &info, const Instruction *S,
                 const Instruction *M) {
  auto *sig = llvm::dyn_cast<SigmoidInst>(S);
  auto *mul = llvm::dyn_cast<ElementMulInst>(M);
  if (!sig || !mul || sig->getDest()->getElementType() != ElemKind::FloatTy ||
      mul->getDest()->getElementType() != ElemKind::FloatTy) {
    return nullptr;
  }
  Value *x = sig->getSrc();
  Value *s = sig->getDest();
  const bool operands = (mul->getLHS() == x && mul->getRHS() == s) ||
                        (mul->getLHS() == s && mul->getRHS() == x);
  auto xAt = info.allocatedAddress_.find(x);
  auto sAt = info.allocatedAddress_.find(s);
  auto xArea = info.valueNumbers_.find(x);
  auto sArea = info.valueNumbers_.find(s);
  if (!operands || x == s || xAt == info.allocatedAddress_.end() ||
      sAt == info.allocatedAddress_.end() ||
      xArea == info.valueNumbers_.end() || sArea == info.valueNumbers_.end()) {
    return nullptr;
  }
  const uint64_t size = x->getType()->getSizeInBytes();
  const bool apart = xArea->second.first != sArea->second.first ||
                     xAt->second + size <= sAt->second ||
                     sAt->second + size <= xAt->second;
  return apart ? x : nullptr;
}

/// Whether the result of \p S is read by \p M alone: an activation that
/// no other instruction (nor a view of it) names but its deallocation.
bool readOnlyBy(const Instruction *S, const Instruction *M) {
  Value *dest = S->getOperand(0).first;
  if (!llvm::isa<AllocActivationInst>(dest)) {
    return false;
  }
  for (const Use &U : dest->getUsers()) {
    const Instruction *user = U.getUser();
    if (user != S && user != M && !llvm::isa<DeallocActivationInst>(user)) {
      return false;
    }
  }
  return true;
}

} // namespace

bool LLVMIRGen::canBePartOfDataParallelKernel(const Instruction *I) const {
  return I->isDataParallel();
}

void LLVMIRGen::generateLLVMIRForModule(llvm::IRBuilder<> &builder) {
  std::vector<const Instruction *> bundle;
  std::vector<OperandRange> bundleRanges;
  // Where the ranges of the bundle's last instruction begin.
  size_t lastBegin = 0;
  auto flush = [&]() {
    emitDataParallelKernel(builder, bundle);
    bundle.clear();
    bundleRanges.clear();
  };
  for (const Instruction &I : F_->getInstrs()) {
    if (!canBePartOfDataParallelKernel(&I)) {
      if (!isMemoryOnly(I)) {
        flush();
      }
      generateLLVMIRForInstr(builder, &I);
      continue;
    }
    std::vector<OperandRange> ranges;
    for (const Operand &op : I.getOperands()) {
      ranges.push_back(rangeOf(allocationsInfo_, I, op));
    }
    bool join = bundle.size() < maxBundleLength;
    if (join && !bundle.empty()) {
      join = elementCount(I.getOperand(0).first) ==
             elementCount(bundle.back()->getOperand(0).first);
    }
    // The multiply of x * sigmoid(x) joins its Sigmoid, which becomes one
    // kernel of x with it: it reads the Sigmoid's result and input at the
    // index where they are written and read.
    const bool silu = join && !bundle.empty() &&
                      siluInput(allocationsInfo_, bundle.back(), &I);
    for (size_t a = 0; join && a < ranges.size(); ++a) {
      for (size_t b = 0; b < bundleRanges.size(); ++b) {
        if (conflicts(ranges[a], bundleRanges[b], silu && b >= lastBegin)) {
          join = false;
          break;
        }
      }
    }
    if (!join) {
      flush();
    }
    bundle.push_back(&I);
    lastBegin = bundleRanges.size();
    bundleRanges.insert(bundleRanges.end(), ranges.begin(), ranges.end());
  }
  flush();
}

void LLVMIRGen::emitDataParallelKernel(
    llvm::IRBuilder<> &builder, llvm::ArrayRef<const Instruction *> bundle) {
  std::vector<const Instruction *> batch;
  llvm::DenseMap<Value *, int> argNums;
  std::vector<llvm::Type *> argTypes;
  std::vector<llvm::Value *> buffers;
  for (const Instruction *I : bundle) {
    if (argTypes.size() + I->getNumOperands() > maxKernelArgs) {
      emitDataParallelKernelImpl(builder, batch, argTypes, argNums, buffers);
      batch.clear();
      argNums.clear();
      argTypes.clear();
      buffers.clear();
    }
    batch.push_back(I);
    currentInstr_ = I;
    for (const Operand &op : I->getOperands()) {
      Value *V = op.first;
      if (argNums.count(V)) {
        continue;
      }
      argNums[V] = int(argTypes.size());
      buffers.push_back(emitValueAddress(builder, V));
      llvm::Type *elemTy = getElementType(builder, V);
      if (!elemTy) {
        reportError("Type is not supported in element-wise loops: " +
                    Type::getElementName(V->getElementType()).str());
        elemTy = builder.getInt8Ty();
      }
      argTypes.push_back(elemTy->getPointerTo());
    }
  }
  emitDataParallelKernelImpl(builder, batch, argTypes, argNums, buffers);
}

void LLVMIRGen::emitDataParallelKernelImpl(
    llvm::IRBuilder<> &builder, llvm::ArrayRef<const Instruction *> bundle,
    llvm::ArrayRef<llvm::Type *> argTypes,
    llvm::DenseMap<Value *, int> &bufferToArgNum,
    llvm::ArrayRef<llvm::Value *> buffers) {
  if (bundle.empty()) {
    return;
  }
  // The loop tests at its end: a destination without elements gets no loop.
  const uint64_t numElements = elementCount(bundle[0]->getOperand(0).first);
  if (numElements == 0) {
    return;
  }
  // A kernel with checked instructions returns the run-time error code of
  // the first whose check failed at some element, else 0.
  std::vector<int64_t> codes;
  for (const Instruction *I : bundle) {
    if (isCheckedDivision(I)) {
      const ElemKind kind = I->getOperand(0).first->getElementType();
      codes.push_back(addRuntimeErrorSite(
          I, std::string("libjit_element_div_kernel") + getKernelSuffix(kind),
          divisionFault));
    }
  }
  llvm::Type *codeTy = builder.getIntNTy(getLibjitIntWidth());
  auto *FT = llvm::FunctionType::get(
      codes.empty() ? builder.getVoidTy() : codeTy, argTypes, false);
  auto *kernel =
      llvm::Function::Create(FT, llvm::Function::InternalLinkage,
                             "libjit_stacked_kernel", llmodule_.get());
  const std::vector<bool> shared =
      sharedArguments(allocationsInfo_, bundle, bufferToArgNum, argTypes.size());
  for (unsigned i = 0; i < argTypes.size(); ++i) {
    if (!shared[i]) {
      kernel->addParamAttr(i, llvm::Attribute::NoAlias);
    }
  }
  auto *entry = llvm::BasicBlock::Create(*ctx_, "entry", kernel);
  llvm::IRBuilder<> kb(entry);
  // One flag per checked instruction, or-ed over the elements: the loop
  // keeps a single exit and stays vectorizable.
  std::vector<llvm::AllocaInst *> faults;
  for (size_t i = 0; i < codes.size(); ++i) {
    faults.push_back(kb.CreateAlloca(kb.getInt8Ty(), nullptr, "fault"));
    kb.CreateStore(kb.getInt8(0), faults.back());
  }
  // Loops over int8 data that compute through float (the requantizations
  // of their operands) vectorize at one float vector, not at one vector of
  // codes: four times the width is four times the instructions to select
  // for each of the many such loops of a quantized network, and runs no
  // faster. Those of a few vectors' elements (the per-channel steps of
  // squeeze-and-excitation blocks) stay scalar: their vector and remainder
  // loops took more to compile than they saved at run time.
  bool int8Only = true;
  for (const Instruction *I : bundle) {
    for (const Operand &op : I->getOperands()) {
      int8Only &= op.first->getElementType() == ElemKind::Int8QTy;
    }
  }
  const unsigned lanes = getVectorLanes();
  const unsigned width =
      !int8Only ? 0 : numElements < uint64_t(32) * lanes ? 1 : lanes;
  llvm::BasicBlock *loop =
      createLoop(kb, *ctx_, kb.getInt64(numElements), width);
  llvm::BasicBlock *afterLoop = kb.GetInsertBlock();
  llvm::Value *loopIdx = &loop->front();
  kb.SetInsertPoint(loop->getFirstNonPHIOrDbg());
  size_t checked = 0;
  for (size_t k = 0; k < bundle.size(); ++k) {
    const Instruction *I = bundle[k];
    currentInstr_ = I;
    // x * sigmoid(x) as one kernel, which keeps the result accurate where
    // sigmoid(x) would be a rounded denormal; a sigmoid that nothing else
    // reads is not computed.
    if (k + 1 < bundle.size()) {
      if (Value *x = siluInput(allocationsInfo_, I, bundle[k + 1])) {
        const Instruction *M = bundle[k + 1];
        if (!readOnlyBy(I, M)) {
          generateLLVMIRForDataParallelInstr(kb, I, kernel, bufferToArgNum,
                                             loopIdx);
        }
        currentInstr_ = M;
        setCurrentDebugLocation(kb, M);
        emitSilu(*this, kb, kernel, bufferToArgNum, loopIdx, M, x);
        ++k;
        continue;
      }
    }
    // The check reads the operands before the quotient is stored: the
    // quotient may take the buffer of an operand that dies with it.
    if (isCheckedDivision(I)) {
      emitDivisionCheck(*this, kb, kernel, bufferToArgNum, loopIdx, I,
                        faults[checked++]);
    }
    generateLLVMIRForDataParallelInstr(kb, I, kernel, bufferToArgNum, loopIdx);
  }
  kb.SetInsertPoint(afterLoop);
  if (codes.empty()) {
    kb.CreateRetVoid();
  } else {
    llvm::Value *code = llvm::ConstantInt::get(codeTy, 0);
    for (size_t i = codes.size(); i-- > 0;) {
      llvm::Value *failed = kb.CreateICmpNE(
          kb.CreateLoad(kb.getInt8Ty(), faults[i]), kb.getInt8(0));
      code = kb.CreateSelect(failed, llvm::ConstantInt::get(codeTy, codes[i]),
                             code);
    }
    kb.CreateRet(code);
  }

  setCurrentDebugLocation(builder, bundle[0]);
  llvm::CallInst *call = createUncheckedCall(builder, kernel, buffers);
  if (call && !codes.empty()) {
    emitErrorExit(builder, call, call);
  }
  generateFunctionDebugInfo(kernel);
}

llvm::BasicBlock *LLVMIRGen::createLoop(llvm::IRBuilder<> &builder,
                                        llvm::LLVMContext &ctx,
                                        llvm::Value *numElements,
                                        unsigned vectorWidth) const {
  llvm::Type *indexTy = numElements->getType();
  llvm::BasicBlock *preheader = builder.GetInsertBlock();
  llvm::Function *F = preheader->getParent();
  auto *loop = llvm::BasicBlock::Create(ctx, "loop", F);
  builder.CreateBr(loop);
  builder.SetInsertPoint(loop);
  llvm::PHINode *var = builder.CreatePHI(indexTy, 2);
  var->addIncoming(llvm::ConstantInt::get(indexTy, 0), preheader);
  // A 64-bit index does not wrap below 2^64 elements.
  llvm::Value *next = builder.CreateAdd(
      var, llvm::ConstantInt::get(indexTy, 1), "nextvar", /*HasNUW=*/true);
  llvm::Value *cond = builder.CreateICmpULT(next, numElements, "loopcond");
  auto *afterLoop = llvm::BasicBlock::Create(ctx, "afterloop", F);
  llvm::BranchInst *br = builder.CreateCondBr(cond, loop, afterLoop);
  llvm::Metadata *enable[] = {
      llvm::MDString::get(ctx, "llvm.loop.vectorize.enable"),
      llvm::ConstantAsMetadata::get(vectorWidth == 1
                                        ? llvm::ConstantInt::getFalse(ctx)
                                        : llvm::ConstantInt::getTrue(ctx))};
  // The vectorizer interleaves the loop already; unrolling the vector loop
  // further makes blocks of hundreds of loads and stores whose instruction
  // selection takes longer than anything else in the compilation.
  llvm::Metadata *noUnroll[] = {
      llvm::MDString::get(ctx, "llvm.loop.unroll.disable")};
  llvm::SmallVector<llvm::Metadata *, 4> props = {
      nullptr, llvm::MDNode::get(ctx, enable), llvm::MDNode::get(ctx, noUnroll)};
  if (vectorWidth > 1) {
    llvm::Metadata *width[] = {
        llvm::MDString::get(ctx, "llvm.loop.vectorize.width"),
        llvm::ConstantAsMetadata::get(
            llvm::ConstantInt::get(llvm::Type::getInt32Ty(ctx), vectorWidth))};
    props.push_back(llvm::MDNode::get(ctx, width));
  }
  llvm::MDNode *self = llvm::MDNode::getDistinct(ctx, props);
  self->replaceOperandWith(0, self);
  br->setMetadata(llvm::LLVMContext::MD_loop, self);
  var->addIncoming(next, loop);
  builder.SetInsertPoint(afterLoop);
  return loop;
}

llvm::Value *
LLVMIRGen::emitBufferAddress(llvm::IRBuilder<> &builder, Value *val,
                             llvm::Function *kernel,
                             llvm::DenseMap<Value *, int> &bufferToArgNum) {
  (void)builder;
  auto it = bufferToArgNum.find(val);
  const int n = it == bufferToArgNum.end() ? 0 : it->second;
  if (it == bufferToArgNum.end()) {
    bufferToArgNum[val] = 0;
  }
  return kernel->getArg(unsigned(n));
}

//===----------------------------------------------------------------------===//
// One element of one instruction
//===----------------------------------------------------------------------===//

namespace {

/// Builds the call of one element kernel and the store of its result.
class ElementEmitter {
public:
  ElementEmitter(LLVMIRGen &gen, llvm::IRBuilder<> &builder,
                 llvm::Function *kernel,
                 llvm::DenseMap<Value *, int> &argNums, llvm::Value *index)
      : gen_(gen), b_(builder), kernel_(kernel), argNums_(argNums),
        index_(index) {}

  llvm::Value *buf(Value *V) {
    return gen_.emitBufferAddress(b_, V, kernel_, argNums_);
  }
  /// A null pointer of \p V's element pointer type (the unused operands of
  /// the generic element shapes).
  llvm::Value *null(Value *V) {
    llvm::Type *elemTy = gen_.getElementType(b_, V);
    if (!elemTy) {
      elemTy = b_.getInt8Ty();
    }
    return llvm::ConstantPointerNull::get(elemTy->getPointerTo());
  }
  llvm::Value *i32(int32_t v) { return gen_.emitConstI32(b_, v); }
  llvm::Value *i8(int32_t v) { return gen_.emitConstI8(b_, int8_t(v)); }
  llvm::Value *f32(float v) { return gen_.emitConstF32(b_, v); }
  void triple(std::vector<llvm::Value *> &args, float scale,
              bool sumSide = false) {
    for (llvm::Value *v : gen_.emitScaleTriple(b_, scale, sumSide)) {
      args.push_back(v);
    }
  }

  /// Calls \p kernel with the index and \p args; null when there is no
  /// kernel or the call does not match it.
  llvm::CallInst *call(llvm::Function *kernel,
                       std::vector<llvm::Value *> args) {
    if (!kernel) {
      return nullptr;
    }
    llvm::Value *idx = index_;
    llvm::Type *idxTy = kernel->getFunctionType()->getNumParams()
                            ? kernel->getFunctionType()->getParamType(0)
                            : nullptr;
    if (idxTy && idxTy->isIntegerTy() && idxTy != idx->getType()) {
      idx = b_.CreateTrunc(idx, idxTy);
    }
    args.insert(args.begin(), idx);
    return gen_.createUncheckedCall(b_, kernel, args);
  }

  /// Calls \p kernel with the index and \p args and stores the result at
  /// element index of \p dest as \p storeTy (null: dest's element type).
  void callAndStore(llvm::Function *kernel, std::vector<llvm::Value *> args,
                    Value *dest, llvm::Type *storeTy = nullptr) {
    llvm::CallInst *result = call(kernel, std::move(args));
    if (!result) {
      return;
    }
    if (!storeTy) {
      storeTy = gen_.getElementType(b_, dest);
    }
    if (!storeTy || result->getType() != storeTy) {
      gen_.reportError("The element kernel " + kernel->getName().str() +
                       " returns another type than its destination holds");
      return;
    }
    llvm::Value *base = b_.CreatePointerCast(buf(dest), storeTy->getPointerTo());
    llvm::Value *addr =
        b_.CreateGEP(storeTy, base, index_, "buffer.element.addr");
    b_.CreateStore(result, addr);
  }

  LLVMIRGen &gen_;
  llvm::IRBuilder<> &b_;
  llvm::Function *kernel_;
  llvm::DenseMap<Value *, int> &argNums_;
  llvm::Value *index_;
};

/// Ors into \p fault whether element index of \p I, an integer division,
/// has no quotient.
void emitDivisionCheck(LLVMIRGen &gen, llvm::IRBuilder<> &builder,
                       llvm::Function *kernel,
                       llvm::DenseMap<Value *, int> &argNums,
                       llvm::Value *index, const Instruction *I,
                       llvm::Value *fault) {
  ElementEmitter e(gen, builder, kernel, argNums, index);
  Value *lhs = I->getOperand(1).first;
  llvm::Value *failed =
      e.call(gen.getFunction("element_div_check_kernel", lhs->getElementType()),
             {e.buf(lhs), e.buf(I->getOperand(2).first)});
  if (!failed) {
    return;
  }
  llvm::Value *before = builder.CreateLoad(builder.getInt8Ty(), fault);
  builder.CreateStore(builder.CreateOr(before, failed), fault);
}

/// Stores x * sigmoid(x) at element index of the destination of \p M.
void emitSilu(LLVMIRGen &gen, llvm::IRBuilder<> &builder,
              llvm::Function *kernel, llvm::DenseMap<Value *, int> &argNums,
              llvm::Value *index, const Instruction *M, Value *x) {
  ElementEmitter e(gen, builder, kernel, argNums, index);
  e.callAndStore(gen.getFunction("silu_kernel", ElemKind::FloatTy),
                 {e.buf(x), e.null(x), e.null(x)}, M->getOperand(0).first);
}

float scaleOf(const Value *V) { return V->getType()->getScale(); }
int32_t offsetOf(const Value *V) { return V->getType()->getOffset(); }
bool isQuantized(const Value *V) { return V->getType()->isQuantizedType(); }

/// Add, subtract, maximum, minimum and power: (idx, lhs, rhs, null), or for
/// a quantized LHS the offsets and one rescale triple per operand; a
/// quantized maximum or minimum (\p inFloat) takes each operand's scale and
/// offset and the destination's, and requantizes in float as the
/// interpreter does.
void emitElementArithmetic(LLVMIRGen &gen, ElementEmitter &e, const char *name,
                           Value *dest, Value *lhs, Value *rhs,
                           bool inFloat = false) {
  llvm::Function *F = gen.getFunction(name, dest->getElementType());
  if (!isQuantized(lhs)) {
    e.callAndStore(F, {e.buf(lhs), e.buf(rhs), e.null(dest)}, dest);
    return;
  }
  if (inFloat) {
    e.callAndStore(F,
                   {e.buf(lhs), e.buf(rhs), e.f32(scaleOf(lhs)),
                    e.i32(offsetOf(lhs)), e.f32(scaleOf(rhs)),
                    e.i32(offsetOf(rhs)), e.f32(scaleOf(dest)),
                    e.i32(offsetOf(dest)), e.i32(gen.halfRule())},
                   dest, e.b_.getInt8Ty());
    return;
  }
  std::vector<llvm::Value *> args = {e.buf(lhs), e.buf(rhs),
                                     e.i32(offsetOf(dest)), e.i32(offsetOf(lhs)),
                                     e.i32(offsetOf(rhs))};
  e.triple(args, scaleOf(lhs) / scaleOf(dest), true);
  e.triple(args, scaleOf(rhs) / scaleOf(dest), true);
  args.push_back(e.i32(gen.fixedPointRule(
      {scaleOf(lhs) / scaleOf(dest), scaleOf(rhs) / scaleOf(dest)},
      /*sumSide=*/true)));
  e.callAndStore(F, args, dest, e.b_.getInt8Ty());
}

/// A finite \p scale as mantissa * 2^exponent, the mantissa an integer
/// below 2^24 in magnitude.
void splitScale(float scale, int32_t &mantissa, int32_t &exponent) {
  int e = 0;
  const float f = std::frexp(scale, &e);
  mantissa = int32_t(std::ldexp(f, 24));
  exponent = e - 24;
}

/// A comparison: (idx, lhs, rhs), for a quantized lhs with the offsets and
/// the scales as integer mantissas and the difference of their exponents,
/// which the kernel compares the real values with exactly.
void emitElementComparison(LLVMIRGen &gen, ElementEmitter &e, const char *name,
                           const Instruction *I) {
  Value *dest = I->getOperand(0).first;
  Value *lhs = I->getOperand(1).first;
  Value *rhs = I->getOperand(2).first;
  std::vector<llvm::Value *> args = {e.buf(lhs), e.buf(rhs)};
  if (isQuantized(lhs)) {
    if (!std::isfinite(scaleOf(lhs)) || !std::isfinite(scaleOf(rhs))) {
      gen.reportError("The scales of a quantized comparison must be finite.");
      return;
    }
    int32_t lhsMul, lhsExp, rhsMul, rhsExp;
    splitScale(scaleOf(lhs), lhsMul, lhsExp);
    splitScale(scaleOf(rhs), rhsMul, rhsExp);
    args.push_back(e.i32(offsetOf(lhs)));
    args.push_back(e.i32(offsetOf(rhs)));
    args.push_back(e.i32(lhsMul));
    args.push_back(e.i32(rhsMul));
    args.push_back(e.i32(lhsExp - rhsExp));
  }
  e.callAndStore(gen.getFunction(name, lhs->getElementType()), args, dest);
}

/// A logical operation on two operands: (idx, lhs, rhs).
void emitElementLogical(LLVMIRGen &gen, ElementEmitter &e, const char *name,
                        const Instruction *I) {
  Value *dest = I->getOperand(0).first;
  Value *lhs = I->getOperand(1).first;
  e.callAndStore(gen.getFunction(name, lhs->getElementType()),
                 {e.buf(lhs), e.buf(I->getOperand(2).first)}, dest);
}

/// A predicate of one operand: (idx, src).
void emitElementPredicate(LLVMIRGen &gen, ElementEmitter &e, const char *name,
                          const Instruction *I) {
  Value *dest = I->getOperand(0).first;
  Value *src = I->getOperand(1).first;
  e.callAndStore(gen.getFunction(name, src->getElementType()), {e.buf(src)},
                 dest);
}

/// A float function of one operand: (idx, src, null, null).
void emitElementFloat(LLVMIRGen &gen, ElementEmitter &e, const char *name,
                      const Instruction *I) {
  Value *dest = I->getOperand(0).first;
  e.callAndStore(gen.getFunction(name, dest->getElementType()),
                 {e.buf(I->getOperand(1).first), e.null(dest), e.null(dest)},
                 dest, e.b_.getFloatTy());
}

/// The exponent of a power whose exponent operand \p V is a constant tensor
/// of one small integer value.
bool constantIntegerExponent(const IRFunction &F, const Value *V, int32_t &n) {
  const auto *W = llvm::dyn_cast<WeightVar>(V);
  if (!W || W->getMutability() != WeightVar::MutabilityKind::Constant ||
      W->getElementType() != ElemKind::FloatTy) {
    return false;
  }
  for (const Constant *C : F.findConstants()) {
    if (F.getWeightForNode(C) != V) {
      continue;
    }
    auto H = C->getPayload().getHandle<float>();
    if (H.size() == 0) {
      return false;
    }
    // Larger exponents lose more than a few ulp to the repeated rounding.
    const float first = H.raw(0);
    if (!(std::fabs(first) <= float(maxIntegerExponent)) ||
        first != std::nearbyint(first)) {
      return false;
    }
    for (size_t i = 1, e = H.size(); i < e; ++i) {
      if (H.raw(i) != first) {
        return false;
      }
    }
    n = int32_t(first);
    return true;
  }
  return false;
}

} // namespace

void LLVMIRGen::generateLLVMIRForDataParallelInstr(
    llvm::IRBuilder<> &builder, const Instruction *I, llvm::Function *kernel,
    llvm::DenseMap<Value *, int> &bufferToArgNum, llvm::Value *loopCount) {
  setCurrentDebugLocation(builder, I);
  currentInstr_ = I;
  ElementEmitter e(*this, builder, kernel, bufferToArgNum, loopCount);
  using K = Kinded::Kind;

  switch (I->getKind()) {
  case K::CopyInstKind: {
    auto *C = llvm::cast<CopyInst>(I);
    Value *dest = C->getDest();
    e.callAndStore(getFunction("copy_kernel", dest->getElementType()),
                   {e.buf(C->getSrc()), e.null(dest), e.null(dest)}, dest);
    return;
  }

  // One case per row, each with its kernel's name.
#define TARQ_ELEMENT_ARITHMETIC_KERNEL(CLASS, NAME)                            \
  case K::CLASS##InstKind: {                                                   \
    auto *A = llvm::cast<CLASS##Inst>(I);                                      \
    emitElementArithmetic(*this, e, NAME, A->getDest(), A->getLHS(),           \
                          A->getRHS(),                                         \
                          K::CLASS##InstKind == K::ElementMaxInstKind ||       \
                              K::CLASS##InstKind == K::ElementMinInstKind);    \
    return;                                                                    \
  }
#define TARQ_ELEMENT_COMPARISON_KERNEL(CLASS, NAME)                            \
  case K::CLASS##InstKind:                                                     \
    emitElementComparison(*this, e, NAME, I);                                  \
    return;
#define TARQ_ELEMENT_LOGICAL_KERNEL(CLASS, NAME)                               \
  case K::CLASS##InstKind:                                                     \
    emitElementLogical(*this, e, NAME, I);                                     \
    return;
#define TARQ_ELEMENT_PREDICATE_KERNEL(CLASS, NAME)                             \
  case K::CLASS##InstKind:                                                     \
    emitElementPredicate(*this, e, NAME, I);                                   \
    return;
#define TARQ_ELEMENT_FLOAT_KERNEL(CLASS, NAME)                                 \
  case K::CLASS##InstKind:                                                     \
    emitElementFloat(*this, e, NAME, I);                                       \
    return;
#include "tarq/LLVMIRCodeGen/ElementKernels.def"

  case K::ElementPowInstKind: {
    auto *P = llvm::cast<ElementPowInst>(I);
    Value *dest = P->getDest();
    int32_t n = 0;
    if (dest->getElementType() == ElemKind::FloatTy &&
        constantIntegerExponent(*F_, P->getRHS(), n)) {
      // A few multiplications that vectorize, in place of a call of powf
      // per element; the exponent tensor is not read.
      e.callAndStore(getFunction("element_powi_kernel", ElemKind::FloatTy),
                     {e.buf(P->getLHS()), e.i32(n)}, dest);
      return;
    }
    emitElementArithmetic(*this, e, "element_pow_kernel", dest, P->getLHS(),
                          P->getRHS());
    return;
  }

  case K::ElementMulInstKind:
  case K::ElementDivInstKind: {
    const bool isMul = I->getKind() == K::ElementMulInstKind;
    Value *dest = I->getOperand(0).first;
    Value *lhs = I->getOperand(1).first;
    Value *rhs = I->getOperand(2).first;
    const char *name = isMul ? "element_mul_kernel" : "element_div_kernel";
    llvm::Function *F = getFunction(name, dest->getElementType());
    if (isQuantized(lhs)) {
      std::vector<llvm::Value *> args = {e.buf(lhs), e.buf(rhs),
                                         e.i32(offsetOf(dest)),
                                         e.i32(offsetOf(lhs)),
                                         e.i32(offsetOf(rhs))};
      e.triple(args, isMul ? scaleOf(lhs) * scaleOf(rhs) / scaleOf(dest)
                           : scaleOf(lhs) / (scaleOf(rhs) * scaleOf(dest)));
      if (isMul) {
        args.push_back(e.i32(
            fixedPointRule({scaleOf(lhs) * scaleOf(rhs) / scaleOf(dest)})));
      }
      e.callAndStore(F, args, dest, builder.getInt8Ty());
      return;
    }
    if (isMul && lhs->getElementType() != ElemKind::FloatTy &&
        lhs->getElementType() != ElemKind::Int32ITy &&
        lhs->getElementType() != ElemKind::Int64ITy) {
      reportError("Unsupported element type for Mul.");
      return;
    }
    e.callAndStore(F, {e.buf(lhs), e.buf(rhs), e.null(dest)}, dest);
    return;
  }

  case K::ElementSelectInstKind: {
    auto *S = llvm::cast<ElementSelectInst>(I);
    Value *dest = S->getDest();
    Value *lhs = S->getLHS();
    Value *rhs = S->getRHS();
    std::vector<llvm::Value *> args = {e.buf(S->getCond()), e.buf(lhs),
                                       e.buf(rhs)};
    if (isQuantized(lhs)) {
      args.push_back(e.i32(offsetOf(dest)));
      args.push_back(e.i32(offsetOf(lhs)));
      args.push_back(e.i32(offsetOf(rhs)));
      e.triple(args, scaleOf(lhs) / scaleOf(dest));
      e.triple(args, scaleOf(rhs) / scaleOf(dest));
      args.push_back(e.i32(halfRule()));
    }
    e.callAndStore(getFunction("elementselect_kernel", lhs->getElementType()),
                   args, dest);
    return;
  }

  case K::ModuloInstKind: {
    auto *M = llvm::cast<ModuloInst>(I);
    Value *dest = M->getDest();
    const char *name = M->getSignFollowDivisor()
                           ? "element_modulo_kernel_sign_follow"
                           : "element_modulo_kernel_no_sign_follow";
    // The divisor is passed as the integer it is, not through a float.
    e.callAndStore(getFunction(name, dest->getElementType()),
                   {emitConstI64(builder, M->getDivisor()), e.buf(M->getSrc())},
                   dest,
                   dest->getElementType() == ElemKind::Int64ITy
                       ? builder.getInt64Ty()
                       : builder.getInt32Ty());
    return;
  }

  case K::ReluInstKind: {
    auto *R = llvm::cast<ReluInst>(I);
    Value *dest = R->getDest();
    Value *src = R->getSrc();
    llvm::Function *F = getFunction("element_relu", dest->getElementType());
    if (dest->getElementType() == ElemKind::FloatTy) {
      e.callAndStore(F, {e.buf(src)}, dest);
    } else if (dest->getElementType() == ElemKind::Int8QTy) {
      e.callAndStore(F,
                     {e.buf(src), e.f32(scaleOf(src)), e.i32(offsetOf(src)),
                      e.f32(scaleOf(dest)), e.i32(offsetOf(dest)),
                      e.i32(halfRule())},
                     dest);
    } else {
      reportError("Type is not supported");
    }
    return;
  }

  case K::ClipInstKind: {
    auto *C = llvm::cast<ClipInst>(I);
    Value *dest = C->getDest();
    Value *src = C->getSrc();
    llvm::Function *F = getFunction("element_clip", dest->getElementType());
    if (dest->getElementType() == ElemKind::FloatTy) {
      e.callAndStore(F, {e.buf(src), e.f32(C->getMin()), e.f32(C->getMax())},
                     dest);
    } else if (dest->getElementType() == ElemKind::Int8QTy) {
      std::vector<llvm::Value *> args = {
          e.buf(src),
          e.i8(libjit_rq::quantizeBound(C->getMin(), scaleOf(dest),
                                        offsetOf(dest), -128, 127,
                                        halfRule())),
          e.i8(libjit_rq::quantizeBound(C->getMax(), scaleOf(dest),
                                        offsetOf(dest), -128, 127,
                                        halfRule())),
          e.f32(scaleOf(src)), e.i32(offsetOf(src)), e.f32(scaleOf(dest)),
          e.i32(offsetOf(dest)), e.i32(halfRule())};
      e.callAndStore(F, args, dest);
    } else {
      reportError("Type is not supported");
    }
    return;
  }

  case K::LeakyReluInstKind: {
    auto *L = llvm::cast<LeakyReluInst>(I);
    Value *dest = L->getDest();
    Value *src = L->getSrc();
    llvm::Function *F = getFunction("element_leaky_relu", dest->getElementType());
    if (dest->getElementType() == ElemKind::FloatTy) {
      e.callAndStore(F, {e.buf(src), e.f32(L->getAlpha())}, dest);
    } else if (dest->getElementType() == ElemKind::Int8QTy) {
      std::vector<llvm::Value *> args = {e.buf(src), e.i8(offsetOf(src)),
                                         e.i8(offsetOf(dest))};
      e.triple(args, scaleOf(src) / scaleOf(dest));
      e.triple(args, scaleOf(src) * L->getAlpha() / scaleOf(dest));
      args.push_back(e.i32(halfRule(RoundingSite::LeakyRelu)));
      e.callAndStore(F, args, dest);
    } else {
      reportError("Type is not supported");
    }
    return;
  }

  case K::HardSwishInstKind: {
    auto *H = llvm::cast<HardSwishInst>(I);
    Value *dest = H->getDest();
    if (dest->getElementType() != ElemKind::FloatTy) {
      reportError("Type is not supported");
      return;
    }
    e.callAndStore(getFunction("element_hard_swish", dest->getElementType()),
                   {e.buf(H->getSrc())}, dest);
    return;
  }

  case K::SplatInstKind: {
    auto *S = llvm::cast<SplatInst>(I);
    Value *dest = S->getDest();
    const ElemKind kind = dest->getElementType();
    llvm::Value *value = nullptr;
    if (isQuantized(dest)) {
      // The splat value in the destination's quantized domain, saturated to
      // the destination's element type, as the interpreter fills it.
      const TensorQuantizationParams q{scaleOf(dest), offsetOf(dest)};
      const float v = S->getValue();
      switch (kind) {
      case ElemKind::Int8QTy:
        value = e.i8(quantization::quantizeSplatValue<int8_t>(v, q));
        break;
      case ElemKind::UInt8QTy:
        value = e.i8(quantization::quantizeSplatValue<uint8_t>(v, q));
        break;
      case ElemKind::Int16QTy:
        value = emitConstI16(builder,
                             quantization::quantizeSplatValue<int16_t>(v, q));
        break;
      default:
        value = e.i32(quantization::quantizeSplatValue<int32_t>(v, q));
        break;
      }
    } else {
      value = emitConst(builder, S->getValue(), kind);
    }
    // A uint8 code is stored as the byte the int8 kernel stores.
    e.callAndStore(getFunction("splat_kernel", kind == ElemKind::UInt8QTy
                                                   ? ElemKind::Int8QTy
                                                   : kind),
                   {value, e.null(dest), e.null(dest)}, dest);
    return;
  }

  case K::TouchInstKind:
    return;

  case K::IntLookupTableInstKind: {
    auto *L = llvm::cast<IntLookupTableInst>(I);
    Value *dest = L->getDest();
    e.callAndStore(getFunction("intlookuptable_kernel", dest->getElementType()),
                   {e.buf(L->getSrc()), e.buf(L->getMapping())}, dest);
    return;
  }

  case K::QuantizeInstKind: {
    auto *Q = llvm::cast<QuantizeInst>(I);
    Value *dest = Q->getDest();
    e.callAndStore(
        getFunction("element_quantize_kernel", dest->getElementType()),
        {e.buf(Q->getSrc()), e.f32(scaleOf(dest)), e.i32(offsetOf(dest))},
        dest);
    return;
  }

  case K::DequantizeInstKind: {
    auto *D = llvm::cast<DequantizeInst>(I);
    Value *src = D->getSrc();
    e.callAndStore(
        getFunction("element_dequantize_kernel", src->getElementType()),
        {e.buf(src), e.f32(scaleOf(src)), e.i32(offsetOf(src))}, D->getDest(),
        builder.getFloatTy());
    return;
  }

  case K::RescaleQuantizedInstKind: {
    auto *R = llvm::cast<RescaleQuantizedInst>(I);
    Value *dest = R->getDest();
    Value *src = R->getSrc();
    // Rescaled in float, as the interpreter does: a fixed-point factor of
    // nine bits moves values near a half by a step.
    std::vector<llvm::Value *> args = {
        e.buf(src), e.i32(offsetOf(dest)), e.i32(offsetOf(src)),
        e.f32(scaleOf(src)), e.f32(scaleOf(dest))};
    // Stored as the destination's own kind (i8, i16 or i32).
    e.callAndStore(getFunction("element_rescale_kernel", dest->getElementType()),
                   args, dest);
    return;
  }

  default:
    reportError("Cannot select the instruction: " + I->toString());
    return;
  }
}

} // namespace tarq
