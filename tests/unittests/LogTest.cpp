/*
 * Checks the compilation log from a single event up to the file on disk. Events are dumped to
 * strings and compared exactly, LogContext builds a tree of them through pushed and popped scopes,
 * and dumpLog writes that tree as JSON, which is compared as text or parsed again. The file tests
 * share the process-wide switch flags::DumpCompilationLog: the fixture turns it on before a test
 * and off afterwards. Later tests cover clones, the scope guard ScopedLogBlock and the
 * command-line options behind the switch.
 */
#include "tarq/Graph/Log.h"
#include "tarq/Flags/Flags.h"
#include "tarq/Graph/LogVersion.h"

#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/JSON.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Path.h"

#include "gtest/gtest.h"

#include <functional>

using namespace tarq;

namespace {

std::string dumpText(const LogEvent &event) {
  std::string text;
  llvm::raw_string_ostream os(text);
  event.dump(os);
  // str() flushes the stream into text before returning it, so no buffered part is lost.
  return os.str();
}

// Consumes the error and gives its message; an error object without a value means success.
std::string messageOf(Error err) {
  auto value = detail::takeErrorValue(std::move(err));
  return value ? value->getMessage() : "success";
}

// Builds a scope that owns the given events, in their order, for the nested rows of the dump
// table.
std::unique_ptr<LogScope> scopeOf(llvm::StringRef name,
                                  std::vector<std::unique_ptr<LogEvent>> kids) {
  auto scope = std::make_unique<LogScope>(name);
  for (auto &kid : kids) {
    scope->addChild(std::move(kid));
  }
  return scope;
}

// Takes ownership of raw pointers. A vector of unique_ptr cannot be filled from an initializer
// list, whose elements can only be copied, so callers pass new or release() and the fold appends
// them from left to right.
template <typename... Events>
std::vector<std::unique_ptr<LogEvent>> events(Events... e) {
  std::vector<std::unique_ptr<LogEvent>> list;
  (list.push_back(std::unique_ptr<LogEvent>(e)), ...);
  return list;
}

struct DumpCase {
  const char *why;
  // A factory rather than a finished event, so that the loop builds a fresh one for its row.
  std::function<std::unique_ptr<LogEvent>()> make;
  // An empty text has a second meaning: the loop then expects silent() to be true.
  std::string expected;
};

TEST(LogEvent, DumpWritesEachKindAsJSON) {
  // The rows fix the exact bytes, blanks and line feeds included. Scopes without output must not
  // leave a comma behind, wherever they stand among their siblings. In the escaping row the
  // explicit length of 9 keeps the NUL and the letter after it, which a plain C string would cut
  // off; byte 0x7f and the slash are written unescaped.
  const DumpCase cases[] = {
      {"create without inputs keeps the blank before the empty list",
       [] {
         return std::make_unique<LogCreate>("add1", "Add",
                                            std::vector<std::string>{});
       },
       "{\"create\":\"add1\", \"kind\":\"Add\", \"inputs\": []}"},
      {"create with inputs starts the list on a new line",
       [] {
         return std::make_unique<LogCreate>(
             "add1", "Add", std::vector<std::string>{"a:0", "b:1"});
       },
       "{\"create\":\"add1\", \"kind\":\"Add\", \"inputs\": [\n\"a:0\",\n"
       "\"b:1\"]}"},
      {"delete", [] { return std::make_unique<LogDelete>("c", "Constant"); },
       "{\"delete\":\"c\", \"kind\":\"Constant\"}"},
      {"input change",
       [] {
         return std::make_unique<LogInputChange>("add1", "Add", "a:0", "b:1");
       },
       "{\"input_change\":\"add1\", \"kind\":\"Add\", \"before\":\"a:0\", "
       "\"after\":\"b:1\"}"},
      {"input change to a value without node",
       [] {
         return std::make_unique<LogInputChange>("add1", "Add", "a:0", "NONE");
       },
       "{\"input_change\":\"add1\", \"kind\":\"Add\", \"before\":\"a:0\", "
       "\"after\":\"NONE\"}"},
      {"an empty scope writes nothing",
       [] { return std::make_unique<LogScope>("p"); }, ""},
      {"a scope of empty scopes writes nothing",
       [] {
         return scopeOf(
             "p", events(new LogScope("q"),
                         scopeOf("r", events(new LogScope("s"))).release()));
       },
       ""},
      {"scope members are separated by a comma and a line feed",
       [] {
         return scopeOf(
             "p", events(new LogDelete("x", "K"), new LogDelete("y", "K")));
       },
       "{\"p\":[{\"delete\":\"x\", \"kind\":\"K\"},\n"
       "{\"delete\":\"y\", \"kind\":\"K\"}]}"},
      {"silent scopes leave no separator behind",
       [] {
         return scopeOf(
             "p",
             events(new LogScope("e1"), new LogDelete("x", "K"),
                    new LogScope("e2"),
                    scopeOf("q", events(new LogDelete("y", "K"))).release(),
                    new LogScope("e3")));
       },
       "{\"p\":[{\"delete\":\"x\", \"kind\":\"K\"},\n"
       "{\"q\":[{\"delete\":\"y\", \"kind\":\"K\"}]}]}"},
      {"names are escaped as JSON strings",
       [] {
         return std::make_unique<LogInputChange>(
             "a\"b\\c", std::string("t\tn\nr\rz\0o", 9), "\x01\x1f\x7f",
             "\b\f/");
       },
       "{\"input_change\":\"a\\\"b\\\\c\", \"kind\":\"t\\tn\\nr\\rz\\u0000o\", "
       "\"before\":\"\\u0001\\u001f\x7f\", \"after\":\"\\b\\f/\"}"},
      {"bytes that are not UTF-8 become U+FFFD",
       [] { return std::make_unique<LogDelete>("a\xff", "\xc3\xa9"); },
       "{\"delete\":\"a\xef\xbf\xbd\", \"kind\":\"\xc3\xa9\"}"},
  };
  for (const auto &c : cases) {
    auto event = c.make();
    EXPECT_EQ(dumpText(*event), c.expected) << c.why;
    EXPECT_EQ(event->silent(), c.expected.empty()) << c.why;
    // A clone must write the same text, which for scopes means that the children were copied too.
    EXPECT_EQ(dumpText(*event->clone()), c.expected) << "clone: " << c.why;
  }
}

/// Switches the log on for the test and gives it a scratch directory.
class LogContextTest : public ::testing::Test {
protected:
  void SetUp() override {
    flags::DumpCompilationLog = true;
    // createUniqueDirectory returns an error code that is false on success. A fresh directory
    // keeps log files of different runs apart.
    ASSERT_FALSE(
        llvm::sys::fs::createUniqueDirectory("tarq-log-test", scratch_));
  }
  void TearDown() override {
    flags::DumpCompilationLog = false;
    llvm::sys::fs::remove_directories(scratch_);
  }

