/*
 * Pins down how errors are created, passed up through callers, turned into text, logged and
 * dropped. Errors made at invented places let whole strings be compared, while the propagation
 * tests rely on real positions in this source. LogCapture records what is logged, so silence can
 * be asserted as well as output. Fatal paths run as death tests, which match the text the dying
 * process prints. The last tests cover OneErrOnly, a slot that keeps one error, first from one
 * thread and then under contention.
 */
#include "tarq/Support/Error.h"

#include "LogCapture.h"

#include "gtest/gtest.h"

#include <atomic>
#include <thread>

using namespace tarq;
using ErrorCode = ErrorValue::ErrorCode;

namespace {

// The expected texts are built from this, so its length must equal that of the line logToString
// prints between frames.
const std::string separator(80, '-');

/// An error made at a fixed place, so that its text can be compared whole.
Error errorAt(const char *file, uint64_t line, std::string message,
              ErrorCode ec = ErrorCode::UNKNOWN) {
  return detail::makeError(file, line, std::move(message), ec);
}

// Consumes the error. Success has no error value, so it gives an empty string instead of a null
// dereference.
std::string textOf(Error err, bool warning = false) {
  auto value = detail::takeErrorValue(std::move(err));
  return value ? value->logToString(warning) : "";
}

struct TextCase {
  const char *why;
  ErrorCode code;
  std::string message;
  bool warning;
  std::string expected;
};

TEST(Error, TextFormHasHeadersStackAndSeparators) {
  // A frame opens with a line feed and ends at the separator with nothing after it, so frames can
  // be joined directly.
  const std::string frame = "\nlib/A.cpp:10\n" + separator;
  const TextCase cases[] = {
      {"no code, no message: two line feeds then the stack", ErrorCode::UNKNOWN,
       "", false, "\n\nError return stack:\n" + separator + frame},
      {"code line comes before the message line",
       ErrorCode::RUNTIME_NET_NOT_FOUND, "net x", false,
       "\nError code: RUNTIME_NET_NOT_FOUND\nError message: net x\n\nError "
       "return stack:\n" +
           separator + frame},
      {"UNKNOWN prints no code line", ErrorCode::UNKNOWN, "boom", false,
       "\nError message: boom\n\nError return stack:\n" + separator + frame},
      {"warning changes every header word", ErrorCode::RUNTIME_ERROR, "w",
       true,
       "\nWarning code: RUNTIME_ERROR\nWarning message: w\n\nWarning return "
       "stack:\n" +
           separator + frame},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(textOf(errorAt("lib/A.cpp", 10, c.message, c.code), c.warning),
              c.expected)
        << c.why;
  }
}

TEST(Error, ValueWithoutStackPrintsOneSeparator) {
  // No frame is added here, yet the header is still followed by a separator. The code defaults to
  // UNKNOWN, so no code line appears.
  ErrorValue value("m");
  EXPECT_EQ(value.logToString(), "\nError message: m\n\nError return stack:\n" +
                                     separator);
}

TEST(Error, FrameMessagesAndNulCharacters) {
  // The explicit lengths carry the NUL into the strings; without them construction would stop at
  // "in". The 23 in the expected text is 16 characters of line feed and "Error message: " plus
  // these 7.
  ErrorValue value(std::string("in\0side", 7));
  value.addToStack(std::string("f.cpp\0hidden", 12), 3, "note");
  value.addToStack("g.cpp", 4, std::string("cut\0off", 7));
  value.addToStack("h.cpp", 5);
  // The error's own message prints whole; frame texts stop at a NUL.
  EXPECT_EQ(value.logToString(),
            std::string("\nError message: in\0side", 23) +
                "\n\nError return stack:\n" + separator +
                "\nf.cpp:3 with message:\nnote\n" + separator +
                "\ng.cpp:4 with message:\ncut\n" + separator + "\nh.cpp:5\n" +
                separator);
}

TEST(Error, LiteralMessageStopsAtNul) {
  // Unlike the std::string with an explicit length in the previous test, a literal is read as a C
  // string, so the text after the NUL is lost.
  Error err = detail::makeError("f", 1, "before\0after");
  EXPECT_EQ(err.peekErrorValue()->getMessage(), "before");
  (void)ERR_TO_BOOL(std::move(err), false);
}

TEST(Error, MakeErrorAcceptsCodeAndMessageInEitherOrder) {
  std::string constMessage = "copied";
  // Covers a literal, an lvalue string and a temporary. The lvalue must be copied, not moved from,
  // which the check after the loop confirms.
  Error errs[] = {
      detail::makeError("f", 1, ErrorCode::RUNTIME_NET_BUSY, "literal"),
      detail::makeError("f", 1, "literal", ErrorCode::RUNTIME_NET_BUSY),
      detail::makeError("f", 1, ErrorCode::RUNTIME_NET_BUSY, constMessage),
      detail::makeError("f", 1, constMessage, ErrorCode::RUNTIME_NET_BUSY),
      detail::makeError("f", 1, ErrorCode::RUNTIME_NET_BUSY,
                        std::string("moved")),
  };
  for (auto &err : errs) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.peekErrorValue()->getErrorCode(), ErrorCode::RUNTIME_NET_BUSY);
    // makeError records its own place as the first frame, so a new error never has an empty stack.
    ASSERT_EQ(err.peekErrorValue()->getStack().size(), 1u);
    EXPECT_EQ(err.peekErrorValue()->getStack()[0].lineNumber, 1u);
  }
  EXPECT_EQ(constMessage, "copied");
}

