#include "tarq/Backends/CPU/CPULLVMIRGen.h"

#include "tarq/Backends/CPU/CPUBackend.h"
#include "tarq/Backends/CPU/LibjitBitcode.h"
#include "tarq/Graph/Storage.h"
#include "tarq/IR/Instrs.h"
#include "tarq/LLVMIRCodeGen/CommandLine.h"
#include "tarq/Quantization/Base/Base.h"

#include "../../LLVMIRCodeGen/libjit/libjit_conv_i8_pack.h"

#include "llvm/IR/Constants.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/Support/MathExtras.h"

#include "glog/logging.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarq {

CPULLVMIRGen::CPULLVMIRGen(const IRFunction *F,
                           AllocationsInfo &allocationsInfo,
                           std::string mainEntryName, llvm::StringRef libjitBC)
    : LLVMIRGen(F, allocationsInfo, std::move(mainEntryName), libjitBC) {}

CPULLVMIRGen::CPULLVMIRGen(const IRFunction *F,
                           AllocationsInfo &allocationsInfo,
                           std::string mainEntryName, llvm::StringRef libjitBC,
                           llvm::ArrayRef<llvm::MemoryBufferRef> objectRegistry)
    : LLVMIRGen(F, allocationsInfo, std::move(mainEntryName), libjitBC,
                objectRegistry) {}

//===----------------------------------------------------------------------===//
// Specialization and inlining
//===----------------------------------------------------------------------===//

namespace {

/// The float convolution kernels (DKKC8, and the depthwise and tiled ones
/// the general convolution hands its layers to) are large and gain nothing
/// measurable from constant dimensions (their register tiles and windows
/// have fixed trip counts), nor do the transposes, which simplify their
/// dimensions at run time: one out-of-line instance of each serves every
/// layer, instead of a copy per shape, which kept compile time growing with
/// the number of distinct layers. The JIT takes them prebuilt where it can
/// (CPUBackend::bindPrebuiltCode).
bool isSharedKernel(const llvm::Function *F) {
  if (!F) {
    return false;
  }
  llvm::ArrayRef<llvm::StringRef> names = getSharedKernelNames();
  return std::find(names.begin(), names.end(), F->getName()) != names.end();
}

/// The shared kernel whose work lies in out-of-line helpers (its register
/// tiles, LIBJIT_OUTLINE): where the module compiles it (a bundle, a JIT
/// target no prebuilt copy serves) each layer gets its own copy of the
/// small driver, whose constants keep only the traversal and helpers the
/// layer takes, and the helpers are compiled once for all of them. Where
/// the JIT takes it prebuilt, the module only declares it and nothing is
/// specialized.
constexpr const char *specializedSharedKernel = "libjit_convDKKC8_f";

} // namespace

bool CPULLVMIRGen::isEligibleForSpecialization(const llvm::CallInst *call) {
  const llvm::Function *F = call->getCalledFunction();
  return !isSharedKernel(F) || F->getName() == specializedSharedKernel;
}

llvm::Attribute::AttrKind
CPULLVMIRGen::getInlinineAttr(const llvm::Function *F) {
  return isSharedKernel(F) ? llvm::Attribute::AttrKind::NoInline
                           : LLVMIRGen::getInlinineAttr(F);
}

void CPULLVMIRGen::updateInlineAttributes(llvm::Module *M) {
  LLVMIRGen::updateInlineAttributes(M);
  if (vectorBits_ <= 256) {
    return;
  }
  const std::string width = std::to_string(vectorBits_);
  for (llvm::Function &F : *M) {
    if (!F.isDeclaration()) {
      F.addFnAttr("prefer-vector-width", width);
    }
  }
}

//===----------------------------------------------------------------------===//
// The prologue and the instruction switch
//===----------------------------------------------------------------------===//

void CPULLVMIRGen::generateLLVMIRForModule(llvm::IRBuilder<> &builder) {
  tcmBaseAddrs_.assign(tcmSizes.size(), nullptr);
  // Looked up even without TCMs; only a compile with TCMs calls it.
  llvm::Function *getTCMAddr = getFunction("get_tcm_addr");
  llvm::Type *sizeTTy = builder.getIntNTy(getLibjitSizeTWidth());
  for (size_t i = 0; getTCMAddr && i < tcmSizes.size(); ++i) {
    llvm::CallInst *addr =
        createUncheckedCall(builder, getTCMAddr, {emitConstInt(builder, i)});
    tcmBaseAddrs_[i] = addr ? builder.CreatePtrToInt(addr, sizeTTy) : nullptr;
  }
  if (useHIFI || useFUSION) {
    createCheckedCall(builder, getFunction("check_hifi_nnlib_version"), {});
  }
  LLVMIRGen::generateLLVMIRForModule(builder);
}

