/*
 * Checks how trace events are filtered, recorded, combined and written out as a JSON array. Events
 * enter a TraceContext through its log calls or through a ScopedTraceBlock, pass the level mask
 * and gather in a list; a dump then writes a process record, the thread names in ascending id
 * order, and the events in list order. Output is compared as exact text where the layout matters
 * and is also parsed with LLVM's JSON parser, which catches invalid syntax. Tests that use live
 * times compare against clock readings taken before and after, because exact values cannot be
 * known. Failures to open or write a file are observed through captured log messages.
 */
#include "tarq/ExecutionContext/TraceEvents.h"

#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Support/ThreadPool.h"

#include "LogCapture.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/JSON.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Path.h"

#include "gtest/gtest.h"

#include <climits>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace tarq;
using Level = TraceEvent::TraceLevel;

namespace {

// The first record of a dump that was given no process name. It ends without a comma or newline
// because the separator depends on whether another record follows.
const std::string tarqProcessRecord =
    "{\"cat\": \"__metadata\", \"ph\":\"M\", \"ts\":0, \"pid\":0, \"tid\":0, "
    "\"name\":\"process_name\", \"args\": {\"name\":\"tarq\"} }";

/// Gives each test a fresh directory for its trace files.
class TraceFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // createUniqueDirectory returns an error code that is true on failure. A fatal failure in
    // SetUp makes gtest skip the test body, so no test runs without its directory.
    ASSERT_FALSE(llvm::sys::fs::createUniqueDirectory("tarq-trace", dir_));
  }
  void TearDown() override { llvm::sys::fs::remove_directories(dir_); }

  std::string path(llvm::StringRef name) const {
    llvm::SmallString<128> p(dir_);
    llvm::sys::path::append(p, name);
    return std::string(p.str());
  }

  // Failures are recorded with ADD_FAILURE because the ASSERT macros only work in functions
  // returning void. The caller carries on with an empty text, which its own checks then reject.
  static std::string readFile(const std::string &file) {
    auto buffer = llvm::MemoryBuffer::getFile(file);
    if (!buffer) {
      ADD_FAILURE() << "cannot read " << file;
      return "";
    }
    return (*buffer)->getBuffer().str();
  }

  /// Writes \p events and returns the file's text.
  std::string dumpToText(const std::list<TraceEvent> &events,
                         llvm::StringRef processName = "",
                         const std::map<int32_t, std::string> &names = {}) {
    // Every call reuses one file name, so a test that loops over cases reads back only the latest
    // dump.
    std::string file = path("trace.json");
    TraceEvent::dumpTraceEvents(events, file, processName, names);
    return readFile(file);
  }

  llvm::SmallString<128> dir_;
};

/// Parses a trace file into its records; fails the test when the text is
/// not a JSON array of objects.
std::vector<llvm::json::Object> parseTrace(const std::string &text) {
  std::vector<llvm::json::Object> records;
  // An llvm::Expected holding an error must have that error taken before it is destroyed, which
  // the failure branch does through takeError.
  llvm::Expected<llvm::json::Value> value = llvm::json::parse(text);
  if (!value) {
    ADD_FAILURE() << "not JSON: " << llvm::toString(value.takeError())
                  << "\n" << text;
    return records;
  }
  const llvm::json::Array *array = value->getAsArray();
  if (!array) {
    ADD_FAILURE() << "not a JSON array:\n" << text;
    return records;
  }
  for (const auto &element : *array) {
    const llvm::json::Object *object = element.getAsObject();
    if (!object) {
      // The bad element is reported and skipped, so the returned vector is shorter than the array
      // and later size checks fail as well.
      ADD_FAILURE() << "an element is not an object:\n" << text;
      continue;
    }
    // The object is copied because the parsed value that owns it is destroyed when this function
    // returns.
    records.push_back(*object);
  }
  return records;
}

// A key that is missing or does not hold a string gives a marker text such as "<missing ph>", so
// the caller's comparison fails with a message that names the key.
std::string getString(const llvm::json::Object &o, llvm::StringRef key) {
  auto s = o.getString(key);
  return s ? s->str() : "<missing " + key.str() + ">";
}

// Unlike getString, this records a failure itself, since a number cannot carry a readable marker.
// INT64_MIN is returned so that the caller can go on.
int64_t getInt(const llvm::json::Object &o, llvm::StringRef key) {
  auto i = o.getInteger(key);
  EXPECT_TRUE(i.hasValue()) << "missing " << key.str();
  return i ? *i : INT64_MIN;
}

// ---------------------------------------------------------------------------
// Levels and events

