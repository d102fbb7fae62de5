#ifndef TARQ_TESTS_INPUTTESTSUPPORT_H
#define TARQ_TESTS_INPUTTESTSUPPORT_H

// Helpers shared by the tests of the input readers: scratch files and the
// text of an error.

#include "tarq/Support/Error.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"

#include "gtest/gtest.h"

#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace tarq {
namespace testing_support {

/// A fresh directory that is removed with everything in it.
class ScratchDir {
public:
  ScratchDir() {
    llvm::SmallString<128> path;
    std::error_code ec =
        llvm::sys::fs::createUniqueDirectory("tarq-inputs", path);
    EXPECT_FALSE(ec) << ec.message();
    path_ = path.str().str();
  }
  ~ScratchDir() { removeTree(path_); }

  /// The path of \p name in the directory.
  std::string path(const std::string &name) const {
    return path_ + "/" + name;
  }

  /// Writes \p bytes to \p name and returns its path.
  std::string write(const std::string &name, const std::string &bytes) const {
    const std::string p = path(name);
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    EXPECT_TRUE(f.good()) << p;
    return p;
  }

private:
  /// Removes \p path and all it holds: LLVM's remove_directories leaves
  /// FIFOs and devices, and so the folder, behind.
  static void removeTree(const std::string &path) {
    std::error_code ec;
    for (llvm::sys::fs::directory_iterator it(path, ec, /*follow=*/false), end;
         !ec && it != end; it.increment(ec)) {
      if (it->type() == llvm::sys::fs::file_type::directory_file) {
        removeTree(it->path());
      } else {
        ::unlink(it->path().c_str());
      }
    }
    ::rmdir(path.c_str());
  }

  std::string path_;
};

/// The bytes of a file.
inline std::string readBytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f),
                     std::istreambuf_iterator<char>());
}

/// "success", or the message of the error.
inline std::string messageOf(Error err) {
  if (!err) {
    return "success";
  }
  return takeErrorValue(std::move(err))->getMessage();
}

template <typename T> std::string messageOf(Expected<T> &&e) {
  return e ? std::string("success") : messageOf(e.takeError());
}

} // namespace testing_support
} // namespace tarq

#endif // TARQ_TESTS_INPUTTESTSUPPORT_H