namespace {

/// The blocking of the DKKC8 kernel for C input channels, OC output
/// channels and G groups.
struct DKKC8Blocking {
  int32_t pixelScanFirst;
  int32_t numDepthRegs;
  int32_t sizeGroupY;
  int32_t depthStrips;
};

DKKC8Blocking chooseDKKC8Blocking(uint32_t C, uint32_t OC, uint32_t G) {
  DKKC8Blocking b;
  const bool fewChannels = C < 16;
  b.pixelScanFirst = fewChannels ? 1 : 0;
  b.numDepthRegs = fewChannels ? 8 : 2;
  b.sizeGroupY = fewChannels ? 1 : 5;
  const uint32_t r = uint32_t(b.numDepthRegs);
  const uint32_t q = C * r;
  const uint32_t P = OC / (G ? G : 1);
  if (q * 16 > 16384 || P < 16 * r) {
    b.depthStrips = 1;
  } else if (q * 32 > 16384 || P < 32 * r) {
    b.depthStrips = 2;
  } else if (q * 64 > 16384 || P < 64 * r) {
    b.depthStrips = 4;
  } else {
    b.depthStrips = 8;
  }
  return b;
}

/// For output channel d and tap (h, w) of the DKKC8 convolution \p C, at
/// (d * kH + h) * kW + w, whether one of its weights is not finite. The
/// filter is a constant laid out [d / B][kH][kW][C][d % B], or in the
/// Winograd form [d / B][4][4][C][d % B], from which the kernel recovers
/// tap (h, w) of the 3x3 filter (CPUBackend::winogradTap).
std::vector<bool> nonFiniteDKKC8Taps(LLVMIRGen &gen,
                                     const CPUConvDKKC8Inst *C) {
  const Value *filter = C->getFilter();
  const dim_t D = C->getDest()->dims()[3];
  const dim_t kH = C->getKernels()[0], kW = C->getKernels()[1];
  const Constant *constant = gen.findConstantBehind(filter);
  const auto dims = filter->dims();
  // The backend's rewrite makes the filter a constant of this layout.
  if (!constant || dims.size() != 5) {
    return {};
  }
  std::vector<bool> taps(size_t(D) * kH * kW, false);
  const dim_t B = dims[4], channels = dims[3], form = dims[1] * dims[2];
  const bool winograd = form == 16 && kH == 3 && kW == 3;
  const float *w =
      reinterpret_cast<const float *>(constant->getPayload().getUnsafePtr());
  for (dim_t d = 0; d < D; ++d) {
    for (dim_t h = 0; h < kH; ++h) {
      for (dim_t x = 0; x < kW; ++x) {
        const size_t stride = size_t(channels) * B;
        const float *at = w + size_t(d / B) * form * stride +
                          (winograd ? 0 : size_t(h * kW + x) * stride) + d % B;
        bool nonFinite = false;
        for (dim_t c = 0; c < channels; ++c) {
          const float *v = at + size_t(c) * B;
          nonFinite =
              nonFinite ||
              !std::isfinite(winograd ? CPUBackend::winogradTap(v, stride, h, x)
                                      : *v);
        }
        taps[(size_t(d) * kH + h) * kW + x] = nonFinite;
      }
    }
  }
  return taps;
}

} // namespace

namespace {

/// An int8 lookup through a table, which a target with the int8 multiply-add
/// does in the library's byte shuffles.
bool isInt8Lookup(const Instruction *I) {
  const auto *L = llvm::dyn_cast<IntLookupTableInst>(I);
  return L && L->getDest()->getElementType() == ElemKind::Int8QTy &&
         L->getMapping()->getType()->size() == 256;
}

} // namespace