TEST(TraceEvent, LevelNames) {
  // Levels are bits, and 15 is 1 + 2 + 4 + 8, the only combination with a name of its own. Other
  // sums such as 3 or 5 work as masks but read as Unknown, as do negative and extreme values.
  const std::pair<int, const char *> cases[] = {
      {0, "None"},       {1, "Request"},   {2, "Runtime"},  {4, "Copy"},
      {8, "Operator"},   {15, "Standard"}, {16, "Debug"},   {3, "Unknown"},
      {5, "Unknown"},    {17, "Unknown"},  {-1, "Unknown"}, {INT_MIN, "Unknown"},
      {INT_MAX, "Unknown"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(TraceEvent::traceLevelToString(Level(c.first)), c.second)
        << "level " << c.first;
  }
  EXPECT_EQ(TraceEvent::STANDARD, TraceEvent::REQUEST | TraceEvent::RUNTIME |
                                      TraceEvent::COPY | TraceEvent::OPERATOR);
}

TEST(TraceEvent, ConstructorsSetPhaseAndDuration) {
  // The uint64_t cast makes the fourth argument a duration, which gives phase X. The char 'B'
  // further down makes the same position a phase and leaves the duration at 0.
  TraceEvent complete("run", TraceEvent::RUNTIME, 1500, uint64_t(20), 2,
                      {{"kind", "copy"}});
  EXPECT_EQ(complete.type, 'X');
  EXPECT_EQ(complete.duration, 20u);
  // An event created without an id carries -1, which the file writer treats as having none.
  EXPECT_EQ(complete.id, -1);

  TraceEvent begin("req", TraceEvent::REQUEST, 10, 'B', 3, {}, 7);
  EXPECT_EQ(begin.type, 'B');
  EXPECT_EQ(begin.duration, 0u);
  EXPECT_EQ(begin.id, 7);

  TraceEvent copy(complete);
  // The original is changed after the copy was made, so the last check fails if the two events
  // share their argument map.
  complete.args["kind"] = "changed";
  EXPECT_EQ(copy.name, "run");
  EXPECT_EQ(copy.timestamp, 1500u);
  EXPECT_EQ(copy.tid, 2);
  EXPECT_EQ(copy.level, TraceEvent::RUNTIME);
  EXPECT_EQ(copy.args.at("kind"), "copy");
}

TEST(TraceEvent, NowIsMonotonicMicroseconds) {
  uint64_t first = TraceEvent::now();
  // A steady clock reading in microseconds is taken between two calls of now(). With another clock
  // or unit it would hardly fall between them; equality is allowed because all three may land in
  // the same microsecond.
  auto steady = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  uint64_t second = TraceEvent::now();
  EXPECT_LE(first, uint64_t(steady));
  EXPECT_LE(uint64_t(steady), second);
}

// ---------------------------------------------------------------------------
// Recording

TEST(TraceContext, LevelFilterAppliesToEveryWayOfRecording) {
  struct Case {
    const char *why;
    int mask;
    Level level;
    bool recorded;
  };
  // An event is kept when its level and the mask share a bit. STANDARD is 15 and DEBUG is 16, so
  // 15 & 16 is 0 and the event is dropped; RUNTIME | COPY is 6, and 6 & 4 is 4, so it is kept.
  // NONE has no bits and cannot match even INT_MAX.
  const Case cases[] = {
      {"mask 0 records nothing", 0, TraceEvent::REQUEST, false},
      {"NONE is dropped under every mask", INT_MAX, TraceEvent::NONE, false},
      {"STANDARD drops DEBUG", TraceEvent::STANDARD, TraceEvent::DEBUG, false},
      {"STANDARD keeps OPERATOR", TraceEvent::STANDARD, TraceEvent::OPERATOR,
       true},
      {"one shared bit is enough", TraceEvent::COPY,
       Level(TraceEvent::RUNTIME | TraceEvent::COPY), true},
      {"no shared bit", TraceEvent::COPY, TraceEvent::RUNTIME, false},
      {"DEBUG mask keeps DEBUG", TraceEvent::DEBUG, TraceEvent::DEBUG, true},
  };
  for (const auto &c : cases) {
    TraceContext context(c.mask);
    context.logTraceEvent("a", c.level, 'I');
    context.logTraceEvent("b", c.level, 'B', 5, {}, 1, -1);
    context.logTraceEvent(TraceEvent("c", c.level, 5, 'E', 1));
    context.logCompleteTraceEvent("d", c.level, TraceEvent::now());
    context.logCompleteTraceEvent("e", c.level, TraceEvent::now(), {}, 4);
    {
      // The block records its event when it is destroyed, so it needs its own scope that closes
      // before the events are counted.
      ScopedTraceBlock block(&context, c.level, "f");
      block.addArg("k", "v");
    }
    // Six ways of recording were used, so the count must be 6 or 0. A way that skipped the filter
    // would leave a dropped row above 0.
    EXPECT_EQ(context.getTraceEvents().size(), c.recorded ? 6u : 0u) << c.why;
    EXPECT_EQ(context.getTraceLevel(), c.mask);
  }
}

TEST(TraceContext, EventsKeepTheFieldsTheyWereGiven) {
  TraceContext context(TraceEvent::STANDARD);
  // This is 4294967301; keeping the low 32 bits leaves 5.
  const size_t wideTid = (size_t(1) << 32) + 5;
  context.logTraceEvent("at", TraceEvent::COPY, 'Q', 1234,
                        {{"b", "2"}, {"a", "1"}}, wideTid, 9);
  // This call is given no time, so its timestamp is only known to lie between the two readings
  // around it.
  uint64_t before = TraceEvent::now();
  context.logTraceEvent("now", TraceEvent::REQUEST, 'I');
  uint64_t after = TraceEvent::now();

  auto &events = context.getTraceEvents();
  ASSERT_EQ(events.size(), 2u);
  const TraceEvent &at = events.front();
  EXPECT_EQ(at.name, "at");
  EXPECT_EQ(at.timestamp, 1234u);
  EXPECT_EQ(at.type, 'Q');
  EXPECT_EQ(at.tid, 5) << "the thread id is narrowed to 32 bits";
  EXPECT_EQ(at.duration, 0u);
  EXPECT_EQ(at.id, 9);
  EXPECT_EQ(at.level, TraceEvent::COPY);
  // The arguments were passed as b, a and compare equal to a, b because they are kept in a map
  // ordered by key.
  EXPECT_EQ(at.args, (TraceEvent::ArgsMap{{"a", "1"}, {"b", "2"}}));

  const TraceEvent &now = events.back();
  EXPECT_GE(now.timestamp, before);
  EXPECT_LE(now.timestamp, after);
  EXPECT_EQ(now.tid, int32_t(threads::getThreadId()));
  EXPECT_EQ(now.id, -1);
  EXPECT_TRUE(now.args.empty());
}

TEST(TraceContext, CompleteEventsMeasureFromTheirStart) {
  TraceContext context(TraceEvent::STANDARD);
  uint64_t start = TraceEvent::now();
  context.logCompleteTraceEvent("here", TraceEvent::RUNTIME, start,
                                {{"k", "v"}});
  // Read after the first event was logged, so after - start is an upper bound for that event's
  // duration.
  uint64_t after = TraceEvent::now();
  context.logCompleteTraceEvent("there", TraceEvent::RUNTIME, 100, {}, 42);
  // A start later than now must not wrap around to a huge duration.
  context.logCompleteTraceEvent("future", TraceEvent::RUNTIME,
                                TraceEvent::now() + 1000000000);

  auto it = context.getTraceEvents().begin();
  EXPECT_EQ(it->type, 'X');
  EXPECT_EQ(it->timestamp, start);
  EXPECT_LE(it->duration, after - start);
  EXPECT_EQ(it->tid, int32_t(threads::getThreadId()));
  EXPECT_EQ(it->id, -1);
  EXPECT_EQ(it->args.at("k"), "v");
  ++it;
  EXPECT_EQ(it->tid, 42);
  // The event was logged after start was read and counts from 100, so it lasts at least start -
  // 100.
  EXPECT_GE(it->duration, start - 100);
  ++it;
  // The start lies 1000 seconds ahead. Subtracting it from the current time in uint64_t would give
  // a value near 2^64, so the duration is expected to be held at 0.
  EXPECT_EQ(it->duration, 0u);
}

TEST(TraceContext, ThreadNamesReplaceEarlierOnes) {
  TraceContext context(TraceEvent::STANDARD);
  // Names are kept by thread id and the latest one wins. The overload without an id names the
  // calling thread, and the wide id (1 << 32) + 3 is stored under 3, as event thread ids are
  // narrowed.
  context.setThreadName(7, "first");
  context.setThreadName(7, "second");
  context.setThreadName("me");
  context.setThreadName((size_t(1) << 32) + 3, "narrowed");
  const std::map<int32_t, std::string> expected = {
      {3, "narrowed"}, {7, "second"}, {int32_t(threads::getThreadId()), "me"}};
  EXPECT_EQ(context.getThreadNames(), expected);
}

/// Two contexts with overlapping thread names, for merge and copy.
class TwoContexts : public ::testing::Test {
protected:
  // Thread 2 is named in both contexts and is the contested entry; threads 1 and 3 are named in
  // one each. Timestamps rise from 1 to 4 across the two, in the order expected after combining
  // them.
  void SetUp() override {
    receiver.logTraceEvent("r1", TraceEvent::RUNTIME, 'I', 1, {}, 1, -1);
    receiver.logTraceEvent("r2", TraceEvent::RUNTIME, 'I', 2, {}, 1, -1);
    receiver.setThreadName(1, "receiver-1");
    receiver.setThreadName(2, "receiver-2");
    other.logTraceEvent("o1", TraceEvent::COPY, 'B', 3, {{"k", "v"}}, 2, 4);
    other.logTraceEvent("o2", TraceEvent::COPY, 'E', 4, {}, 3, -1);
    other.setThreadName(2, "other-2");
    other.setThreadName(3, "other-3");
  }

  // Returns the event names in list order, so comparing two results checks order as well as
  // content.
  static std::vector<std::string> names(TraceContext &context) {
    std::vector<std::string> out;
    for (const auto &event : context.getTraceEvents()) {
      out.push_back(event.name);
    }
    return out;
  }

  TraceContext receiver{TraceEvent::STANDARD};
  TraceContext other{TraceEvent::STANDARD};
  // The receiver's own name for thread 2 survives, and only thread 3 is taken from the other
  // context. Merge and copy must agree on this.
  const std::map<int32_t, std::string> combinedNames = {
      {1, "receiver-1"}, {2, "receiver-2"}, {3, "other-3"}};
};

TEST_F(TwoContexts, MergeMovesEverythingAndKeepsExistingNames) {
  // The address is kept to show that merging leaves existing events in place, so pointers to them
  // stay valid.
  const TraceEvent *firstEvent = &receiver.getTraceEvents().front();
  receiver.merge(other);
  EXPECT_EQ(names(receiver),
            (std::vector<std::string>{"r1", "r2", "o1", "o2"}));
  EXPECT_EQ(&receiver.getTraceEvents().front(), firstEvent)
      << "earlier events do not move";
  EXPECT_EQ(receiver.getTraceEvents().back().tid, 3);
  EXPECT_EQ(receiver.getThreadNames(), combinedNames);
  EXPECT_TRUE(other.getTraceEvents().empty());
  EXPECT_TRUE(other.getThreadNames().empty());

  // A merge normally leaves its source empty. When source and receiver are the same object, the
  // four events must survive.
  receiver.merge(receiver);
  EXPECT_EQ(names(receiver).size(), 4u) << "merging into itself changes nothing";
}

TEST_F(TwoContexts, CopyLeavesTheOtherContextUnchanged) {
  receiver.copy(other);
  EXPECT_EQ(names(receiver),
            (std::vector<std::string>{"r1", "r2", "o1", "o2"}));
  EXPECT_EQ(receiver.getThreadNames(), combinedNames);
  EXPECT_EQ(names(other), (std::vector<std::string>{"o1", "o2"}));
  EXPECT_EQ(other.getThreadNames().size(), 2u);
  // Position 2 is o1, the first event after the receiver's own r1 and r2.
  const TraceEvent &copied = *std::next(receiver.getTraceEvents().begin(), 2);
  EXPECT_EQ(copied.args.at("k"), "v");
  EXPECT_EQ(copied.id, 4);
  // Different addresses show that the receiver holds its own event, independent of the other
  // context's lifetime.
  EXPECT_NE(&copied, &other.getTraceEvents().front());
}

// ---------------------------------------------------------------------------
// Scoped blocks

TEST(ScopedTraceBlock, RecordsOneCompleteEventWithSortedArguments) {
  TraceContext context(TraceEvent::STANDARD);
  uint64_t before = TraceEvent::now();
  {
    ScopedTraceBlock block(&context, TraceEvent::OPERATOR, "block");
    // addArg can be chained, and a key given twice keeps its last value, so b ends up as 3.
    block.addArg("b", "1").addArg("a", "2").addArg("b", "3");
    // The first end() records the event. The later argument, the second end() and the destructor
    // must neither change it nor add another.
    block.end();
    block.addArg("late", "x");
    block.end();
  }
  uint64_t after = TraceEvent::now();
  ASSERT_EQ(context.getTraceEvents().size(), 1u);
  const TraceEvent &event = context.getTraceEvents().front();
  EXPECT_EQ(event.name, "block");
  EXPECT_EQ(event.type, 'X');
  EXPECT_EQ(event.level, TraceEvent::OPERATOR);
  EXPECT_GE(event.timestamp, before);
  // The block's whole span has to fit between the two clock readings, so its start and its
  // duration are checked together.
  EXPECT_LE(event.timestamp + event.duration, after);
  EXPECT_EQ(event.args, (TraceEvent::ArgsMap{{"a", "2"}, {"b", "3"}}));
}

TEST(ScopedTraceBlock, WithoutATraceContextNothingIsRecorded) {
  {
    // The cast selects the constructor: a bare nullptr would fit both the TraceContext and the
    // ExecutionContext pointer.
    ScopedTraceBlock block(static_cast<TraceContext *>(nullptr),
                           TraceEvent::RUNTIME, "none");
    block.addArg("k", "v");
  }
  {
    ScopedTraceBlock block(static_cast<ExecutionContext *>(nullptr),
                           TraceEvent::RUNTIME, "none");
    block.end();
  }
  ExecutionContext untraced;
  EXPECT_EQ(untraced.getTraceContext(), nullptr);
  { ScopedTraceBlock block(&untraced, TraceEvent::RUNTIME, "none"); }
  // Running a block on a context without tracing must not create a trace context as a side effect.
  EXPECT_EQ(untraced.getTraceContext(), nullptr);
}

TEST(ScopedTraceBlock, RecordsIntoTheTraceContextOfARun) {
  ExecutionContext run;
  run.setTraceContext(std::make_unique<TraceContext>(TraceEvent::STANDARD));
  // The run owns the trace context through the unique_ptr, so this raw pointer may only be used
  // until the context is replaced below.
  TraceContext *trace = run.getTraceContext();
  ASSERT_NE(trace, nullptr);
  { ScopedTraceBlock block(&run, TraceEvent::RUNTIME, "run"); }
  ASSERT_EQ(trace->getTraceEvents().size(), 1u);
  EXPECT_EQ(trace->getTraceEvents().front().name, "run");

  // Passing nullptr removes the trace context and so turns tracing off for the run; trace must not
  // be used after this line.
  run.setTraceContext(nullptr);
  EXPECT_EQ(run.getTraceContext(), nullptr);
}

TEST(ScopedTraceBlock, EventBelongsToTheThreadThatEndsIt) {
  TraceContext context(TraceEvent::STANDARD);
  size_t enderId = 0;
  {
    ScopedTraceBlock block(&context, TraceEvent::RUNTIME, "handed over");
    std::thread ender([&]() {
      enderId = threads::getThreadId();
      block.end();
    });
    // The join comes before the block goes out of scope, so the thread never uses a dead block,
    // and it makes enderId readable here without a lock.
    ender.join();
  }
  ASSERT_EQ(context.getTraceEvents().size(), 1u);
  // If both ids were equal, the check that follows could not tell the ending thread from the
  // creating one.
  EXPECT_NE(enderId, threads::getThreadId());
  EXPECT_EQ(context.getTraceEvents().front().tid, int32_t(enderId));
}

// ---------------------------------------------------------------------------
// Trace file

TEST_F(TraceFileTest, ExampleFileIsExactAndParses) {
  TraceContext context(TraceEvent::STANDARD);
  context.setThreadName(2, "Interpreter");
  // Time, duration and thread id are fixed numbers, which is what makes a comparison of the whole
  // file possible.
  context.logTraceEvent(TraceEvent("run", TraceEvent::RUNTIME, 1500,
                                   uint64_t(20), 2, {{"kind", "copy"}}));
  std::string file = path("example.json");
  context.dump(file, "kestrel");
  std::string text = readFile(file);
  // The thread id is appended to the thread's name, so Interpreter on thread 2 becomes
  // "Interpreter: 2". Every record but the last is followed by a comma.
  EXPECT_EQ(text,
            "[\n"
            "{\"cat\": \"__metadata\", \"ph\":\"M\", \"ts\":0, \"pid\":0, "
            "\"tid\":0, \"name\":\"process_name\", \"args\": "
            "{\"name\":\"kestrel\"} },\n"
            "{\"cat\": \"__metadata\", \"ph\":\"M\", \"ts\":0, \"pid\":0, "
            "\"tid\":2, \"name\":\"thread_name\", \"args\": "
            "{\"name\":\"Interpreter: 2\"} },\n"
            "{\"name\": \"run\", \"cat\": \"Runtime\",\"ph\": \"X\", \"ts\": "
            "1500, \"pid\": 0, \"tid\": 2, \"dur\": 20, \"args\": {\"kind\" : "
            "\"copy\"}}\n"
            "]");

  auto records = parseTrace(text);
  // Fatal, because the lines below index the records directly.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(getString(records[0], "ph"), "M");
  EXPECT_EQ(getString(records[0], "name"), "process_name");
  EXPECT_EQ(getString(*records[0].getObject("args"), "name"), "kestrel");
  EXPECT_EQ(getInt(records[1], "tid"), 2);
  EXPECT_EQ(getString(*records[1].getObject("args"), "name"),
            "Interpreter: 2");
  const llvm::json::Object &run = records[2];
  EXPECT_EQ(getString(run, "name"), "run");
  EXPECT_EQ(getString(run, "cat"), "Runtime");
  EXPECT_EQ(getString(run, "ph"), "X");
  EXPECT_EQ(getInt(run, "ts"), 1500);
  EXPECT_EQ(getInt(run, "pid"), 0);
  EXPECT_EQ(getInt(run, "tid"), 2);
  EXPECT_EQ(getInt(run, "dur"), 20);
  EXPECT_EQ(getString(*run.getObject("args"), "kind"), "copy");
}

TEST_F(TraceFileTest, EmptyContextIsAValidArrayOfTheProcessRecord) {
  TraceContext context(TraceEvent::STANDARD);
  std::string file = path("empty.json");
  context.dump(file);
  std::string text = readFile(file);
  // No comma after the only record: a JSON array allows none there.
  EXPECT_EQ(text, "[\n" + tarqProcessRecord + "\n\n]");
  auto records = parseTrace(text);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(getString(*records[0].getObject("args"), "name"), "tarq");

  // A thread name without any events is the other case in which a metadata record comes last; a
  // comma left after it would make the parse fail.
  context.setThreadName(3, "Interpreter");
  context.dump(file);
  text = readFile(file);
  records = parseTrace(text);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(getString(*records[1].getObject("args"), "name"),
            "Interpreter: 3");
}

TEST_F(TraceFileTest, EventRecords) {
  struct Case {
    const char *why;
    TraceEvent event;
    std::string record;
  };
  TraceEvent beginWithDuration("b", TraceEvent::REQUEST, 5, 'B', 1);
  // The constructor with a phase leaves the duration at 0, so it is set by hand to show that the
  // phase alone decides whether dur is written.
  beginWithDuration.duration = 99;
  // Only -1 means that an event has no id, so an id of 0 is written. The timestamp
  // 18446744073709551615 is 2^64 - 1 and would come out as -1 if it were printed as signed.
  const Case cases[] = {
      {"a begin event has no dur, even with a duration set", beginWithDuration,
       "{\"name\": \"b\", \"cat\": \"Request\",\"ph\": \"B\", \"ts\": 5, "
       "\"pid\": 0, \"tid\": 1}"},
      {"an id is written as a quoted string",
       TraceEvent("e", TraceEvent::COPY, 6, 'E', -2, {}, 7),
       "{\"name\": \"e\", \"cat\": \"Copy\",\"ph\": \"E\", \"ts\": 6, "
       "\"pid\": 0, \"tid\": -2, \"id\": \"7\"}"},
      {"a complete event with id and arguments in key order",
       TraceEvent("x", TraceEvent::OPERATOR, 18446744073709551615u,
                  uint64_t(3), 4, {{"z", "1"}, {"a", "2"}}, 0),
       "{\"name\": \"x\", \"cat\": \"Operator\",\"ph\": \"X\", \"ts\": "
       "18446744073709551615, \"pid\": 0, \"tid\": 4, \"dur\": 3, \"id\": "
       "\"0\", \"args\": {\"a\" : \"2\", \"z\" : \"1\"}}"},
      {"an unknown level is the category Unknown",
       TraceEvent("i", Level(3), 0, 'I', 0),
       "{\"name\": \"i\", \"cat\": \"Unknown\",\"ph\": \"I\", \"ts\": 0, "
       "\"pid\": 0, \"tid\": 0}"},
      {"quotes, backslashes and control characters are escaped",
       TraceEvent("say \"hi\"\\\n\t\x01", TraceEvent::RUNTIME, 1, '"', 0,
                  {{"k\"", "v\\\r"}}),
       "{\"name\": \"say \\\"hi\\\"\\\\\\n\\t\\u0001\", \"cat\": "
       "\"Runtime\",\"ph\": \"\\\"\", \"ts\": 1, \"pid\": 0, \"tid\": 0, "
       "\"args\": {\"k\\\"\" : \"v\\\\\\r\"}}"},
  };
  for (const auto &c : cases) {
    std::string text = dumpToText({c.event});
    EXPECT_EQ(text, "[\n" + tarqProcessRecord + ",\n" + c.record + "\n]")
        << c.why;
    // Parsing undoes the escapes, so the name and arguments must come back exactly as given. The
    // timestamp is compared only in the text above, since 2^64 - 1 does not fit the int64_t that
    // getInt returns.
    auto records = parseTrace(text);
    ASSERT_EQ(records.size(), 2u) << c.why;
    const llvm::json::Object &record = records[1];
    EXPECT_EQ(getString(record, "name"), c.event.name) << c.why;
    EXPECT_EQ(getString(record, "ph"), std::string(1, c.event.type)) << c.why;
    // The optional fields are checked for absence too: dur belongs to phase X, id to values other
    // than -1, and args to events that have some.
    EXPECT_EQ(record.get("dur") != nullptr, c.event.type == 'X') << c.why;
    EXPECT_EQ(record.get("id") != nullptr, c.event.id != -1) << c.why;
    const llvm::json::Object *args = record.getObject("args");
    EXPECT_EQ(args != nullptr, !c.event.args.empty()) << c.why;
    for (const auto &arg : c.event.args) {
      ASSERT_NE(args, nullptr);
      EXPECT_EQ(getString(*args, arg.first), arg.second) << c.why;
    }
  }
}

TEST_F(TraceFileTest, NamesAreEscapedAndInvalidUTF8Replaced) {
  std::map<int32_t, std::string> threadNames = {{5, "five \"5\""},
                                                {-1, "minus"},
                                                {3, "bad \xFF byte"}};
  // The byte C3 opens a two-byte UTF-8 sequence, but 28 is a plain parenthesis and cannot continue
  // it. Only C3 is replaced by U+FFFD, written EF BF BD, and the parenthesis is kept.
  std::string text =
      dumpToText({TraceEvent("\xC3\x28", TraceEvent::RUNTIME, 1, 'I', 0)},
                 "proc\"ess", threadNames);
  auto records = parseTrace(text);
  // One process record, three thread names and one event.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(getString(*records[0].getObject("args"), "name"), "proc\"ess");
  // Thread records come in ascending id order.
  const std::pair<int64_t, std::string> expected[] = {
      {-1, "minus: -1"},
      {3, "bad \xEF\xBF\xBD byte: 3"},
      {5, "five \"5\": 5"},
  };
  // The shift by one skips the process record.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(getString(records[i + 1], "name"), "thread_name");
    EXPECT_EQ(getInt(records[i + 1], "tid"), expected[i].first);
    EXPECT_EQ(getString(*records[i + 1].getObject("args"), "name"),
              expected[i].second);
  }
  EXPECT_EQ(getString(records[4], "name"), "\xEF\xBF\xBD(");
}

