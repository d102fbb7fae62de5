/*
 * Runs a compiled IR program on the host, one instruction at a time, and manages the tensors it
 * works on. Constants are gathered before a run, are looked up by name and stay for later runs.
 * Each run builds a fresh bound object, which ties the caller's placeholder tensors to the
 * program's weights, sends every instruction through a table of kernels and frees its activations
 * when it is destroyed. The kernels here return nothing: a failure is recorded, the loop stops
 * after that instruction, and the record becomes the returned error. Time stamps that the program
 * wrote into tensors become trace events once the run is over.
 */
#include "tarq/Backends/Interpreter/InterpreterFunction.h"

#include "tarq/Base/TensorSerialization.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/ExecutionContext/TraceEvents.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Support/Memory.h"
#include "tarq/Support/Support.h"
#include "tarq/Support/ThreadPool.h"

#include "llvm/Support/raw_ostream.h"

#include "glog/logging.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tarq {

//===----------------------------------------------------------------------===//
// InterpreterFunction
//===----------------------------------------------------------------------===//

InterpreterFunction::InterpreterFunction(std::unique_ptr<IRFunction> F,
                                         runtime::RuntimeBundle &&bundle)
    : CompiledFunction(std::move(bundle)), F_(std::move(F)) {}

// The map holds raw pointers that this object owns, whether they came from collectConstants or
// addConstant.
InterpreterFunction::~InterpreterFunction() {
  for (auto &entry : constants_) {
    delete entry.second;
  }
  constants_.clear();
}

// Builds one tensor per constant over the bundle's block, without copying data. A map that already
// has entries is left alone, so a second call cannot leak or replace the tensors of the first.
void InterpreterFunction::collectConstants(const Module *module) {
  runtimeBundle_.collectConstants(module);
  // No block (none needed, or no memory for it): nothing to view.
  if (!constants_.empty() || !runtimeBundle_.getConstants()) {
    return;
  }
  for (Constant *C : F_->findConstants()) {
    const std::string name = C->getName().str();
    const runtime::RuntimeSymbolInfo *symbol = runtimeBundle_.findSymbol(name);
    // A constant without a symbol gets no tensor here. If the program does use it, the run ends
    // with the "not collected" error before any kernel starts.
    if (!symbol) {
      continue;
    }
    // The tensor points into the bundle's block, so the block must live as long as this entry. The
    // key is the name because the run looks constants up by the name of the IR value.
    constants_[name] = new Tensor(
        runtimeBundle_.getConstants() + symbol->offset, symbol->type);
  }
}

// Stores a private copy, so the caller keeps ownership of T and may free it afterwards. Adding a
// name again replaces its earlier tensor.
void InterpreterFunction::addConstant(std::string name, Tensor *T) {
  auto *copy = new Tensor(T->getType());
  // Only the bytes T really holds are read: a partial tensor has fewer than its type calls for,
  // and copying the full size would run past its end.
  std::memcpy(copy->getUnsafePtr(), T->getUnsafePtr(),
              T->getUnpaddedSizeInBytes());
  auto it = constants_.find(name);
  if (it != constants_.end()) {
    delete it->second;
    it->second = copy;
    return;
  }
  constants_.emplace(std::move(name), copy);
}

// The bound object is local to the call, so activations and a recorded error never carry over into
// the next run. Trace events are translated even when the run failed, and the run's error is
// returned after that.
Error InterpreterFunction::execute(ExecutionContext *context) {
  BoundInterpreterFunction bound(constants_);
  bound.setIRInstructionProcessingHandler(getIRInstructionProcessingHandler());
  Error err = bound.execute(F_.get(), context);
  {
    ScopedTraceBlock block(context, TraceEvent::RUNTIME,
                           "processInstrumentation");
    translateTraceEvents(context);
  }
  return err;
}

