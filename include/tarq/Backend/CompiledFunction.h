#ifndef TARQ_BACKEND_COMPILEDFUNCTION_H
#define TARQ_BACKEND_COMPILEDFUNCTION_H

#include "tarq/Backend/BackendUtils.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarq {

class ExecutionContext;
class Module;
class Placeholder;

/// Where the trace records of a compiled function lie: per placeholder
/// whose tensor receives time stamps, the events whose rows it holds. Row r
/// spans bytes [r * eventDataSize, (r + 1) * eventDataSize).
struct TraceInfo {
  struct Event {
    uint64_t startRow{0};
    /// 0 for events without an end.
    uint64_t endRow{0};
    std::string name;
    char phase{'X'};
    std::string detail;
    /// The instruction's kind name for instrumented instructions.
    std::string kind;
  };

  bool enabled{false};
  bool automatic{false};
  uint64_t eventDataSize{0};
  std::map<Placeholder *, std::vector<Event>> events;

  void add(Placeholder *PH, uint64_t row, llvm::StringRef name, char phase) {
    events[PH].push_back({row, 0, name.str(), phase, "", ""});
  }
  void add(Placeholder *PH, uint64_t startRow, uint64_t endRow,
           llvm::StringRef name, llvm::StringRef detail = "",
           llvm::StringRef kind = "") {
    events[PH].push_back(
        {startRow, endRow, name.str(), 'X', detail.str(), kind.str()});
  }
};

/// What a backend's compile produces and a device manager runs: one
/// executable function with the description of its memory and of its trace
/// records.
class CompiledFunction {
public:
  explicit CompiledFunction(runtime::RuntimeBundle &&bundle)
      : runtimeBundle_(std::move(bundle)) {}
  virtual ~CompiledFunction();

  /// Runs the function over the bindings of \p context.
  virtual Error execute(ExecutionContext *context) = 0;
  /// Copies the function's constants into its bundle.
  virtual void collectConstants(const Module * /*module*/) {}
  /// Turns the trace records of a run into trace events of the context.
  virtual void translateTraceEvents(ExecutionContext * /*context*/) const {}
  virtual std::string getCompileBackendName() const = 0;
  /// Drops what only compilation needed.
  virtual void freeCompilationResources() {}
  virtual std::string toJSON() const { return ""; }
  /// An owned serialized form, or none.
  virtual std::unique_ptr<std::vector<char>> serialize() { return nullptr; }
  /// Restores the function from \p serializedData. A function without a
  /// serialized form of its own restores nothing, which is an error.
  virtual Error deserialize(const std::vector<char> &serializedData);

  /// Writes toJSON() to the file \p fname.
  void dumpJSON(llvm::StringRef fname) const;

  runtime::RuntimeBundle &getRuntimeBundle() { return runtimeBundle_; }
  const runtime::RuntimeBundle &getRuntimeBundle() const {
    return runtimeBundle_;
  }
  TraceInfo &getTraceInfo() { return traceInfo_; }
  const TraceInfo &getTraceInfo() const { return traceInfo_; }
  void setTraceInfo(TraceInfo &&info) { traceInfo_ = std::move(info); }

protected:
  runtime::RuntimeBundle runtimeBundle_;
  TraceInfo traceInfo_;
};

} // namespace tarq

#endif // TARQ_BACKEND_COMPILEDFUNCTION_H