TEST_F(TraceFileTest, UnopenableFileIsLoggedAndTheEventsStay) {
  TraceContext context(TraceEvent::STANDARD);
  context.logTraceEvent("kept", TraceEvent::RUNTIME, 'I');
  std::string missing = path("no-such-dir/trace.json");
  {
    LogCapture log;
    context.dump(missing, "p");
    auto messages = log.messages();
    // The number of events is announced before the file is found to be unopenable, so the info
    // message comes first and the error second.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].first, google::GLOG_INFO);
    EXPECT_EQ(messages[0].second, "dumping 1 trace events to " + missing);
    EXPECT_EQ(messages[1].first, google::GLOG_ERROR);
    EXPECT_EQ(messages[1].second, "Unable to open file " + missing);
  }
  EXPECT_FALSE(llvm::sys::fs::exists(missing));

  // The same events can be written elsewhere afterwards.
  std::string file = path("retry.json");
  // Dumping does not empty the context, whether it fails or succeeds, which is what makes a second
  // attempt worthwhile.
  context.dump(file, "p");
  auto records = parseTrace(readFile(file));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(getString(records[1], "name"), "kept");
}

TEST_F(TraceFileTest, FailedWriteIsLoggedNotFatal) {
  // On Linux every write to /dev/full fails for lack of space although opening it works, which
  // separates this case from the unopenable file. Systems without the device skip the test.
  if (!llvm::sys::fs::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full";
  }
  std::list<TraceEvent> events;
  // A record takes over 70 bytes here, so the text exceeds 70 KB and is unlikely to fit in a
  // stream buffer in one piece.
  for (int i = 0; i < 1000; ++i) {
    events.emplace_back("event", TraceEvent::RUNTIME, i, 'I', 0);
  }
  LogCapture log;
  TraceEvent::dumpTraceEvents(events, "/dev/full", "p", {});
  auto messages = log.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].first, google::GLOG_ERROR);
  // Only the start of the message is compared, because the rest depends on the system's wording of
  // the error.
  EXPECT_TRUE(llvm::StringRef(messages[1].second)
                  .startswith("Unable to write file /dev/full: "))
      << messages[1].second;
}

