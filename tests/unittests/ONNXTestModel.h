#ifndef TARQ_TESTS_UNITTESTS_ONNXTESTMODEL_H
#define TARQ_TESTS_UNITTESTS_ONNXTESTMODEL_H

// ONNX models built in the ONNX operator tests with the ONNX message
// classes, loaded from their serialized bytes, and the helpers that read
// what a load built.

#include "tarq/Importer/ONNXModelLoader.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "TestHelpers.h"
#include "TestImporter.h"

#include "gtest/gtest.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tarq {
namespace onnx_test {

using ErrorCode = ErrorValue::ErrorCode;
using importer_test::makeOp;
using importer_test::messageOf;
using importer_test::Outcome;
using importer_test::outcomeOf;

constexpr int64_t irVersion = 7;

//===----------------------------------------------------------------------===//
// Graph records
//===----------------------------------------------------------------------===//

/// A value description of \p name with an element type and dims; \p dims
/// empty and \p withShape false leave the shape out.
inline onnx::ValueInfoProto valueInfo(const std::string &name,
                                      const std::vector<int64_t> &dims,
                                      int32_t type = onnx::TensorProto::FLOAT,
                                      bool withShape = true) {
  onnx::ValueInfoProto vi;
  vi.set_name(name);
  auto *tt = vi.mutable_type()->mutable_tensor_type();
  tt->set_elem_type(type);
  if (withShape) {
    auto *shape = tt->mutable_shape();
    for (int64_t d : dims) {
      shape->add_dim()->set_dim_value(d);
    }
  }
  return vi;
}

/// A tensor of \p type and \p dims holding \p values in the typed field of
/// its type (raw little-endian bytes for the one- and two-byte kinds).
inline onnx::TensorProto tensorOf(int32_t type,
                                  const std::vector<int64_t> &dims,
                                  const std::vector<double> &values,
                                  const std::string &name = "") {
  onnx::TensorProto t;
  t.set_data_type(type);
  if (!name.empty()) {
    t.set_name(name);
  }
  for (int64_t d : dims) {
    t.add_dims(d);
  }
  std::string bytes;
  for (double v : values) {
    switch (type) {
    case onnx::TensorProto::FLOAT:
      t.add_float_data(float(v));
      break;
    case onnx::TensorProto::INT64:
      t.add_int64_data(int64_t(v));
      break;
    case onnx::TensorProto::UINT8:
    case onnx::TensorProto::INT8:
    case onnx::TensorProto::BOOL:
      bytes.push_back(char(int(v)));
      break;
    case onnx::TensorProto::FLOAT16:
    case onnx::TensorProto::BFLOAT16: {
      const uint16_t bits = type == onnx::TensorProto::FLOAT16
                                ? float16(float(v)).getBits()
                                : bfloat16(float(v)).getBits();
      bytes.push_back(char(bits & 0xff));
      bytes.push_back(char(bits >> 8));
      break;
    }
    default:
      t.add_int32_data(int32_t(v));
      break;
    }
  }
  if (!bytes.empty()) {
    t.set_raw_data(bytes);
  }
  return t;
}

inline onnx::AttributeProto tensorAttr(const std::string &name,
                                       const onnx::TensorProto &t) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_type(onnx::AttributeProto::TENSOR);
  *a.mutable_t() = t;
  return a;
}

inline onnx::AttributeProto graphAttr(const std::string &name,
                                      const onnx::GraphProto &g) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_type(onnx::AttributeProto::GRAPH);
  *a.mutable_g() = g;
  return a;
}

inline onnx::AttributeProto floatsAttr(const std::string &name,
                                       const std::vector<float> &values) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_type(onnx::AttributeProto::FLOATS);
  for (float v : values) {
    a.add_floats(v);
  }
  return a;
}

inline onnx::AttributeProto stringsAttr(const std::string &name,
                                        const std::vector<std::string> &v) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_type(onnx::AttributeProto::STRINGS);
  for (const std::string &s : v) {
    a.add_strings(s);
  }
  return a;
}

/// A graph under construction: the main graph of a model, or a body or
/// branch of a control-flow operator.
struct GraphBuilder {
  onnx::GraphProto *g;

