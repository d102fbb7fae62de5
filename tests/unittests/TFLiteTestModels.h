// Builds small TFLite models in memory with the object API of the generated
// schema, and loads and runs them, for the TFLite importer tests.

#ifndef TARQ_TESTS_UNITTESTS_TFLITETESTMODELS_H
#define TARQ_TESTS_UNITTESTS_TFLITETESTMODELS_H

#include "tarq/ExecutionEngine/ExecutionEngine.h"
#include "tarq/Importer/TFLiteModelLoader.h"
#include "tarq/Importer/tflite/schema_generated.h"

#include "flatbuffers/flexbuffers.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tarq {
namespace tflite_test {

/// Quantization parameters of a tensor.
struct Quant {
  std::vector<float> scales;
  std::vector<int64_t> zeroPoints;
  int32_t dimension{0};
};

/// One subgraph under construction; tensors and operators are added in
/// order and named by their index.
class ModelBuilder {
public:
  ModelBuilder() {
    model_.version = 3;
    model_.buffers.push_back(std::make_unique<tflite::BufferT>());
    model_.subgraphs.push_back(std::make_unique<tflite::SubGraphT>());
    graph_ = model_.subgraphs[0].get();
  }

  tflite::ModelT &model() { return model_; }
  tflite::SubGraphT &graph() { return *graph_; }

  /// A tensor without data.
  int tensor(const std::string &name, std::vector<int32_t> shape,
             tflite::TensorType type = tflite::TensorType_FLOAT32,
             const Quant *quant = nullptr) {
    auto t = std::make_unique<tflite::TensorT>();
    t->name = name;
    t->shape = std::move(shape);
    t->type = type;
    if (quant) {
      t->quantization = std::make_unique<tflite::QuantizationParametersT>();
      t->quantization->scale = quant->scales;
      t->quantization->zero_point = quant->zeroPoints;
      t->quantization->quantized_dimension = quant->dimension;
    }
    graph_->tensors.push_back(std::move(t));
    return int(graph_->tensors.size() - 1);
  }

  /// A tensor whose buffer holds \p values.
  template <typename T>
  int constant(const std::string &name, std::vector<int32_t> shape,
               const std::vector<T> &values,
               tflite::TensorType type = tflite::TensorType_FLOAT32,
               const Quant *quant = nullptr) {
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    if (!bytes.empty()) {
      std::memcpy(bytes.data(), values.data(), bytes.size());
    }
    return constantBytes(name, std::move(shape), bytes, type, quant);
  }

  int constantBytes(const std::string &name, std::vector<int32_t> shape,
                    const std::vector<uint8_t> &bytes,
                    tflite::TensorType type = tflite::TensorType_FLOAT32,
                    const Quant *quant = nullptr) {
    int idx = tensor(name, std::move(shape), type, quant);
    auto buffer = std::make_unique<tflite::BufferT>();
    buffer->data = bytes;
    model_.buffers.push_back(std::move(buffer));
    graph_->tensors[idx]->buffer = uint32_t(model_.buffers.size() - 1);
    return idx;
  }

  int input(const std::string &name, std::vector<int32_t> shape,
            tflite::TensorType type = tflite::TensorType_FLOAT32,
            const Quant *quant = nullptr) {
    int idx = tensor(name, std::move(shape), type, quant);
    graph_->inputs.push_back(idx);
    return idx;
  }

  void output(int idx) { graph_->outputs.push_back(idx); }

  /// An operator of \p code (registered once per code, custom code and
  /// version).
  tflite::OperatorT &op(tflite::BuiltinOperator code, std::vector<int32_t> ins,
                        std::vector<int32_t> outs, int32_t version = 1,
                        const std::string &custom = "") {
    uint32_t index = 0;
    for (; index < model_.operator_codes.size(); ++index) {
      const auto &c = *model_.operator_codes[index];
      if (c.builtin_code == code && c.custom_code == custom &&
          c.version == version) {
        break;
      }
    }
    if (index == model_.operator_codes.size()) {
      auto c = std::make_unique<tflite::OperatorCodeT>();
      c->builtin_code = code;
      c->custom_code = custom;
      c->version = version;
      model_.operator_codes.push_back(std::move(c));
    }
    auto o = std::make_unique<tflite::OperatorT>();
    o->opcode_index = index;
    o->inputs = std::move(ins);
    o->outputs = std::move(outs);
    graph_->operators.push_back(std::move(o));
    return *graph_->operators.back();
  }

  /// A custom operator whose options are the flexbuffers map \p fill makes.
  template <typename Fill>
  tflite::OperatorT &custom(const std::string &code, std::vector<int32_t> ins,
                            std::vector<int32_t> outs, Fill fill) {
    tflite::OperatorT &o = op(tflite::BuiltinOperator_CUSTOM, std::move(ins),
                              std::move(outs), 1, code);
    flexbuffers::Builder fbb;
    fbb.Map([&]() { fill(fbb); });
    fbb.Finish();
    o.custom_options = fbb.GetBuffer();
    return o;
  }

  std::vector<uint8_t> finish() const {
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(tflite::Model::Pack(fbb, &model_), tflite::ModelIdentifier());
    return std::vector<uint8_t>(fbb.GetBufferPointer(),
                                fbb.GetBufferPointer() + fbb.GetSize());
  }

private:
  tflite::ModelT model_;
  tflite::SubGraphT *graph_;
};

/// The message of a load of \p bytes into \p F, "success" when it loads.
inline std::string loadMessage(const std::vector<uint8_t> &bytes,
                               Function *F) {
  Error err = Error::empty();
  TFLiteModelLoader loader(bytes, "test.tflite", F, &err);
  if (auto value = takeErrorValue(std::move(err))) {
    return value->getMessage();
  }
  return "success";
}

inline std::string loadMessage(const ModelBuilder &b) {
  Module M;
  return loadMessage(b.finish(), M.createFunction("main"));
}

/// The first node of \p F of class \p T, or null.
template <typename T> T *findNode(Function *F) {
  for (Node &N : F->getNodes()) {
    if (auto *n = llvm::dyn_cast<T>(&N)) {
      return n;
    }
  }
  return nullptr;
}

} // namespace tflite_test
} // namespace tarq

#endif // TARQ_TESTS_UNITTESTS_TFLITETESTMODELS_H
