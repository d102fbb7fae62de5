#ifndef TARQ_FUZZ_FUZZCOMMON_H
#define TARQ_FUZZ_FUZZCOMMON_H

// What every harness shares: quiet logs, and a scratch file for readers that
// only take file names.

#include "glog/logging.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace tarq {
namespace fuzz {

/// Silences glog below fatal messages: the readers log every refusal, which
/// would drown the fuzzer's own output and slow it down.
inline void quietLogs() {
  FLAGS_minloglevel = 3;
  FLAGS_logtostderr = true;
}

/// A file of this process that holds the current input; \p suffix chooses
/// what the reader sees (".onnxtxt" selects the text form).
class ScratchFile {
public:
  explicit ScratchFile(const std::string &suffix)
      : path_("/tmp/tarq-fuzz-" + std::to_string(getpid()) + suffix) {}
  ~ScratchFile() { std::remove(path_.c_str()); }

  /// Replaces the file's content by \p data; false when it cannot.
  bool write(const uint8_t *data, size_t size) {
    FILE *f = std::fopen(path_.c_str(), "wb");
    if (!f) {
      return false;
    }
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
  }

  const std::string &path() const { return path_; }

private:
  std::string path_;
};

} // namespace fuzz
} // namespace tarq

#endif // TARQ_FUZZ_FUZZCOMMON_H
