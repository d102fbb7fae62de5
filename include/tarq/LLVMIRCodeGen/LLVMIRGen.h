#ifndef TARQ_LLVMIRCODEGEN_LLVMIRGEN_H
#define TARQ_LLVMIRCODEGEN_LLVMIRGEN_H

#include "tarq/Base/QuantizedRounding.h"
#include "tarq/Base/Tensor.h"
#include "tarq/Base/Type.h"
#include "tarq/IR/IR.h"
#include "tarq/LLVMIRCodeGen/AllocationsInfo.h"
#include "tarq/LLVMIRCodeGen/CommandLine.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/IR/Attributes.h"
#include "llvm/IR/DIBuilder.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/MemoryBufferRef.h"
#include "llvm/Target/TargetMachine.h"

#include <memory>
#include <string>
#include <vector>

namespace llvm {
class PassManagerBuilder;
class TargetOptions;
} // namespace llvm

namespace tarq {

class ChannelwiseQuantizedConvolutionInst;
class ConvolutionInst;
class CPUQConvInst;
class CPUQConvLookupInst;
class Instruction;
class InstructionNumbering;
class IRFunction;
class Value;

extern llvm::cl::opt<bool> emitDebugInfo;

/// Turns one low-level IR function into LLVM IR that calls the kernel
/// library: it parses the library bitcode into a fresh module, adds an
/// entry function whose body calls one kernel per instruction (element-wise
/// runs fused into loops), and optimizes the module as a whole. The LLVM
/// backend drives it for the JIT; a bundle writer drives one generator over
/// several IR functions. Backends derive their own generator from it.
///
/// Code generation does not stop on a fault it can report (a kernel the
/// library lacks, an element kind without kernels): it records the first
/// one, emits nothing for the instruction concerned, and the caller asks
/// takeError() when generation is done.
class LLVMIRGen {
public:
  /// The debug-information state of one module.
  struct DebugInfo {
    llvm::DIFile *mainFile_{nullptr};
    llvm::DISubprogram *mainF_{nullptr};
    /// The listing line of instruction 0 of the IR function being emitted.
    unsigned mainFileFirstInstrLineNo_{0};
    llvm::DICompileUnit *compilationUnit_{nullptr};
    llvm::DenseMap<llvm::Type *, llvm::DIType *> DITypes_;
    llvm::SmallVector<llvm::StringRef, 3> baseAddressesVariablesNames_;
    llvm::SmallVector<llvm::GlobalVariable *, 3> baseAddressesVariables_;
  };

  LLVMIRGen(const IRFunction *F, AllocationsInfo &allocationsInfo,
            std::string mainEntryName, llvm::StringRef libjitBC);
  LLVMIRGen(const IRFunction *F, AllocationsInfo &allocationsInfo,
            std::string mainEntryName, llvm::StringRef libjitBC,
            llvm::ArrayRef<llvm::MemoryBufferRef> objectRegistry);
  virtual ~LLVMIRGen();

  //===--------------------------------------------------------------------===//
  // Life cycle
  //===--------------------------------------------------------------------===//

  /// Creates the target machine for \p opts. An unknown target is an
  /// error; nothing else may run without a target machine.
  virtual Error initTargetMachine(const LLVMBackendOptions &opts);
  virtual void initTargetOptions(llvm::TargetOptions &targetOpts,
                                 const LLVMBackendOptions &backendOpts);
  /// Loads the kernel library into the module. Bitcode is read lazily
  /// (except for debug information or debug instrumentation): the module
  /// has every kernel's declaration, and materializeKernels reads the bodies
  /// it keeps.
  virtual Error initCodeGen();
  /// Creates the entry function of F_ and fills its body.
  virtual void performCodeGen();
  /// Reads the bodies of the library functions that the module keeps: those
  /// the generated code reaches and those preserveSymbol keeps; the others
  /// become declarations, which the pipeline drops. Called once the code
  /// that calls the kernels is generated (finishCodeGen calls it too). A
  /// library that cannot be read is an error.
  Error materializeKernels();
  /// Optimizes the module and finishes its debug information.
  virtual void finishCodeGen();

