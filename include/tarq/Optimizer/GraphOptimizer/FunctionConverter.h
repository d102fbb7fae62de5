#ifndef TARQ_OPTIMIZER_GRAPHOPTIMIZER_FUNCTIONCONVERTER_H
#define TARQ_OPTIMIZER_GRAPHOPTIMIZER_FUNCTIONCONVERTER_H

#include "tarq/Base/Type.h"
#include "tarq/Graph/NodeValue.h"

namespace tarq {

class Function;
class Node;
class Placeholder;
class PlaceholderBindings;
class Tensor;

/// The skeleton of every rewrite that changes the element types inside one
/// function. It walks the function from its last node to its first, asks
/// the subclass which type every result and input should have, and splices
/// conversion nodes in wherever a type changes, so that every user still
/// reads the type it expects. The element-type conversion and the function
/// quantizer derive from it; the model loader retypes placeholders with
/// convertPlaceholder.
class FunctionConverter {
protected:
  /// The function being converted.
  Function &function_;

  /// The type result \p out should take, or null to keep its type.
  virtual TypeRef getTargetTypeForOutput(const NodeValue &out) const;

  /// The type input \p idx of \p use should read, or null to keep it.
  virtual TypeRef getTargetTypeForInput(const Node &use, unsigned idx) const;

  /// Whether \p node is converted at all: every kind but Placeholder and
  /// Save.
  virtual bool canConvert(const Node &node) const;

  /// A node in \p function that turns \p val into \p destTy, for input
  /// \p isInput of \p node, or for its result carried back to the old type.
  virtual Node *createConversion(Function &function, const Node &node,
                                 NodeValue &val, TypeRef destTy,
                                 bool isInput) = 0;

  /// The value of \p conversion that replaces the converted value.
  virtual NodeValue getConversionOutput(Node &conversion) const;

  /// Converts the payload of a retyped placeholder to \p destTy.
  virtual void convertTensor(Tensor &tensor, TypeRef destTy) = 0;

  /// Adjusts \p node after its results and inputs were converted; returns
  /// the node to post-process.
  virtual Node &morphNode(Node &node);

  /// Last changes to \p node (as morphNode returned it).
  virtual void postProcessing(Node &node);

  /// Tidies up after the whole walk.
  virtual void cleanUp();

  /// Retypes the results of \p node, feeding their users through
  /// conversions back to the old types.
  void convertOutputs(Node &node);

  /// Feeds the inputs of \p node through conversions to their target
  /// types.
  void convertInputs(Node &node);

public:
  explicit FunctionConverter(Function &F) : function_(F) {}
  virtual ~FunctionConverter() = default;

  /// Converts every node of the function, then cleans up.
  void convert();

  /// Retypes \p placeholder and its uses; with \p bindings, converts its
  /// bound tensor too.
  void convertPlaceholder(Placeholder &placeholder,
                          PlaceholderBindings *bindings);
};

} // namespace tarq

#endif // TARQ_OPTIMIZER_GRAPHOPTIMIZER_FUNCTIONCONVERTER_H