// Turns the raw stamps left in the bound trace tensors into events of the trace context. This must
// come after the instructions have run, since they write the stamps. It does nothing unless
// tracing is compiled in, a trace context exists and its level includes operators.
void InterpreterFunction::translateTraceEvents(
    ExecutionContext *context) const {
  const TraceInfo &info = getTraceInfo();
  TraceContext *traceContext = context->getTraceContext();
  if (!info.enabled || !traceContext ||
      !(traceContext->getTraceLevel() & TraceEvent::OPERATOR)) {
    return;
  }
  const int32_t tid = int32_t(threads::getThreadId());
  PlaceholderBindings *bindings = context->getPlaceholderBindings();
  for (const auto &entry : info.events) {
    Tensor *T = bindings->get(entry.first);
    // The caller may have left the trace placeholder unbound; its events are then dropped.
    if (!T) {
      continue;
    }
    const size_t rowSize = info.eventDataSize;
    // Reads the stamp at the start of a row. With rows of 8 bytes, row 2 is at offset 16 and needs
    // a tensor of at least 24 bytes; a row that does not fit yields 0 instead of a read past the
    // end.
    auto stampAt = [&](uint64_t row) -> uint64_t {
      uint64_t stamp = 0;
      const size_t offset = row * rowSize;
      if (offset + sizeof(stamp) <= T->getSizeInBytes()) {
        std::memcpy(&stamp, T->getUnsafePtr() + offset, sizeof(stamp));
      }
      return stamp;
    };
    for (const TraceInfo::Event &event : entry.second) {
      const uint64_t start = stampAt(event.startRow);
      TraceEvent::ArgsMap args = {{"kind", event.kind}};
      // A complete event ('X') takes two stamps and stores a duration: 100 and 140 give start 100,
      // duration 40. Any other phase is passed on with its single stamp.
      if (event.phase == 'X') {
        const uint64_t end = stampAt(event.endRow);
        traceContext->getTraceEvents().emplace_back(
            event.name, TraceEvent::OPERATOR, start, end - start, tid,
            std::move(args));
      } else {
        traceContext->getTraceEvents().emplace_back(
            event.name, TraceEvent::OPERATOR, start, event.phase, tid,
            std::move(args));
      }
    }
  }
}

//===----------------------------------------------------------------------===//
// BoundInterpreterFunction: tensors of a run
//===----------------------------------------------------------------------===//

BoundInterpreterFunction::~BoundInterpreterFunction() {
  // Tensors go before the buffers they point into. Views have a tensor entry but no buffer entry,
  // so each buffer is freed exactly once.
  for (auto &entry : ownedTensors_) {
    delete entry.second;
  }
  for (auto &entry : ownedBuffers_) {
    alignedFree(entry.second);
  }
}

namespace {

/// A 64-byte-aligned buffer of \p bytes, or null when there is no memory
/// for it (the tensors' own allocation would end the program).
void *tryAllocate(size_t bytes) {
  void *buffer = nullptr;
  // Asking for at least one byte keeps null unambiguous: a zero-sized type still gets a real
  // pointer, and null means the allocation failed.
  if (posix_memalign(&buffer, TensorAlignment, std::max<size_t>(bytes, 1))) {
    return nullptr;
  }
  return buffer;
}

} // namespace

// Finds the tensor of a value that must already have one. A miss ends the program, so an
// activation has to be allocated, or a view created, before a kernel asks for it here.
Tensor *BoundInterpreterFunction::getTensor(const Value *v) const {
  auto owned = ownedTensors_.find(v);
  if (owned != ownedTensors_.end()) {
    return owned->second;
  }
  auto constant = constants_.find(v->getName().str());
  if (constant != constants_.end()) {
    return constant->second;
  }
  auto placeholder = placeholderTensors_.find(v);
  CHECK(placeholder != placeholderTensors_.end())
      << "The run has no tensor for " << v->getName().str();
  return placeholder->second;
}

// Returns the existing tensor of a value or allocates an activation for it. Null means out of
// memory, and nothing is recorded in that case.
Tensor *BoundInterpreterFunction::getOrCreateTensor(const Value *v) {
  auto placeholder = placeholderTensors_.find(v);
  if (placeholder != placeholderTensors_.end()) {
    return placeholder->second;
  }
  auto constant = constants_.find(v->getName().str());
  if (constant != constants_.end()) {
    return constant->second;
  }
  auto owned = ownedTensors_.find(v);
  if (owned != ownedTensors_.end()) {
    return owned->second;
  }
  const Type &type = *v->getType();
  void *buffer = tryAllocate(type.getSizeInBytes());
  if (!buffer) {
    return nullptr;
  }
  // Padding between rows is never written by the kernels but is read by
  // whole-buffer copies.
  if (type.isPaddedType()) {
    std::memset(buffer, 0, type.getSizeInBytes());
  }
  // The tensor only borrows the buffer, so both are recorded under the same value and deleteTensor
  // can release the pair.
  auto *T = new Tensor(buffer, type);
  ownedTensors_[v] = T;
  ownedBuffers_[v] = buffer;
  return T;
}