  /// The first fault recorded while generating, or success.
  Error takeError();
  bool hasError() const { return !firstError_.empty(); }
  /// Records \p message unless a fault was recorded already; the
  /// instruction being emitted is named.
  void reportError(const std::string &message);
  /// Records the message of \p err, if it holds one: its return stack is
  /// not part of what the generator reports.
  void reportError(Error err);

  //===--------------------------------------------------------------------===//
  // The instruction walk (fused element-wise loops and per-instruction
  // kernel calls)
  //===--------------------------------------------------------------------===//

  virtual void generateLLVMIRForModule(llvm::IRBuilder<> &builder);
  virtual void generateLLVMIRForInstr(llvm::IRBuilder<> &builder,
                                      const Instruction *I);
  virtual void
  generateLLVMIRForDataParallelInstr(llvm::IRBuilder<> &builder,
                                     const Instruction *I,
                                     llvm::Function *kernel,
                                     llvm::DenseMap<Value *, int> &bufferToArgNum,
                                     llvm::Value *loopCount);
  virtual bool canBePartOfDataParallelKernel(const Instruction *I) const;
  virtual void emitDataParallelKernel(llvm::IRBuilder<> &builder,
                                      llvm::ArrayRef<const Instruction *> bundle);
  virtual void
  emitDataParallelKernelImpl(llvm::IRBuilder<> &builder,
                             llvm::ArrayRef<const Instruction *> bundle,
                             llvm::ArrayRef<llvm::Type *> argTypes,
                             llvm::DenseMap<Value *, int> &bufferToArgNum,
                             llvm::ArrayRef<llvm::Value *> buffers);
  /// The loop skeleton from 0 to \p numElements - 1 (64-bit index); leaves
  /// the builder in "afterloop" and returns the loop block. A
  /// \p vectorWidth above 1 is the number of elements its vector loop takes
  /// at a time; 1 keeps the loop scalar; 0 leaves the choice to the
  /// vectorizer.
  llvm::BasicBlock *createLoop(llvm::IRBuilder<> &builder,
                               llvm::LLVMContext &ctx,
                               llvm::Value *numElements,
                               unsigned vectorWidth = 0) const;
  /// The argument of \p kernel that stands for \p val.
  llvm::Value *emitBufferAddress(llvm::IRBuilder<> &builder, Value *val,
                                 llvm::Function *kernel,
                                 llvm::DenseMap<Value *, int> &bufferToArgNum);

  //===--------------------------------------------------------------------===//
  // Values, constants and kernels
  //===--------------------------------------------------------------------===//

  /// The scalar type of \p val's element kind; null for float16, bfloat16
  /// and ui8.
  llvm::Type *getElementType(llvm::IRBuilder<> &builder, const Value *val);
  virtual llvm::Type *getLLVMPtrType(ElemKind kind);
  llvm::Type *getLLVMPtrType(const Value *val) {
    return getLLVMPtrType(val->getElementType());
  }
  virtual llvm::Value *emitValueAddress(llvm::IRBuilder<> &builder,
                                        const Value *val);
  virtual llvm::Value *emitValueSize(llvm::IRBuilder<> &builder,
                                     const Value *val);
  virtual llvm::Value *emitValueDims(llvm::IRBuilder<> &builder,
                                     const Value *val);
  virtual void loadBaseAddresses(llvm::IRBuilder<> &builder);

  llvm::Value *emitConstF32(llvm::IRBuilder<> &builder, float val);
  llvm::Value *emitConstI32(llvm::IRBuilder<> &builder, int32_t val);
  llvm::Value *emitConstI16(llvm::IRBuilder<> &builder, int16_t val);
  llvm::Value *emitConstI8(llvm::IRBuilder<> &builder, int8_t val);
  llvm::Value *emitConstI1(llvm::IRBuilder<> &builder, bool val);
  llvm::Value *emitConstI64(llvm::IRBuilder<> &builder, int64_t val);
  llvm::Value *emitConstDimT(llvm::IRBuilder<> &builder, dim_t val);
  llvm::Value *emitConstSizeT(llvm::IRBuilder<> &builder, size_t val);
  /// A constant of the kernel library's int width.
  llvm::Value *emitConstInt(llvm::IRBuilder<> &builder, int64_t val);
  llvm::Value *emitConst(llvm::IRBuilder<> &builder, float val, ElemKind kind);

