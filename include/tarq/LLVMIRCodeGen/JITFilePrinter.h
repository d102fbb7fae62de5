#ifndef TARQ_LLVMIRCODEGEN_JITFILEPRINTER_H
#define TARQ_LLVMIRCODEGEN_JITFILEPRINTER_H

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarq {

/// A file service for generated code, published under "_jitFileWriter":
/// opening is exclusive per path, so that runs executing at the same time
/// never write one file together (a second open of a path waits until the
/// first is closed). The first three members are the contract with
/// generated code.
class JITFileWriter {
public:
  FILE *(*openEntry)(const char *path, const char *mode);
  int (*printEntry)(FILE *file, const char *format, ...);
  int (*closeEntry)(FILE *file);

  JITFileWriter();

  static FILE *JITfopen(const char *path, const char *mode);
  static int JITfprintf(FILE *file, const char *format, ...);
  /// -1 for a file not opened through the service (it stays open).
  static int JITfclose(FILE *file);

private:
  std::unordered_map<std::string, bool> openPaths_;
  std::unordered_map<FILE *, std::string> openFiles_;
  std::condition_variable closed_;
  std::mutex lock_;
};

extern JITFileWriter jitfileWriter;

} // namespace tarq

#endif // TARQ_LLVMIRCODEGEN_JITFILEPRINTER_H