  std::string path(llvm::StringRef name) const {
    llvm::SmallString<128> p(scratch_);
    llvm::sys::path::append(p, name);
    return std::string(p);
  }

  static std::string readFile(const std::string &fileName) {
    auto buffer = llvm::MemoryBuffer::getFile(fileName);
    // A function that returns a value cannot use ASSERT, so a failed read is recorded here and an
    // empty text returned.
    EXPECT_TRUE(bool(buffer)) << fileName;
    return buffer ? (*buffer)->getBuffer().str() : "";
  }

  /// Writes \p log, checking the notice on standard output, and returns the
  /// file's text.
  std::string writeLog(const LogContext &log, const std::string &fileName) {
    // Flushing before the capture keeps earlier buffered text out of it; flushing again after
    // dumpLog brings the notice in.
    llvm::outs().flush();
    testing::internal::CaptureStdout();
    Error err = log.dumpLog(fileName);
    llvm::outs().flush();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Writing compilation log file to: " + fileName + "\n");
    EXPECT_FALSE(ERR_TO_BOOL(std::move(err)));
    return readFile(fileName);
  }

  llvm::SmallString<128> scratch_;
};

// Built from the version macros, so the exact comparisons survive a version change.
// HeaderFieldsHaveTheirForms checks the form of the values themselves.
const std::string fileHead =
    std::string("{ \"log\":\"Tarq Compilation Log\", \"version\":\"") +
    TARQ_LOG_VERSION + "\", \"commitHash\":\"" + TARQ_LOG_COMMIT_HASH +
    "\", \"commitDate\":\"" + TARQ_LOG_COMMIT_DATE + "\", \"passes\":";

TEST_F(LogContextTest, DumpLogWritesRootChildrenInOrder) {
  // The root scope's own name does not appear in the file: its children become the elements of
  // "passes". An event pushed before any scope therefore stands beside the scopes, and the scope
  // named "empty" leaves neither text nor comma.
  LogContext log(nullptr);
  log.pushEvent(std::make_unique<LogDelete>("early", "Constant"));
  log.pushLogScope("pass1");
  log.pushEvent(std::make_unique<LogCreate>(
      "add", "Add", std::vector<std::string>{"a:0", "b:0"}));
  log.popLogScope();
  log.pushLogScope("empty");
  log.popLogScope();
  log.pushLogScope("outer");
  log.pushLogScope("inner");
  log.pushEvent(std::make_unique<LogInputChange>("add", "Add", "a:0", "NONE"));
  log.popLogScope();
  log.popLogScope();

  EXPECT_EQ(writeLog(log, path("log.json")),
            fileHead +
                "[{\"delete\":\"early\", \"kind\":\"Constant\"},\n"
                "{\"pass1\":[{\"create\":\"add\", \"kind\":\"Add\", "
                "\"inputs\": [\n\"a:0\",\n\"b:0\"]}]},\n"
                "{\"outer\":[{\"inner\":[{\"input_change\":\"add\", "
                "\"kind\":\"Add\", \"before\":\"a:0\", \"after\":\"NONE\"}]}]}"
                "]}\n");
}

// The inner scope is empty and so makes the outer one empty too, which leaves an empty array
// instead of empty objects.
TEST_F(LogContextTest, LogOfEmptyScopesHasEmptyPasses) {
  LogContext log(nullptr);
  log.pushLogScope("a");
  log.pushLogScope("b");
  log.popLogScope();
  log.popLogScope();
  EXPECT_EQ(writeLog(log, path("log.json")), fileHead + "[]}\n");
}

TEST_F(LogContextTest, DumpLogReplacesAnExistingFile) {
  const std::string fileName = path("log.json");
  {
    std::error_code ec;
    llvm::raw_fd_ostream os(fileName, ec);
    ASSERT_FALSE(ec);
    // Much longer than the log that follows, so text left over from a file that was not truncated
    // would show. The inner block closes the stream first, which puts the bytes on disk.
    os << std::string(4096, 'x');
  }
  LogContext log(nullptr);
  EXPECT_EQ(writeLog(log, fileName), fileHead + "[]}\n");
}

bool isDigits(llvm::StringRef text) {
  // all_of is true for an empty range, so emptiness has to be refused separately.
  return !text.empty() && llvm::all_of(text, llvm::isDigit);
}

/// "v" and three dot-separated decimal numbers.
bool isVersionText(llvm::StringRef text) {
  // Removes the "v" from the local StringRef; the caller's text is unchanged.
  if (!text.consume_front("v")) {
    return false;
  }
  llvm::SmallVector<llvm::StringRef, 3> parts;
  // split keeps empty parts, so "v1..2" gives three parts and fails on the empty middle one, while
  // "v1.2" fails on the count.
  text.split(parts, '.');
  return parts.size() == 3 && llvm::all_of(parts, isDigits);
}

/// Nine lower-case hexadecimal digits.
bool isCommitHash(llvm::StringRef text) {
  return text.size() == 9 && llvm::all_of(text, [](char c) {
           return llvm::isDigit(c) || (c >= 'a' && c <= 'f');
         });
}

/// YYYY-MM-DD.
bool isCommitDate(llvm::StringRef text) {
  // The length is tested first, which keeps the index accesses in range. This checks the form and
  // not the calendar: "2020-99-99" would pass.
  return text.size() == 10 && text[4] == '-' && text[7] == '-' &&
         isDigits(text.substr(0, 4)) && isDigits(text.substr(5, 2)) &&
         isDigits(text.substr(8, 2));
}

TEST_F(LogContextTest, HeaderFieldsHaveTheirForms) {
  LogContext log(nullptr);
  // The parsed value holds its own strings, so it stays valid after the temporary file text is
  // gone.
  auto parsed = llvm::json::parse(writeLog(log, path("log.json")));
  ASSERT_TRUE(bool(parsed)) << llvm::toString(parsed.takeError());
  const llvm::json::Object *top = parsed->getAsObject();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->getString("log"),
            llvm::Optional<llvm::StringRef>("Tarq Compilation Log"));
  const std::pair<const char *, bool (*)(llvm::StringRef)> forms[] = {
      {"version", isVersionText},
      {"commitHash", isCommitHash},
      {"commitDate", isCommitDate},
  };
  for (const auto &form : forms) {
    auto value = top->getString(form.first);
    ASSERT_TRUE(value.hasValue()) << form.first;
    EXPECT_TRUE(form.second(*value)) << form.first << " = " << value->str();
  }
  ASSERT_NE(top->getArray("passes"), nullptr);
  EXPECT_TRUE(top->getArray("passes")->empty());
}

