#ifndef TARQ_GRAPH_NODECLASSSUPPORT_H
#define TARQ_GRAPH_NODECLASSSUPPORT_H

// Helpers of the generated classes: printing, comparing and hashing member
// values, node descriptions, and the index checks of the node classes.

#include "tarq/Graph/Node.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/Hashing.h"
#include "llvm/Support/raw_ostream.h"

#include <string>
#include <vector>

namespace tarq {

class GraphGradMapper;

/// A float as descriptions and the low-level text form print it: exponent
/// form with six digits after the point, "nan", and "INF" for either
/// infinity.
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

/// Element-wise float equality: NaN equals nothing, 0 equals -0.
inline bool floatListsEqual(llvm::ArrayRef<float> a, llvm::ArrayRef<float> b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) {
      return false;
    }
  }
  return true;
}

/// The hash of a float list: its bit patterns in order.
llvm::hash_code hashFloatRange(llvm::ArrayRef<float> list);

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

/// Stops the program unless \p idx names an input of \p node.
void checkInputIndex(const Node &node, unsigned idx, unsigned numInputs);
/// Stops the program unless \p idx names a result of \p node.
void checkResultIndex(const Node &node, unsigned idx, unsigned numResults);

/// The gradient \p mapper holds for \p result. A result without one would
/// leave the gradient node with an empty input: that is a broken invariant
/// of the differentiation.
NodeValue requireGradient(GraphGradMapper &mapper, NodeValue result);

} // namespace tarq

#endif // TARQ_GRAPH_NODECLASSSUPPORT_H