bool CPULLVMIRGen::emitPackedFullyConnected(llvm::IRBuilder<> &builder,
                                            const Instruction *I) {
  auto *FC = llvm::dyn_cast<FullyConnectedInst>(I);
  if (!int8MultiplyAdd_ || !FC) {
    return false;
  }
  Value *dest = FC->getDest(), *src = FC->getSrc(), *weights = FC->getWeights(),
        *bias = FC->getBias();
  const ElemKind biasKind = bias->getElementType();
  const Constant *constant = findConstantBehind(weights);
  if (dest->getElementType() != ElemKind::Int8QTy ||
      src->getElementType() != ElemKind::Int8QTy ||
      weights->getElementType() != ElemKind::Int8QTy ||
      (biasKind != ElemKind::Int8QTy && biasKind != ElemKind::Int32QTy) ||
      !constant || src->dims().size() != 2 || weights->dims().size() != 2 ||
      constant->getOutput().dims() != weights->dims()) {
    return false;
  }
  // The layers the kernel's multiply-add form takes, whose rule it applies
  // too: the weights packed for the byte form of a VNNI build where the
  // input offset is a code, as the kernel chooses, else in pairs of rows.
  const dim_t k = weights->dims()[0], m = weights->dims()[1];
  const int32_t inOffset = src->getType()->getOffset();
  const int32_t wOffset = weights->getType()->getOffset();
  int64_t maxSum;
  if (k > kLibjitI8FCInputs ||
      !libjit_i8_madd_exact(&wOffset, 1, inOffset, k, &maxSum)) {
    return false;
  }
  const bool bytes = int8VNNI_ && libjit_i8_byte_form(inOffset);
  const size_t lanes = 2 * getVectorLanes();
  const size_t block = bytes ? libjit_i8_fc_block(k, lanes)
                             : libjit_i8_fc_pair_block(k, lanes);
  const size_t blocks = libjit_i8_packed_blocks(m, lanes);
  std::vector<uint8_t> packed(blocks * block);
  const int8_t *w =
      reinterpret_cast<const int8_t *>(constant->getPayload().getUnsafePtr());
  for (size_t b = 0; b < blocks; ++b) {
    int8_t *to = reinterpret_cast<int8_t *>(packed.data()) + b * block;
    const size_t count = std::min(lanes, size_t(m) - b * lanes);
    if (bytes) {
      libjit_i8_pack_fc_block(to, w, k, m, lanes, b * lanes, count, inOffset);
    } else {
      libjit_i8_pack_fc_pairs(to, w, k, m, lanes, b * lanes, count);
    }
  }
  llvm::Module &M = getModule();
  llvm::Constant *data =
      llvm::ConstantDataArray::get(M.getContext(), llvm::makeArrayRef(packed));
  auto *G = new llvm::GlobalVariable(M, data->getType(), /*isConstant=*/true,
                                     llvm::GlobalValue::InternalLinkage, data,
                                     "packed_weights");
  G->setAlignment(llvm::MaybeAlign(64));
  const float inScale = src->getType()->getScale(),
              wScale = weights->getType()->getScale();
  std::vector<llvm::Value *> args = {
      emitValueAddress(builder, dest),
      emitValueAddress(builder, src),
      builder.CreateBitCast(G, builder.getInt8PtrTy()),
      emitValueAddress(builder, bias),
      emitValueDims(builder, dest),
      emitValueDims(builder, src),
      emitValueDims(builder, weights),
      emitValueDims(builder, bias),
      emitConstI32(builder, dest->getType()->getOffset()),
      emitConstI32(builder, inOffset),
      emitConstI32(builder, wOffset),
      emitConstI32(builder, bias->getType()->getOffset())};
  for (float ratio : {bias->getType()->getScale() / (inScale * wScale),
                      inScale * wScale / dest->getType()->getScale()}) {
    for (llvm::Value *v : emitScaleTriple(builder, ratio)) {
      args.push_back(v);
    }
  }
  args.push_back(emitConstI32(
      builder,
      fixedPointRule({bias->getType()->getScale() / (inScale * wScale),
                      inScale * wScale / dest->getType()->getScale()})));
  createKernelCall(builder, I,
                   getFunction("qfc_packed", {ElemKind::Int8QTy, biasKind}),
                   args);
  return true;
}