// Makes v a window into the data of src, starting at the given offsets and with the shape of v. No
// bytes are copied, so writes through the view change the source, and the view must not be used
// once the source's buffer is freed.
Tensor *BoundInterpreterFunction::getOrCreateUnownedTensor(
    const Value *v, const Value *src, llvm::ArrayRef<dim_t> offsets) {
  // A view left from an earlier creation would otherwise leak when the map entry is overwritten
  // below.
  deleteTensor(v);
  Tensor *source = getTensor(src);
  Tensor unowned = source->getUnowned(v->dims(), offsets);
  // A view may hold values of other quantization parameters than its
  // source's (a result written over its input): the kernels that read a
  // tensor's scale and offset must see the view's own.
  const Type &viewTy = *v->getType();
  Type ty = unowned.getType();
  Tensor *view = nullptr;
  // Only the scale and offset are swapped, over the same bytes. For example, a stored 8 reads as
  // 4.0 with scale 0.5 and offset 0, but as 2.0 through a view with scale 0.25.
  if (ty.isQuantizedType() && ty.getElementType() == viewTy.getElementType() &&
      (ty.getScale() != viewTy.getScale() ||
       ty.getOffset() != viewTy.getOffset())) {
    ty.scale_ = viewTy.getScale();
    ty.offset_ = viewTy.getOffset();
    view = new Tensor(unowned.getUnsafePtr(), ty,
                      unowned.getUnpaddedSizeInBytes());
  } else {
    view = new Tensor(std::move(unowned));
  }
  ownedTensors_[v] = view;
  return view;
}

// Releases what the run owns for v. Constants and placeholders are not in this map, so calling it
// for them, or twice for one value, does nothing.
void BoundInterpreterFunction::deleteTensor(const Value *v) {
  auto it = ownedTensors_.find(v);
  if (it == ownedTensors_.end()) {
    return;
  }
  delete it->second;
  ownedTensors_.erase(it);
  // Only allocated activations have a buffer; for a view, the memory stays with its source.
  auto buffer = ownedBuffers_.find(v);
  if (buffer != ownedBuffers_.end()) {
    alignedFree(buffer->second);
    ownedBuffers_.erase(buffer);
  }
}

// Records a failure for the run loop to pick up once the kernel returns. The first one wins, so a
// follow-up failure cannot hide the cause.
void BoundInterpreterFunction::reportError(const Instruction *I,
                                           llvm::StringRef reason,
                                           ErrorValue::ErrorCode code) {
  if (error_) {
    return;
  }
  errorCode_ = code;
  error_ = "Instruction " + I->getName().str() + " (" +
           std::string(I->getKindName()) + "): " + reason.str();
}

//===----------------------------------------------------------------------===//
// The run loop and the dispatch table
//===----------------------------------------------------------------------===//

