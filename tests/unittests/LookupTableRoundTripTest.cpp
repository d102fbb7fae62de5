// Lookup tables written by the ONNX writer in standard-operator mode: one
// operator of the kind's name whose "shape" is the result's dimensions and
// whose "values" are the table's entries, each in its own width. Read back
// as written (with the record the writer adds to the system's operators)
// and from "shape" and "values" alone, an integer table computes on the
// interpreter and on the CPU backend what the original computes: the
// table's entry for every input code.

#include "tarq/Backend/Backend.h"
#include "tarq/Backends/Backends.h"
#include "tarq/Exporter/ONNXModelWriter.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Importer/ONNXModelLoader.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/ConstantFolding.h"

#include <onnx/onnx_pb.h>

#include "gtest/gtest.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace tarq;

namespace {

/// \p F written in standard-operator mode at opset 13, or the error.
Expected<std::string> writeStandard(Function &F) {
  std::string out;
  Error err = Error::empty();
  ONNXModelWriter writer("", F, 7, 13, &err, /* textMode */ false,
                         /* zipMode */ false, /* useTarqCustomOps */ false,
                         /* includeConstantData */ true, {},
                         ConstantFoldingRecordMap(), {}, &out);
  RETURN_IF_ERR(std::move(err));
  return out;
}

/// The model in \p bytes loaded into \p F.
Error load(const std::string &bytes, Function &F) {
  Error err = Error::empty();
  ONNXModelLoader reader("written.onnx", {}, {}, F, &err, false, nullptr,
                         /* disableConstFoldInLoader */ true, false, nullptr,
                         &bytes);
  return err;
}

/// The only operator of \p model of type \p opType.
const onnx::NodeProto *onlyNode(const onnx::ModelProto &model,
                                const std::string &opType) {
  const onnx::NodeProto *found = nullptr;
  for (const onnx::NodeProto &op : model.graph().node()) {
    if (op.op_type() == opType) {
      EXPECT_EQ(found, nullptr) << "two " << opType << " operators";
      found = &op;
    }
  }
  return found;
}

template <typename N> N *onlyNodeOf(Function &F) {
  N *found = nullptr;
  for (Node &node : F.getNodes()) {
    if (auto *n = llvm::dyn_cast<N>(&node)) {
      EXPECT_EQ(found, nullptr);
      found = n;
    }
  }
  return found;
}

/// The entries of \p T, each a signed integer of its element's width.
std::vector<int64_t> entriesOf(const Tensor &T) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < T.size(); ++i) {
    if (T.getElementType() == ElemKind::Int8QTy) {
      out.push_back(T.getHandle<int8_t>().raw(i));
    } else {
      out.push_back(T.getHandle<int16_t>().raw(i));
    }
  }
  return out;
}

/// "shape" then "values", of the types INTS, are the operator's first
/// attributes, and hold \p dims and \p entries.
void expectShapeAndValues(const onnx::NodeProto &op,
                          llvm::ArrayRef<dim_t> dims,
                          const std::vector<int64_t> &entries) {
  ASSERT_GE(op.attribute_size(), 2);
  const onnx::AttributeProto &shape = op.attribute(0);
  const onnx::AttributeProto &values = op.attribute(1);
  EXPECT_EQ(shape.name(), "shape");
  EXPECT_EQ(shape.type(), onnx::AttributeProto::INTS);
  EXPECT_EQ(std::vector<int64_t>(shape.ints().begin(), shape.ints().end()),
            std::vector<int64_t>(dims.begin(), dims.end()));
  EXPECT_EQ(values.name(), "values");
  EXPECT_EQ(values.type(), onnx::AttributeProto::INTS);
  EXPECT_EQ(std::vector<int64_t>(values.ints().begin(), values.ints().end()),
            entries);
}

struct IntTableCase {
  const char *name;
  /// The input type and the result type.
  const char *inType, *outType;
  /// Builds the table over \p in into \p outTy.
  std::function<IntLookupTableNode *(Function &F, NodeValue in, TypeRef outTy)>
      build;
};

/// Every 16-bit value once, so that none is cut to its low byte unseen.
std::vector<int16_t> sixteenBitTable() {
  std::vector<int16_t> v(65536);
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = int16_t(uint16_t((i * 40503u) & 0xFFFFu));
  }
  return v;
}

const IntTableCase intTableCases[] = {
    {"Int8Tanh", "i8[S:0.05 O:-3]<16 x 16>", "i8[S:0.0078125 O:0]<16 x 16>",
     [](Function &F, NodeValue in, TypeRef outTy) {
       return F.createIntTanh("tanh", in, outTy);
     }},
    {"Int16TableOfEveryValue", "i16[S:0.01 O:5]<256 x 256>",
     "i16[S:0.5 O:-7]<256 x 256>",
     [](Function &F, NodeValue in, TypeRef outTy) {
       const std::vector<int16_t> table = sixteenBitTable();
       return F.createIntLookupTable<int16_t>("lut", in, table, outTy);
     }},
};