/// The one string member of \p value, an object that holds only \p key.
llvm::Optional<llvm::StringRef> member(const llvm::json::Value &value,
                                       llvm::StringRef key) {
  // A value that is not an object gives None, so a wrong shape fails the comparison instead of
  // dereferencing null. The returned text refers into value.
  const llvm::json::Object *object = value.getAsObject();
  if (!object) {
    return llvm::None;
  }
  return object->getString(key);
}

TEST_F(LogContextTest, HostileNamesKeepTheFileValidJSON) {
  std::string allControls;
  // Collects the control characters 1 to 31. NUL is left to a row of its own, which needs an
  // explicit length of 8 to keep the bytes after it.
  for (char c = 1; c < 0x20; c++) {
    allControls += c;
  }
  // One row would close the current objects and open a new one if it were written unescaped.
  // Others have quotes, backslashes, invalid UTF-8 or no characters at all.
  const std::string names[] = {
      "plain",
      "quote\"inside\"",
      "back\\slash\\",
      "\"}]},{\"injected\":[",
      allControls,
      std::string("nul\0byte", 8),
      "caf\xc3\xa9 \xe2\x82\xac",
      "bad\xff\xfeutf8",
      "",
  };
  for (const std::string &name : names) {
    // Each name gets its own log and is used in every text position: scope, node, kind, input, and
    // the values before and after a change.
    LogContext log(nullptr);
    log.pushLogScope(name);
    log.pushEvent(std::make_unique<LogCreate>(name, name,
                                              std::vector<std::string>{name}));
    log.pushEvent(std::make_unique<LogDelete>(name, name));
    log.pushEvent(std::make_unique<LogInputChange>(name, name, name, name));
    log.popLogScope();

    auto parsed = llvm::json::parse(writeLog(log, path("log.json")));
    ASSERT_TRUE(bool(parsed)) << llvm::toString(parsed.takeError());
    // What survives is the text itself, or its UTF-8 repair.
    const std::string expected =
        llvm::json::isUTF8(name) ? name : llvm::json::fixUTF8(name);
    const llvm::json::Array *passes = parsed->getAsObject()->getArray("passes");
    ASSERT_NE(passes, nullptr);
    // One pass holding one key, and three events further down, show that no name has added or
    // split an element.
    ASSERT_EQ(passes->size(), 1u);
    const llvm::json::Object *scope = (*passes)[0].getAsObject();
    ASSERT_NE(scope, nullptr);
    ASSERT_EQ(scope->size(), 1u);
    EXPECT_EQ(scope->begin()->first.str(), expected);
    const llvm::json::Array *inScope = scope->begin()->second.getAsArray();
    ASSERT_NE(inScope, nullptr);
    ASSERT_EQ(inScope->size(), 3u);

    const llvm::json::Value &create = (*inScope)[0];
    EXPECT_EQ(member(create, "create"), llvm::StringRef(expected));
    EXPECT_EQ(member(create, "kind"), llvm::StringRef(expected));
    const llvm::json::Array *inputs = create.getAsObject()->getArray("inputs");
    ASSERT_NE(inputs, nullptr);
    ASSERT_EQ(inputs->size(), 1u);
    EXPECT_EQ((*inputs)[0].getAsString(), llvm::StringRef(expected));

    EXPECT_EQ(member((*inScope)[1], "delete"), llvm::StringRef(expected));
    EXPECT_EQ(member((*inScope)[1], "kind"), llvm::StringRef(expected));
    for (const char *key : {"input_change", "kind", "before", "after"}) {
      EXPECT_EQ(member((*inScope)[2], key), llvm::StringRef(expected)) << key;
    }
  }
}

