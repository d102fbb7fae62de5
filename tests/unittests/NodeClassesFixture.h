#ifndef TARQ_TESTS_NODECLASSESFIXTURE_H
#define TARQ_TESTS_NODECLASSESFIXTURE_H

// The fixture of the tests of the generated node classes.

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringRef.h"

#include "gtest/gtest.h"

#include <string>
#include <vector>

namespace tarq {

/// A module with one function and inputs to feed the nodes: some of common
/// types, and seven of pairwise different types (float<1>, float<2>, ...),
/// so that a result typed from the wrong input shows. Nodes made by the
/// tests are added to the function, which owns them. Public, for the case
/// tables' lambdas.
class NodeClassesFixture : public ::testing::Test {
public:
  Module M;
  Function *F = M.createFunction("main");
  TypeRef f23 = M.uniqueType(ElemKind::FloatTy, {2, 3});
  TypeRef f26 = M.uniqueType(ElemKind::FloatTy, {2, 6});
  TypeRef i64x4 = M.uniqueType(ElemKind::Int64ITy, {4});
  TypeRef i32x2 = M.uniqueType(ElemKind::Int32ITy, {2});
  Placeholder *data = M.createPlaceholder(f23, "data", false);
  Placeholder *other = M.createPlaceholder(f23, "other", false);
  Placeholder *indices = M.createPlaceholder(i64x4, "indices", false);
  Placeholder *lengths = M.createPlaceholder(i32x2, "lengths", false);

  TypeRef resTy = M.uniqueType(ElemKind::FloatTy, {9});
  TypeRef argmaxTy = M.uniqueType(ElemKind::Int64ITy, {9});
  std::vector<Placeholder *> ins;
  /// When set, in(1) answers in(0): two inputs of one value.
  bool aliasFirstTwo = false;

  NodeClassesFixture() {
    for (dim_t i = 0; i < 7; ++i) {
      ins.push_back(M.createPlaceholder(M.uniqueType(ElemKind::FloatTy, {i + 1}),
                                        "in" + std::to_string(i), false));
    }
  }

  NodeValue in(unsigned i) { return ins[aliasFirstTwo && i == 1 ? 0 : i]; }

  template <class NodeTy> NodeTy *add(NodeTy *N) { return F->addNode(N); }

  Placeholder *ph(TypeRef ty, llvm::StringRef name) {
    return M.createPlaceholder(ty, name, false);
  }
  Placeholder *ph(ElemKind kind, llvm::ArrayRef<dim_t> dims,
                  llvm::StringRef name) {
    return M.createPlaceholder(kind, dims, name, false);
  }

  static std::vector<std::string> lines(const std::string &text) {
    llvm::SmallVector<llvm::StringRef, 16> parts;
    llvm::StringRef(text).split(parts, '\n');
    return std::vector<std::string>(parts.begin(), parts.end());
  }
};

} // namespace tarq

#endif // TARQ_TESTS_NODECLASSESFIXTURE_H
