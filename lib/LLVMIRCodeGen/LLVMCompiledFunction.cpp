/*
 * Runs one JIT-compiled function for an ExecutionContext. A run takes a set of buffers from a
 * pool, copies the bound placeholders in, calls the jitted entry, copies the outputs back and
 * returns the set for a later run. The pool and its counter are shared between threads under
 * buffersLock_, while lock_ guards the symbol lookup in the JIT. Constants have to be collected
 * before a run that needs them, or that run ends in an error.
 */
#include "tarq/LLVMIRCodeGen/LLVMCompiledFunction.h"

#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/ExecutionContext/TraceEvents.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Support/Memory.h"
#include "tarq/Support/ThreadPool.h"

#include "llvm/ExecutionEngine/JITSymbol.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

namespace tarq {

LLVMCompiledFunction::LLVMCompiledFunction(
    std::unique_ptr<llvm::orc::TarqJIT> JIT, runtime::RuntimeBundle &&bundle)
    : CompiledFunction(std::move(bundle)), JIT_(std::move(JIT)) {}

// Frees the sets that are back in freeBuffers_. A set still held by a run is not in that list, so
// no run may be under way here.
LLVMCompiledFunction::~LLVMCompiledFunction() {
  JIT_.reset();
  runtimeBundle_.freeConstants();
  for (const RunBuffers &buffers : freeBuffers_) {
    alignedFree(buffers.activations);
    alignedFree(buffers.mutableWeights);
    alignedFree(buffers.constants);
  }
}

// Hands out a pooled set, or allocates a new one when the pool is empty, so the pool grows with
// the number of runs that overlap. Nothing is cleared: a reused set still holds the bytes of an
// earlier run.
Expected<LLVMCompiledFunction::RunBuffers>
LLVMCompiledFunction::takeRunBuffers() {
  bool beside = false;
  {
    std::lock_guard<std::mutex> guard(buffersLock_);
    if (!freeBuffers_.empty()) {
      const std::thread::id self = std::this_thread::get_id();
      // Searched from the back, so a thread gets the set it returned last, whose memory is the
      // likeliest to be in its caches still.
      auto it = std::find_if(
          freeBuffers_.rbegin(), freeBuffers_.rend(),
          [&](const RunBuffers &buffers) { return buffers.user == self; });
      // The base() of a reverse iterator lies one past its element, so std::next(it).base() is the
      // forward iterator to the element itself. For the last of three sets, it.base() is index 3
      // and std::next(it).base() is index 2. When no set was used by this thread, the most
      // recently returned one is taken.
      auto pos = it == freeBuffers_.rend() ? freeBuffers_.end() - 1
                                           : std::next(it).base();
      RunBuffers buffers = *pos;
      freeBuffers_.erase(pos);
      buffers.user = self;
      return buffers;
    }
    // Counted under the lock before anything is allocated: of two threads that both find the pool
    // empty at the start, one sees 0 and reads the shared constants, the other sees 1 and tries to
    // make its own copy.
    beside = buffersMade_++ > 0;
  }
  auto allocate = [](uint64_t size) -> uint8_t * {
    // Size 0 gives null without being a failure, which is why the checks below test the size
    // together with the pointer.
    return size ? static_cast<uint8_t *>(tryAlignedAlloc(size, TensorAlignment))
                : nullptr;
  };
  auto refuse = [&](uint64_t size, const char *what) {
    std::lock_guard<std::mutex> guard(buffersLock_);
    // Takes back the count of a set that never came to be, so that after a failed first attempt
    // the next set is again the one without a copy. The lock is taken anew because the first
    // guard's scope has ended.
    --buffersMade_;
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY,
                    "Cannot allocate the " + std::to_string(size) +
                        " bytes of " + what + " for the run: out of memory");
  };
  RunBuffers buffers;
  buffers.user = std::this_thread::get_id();
  const uint64_t activationsSize = runtimeBundle_.getActivationsSize();
  const uint64_t mutableSize = runtimeBundle_.getMutableWeightSize();
  buffers.activations = allocate(activationsSize);
  if (activationsSize && !buffers.activations) {
    return refuse(activationsSize, "activations");
  }
  buffers.mutableWeights = allocate(mutableSize);
  if (mutableSize && !buffers.mutableWeights) {
    // The members are raw pointers that nothing else would free on this path.
    alignedFree(buffers.activations);
    return refuse(mutableSize, "inputs and outputs");
  }
  // Without a copy (none wanted, or no memory for one) the run reads the
  // bundle's constants.
  const uint8_t *shared = runtimeBundle_.getConstants();
  const uint64_t constantSize = runtimeBundle_.getConstantWeightSize();
  if (beside && shared && constantSize) {
    buffers.constants = allocate(constantSize);
    if (buffers.constants) {
      std::memcpy(buffers.constants, shared, constantSize);
    }
  }
  return buffers;
}