Error BoundInterpreterFunction::execute(IRFunction *F,
                                        ExecutionContext *context) {
  rounding_ = F->getQuantizedRounding();
  PlaceholderBindings *bindings = context->getPlaceholderBindings();
  {
    ScopedTraceBlock block(context, TraceEvent::RUNTIME, "registerTensors");
    // The copies below and the kernels use plain host pointers, so this has to happen before any
    // data is touched.
    for (auto &entry : bindings->pairs()) {
      const_cast<Tensor &>(entry.second).ensureOnHost();
    }

    // A partial tensor is replaced by a full one that starts with its data,
    // so kernels may read the whole type.
    std::vector<Placeholder *> partial;
    // Collected first and replaced in a second loop, because replacing erases and inserts entries
    // of the very map being walked here.
    for (auto &entry : bindings->pairs()) {
      const Tensor &T = entry.second;
      if (T.getUnpaddedSizeInBytes() < T.getType().getSizeInBytes()) {
        partial.push_back(entry.first);
      }
    }
    for (Placeholder *PH : partial) {
      Tensor *old = bindings->get(PH);
      const size_t bytes = old->getType().getSizeInBytes();
      // Tries the size the full tensor is about to request and gives it straight back, so a
      // shortage found here comes back as an error the caller can handle.
      if (void *probe = tryAllocate(bytes)) {
        alignedFree(probe);
      } else {
        return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY,
                        strFormat("Cannot allocate the %zu bytes of "
                                  "placeholder %s for the run: out of memory",
                                  bytes, PH->getName().str().c_str()));
      }
      // For a type of 40 bytes with 12 supplied, the first 12 are copied and the other 28 are
      // zeroed.
      Tensor full(old->getType());
      if (old->getUnsafePtr()) {
        std::memcpy(full.getUnsafePtr(), old->getUnsafePtr(),
                    old->getUnpaddedSizeInBytes());
      } else {
        CHECK_EQ(old->getUnpaddedSizeInBytes(), 0u)
            << "oldTensor->getUnpaddedSizeInBytes() == 0";
      }
      // The bytes past the caller's data are not the caller's: clear them.
      std::memset(full.getUnsafePtr() + old->getUnpaddedSizeInBytes(), 0,
                  full.getSizeInBytes() - old->getUnpaddedSizeInBytes());
      bindings->erase(PH);
      bindings->insert(PH, std::move(full));
    }

    // The addresses are taken only now, since replacing a partial tensor changes where it is
    // stored. Placeholders the function has no weight for are skipped.
    for (auto &entry : bindings->pairs()) {
      if (Value *w = F->getWeightForNode(entry.first)) {
        placeholderTensors_[w] = const_cast<Tensor *>(&entry.second);
      }
    }
  }

  // A placeholder the program reads or writes but the caller did not bind
  // (and that is no static placeholder turned constant), or a constant
  // whose data was never collected, ends the run before any kernel touches
  // it.
  for (const auto &entry : F->getVariableMap()) {
    if (!entry.second->hasUsers() || placeholderTensors_.count(entry.second) ||
        constants_.count(entry.second->getName().str())) {
      continue;
    }
    const std::string name = entry.first->getName().str();
    // Drops the pointers into the caller's bindings, as this return bypasses the cleanup at the
    // end of the run.
    placeholderTensors_.clear();
    if (llvm::isa<Placeholder>(entry.first)) {
      return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                      "The run has no tensor bound to placeholder " + name);
    }
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                    "The constants of the function were not collected: no "
                    "data for " +
                        name);
  }

  const IRInstructionProcessingFn &handler =
      getIRInstructionProcessingHandler();
  for (const Instruction &I : F->getInstrs()) {
    bool skip = false;
    if (handler) {
      // A handler that returns true at this stage replaces the kernel: the instruction is not
      // dispatched. The postprocessing call is made either way, even after a kernel reported an
      // error.
      skip = handler(&I, IRInstructionProcessingStage::PROCESSING, this);
    }
    if (!skip) {
      dispatch(&I);
    }
    if (handler) {
      handler(&I, IRInstructionProcessingStage::POSTPROCESSING, this);
    }
    if (error_) {
      // Leaving the loop instead of returning lets the placeholder pointers be removed below
      // before the error is built.
      break;
    }
  }

  {
    ScopedTraceBlock block(context, TraceEvent::RUNTIME, "eraseTensors");
    for (auto &entry : bindings->pairs()) {
      if (Value *w = F->getWeightForNode(entry.first)) {
        placeholderTensors_.erase(w);
      }
    }
  }
  if (error_) {
    return MAKE_ERR(errorCode_, *error_);
  }
  return Error::success();
}

