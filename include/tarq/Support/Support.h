#ifndef TARQ_SUPPORT_SUPPORT_H
#define TARQ_SUPPORT_SUPPORT_H

#include "tarq/Support/Error.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/raw_ostream.h"

#include <map>
#include <string>
#include <vector>

namespace tarq {

/// The process's standard output, standard error and debug streams.
llvm::raw_ostream &outs();
llvm::raw_ostream &errs();
llvm::raw_ostream &dbgs();

/// Prints a pointer as "0x" and lower-case hex digits; null prints as "0".
llvm::raw_ostream &operator<<(llvm::raw_ostream &os, void *ptr);

/// Writes \p msg to errs() as it is; null writes nothing.
void report(const char *msg);
inline void report(const std::string &msg) { report(msg.c_str()); }
inline void report(llvm::StringRef msg) { errs() << msg; }

/// printf-style formatting into a string.
std::string strFormat(const char *format, ...)
    __attribute__((__format__(__printf__, 1, 2)));

/// Like strFormat, but the result lives, unchanged and at the same address,
/// until the process ends. Meant for names that static objects keep, such
/// as option names.
const std::string &staticStrFormat(const char *format, ...)
    __attribute__((__format__(__printf__, 1, 2)));

/// Cuts \p text into chunks of \p length characters (at least 1) joined by
/// \p separator.
std::string separateString(const std::string &text, size_t length,
                           const std::string &separator = "\n");
std::string separateString(llvm::StringRef text, size_t length,
                           const std::string &separator = "\n");

/// Escapes \p text for use inside a double-quoted dot label.
std::string escapeDottyString(const std::string &text);

/// Writes \p text as the inside of a JSON string (no quotes around it):
/// quotes, backslashes and control characters escaped, bytes that are not
/// UTF-8 replaced by U+FFFD, so that any name keeps the file valid JSON.
void writeJSONStringContents(llvm::raw_ostream &os, llvm::StringRef text);

/// Turns \p name into an identifier: every byte that is not an ASCII letter
/// or digit becomes '_', and 'A' goes in front of an empty name or one that
/// starts with a digit. With a non-zero \p maxLength, a longer result is cut
/// so that it ends in "_trunc_" and a decimal hash of the whole legal name
/// (the first half of its SpookyHashV2::Hash128, seeds 0) and is exactly
/// \p maxLength long; a limit too small for that suffix gives the suffix's
/// first \p maxLength characters.
std::string legalizeName(llvm::StringRef name, size_t maxLength = 0);

/// A fill colour for node \p index of a dot drawing, from a fixed palette.
const char *getDotFileNodeColor(size_t index);

/// Parses a whole text as a decimal int (leading blanks and a sign allowed).
/// Text that is not one number, or a number outside int, is an error.
Expected<int> getIntFromStr(llvm::StringRef input);

/// Parses a whole text as a floating-point number.
Expected<float> getFloatFromStr(llvm::StringRef input);

/// A string read and written as a YAML block scalar (keeps its line breaks).
struct MultiLineStr {
  std::string str;
};

/// One device of a device-configuration file.
struct DeviceConfigHelper {
  std::string name_;
  std::string backendName_;
  MultiLineStr parameters_;

  DeviceConfigHelper() = default;
  DeviceConfigHelper(std::string name, std::string backendName,
                     std::string parameters = "")
      : name_(std::move(name)), backendName_(std::move(backendName)),
        parameters_{std::move(parameters)} {}
};

/// Reads a device-configuration file: a YAML sequence of mappings with the
/// keys "name", "backendName" and "parameters". A file that cannot be read
/// or that is not of that shape is an error.
Expected<std::vector<DeviceConfigHelper>>
deserializeDeviceConfigFromYaml(llvm::StringRef fileName);

/// Reads a YAML mapping of strings to strings (backend-specific options).
/// A file that cannot be read or that is not of that shape is an error.
Expected<std::map<std::string, std::string>>
deserializeStrStrMapFromYaml(llvm::StringRef fileName);

} // namespace tarq

#endif // TARQ_SUPPORT_SUPPORT_H
