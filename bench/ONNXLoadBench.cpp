// Timings of loading ONNX models of growing weight size; the time per byte
// should stay flat. Run by hand:
//   build/bench/ONNXLoadBench --benchmark_min_time=0.5
#include "tarq/Graph/Graph.h"
#include "tarq/Importer/ONNXModelLoader.h"

#include "benchmark/benchmark.h"

#include <onnx/onnx_pb.h>

#include <string>
#include <vector>

using namespace tarq;

namespace {

/// The bytes of a model whose graph holds \p totalBytes of float weights in
/// tensors of \p tensorBytes each, every weight also a graph output.
std::string buildModel(size_t totalBytes, size_t tensorBytes) {
  onnx::ModelProto m;
  m.set_ir_version(7);
  m.add_opset_import()->set_version(13);
  onnx::GraphProto *g = m.mutable_graph();
  const size_t count = totalBytes / tensorBytes;
  const size_t floats = tensorBytes / sizeof(float);
  const std::string raw(floats * sizeof(float), '\x3f');
  for (size_t i = 0; i < count; ++i) {
    const std::string name = "weight_" + std::to_string(i);
    onnx::TensorProto *t = g->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::FLOAT);
    t->add_dims(int64_t(floats));
    t->set_raw_data(raw);
    onnx::ValueInfoProto *out = g->add_output();
    out->set_name(name);
    auto *tt = out->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(onnx::TensorProto::FLOAT);
    tt->mutable_shape()->add_dim()->set_dim_value(int64_t(floats));
  }
  std::string bytes;
  m.SerializeToString(&bytes);
  return bytes;
}

/// Arguments: megabytes of weights (in eighths of a megabyte), bytes per
/// tensor.
void BM_LoadModel(benchmark::State &state) {
  const size_t total = size_t(state.range(0)) << 17;
  const size_t tensorBytes = size_t(state.range(1));
  const std::string bytes = buildModel(total, tensorBytes);
  for (auto _ : state) {
    Module M;
    Function *F = M.createFunction("main");
    Error err = Error::empty();
    ONNXModelLoader loader("model.onnx", {}, {}, *F, &err, false, nullptr,
                           false, false, nullptr, &bytes);
    if (ERR_TO_BOOL(std::move(err))) {
      state.SkipWithError("the model did not load");
      break;
    }
    benchmark::DoNotOptimize(F);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
  state.counters["tensors"] = double(total / tensorBytes);
}

// 12.5, 25 and 50 MB, in a few large tensors and in many small ones.
BENCHMARK(BM_LoadModel)
    ->ArgsProduct({{100, 200, 400}, {1 << 22, 1 << 14, 1 << 12}})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
