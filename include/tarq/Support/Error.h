#ifndef TARQ_SUPPORT_ERROR_H
#define TARQ_SUPPORT_ERROR_H

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/raw_ostream.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarq {
namespace detail {

/// The payload of a failed operation: a message, a code and the return stack
/// of source locations the error travelled through, oldest first.
class TarqErrorValue final {
public:
  /// Codes of recoverable failures. The numbers are part of the error text
  /// and of what callers test for; new codes go at the end.
  enum class ErrorCode : int32_t {
#define TARQ_ERROR_CODE(NAME) NAME,
#include "tarq/Support/ErrorCodes.def"
  };

  /// One frame of the return stack.
  struct StackEntry {
    std::string fileName;
    uint64_t lineNumber;
    std::string message;

    StackEntry(llvm::StringRef fileName, uint64_t lineNumber,
               llvm::StringRef message = "")
        : fileName(fileName.str()), lineNumber(lineNumber),
          message(message.str()) {}
  };

  explicit TarqErrorValue(std::string message,
                          ErrorCode ec = ErrorCode::UNKNOWN)
      : message_(std::move(message)), ec_(ec) {}
  TarqErrorValue(ErrorCode ec, std::string message)
      : message_(std::move(message)), ec_(ec) {}

  ErrorCode getErrorCode() const { return ec_; }
  const std::string &getMessage() const { return message_; }
  const std::vector<StackEntry> &getStack() const { return stack_; }

  void addToStack(llvm::StringRef fileName, uint64_t lineNumber,
                  llvm::StringRef message = "") {
    stack_.emplace_back(fileName, lineNumber, message);
  }

  /// The name of \p ec as the error text prints it. Fatal for a value that
  /// is not a code.
  static std::string errorCodeToString(ErrorCode ec);

  /// Writes the text form of the error. \p warning only changes the header
  /// word ("Warning" instead of "Error").
  template <typename StreamT> void log(StreamT &os, bool warning = false) const;

  std::string logToString(bool warning = false) const;

private:
  std::string message_;
  std::vector<StackEntry> stack_;
  ErrorCode ec_;
};

template <typename StreamT>
void TarqErrorValue::log(StreamT &os, bool warning) const {
  const char *header = warning ? "Warning" : "Error";
  const char *separator = "\n-----------------------------------------------"
                          "---------------------------------";
  if (ec_ != ErrorCode::UNKNOWN) {
    os << "\n" << header << " code: " << errorCodeToString(ec_);
  }
  if (!message_.empty()) {
    os << "\n" << header << " message: " << message_;
  }
  os << "\n\n" << header << " return stack:";
  os << separator;
  // Frame texts are printed as C strings, up to a NUL if they hold one.
  for (const auto &entry : stack_) {
    os << "\n" << entry.fileName.c_str() << ":" << entry.lineNumber;
    if (!entry.message.empty()) {
      os << " with message:\n" << entry.message.c_str();
    }
    os << separator;
  }
}

llvm::raw_ostream &operator<<(llvm::raw_ostream &os,
                              const TarqErrorValue &value);

/// The success value: an Error built from it holds nothing.
class TarqErrorEmpty final {};

/// The result of an operation that returns no value: empty on success, the
/// owner of one error value otherwise. Moves, never copies; an error that
/// nobody looks at is freed silently when its holder goes away.
class [[nodiscard]] TarqError final {
public:
  TarqError(TarqErrorEmpty) {}
  explicit TarqError(std::unique_ptr<TarqErrorValue> value)
      : value_(std::move(value)) {}

  TarqError(TarqError &&other) noexcept = default;
  TarqError &operator=(TarqError &&other) noexcept = default;
  TarqError(const TarqError &) = delete;
  TarqError &operator=(const TarqError &) = delete;

  static TarqErrorEmpty success() { return TarqErrorEmpty(); }
  static TarqErrorEmpty empty() { return TarqErrorEmpty(); }

  /// True when this holds an error (the operation failed).
  explicit operator bool() const { return value_ != nullptr; }

  /// Adds a frame to the return stack; does nothing on an empty error.
  void appendToReturnStack(llvm::StringRef fileName, uint64_t lineNumber,
                           llvm::StringRef message = "") {
    if (value_) {
      value_->addToStack(fileName, lineNumber, message);
    }
  }

  /// The held value, for inspection; null when empty.
  const TarqErrorValue *peekErrorValue() const { return value_.get(); }

private:
  friend std::unique_ptr<TarqErrorValue> takeErrorValue(TarqError error);
  std::unique_ptr<TarqErrorValue> value_;
};

/// Releases the value held by \p error (null when it was empty) without
/// adding a frame or writing anything.
inline std::unique_ptr<TarqErrorValue> takeErrorValue(TarqError error) {
  return std::move(error.value_);
}

/// Stops the program: reading the value of an Expected that holds an error.
[[noreturn]] void reportValueOfFailedExpected(const TarqErrorValue *value);

/// A value of type T or the Error that kept it from being made.
template <typename T> class [[nodiscard]] TarqExpected final {
public:
  TarqExpected(T &&value) : isError_(false) {
    new (&storage_) T(std::move(value));
  }
  TarqExpected(const T &value) : isError_(false) { new (&storage_) T(value); }

  /// Also accepts an empty error; callers only pass failures.
  TarqExpected(TarqError error) : isError_(true) {
    new (&storage_) TarqError(std::move(error));
  }

  /// From any type T can be built from (a derived pointer, a string
  /// literal for a string ...).
  template <typename U,
            typename = std::enable_if_t<
                std::is_convertible<U &&, T>::value &&
                !std::is_same<std::decay_t<U>, T>::value &&
                !std::is_same<std::decay_t<U>, TarqError>::value &&
                !std::is_same<std::decay_t<U>, TarqExpected>::value>>
  TarqExpected(U &&value) : isError_(false) {
    new (&storage_) T(std::forward<U>(value));
  }

  TarqExpected(TarqExpected &&other) : isError_(other.isError_) {
    if (isError_) {
      new (&storage_) TarqError(std::move(*other.errorPtr()));
    } else {
      new (&storage_) T(std::move(*other.valuePtr()));
    }
  }

  TarqExpected &operator=(TarqExpected &&other) {
    if (this != &other) {
      destroy();
      isError_ = other.isError_;
      if (isError_) {
        new (&storage_) TarqError(std::move(*other.errorPtr()));
      } else {
        new (&storage_) T(std::move(*other.valuePtr()));
      }
    }
    return *this;
  }

  TarqExpected(const TarqExpected &) = delete;
  TarqExpected &operator=(const TarqExpected &) = delete;

  ~TarqExpected() { destroy(); }

  /// True when a value is held.
  explicit operator bool() const { return !isError_; }

  /// Moves the held error out; the Expected stays in the error state with
  /// an empty error. Returns an empty error when a value is held.
  TarqError takeError() {
    if (!isError_) {
      return TarqError::empty();
    }
    return std::move(*errorPtr());
  }

  T &get() {
    checkHasValue();
    return *valuePtr();
  }
  const T &get() const {
    checkHasValue();
    return *valuePtr();
  }
  T &operator*() { return get(); }
  const T &operator*() const { return get(); }
  T *operator->() { return &get(); }
  const T *operator->() const { return &get(); }

private:
  void checkHasValue() const {
    if (isError_) {
      reportValueOfFailedExpected(errorPtr()->peekErrorValue());
    }
  }

  T *valuePtr() { return std::launder(reinterpret_cast<T *>(&storage_)); }
  const T *valuePtr() const {
    return std::launder(reinterpret_cast<const T *>(&storage_));
  }
  TarqError *errorPtr() {
    return std::launder(reinterpret_cast<TarqError *>(&storage_));
  }
  const TarqError *errorPtr() const {
    return std::launder(reinterpret_cast<const TarqError *>(&storage_));
  }

  void destroy() {
    if (isError_) {
      errorPtr()->~TarqError();
    } else {
      valuePtr()->~T();
    }
  }

  std::aligned_union_t<1, T, TarqError> storage_;
  bool isError_;
};

/// Makes an error whose first frame is \p fileName : \p lineNumber.
/// The message and the optional code can come in either order.
inline TarqError makeError(const char *fileName, uint64_t lineNumber,
                           std::string message,
                           TarqErrorValue::ErrorCode ec =
                               TarqErrorValue::ErrorCode::UNKNOWN) {
  auto value = std::make_unique<TarqErrorValue>(std::move(message), ec);
  value->addToStack(fileName, lineNumber);
  return TarqError(std::move(value));
}

inline TarqError makeError(const char *fileName, uint64_t lineNumber,
                           TarqErrorValue::ErrorCode ec, std::string message) {
  return makeError(fileName, lineNumber, std::move(message), ec);
}

/// A literal is read up to its first NUL.
inline TarqError makeError(const char *fileName, uint64_t lineNumber,
                           const char *message,
                           TarqErrorValue::ErrorCode ec =
                               TarqErrorValue::ErrorCode::UNKNOWN) {
  return makeError(fileName, lineNumber, std::string(message), ec);
}

inline TarqError makeError(const char *fileName, uint64_t lineNumber,
                           TarqErrorValue::ErrorCode ec, const char *message) {
  return makeError(fileName, lineNumber, std::string(message), ec);
}

/// Ends the program when \p error holds a value, printing its whole stack
/// with \p fileName : \p lineNumber as the last frame.
void exitOnError(const char *fileName, uint64_t lineNumber, TarqError error);

/// Consumes \p error; true when it held a value. With \p log set, a held
/// error is logged at ERROR severity first.
bool errorToBool(const char *fileName, uint64_t lineNumber, TarqError error,
                 bool log = true, bool warning = false);

/// errorToBool with the result dropped.
void errorToVoid(const char *fileName, uint64_t lineNumber, TarqError error,
                 bool log = true, bool warning = false);

/// Consumes \p error and returns its text, or "success" when empty.
std::string errorToString(const char *fileName, uint64_t lineNumber,
                          TarqError error, bool warning = false);

/// Ends the program when \p expected holds an error; otherwise returns its
/// value.
template <typename T>
T exitOnError(const char *fileName, uint64_t lineNumber,
              TarqExpected<T> expected) {
  if (!expected) {
    exitOnError(fileName, lineNumber, expected.takeError());
  }
  return std::move(expected.get());
}

} // namespace detail

using Error = detail::TarqError;
using ErrorValue = detail::TarqErrorValue;
using ErrorEmpty = detail::TarqErrorEmpty;
template <typename T> using Expected = detail::TarqExpected<T>;

/// A thread-safe slot that keeps the first error offered to it; later ones
/// are logged and dropped.
class OneErrOnly {
public:
  /// True when \p err was stored. An empty error is never stored.
  bool set(Error err);
  /// The held error (empty when none); the slot becomes empty.
  Error get();
  bool containsErr();

private:
  Error err_ = Error::empty();
  std::mutex mutex_;
};

} // namespace tarq