  llvm::Value *emitConstArray(llvm::IRBuilder<> &builder,
                              llvm::ArrayRef<llvm::Constant *> vals,
                              llvm::Type *elemTy);
  llvm::Value *emitConstI32Array(llvm::IRBuilder<> &builder,
                                 llvm::ArrayRef<int32_t> vals);
  llvm::Value *emitConstFloatArray(llvm::IRBuilder<> &builder,
                                   llvm::ArrayRef<float> vals);
  template <typename T>
  llvm::Value *emitConstDimTArray(llvm::IRBuilder<> &builder,
                                  llvm::ArrayRef<T> vals) {
    std::vector<llvm::Constant *> elems;
    elems.reserve(vals.size());
    for (T v : vals) {
      elems.push_back(builder.getInt32(uint32_t(v)));
    }
    return emitConstArray(builder, elems, builder.getInt32Ty());
  }
  virtual llvm::Value *emitConstOffsetsArray(llvm::IRBuilder<> &builder,
                                             const AllocationsInfo &info);
  void emitArrayStore(llvm::IRBuilder<> &builder,
                      llvm::ArrayRef<llvm::Value *> vals, llvm::Value *ptr,
                      unsigned startIdx = 0);
  virtual llvm::Value *emitStringConst(llvm::IRBuilder<> &builder,
                                       llvm::StringRef str);
  virtual llvm::Value *markArgAsUnspecialized(llvm::Value *val);

  /// The kernel "libjit_" + \p name + one suffix per kind; null, with the
  /// fault recorded, when the library has none.
  virtual llvm::Function *getFunction(const std::string &name);
  virtual llvm::Function *getFunction(const std::string &name, ElemKind kind);
  virtual llvm::Function *getFunction(const std::string &name,
                                      llvm::ArrayRef<ElemKind> kinds);

  /// Emits a call; with \p checked and an integer result, a non-zero
  /// result ends the entry function with that result (in the library's int
  /// width). A null callee emits nothing and gives null.
  virtual llvm::CallInst *createCall(llvm::IRBuilder<> &builder,
                                     llvm::Function *callee,
                                     llvm::ArrayRef<llvm::Value *> args,
                                     bool checked = false);
  virtual llvm::CallInst *createCheckedCall(llvm::IRBuilder<> &builder,
                                            llvm::Function *callee,
                                            llvm::ArrayRef<llvm::Value *> args);
  virtual llvm::CallInst *
  createUncheckedCall(llvm::IRBuilder<> &builder, llvm::Function *callee,
                      llvm::ArrayRef<llvm::Value *> args);
  /// The kernel call of instruction \p I: a non-zero integer result makes
  /// the entry function return \p I's run-time error code (see
  /// getRuntimeErrorSites).
  llvm::CallInst *createKernelCall(llvm::IRBuilder<> &builder,
                                   const Instruction *I,
                                   llvm::Function *callee,
                                   llvm::ArrayRef<llvm::Value *> args);

  /// The fixed-point rescale (pre, post, multiplier) of the real factor
  /// \p scale; zeros, with the fault recorded, when it has none.
  struct ScaleTriple {
    int32_t pre{0};
    int32_t post{0};
    int32_t scale{0};
  };
  ScaleTriple getScaleTriple(float scale);
  /// The same as three i32 constants; with \p sumSide, for one side of a
  /// sum of two rescaled codes, which no multiplier stands in for a factor
  /// past 32 bits: such a factor is a fault.
  llvm::SmallVector<llvm::Value *, 3> emitScaleTriple(llvm::IRBuilder<> &builder,
                                                      float scale,
                                                      bool sumSide = false);

