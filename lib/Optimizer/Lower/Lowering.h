#ifndef TARQ_LIB_OPTIMIZER_LOWER_LOWERING_H
#define TARQ_LIB_OPTIMIZER_LOWER_LOWERING_H

// What the files of the lowering share: the result replacement and one
// rewrite per lowered kind.

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"

#include "llvm/ADT/StringRef.h"

#include <string>

namespace tarq {
namespace lowering {

/// Points every user of \p oldValue at \p newValue and records, under the
/// output name of \p newValue, the name, result number and kind of the value
/// it replaces (when \p map is given). The replacement must carry the type of
/// the value it replaces: a value that nothing reads yet (a node the rewrite
/// has just built) takes that type; a value that is read already keeps its
/// own, and when the two differ \p oldValue keeps its users and false is
/// returned.
bool replaceAllUsesOfWith(LoweredInfoMap *map, NodeValue oldValue,
                          NodeValue newValue);

/// Puts in \p node's place the same node computing in float, its float16
/// and bfloat16 inputs converted to float and its results converted back:
/// a rewrite into steps of those kinds would round every partial result
/// (a sum of float16 squares leaves the range, a deviation from the mean
/// loses its low bits), where the float node, lowered in turn, rounds each
/// result once. False, and nothing built, for a node without a float16 or
/// bfloat16 result.
bool computeInFloat(Function &F, CompilationContext &cctx, Node &node);

/// The requested name \p N followed by "_" and \p suffix.
inline std::string underscored(const Node &N, llvm::StringRef suffix) {
  return N.getName().str() + "_" + suffix.str();
}

/// The requested name \p N directly followed by \p suffix (".res1").
inline std::string dotted(const Node &N, llvm::StringRef suffix) {
  return N.getName().str() + suffix.str();
}

/// The rewrite of a Convolution that computes a fully-connected layer;
/// false (and nothing built) for any other convolution.
bool lowerConvolutionNode(Function &F, CompilationContext &cctx,
                          ConvolutionNode &node);

/// The rewrites of the kinds of LoweredKinds.def. Each builds its nodes in
/// \p F and replaces the node's results; one that finds its conditions unmet
/// builds nothing.
#define TARQ_LOWERING(KIND, SCOPE)                                             \
  void lower##KIND##Node(Function &F, CompilationContext &cctx,                \
                         KIND##Node &node);
#include "LoweredKinds.def"

} // namespace lowering
} // namespace tarq

#endif // TARQ_LIB_OPTIMIZER_LOWER_LOWERING_H