bool CPULLVMIRGen::canBePartOfDataParallelKernel(const Instruction *I) const {
  return LLVMIRGen::canBePartOfDataParallelKernel(I) &&
         !(int8MultiplyAdd_ && isInt8Lookup(I));
}

void CPULLVMIRGen::generateLLVMIRForInstr(llvm::IRBuilder<> &builder,
                                          const Instruction *I) {
  setCurrentDebugLocation(builder, I);
  if (int8MultiplyAdd_ && isInt8Lookup(I)) {
    currentInstr_ = I;
    auto *L = llvm::cast<IntLookupTableInst>(I);
    createKernelCall(builder, I, getFunction("lookup_i8"),
                     {emitValueAddress(builder, L->getDest()),
                      emitValueAddress(builder, L->getSrc()),
                      emitValueAddress(builder, L->getMapping()),
                      emitConstDimT(builder, L->getDest()->getType()->size())});
    return;
  }
  if (emitPackedFullyConnected(builder, I)) {
    currentInstr_ = I;
    return;
  }
  const unsigned kind = unsigned(I->getKind());
  constexpr unsigned firstCPUKind =
      unsigned(Kinded::Kind::CPUConvDKKC8InstKind);
  constexpr unsigned lastBackendKind =
      unsigned(Kinded::Kind::HIFIResizeNearestInstKind);
  if (kind < firstCPUKind || kind > lastBackendKind) {
    LLVMIRGen::generateLLVMIRForInstr(builder, I);
    return;
  }
  currentInstr_ = I;
  if (kind >= unsigned(Kinded::Kind::HIFIConvolutionInstKind)) {
    generateLLVMIRForHiFiInstr(builder, I);
    return;
  }
  switch (I->getKind()) {
  case Kinded::Kind::CPUConvDKKC8InstKind: {
    auto *C = llvm::cast<CPUConvDKKC8Inst>(I);
    Value *dest = C->getDest(), *src = C->getSrc();
    std::vector<llvm::Value *> args = {
        emitValueAddress(builder, dest),
        emitValueAddress(builder, src),
        emitValueAddress(builder, C->getFilter()),
        emitValueAddress(builder, C->getBias()),
        emitValueDims(builder, dest),
        emitValueDims(builder, src),
        emitValueDims(builder, C->getFilter()),
        emitValueDims(builder, C->getBias()),
        emitConstDimTArray(builder, C->getKernels()),
        emitConstDimTArray(builder, C->getStrides()),
        emitConstDimTArray(builder, C->getPads()),
        emitConstDimT(builder, C->getGroup())};
    const auto srcDims = src->dims();
    const auto destDims = dest->dims();
    const DKKC8Blocking b =
        chooseDKKC8Blocking(srcDims.size() > 3 ? srcDims[3] : 1,
                            destDims.size() > 3 ? destDims[3] : 1,
                            C->getGroup());
    args.push_back(emitConstI32(builder, b.pixelScanFirst));
    args.push_back(emitConstI32(builder, b.numDepthRegs));
    args.push_back(emitConstI32(builder, b.sizeGroupY));
    args.push_back(emitConstI32(builder, b.depthStrips));
    args.push_back(emitConstI32(builder, int32_t(C->getFusedActivation())));
    args.push_back(emitConstFloatArray(builder, C->getFusedActivationArgs()));
    createKernelCall(builder, I,
                     getFunction("convDKKC8", dest->getElementType()), args);
    const std::vector<bool> taps = nonFiniteDKKC8Taps(*this, C);
    emitNonFinitePads(builder, I, dest, src, C->getFilter(), &taps,
                      C->getKernels(), C->getStrides(), C->getPads(), {});
    return;
  }
  case Kinded::Kind::CPUQConvInstKind:
  case Kinded::Kind::CPUQConvLookupInstKind:
    // The call shares its arguments with the int8 convolutions'.
    LLVMIRGen::generateLLVMIRForInstr(builder, I);
    return;
  case Kinded::Kind::MemTransferInitInstKind: {
    auto *M = llvm::cast<MemTransferInitInst>(I);
    llvm::Type *i8Ptr = builder.getInt8PtrTy();
    llvm::Value *dest =
        builder.CreatePointerCast(emitValueAddress(builder, M->getDest()), i8Ptr);
    llvm::Value *src =
        builder.CreatePointerCast(emitValueAddress(builder, M->getSrc()), i8Ptr);
    const uint32_t size = uint32_t(M->getDest()->getType()->getSizeInBytes());
    createUncheckedCall(builder, getFunction("mem_transfer_init"),
                        {dest, src, emitConstI32(builder, int32_t(size)),
                         emitConstI32(builder, int32_t(M->getID()))});
    return;
  }
  case Kinded::Kind::MemTransferSyncInstKind: {
    auto *M = llvm::cast<MemTransferSyncInst>(I);
    createUncheckedCall(builder, getFunction("mem_transfer_sync"),
                        {emitConstI32(builder, int32_t(M->getID()))});
    return;
  }
  default:
    if (generateCortexMInstr(builder, I)) {
      return;
    }
    reportError(std::string("The CPU backend has no code for the "
                            "instruction kind ") +
                Kinded::getKindName(I->getKind()));
    return;
  }
}