  /// A view of the payload of the graph Constant behind the weight \p val,
  /// valid while the graph is; an empty tensor,
  /// with the fault recorded, when there is none.
  Tensor getTensorForConstantValue(const Value *val);
  /// The graph Constant behind the weight \p val, or null when it is none.
  const Constant *findConstantBehind(const Value *val) const;
  /// After the float convolution \p I (NHWC, \p dest from \p src): a tap
  /// in the pads is a tap of value zero, so a weight there that is not
  /// finite makes NaN of the outputs whose windows meet it, which the
  /// kernels leave to libjit_conv_nonfinite_pads_f. \p nonFiniteTaps, for a
  /// filter known now, tells for output channel d and tap (h, w), at
  /// (d * kH + h) * kW + w, whether one of its weights is not finite: the
  /// call is made only where one is. Without it the kernel reads \p filter
  /// ([OC, kH, kW, C / group]) at run time.
  void emitNonFinitePads(llvm::IRBuilder<> &builder, const Instruction *I,
                         const Value *dest, const Value *src,
                         const Value *filter,
                         const std::vector<bool> *nonFiniteTaps,
                         llvm::ArrayRef<unsigned> kernels,
                         llvm::ArrayRef<unsigned> strides,
                         llvm::ArrayRef<unsigned> pads,
                         llvm::ArrayRef<unsigned> dilation);
  llvm::Value *emitConstQuantActivationArgs(llvm::IRBuilder<> &builder,
                                            const ConvolutionInst *I);
  llvm::Value *
  emitConstQuantActivationArgs(llvm::IRBuilder<> &builder,
                               const ChannelwiseQuantizedConvolutionInst *I);
  llvm::Value *emitConstQuantActivationArgs(llvm::IRBuilder<> &builder,
                                            const CPUQConvInst *I);
  llvm::Value *emitConstQuantActivationArgs(llvm::IRBuilder<> &builder,
                                            const CPUQConvLookupInst *I);

  //===--------------------------------------------------------------------===//
  // Optimization
  //===--------------------------------------------------------------------===//

  virtual void optimizeLLVMModule(llvm::Module *M, llvm::TargetMachine &TM);
  /// The two halves of optimizeLLVMModule: everything before LLVM's pass
  /// pipeline, and the pipeline, which may also run on parts of the module
  /// split off after the first half (each with its own target machine).
  void prepareForPipeline(llvm::Module *M, llvm::TargetMachine &TM);
  void runPipeline(llvm::Module &M, llvm::TargetMachine &TM);
  /// With true, finishCodeGen stops after prepareForPipeline: whoever takes
  /// the module runs the pipeline (the JIT, on parts of it at once).
  void setPipelineDeferred(bool deferred) { pipelineDeferred_ = deferred; }
  /// Whether the module may be optimized and compiled in parts: not with
  /// debug information, instrumentation or dumps of the optimized module.
  virtual bool canDeferPipeline() const;
  virtual bool preserveSymbol(const llvm::GlobalValue &GV);
  virtual llvm::Attribute::AttrKind getInlinineAttr(const llvm::Function *F);
  virtual void updateInlineAttributes(llvm::Module *M);
  virtual void populatePassManagerBuilderOptions(llvm::PassManagerBuilder &PMB);
  virtual void performSpecialization();
  virtual void performBackendOptimizations() {}
  virtual void performDebugInstrumentation();
  /// Whether debug instrumentation is asked for.
  static bool hasDebugInstrumentationRequests();
  virtual bool isEligibleForSpecialization(const llvm::CallInst *call) {
    (void)call;
    return true;
  }
  /// Whether the target multiplies 16-bit pairs into 32-bit sums at the
  /// kernel library's vector width, so that the int8 convolutions and
  /// fully-connected layers take the library's multiply-add kernels
  /// (libjit_qconv2d_*, libjit_qfc_*).
  virtual bool hasInt8MultiplyAdd() const { return false; }
  /// The 32-bit lanes of the kernel library's vector.
  virtual unsigned getVectorLanes() const { return 8; }