TEST_F(TraceFileTest, DashWritesToStandardOutput) {
  std::list<TraceEvent> events;
  events.emplace_back("out", TraceEvent::RUNTIME, 1, 'I', 0);
  // The capture has to begin before the dump. Anything else printed to standard output until it
  // ends would become part of the text and break the parse.
  testing::internal::CaptureStdout();
  TraceEvent::dumpTraceEvents(events, "-", "", {});
  std::string text = testing::internal::GetCapturedStdout();
  auto records = parseTrace(text);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(getString(records[1], "name"), "out");
}

TEST_F(TraceFileTest, EventsFromManyThreadsAllReachTheFile) {
  constexpr int numThreads = 8;
  constexpr int eventsPerThread = 300;
  TraceContext context(TraceEvent::STANDARD);
  // Sized before the threads start, so each worker writes only its own element and the vector
  // never reallocates; no lock is needed.
  std::vector<size_t> tids(numThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < numThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the workers run. The
    // shared objects are captured by reference and outlive the joins below.
    workers.emplace_back([&, t]() {
      tids[t] = threads::getThreadId();
      context.setThreadName("worker " + std::to_string(t));
      for (int i = 0; i < eventsPerThread; ++i) {
        std::string seq = std::to_string(i);
        // Odd numbers log an instant event and even ones a block, so both ways of recording
        // compete for the context at the same time.
        if (i % 2) {
          context.logTraceEvent("instant", TraceEvent::REQUEST, 'I',
                                {{"seq", seq}});
        } else {
          // The block ends with this branch, before the next number is handled, so a thread's
          // events enter the list in the order of their numbers.
          ScopedTraceBlock block(&context, TraceEvent::OPERATOR, "block");
          block.addArg("seq", seq);
        }
      }
    });
  }
  // All workers must be done before the dump, so that their events are complete and tids can be
  // read.
  for (auto &worker : workers) {
    worker.join();
  }
  std::string file = path("threads.json");
  context.dump(file, "many");
  auto records = parseTrace(readFile(file));
  // 1 + 8 + 8 * 300 = 2409 records.
  ASSERT_EQ(records.size(), size_t(1 + numThreads + numThreads * eventsPerThread));

  // Thread records are ordered by thread id, which need not follow the order in which the workers
  // were started. The map leads from an id in the file back to the worker.
  std::map<int64_t, int> threadOfTid;
  for (int t = 0; t < numThreads; ++t) {
    threadOfTid[int64_t(tids[t])] = t;
    const llvm::json::Object &meta = records[1 + t];
    EXPECT_EQ(getString(meta, "name"), "thread_name");
  }
  for (int t = 0; t < numThreads; ++t) {
    const llvm::json::Object &meta = records[1 + t];
    // at() throws for an id that belongs to no worker, which fails the test instead of adding an
    // entry.
    int owner = threadOfTid.at(getInt(meta, "tid"));
    EXPECT_EQ(getString(*meta.getObject("args"), "name"),
              "worker " + std::to_string(owner) + ": " +
                  std::to_string(tids[owner]));
  }
  // Each thread's events all appear, once each, in the order it made them.
  std::vector<int> nextSeq(numThreads, 0);
  for (size_t r = 1 + numThreads; r < records.size(); ++r) {
    const llvm::json::Object &event = records[r];
    int owner = threadOfTid.at(getInt(event, "tid"));
    const llvm::json::Object *args = event.getObject("args");
    ASSERT_NE(args, nullptr);
    int seq = std::stoi(getString(*args, "seq"));
    // Fatal, because one lost or repeated event would put every later number of that thread out of
    // step.
    ASSERT_EQ(seq, nextSeq[owner]) << "thread " << owner;
    ++nextSeq[owner];
    EXPECT_EQ(getInt(event, "pid"), 0);
    EXPECT_GE(getInt(event, "ts"), 0);
    if (seq % 2) {
      EXPECT_EQ(getString(event, "name"), "instant");
      EXPECT_EQ(getString(event, "cat"), "Request");
      EXPECT_EQ(getString(event, "ph"), "I");
      EXPECT_EQ(event.get("dur"), nullptr);
    } else {
      EXPECT_EQ(getString(event, "name"), "block");
      EXPECT_EQ(getString(event, "cat"), "Operator");
      EXPECT_EQ(getString(event, "ph"), "X");
      EXPECT_GE(getInt(event, "dur"), 0);
    }
  }
  // The loop above cannot notice events missing from the end of a thread's sequence; a final count
  // of 300 rules that out.
  for (int t = 0; t < numThreads; ++t) {
    EXPECT_EQ(nextSeq[t], eventsPerThread) << "thread " << t;
  }
}

} // namespace
