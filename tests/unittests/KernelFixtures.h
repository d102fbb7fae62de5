// The JSON files of reference outputs in tests/models/kernels (made once by
// the scripts beside them from ONNX Runtime or NumPy), read once each.

#ifndef TARQ_TESTS_KERNELFIXTURES_H
#define TARQ_TESTS_KERNELFIXTURES_H

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/JSON.h"
#include "llvm/Support/MemoryBuffer.h"

#include "gtest/gtest.h"

#include <limits>
#include <map>
#include <string>
#include <vector>

namespace tarq {
namespace testing_support {

/// The whole of the fixture file \p name; a file that cannot be read or
/// parsed is a failure of the test that asks, and reads as empty.
inline const llvm::json::Object &kernelFixtures(const std::string &name) {
  static std::map<std::string, llvm::json::Value> files;
  auto it = files.find(name);
  if (it == files.end()) {
    llvm::json::Value root = llvm::json::Object();
    auto buffer = llvm::MemoryBuffer::getFile(
        std::string(TARQ_KERNEL_FIXTURES_DIR) + "/" + name);
    if (!buffer) {
      ADD_FAILURE() << "cannot read the fixtures " << name;
    } else if (auto parsed = llvm::json::parse((*buffer)->getBuffer())) {
      root = std::move(*parsed);
    } else {
      ADD_FAILURE() << name << ": " << llvm::toString(parsed.takeError());
    }
    it = files.emplace(name, std::move(root)).first;
  }
  return *it->second.getAsObject();
}

/// The cases of \p group in the fixture file \p name; none is a failure.
inline std::vector<const llvm::json::Object *>
kernelFixtureCases(const std::string &name, llvm::StringRef group) {
  std::vector<const llvm::json::Object *> out;
  if (const llvm::json::Array *a = kernelFixtures(name).getArray(group)) {
    for (const llvm::json::Value &v : *a) {
      out.push_back(v.getAsObject());
    }
  }
  EXPECT_FALSE(out.empty()) << "no fixtures for " << group.str();
  return out;
}

/// A number of the fixtures, where NaN and the infinities are the strings
/// "nan", "inf" and "-inf".
inline double fixtureNumber(const llvm::json::Value &v) {
  const double inf = std::numeric_limits<double>::infinity();
  if (auto s = v.getAsString()) {
    return *s == "nan"   ? std::numeric_limits<double>::quiet_NaN()
           : *s == "inf" ? inf
                         : -inf;
  }
  return v.getAsNumber().getValueOr(std::numeric_limits<double>::quiet_NaN());
}

} // namespace testing_support
} // namespace tarq

#endif // TARQ_TESTS_KERNELFIXTURES_H