TEST(Error, CodeNamesAreTheTwentyThreeInOrder) {
  const char *names[] = {"UNKNOWN",
                         "MODEL_LOADER_UNSUPPORTED_SHAPE",
                         "MODEL_LOADER_UNSUPPORTED_OPERATOR",
                         "MODEL_LOADER_UNSUPPORTED_ATTRIBUTE",
                         "MODEL_LOADER_UNSUPPORTED_DATATYPE",
                         "MODEL_LOADER_UNSUPPORTED_ONNX_VERSION",
                         "MODEL_LOADER_INVALID_PROTOBUF",
                         "PARTITIONER_ERROR",
                         "RUNTIME_ERROR",
                         "RUNTIME_DEFERRED_WEIGHT_ERROR",
                         "RUNTIME_OUT_OF_DEVICE_MEMORY",
                         "RUNTIME_NET_NOT_FOUND",
                         "RUNTIME_REQUEST_REFUSED",
                         "RUNTIME_DEVICE_NOT_FOUND",
                         "RUNTIME_DEVICE_NONRECOVERABLE",
                         "RUNTIME_NET_BUSY",
                         "DEVICE_FEATURE_NOT_SUPPORTED",
                         "COMPILE_UNSUPPORTED_NODE_AFTER_OPTIMIZE",
                         "COMPILE_CONTEXT_MALFORMED",
                         "MODEL_WRITER_INVALID_FILENAME",
                         "MODEL_WRITER_SERIALIZATION_ERROR",
                         "COMPILE_UNSUPPORTED_IR_AFTER_GENERATE",
                         "COMPILE_UNSUPPORTED_IR_AFTER_OPTIMIZE"};
  // Ties the table to the loop bound below. The index is cast straight to the enum, so inserting
  // or reordering codes makes the names disagree from that point on.
  static_assert(sizeof(names) / sizeof(names[0]) == 23, "23 codes");
  for (int i = 0; i < 23; ++i) {
    EXPECT_EQ(ErrorValue::errorCodeToString(ErrorCode(i)), names[i]) << i;
  }
  EXPECT_EQ(int(ErrorCode::COMPILE_UNSUPPORTED_IR_AFTER_OPTIMIZE), 22);
}

TEST(ErrorDeathTest, UnknownCodeValueIsFatal) {
  // 23 is one past the last code, as numbering starts at 0.
  EXPECT_DEATH(ErrorValue::errorCodeToString(ErrorCode(23)),
               "Unsupported ErrorCode");
}

// Three call sites that pass an error on; each adds its own frame.
Error innermost() { return MAKE_ERR("deep"); }
Error middle() {
  RETURN_IF_ERR(innermost());
  return Error::success();
}
// The error from middle converts into a failed Expected<int>. Since innermost always fails, the 1
// is not reached.
Expected<int> outermost() {
  RETURN_IF_ERR(middle());
  return 1;
}
Error top() {
  int value = 0;
  // On failure this returns from top with the error and leaves value untouched. Were outermost to
  // succeed, value would be 1 and the next line would make a new error with a single frame, which
  // the stack size check would catch.
  ASSIGN_VALUE_OR_RETURN_ERR(value, outermost());
  return value ? MAKE_ERR("unreachable") : Error::success();
}

