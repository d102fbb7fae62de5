#ifndef TARQ_GRAPH_NODES_H
#define TARQ_GRAPH_NODES_H

#include "tarq/Base/Tensor.h"
#include "tarq/Base/Type.h"
#include "tarq/Graph/Node.h"
#include "tarq/Graph/NodeValue.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/Hashing.h"
#include "llvm/Support/raw_ostream.h"

#include <string>
#include <vector>

namespace tarq {

class GraphGradMapper;

// Enumerations that node members hold, with their printed names.

/// An activation fused into the node that computes its input.
enum class FusedActivation : int32_t {
  NONE = 0,
  RELU,
  CLIP,
  TANH,
  SIGMOID,
  LEAKY_RELU,
};

/// The operator a lookup-table node stands for.
enum class LUTOperator : int32_t {
  NONE = 0,
  RELU,
  CLIP,
  TANH,
  SIGMOID,
  LEAKY_RELU,
};

/// The order of the dimensions of convolution data.
enum ConvolutionLayout : int32_t {
  NHWC = 0,
  NCHW,
  NTHWC,
  NCTHW,
};

/// The form of the lengths input of the sparse-lengths nodes.
enum class LengthsMode : int32_t {
  Variable = 0,
  AllOne,
};

/// How the split embedding bags pool a bag (printed as its number).
enum class SplitEmbeddingPoolingMode : int32_t {
  EP_SUM = 0,
  EP_MEAN = 1,
  EP_NONE = 2,
};

/// The element type of split embedding tables (printed as its number).
enum class SplitEmbeddingSparseType : int32_t {
  EST_FLOAT = 0,
  EST_FLOAT16 = 1,
  EST_INT8 = 2,
  EST_INT4 = 3,
  EST_INT2 = 4,
};

/// How ROIAlign pools the samples of a bin (printed as its number).
enum class PoolingMode : int32_t {
  AVG = 0,
  MAX = 1,
};

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, FusedActivation fa);
llvm::raw_ostream &operator<<(llvm::raw_ostream &os, LUTOperator op);
llvm::raw_ostream &operator<<(llvm::raw_ostream &os, ConvolutionLayout layout);
llvm::raw_ostream &operator<<(llvm::raw_ostream &os, LengthsMode mode);
llvm::raw_ostream &operator<<(llvm::raw_ostream &os,
                              SplitEmbeddingPoolingMode mode);
llvm::raw_ostream &operator<<(llvm::raw_ostream &os,
                              SplitEmbeddingSparseType type);
llvm::raw_ostream &operator<<(llvm::raw_ostream &os, PoolingMode mode);

/// A float as descriptions print it: exponent form with six digits after
/// the point, "nan", and "INF" for either infinity.
struct PrintedFloat {
  double value;
};
llvm::raw_ostream &operator<<(llvm::raw_ostream &os, PrintedFloat f);

/// Lists print as "[a, b, c, d, ...]": at most four elements.
llvm::raw_ostream &operator<<(llvm::raw_ostream &os, llvm::ArrayRef<int> list);
llvm::raw_ostream &operator<<(llvm::raw_ostream &os,
                              llvm::ArrayRef<unsigned> list);
llvm::raw_ostream &operator<<(llvm::raw_ostream &os,
                              llvm::ArrayRef<int64_t> list);
llvm::raw_ostream &operator<<(llvm::raw_ostream &os,
                              llvm::ArrayRef<float> list);

/// The bit pattern of a float in the low half of a 64-bit value, as node
/// hashes take float members.
uint64_t toBinary(float f);
std::vector<uint64_t> toBinary(llvm::ArrayRef<float> list);

/// Builds a node description: the kind name, then one "name : value" line
/// per parameter.
class DescriptionBuilder {
  std::string text_;
  llvm::raw_string_ostream os_;

public:
  explicit DescriptionBuilder(const char *name);

  DescriptionBuilder &addParam(const std::string &name, const char *value);
  DescriptionBuilder &addParam(const std::string &name,
                               const std::string &value) {
    return addParam(name, value.c_str());
  }
  template <typename T>
  DescriptionBuilder &addParam(const std::string &name, const T &value) {
    os_ << name << " : " << value << "\n";
    return *this;
  }

  operator std::string() {
    os_.flush();
    return text_;
  }
};

/// The common base of Constant and Placeholder: a node with one result, no
/// inputs, owned by the Module.
class Storage : public Node {
  std::string layout_;

public:
  Storage(Kinded::Kind kind, llvm::StringRef name, llvm::StringRef layout)
      : Node(kind, name), layout_(layout.str()) {}

  llvm::StringRef getLayout() const { return layout_; }
  NodeValue getOutput() { return getNthResult(0); }
  const NodeValue getOutput() const { return getNthResult(0); }

  /// Storage nodes are equal only to themselves.
  bool isEqual(const Storage &other) const { return this == &other; }
  unsigned getNumInputs() const { return 0; }
  llvm::StringRef getOutputName(unsigned) const { return "Output"; }
  bool hasSideEffects() const { return false; }

  void visit(Node *parent, NodeWalker *walker);
  void visit(const Node *parent, NodeWalker *walker) const;

  static bool classof(const Kinded *k) {
    return k->getKind() == Kinded::Kind::ConstantKind ||
           k->getKind() == Kinded::Kind::PlaceholderKind;
  }
};

/// A storage node that owns its data: weights, biases, tables.
class Constant : public Storage {
  Tensor payload_;

public:
  /// A constant of type \p ty whose payload has an owned, uninitialised
  /// buffer of the type's size.
  Constant(llvm::StringRef name, TypeRef ty, llvm::StringRef layout);
  /// A constant that takes \p tensor over; its result type is the payload's
  /// own type record.
  Constant(llvm::StringRef name, Tensor &&tensor, llvm::StringRef layout);

  const Tensor &getPayload() const { return payload_; }
  Tensor &getPayloadMutable() { return payload_; }
  template <class ElemTy> Handle<ElemTy> getHandle() {
    return payload_.getHandle<ElemTy>();
  }

  /// Turns an unowned payload into an owned copy.
  void ensureIsOwned();

  llvm::hash_code getHash() const;
  std::string getDebugDesc(bool skipUsers = false) const;
  /// The payload's type must equal the result type.
  bool verify() const;

  static bool classof(const Kinded *k) {
    return k->getKind() == Kinded::Kind::ConstantKind;
  }
};

/// A storage node whose tensor is bound for every run: the network's inputs
/// and outputs.
class Placeholder : public Storage {
  bool isTrainable_;
  bool allocZero_{false};
  bool isStatic_{false};

public:
  Placeholder(llvm::StringRef name, TypeRef ty, bool isTrainable,
              llvm::StringRef layout);

  bool isTrainable() const { return isTrainable_; }
  bool isZeroFilledOnAllocation() const { return allocZero_; }
  void setAllocZero(bool allocZero) { allocZero_ = allocZero; }
  bool isStatic() const { return isStatic_; }
  void setStatic(bool isStatic) { isStatic_ = isStatic; }

  llvm::hash_code getHash() const;
  std::string getDebugDesc(bool skipUsers = false) const;

  static bool classof(const Kinded *k) {
    return k->getKind() == Kinded::Kind::PlaceholderKind;
  }
};

} // namespace tarq

#include "tarq/AutoGen/NodeClasses.h"

#endif // TARQ_GRAPH_NODES_H
