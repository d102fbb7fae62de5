/*
 * Records timed events in a TraceContext and writes them out as one JSON array of trace records.
 * The logging calls drop an event whose level is not enabled and send the others through append,
 * which links them into the context's list under lock_. ScopedTraceBlock times a stretch of code:
 * it reads the clock on construction and logs a single complete event from end. dump passes the
 * list and the thread names to dumpTraceEvents, which prints the metadata records first and then
 * the events in list order, not sorted by time.
 */
#include "tarq/ExecutionContext/TraceEvents.h"

#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Support/OutputFile.h"
#include "tarq/Support/Support.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/raw_ostream.h"

#include "glog/logging.h"

#include <chrono>

namespace tarq {
namespace {


/// One metadata record naming the process or a thread, without the
/// separator that follows it.
void writeMetadataHelper(llvm::raw_ostream &os, llvm::StringRef recordName,
                         int32_t tid, llvm::StringRef value) {
  // The pid of 0 matches the one in writeEventRecord, so the names attach to the process and
  // threads of the events.
  os << "{\"cat\": \"__metadata\", \"ph\":\"M\", \"ts\":0, \"pid\":0, \"tid\":"
     << tid << ", \"name\":\"" << recordName << "\", \"args\": {\"name\":\"";
  writeJSONStringContents(os, value);
  os << "\"} }";
}

// Writes one event as a JSON object and leaves the separating commas to the caller. Optional
// members are omitted rather than written empty: an event of type 'B' with id -1 and no arguments
// ends right after its tid.
void writeEventRecord(llvm::raw_ostream &os, const TraceEvent &event) {
  os << "{\"name\": \"";
  writeJSONStringContents(os, event.name);
  os << "\", \"cat\": \"" << TraceEvent::traceLevelToString(event.level)
     << "\",\"ph\": \"";
  // The type is a single char without a terminator, so the length of 1 has to be given explicitly.
  writeJSONStringContents(os, llvm::StringRef(&event.type, 1));
  os << "\", \"ts\": " << event.timestamp << ", \"pid\": 0, \"tid\": "
     << event.tid;
  if (event.type == 'X') {
    os << ", \"dur\": " << event.duration;
  }
  // An id of -1 stands for no id; other values, 0 included, are printed.
  if (event.id != -1) {
    os << ", \"id\": \"" << event.id << "\"";
  }
  if (!event.args.empty()) {
    os << ", \"args\": {";
    bool first = true;
    for (const auto &arg : event.args) {
      if (!first) {
        os << ", ";
      }
      first = false;
      os << "\"";
      writeJSONStringContents(os, arg.first);
      os << "\" : \"";
      writeJSONStringContents(os, arg.second);
      os << "\"";
    }
    os << "}";
  }
  os << "}";
}

/// Printed names of the levels, indexed by value.
const char *const traceLevelNames[] = {
    "None",    "Request", "Runtime", "Unknown",  "Copy",    "Unknown",
    "Unknown", "Unknown", "Operator", "Unknown", "Unknown", "Unknown",
    "Unknown", "Unknown", "Unknown",  "Standard", "Debug",
};

} // namespace

// Microseconds on the steady clock. It does not go backwards, so two readings can be subtracted,
// but it is not the time of day. The division truncates: 1234567 ns gives 1234.
uint64_t TraceEvent::now() {
  auto sinceEpoch = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch)
             .count() /
         1000;
}

llvm::StringRef TraceEvent::traceLevelToString(TraceLevel level) {
  // The cast turns a negative value into a large one, so a single comparison covers both ends of
  // the table. Combined levels print by their sum: 1 and 2 together give 3, "Unknown", while 15
  // gives "Standard".
  auto index = static_cast<unsigned>(level);
  if (index >= sizeof(traceLevelNames) / sizeof(traceLevelNames[0])) {
    return "Unknown";
  }
  return traceLevelNames[index];
}