  void input(const std::string &name, const std::vector<int64_t> &dims,
             int32_t type = onnx::TensorProto::FLOAT,
             const std::string &doc = "") {
    onnx::ValueInfoProto *vi = g->add_input();
    *vi = valueInfo(name, dims, type);
    if (!doc.empty()) {
      vi->set_doc_string(doc);
    }
  }
  /// A float initializer; without values it holds 0, 1, 2, ...
  void weight(const std::string &name, const std::vector<int64_t> &dims,
              std::vector<float> values = {}) {
    int64_t count = 1;
    for (int64_t d : dims) {
      count *= d;
    }
    std::vector<double> v;
    for (int64_t i = 0; i < count; ++i) {
      v.push_back(values.empty() ? double(i) : double(values[size_t(i)]));
    }
    tensor(tensorOf(onnx::TensorProto::FLOAT, dims, v, name));
  }
  /// An INT64 or INT32 initializer; values are stored as they are, so that
  /// the ends of the 64-bit range survive.
  void ints(const std::string &name, const std::vector<int64_t> &dims,
            const std::vector<int64_t> &values,
            int32_t type = onnx::TensorProto::INT64) {
    onnx::TensorProto t = tensorOf(type, dims, {}, name);
    for (int64_t v : values) {
      if (type == onnx::TensorProto::INT64) {
        t.add_int64_data(v);
      } else {
        t.add_int32_data(int32_t(v));
      }
    }
    tensor(t);
  }
  void bools(const std::string &name, const std::vector<int64_t> &dims,
             const std::vector<bool> &values) {
    tensor(tensorOf(onnx::TensorProto::BOOL, dims,
                    std::vector<double>(values.begin(), values.end()), name));
  }
  /// A quantized initializer of \p kindText ("i8", "ui8", ...) with the
  /// compact doc-string type "kind:scale:offset", holding \p values.
  void quantized(const std::string &name, const std::vector<int64_t> &dims,
                 const std::string &doc, const std::vector<int> &values,
                 int32_t type = onnx::TensorProto::INT8) {
    onnx::TensorProto t =
        tensorOf(type, dims, std::vector<double>(values.begin(), values.end()),
                 name);
    t.set_doc_string(doc);
    tensor(t);
  }
  void tensor(const onnx::TensorProto &t) { *g->add_initializer() = t; }
  void node(const onnx::NodeProto &op) { *g->add_node() = op; }
  void output(const std::string &name) { g->add_output()->set_name(name); }
  void output(const onnx::ValueInfoProto &vi) { *g->add_output() = vi; }
};

//===----------------------------------------------------------------------===//
// A model under construction and its load
//===----------------------------------------------------------------------===//

/// An ONNX model built in the test, loaded from its serialized bytes into a
/// function of its own module. Folding in the loader is off unless asked
/// for, so every operator is built as nodes.
struct TestModel : GraphBuilder {
  Module mod;
  Function *F = mod.createFunction("main");
  onnx::ModelProto model;
  std::unique_ptr<ONNXModelLoader> loader;
  bool fold = false;

  explicit TestModel(int64_t opset = 13) : GraphBuilder{nullptr} {
    model.set_ir_version(irVersion);
    auto *imp = model.add_opset_import();
    imp->set_domain("");
    imp->set_version(opset);
    g = model.mutable_graph();
  }

  onnx::GraphProto &graph() { return *g; }

  Error load() {
    std::string bytes;
    EXPECT_TRUE(model.SerializeToString(&bytes));
    Error err = Error::empty();
    loader = std::make_unique<ONNXModelLoader>(
        "model.onnx", llvm::ArrayRef<const char *>(), llvm::ArrayRef<TypeRef>(),
        *F, &err, /* zipMode */ false,
        /* perNodeOpts */ nullptr, /* disableConstFoldInLoader */ !fold,
        /* loadIntoExistingModule */ false, /* layouts */ nullptr, &bytes);
    return err;
  }

  /// The value registered under \p name after a load.
  NodeValue value(const std::string &name) {
    auto v = loader->getNodeValueByName(name);
    EXPECT_TRUE(bool(v)) << name;
    return v ? *v : NodeValue();
  }

  template <typename T> size_t count() const {
    size_t n = 0;
    for (const Node &N : F->getNodes()) {
      n += llvm::isa<T>(&N);
    }
    return n;
  }

  /// describe() of every node of the loaded function, Saves left out.
  test::Lines structure() const {
    test::Lines lines;
    for (const Node &N : F->getNodes()) {
      if (!llvm::isa<SaveNode>(&N)) {
        lines.push_back(test::describe(N));
      }
    }
    return lines;
  }
};

/// The operator context of the loaders' own messages.
inline std::string framed(const std::string &name, const std::string &msg,
                          int opset = 13) {
  return strFormat(" [Operator-'%s', opset_version-%d, ir_version-%d] : %s ",
                   name.c_str(), opset, int(irVersion), msg.c_str());
}

template <typename T> T *producer(NodeValue v) {
  return llvm::dyn_cast_or_null<T>(v.getNode());
}

/// One refused model: the message, whole, and the code.
struct Refusal {
  std::string message;
  ErrorCode code;
};

inline void expectRefusal(TestModel &m, const Refusal &r) {
  Outcome o = outcomeOf(m.load());
  EXPECT_EQ(o.message, r.message);
  EXPECT_EQ(o.code, r.code);
}

/// The elements of a constant's payload of element type T.
template <typename T> std::vector<T> payloadOf(const Constant *C) {
  auto H = C->getPayload().getHandle<T>();
  std::vector<T> out;
  for (size_t i = 0, e = H.size(); i < e; ++i) {
    out.push_back(H.raw(i));
  }
  return out;
}

} // namespace onnx_test
} // namespace tarq

#endif // TARQ_TESTS_UNITTESTS_ONNXTESTMODEL_H
