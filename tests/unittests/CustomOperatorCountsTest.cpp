// How the custom-operator reader matches an operator's input and output
// names with its kind: inputs beyond the kind's are not read, results
// without an output name stay unregistered, and fewer inputs or more
// output names than the kind has are refused. A later operator that names
// an unregistered result fails with the lookup's error.

#include "ONNXWriterTestSupport.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <functional>
#include <limits>

using namespace tarq;
using namespace tarq::writer_test;

namespace {

onnx::NodeProto *nodeOfType(onnx::ModelProto &m, const std::string &opType) {
  for (auto &n : *m.mutable_graph()->mutable_node()) {
    if (n.op_type() == opType) {
      return &n;
    }
  }
  return nullptr;
}

void removeNodeNamed(onnx::ModelProto &m, const std::string &name) {
  auto *nodes = m.mutable_graph()->mutable_node();
  for (int i = 0; i < nodes->size(); ++i) {
    if (nodes->Get(i).name() == name) {
      nodes->DeleteSubrange(i, 1);
      return;
    }
  }
}

using Builder = std::function<void(Module &, Function &)>;

/// A 2x2 max pool of stride 2 over x [1, 4, 4, 1]; its Result is saved as
/// "out", and its Argmax as "idx" when \p saveArgmax.
Builder maxPool(bool saveArgmax) {
  return [saveArgmax](Module &M, Function &F) {
    auto *x = M.createPlaceholder(ElemKind::FloatTy, {1, 4, 4, 1}, "x", false);
    auto *pool = F.createMaxPool("pool", x, 2, 2, 0, ElemKind::Int64ITy, NHWC);
    F.createSave("out", pool->getResult());
    if (saveArgmax) {
      F.createSave("idx", pool->getArgmax());
    }
  };
}

/// The smallest of x [3, 4] along axis 1, saved as "out", and the Relu of
/// y [3, 4], saved as "y_out", so that y is a value of the model.
const Builder argMin = [](Module &M, Function &F) {
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {3, 4}, "x", false);
  auto *y = M.createPlaceholder(ElemKind::FloatTy, {3, 4}, "y", false);
  F.createSave("out",
               F.createArgMin("argmin", x, 1, false, ElemKind::Int64ITy));
  F.createSave("y_out", F.createRelu("relu", y));
};

const Builder topK = [](Module &M, Function &F) {
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {2, 5}, "x", false);
  F.createSave("out", F.createTopK("topk", x, 2)->getValues());
};

const Builder conv = [](Module &M, Function &F) {
  auto *c = F.createConv(
      "conv", M.createPlaceholder(ElemKind::FloatTy, {1, 4, 4, 2}, "x", false),
      M.createPlaceholder(ElemKind::FloatTy, {3, 2, 2, 2}, "w", false),
      M.createPlaceholder(ElemKind::FloatTy, {3}, "b", false),
      M.uniqueType(ElemKind::FloatTy, {1, 3, 3, 3}), {2, 2}, {1, 1},
      {0, 0, 0, 0}, 1, {1, 1}, NHWC);
  F.createSave("out", c);
};

const Builder concat = [](Module &M, Function &F) {
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {2}, "x", false);
  auto *y = M.createPlaceholder(ElemKind::FloatTy, {3}, "y", false);
  F.createSave("out", F.createConcat("cat", {x, y}, 0));
};

/// The model of \p build in custom-operator mode, with \p change applied.
Expected<std::string>
changedModel(const Builder &build,
             const std::function<void(onnx::ModelProto &)> &change) {
  Module M;
  Function *F = M.createFunction("f");
  build(M, *F);
  std::string bytes;
  ASSIGN_VALUE_OR_RETURN_ERR(bytes, writeCustom(*F));
  onnx::ModelProto model = parseModel(bytes);
  change(model);
  std::string changed;
  RETURN_ERR_IF_NOT(model.SerializeToString(&changed), "cannot serialize");
  return changed;
}

/// A loaded model with the loader that read it.
struct LoadedWithLoader {
  Module M;
  Function *F = M.createFunction("f");
  Error err = Error::empty();
  std::unique_ptr<ONNXModelLoader> loader;

  explicit LoadedWithLoader(const std::string &bytes) {
    loader = std::make_unique<ONNXModelLoader>(
        "model.onnx", llvm::ArrayRef<const char *>(), llvm::ArrayRef<TypeRef>(),
        *F, &err, /* zipMode */ false,
        /* perNodeOpts */ nullptr, /* disableConstFoldInLoader */ true,
        /* loadIntoExistingModule */ false, nullptr, &bytes);
  }
};