// Returns false, after logging the reason, when the trace could not be written. An empty event
// list still gives a valid array, because the process record is written unconditionally; that is
// also why each thread record can begin with a comma.
bool TraceEvent::dumpTraceEvents(
    const std::list<TraceEvent> &events, llvm::StringRef filename,
    llvm::StringRef processName,
    const std::map<int32_t, std::string> &threadNames) {
  LOG(INFO) << "dumping " << events.size() << " trace events to "
            << filename.str();
  if (processName.empty()) {
    processName = "tarq";
  }

  // A file goes into place whole, or not at all; standard output is
  // written as it comes.
  std::unique_ptr<OutputFile> file;
  std::unique_ptr<llvm::raw_fd_ostream> standardOutput;
  if (filename == "-") {
    std::error_code ec;
    standardOutput = std::make_unique<llvm::raw_fd_ostream>(
        filename, ec, llvm::sys::fs::OF_None);
  } else {
    // An owned copy, which the callback below captures by value, so its messages do not depend on
    // the caller's buffer.
    const std::string name = filename.str();
    const std::string why = whyNotAnOutputPath(filename);
    if (!why.empty()) {
      LOG(ERROR) << "Unable to write file " << name << ": " << why;
      return false;
    }
    auto created = OutputFile::create(
        filename, [name](bool writing, llvm::StringRef reason) {
          return writing ? "Unable to write file " + name + ": " + reason.str()
                         : "Unable to open file " + name;
        });
    if (!created) {
      LOG(ERROR) << takeErrorValue(created.takeError())->getMessage();
      return false;
    }
    file = std::move(*created);
  }
  // Exactly one of the two owners is set by now. The reference only borrows its stream, so the
  // owner must stay alive until the writing is finished.
  llvm::raw_fd_ostream &os = file ? file->os() : *standardOutput;

  // A JSON array allows no comma after its last element, so the last
  // metadata record is followed by a comma only when events come after it.
  const char *lastMetadataSeparator = events.empty() ? "\n" : ",\n";
  os << "[\n";
  writeMetadataHelper(os, "process_name", 0, processName);
  for (const auto &threadName : threadNames) {
    os << ",\n";
    // A thread 7 named "io" is shown as "io: 7", which keeps threads with equal names apart.
    std::string value =
        threadName.second + ": " + std::to_string(threadName.first);
    writeMetadataHelper(os, "thread_name", threadName.first, value);
  }
  os << lastMetadataSeparator;
  bool first = true;
  for (const auto &event : events) {
    if (!first) {
      os << ",\n";
    }
    first = false;
    writeEventRecord(os, event);
  }
  os << "\n]";

  if (file) {
    // The dump counts as successful only once the commit has gone through.
    if (Error err = file->commit()) {
      LOG(ERROR) << takeErrorValue(std::move(err))->getMessage();
      return false;
    }
    return true;
  }
  // Standard output stays open.
  os.flush();
  if (os.has_error()) {
    LOG(ERROR) << "Unable to write file " << filename.str() << ": "
               << os.error().message();
    // A raw_fd_ostream destroyed with an error still pending ends the process. Clearing it lets
    // the failure reach the caller as false instead.
    os.clear_error();
    return false;
  }
  return true;
}

// Shared last step of the logging calls; it does not check the level itself, so callers must have
// done so.
void TraceContext::append(TraceEvent &&event) {
  // The list entry is allocated before the lock is taken; under it, the
  // entry is only linked in.
  std::list<TraceEvent> entry;
  entry.push_back(std::move(event));
  std::lock_guard<std::mutex> guard(lock_);
  traceEvents_.splice(traceEvents_.end(), entry);
}

void TraceContext::logTraceEvent(llvm::StringRef name,
                                 TraceEvent::TraceLevel level, char type,
                                 TraceEvent::ArgsMap args, size_t tid,
                                 int32_t id) {
  // Tested before the clock is read, so a disabled level does not pay for a timestamp.
  if (!isEnabled(level)) {
    return;
  }
  logTraceEvent(name, level, type, TraceEvent::now(), std::move(args), tid,
                id);
}

void TraceContext::logTraceEvent(llvm::StringRef name,
                                 TraceEvent::TraceLevel level, char type,
                                 uint64_t timestamp, TraceEvent::ArgsMap args,
                                 size_t tid, int32_t id) {
  if (!isEnabled(level)) {
    return;
  }
  append(TraceEvent(name, level, timestamp, type, static_cast<int32_t>(tid),
                    std::move(args), id));
}

void TraceContext::logTraceEvent(TraceEvent &&event) {
  if (!isEnabled(event.level)) {
    return;
  }
  append(std::move(event));
}