  //===--------------------------------------------------------------------===//
  // Debug information
  //===--------------------------------------------------------------------===//

  virtual void initDebugInfo();
  virtual void generateFunctionDebugInfo();
  virtual void generateFunctionDebugInfo(llvm::Function *F);
  virtual void generateModuleDebugInfo();
  void setCurrentDebugLocation(llvm::IRBuilder<> &builder,
                               const Instruction *I);
  llvm::DISubprogram *getOrCreateFunctionDebugInfo(llvm::Function *F,
                                                   llvm::DIScope *scope,
                                                   llvm::DIFile *file,
                                                   unsigned lineNo);
  llvm::DIType *getDebugType(llvm::IRBuilder<> &builder, llvm::Type *ty);
  void emitDebugGlobalVariableForValue(const Value *val);
  /// The path of the listing file of this module ("" before initDebugInfo
  /// with "g").
  const std::string &getDebugListingPath() const { return listingPath_; }

  //===--------------------------------------------------------------------===//
  // Entry points, names and accessors
  //===--------------------------------------------------------------------===//

  /// Registers "_jitFileWriter" for generated code run in this process.
  void generateJITFileWriter();

  void setMainEntryName(std::string name);
  std::string getMainEntryName() const { return mainEntryName_; }
  void setBundleName(const std::string &name);
  llvm::StringRef getBundleName() const { return bundleName_; }
  void setSavedBundleName(const std::string &name) { savedBundleName_ = name; }
  const std::string &getSavedBundleName() const { return savedBundleName_; }
  void setOutputDir(llvm::StringRef dir) { outputDir_ = dir.str(); }
  llvm::StringRef getOutputDir() const { return outputDir_; }
  void setObjectRegistry(llvm::ArrayRef<llvm::MemoryBufferRef> registry) {
    objectRegistry_ = registry;
  }
  llvm::ArrayRef<llvm::MemoryBufferRef> getObjectRegistry() const {
    return objectRegistry_;
  }
  void addBundleObject(llvm::StringRef name);
  std::vector<std::string> getBundleObjects() const;
  virtual std::string getBundleHeaderExtra() const;

  llvm::Function *getLLVMFunction() { return llvmF_; }
  AllocationsInfo &getAllocationsInfo() { return allocationsInfo_; }
  unsigned getLibjitSizeTWidth() const;
  unsigned getLibjitIntWidth() const;
  virtual unsigned getTargetSizeTWidth() const;

  llvm::Module &getModule() const { return *llmodule_; }
  std::unique_ptr<llvm::Module> takeModule() { return std::move(llmodule_); }
  llvm::TargetMachine &getTargetMachine() { return *TM_; }
  std::unique_ptr<llvm::TargetMachine> takeTargetMachine() {
    return std::move(TM_);
  }
  llvm::LLVMContext &getLLVMContext() { return *ctx_; }
  std::unique_ptr<llvm::LLVMContext> takeLLVMContext() {
    return std::move(ctx_);
  }
  llvm::IRBuilder<> &getBuilder() { return *builder_; }
  const IRFunction *getIRFunction() const { return F_; }
  /// The rule (a HalfRule by value) by which the int8 kernel at \p site
  /// rounds the halves of its results: that of the format F_'s model came
  /// from.
  int32_t halfRule(RoundingSite site = RoundingSite::Result) const {
    return int32_t(getHalfRule(F_->getQuantizedRounding(), site));
  }
  /// The rule of a layer that rescales in fixed point by the triples of
  /// \p ratios: halfRule(), but halves away from zero where a triple is not
  /// its ratio exactly, whose product meets halves where the real value has
  /// none (either rounding is then a step of the real value's), so that the
  /// kernels keep their quickest rounding. \p sumSide as emitScaleTriple's.
  int32_t fixedPointRule(llvm::ArrayRef<float> ratios, bool sumSide = false);
  void setIRFunction(const IRFunction *F) { F_ = F; }
  llvm::ArrayRef<llvm::Function *> getEmittedLLVMFunctions() const {
    return emittedLLVMFunctions_;
  }
  const llvm::DenseSet<llvm::Value *> &getDontSpecializeArgs() const {
    return dontSpecializeArgsSet_;
  }
  bool hasInstrumentation() const { return hasInstrumentation_; }

