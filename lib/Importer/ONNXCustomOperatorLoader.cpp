// The reader of the custom-operator encoding that the ONNX writer uses for
// the system's own node kinds: an operator "Tarq_K" becomes the node of kind
// K, with its inputs looked up by name, its result types read from the type
// attributes and every member read from the attribute of its name. The
// per-kind order of inputs, result types and members comes from the
// catalogue of kinds.

#include "ONNXModelLoaderSupport.h"

#include "tarq/Graph/TensorLayout.h"

#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/StringMap.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace tarq {

namespace {

using ArgumentMap = ONNXModelLoader::ArgumentMap;
using DimsVector = llvm::SmallVector<dim_t, maxTensorDimensions>;

/// The attribute \p name of the operator, or null.
const onnx::AttributeProto *findAttr(const ArgumentMap &dict,
                                     llvm::StringRef name) {
  auto it = dict.find(name.str());
  return it == dict.end() ? nullptr : it->second;
}

Error noSuchAttribute(llvm::StringRef name) {
  return MAKE_ERR("No such attribute \"" + name.str() + "\"");
}

// Member readers by member type. Integers the writer writes from 32 bits
// are read from their low 32 bits; 64-bit members are read whole.

template <typename T, typename = void> struct MemberReader;

template <> struct MemberReader<unsigned> {
  static Expected<unsigned> read(const onnx::AttributeProto &a) {
    RETURN_ERR_IF_NOT(a.has_i(), "Node has no Int value");
    return unsigned(uint64_t(a.i()));
  }
};
template <> struct MemberReader<bool> {
  static Expected<bool> read(const onnx::AttributeProto &a) {
    RETURN_ERR_IF_NOT(a.has_i(), "Node has no Int value");
    return uint32_t(uint64_t(a.i())) != 0;
  }
};
template <> struct MemberReader<int64_t> {
  static Expected<int64_t> read(const onnx::AttributeProto &a) {
    RETURN_ERR_IF_NOT(a.has_i(), "Node has no Int value");
    return int64_t(a.i());
  }
};
template <> struct MemberReader<float> {
  static Expected<float> read(const onnx::AttributeProto &a) {
    RETURN_ERR_IF_NOT(a.has_f(), "Node has no float value");
    return a.f();
  }
};
template <> struct MemberReader<std::string> {
  static Expected<std::string> read(const onnx::AttributeProto &a) {
    return loadStringValue(&a);
  }
};
template <> struct MemberReader<std::vector<unsigned>> {
  static Expected<std::vector<unsigned>> read(const onnx::AttributeProto &a) {
    std::vector<unsigned> out;
    for (int64_t v : a.ints()) {
      out.push_back(unsigned(uint64_t(v)));
    }
    return out;
  }
};
template <> struct MemberReader<std::vector<int>> {
  static Expected<std::vector<int>> read(const onnx::AttributeProto &a) {
    std::vector<int> out;
    for (int64_t v : a.ints()) {
      out.push_back(int(int32_t(uint32_t(uint64_t(v)))));
    }
    return out;
  }
};
template <> struct MemberReader<std::vector<int64_t>> {
  static Expected<std::vector<int64_t>> read(const onnx::AttributeProto &a) {
    return std::vector<int64_t>(a.ints().begin(), a.ints().end());
  }
};
template <> struct MemberReader<std::vector<float>> {
  static Expected<std::vector<float>> read(const onnx::AttributeProto &a) {
    return std::vector<float>(a.floats().begin(), a.floats().end());
  }
};

/// The texts of the enumerations, as the writer prints them.
template <typename E> struct EnumText {
  const char *text;
  E value;
};

/// The texts of \p E and its name, from the generated list.
template <typename E> struct EnumTexts {
  std::vector<EnumText<E>> texts;
  const char *name = "";

  template <typename V>
  void add(const char *typeName, const char *text, V value) {
    if constexpr (std::is_same<V, E>::value) {
      texts.push_back({text, value});
      name = typeName;
    }
  }

  static const EnumTexts &get() {
    static const EnumTexts table = [] {
      EnumTexts t;
#define TARQ_CUSTOM_OP_ENUM(TYPE, TEXT, VALUE) t.add(#TYPE, TEXT, VALUE);
#include "tarq/AutoGen/NodeCustomOpReader.inc"
      return t;
    }();
    return table;
  }
};

template <typename E>
struct MemberReader<E, std::enable_if_t<std::is_enum<E>::value>> {
  static Expected<E> read(const onnx::AttributeProto &a) {
    std::string text;
    ASSIGN_VALUE_OR_RETURN_ERR(text, loadStringValue(&a));
    const EnumTexts<E> &table = EnumTexts<E>::get();
    for (const EnumText<E> &entry : table.texts) {
      if (text == entry.text) {
        return entry.value;
      }
    }
    return MAKE_ERR(std::string("Invalid ") + table.name);
  }
};

/// The op types of the encoding, "Tarq_" and the kind's name.
const llvm::StringMap<Kinded::Kind> &customOpKinds() {
  static const llvm::StringMap<Kinded::Kind> kinds = [] {
    llvm::StringMap<Kinded::Kind> table;
#define TARQ_CUSTOM_OP(ENUM)                                                   \
  table.try_emplace(std::string("Tarq_") +                                     \
                        Kinded::getKindName(Kinded::Kind::ENUM),               \
                    Kinded::Kind::ENUM);
#include "tarq/AutoGen/NodeCustomOpReader.inc"
    return table;
  }();
  return kinds;
}

/// Refuses a Reshape or Transpose whose Layout describes another number of
/// dimensions than its result has.
Error checkLayoutRank(const Node &N) {
  llvm::StringRef layout;
  if (const auto *R = llvm::dyn_cast<ReshapeNode>(&N)) {
    layout = R->getLayout();
  } else if (const auto *T = llvm::dyn_cast<TransposeNode>(&N)) {
    layout = T->getLayout();
  } else {
    return Error::success();
  }
  return onnx_loader::checkLayoutRank(layout, N.getType(0)->dims().size(),
                                      "the result");
}

/// Reads one operator of the encoding: operands by position, result types
/// from the type attributes, members by name, then adds the node.
class CustomOpReader {
  ProtobufLoader &loader_;
  Function &F_;
  const onnx::NodeProto &op_;
  const ArgumentMap &dict_;
  llvm::function_ref<Expected<TypeRef>(unsigned)> resultTypeOf_;
  std::string name_;
  /// Whether the kind's creator adds its results: then every output name
  /// brings a result of the type its attributes give.
  bool addsResults_{false};

public:
  CustomOpReader(ProtobufLoader &loader, Function &F, const onnx::NodeProto &op,
                 const ArgumentMap &dict,
                 llvm::function_ref<Expected<TypeRef>(unsigned)> resultTypeOf)
      : loader_(loader), F_(F), op_(op), dict_(dict),
        resultTypeOf_(resultTypeOf), name_(loadOperatorName(op)) {}

