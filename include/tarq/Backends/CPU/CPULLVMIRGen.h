#ifndef TARQ_BACKENDS_CPU_CPULLVMIRGEN_H
#define TARQ_BACKENDS_CPU_CPULLVMIRGEN_H

#include "tarq/Backend/MemoryAllocator.h"
#include "tarq/LLVMIRCodeGen/LLVMIRGen.h"

#include "llvm/ADT/Optional.h"

#include <memory>
#include <vector>

namespace tarq {

/// The LLVM IR generator of the CPU backend: the generic generator plus
/// the prologue that reads the base addresses of tightly coupled memories
/// (TCM) and checks the HiFi NN library version, the placement of kernel
/// buffers into TCM, the Cortex-M object a bundle needs, the CPU's own
/// element-wise instruction (max against a splat) and its own instruction
/// kinds (the DKKC8 convolution, the constant transfers) and the calls of
/// the HiFi NN library for the HiFi instructions. The Cortex-M and CMSIS
/// instructions are not part of this build: code generation refuses them
/// with an error that says so.
class CPULLVMIRGen : public LLVMIRGen {
public:
  CPULLVMIRGen(const IRFunction *F, AllocationsInfo &allocationsInfo,
               std::string mainEntryName, llvm::StringRef libjitBC);
  CPULLVMIRGen(const IRFunction *F, AllocationsInfo &allocationsInfo,
               std::string mainEntryName, llvm::StringRef libjitBC,
               llvm::ArrayRef<llvm::MemoryBufferRef> objectRegistry);
  ~CPULLVMIRGen() override = default;

  void generateLLVMIRForModule(llvm::IRBuilder<> &builder) override;
  void generateLLVMIRForInstr(llvm::IRBuilder<> &builder,
                              const Instruction *I) override;
  void generateLLVMIRForDataParallelInstr(
      llvm::IRBuilder<> &builder, const Instruction *I, llvm::Function *kernel,
      llvm::DenseMap<Value *, int> &bufferToArgNum,
      llvm::Value *loopCount) override;
  std::string getBundleHeaderExtra() const override;
  bool isEligibleForSpecialization(const llvm::CallInst *call) override;
  llvm::Attribute::AttrKind getInlinineAttr(const llvm::Function *F) override;
  /// The base's attributes, and for 512-bit code "prefer-vector-width" on
  /// every function, so that LLVM's vectorizer and instruction selection use
  /// the whole registers in plain loops too (a CPU tuned to prefer 256-bit
  /// vectors would split them).
  void updateInlineAttributes(llvm::Module *M) override;

  /// The width of the vectors the code is built for (256 or 512), as the
  /// backend chose it with the kernel library.
  void setVectorBits(unsigned bits) { vectorBits_ = bits; }
  unsigned getVectorBits() const { return vectorBits_; }
  /// Whether the target has the 16-bit multiply-add of the library's width
  /// (AVX2 for 256 bits, AVX-512BW for 512), as the backend found it.
  void setInt8MultiplyAdd(bool has) { int8MultiplyAdd_ = has; }
  bool hasInt8MultiplyAdd() const override { return int8MultiplyAdd_; }
  /// Whether the library is a VNNI build, whose byte form (vpdpbusd) takes
  /// an int8 fully-connected layer over constant weights that the code
  /// generator packs for it.
  void setInt8VNNI(bool has) { int8VNNI_ = has; }
  unsigned getVectorLanes() const override { return vectorBits_ / 32; }
  /// Not an int8 lookup where the target has the multiply-add: that one
  /// calls the library's byte-shuffle lookup (libjit_lookup_i8) instead.
  bool canBePartOfDataParallelKernel(const Instruction *I) const override;

  /// The alignment of the start of every buffer placed in a TCM: the
  /// Cortex-M kernels read float and int32 operands with VLDR, VLDM, LDRD
  /// and LDM, which fault on an address that is not a multiple of 4 (their
  /// byte, halfword and LDR word loads take any address).
  static constexpr uint64_t kTCMAlignment = 4;
  /// One allocator per "tcm-size" entry (named "0", "1", ...), each over the
  /// whole TCM, with blocks of exactly the bytes asked for.
  std::vector<MemoryAllocator> tcmInit() const;
  /// Where a TCM placement puts a buffer: the TCM and the offset of the
  /// buffer in it.
  struct TCMPlace {
    size_t tcm;
    uint64_t offset;
  };
  /// Reserves \p size bytes for \p handle in the first of \p allocators
  /// (in order) that has room for them at an offset aligned to
  /// kTCMAlignment; no TCM when none has room. The padding that aligns
  /// the buffer is all the room it takes beyond its own bytes.
  static llvm::Optional<TCMPlace>
  tcmFirstFit(std::vector<MemoryAllocator> &allocators, uint64_t size,
              const void *handle);
  /// Copies \p size bytes at \p ptr into the first TCM with room and
  /// returns the TCM address; \p ptr when no TCM has room.
  llvm::Value *tcmTryCopy(llvm::IRBuilder<> &builder,
                          std::vector<MemoryAllocator> &allocators,
                          uint32_t size, llvm::Value *ptr);
  /// The same without the copy (for buffers whose old contents are not
  /// read).
  llvm::Value *tcmTryAlloc(llvm::IRBuilder<> &builder,
                           std::vector<MemoryAllocator> &allocators,
                           uint32_t size, llvm::Value *ptr);
  /// The prebuilt Cortex-M object that "mcpu" asks for, added to the
  /// bundle objects.
  void addARMCMObject();
  /// Whether the code of the Cortex-M instructions has its kernels: in the
  /// kernel library itself (the host's) or in the prebuilt object of the
  /// "mcpu" processor that addARMCMObject adds.
  bool hasARMCMKernels() const;

private:
  /// The call of libjit_qfc_packed_* for an int8 fully-connected layer
  /// \p I over constant weights that the VNNI library's byte form takes,
  /// over the weights packed into a constant of the module
  /// (libjit_i8_pack_fc_block); false for any other instruction.
  bool emitPackedFullyConnected(llvm::IRBuilder<> &builder,
                                const Instruction *I);
  /// The code of a Cortex-M or CMSIS instruction (CPULLVMIRGenCortexM.cpp);
  /// false for other kinds.
  bool generateCortexMInstr(llvm::IRBuilder<> &builder, const Instruction *I);
  /// The call of the HiFi NN kernel of HiFi instruction \p I
  /// (HiFiLLVMIRGen.cpp).
  void generateLLVMIRForHiFiInstr(llvm::IRBuilder<> &builder,
                                  const Instruction *I);

  /// The address of \p size bytes in the first TCM with room, or null.
  llvm::Value *tcmPlace(llvm::IRBuilder<> &builder,
                        std::vector<MemoryAllocator> &allocators,
                        uint32_t size, llvm::Value *ptr);

  /// The base address of each TCM, read by the module prologue.
  std::vector<llvm::Value *> tcmBaseAddrs_;
  unsigned vectorBits_ = 256;
  bool int8MultiplyAdd_ = false;
  bool int8VNNI_ = false;
};

} // namespace tarq

#endif // TARQ_BACKENDS_CPU_CPULLVMIRGEN_H
