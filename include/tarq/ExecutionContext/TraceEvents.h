#ifndef TARQ_EXECUTIONCONTEXT_TRACEEVENTS_H
#define TARQ_EXECUTIONCONTEXT_TRACEEVENTS_H

#include "tarq/Support/ThreadPool.h"

#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

namespace tarq {

class ExecutionContext;

/// One timed event of a run (a request, a device run, a copy, an operator),
/// as a trace viewer shows it. Times are microseconds on the steady clock.
struct TraceEvent {
  /// Levels (categories) of events, a bit set: a context records an event
  /// when its mask shares a bit with the event's level.
  enum TraceLevel : int {
    NONE = 0,
    REQUEST = 1,
    RUNTIME = 2,
    COPY = 4,
    OPERATOR = 8,
    STANDARD = REQUEST | RUNTIME | COPY | OPERATOR,
    DEBUG = 16,
  };

  using ArgsMap = std::map<std::string, std::string>;

  std::string name;
  uint64_t timestamp;
  /// The phase: 'B' begin, 'E' end, 'X' complete, 'I' instant, or any other
  /// character a caller gives.
  char type;
  int32_t tid;
  /// Set for complete ('X') events, 0 otherwise.
  uint64_t duration;
  /// -1 means no id.
  int32_t id;
  TraceLevel level;
  ArgsMap args;

  /// A complete ('X') event.
  TraceEvent(llvm::StringRef name, TraceLevel level, uint64_t timestamp,
             uint64_t duration, int32_t tid, ArgsMap args = {}, int32_t id = -1)
      : name(name.str()), timestamp(timestamp), type('X'), tid(tid),
        duration(duration), id(id), level(level), args(std::move(args)) {}

  /// An event of phase \p type, without duration.
  TraceEvent(llvm::StringRef name, TraceLevel level, uint64_t timestamp,
             char type, int32_t tid, ArgsMap args = {}, int32_t id = -1)
      : name(name.str()), timestamp(timestamp), type(type), tid(tid),
        duration(0), id(id), level(level), args(std::move(args)) {}

  TraceEvent(const TraceEvent &) = default;
  TraceEvent(TraceEvent &&) = default;
  TraceEvent &operator=(const TraceEvent &) = default;
  TraceEvent &operator=(TraceEvent &&) = default;

  /// Microseconds since the steady clock's epoch.
  static uint64_t now();

  /// The printed name of \p level: "None", "Request", "Runtime", "Copy",
  /// "Operator", "Standard", "Debug", or "Unknown" for any other value.
  static llvm::StringRef traceLevelToString(TraceLevel level);

  /// Writes \p events as a JSON trace-event file (an array of records) named
  /// \p filename ("-" is standard output), after metadata records naming the
  /// process (\p processName, "tarq" when empty) and the threads of
  /// \p threadNames. Every text is escaped as a JSON string. A file that
  /// cannot be opened or written is logged as an ERROR; returns whether the
  /// whole file was written.
  static bool dumpTraceEvents(const std::list<TraceEvent> &events,
                              llvm::StringRef filename,
                              llvm::StringRef processName,
                              const std::map<int32_t, std::string> &threadNames);
};

/// Collects the trace events of one run or of a whole process, keeping only
/// the levels its mask enables, and the display names of threads. Many
/// threads record at once; the owner merges a finished run's context into a
/// longer-lived one and writes the result with dump.
class TraceContext final {
public:
  explicit TraceContext(int traceLevel) : traceLevel_(traceLevel) {}

  TraceContext(const TraceContext &) = delete;
  TraceContext &operator=(const TraceContext &) = delete;

  /// Records an event of phase \p type stamped with the current time.
  void logTraceEvent(llvm::StringRef name, TraceEvent::TraceLevel level,
                     char type, TraceEvent::ArgsMap args = {},
                     size_t tid = threads::getThreadId(), int32_t id = -1);

  /// Records an event of phase \p type at \p timestamp.
  void logTraceEvent(llvm::StringRef name, TraceEvent::TraceLevel level,
                     char type, uint64_t timestamp, TraceEvent::ArgsMap args,
                     size_t tid, int32_t id);

  /// Records \p event unchanged.
  void logTraceEvent(TraceEvent &&event);

  /// Records a complete event from \p startTimestamp to now on the calling
  /// thread.
  void logCompleteTraceEvent(llvm::StringRef name, TraceEvent::TraceLevel level,
                             uint64_t startTimestamp,
                             TraceEvent::ArgsMap args = {});

  /// Records a complete event from \p startTimestamp to now on thread \p tid.
  void logCompleteTraceEvent(llvm::StringRef name, TraceEvent::TraceLevel level,
                             uint64_t startTimestamp, TraceEvent::ArgsMap args,
                             size_t tid);

  /// Names thread \p tid, replacing an earlier name.
  void setThreadName(size_t tid, llvm::StringRef name);
  /// Names the calling thread.
  void setThreadName(llvm::StringRef name);

  /// Writes the trace file (see TraceEvent::dumpTraceEvents). Takes no lock:
  /// recording must have stopped. Returns whether the file was written.
  bool dump(llvm::StringRef filename, llvm::StringRef processName = "");

  /// Moves the events and thread names of \p other to the end of this
  /// context, keeping the names this context already has; \p other is left
  /// empty. Only this context is locked.
  void merge(TraceContext &other);

  /// Appends copies of the events of \p other and adds its thread names as
  /// merge does; \p other is unchanged. Only this context is locked.
  void copy(const TraceContext &other);

  /// Unlocked access for an owner that is the only thread recording.
  std::list<TraceEvent> &getTraceEvents() { return traceEvents_; }
  std::map<int32_t, std::string> &getThreadNames() { return threadNames_; }
  int getTraceLevel() const { return traceLevel_; }

private:
  bool isEnabled(TraceEvent::TraceLevel level) const {
    return (traceLevel_ & level) != 0;
  }
  void append(TraceEvent &&event);

  /// Appending never moves earlier events.
  std::list<TraceEvent> traceEvents_;
  std::map<int32_t, std::string> threadNames_;
  const int traceLevel_;
  /// Guards traceEvents_ and threadNames_.
  std::mutex lock_;
};

/// Times a region of code and records it as one complete event when the
/// block ends (explicitly or when it goes out of scope). Records nothing
/// without a context. The name is not copied: it must outlive the block.
class ScopedTraceBlock final {
public:
  ScopedTraceBlock(TraceContext *context, TraceEvent::TraceLevel level,
                   llvm::StringRef name);
  /// Records into the run's trace context, if it has one.
  ScopedTraceBlock(ExecutionContext *context, TraceEvent::TraceLevel level,
                   llvm::StringRef name);
  ~ScopedTraceBlock() { end(); }

  ScopedTraceBlock(const ScopedTraceBlock &) = delete;
  ScopedTraceBlock &operator=(const ScopedTraceBlock &) = delete;

  /// Sets argument \p key of the event, replacing an earlier value.
  ScopedTraceBlock &addArg(llvm::StringRef key, llvm::StringRef value);

  /// Records the event, once; later calls do nothing.
  void end();

private:
  TraceContext *context_;
  TraceEvent::TraceLevel level_;
  llvm::StringRef name_;
  uint64_t startTimestamp_;
  TraceEvent::ArgsMap args_;
  bool ended_ = false;
};

} // namespace tarq

#endif // TARQ_EXECUTIONCONTEXT_TRACEEVENTS_H
