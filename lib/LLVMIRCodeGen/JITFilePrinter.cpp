#include "tarq/LLVMIRCodeGen/JITFilePrinter.h"

#include "tarq/LLVMIRCodeGen/LLVMIRGen.h"

#include "llvm/Support/DynamicLibrary.h"

#include <cstdarg>

namespace tarq {

JITFileWriter jitfileWriter;

JITFileWriter::JITFileWriter()
    : openEntry(&JITFileWriter::JITfopen),
      printEntry(&JITFileWriter::JITfprintf),
      closeEntry(&JITFileWriter::JITfclose) {}

FILE *JITFileWriter::JITfopen(const char *path, const char *mode) {
  JITFileWriter &w = jitfileWriter;
  std::unique_lock<std::mutex> guard(w.lock_);
  const std::string key(path);
  w.closed_.wait(guard, [&] {
    auto it = w.openPaths_.find(key);
    return it == w.openPaths_.end() || !it->second;
  });
  FILE *file = ::fopen(path, mode);
  if (!file) {
    // Nothing will close a file that did not open: the path stays free.
    return nullptr;
  }
  w.openPaths_[key] = true;
  w.openFiles_[file] = key;
  return file;
}

int JITFileWriter::JITfprintf(FILE *file, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int result = ::vfprintf(file, format, args);
  va_end(args);
  return result;
}

int JITFileWriter::JITfclose(FILE *file) {
  JITFileWriter &w = jitfileWriter;
  std::lock_guard<std::mutex> guard(w.lock_);
  auto it = w.openFiles_.find(file);
  if (it == w.openFiles_.end()) {
    return -1;
  }
  const int result = ::fclose(file);
  w.openPaths_[it->second] = false;
  w.openFiles_.erase(it);
  w.closed_.notify_all();
  return result;
}

void LLVMIRGen::generateJITFileWriter() {
  llvm::sys::DynamicLibrary::AddSymbol("_jitFileWriter", &jitfileWriter);
}

} // namespace tarq
