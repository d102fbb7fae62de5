// The catalogue's element-kind rules against the backends: a node that the
// catalogue admits, and that lowering does not rewrite, reaches a backend
// whole, so some backend must run it. A rule that admits more than every
// backend runs lets the verifier pass a graph that is then refused.

#include "tarq/Backend/Backend.h"
#include "tarq/Backend/NodeSupport.h"
#include "tarq/Backends/Backends.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "gtest/gtest.h"

#include <memory>
#include <string>
#include <vector>

namespace tarq {
#include "tarq/AutoGen/NodeSamples.inc"
} // namespace tarq

using namespace tarq;

namespace {

using K = Kinded::Kind;

bool isLowered(K kind) {
  switch (kind) {
#define TARQ_LOWERING(KIND, SCOPE) case K::KIND##NodeKind:
#include "LoweredKinds.def"
#undef TARQ_LOWERING
    return true;
  default:
    return false;
  }
}

bool isBackendSpecific(K kind) {
  switch (kind) {
#define TARQ_BACKEND_SPECIFIC(ENUM) case K::ENUM:
#include "tarq/AutoGen/NodeFlags.def"
#undef TARQ_BACKEND_SPECIFIC
    return true;
  default:
    return false;
  }
}

/// Every operand of one element kind but at most two of another: the
/// combinations of the rules with a distinct index, condition or
/// accumulator operand.
std::vector<std::vector<ElemKind>> twoKindPatterns(unsigned n) {
  std::vector<std::vector<ElemKind>> patterns;
  for (unsigned a = 0; a < numElemKinds; ++a) {
    for (unsigned b = 0; b < numElemKinds; ++b) {
      for (unsigned i = 0; i <= n; ++i) {
        for (unsigned j = i; j <= n; ++j) {
          if ((a == b) != (i == n && j == n)) {
            continue;
          }
          std::vector<ElemKind> p(n, ElemKind(a));
          if (i < n) {
            p[i] = ElemKind(b);
          }
          if (j < n) {
            p[j] = ElemKind(b);
          }
          patterns.push_back(p);
        }
      }
    }
  }
  return patterns;
}

struct Claim {
  K kind;
  std::vector<ElemKind> ins, outs;
};

std::string describe(const Claim &c) {
  std::string s = Kinded::getKindName(c.kind);
  s += ":";
  for (ElemKind k : c.ins) {
    s += " " + Type::getElementName(k).str();
  }
  s += " ->";
  for (ElemKind k : c.outs) {
    s += " " + Type::getElementName(k).str();
  }
  return s;
}

TEST(CatalogueBackends, WhatTheCatalogueAdmitsSomeBackendRuns) {
  Module M;
  Function *F = M.createFunction("F");
  auto *a = M.createPlaceholder(ElemKind::FloatTy, {4}, "a", false);
  auto *b = M.createPlaceholder(ElemKind::FloatTy, {4}, "b", false);
  TypeRef ty = M.uniqueType(ElemKind::FloatTy, {4});
  std::unique_ptr<Backend> interpreter(createBackend("Interpreter"));
  std::unique_ptr<Backend> cpu(createBackend("CPU"));
  const NodeSupportTable &catalogue = NodeSupportTable::catalogue();
  std::vector<std::string> unrun;
  size_t admitted = 0;
  for (unsigned k = unsigned(Kinded::FirstGraphNodeKind);
       k <= unsigned(Kinded::LastGraphNodeKind); ++k) {
    const K kind = K(k);
    if (isLowered(kind) || isBackendSpecific(kind) ||
        catalogue.getRule(kind).isNever()) {
      continue;
    }
    Node *N = makeSampleNode(kind, "n", ty, a, b);
    ASSERT_NE(N, nullptr) << Kinded::getKindName(kind);
    F->addNode(N);
    const unsigned nIn = N->getNumInputs(), nOut = N->getNumResults();
    for (const std::vector<ElemKind> &p : twoKindPatterns(nIn + nOut)) {
      std::vector<TypeRef> ins, outs;
      for (unsigned i = 0; i < nIn + nOut; ++i) {
        (i < nIn ? ins : outs).push_back(M.uniqueType(p[i], {1, 2, 2, 4}));
      }
      const NodeInfo NI(kind, ins, outs);
      if (!catalogue.isSupported(NI)) {
        continue;
      }
      admitted++;
      if (!interpreter->isOpSupported(NI) && !cpu->isOpSupported(NI)) {
        unrun.push_back(describe(
            {kind, {p.begin(), p.begin() + nIn}, {p.begin() + nIn, p.end()}}));
      }
    }
  }
  EXPECT_GT(admitted, 0u);
  std::string list;
  for (const std::string &s : unrun) {
    list += "  " + s + "\n";
  }
  EXPECT_TRUE(unrun.empty())
      << unrun.size() << " admitted combinations no backend runs:\n"
      << list;
}

} // namespace