// The set keeps the user that takeRunBuffers wrote into it, which is what that method later
// searches for.
void LLVMCompiledFunction::keepRunBuffers(RunBuffers buffers) {
  std::lock_guard<std::mutex> guard(buffersLock_);
  freeBuffers_.push_back(buffers);
}

// Pooled sets lose their copies and fall back to the bundle's constants, since execute picks those
// when the set's own pointer is null. Sets lent to a run are not in the list, so this must not
// overlap with a run.
void LLVMCompiledFunction::collectConstants(const Module *module) {
  runtimeBundle_.collectConstants(module);
  // Copies of the constants collected before would run with the old ones.
  std::lock_guard<std::mutex> guard(buffersLock_);
  for (RunBuffers &buffers : freeBuffers_) {
    alignedFree(buffers.constants);
    buffers.constants = nullptr;
  }
}

namespace {

/// The placeholders of \p bindings that the bundle knows, with their
/// symbols.
std::vector<std::pair<Placeholder *, const runtime::RuntimeSymbolInfo *>>
boundSymbols(PlaceholderBindings *bindings,
             const runtime::RuntimeBundle &bundle) {
  std::vector<std::pair<Placeholder *, const runtime::RuntimeSymbolInfo *>>
      result;
  for (const auto &entry : bindings->pairs()) {
    // Placeholders the bundle does not know are skipped without an error, so the bindings may hold
    // more than this function uses.
    if (const runtime::RuntimeSymbolInfo *symbol =
            bundle.findSymbol(entry.first->getName())) {
      result.emplace_back(entry.first, symbol);
    }
  }
  return result;
}

} // namespace

Error LLVMCompiledFunction::loadPlaceholders(PlaceholderBindings *bindings,
                                             uint8_t *weightsAddress) {
  auto symbols = boundSymbols(bindings, runtimeBundle_);
  // Checked first: nothing is copied for a run that cannot start.
  for (const auto &entry : symbols) {
    const Tensor *T = bindings->get(entry.first);
    const runtime::RuntimeSymbolInfo &symbol = *entry.second;
    // Compares bytes and element type, not the shape: a float tensor of 2x3 passes for one of 3x2,
    // as both have 24 bytes.
    if (T->getUnpaddedSizeInBytes() != symbol.size ||
        T->getElementType() != symbol.type.getElementType()) {
      return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                      "The tensor bound to placeholder '" +
                          entry.first->getName().str() + "' is " +
                          T->getType().toString() + " (" +
                          std::to_string(T->getUnpaddedSizeInBytes()) +
                          " bytes); the compiled function expects " +
                          symbol.type.toString() + " (" +
                          std::to_string(symbol.size) + " bytes)");
    }
  }
  for (const auto &entry : symbols) {
    Tensor *T = bindings->get(entry.first);
    // Has to come before the pointer is read, because the current bytes may be on a device.
    T->ensureOnHost();
    std::memcpy(weightsAddress + entry.second->offset, T->getUnsafePtr(),
                T->getUnpaddedSizeInBytes());
  }
  return Error::success();
}

void LLVMCompiledFunction::updatePlaceholders(PlaceholderBindings *bindings,
                                              uint8_t *weightsAddress) {
  for (const auto &entry : boundSymbols(bindings, runtimeBundle_)) {
    // What the function only reads still holds the caller's bytes: copying
    // it back would cost a pass over it and write to memory that may be
    // read-only or read by others meanwhile.
    if (!entry.second->output) {
      continue;
    }
    Tensor *T = bindings->get(entry.first);
    // The copy stays inside the tensor and the buffer because loadPlaceholders compared the two
    // sizes at the start of the same run.
    std::memcpy(T->getUnsafePtr(), weightsAddress + entry.second->offset,
                T->getUnpaddedSizeInBytes());
  }
}