  const std::string &name() const { return name_; }

  /// Refuses an operator with fewer inputs than its kind takes or more
  /// output names than its kind has results. Inputs beyond the kind's are
  /// not read, and results without an output name stay unregistered;
  /// \p results < 0 accepts any number of output names.
  Error checkOperands(int inputs, int results) {
    RETURN_ERR_IF_NOT(op_.input_size() >= inputs,
                      strFormat("The operator has %d inputs; its kind takes "
                                "%d",
                                op_.input_size(), inputs));
    if (results < 0) {
      addsResults_ = true;
      return Error::success();
    }
    RETURN_ERR_IF_NOT(op_.output_size() <= results,
                      strFormat("The operator has %d outputs; its kind has "
                                "%d results",
                                op_.output_size(), results));
    return Error::success();
  }

  Expected<NodeValue> input(unsigned idx) {
    return loader_.getNodeValueByName(op_.input(int(idx)));
  }
  /// An input the kind may leave out: the empty name stands for none.
  Expected<NodeValue> optionalInput(unsigned idx) {
    if (op_.input(int(idx)).empty()) {
      return NodeValue();
    }
    return input(idx);
  }

  Expected<TypeRef> resultType(unsigned idx) { return resultTypeOf_(idx); }

  template <typename T> Expected<T> member(const char *name) {
    const onnx::AttributeProto *attr = findAttr(dict_, name);
    if (!attr) {
      return noSuchAttribute(name);
    }
    return MemberReader<T>::read(*attr);
  }

