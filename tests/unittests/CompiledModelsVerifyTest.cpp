// Models compiled for the interpreter and the CPU backend verify after
// optimization, and the ONNX writer's record of an optimized function reads
// back: one ONNX model per case, built here with the ONNX message classes
// in the form an exporter writes it.

#include "tarq/Backend/Backend.h"
#include "tarq/Backends/Backends.h"
#include "tarq/Exporter/ONNXModelWriter.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Importer/ONNXModelLoader.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"

#include "gtest/gtest.h"

#include <onnx/onnx_pb.h>

#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using namespace tarq;

namespace {

onnx::ValueInfoProto floatValue(const std::string &name,
                                const std::vector<int64_t> &dims) {
  onnx::ValueInfoProto vi;
  vi.set_name(name);
  auto *tt = vi.mutable_type()->mutable_tensor_type();
  tt->set_elem_type(onnx::TensorProto::FLOAT);
  for (int64_t d : dims) {
    tt->mutable_shape()->add_dim()->set_dim_value(d);
  }
  return vi;
}

/// A float initializer of \p dims with values drawn from \p seed.
void addWeights(onnx::GraphProto &g, const std::string &name,
                const std::vector<int64_t> &dims, unsigned seed) {
  onnx::TensorProto *t = g.add_initializer();
  t->set_name(name);
  t->set_data_type(onnx::TensorProto::FLOAT);
  int64_t n = 1;
  for (int64_t d : dims) {
    t->add_dims(d);
    n *= d;
  }
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (int64_t i = 0; i < n; ++i) {
    t->add_float_data(dist(gen));
  }
}

onnx::NodeProto *addNode(onnx::GraphProto &g, const std::string &op,
                         std::vector<std::string> inputs,
                         std::vector<std::string> outputs) {
  onnx::NodeProto *n = g.add_node();
  n->set_op_type(op);
  n->set_name(outputs.front());
  for (const auto &in : inputs) {
    n->add_input(in);
  }
  for (const auto &out : outputs) {
    n->add_output(out);
  }
  return n;
}

void addInts(onnx::NodeProto *n, const std::string &name,
             std::vector<int64_t> values) {
  onnx::AttributeProto *a = n->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INTS);
  for (int64_t v : values) {
    a->add_ints(v);
  }
}

void addInt(onnx::NodeProto *n, const std::string &name, int64_t value) {
  onnx::AttributeProto *a = n->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(value);
}

/// A model of opset 13 with the float input "x" of \p dims.
onnx::ModelProto modelOver(const std::vector<int64_t> &dims) {
  onnx::ModelProto m;
  m.set_ir_version(7);
  m.add_opset_import()->set_version(13);
  onnx::GraphProto &g = *m.mutable_graph();
  g.set_name("torch_jit");
  *g.add_input() = floatValue("x", dims);
  return m;
}

/// A 3x3 convolution or transposed convolution of "x" (3 channels) with
/// padding 1, as \p out.
void addConv(onnx::GraphProto &g, const std::string &op,
             const std::string &out, unsigned seed) {
  addWeights(g, out + ".weight", {3, 3, 3, 3}, seed);
  addWeights(g, out + ".bias", {3}, seed + 1);
  onnx::NodeProto *n =
      addNode(g, op, {"x", out + ".weight", out + ".bias"}, {out});
  addInts(n, "dilations", {1, 1});
  addInt(n, "group", 1);
  addInts(n, "kernel_shape", {3, 3});
  addInts(n, "pads", {1, 1, 1, 1});
  addInts(n, "strides", {1, 1});
}

/// Gathers columns 3 and 1 (axis 3) of \p in and swaps axes 1 and 2, as
/// PyTorch exports torch.index_select(y, 3, idx).transpose(1, 2).
void addGatherThenTranspose(onnx::GraphProto &g, const std::string &in) {
  onnx::TensorProto *idx = g.add_initializer();
  idx->set_name("idx");
  idx->set_data_type(onnx::TensorProto::INT64);
  idx->add_dims(2);
  idx->add_int64_data(3);
  idx->add_int64_data(1);
  addInt(addNode(g, "Gather", {in, "idx"}, {"gathered"}), "axis", 3);
  addInts(addNode(g, "Transpose", {"gathered"}, {"out"}), "perm",
          {0, 2, 1, 3});
  *g.add_output() = floatValue("out", {1, 4, 3, 2});
}

/// y = conv(x) + deconv(x) + avgpool(x), then the gather and transpose.
onnx::ModelProto gatherOfThreeBranches() {
  onnx::ModelProto m = modelOver({1, 3, 4, 5});
  onnx::GraphProto &g = *m.mutable_graph();
  addConv(g, "Conv", "conv", 1);
  addConv(g, "ConvTranspose", "deconv", 3);
  addNode(g, "Add", {"conv", "deconv"}, {"sum1"});
  onnx::NodeProto *pool = addNode(g, "AveragePool", {"x"}, {"pool"});
  addInt(pool, "ceil_mode", 0);
  addInts(pool, "kernel_shape", {3, 3});
  addInts(pool, "pads", {1, 1, 1, 1});
  addInts(pool, "strides", {1, 1});
  addNode(g, "Add", {"sum1", "pool"}, {"sum2"});
  addGatherThenTranspose(g, "sum2");
  return m;
}