void CPULLVMIRGen::generateLLVMIRForDataParallelInstr(
    llvm::IRBuilder<> &builder, const Instruction *I, llvm::Function *kernel,
    llvm::DenseMap<Value *, int> &bufferToArgNum, llvm::Value *loopCount) {
  auto *M = llvm::dyn_cast<CPUMaxSplatInst>(I);
  if (!M) {
    LLVMIRGen::generateLLVMIRForDataParallelInstr(builder, I, kernel,
                                                  bufferToArgNum, loopCount);
    return;
  }
  setCurrentDebugLocation(builder, I);
  currentInstr_ = I;
  Value *dest = M->getDest(), *src = M->getSrc();
  llvm::Value *destPtr =
      emitBufferAddress(builder, dest, kernel, bufferToArgNum);
  llvm::Value *srcPtr = emitBufferAddress(builder, src, kernel, bufferToArgNum);
  llvm::Function *F =
      getFunction("element_maxsplat_kernel", dest->getElementType());
  const Type *srcTy = src->getType();
  llvm::Value *value = nullptr;
  llvm::Type *elemTy = nullptr;
  if (srcTy->isQuantizedType()) {
    // The splat's code, as the interpreter fills a quantized splat.
    value = emitConstI8(builder, quantization::quantizeSplatValue<int8_t>(
                                     M->getSplatValue(),
                                     {srcTy->getScale(), srcTy->getOffset()}));
    elemTy = builder.getInt8Ty();
  } else {
    value = emitConstF32(builder, M->getSplatValue());
    elemTy = builder.getFloatTy();
  }
  if (!F) {
    return;
  }
  llvm::Value *idx = loopCount;
  llvm::Type *idxTy = F->getFunctionType()->getParamType(0);
  if (idxTy->isIntegerTy() && idxTy != idx->getType()) {
    idx = builder.CreateTrunc(idx, idxTy);
  }
  llvm::CallInst *result = createUncheckedCall(
      builder, F,
      {idx, value, srcPtr,
       llvm::ConstantPointerNull::get(elemTy->getPointerTo())});
  if (!result) {
    return;
  }
  llvm::Value *base = builder.CreatePointerCast(destPtr, elemTy->getPointerTo());
  builder.CreateStore(result, builder.CreateGEP(elemTy, base, loopCount,
                                                "buffer.element.addr"));
}

//===----------------------------------------------------------------------===//
// Tightly coupled memories, Cortex-M objects and the bundle header
//===----------------------------------------------------------------------===//

std::vector<MemoryAllocator> CPULLVMIRGen::tcmInit() const {
  std::vector<MemoryAllocator> allocators;
  for (size_t i = 0; i < tcmSizes.size(); ++i) {
    // Alignment 1: the allocator rounds no block up, so the last bytes of a
    // TCM still take a buffer that fits them; tcmFirstFit aligns the starts.
    allocators.emplace_back(std::to_string(i), tcmSizes[i], 1);
  }
  return allocators;
}