  /// A list of values named in a STRINGS attribute; an empty list is a
  /// valid list.
  Expected<std::vector<NodeValue>> valueList(const char *name) {
    const onnx::AttributeProto *attr = findAttr(dict_, name);
    if (!attr) {
      return noSuchAttribute(name);
    }
    std::vector<NodeValue> values;
    for (const std::string &valueName : attr->strings()) {
      NodeValue v;
      ASSIGN_VALUE_OR_RETURN_ERR(v, loader_.getNodeValueByName(valueName));
      values.push_back(v);
    }
    return values;
  }

  /// Adds \p N to the function with its predicate and the results its kind
  /// adds, and registers its results under the operator's output names.
  Expected<Node *> add(Node *N) {
    if (Error err = checkLayoutRank(*N)) {
      Node::destroyNode(N);
      return err;
    }
    F_.addNode(N);
    if (addsResults_) {
      for (int i = 0, e = op_.output_size(); i < e; ++i) {
        TypeRef T;
        ASSIGN_VALUE_OR_RETURN_ERR(T, resultTypeOf_(unsigned(i)));
        N->addResult(T);
      }
    }
    if (const onnx::AttributeProto *pred = findAttr(dict_, "Predicate")) {
      std::string predName;
      ASSIGN_VALUE_OR_RETURN_ERR(predName, loadStringValue(pred));
      NodeValue p;
      ASSIGN_VALUE_OR_RETURN_ERR(p, loader_.getNodeValueByName(predName));
      N->setPredicate(p);
    }
    return N;
  }
};

/// Reads the node of \p kind; the generated case of each kind calls the
/// reader in its constructor's order.
Expected<Node *> readCustomOpNode(Kinded::Kind kind, CustomOpReader &R) {
  switch (kind) {
#define TARQ_CUSTOM_OP_CASES
#include "tarq/AutoGen/NodeCustomOpReader.inc"
  default:
    break;
  }
  return nullptr;
}

/// The signed 32-bit value of \p v, refused when it does not fit.
Expected<int32_t> int32Of(int64_t v, llvm::StringRef what) {
  RETURN_ERR_IF_NOT(v >= std::numeric_limits<int32_t>::min() &&
                        v <= std::numeric_limits<int32_t>::max(),
                    strFormat("The %s %lld does not fit 32 bits",
                              what.str().c_str(), (long long)v));
  return int32_t(v);
}

/// The unsigned 32-bit values of an INTS attribute of a type.
Expected<DimsVector> dimsOf(const onnx::AttributeProto &attr,
                            llvm::StringRef what) {
  RETURN_ERR_IF_NOT(size_t(attr.ints_size()) <= maxTensorDimensions,
                    strFormat("The %s has %d entries; a type has at most %u "
                              "dimensions",
                              what.str().c_str(), attr.ints_size(),
                              maxTensorDimensions));
  DimsVector dims;
  for (int64_t v : attr.ints()) {
    RETURN_ERR_IF_NOT(v >= 0 && uint64_t(v) <= UINT32_MAX,
                      strFormat("The %s holds %lld, outside [0, 4294967295]",
                                what.str().c_str(), (long long)v));
    dims.push_back(dim_t(v));
  }
  return dims;
}

} // namespace

