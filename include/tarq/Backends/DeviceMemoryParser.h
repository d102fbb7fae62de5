#ifndef TARQ_BACKENDS_DEVICEMEMORYPARSER_H
#define TARQ_BACKENDS_DEVICEMEMORYPARSER_H

#include "llvm/Support/CommandLine.h"

#include <cstdint>

namespace tarq {
namespace runtime {

/// The parser of the device memory options ("cpu-memory",
/// "interpreter-memory"): a size in kilobytes, where 0 stands for the
/// device's own size; a negative one is refused when the command line is
/// parsed.
class DeviceMemoryParser : public llvm::cl::parser<int32_t> {
public:
  using llvm::cl::parser<int32_t>::parser;
  bool parse(llvm::cl::Option &O, llvm::StringRef argName, llvm::StringRef arg,
             int32_t &value) {
    if (llvm::cl::parser<int32_t>::parse(O, argName, arg, value)) {
      return true;
    }
    if (value < 0) {
      return O.error("'" + arg +
                     "' is negative: give the device memory in kilobytes, "
                     "or 0 for the device's own size");
    }
    return false;
  }
};

} // namespace runtime
} // namespace tarq

#endif // TARQ_BACKENDS_DEVICEMEMORYPARSER_H