llvm::Optional<CPULLVMIRGen::TCMPlace>
CPULLVMIRGen::tcmFirstFit(std::vector<MemoryAllocator> &allocators,
                          uint64_t size, const void *handle) {
  for (size_t i = 0; i < allocators.size(); ++i) {
    MemoryAllocator &tcm = allocators[i];
    // A TCM of size 0 holds nothing (the allocator would read 0 as no
    // limit).
    if (tcm.getMemorySize() == 0) {
      continue;
    }
    // A set of TCM allocators only grows, so its blocks lie end to end and
    // the first fit is at the end of the last one; the block taken there
    // holds the padding and then the buffer.
    const uint64_t end = tcm.getMaxMemoryUsage();
    const uint64_t start = llvm::alignTo(end, kTCMAlignment);
    const uint64_t block = tcm.allocate(start - end + size, handle);
    if (block == MemoryAllocator::npos) {
      continue;
    }
    CHECK_EQ(block, end) << "TCM " << tcm.getName().str() << " has a gap";
    return TCMPlace{i, start};
  }
  return llvm::None;
}

llvm::Value *CPULLVMIRGen::tcmPlace(llvm::IRBuilder<> &builder,
                                    std::vector<MemoryAllocator> &allocators,
                                    uint32_t size, llvm::Value *ptr) {
  // Without the base addresses of the prologue no TCM can be used.
  if (allocators.size() > tcmBaseAddrs_.size() ||
      std::count(tcmBaseAddrs_.begin(), tcmBaseAddrs_.end(), nullptr)) {
    return nullptr;
  }
  llvm::Optional<TCMPlace> place = tcmFirstFit(allocators, size, ptr);
  if (!place) {
    return nullptr;
  }
  llvm::Value *addr =
      builder.CreateAdd(tcmBaseAddrs_[place->tcm],
                        emitConstSizeT(builder, size_t(place->offset)));
  return builder.CreateIntToPtr(addr, ptr->getType());
}

llvm::Value *CPULLVMIRGen::tcmTryCopy(llvm::IRBuilder<> &builder,
                                      std::vector<MemoryAllocator> &allocators,
                                      uint32_t size, llvm::Value *ptr) {
  llvm::Value *tcm = tcmPlace(builder, allocators, size, ptr);
  if (!tcm) {
    return ptr;
  }
  // The length in the target's size_t: a 32-bit target has no 64-bit
  // memcpy.
  builder.CreateMemCpy(tcm, llvm::MaybeAlign(), ptr, llvm::MaybeAlign(),
                       emitConstSizeT(builder, size));
  return tcm;
}

llvm::Value *CPULLVMIRGen::tcmTryAlloc(llvm::IRBuilder<> &builder,
                                       std::vector<MemoryAllocator> &allocators,
                                       uint32_t size, llvm::Value *ptr) {
  llvm::Value *tcm = tcmPlace(builder, allocators, size, ptr);
  return tcm ? tcm : ptr;
}

namespace {
/// The processors with a prebuilt Cortex-M object, and its name.
constexpr std::pair<const char *, const char *> armCMObjects[] = {
    {"cortex-m7", "arm_cm7.o"},
    {"cortex-m4", "arm_cm4.o"},
    {"cortex-m33", "arm_cm33.o"}};
} // namespace

void CPULLVMIRGen::addARMCMObject() {
  for (const auto &entry : armCMObjects) {
    if (llvmCPU == entry.first) {
      addBundleObject(entry.second);
    }
  }
}

bool CPULLVMIRGen::hasARMCMKernels() const {
  // The host's library compiles the kernels in; the Arm one calls them in
  // the prebuilt objects.
  const llvm::Function *kernel = getModule().getFunction("arm_cm_add_i8");
  if (!kernel || !kernel->isDeclaration()) {
    return true;
  }
  for (const auto &entry : armCMObjects) {
    if (llvmCPU == entry.first) {
      return true;
    }
  }
  return false;
}

std::string CPULLVMIRGen::getBundleHeaderExtra() const {
  std::string text = LLVMIRGen::getBundleHeaderExtra();
  if (tcmSizes.empty()) {
    return text;
  }
  text += R"(
// -----------------------------------------------------------------------------
// Array with the base addresses of the TCM memories. This array is used by the
// bundle as an external symbol and must be defined by the user application in
// order to provide to the bundle the base addresses of the TCM memories.
// For example, when compiling the bundle with "-tcm-size=10,20" (two TCM memories)
// the user must define this array in the application as:
//    uint8_t *tarq_tcm_addr[] = {tcm0_base_addr, tcm1_base_addr};
// -----------------------------------------------------------------------------
extern uint8_t *tarq_tcm_addr[];
)";
  return text;
}

} // namespace tarq