TEST(Error, PropagationAppendsOneFramePerCallSite) {
  Error err = top();
  ASSERT_TRUE(err);
  const auto &stack = err.peekErrorValue()->getStack();
  // One frame from MAKE_ERR plus one for each of the three call sites.
  ASSERT_EQ(stack.size(), 4u);
  // Creator first, then the callers from the innermost outwards.
  for (const auto &entry : stack) {
    EXPECT_EQ(entry.fileName, __FILE__);
  }
  // These comparisons hold because the four functions are defined in call order, innermost first.
  // Reordering the definitions would break the test without any change in propagation.
  EXPECT_LT(stack[0].lineNumber, stack[1].lineNumber);
  EXPECT_LT(stack[1].lineNumber, stack[2].lineNumber);
  EXPECT_LT(stack[2].lineNumber, stack[3].lineNumber);
  (void)ERR_TO_BOOL(std::move(err), false);
}

TEST(Error, FileNamesReadFromTheRepositoryRoot) {
  Error err = MAKE_ERR("x");
  // The name must be relative, so that messages do not depend on the directory the sources were
  // built in.
  EXPECT_EQ(err.peekErrorValue()->getStack()[0].fileName,
            "tests/unittests/ErrorTest.cpp");
  (void)ERR_TO_BOOL(std::move(err), false);
}

TEST(Error, MovingEmptiesTheSource) {
  Error a = MAKE_ERR("x");
  Error b = std::move(a);
  // A moved-from error reads as success, and it can be assigned to again, as the move back into a
  // shows.
  EXPECT_FALSE(a);
  EXPECT_TRUE(b);
  a = std::move(b);
  EXPECT_TRUE(a);
  EXPECT_FALSE(b);
  // Dropping an unexamined error writes nothing.
  LogCapture logs;
  { Error dropped = MAKE_ERR("dropped"); }
  // The inner braces destroy the dropped error before this check, so anything its destructor
  // logged would be captured.
  EXPECT_TRUE(logs.messages().empty());
  (void)ERR_TO_BOOL(std::move(a), false);
}

TEST(Expected, TakeErrorTwiceAndOnValue) {
  Expected<int> failed = Expected<int>(MAKE_ERR("x"));
  EXPECT_FALSE(failed);
  Error first = failed.takeError();
  EXPECT_TRUE(first);
  // The first call moved the error out, so the second yields success. The object still reads as
  // failed afterwards: taking the error does not turn it into a value.
  EXPECT_FALSE(failed.takeError());
  EXPECT_FALSE(failed);
  (void)ERR_TO_BOOL(std::move(first), false);

  Expected<std::string> ok = std::string("value");
  EXPECT_TRUE(ok);
  // On a value, takeError returns success and leaves the value readable.
  EXPECT_FALSE(ok.takeError());
  EXPECT_EQ(*ok, "value");
  EXPECT_EQ(ok->size(), 5u);
}

TEST(Expected, HoldsMoveOnlyAndConvertibleValues) {
  struct Base {
    virtual ~Base() = default;
  };
  struct Derived : Base {};
  // A unique_ptr<Derived> converts to the held unique_ptr<Base>. Since the pointer cannot be
  // copied, this compiles only if Expected moves its value in. Base needs its virtual destructor
  // because the object is deleted through it.
  Expected<std::unique_ptr<Base>> p = std::make_unique<Derived>();
  ASSERT_TRUE(p);
  // The arrow reaches the held unique_ptr, so get() is the pointer's own method.
  EXPECT_NE(p->get(), nullptr);
  Expected<std::unique_ptr<Base>> moved = std::move(p);
  EXPECT_NE(moved->get(), nullptr);
}

TEST(ExpectedDeathTest, ReadingTheValueOfAFailureIsFatal) {
  EXPECT_DEATH(
      {
        Expected<int> failed = Expected<int>(MAKE_ERR("no value here"));
        (void)*failed;
      },
      "no value here");
}

TEST(ErrorDeathTest, ExitOnErrorPrintsTheWholeStackAndEnds) {
  EXIT_ON_ERR(Error::success()); // returns
  // The expected text is a regular expression: the parentheses are escaped and -+ stands for a
  // separator line. exitOnError adds its own place, lib/B.cpp:20, after the frame of the creator.
  EXPECT_DEATH(
      detail::exitOnError("lib/B.cpp", 20, errorAt("lib/A.cpp", 10, "bad")),
      "exitOnError\\(Error\\) got an unexpected ErrorValue: \nError message: "
      "bad\n\nError return stack:\n-+\nlib/A.cpp:10\n-+\nlib/B.cpp:20\n-+");
  // On a value the macro unwraps the Expected and gives back its content.
  EXPECT_EQ(EXIT_ON_ERR(Expected<int>(7)), 7);
}