  /// One text per run-time error code: the entry function returns code
  /// n + 1 when the kernel of the instruction described by entry n fails;
  /// the text names the kernel, the instruction and the fault.
  const std::vector<std::string> &getRuntimeErrorSites() const {
    return runtimeErrorSites_;
  }

protected:
  /// The per-instruction code of the kinds of the generic generator;
  /// false for a kind it has no code for.
  bool emitKernelCallsI(llvm::IRBuilder<> &builder, const Instruction *I);
  bool emitKernelCallsII(llvm::IRBuilder<> &builder, const Instruction *I);
  /// The element-kind suffix of kernel names; null for a kind without
  /// kernels.
  static const char *getKernelSuffix(ElemKind kind);
  /// Records that the kernel \p kernel of instruction \p I can fail at run
  /// time with \p fault; returns the error code the entry function then
  /// returns.
  int64_t addRuntimeErrorSite(const Instruction *I, llvm::StringRef kernel,
                              llvm::StringRef fault);
  /// After \p call (an integer result): a non-zero result ends the entry
  /// function with \p result; code continues after the call otherwise.
  void emitErrorExit(llvm::IRBuilder<> &builder, llvm::CallInst *call,
                     llvm::Value *result);
  /// Makes the parameters of a stacked kernel that every call passes the
  /// same place (one area, one address, one pointer type) one parameter,
  /// as a destination that takes over the buffer of an operand is: the loop
  /// then reads and writes each element through one pointer, which the
  /// vectorizer sees is safe, where two pointers that may alias need a
  /// run-time test of overlap that equal pointers fail.
  void mergeArgumentsOfOnePlace();

  const IRFunction *F_;
  llvm::Function *llvmF_{nullptr};
  llvm::SmallVector<llvm::Function *, 4> emittedLLVMFunctions_;
  std::unique_ptr<llvm::LLVMContext> ctx_;
  std::unique_ptr<llvm::Module> llmodule_;
  std::unique_ptr<llvm::TargetMachine> TM_;
  AllocationsInfo &allocationsInfo_;
  std::string bundleName_;
  std::string mainEntryName_;
  std::string savedBundleName_;
  std::string outputDir_;
  std::unique_ptr<InstructionNumbering> instrNumbering_;
  llvm::Value *baseActivationsAddr_{nullptr};
  llvm::Value *baseConstantWeightVarsAddr_{nullptr};
  llvm::Value *baseMutableWeightVarsAddr_{nullptr};
  llvm::Value *offsetsArray_{nullptr};
  /// The area and address of each address emitValueAddress made.
  llvm::DenseMap<llvm::Value *,
                 std::pair<AllocationsInfo::ValueKind, uint64_t>>
      valuePlaces_;
  llvm::DenseMap<llvm::Constant *, llvm::Value *> constArrayPtrs_;
  std::unique_ptr<llvm::IRBuilder<>> builder_;
  DebugInfo dbgInfo_;
  std::unique_ptr<llvm::DIBuilder> DIBuilder_;
  std::string listingPath_;
  llvm::DenseSet<llvm::Value *> dontSpecializeArgsSet_;
  llvm::StringRef libjitBC_;
  llvm::ArrayRef<llvm::MemoryBufferRef> objectRegistry_;
  std::vector<std::string> bundleObjects_;
  bool hasInstrumentation_{false};
  bool pipelineDeferred_{false};

  /// The instruction being emitted, named by recorded faults.
  const Instruction *currentInstr_{nullptr};
  std::string firstError_;
  std::vector<std::string> runtimeErrorSites_;
};

} // namespace tarq

#endif // TARQ_LLVMIRCODEGEN_LLVMIRGEN_H