TEST_F(LogContextTest, SwitchedOffLogWritesNothing) {
  // Undoes what SetUp switched on. The test captures output itself because writeLog expects a
  // notice and a file.
  flags::DumpCompilationLog = false;
  LogContext log(nullptr);
  log.pushLogScope("pass");
  log.pushEvent(std::make_unique<LogDelete>("x", "K"));
  log.popLogScope();
  const std::string fileName = path("log.json");

  llvm::outs().flush();
  testing::internal::CaptureStdout();
  Error err = log.dumpLog(fileName);
  llvm::outs().flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // A log that is switched off is a success and not an error, so callers can call dumpLog without
  // testing the switch.
  EXPECT_FALSE(ERR_TO_BOOL(std::move(err)));
  EXPECT_FALSE(llvm::sys::fs::exists(fileName));
}

TEST_F(LogContextTest, DashWritesToStandardOutputAndKeepsItOpen) {
  LogContext log(nullptr);
  llvm::outs().flush();
  testing::internal::CaptureStdout();
  // The name "-" stands for standard output. The line written next would be missing if dumpLog
  // closed that stream, and its place after the log shows that the log was flushed in order.
  Error err = log.dumpLog("-");
  llvm::outs() << "still open\n";
  llvm::outs().flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Writing compilation log file to: -\n" + fileHead +
                "[]}\nstill open\n");
  EXPECT_FALSE(ERR_TO_BOOL(std::move(err)));
}