/// Every code of the input's kind, in order from the lowest.
void fillEveryCode(Tensor &T) {
  for (size_t i = 0; i < T.size(); ++i) {
    if (T.getElementType() == ElemKind::Int8QTy) {
      T.getHandle<int8_t>().raw(i) = int8_t(int(i) - 128);
    } else {
      T.getHandle<int16_t>().raw(i) = int16_t(int(i) - 32768);
    }
  }
}

/// \p F run on \p backend with every code as its input \p in; the result
/// saved to \p out.
std::vector<int64_t> runEveryCode(const char *backend, Function &F,
                                  Placeholder *in, Placeholder *out) {
  std::unique_ptr<Backend> B(createBackend(backend));
  EXPECT_TRUE(B) << backend;
  if (!B) {
    return {};
  }
  Function *G = F.clone(F.getName().str() + "_" + backend);
  PlaceholderBindings bindings;
  fillEveryCode(*bindings.allocate(in));
  bindings.allocate(out);
  CompilationContext cctx;
  Error err = executeConstantFunction(*B, *G, bindings, cctx);
  EXPECT_FALSE(ERR_TO_BOOL(std::move(err))) << backend;
  return entriesOf(*bindings.get(out));
}

/// The record of the system's operators dropped: only "shape" and
/// "values" are left to read the table from.
std::string withShapeAndValuesOnly(const std::string &bytes) {
  onnx::ModelProto model;
  EXPECT_TRUE(model.ParseFromString(bytes));
  for (onnx::NodeProto &op : *model.mutable_graph()->mutable_node()) {
    if (op.op_type() != "IntLookupTable") {
      continue;
    }
    google::protobuf::RepeatedPtrField<onnx::AttributeProto> kept;
    for (const onnx::AttributeProto &a : op.attribute()) {
      if (a.name() == "shape" || a.name() == "values") {
        *kept.Add() = a;
      }
    }
    op.mutable_attribute()->Swap(&kept);
  }
  return model.SerializeAsString();
}

class IntLookupTableRoundTrip : public ::testing::TestWithParam<IntTableCase> {
};

