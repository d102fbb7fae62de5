/*
 * Turns error values into text and ends an Error's life in one of several ways: a fatal log, a
 * bool, nothing, or a string. These converters take the value out of the Error first, and a
 * missing value means success. OneErrOnly instead keeps the first error it is given, under a
 * mutex, until get hands it over.
 */
#include "tarq/Support/Error.h"

#include "glog/logging.h"

#include <sstream>

namespace tarq {
namespace detail {

std::string TarqErrorValue::errorCodeToString(ErrorCode ec) {
  switch (ec) {
// The included list expands this macro into one case per code, so a code added there gets its
// string here without an edit.
#define TARQ_ERROR_CODE(NAME)                                                  \
  case ErrorCode::NAME:                                                        \
    return #NAME;
#include "tarq/Support/ErrorCodes.def"
  }
  LOG(FATAL) << "Unsupported ErrorCode";
}

std::string TarqErrorValue::logToString(bool warning) const {
  std::string text;
  llvm::raw_string_ostream os(text);
  log(os, warning);
  // str() flushes the stream into text before returning it.
  return os.str();
}

llvm::raw_ostream &operator<<(llvm::raw_ostream &os,
                              const TarqErrorValue &value) {
  value.log(os);
  return os;
}

void reportValueOfFailedExpected(const TarqErrorValue *value) {
  LOG(FATAL) << "Reading the value of an Expected that holds an error: "
             << (value ? value->logToString() : std::string("(empty)"));
  abort();
}

void exitOnError(const char *fileName, uint64_t lineNumber, TarqError error) {
  auto value = takeErrorValue(std::move(error));
  if (!value) {
    return;
  }
  value->addToStack(fileName, lineNumber);
  LOG(FATAL) << "exitOnError(Error) got an unexpected ErrorValue: "
             << value->logToString();
  abort();
}

// True means there was an error. The caller's file and line join the stack only when logging,
// since the value is dropped on return.
bool errorToBool(const char *fileName, uint64_t lineNumber, TarqError error,
                 bool log, bool warning) {
  auto value = takeErrorValue(std::move(error));
  if (!value) {
    return false;
  }
  if (log) {
    value->addToStack(fileName, lineNumber);
    LOG(ERROR) << "Converting Error to bool: " << value->logToString(warning);
  }
  return true;
}

void errorToVoid(const char *fileName, uint64_t lineNumber, TarqError error,
                 bool log, bool warning) {
  (void)errorToBool(fileName, lineNumber, std::move(error), log, warning);
}

std::string errorToString(const char *fileName, uint64_t lineNumber,
                          TarqError error, bool warning) {
  auto value = takeErrorValue(std::move(error));
  if (!value) {
    return "success";
  }
  value->addToStack(fileName, lineNumber);
  return value->logToString(warning);
}

} // namespace detail

// True only when this error was stored. A success leaves the held error alone and returns false,
// as does a second error, which is logged and dropped.
bool OneErrOnly::set(Error err) {
  if (!err) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!err_) {
      err_ = std::move(err);
      return true;
    }
  }
  // Logged outside the lock: the held error stays as it was.
  LOG(ERROR) << "OneErrOnly already has an Error, discarding new Error: "
             << ERR_TO_STRING(std::move(err));
  return false;
}

Error OneErrOnly::get() {
  std::lock_guard<std::mutex> lock(mutex_);
  Error held = std::move(err_);
  // Emptied again after the move, so that the next set can store an error.
  err_ = Error::empty();
  return held;
}

bool OneErrOnly::containsErr() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<bool>(err_);
}

} // namespace tarq