TEST(Error, ErrorToBoolLogsOnlyWhenAsked) {
  LogCapture logs;
  EXPECT_FALSE(ERR_TO_BOOL(Error::success()));
  EXPECT_TRUE(ERR_TO_BOOL(errorAt("a", 1, "quiet"), /*log=*/false));
  EXPECT_TRUE(logs.messages().empty());

  EXPECT_TRUE(detail::errorToBool("b", 2, errorAt("a", 1, "loud"), true,
                                  /*warning=*/true));
  auto messages = logs.messages();
  ASSERT_EQ(messages.size(), 1u);
  // The warning flag changes the words of the text but not the severity, which stays ERROR.
  EXPECT_EQ(messages[0].first, google::GLOG_ERROR);
  EXPECT_EQ(messages[0].second,
            "Converting Error to bool: \nWarning message: loud\n\nWarning "
            "return stack:\n" +
                separator + "\na:1\n" + separator + "\nb:2\n" + separator);

  detail::errorToVoid("c", 3, errorAt("a", 1, "void"), true, false);
  // errorToVoid logs through the same capture, so the count goes from 1 to 2.
  EXPECT_EQ(logs.messages().size(), 2u);
}

TEST(Error, ErrorToStringEndsWithTheCaller) {
  EXPECT_EQ(ERR_TO_STRING(Error::success()), "success");
  std::string text = detail::errorToString("caller.cpp", 99,
                                           errorAt("maker.cpp", 1, "m"));
  // 15 is the length of "\ncaller.cpp:99\n": 1 + 10 + 1 + 2 + 1. Together with the separator this
  // cuts out exactly the last frame.
  EXPECT_EQ(text.substr(text.size() - separator.size() - 15),
            "\ncaller.cpp:99\n" + separator);
  EXPECT_EQ(detail::takeErrorValue(Error::success()), nullptr);
}

TEST(OneErrOnly, KeepsTheFirstAndLogsTheRest) {
  LogCapture logs;
  OneErrOnly slot;
  EXPECT_FALSE(slot.get());
  // Success is not stored, and set returns false for it, just as it does for a discarded error.
  EXPECT_FALSE(slot.set(Error::success()));
  EXPECT_TRUE(logs.messages().empty());
  EXPECT_TRUE(slot.set(errorAt("f", 1, "E1")));
  EXPECT_FALSE(slot.set(errorAt("f", 2, "E2")));
  auto messages = logs.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].second.find(
                "OneErrOnly already has an Error, discarding new Error: "),
            std::string::npos);
  EXPECT_NE(messages[0].second.find("E2"), std::string::npos);
  // The discarded error gains a frame from inside the library before it is logged, so the log
  // shows where it was dropped.
  EXPECT_NE(messages[0].second.find("lib/Support/Error.cpp:"),
            std::string::npos);
  Error held = slot.get();
  ASSERT_TRUE(held);
  EXPECT_EQ(held.peekErrorValue()->getMessage(), "E1");
  // get moved the error out and emptied the slot, which is why E3 is accepted next.
  EXPECT_FALSE(slot.containsErr());
  EXPECT_TRUE(slot.set(errorAt("f", 3, "E3")));
  EXPECT_TRUE(slot.containsErr());
  (void)ERR_TO_BOOL(std::move(held), false);
}

TEST(OneErrOnly, ConcurrentSettersStoreExactlyOne) {
  OneErrOnly slot;
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  google::LogSeverity old = FLAGS_minloglevel;
  // The flag is global to the process, so it is changed before the threads start and restored
  // after they have joined. Of the 8 x 50 = 400 errors, 399 are discarded.
  FLAGS_minloglevel = google::GLOG_FATAL; // the discards would flood the log
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it. The slot and the counter are
    // shared by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // t * 100 + i gives each error its own line number, since i stays below 50: thread 3 at
        // step 7 uses 307.
        if (slot.set(errorAt("f", t * 100 + i, "e"))) {
          ++stored;
        }
      }
    });
  }
  for (auto &th : threads) {
    th.join();
  }
  FLAGS_minloglevel = old;
  // Exactly one set call may report success. The slot must then still hold that error, as no
  // thread takes it out.
  EXPECT_EQ(stored.load(), 1);
  EXPECT_TRUE(slot.get());
}

} // namespace