TEST_P(IntLookupTableRoundTrip, ReadsBackAndComputesTheTableOnBothBackends) {
  const IntTableCase &c = GetParam();
  Module M;
  Function *F = M.createFunction("main");
  Placeholder *in = M.createPlaceholder(
      M.uniqueType(EXIT_ON_ERR(Type::fromString(c.inType))), "in", false);
  TypeRef outTy = M.uniqueType(EXIT_ON_ERR(Type::fromString(c.outType)));
  IntLookupTableNode *table = c.build(*F, in, outTy);
  SaveNode *save = F->createSave("out", table);
  ASSERT_TRUE(F->verify());
  const Constant *mapping =
      llvm::cast<Constant>(table->getMapping().getNode());
  const std::vector<int64_t> entries = entriesOf(mapping->getPayload());

  // The table's entry for each code: the result that every run must give.
  const std::vector<int64_t> expected(entries.begin(), entries.end());
  for (const char *backend : {"Interpreter", "CPU"}) {
    EXPECT_EQ(runEveryCode(backend, *F, in, save->getPlaceholder()), expected)
        << "the original on " << backend;
  }

  auto bytes = writeStandard(*F);
  ASSERT_TRUE(bool(bytes)) << ERR_TO_STRING(bytes.takeError(), false);
  onnx::ModelProto model;
  ASSERT_TRUE(model.ParseFromString(*bytes));
  const onnx::NodeProto *op = onlyNode(model, "IntLookupTable");
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(op->input_size(), 2);
  EXPECT_EQ(op->input(0), "in");
  EXPECT_EQ(op->input(1), mapping->getName().str());
  expectShapeAndValues(*op, outTy->dims(), entries);

  for (bool valuesAlone : {false, true}) {
    SCOPED_TRACE(valuesAlone ? "read from shape and values alone"
                             : "read as written");
    Module M2;
    Function *G = M2.createFunction("main");
    Error err = load(valuesAlone ? withShapeAndValuesOnly(*bytes) : *bytes, *G);
    ASSERT_FALSE(ERR_TO_BOOL(std::move(err)));
    auto *loaded = onlyNodeOf<IntLookupTableNode>(*G);
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(loaded->getResult().getType()->isEqual(*outTy))
        << loaded->getResult().getType()->toString();
    auto *loadedMapping =
        llvm::dyn_cast<Constant>(loaded->getMapping().getNode());
    ASSERT_NE(loadedMapping, nullptr);
    EXPECT_EQ(entriesOf(loadedMapping->getPayload()), entries);
    Placeholder *in2 = M2.getPlaceholderByNameSlow("in");
    Placeholder *out2 = M2.getPlaceholderByNameSlow("out");
    ASSERT_TRUE(in2 && out2);
    for (const char *backend : {"Interpreter", "CPU"}) {
      EXPECT_EQ(runEveryCode(backend, *G, in2, out2), expected)
          << "read back, on " << backend;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, IntLookupTableRoundTrip,
                         ::testing::ValuesIn(intTableCases),
                         [](const ::testing::TestParamInfo<IntTableCase> &i) {
                           return std::string(i.param.name);
                         });

/// A backend's table lookup keeps its operator, its arguments and its
/// tables; "values" holds the table's entries as written.
TEST(LookupTableRoundTrip, ReadsBackAsTheSameNode) {
  Module M;
  Function *F = M.createFunction("main");
  Placeholder *in = M.createPlaceholder(
      M.uniqueType(ElemKind::Int8QTy, {2, 3}, 0.1f, 2), "in", false);
  Constant *table = M.createConstant(
      M.uniqueType(ElemKind::Int16QTy, {4}, 0.25f, -1), "table");
  Constant *tableIdx = M.createConstant(ElemKind::Int32ITy, {3}, "tableIdx");
  const int16_t tableValues[] = {-32768, -2, 300, 32767};
  for (size_t i = 0; i < 4; ++i) {
    table->getPayloadMutable().getHandle<int16_t>().raw(i) = tableValues[i];
  }
  for (size_t i = 0; i < 3; ++i) {
    tableIdx->getPayloadMutable().getHandle<int32_t>().raw(i) = int32_t(i);
  }
  TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {2, 3}, 0.2f, -4);
  LookupTableNode *lut = F->createLookupTable(
      "lut", in, LUTOperator::TANH, {0.5f, -2.0f}, table, tableIdx, outTy);
  F->createSave("out", lut);

  auto bytes = writeStandard(*F);
  ASSERT_TRUE(bool(bytes)) << ERR_TO_STRING(bytes.takeError(), false);
  onnx::ModelProto model;
  ASSERT_TRUE(model.ParseFromString(*bytes));
  const onnx::NodeProto *op = onlyNode(model, "LookupTable");
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(op->input_size(), 3);
  expectShapeAndValues(*op, {2, 3}, {-32768, -2, 300, 32767});

  Module M2;
  Function *G = M2.createFunction("main");
  Error err = load(*bytes, *G);
  ASSERT_FALSE(ERR_TO_BOOL(std::move(err)));
  auto *loaded = onlyNodeOf<LookupTableNode>(*G);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getOperator(), LUTOperator::TANH);
  EXPECT_EQ(loaded->getOperatorArgs().vec(), std::vector<float>({0.5f, -2.0f}));
  EXPECT_TRUE(loaded->getResult().getType()->isEqual(*outTy));
  auto *loadedTable = llvm::dyn_cast<Constant>(loaded->getTable().getNode());
  ASSERT_NE(loadedTable, nullptr);
  EXPECT_TRUE(loadedTable->getPayload().isBitwiseEqualImpl(table->getPayload(),
                                                           true));
  auto *loadedIdx = llvm::dyn_cast<Constant>(loaded->getTableIdx().getNode());
  ASSERT_NE(loadedIdx, nullptr);
  EXPECT_TRUE(loadedIdx->getPayload().isBitwiseEqualImpl(
      tableIdx->getPayload(), true));
}

/// A table that no Constant holds cannot be written as "values".
TEST(LookupTableRoundTrip, ATableThatIsNoConstantIsRefused) {
  const struct {
    const char *why;
    std::function<void(Module &, Function &)> build;
  } cases[] = {
      {"an integer table read from a placeholder",
       [](Module &M, Function &F) {
         Placeholder *in = M.createPlaceholder(
             M.uniqueType(ElemKind::Int8QTy, {4}, 0.1f, 0), "in", false);
         Placeholder *mapping = M.createPlaceholder(
             M.uniqueType(ElemKind::Int8QTy, {256}, 0.1f, 0), "mapping",
             false);
         TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {4}, 0.1f, 0);
         F.createSave("out", F.addNode(new IntLookupTableNode(
                                 "lut", outTy, in, mapping)));
       }},
      {"a backend's table that another node computes",
       [](Module &M, Function &F) {
         Placeholder *in = M.createPlaceholder(
             M.uniqueType(ElemKind::Int8QTy, {4}, 0.1f, 0), "in", false);
         Placeholder *t = M.createPlaceholder(
             M.uniqueType(ElemKind::Int8QTy, {4}, 0.1f, 0), "t", false);
         Constant *idx = M.createConstant(ElemKind::Int32ITy, {1}, "idx");
         idx->getPayloadMutable().zero();
         F.createSave("out",
                      F.createLookupTable("lut", in, LUTOperator::NONE, {},
                                          F.createRELU("relu", t), idx,
                                          in->getOutput().getType()));
       }},
  };
  for (const auto &c : cases) {
    Module M;
    Function *F = M.createFunction("main");
    c.build(M, *F);
    auto bytes = writeStandard(*F);
    ASSERT_FALSE(bool(bytes)) << c.why;
    const std::string message =
        takeErrorValue(bytes.takeError())->getMessage();
    EXPECT_EQ(message, "Mapping must be a constant type.") << c.why;
  }
}

} // namespace
