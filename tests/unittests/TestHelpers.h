// Helpers that the graph tests share: printing shapes and built graphs,
// reading errors and verification reports, and a fixture with a module and
// a function to build into.

#ifndef TARQ_TESTS_UNITTESTS_TESTHELPERS_H
#define TARQ_TESTS_UNITTESTS_TESTHELPERS_H

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/Support/Casting.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/raw_ostream.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace tarq {
namespace test {

using Dims = std::vector<dim_t>;
using Lines = std::vector<std::string>;

inline Dims dimsOf(NodeValue v) { return v.dims().vec(); }
inline Dims dimsOf(TypeRef T) { return T->dims().vec(); }

/// "[a, b, c]"; "[]" for no dimensions.
inline std::string dimsText(llvm::ArrayRef<dim_t> dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    text += (i ? ", " : "") + std::to_string(dims[i]);
  }
  return text + "]";
}

/// The producer's name, with ":n" for a result n other than 0.
inline std::string valueName(NodeValue v) {
  std::string name = v.getNode()->getName().str();
  return v.getResNo() ? name + ":" + std::to_string(v.getResNo()) : name;
}

/// "Kind name [dims] <- inputs", with the axis of a Broadcast before the
/// inputs and the start of a Slice or the count and axis of a Tile after
/// them: the structure a builder or a loader must produce, in one line.
inline std::string describe(const Node &N) {
  std::string line = std::string(N.getKindName()) + " " + N.getName().str();
  if (N.getNumResults()) {
    line += " " + dimsText(N.getType(0)->dims());
  }
  if (const auto *B = llvm::dyn_cast<BroadcastNode>(&N)) {
    line += " axis " + std::to_string(B->getAxis());
  }
  for (unsigned i = 0; i < N.getNumInputs(); ++i) {
    line += (i ? ", " : " <- ") + valueName(N.getNthInput(i));
  }
  if (const auto *S = llvm::dyn_cast<SliceNode>(&N)) {
    line += " @" + dimsText(S->getStart());
  }
  if (const auto *T = llvm::dyn_cast<TileNode>(&N)) {
    line += " x" + std::to_string(T->getCount()) + " axis " +
            std::to_string(T->getAxis());
  }
  return line;
}

/// describe() of every node of \p F, in list order.
inline Lines describeAll(const Function &F) {
  Lines lines;
  for (const Node &N : F.getNodes()) {
    lines.push_back(describe(N));
  }
  return lines;
}

/// How many nodes of \p kind \p F holds.
inline size_t countNodes(const Function &F, Kinded::Kind kind) {
  size_t n = 0;
  for (const Node &N : F.getNodes()) {
    n += N.getKind() == kind;
  }
  return n;
}

/// The message of \p err; "" for success.
inline std::string messageOf(Error err) {
  auto value = detail::takeErrorValue(std::move(err));
  return value ? value->getMessage() : "";
}

/// Element \p i of \p T as a double, for every element kind the CPU
/// backend computes: the stored integers of quantized kinds.
inline double elementOf(const Tensor &T, size_t i) {
  switch (T.getElementType()) {
  case ElemKind::FloatTy:
    return T.getHandle<float>().raw(i);
  case ElemKind::Int32ITy:
    return T.getHandle<int32_t>().raw(i);
  case ElemKind::Int64ITy:
    return double(T.getHandle<int64_t>().raw(i));
  case ElemKind::BoolTy:
    return T.getHandle<bool>().raw(i);
  case ElemKind::Int8QTy:
    return T.getHandle<int8_t>().raw(i);
  case ElemKind::UInt8QTy:
    return T.getHandle<uint8_t>().raw(i);
  case ElemKind::Int16QTy:
    return T.getHandle<int16_t>().raw(i);
  case ElemKind::Int32QTy:
    return T.getHandle<int32_t>().raw(i);
  default:
    ADD_FAILURE() << "unexpected kind " << T.getType().toString();
    return 0;
  }
}

/// The names without extension of the files of \p dir that end in \p ext,
/// sorted.
inline std::vector<std::string> fileStems(const std::string &dir,
                                          llvm::StringRef ext) {
  std::vector<std::string> stems;
  std::error_code ec;
  for (llvm::sys::fs::directory_iterator it(dir, ec), end; it != end && !ec;
       it.increment(ec)) {
    llvm::StringRef path = it->path();
    if (path.endswith(ext)) {
      stems.push_back(llvm::sys::path::stem(path).str());
    }
  }
  std::sort(stems.begin(), stems.end());
  return stems;
}

/// The verdict of verifying \p N or \p F, and the reports it wrote.
inline std::pair<bool, std::string> verifyCapturing(const Node *N) {
  std::string text;
  llvm::raw_string_ostream os(text);
  bool valid = N->verify(&os);
  return {valid, os.str()};
}
inline std::pair<bool, std::string> verifyCapturing(const Function *F) {
  std::string text;
  llvm::raw_string_ostream os(text);
  bool valid = F->verify(nullptr, &os);
  return {valid, os.str()};
}

/// A module with a function "main", and placeholders to build on.
class GraphBuilderTest : public ::testing::Test {
protected:
  // A type the module does not own; declared before the module so that it
  // outlives every node that keeps a pointer to it.
  Type foreign{ElemKind::FloatTy, {2, 3}};
  Module M;
  Function *F = M.createFunction("main");

  NodeValue input(const Dims &dims, llvm::StringRef name = "in",
                  ElemKind kind = ElemKind::FloatTy) {
    return M.createPlaceholder(kind, dims, name, false)->getOutput();
  }
  NodeValue qinput(const Dims &dims, float scale, int32_t offset,
                   llvm::StringRef name = "q",
                   ElemKind kind = ElemKind::Int8QTy) {
    return M.createPlaceholder(kind, dims, scale, offset, name, false)
        ->getOutput();
  }
  std::vector<Node *> nodes() {
    std::vector<Node *> list;
    for (Node &N : F->getNodes()) {
      list.push_back(&N);
    }
    return list;
  }
  Lines structure() const { return describeAll(*F); }
  size_t count(Kinded::Kind kind) const { return countNodes(*F, kind); }
  /// The constant that input \p idx of \p N reads.
  static Constant *constantOf(Node *N, unsigned idx) {
    return llvm::cast<Constant>(N->getNthInput(idx).getNode());
  }
};

} // namespace test
} // namespace tarq

#endif // TARQ_TESTS_UNITTESTS_TESTHELPERS_H