/// Makes an error at the current source location. Arguments: a message and
/// optionally an ErrorValue::ErrorCode, in either order.
#define MAKE_ERR(...) ::tarq::detail::makeError(__FILE__, __LINE__, __VA_ARGS__)

/// Returns a new error from the current function.
#define RETURN_ERR(...)                                                        \
  do {                                                                         \
    return MAKE_ERR(__VA_ARGS__);                                              \
  } while (0)

/// Returns a new error unless \p cond holds.
#define RETURN_ERR_IF_NOT(cond, ...)                                           \
  do {                                                                         \
    if (!(cond)) {                                                             \
      RETURN_ERR(__VA_ARGS__);                                                 \
    }                                                                          \
  } while (0)

/// Passes a failed Error (or the error of a failed Expected) on to the caller,
/// adding the current location to its return stack.
#define RETURN_IF_ERR(expr)                                                    \
  do {                                                                         \
    auto tarqErrOrExpected_ = (expr);                                          \
    if (auto tarqErr_ = ::tarq::detail::errorOf(tarqErrOrExpected_)) {         \
      tarqErr_.appendToReturnStack(__FILE__, __LINE__);                        \
      return ::tarq::detail::TarqError(std::move(tarqErr_));                   \
    }                                                                          \
  } while (0)