/// What an operator's names register, and what the load says.
struct CountCase {
  const char *why;
  Builder build;
  const char *opType;
  std::function<void(onnx::NodeProto *)> change;
  /// A text of the error; empty when the model loads.
  const char *error;
  /// Names and the result of the operator's node each must be registered
  /// as; -1 for a name that must stay unregistered.
  std::vector<std::pair<const char *, int>> names;
};

const CountCase countCases[] = {
    {"a max pool with one output name registers its Result only",
     maxPool(false),
     "Tarq_MaxPool",
     [](onnx::NodeProto *n) { n->mutable_output()->RemoveLast(); },
     "",
     {{"pool", 0}, {"pool:1", -1}}},
    {"a max pool without output names registers nothing",
     maxPool(false),
     "Tarq_MaxPool",
     [](onnx::NodeProto *n) { n->clear_output(); },
     // The save of the Result now names nothing.
     "No node under name pool",
     {}},
    {"an arg-min reads its first input and ignores two more",
     argMin,
     "Tarq_ArgMin",
     [](onnx::NodeProto *n) {
       n->add_input("y");
       n->add_input("nowhere");
     },
     "",
     {{"argmin", 0}}},
    {"a convolution ignores a fourth input that names nothing",
     conv,
     "Tarq_Convolution",
     [](onnx::NodeProto *n) { n->add_input("nowhere"); },
     "",
     {{"conv", 0}}},
    {"a kind whose inputs are a list ignores input names",
     concat,
     "Tarq_Concat",
     [](onnx::NodeProto *n) { n->add_input("nowhere"); },
     "",
     {{"cat", 0}}},
    {"a top-k with its values only leaves the indices unregistered",
     topK,
     "Tarq_TopK",
     [](onnx::NodeProto *n) { n->mutable_output()->RemoveLast(); },
     "",
     {{"topk", 0}, {"topk:1", -1}}},
    {"an arg-min without inputs is refused",
     argMin,
     "Tarq_ArgMin",
     [](onnx::NodeProto *n) { n->clear_input(); },
     "The operator has 0 inputs; its kind takes 1",
     {}},
    {"a max pool with a third output name is refused",
     maxPool(false),
     "Tarq_MaxPool",
     [](onnx::NodeProto *n) { n->add_output("extra"); },
     "The operator has 3 outputs; its kind has 2 results",
     {}},
    {"an Argmax that is saved but has no output name is an error for the "
     "save",
     maxPool(true),
     "Tarq_MaxPool",
     [](onnx::NodeProto *n) { n->mutable_output()->RemoveLast(); },
     "No node under name pool:1",
     {}},
};

void PrintTo(const CountCase &c, std::ostream *os) { *os << c.why; }

class CustomOperatorCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(CustomOperatorCounts, RegisterWhatTheNamesName) {
  const CountCase &c = GetParam();
  auto bytes = changedModel(c.build, [&](onnx::ModelProto &m) {
    onnx::NodeProto *node = nodeOfType(m, c.opType);
    ASSERT_NE(node, nullptr);
    c.change(node);
  });
  ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
  LoadedWithLoader L(*bytes);
  const std::string text = errorText(std::move(L.err));
  if (*c.error) {
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    return;
  }
  ASSERT_EQ(text, "");
  for (const auto &entry : c.names) {
    NodeValue v = L.loader->getNodeValueByNameOrNullNodeValue(entry.first);
    if (entry.second < 0) {
      EXPECT_EQ(v.getNode(), nullptr) << entry.first;
      continue;
    }
    ASSERT_NE(v.getNode(), nullptr) << entry.first;
    EXPECT_EQ(v.getNode()->getName(), entry.first);
    EXPECT_EQ(int(v.getResNo()), entry.second) << entry.first;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CustomOperatorCounts,
                         ::testing::ValuesIn(countCases));

/// Loads \p bytes and runs the function over inputs drawn with a seed;
/// the bindings hold the inputs and the outputs.
void loadAndRun(const std::string &bytes, Loaded &loaded,
                PlaceholderBindings &bindings) {
  auto l = loadFromString(bytes);
  ASSERT_TRUE(bool(l)) << errorText(l.takeError());
  loaded = std::move(*l);
  bindInputs(*loaded.M, *loaded.F, bindings, 3);
  ASSERT_FALSE(ERR_TO_BOOL(runOnInterpreter(*loaded.F, bindings)));
}

TEST(CustomOperatorCountsCompute, MaxPoolWithOneOutputNamePools) {
  auto bytes = changedModel(maxPool(false), [](onnx::ModelProto &m) {
    nodeOfType(m, "Tarq_MaxPool")->mutable_output()->RemoveLast();
  });
  ASSERT_TRUE(bool(bytes));
  Loaded loaded;
  PlaceholderBindings bindings;
  ASSERT_NO_FATAL_FAILURE(loadAndRun(*bytes, loaded, bindings));
  auto X =
      bindings.get(loaded.M->getPlaceholderByNameSlow("x"))->getHandle<float>();
  auto Y = bindings.get(loaded.M->getPlaceholderByNameSlow("out"))
               ->getHandle<float>();
  // The largest of each 2x2 window of the 4x4 plane, exactly.
  for (dim_t i = 0; i < 2; ++i) {
    for (dim_t j = 0; j < 2; ++j) {
      float best = -std::numeric_limits<float>::infinity();
      for (dim_t a = 0; a < 2; ++a) {
        for (dim_t b = 0; b < 2; ++b) {
          best = std::max(best, X.at({0, 2 * i + a, 2 * j + b, 0}));
        }
      }
      EXPECT_EQ(Y.at({0, i, j, 0}), best) << i << ", " << j;
    }
  }
}

TEST(CustomOperatorCountsCompute, ArgMinWithThreeInputsReadsTheFirst) {
  auto bytes = changedModel(argMin, [](onnx::ModelProto &m) {
    onnx::NodeProto *n = nodeOfType(m, "Tarq_ArgMin");
    n->add_input("y");
    n->add_input("nowhere");
  });
  ASSERT_TRUE(bool(bytes));
  Loaded loaded;
  PlaceholderBindings bindings;
  ASSERT_NO_FATAL_FAILURE(loadAndRun(*bytes, loaded, bindings));
  auto X =
      bindings.get(loaded.M->getPlaceholderByNameSlow("x"))->getHandle<float>();
  auto Y = bindings.get(loaded.M->getPlaceholderByNameSlow("out"))
               ->getHandle<int64_t>();
  // The position of the first smallest value of each row of x.
  for (dim_t r = 0; r < 3; ++r) {
    int64_t best = 0;
    for (dim_t k = 1; k < 4; ++k) {
      if (X.at({r, k}) < X.at({r, dim_t(best)})) {
        best = int64_t(k);
      }
    }
    EXPECT_EQ(Y.at({r}), best) << "row " << r;
  }
}

TEST(CustomOperatorCountsCompute, LaterOperatorNamingAnUnregisteredResult) {
  // A conversion of the Argmax, read by the custom-operator reader itself,
  // names the result that has no output name.
  const Builder build = [](Module &M, Function &F) {
    auto *x = M.createPlaceholder(ElemKind::FloatTy, {1, 4, 4, 1}, "x", false);
    auto *pool = F.createMaxPool("pool", x, 2, 2, 0, ElemKind::Int64ITy, NHWC);
    F.createSave("out", pool->getResult());
    F.createSave("idx", F.createConvertTo("convert", pool->getArgmax(),
                                          ElemKind::Int32ITy));
  };
  struct Case {
    const char *why;
    std::function<void(onnx::ModelProto &)> change;
    const char *error;
  } cases[] = {
      {"an operator of the encoding",
       [](onnx::ModelProto &m) {
         nodeOfType(m, "Tarq_MaxPool")->mutable_output()->RemoveLast();
       },
       "The node convert of type Tarq_ConvertTo cannot be loaded: No node "
       "under name pool:1"},
      {"a graph output",
       [](onnx::ModelProto &m) {
         nodeOfType(m, "Tarq_MaxPool")->mutable_output()->RemoveLast();
         removeNodeNamed(m, "convert");
         removeNodeNamed(m, "idx_save");
         for (auto &out : *m.mutable_graph()->mutable_output()) {
           if (out.name() == "idx") {
             out.set_name("pool:1");
           }
         }
       },
       "No node under name pool:1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    auto bytes = changedModel(build, c.change);
    ASSERT_TRUE(bool(bytes));
    auto loaded = loadFromString(*bytes);
    ASSERT_FALSE(bool(loaded));
    const std::string text = errorText(loaded.takeError());
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  }
}

} // namespace
