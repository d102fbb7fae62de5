#ifndef TARQ_TESTS_GRAPHOPTIMIZERMIX_H
#define TARQ_TESTS_GRAPHOPTIMIZERMIX_H

// A function of a chosen size built from a repeated block of the patterns
// the default pipelines rewrite (inverse transposes, neutral splats, clip
// chains, reshape chains, slices concatenated back, duplicates, batch
// normalization after convolution, fully-connected layers), with weights
// that differ from block to block. The graph tests and the pipeline
// benchmark share it.

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include <string>

namespace tarq {
namespace graphopt_test {

inline Constant *mixConstant(Module &M, llvm::ArrayRef<dim_t> dims,
                             const std::string &name, size_t seed) {
  Constant *C = M.createConstant(ElemKind::FloatTy, dims, name);
  auto H = C->getPayloadMutable().getHandle<float>();
  for (size_t i = 0, e = H.size(); i < e; i++) {
    H.raw(i) = float((seed * 31 + i * 7) % 17) / 16.0f + 0.5f;
  }
  return C;
}

/// Appends blocks to \p F until it holds at least \p minNodes nodes;
/// returns the number of blocks.
inline size_t buildMixedGraph(Function *F, size_t minNodes) {
  Module &M = *F->getParent();
  NodeValue x =
      M.createPlaceholder(ElemKind::FloatTy, {4, 16}, "mix_in", false)
          ->getOutput();
  size_t blocks = 0;
  // The node list does not know its length: count as the blocks are made.
  const size_t perBlock = 24;
  size_t made = 0;
  while (made < minNodes) {
    const std::string b = "b" + std::to_string(blocks);
    auto *t = F->createTranspose(b + "_t", x, {1, 0});
    auto *r = F->createRELU(b + "_relu", t);
    auto *t2 = F->createTranspose(b + "_t2", r, {1, 0});
    // x + (-0) is x for every x: the sum folds away.
    auto *zero = F->createSplat(b + "_zero", t2->getResult().getType(), -0.0f);
    auto *a = F->createAdd(b + "_add0", zero, t2);
    auto *c1 = F->createClip(b + "_clip1", a, -5.0f, 5.0f);
    auto *c2 = F->createClip(b + "_clip2", c1, -3.0f, 6.0f);
    auto *rs = F->createReshape(b + "_rs", c2, {64});
    auto *rs2 = F->createReshape(b + "_rs2", rs, {4, 16});
    auto *m = F->createMul(b + "_mul", rs2,
                           mixConstant(M, {4, 16}, b + "_scale", blocks));
    auto *s1 = F->createSlice(b + "_s1", m, {0, 0}, {2, 16});
    auto *s2 = F->createSlice(b + "_s2", m, {2, 0}, {4, 16});
    auto *cc = F->createConcat(b + "_cat", {s1, s2}, 0);
    auto *y1 = F->createAdd(b + "_y1", cc, x);
    auto *y2 = F->createAdd(b + "_y2", cc, x);
    auto *z = F->createMax(b + "_max", y1, y2);
    auto *x4 = F->createReshape(b + "_x4", z, {1, 2, 2, 16});
    TypeRef convTy = M.uniqueType(ElemKind::FloatTy, {1, 2, 2, 16});
    auto *conv = F->createConv(
        b + "_conv", x4, mixConstant(M, {16, 1, 1, 16}, b + "_filter", blocks),
        mixConstant(M, {16}, b + "_bias", blocks + 1), convTy, {1, 1}, {1, 1},
        {0, 0, 0, 0}, 1, {1, 1}, NHWC);
    auto *bn = F->createBatchNormalization(
        b + "_bn", convTy, conv, mixConstant(M, {16}, b + "_beta", blocks),
        mixConstant(M, {16}, b + "_gamma", blocks + 2),
        mixConstant(M, {16}, b + "_mean", blocks + 3),
        mixConstant(M, {16}, b + "_var", blocks + 4), 3, 1e-5f, 0.9f);
    auto *back = F->createReshape(b + "_back", bn, {4, 16});
    auto *fc = F->createFullyConnected(
        b + "_fc", back, mixConstant(M, {16, 16}, b + "_w", blocks),
        mixConstant(M, {16}, b + "_fcb", blocks + 5));
    x = F->createTanh(b + "_tanh", fc)->getResult();
    made += perBlock;
    if (blocks % 16 == 15) {
      F->createSave(b + "_save", x);
      made++;
    }
    blocks++;
  }
  F->createSave("mix_out", x);
  return blocks;
}

} // namespace graphopt_test
} // namespace tarq

#endif // TARQ_TESTS_GRAPHOPTIMIZERMIX_H