Error LLVMCompiledFunction::execute(ExecutionContext *context) {
  const uint64_t constantSize = runtimeBundle_.getConstantWeightSize();
  // Tested before any buffers are taken, so this return has nothing to release.
  if (constantSize && !runtimeBundle_.getConstants()) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                    "The " + std::to_string(constantSize) +
                        " bytes of constants of the compiled function are "
                        "not there: they were never collected, or there was "
                        "no memory for them");
  }

  ScopedTraceBlock allocBlock(context, TraceEvent::RUNTIME, "allocBuffers");
  Expected<RunBuffers> taken = takeRunBuffers();
  allocBlock.end();
  if (!taken) {
    return taken.takeError();
  }
  const RunBuffers buffers = *taken;
  uint8_t *activations = buffers.activations;
  uint8_t *mutableWeights = buffers.mutableWeights;
  // Has to run on every way out from here on: a set that is not returned is lost both to later
  // runs and to the destructor.
  auto release = [&]() { keepRunBuffers(buffers); };

  {
    ScopedTraceBlock block(context, TraceEvent::RUNTIME, "loadPlaceholders");
    if (Error err =
            loadPlaceholders(context->getPlaceholderBindings(), mutableWeights)) {
      release();
      return err;
    }
  }

  using JitMainTy = int (*)(uint8_t *, uint8_t *, uint8_t *);
  // The address is cached after the first lookup, and later runs skip the lock. Threads that see
  // null at the same time look it up one after the other, and each stores what it found.
  JitMainTy jitmain = reinterpret_cast<JitMainTy>(entry_.load());
  if (!jitmain) {
    ScopedTraceBlock block(context, TraceEvent::RUNTIME, "findJitmainSymbol");
    std::lock_guard<std::mutex> guard(lock_);
    auto addr = JIT_->findSymbol("jitmain");
    if (!addr) {
      release();
      return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                      "Error getting address: " +
                          takeErrorValue(addr.takeError())->getMessage());
    }
    jitmain = llvm::jitTargetAddressToFunction<JitMainTy>(*addr);
    entry_.store(reinterpret_cast<void *>(jitmain));
  }

  int result = 0;
  {
    ScopedTraceBlock block(context, TraceEvent::RUNTIME, "execute");
    uint8_t *constants =
        buffers.constants ? buffers.constants : runtimeBundle_.getConstants();
    result = jitmain(constants, mutableWeights, activations);
  }
  // Outputs are not copied back from a failed run, so the caller's tensors keep what they held.
  if (result != 0) {
    release();
    // Codes count from 1 because 0 means success: code 3 names runtimeErrorSites_[2]. A code
    // outside the list is reported as a bare number below.
    if (result > 0 && size_t(result) <= runtimeErrorSites_.size()) {
      return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                      "Run-time check failed in " +
                          runtimeErrorSites_[size_t(result) - 1]);
    }
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                    "The compiled function returned the error code " +
                        std::to_string(result));
  }

  {
    ScopedTraceBlock block(context, TraceEvent::RUNTIME, "updatePlaceholders");
    updatePlaceholders(context->getPlaceholderBindings(), mutableWeights);
  }
  {
    ScopedTraceBlock block(context, TraceEvent::RUNTIME, "freeBuffers");
    // The buffers can go back before the trace events are made, since those are read from the
    // bound tensors.
    release();
  }
  {
    ScopedTraceBlock block(context, TraceEvent::RUNTIME,
                           "processInstrumentation");
    translateTraceEvents(context);
  }
  return Error::success();
}

// Turns the time stamps that the run wrote into trace placeholders into events of the context's
// trace. It has to follow updatePlaceholders, which brings the stamps into the tensors read here.
void LLVMCompiledFunction::translateTraceEvents(
    ExecutionContext *context) const {
  const TraceInfo &info = getTraceInfo();
  TraceContext *traceContext = context->getTraceContext();
  if (!info.enabled || !traceContext ||
      !(traceContext->getTraceLevel() & TraceEvent::OPERATOR)) {
    return;
  }
  const int32_t tid = int32_t(threads::getThreadId());
  PlaceholderBindings *bindings = context->getPlaceholderBindings();
  // A stamp is read into 64 bits, so at most 8 bytes of a row are used even when the rows are
  // wider.
  const size_t stampSize = std::min<size_t>(info.eventDataSize, 8);
  for (const auto &entry : info.events) {
    const Tensor *T = bindings->get(entry.first);
    if (!T) {
      continue;
    }
    auto stampAt = [&](uint64_t row) -> uint64_t {
      uint64_t stamp = 0;
      const uint64_t offset = row * info.eventDataSize;
      // A row beyond the tensor gives the stamp 0 instead of a read past its end. With rows of 8
      // bytes, row 3 covers bytes 24 to 31 and needs a tensor of at least 32 bytes.
      if (offset + stampSize <= T->getSizeInBytes()) {
        std::memcpy(&stamp, T->getUnsafePtr() + offset, stampSize);
      }
      return stamp;
    };
    for (const TraceInfo::Event &event : entry.second) {
      const uint64_t start = stampAt(event.startRow);
      TraceEvent::ArgsMap args = {{"kind", event.kind}};
      // Phase 'X' is a complete event with a duration, taken from its start and end rows. Other
      // phases carry one point in time, and their end row is not read.
      if (event.phase == 'X') {
        traceContext->logTraceEvent(TraceEvent(
            event.name, TraceEvent::OPERATOR, start,
            stampAt(event.endRow) - start, tid, std::move(args)));
      } else {
        traceContext->logTraceEvent(TraceEvent(event.name, TraceEvent::OPERATOR,
                                               start, event.phase, tid,
                                               std::move(args)));
      }
    }
  }
}

} // namespace tarq