Expected<TypeRef> ONNXModelLoader::loadTypeFromAttributes(unsigned resNo,
                                                          ArgumentMap &dict) {
  auto attrOf = [&](const char *field) {
    return findAttr(dict, getTypeAttrID(resNo, field, /* isInput */ false));
  };
  const std::string kindId =
      getTypeAttrID(resNo, elemKindSignifier, /* isInput */ false);
  const onnx::AttributeProto *kindAttr = attrOf(elemKindSignifier);
  if (!kindAttr) {
    return noSuchAttribute(kindId);
  }
  std::string kindName;
  ASSIGN_VALUE_OR_RETURN_ERR(kindName, loadStringValue(kindAttr));
  llvm::Optional<ElemKind> kind = Type::findElementKind(kindName);
  RETURN_ERR_IF_NOT(kind,
                    "Invalid element kind \"" + kindName + "\" in " + kindId);

  const onnx::AttributeProto *shapeAttr = attrOf("shape");
  if (!shapeAttr) {
    return noSuchAttribute(getTypeAttrID(resNo, "shape", false));
  }
  DimsVector dims;
  ASSIGN_VALUE_OR_RETURN_ERR(dims, dimsOf(*shapeAttr, "shape"));
  RETURN_IF_ERR(checkTypeShape(*kind, dims));

  Type T;
  if (isQuantizedElemKind(*kind)) {
    const onnx::AttributeProto *scaleAttr = attrOf(qScaleSignifier);
    const onnx::AttributeProto *offsetAttr = attrOf(qOffsetSignifier);
    if (!scaleAttr) {
      return noSuchAttribute(getTypeAttrID(resNo, qScaleSignifier, false));
    }
    if (!offsetAttr) {
      return noSuchAttribute(getTypeAttrID(resNo, qOffsetSignifier, false));
    }
    float scale;
    ASSIGN_VALUE_OR_RETURN_ERR(scale, loadFloatValue(scaleAttr));
    RETURN_ERR_IF_NOT(offsetAttr->has_i(), "Node has no Int value");
    int32_t offset;
    ASSIGN_VALUE_OR_RETURN_ERR(offset,
                               int32Of(offsetAttr->i(), "quantization offset"));
    if (!isFusedQuantizedElemKind(*kind) && scale == dummyQuantScale &&
        replaceDummyTQPs_) {
      TensorQuantizationParams updated;
      ASSIGN_VALUE_OR_RETURN_ERR(updated, getUpdatedTQP(offset));
      scale = updated.scale;
      offset = updated.offset;
    }
    const std::string subject = strFormat("result %u", resNo);
    RETURN_IF_ERR(quantization::checkQuantizationScale(scale, subject));
    // A dummy pair that is not replaced carries an index as its offset.
    if (scale != dummyQuantScale) {
      RETURN_IF_ERR(
          quantization::checkQuantizationOffset(*kind, offset, subject));
    }
    T = Type(*kind, dims, scale, offset);
  } else {
    T = Type(*kind, dims);
  }

  if (const onnx::AttributeProto *stridesAttr = attrOf(stridesSignifier)) {
    DimsVector strides;
    ASSIGN_VALUE_OR_RETURN_ERR(strides, dimsOf(*stridesAttr, "strides"));
    if (!strides.empty()) {
      ASSIGN_VALUE_OR_RETURN_ERR(T, Type::withStrides(T, strides));
    }
  }
  RETURN_IF_ERR(onnx_loader::checkFusedRows(
      T, strFormat("The type of result %u", resNo)));
  return module_.uniqueType(T);
}

Expected<Node *> ONNXModelLoader::tryLoadTarqCustomOp(llvm::StringRef typeName,
                                                      const onnx::NodeProto &op,
                                                      ArgumentMap &dict) {
  const auto &kinds = customOpKinds();
  auto it = kinds.find(typeName);
  if (it == kinds.end()) {
    return nullptr;
  }
  RETURN_ERR_IF_NOT(function_, "Internal Tarq error; Graph was not valid.");
  // The reader keeps a reference to the callable: it must outlive the reader.
  auto typeOfResult = [&](unsigned resNo) {
    return loadTypeFromAttributes(resNo, dict);
  };
  CustomOpReader reader(*this, *function_, op, dict, typeOfResult);
  auto node = readCustomOpNode(it->second, reader);
  if (!node) {
    // Name the operator, which a message of a member reader cannot.
    std::unique_ptr<ErrorValue> value = takeErrorValue(node.takeError());
    auto named = std::make_unique<ErrorValue>(
        "The node " + reader.name() + " of type " + typeName.str() +
            " cannot be loaded: " + value->getMessage(),
        value->getErrorCode());
    for (const auto &entry : value->getStack()) {
      named->addToStack(entry.fileName, entry.lineNumber, entry.message);
    }
    Error err(std::move(named));
    err.appendToReturnStack(__FILE__, __LINE__);
    return err;
  }
  Node *N = *node;
  if (auto *CQ = llvm::dyn_cast<ChannelwiseQuantizedConvolutionNode>(N)) {
    RETURN_IF_ERR(checkChannelScales(op, *CQ));
  }
  RETURN_IF_ERR(addNodeAsOutput(op, N));
  return N;
}

} // namespace tarq