TEST_F(LogContextTest, UnopenableFileIsAnError) {
  // The parent directory does not exist and dumpLog does not create it, so opening fails.
  const std::string fileName = path("missing-dir/log.json");
  LogContext log(nullptr);
  llvm::outs().flush();
  testing::internal::CaptureStdout();
  std::string message = messageOf(log.dumpLog(fileName));
  // Ends the capture; the text is dropped because this test is about the returned error.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(message, "Could not open compilation log file " + fileName +
                         ": No such file or directory");
  EXPECT_FALSE(llvm::sys::fs::exists(fileName));
}

TEST_F(LogContextTest, FailedWriteIsAnError) {
  // /dev/full can be opened but fails each write for lack of space, which reaches the write error
  // and not the open error. Systems without it skip the test.
  if (!llvm::sys::fs::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full on this machine";
  }
  LogContext log(nullptr);
  llvm::outs().flush();
  testing::internal::CaptureStdout();
  std::string message = messageOf(log.dumpLog("/dev/full"));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(message, "Could not write compilation log file /dev/full: No "
                     "space left on device");
}

TEST(LogContext, PushedEventsAndScopesHangBelowTheCurrentScope) {
  LogContext log(nullptr);
  EXPECT_EQ(log.getParentModule(), nullptr);
  EXPECT_EQ(log.getRootScope().getName(), "Init");
  // Compares addresses: with nothing pushed, the current scope is the root object itself.
  EXPECT_EQ(log.getCurrentScope(), &log.getRootScope());

  log.pushLogScope("outer");
  // The root's tree owns this scope, so the pointer stays usable after the scope is popped.
  const LogScope *outer = log.getCurrentScope();
  EXPECT_EQ(outer->getName(), "outer");
  EXPECT_EQ(outer->getParent(), &log.getRootScope());
  log.pushEvent(std::make_unique<LogDelete>("x", "K"));
  ASSERT_EQ(outer->getChildren().size(), 1u);
  // Adding an event sets its parent link, which the caller does not do itself.
  EXPECT_EQ(outer->getChildren()[0]->getParent(), outer);
  log.popLogScope();
  EXPECT_EQ(log.getCurrentScope(), &log.getRootScope());
}