void TraceContext::logCompleteTraceEvent(llvm::StringRef name,
                                         TraceEvent::TraceLevel level,
                                         uint64_t startTimestamp,
                                         TraceEvent::ArgsMap args) {
  logCompleteTraceEvent(name, level, startTimestamp, std::move(args),
                        threads::getThreadId());
}

void TraceContext::logCompleteTraceEvent(llvm::StringRef name,
                                         TraceEvent::TraceLevel level,
                                         uint64_t startTimestamp,
                                         TraceEvent::ArgsMap args, size_t tid) {
  if (!isEnabled(level)) {
    return;
  }
  // With a start of 500, a reading of 800 gives a duration of 300; with a start of 900 it gives 0.
  uint64_t now = TraceEvent::now();
  // A start in the future would wrap around to an enormous duration.
  uint64_t duration = now > startTimestamp ? now - startTimestamp : 0;
  append(TraceEvent(name, level, startTimestamp, duration,
                    static_cast<int32_t>(tid), std::move(args), -1));
}

void TraceContext::setThreadName(size_t tid, llvm::StringRef name) {
  std::string value = name.str();
  std::lock_guard<std::mutex> guard(lock_);
  // The tid is narrowed the same way as in the logged events, so a name and its events keep the
  // same number. A later name for the same thread replaces the earlier one.
  threadNames_[static_cast<int32_t>(tid)] = std::move(value);
}

void TraceContext::setThreadName(llvm::StringRef name) {
  setThreadName(threads::getThreadId(), name);
}

bool TraceContext::dump(llvm::StringRef filename,
                        llvm::StringRef processName) {
  return TraceEvent::dumpTraceEvents(traceEvents_, filename, processName,
                              threadNames_);
}

void TraceContext::merge(TraceContext &other) {
  // Splicing a list into itself is not allowed, and the clear at the end would wipe this context's
  // own names.
  if (&other == this) {
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  traceEvents_.splice(traceEvents_.end(), other.traceEvents_);
  // Keeps the names this context has; the rest move over.
  threadNames_.merge(other.threadNames_);
  // Names for thread ids present in both maps were left behind by the merge; dropping them leaves
  // the other context empty, as the splice did for its events.
  other.threadNames_.clear();
}

// Unlike merge, leaves the other context as it was. The events are duplicated before lock_ is
// taken, to keep that work outside it. insert skips thread ids already present, so here too this
// context's names win.
void TraceContext::copy(const TraceContext &other) {
  std::list<TraceEvent> copies(other.traceEvents_);
  std::lock_guard<std::mutex> guard(lock_);
  traceEvents_.splice(traceEvents_.end(), copies);
  threadNames_.insert(other.threadNames_.begin(), other.threadNames_.end());
}

// The start is read even if nothing will be recorded; that is decided in end. A null context is
// accepted and makes the block do nothing.
ScopedTraceBlock::ScopedTraceBlock(TraceContext *context,
                                   TraceEvent::TraceLevel level,
                                   llvm::StringRef name)
    : context_(context), level_(level), name_(name),
      startTimestamp_(TraceEvent::now()) {}

ScopedTraceBlock::ScopedTraceBlock(ExecutionContext *context,
                                   TraceEvent::TraceLevel level,
                                   llvm::StringRef name)
    : ScopedTraceBlock(context ? context->getTraceContext() : nullptr, level,
                       name) {}

// Returns the block so that calls can be chained. A repeated key replaces the earlier value. The
// level test is a bit mask: a context at 15 keeps arguments for level 8, but not for level 16.
ScopedTraceBlock &ScopedTraceBlock::addArg(llvm::StringRef key,
                                           llvm::StringRef value) {
  // Nothing will be recorded: keep the disabled path free of allocations.
  if (ended_ || !context_ || !(context_->getTraceLevel() & level_)) {
    return *this;
  }
  args_[key.str()] = value.str();
  return *this;
}

// Logs at most once: ended_ turns later calls into no-ops and makes addArg ignore further
// arguments, since args_ has been moved away.
void ScopedTraceBlock::end() {
  if (!ended_ && context_) {
    context_->logCompleteTraceEvent(name_, level_, startTimestamp_,
                                    std::move(args_));
  }
  ended_ = true;
}

} // namespace tarq
