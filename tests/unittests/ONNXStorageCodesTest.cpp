// Loading into a module that already holds the model's storage: every
// mismatch between the model and that storage is refused with its message
// and without an error code.

#include "ONNXTestModel.h"

#include "gtest/gtest.h"

#include <functional>
#include <string>

using namespace tarq;
using namespace tarq::onnx_test;

namespace {

struct StorageCase {
  const char *why;
  /// Fills the module before the load.
  std::function<void(Module &)> prepare;
  /// The message, or its start when \p prefixOnly.
  std::string message;
  bool prefixOnly;
};

TEST(ONNXExistingStorage, EveryMismatchIsRefusedWithoutACode) {
  // The model: the initializer w [2, 2] and y = Relu(w).
  const StorageCase cases[] = {
      {"the initializer's constant is missing", [](Module &) {},
       "Storage did not exist in Module: w", false},
      {"the constant has another shape",
       [](Module &M) { M.createConstant(ElemKind::FloatTy, {4}, "w"); },
       "Incorrect type for existing  ", true},
      {"the constant has another layout",
       [](Module &M) {
         M.createConstant(ElemKind::FloatTy, {2, 2}, "w", "NC");
       },
       "Incorrect layout for existing Storage w", false},
      {"the output's placeholder is trainable",
       [](Module &M) {
         M.createConstant(ElemKind::FloatTy, {2, 2}, "w");
         M.createPlaceholder(ElemKind::FloatTy, {2, 2}, "y",
                             /* isTrainable */ true);
       },
       "Incorrect trainability for existing Storage y", false},
      {"the output's placeholder has another shape",
       [](Module &M) {
         M.createConstant(ElemKind::FloatTy, {2, 2}, "w");
         M.createPlaceholder(ElemKind::FloatTy, {4}, "y", false);
       },
       "Incorrect type for existing  ", true},
  };
  for (const StorageCase &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    m.weight("w", {2, 2});
    m.node(makeOp("Relu", {"w"}, {"y"}, "relu"));
    m.output(valueInfo("y", {2, 2}));
    c.prepare(m.mod);
    std::string bytes;
    ASSERT_TRUE(m.model.SerializeToString(&bytes));
    Error err = Error::empty();
    ONNXModelLoader loader("model.onnx", {}, {}, *m.F, &err, false, nullptr,
                           /* disableConstFoldInLoader */ true,
                           /* loadIntoExistingModule */ true, nullptr, &bytes);
    Outcome o = outcomeOf(std::move(err));
    if (c.prefixOnly) {
      EXPECT_EQ(o.message.rfind(c.message, 0), 0u) << o.message;
    } else {
      EXPECT_EQ(o.message, c.message);
    }
    EXPECT_EQ(o.code, ErrorCode::UNKNOWN) << o.message;
  }
}

/// The same model over storage that matches loads.
TEST(ONNXExistingStorage, MatchingStorageLoads) {
  TestModel m;
  m.weight("w", {2, 2});
  m.node(makeOp("Relu", {"w"}, {"y"}, "relu"));
  m.output(valueInfo("y", {2, 2}));
  Constant *w = m.mod.createConstant(ElemKind::FloatTy, {2, 2}, "w");
  Placeholder *y = m.mod.createPlaceholder(ElemKind::FloatTy, {2, 2}, "y",
                                           false);
  std::string bytes;
  ASSERT_TRUE(m.model.SerializeToString(&bytes));
  Error err = Error::empty();
  ONNXModelLoader loader("model.onnx", {}, {}, *m.F, &err, false, nullptr,
                         true, true, nullptr, &bytes);
  ASSERT_EQ(messageOf(std::move(err)), "success");
  auto out = loader.getOutputByName("y");
  ASSERT_TRUE(bool(out));
  EXPECT_EQ(*out, y);
  EXPECT_EQ(loader.getConstantByNameOrNull("w"), w);
}

} // namespace
