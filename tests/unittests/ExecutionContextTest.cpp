/*
 * Pins down ownership in an ExecutionContext: bindings given to the constructor can be moved out
 * again, and tensors handed to it die with it without freeing memory they only view.
 */
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "gtest/gtest.h"

using namespace tarq;

namespace {

TEST(ExecutionContext, TakesOverGivenBindings) {
  Module mod;
  auto *ph = mod.createPlaceholder(ElemKind::FloatTy, {2}, "in", false);
  auto bindings = std::make_unique<PlaceholderBindings>();
  Tensor *t = bindings->allocate(ph);
  PlaceholderBindings *raw = bindings.get();
  ExecutionContext context(std::move(bindings));
  EXPECT_EQ(context.getPlaceholderBindings(), raw);
  EXPECT_EQ(context.getPlaceholderBindings()->get(ph), t);

  // Moving the bindings out leaves a non-null set without ph behind, so the context stays usable
  // while the caller owns the original.
  auto taken = context.movePlaceholderBindings();
  EXPECT_EQ(taken.get(), raw);
  ASSERT_NE(context.getPlaceholderBindings(), nullptr);
  EXPECT_EQ(context.getPlaceholderBindings()->get(ph), nullptr);
}

TEST(ExecutionContext, UnownedTensorsKeepTheirBuffers) {
  std::vector<float> buffer = {1, 2, 3, 4};
  Type ty(ElemKind::FloatTy, {4});
  {
    ExecutionContext context;
    EXPECT_EQ(context.getTraceContext(), nullptr);
    EXPECT_EQ(context.getDeviceBindings(), nullptr);
    // Tensor 7 only views buffer, while tensor 8 has memory of its own.
    context.addOwnedTensor(
        7, std::make_unique<Tensor>(buffer.data(), ty));
    context.addOwnedTensor(8, std::make_unique<Tensor>(ty));
    ASSERT_EQ(context.getOwnedTensors().size(), 2u);
    EXPECT_EQ(context.getOwnedTensors()[0].first, 7u);
  }
  // The view's memory is still ours and intact.
  EXPECT_EQ(buffer[3], 4.0f);
}

} // namespace
