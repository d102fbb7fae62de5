#include "tarq/LLVMIRCodeGen/JITFilePrinter.h"

#include "tarq/LLVMIRCodeGen/LLVMIRGen.h"

#include "tarq/Support/OutputFile.h"

#include "llvm/Support/DynamicLibrary.h"

#include <cstdarg>
#include <cstring>
#include <memory>

namespace tarq {

namespace {

ssize_t writeOutput(void *cookie, const char *bytes, size_t size) {
  llvm::raw_fd_ostream &os = static_cast<OutputFile *>(cookie)->os();
  os.write(bytes, size);
  return os.has_error() ? -1 : ssize_t(size);
}

int commitOutput(void *cookie) {
  std::unique_ptr<OutputFile> file(static_cast<OutputFile *>(cookie));
  if (Error err = file->commit()) {
    llvm::errs() << takeErrorValue(std::move(err))->getMessage() << "\n";
    return EOF;
  }
  return 0;
}

/// Opens \p path with \p mode for code that writes through the C library:
/// a file opened for writing is an output file like every other, which
/// fclose puts into place, and a path that no output may take is refused
/// unopened (a FIFO nobody holds would block the open), its reason said on
/// standard error. A file opened for appending is refused the same way, and
/// one opened for reading only is opened as fopen does.
FILE *openForGeneratedCode(const char *path, const char *mode) {
  if (mode[0] == 'r') {
    return std::fopen(path, mode);
  }
  const auto message = describeOutputFile("the file", path);
  if (mode[0] != 'w' || std::strchr(mode, '+')) {
    // Appended to in place: only what an output may be.
    const std::string why = whyNotAnOutputPath(path);
    if (!why.empty()) {
      llvm::errs() << message(false, why) << "\n";
      return nullptr;
    }
    return std::fopen(path, mode);
  }
  auto file = OutputFile::create(path, message);
  if (!file) {
    llvm::errs() << takeErrorValue(file.takeError())->getMessage() << "\n";
    return nullptr;
  }
  const cookie_io_functions_t functions = {nullptr, &writeOutput, nullptr,
                                           &commitOutput};
  FILE *stream = ::fopencookie(file->get(), "w", functions);
  if (stream) {
    file->release();
  }
  return stream;
}

} // namespace

} // namespace tarq

extern "C" {
/// The tensor dumps of the kernel library open their files through it when
/// the program provides it, as a program that runs generated code does.
FILE *tarq_open_tensor_dump(const char *path, const char *mode) {
  return tarq::openForGeneratedCode(path, mode);
}
}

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
  FILE *file = openForGeneratedCode(path, mode);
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
  llvm::sys::DynamicLibrary::AddSymbol(
      "tarq_open_tensor_dump",
      reinterpret_cast<void *>(&tarq_open_tensor_dump));
}

} // namespace tarq