/// relu(conv(x)), then the gather and transpose.
onnx::ModelProto gatherOfConvRelu() {
  onnx::ModelProto m = modelOver({1, 3, 4, 5});
  onnx::GraphProto &g = *m.mutable_graph();
  addConv(g, "Conv", "conv", 5);
  addNode(g, "Relu", {"conv"}, {"relu"});
  addGatherThenTranspose(g, "relu");
  return m;
}

/// concat(conv(x), conv2(x)) along the channels, then the gather and
/// transpose.
onnx::ModelProto gatherOfConcatOfConvs() {
  onnx::ModelProto m = modelOver({1, 3, 4, 5});
  onnx::GraphProto &g = *m.mutable_graph();
  addConv(g, "Conv", "conv", 7);
  addConv(g, "Conv", "conv2", 9);
  addInt(addNode(g, "Concat", {"conv", "conv2"}, {"cat"}), "axis", 1);
  addGatherThenTranspose(g, "cat");
  m.mutable_graph()->mutable_output(0)->CopyFrom(
      floatValue("out", {1, 4, 6, 2}));
  return m;
}

struct Case {
  const char *name;
  std::function<onnx::ModelProto()> model;
};

const Case cases[] = {
    {"GatherOfThreeBranchesThenTranspose", gatherOfThreeBranches},
    {"GatherOfConvRelu", gatherOfConvRelu},
    {"GatherOfConcatOfConvs", gatherOfConcatOfConvs},
};

struct Param {
  Case c;
  const char *backend;
};

std::vector<Param> params() {
  std::vector<Param> ps;
  for (const Case &c : cases) {
    for (const char *b : {"Interpreter", "CPU"}) {
      ps.push_back({c, b});
    }
  }
  return ps;
}

void PrintTo(const Param &p, std::ostream *os) {
  *os << p.c.name << " on " << p.backend;
}

class OptimizedModels : public ::testing::TestWithParam<Param> {};

TEST_P(OptimizedModels, VerifyAndReadBackWhenWritten) {
  const Param &p = GetParam();
  const std::string bytes = p.c.model().SerializeAsString();
  Module M;
  Function *F = M.createFunction("f");
  Error err = Error::empty();
  ONNXModelLoader loader("model.onnx", {}, {}, *F, &err, false, nullptr,
                         false, false, nullptr, &bytes);
  ASSERT_FALSE(ERR_TO_BOOL(std::move(err)));
  ASSERT_TRUE(F->verify());
  std::unique_ptr<Backend> B(createBackend(p.backend));
  ASSERT_TRUE(B);
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(optimizeFunction(F, *B, cctx)));
  EXPECT_TRUE(F->verify()) << F->toString();

  // What a user of the optimized function writes must read back.
  std::string written;
  Error werr = Error::empty();
  ONNXModelWriter writer("", *F, 7, 13, &werr, false, false,
                         /* useTarqCustomOps */ true, true, {},
                         ConstantFoldingRecordMap(), {}, &written);
  ASSERT_FALSE(ERR_TO_BOOL(std::move(werr)));
  Module M2;
  Function *G = M2.createFunction("g");
  Error rerr = Error::empty();
  ONNXModelLoader reader("written.onnx", {}, {}, *G, &rerr, false, nullptr,
                         true, false, nullptr, &written);
  EXPECT_FALSE(ERR_TO_BOOL(std::move(rerr)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptimizedModels, ::testing::ValuesIn(params()),
    [](const ::testing::TestParamInfo<Param> &info) {
      return std::string(info.param.c.name) + "_" + info.param.backend;
    });

/// The test programs turn on the pipeline's own check of what it made: a
/// function that does not verify after optimization is refused then, and
/// compiles without it, as the backends' check leaves layouts out.
TEST(OptimizedModelsCheck, AFunctionThatDoesNotVerifyIsRefused) {
  for (const char *backend : {"Interpreter", "CPU"}) {
    for (bool check : {true, false}) {
      SCOPED_TRACE(std::string(backend) + (check ? " checked" : ""));
      Module M;
      Function *F = M.createFunction("f");
      // Channels-first data labelled so, into an NHWC pool.
      Placeholder *x = M.createPlaceholder(ElemKind::FloatTy, {1, 4, 4, 3},
                                           "x", false, "NCHW");
      F->createSave("out", F->createAvgPool("pool", x, 2, 1, 0, NHWC, false));
      std::unique_ptr<Backend> B(createBackend(backend));
      ASSERT_TRUE(B);
      CompilationContext cctx;
      setVerifyOptimizedFunctions(check);
      Error err = optimizeFunction(F, *B, cctx);
      setVerifyOptimizedFunctions(true);
      EXPECT_EQ(ERR_TO_BOOL(std::move(err)), check);
    }
  }
}

} // namespace