TEST(LogContext, ClonedScopeIsIndependentOfItsSource) {
  LogContext log(nullptr);
  log.pushLogScope("pass");
  log.pushEvent(std::make_unique<LogDelete>("x", "K"));
  log.popLogScope();
  const std::string before = dumpText(log.getRootScope());

  std::unique_ptr<LogScope> copy = log.getClonedScope();
  EXPECT_EQ(copy->getName(), "Init");
  EXPECT_EQ(copy->getParent(), nullptr);
  EXPECT_EQ(dumpText(*copy), before);
  // Every copied event hangs below its copied parent, not the source.
  std::function<void(const LogEvent &)> checkParents = [&](const LogEvent &e) {
    for (const auto &child : e.getChildren()) {
      EXPECT_EQ(child->getParent(), &e);
      checkParents(*child);
    }
  };
  checkParents(*copy);

  // Changes the copy both inside its nested scope and at its top, as a shallow copy would share
  // the nested part with the source.
  copy->getChildren()[0]->addChild(std::make_unique<LogDelete>("y", "K"));
  copy->addChild(std::make_unique<LogDelete>("z", "K"));
  EXPECT_EQ(dumpText(log.getRootScope()), before);

  const std::string copyText = dumpText(*copy);
  // The other direction: a later event in the source must not appear in the copy.
  log.pushEvent(std::make_unique<LogDelete>("later", "K"));
  EXPECT_EQ(dumpText(*copy), copyText);
}

TEST(LogContext, LogStartedFromACloneHoldsItAsScopeInit) {
  LogContext moduleLog(nullptr);
  moduleLog.pushEvent(
      std::make_unique<LogCreate>("c", "Constant", std::vector<std::string>{}));
  LogContext functionLog(nullptr);
  // The cloned root is added as an ordinary scope and keeps its name, hence one "Init" inside
  // another. The delete pushed to the source afterwards is absent from the text.
  functionLog.pushEvent(moduleLog.getClonedScope());
  moduleLog.pushEvent(std::make_unique<LogDelete>("c", "Constant"));

  EXPECT_EQ(dumpText(functionLog.getRootScope()),
            "{\"Init\":[{\"Init\":[{\"create\":\"c\", \"kind\":\"Constant\", "
            "\"inputs\": []}]}]}");
}

TEST(ScopedLogBlock, EndThenDestructionPopsOnce) {
  auto log = std::make_shared<LogContext>(nullptr);
  log->pushLogScope("outer");
  const LogScope *outer = log->getCurrentScope();
  {
    ScopedLogBlock block(log, "inner");
    EXPECT_EQ(log->getCurrentScope()->getName(), "inner");
    EXPECT_EQ(log->getCurrentScope()->getParent(), outer);
    block.end();
    EXPECT_EQ(log->getCurrentScope(), outer);
    // A second end() must do nothing. Popping again would leave "outer" and move the current scope
    // up to the root.
    block.end();
    EXPECT_EQ(log->getCurrentScope(), outer);
  }
  EXPECT_EQ(log->getCurrentScope(), outer);
  { ScopedLogBlock block(log, "again"); }
  EXPECT_EQ(log->getCurrentScope(), outer);
  // Both blocks stay in the tree although they are empty; it is the dump that leaves empty scopes
  // out.
  EXPECT_EQ(outer->getChildren().size(), 2u);
}