namespace {

using KernelFn = void (*)(BoundInterpreterFunction &, const Instruction *);

// Turns a member kernel into a plain function pointer, so that kernels of different instruction
// classes fit one table. The cast is unchecked and relies on the table pairing each kind with its
// own class.
template <class InstT, void (BoundInterpreterFunction::*Fwd)(const InstT *)>
void runKernel(BoundInterpreterFunction &bound, const Instruction *I) {
  (bound.*Fwd)(static_cast<const InstT *>(I));
}

constexpr unsigned numInstrKinds = unsigned(Kinded::LastInstructionKind) -
                                   unsigned(Kinded::FirstInstructionKind) + 1;

// The first instruction kind maps to slot 0 and the last to numInstrKinds - 1. Kinds outside that
// range must be filtered out before the result is used as an index.
constexpr unsigned slotOf(Kinded::Kind kind) {
  return unsigned(kind) - unsigned(Kinded::FirstInstructionKind);
}

/// The kernel of every instruction kind of a kernel family at
/// kind - FirstInstructionKind; null for the kinds of no family.
constexpr std::array<KernelFn, numInstrKinds> makeKernelTable() {
  std::array<KernelFn, numInstrKinds> table{};
#define TARQ_INSTR_FAMILY(CLASS, ENUM, FAMILY)                                 \
  table[slotOf(Kinded::Kind::ENUM)] =                                          \
      &runKernel<CLASS, &BoundInterpreterFunction::fwd##CLASS>;
#include "tarq/AutoGen/Instrs.def"
  return table;
}

constexpr std::array<KernelFn, numInstrKinds> kernelTable = makeKernelTable();

// Checked at compile time for every entry: if two classes were listed under one kind, the later
// would overwrite the earlier and the assertion for the earlier one would fail.
#define TARQ_INSTR_FAMILY(CLASS, ENUM, FAMILY)                                 \
  static_assert(kernelTable[slotOf(Kinded::Kind::ENUM)] ==                     \
                    &runKernel<CLASS, &BoundInterpreterFunction::fwd##CLASS>,  \
                "the slot of " #CLASS " holds its kernel");
#include "tarq/AutoGen/Instrs.def"

} // namespace

void BoundInterpreterFunction::dispatch(const Instruction *I) {
  const Kinded::Kind kind = I->getKind();
  // The range test comes first because a kind below the first instruction would wrap around in the
  // unsigned subtraction and index far outside the table.
  const KernelFn kernel =
      Kinded::isInstructionKind(kind) ? kernelTable[slotOf(kind)] : nullptr;
  if (!kernel) {
    // Does not return, so the null pointer is never called.
    noKernel(I);
  }
  kernel(*this, I);
}

void BoundInterpreterFunction::noKernel(const Instruction *I) {
  llvm::errs() << "Invalid instruction: " << *I << "\n";
  LOG(FATAL) << "No interpreter kernel runs " << std::string(I->getKindName());
  std::abort();
}

//===----------------------------------------------------------------------===//
// Memory, debug and tracing kernels
//===----------------------------------------------------------------------===//

void BoundInterpreterFunction::fwdAllocActivationInst(
    const AllocActivationInst *I) {
  // Reporting stops the loop after this instruction, so no later kernel looks for the missing
  // tensor and trips the check in getTensor.
  if (!getOrCreateTensor(I)) {
    reportError(I, strFormat("cannot allocate the %zu bytes of the "
                             "activation: out of memory",
                             size_t(I->getType()->getSizeInBytes())),
                ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY);
  }
}

void BoundInterpreterFunction::fwdDeallocActivationInst(
    const DeallocActivationInst *I) {
  deleteTensor(I->getSrc());
}

// There is nothing to compute: a registered handler already sees this instruction in the run loop.
void BoundInterpreterFunction::fwdInstrumentInst(const InstrumentInst *) {}

// Stores the current time in 8-byte slot getIndex() of the data tensor: index 3 writes bytes 24 to
// 31 and needs at least 32 bytes.
void BoundInterpreterFunction::fwdTraceEventInst(const TraceEventInst *I) {
  Tensor *T = getTensor(I->getData());
  const size_t offset = size_t(I->getIndex()) * sizeof(int64_t);
  if (offset + sizeof(int64_t) > T->getSizeInBytes()) {
    reportError(I, "trace event index " + std::to_string(I->getIndex()) +
                       " is past its data");
    return;
  }
  // A steady clock never runs backwards, so a later stamp is not smaller than an earlier one. The
  // division drops the remainder: 1999 ns is stored as 1.
  const int64_t micros =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count() /
      1000;
  std::memcpy(T->getUnsafePtr() + offset, &micros, sizeof(micros));
}

// Prints to the console or writes a file, depending on the format. An unknown format or a failed
// write ends the run with an error.
void BoundInterpreterFunction::fwdDebugPrintInst(const DebugPrintInst *I) {
  Tensor *T = getTensor(I->getSrc());
  const llvm::StringRef format = I->getFormat();
  Error err = Error::success();
  if (format == "console") {
    llvm::outs() << I->getName() << ": ";
    I->getSrc()->dump(llvm::outs());
    llvm::outs() << "\n";
    dumpImpl(T, llvm::outs(), defaultDumpLimit);
    llvm::outs() << "\n";
    llvm::outs().flush();
  } else if (format == "bin" || format == "rawbin") {
    err = dumpTensorToBinaryFile(*T, I->getFileName(),
                                 TensorSerializationOptions{format == "bin"});
  } else if (format == "txt" || format == "rawtxt") {
    err = dumpTensorToTextFile(*T, I->getFileName(),
                               TensorSerializationOptions{format == "txt"});
  } else {
    reportError(I, "unknown debug print format \"" + format.str() + "\"");
    return;
  }
  if (err) {
    reportError(I, ERR_TO_STRING(std::move(err)));
  }
}

} // namespace tarq