/// Moves the value of an Expected into \p lhs, or passes its error on.
#define ASSIGN_VALUE_OR_RETURN_ERR(lhs, rhs)                                   \
  do {                                                                         \
    auto tarqExpected_ = (rhs);                                                \
    if (!tarqExpected_) {                                                      \
      auto tarqErr_ = tarqExpected_.takeError();                               \
      tarqErr_.appendToReturnStack(__FILE__, __LINE__);                        \
      return ::tarq::detail::TarqError(std::move(tarqErr_));                   \
    }                                                                          \
    lhs = std::move(tarqExpected_.get());                                      \
  } while (0)

/// Ends the program on an error; for an Expected, yields its value.
#define EXIT_ON_ERR(...) ::tarq::detail::exitOnError(__FILE__, __LINE__, __VA_ARGS__)

/// Consumes an error; true when it held one. Logs it unless the second
/// argument is false.
#define ERR_TO_BOOL(...) ::tarq::detail::errorToBool(__FILE__, __LINE__, __VA_ARGS__)

/// Consumes an error, logging it unless the second argument is false.
#define ERR_TO_VOID(...) ::tarq::detail::errorToVoid(__FILE__, __LINE__, __VA_ARGS__)

/// Consumes an error and yields its text ("success" when empty).
#define ERR_TO_STRING(...)                                                     \
  ::tarq::detail::errorToString(__FILE__, __LINE__, __VA_ARGS__)

namespace tarq {
namespace detail {
/// The error of an Error or an Expected, taken out for RETURN_IF_ERR.
inline TarqError errorOf(TarqError &error) { return std::move(error); }
template <typename T> TarqError errorOf(TarqExpected<T> &expected) {
  return expected.takeError();
}
} // namespace detail

/// Runs \p work, which returns an Error; memory that runs out in it, as an
/// allocation that a file's contents size may, is the error \p message
/// instead of an exception.
template <typename Fn>
Error errorWhenOutOfMemory(llvm::StringRef message, Fn &&work) {
  try {
    return work();
  } catch (const std::bad_alloc &) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY,
                    message.str());
  }
}
} // namespace tarq

#endif // TARQ_SUPPORT_ERROR_H