TEST(ScopedLogBlock, KeepsTheLogAliveWhileItLasts) {
  auto log = std::make_shared<LogContext>(nullptr);
  std::weak_ptr<LogContext> watch = log;
  {
    ScopedLogBlock block(log, "pass");
    // Drops the test's own reference, leaving the block's as the last one. The block needs the log
    // until its destructor has popped the scope.
    log.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(LogContextDeathTest, PopAtTheRootIsFatal) {
  LogContext log(nullptr);
  // Popping without a matching push ends the process, so the check runs in a child.
  EXPECT_DEATH(log.popLogScope(), "popLogScope without a matching");
}

/// Parses options the way a program would, from a clean parser state.
class LogOptionsTest : public LogContextTest {
protected:
  void SetUp() override {
    // The base part turns the log on, so the switch is cleared after it. Only then does a true
    // value in a test prove that the option set it.
    LogContextTest::SetUp();
    llvm::cl::ResetAllOptionOccurrences();
    flags::DumpCompilationLog = false;
  }
  void TearDown() override {
    llvm::cl::ResetAllOptionOccurrences();
    LogContextTest::TearDown();
  }

  void parse(std::vector<const char *> args) {
    // The parser treats the first element as the program name and does not read it as an option.
    args.insert(args.begin(), "GraphTests");
    std::string errors;
    llvm::raw_string_ostream os(errors);
    // With an error stream supplied, the parser reports a bad option by returning false instead of
    // ending the process.
    EXPECT_TRUE(llvm::cl::ParseCommandLineOptions(int(args.size()), args.data(),
                                                  "", &os));
    EXPECT_EQ(os.str(), "");
  }
};

TEST_F(LogOptionsTest, OptionsAreRegisteredWithTheirHelp) {
  auto &options = llvm::cl::getRegisteredOptions();
  const std::pair<const char *, const char *> expected[] = {
      {"compilation-log", "Dump Compilation Log"},
      {"verbose-compilation", "Log empty passes to Compilation Log"},
  };
  for (const auto &e : expected) {
    auto it = options.find(e.first);
    // Stops before the iterator is dereferenced when the option is not registered.
    ASSERT_NE(it, options.end()) << e.first;
    EXPECT_EQ(it->second->HelpStr, e.second);
    ASSERT_EQ(it->second->Categories.size(), 1u);
    EXPECT_EQ(it->second->Categories[0], &llvm::cl::getGeneralCategory());
  }
}

TEST_F(LogOptionsTest, CompilationLogOptionTurnsTheSwitchOn) {
  parse({"-compilation-log"});
  EXPECT_TRUE(flags::DumpCompilationLog);
  // Resetting also puts back the default value, so the switch follows the option in both
  // directions.
  llvm::cl::ResetAllOptionOccurrences();
  EXPECT_FALSE(flags::DumpCompilationLog);
}

TEST_F(LogOptionsTest, VerboseCompilationChangesNothingInTheFile) {
  // Makes the same log twice, with an empty scope in it: the one part that the verbose option
  // could be expected to add.
  auto makeLog = [] {
    auto log = std::make_unique<LogContext>(nullptr);
    log->pushLogScope("empty");
    log->popLogScope();
    log->pushLogScope("pass");
    log->pushEvent(std::make_unique<LogDelete>("x", "K"));
    log->popLogScope();
    return log;
  };
  parse({"-compilation-log"});
  const std::string plain = writeLog(*makeLog(), path("plain.json"));
  // Needed between the parses, because an option that may occur once is an error when its earlier
  // occurrence still counts.
  llvm::cl::ResetAllOptionOccurrences();
  parse({"-compilation-log", "-verbose-compilation"});
  EXPECT_EQ(writeLog(*makeLog(), path("verbose.json")), plain);
}

} // namespace
