// The passes over quantized and converted element kinds, the constant
// modification preventer and placeholder conversion.
#include "GraphOptimizerTestUtils.h"

#include "tarq/Quantization/Base/Base.h"

#include <algorithm>

#include <cmath>
#include <cstdint>
#include <limits>

using namespace tarq;
using namespace tarq::graphopt_test;

namespace {

using ID = FunctionPassID;
using K = Kinded::Kind;
using T = GraphOptTest;

// Shorthand for a quantized type in the test's own module. The dims must be those of the node
// result that takes the type; the element kind comes last, so that the many Int8QTy rows can leave
// it out.
TypeRef qty(T &t, llvm::ArrayRef<dim_t> dims, float scale, int32_t offset,
            ElemKind k = ElemKind::Int8QTy) {
  return t.mod_.uniqueType(k, dims, scale, offset);
}

/// Add(r, r) of r = a rescale into \p own of Relu(x), which x's parameters
/// (scale 0.01, offset -10: [-1.18, 1.37]) keep; the Relu also saved where
/// \p shared.
void addOfRescaledRelu(T &t, TypeRef own, bool shared) {
  // The Relu's result type has x's parameters, so the Relu itself changes no scale and the one
  // change of grid in the graph is the rescale that follows.
  TypeRef wide = qty(t, {4}, 0.01f, -10);
  auto *x = t.qinput({4}, ElemKind::Int8QTy, 0.01f, -10, "x");
  auto *relu = t.F_->createRELU("relu", x, wide);
  if (shared) {
    // A second reader ties the Relu to its wide type: retyping the Relu for the rescale's sake
    // would change what this Save stores.
    t.save(relu, "other");
  }
  auto *r = t.F_->createRescaleQuantized("rq", relu, own);
  // r is both operands, so a rewrite has to show on the left and on the right side of the Add
  // alike.
  t.out_ = t.save(t.F_->createAdd("add", own, r, r));
}

// One row per graph: its name, the pass to run, a builder that sets t.out_ to the Save under test,
// whether the pass is to change the graph, and a check of what that Save then reads. The check is
// null where the flag says enough. Most rewrites come with a neighbouring row that breaks one of
// their conditions, so loosening a pass shows up as a false row that starts to change.
const PassCase quantizedCases[] = {
    {"QuantizeOfDequantizeOfSameTypeVanishes", ID::OptimizeQuantization,
     [](T &t) {
       auto *x = t.qinput({4}, ElemKind::Int8QTy, 0.5f, 0);
       auto *d = t.F_->createDequantize("dq", x, ElemKind::FloatTy);
       // The target is x's own type, so each code comes back as itself and the Save can read the
       // placeholder directly.
       t.out_ = t.save(t.F_->createQuantize("q", d, x->getOutput().getType()));
     },
     true, [](T &t) { EXPECT_TRUE(llvm::isa<Placeholder>(t.result())); }},
    {"QuantizeOfDequantizeOfOtherTypeRescales", ID::OptimizeQuantization,
     [](T &t) {
       auto *x = t.qinput({4}, ElemKind::Int8QTy, 0.5f, 0);
       auto *d = t.F_->createDequantize("dq", x, ElemKind::FloatTy);
       // Another type over the same real values: code 10 at scale 0.5 is 5.0, which is 5.0 / 0.25
       // + 1 = code 21 here. The pair becomes one rescale and may not vanish, because the codes
       // differ.
       t.out_ = t.save(t.F_->createQuantize("q", d, qty(t, {4}, 0.25f, 1)));
     },
     true,
     [](T &t) {
       auto *r = t.resultAs<RescaleQuantizedNode>();
       ASSERT_TRUE(r);
       EXPECT_EQ(r->getResult().getType()->getScale(), 0.25f);
     }},
    // The pair rounds onto the grid and saturates to the kind's range.
    {"DequantizeOfQuantizeBackToTheSameTypeStays", ID::OptimizeQuantization,
     [](T &t) {
       // With scale 0.5 an input of 0.3 comes back as 0.5 and an input of 100 as 63.5, the value
       // of code 127. Dropping the pair would let 0.3 and 100 through.
       auto *q = t.F_->createQuantize("q", t.input({4}), qty(t, {4}, 0.5f, 0));
       t.out_ = t.save(t.F_->createDequantize("dq", q, ElemKind::FloatTy));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<DequantizeNode>()); }},
    {"DequantizeOfQuantizeToAnotherKindStays", ID::OptimizeQuantization,
     [](T &t) {
       // The value comes back as float16: dropping the pair would change
       // the kind its users read.
       auto *q = t.F_->createQuantize("q", t.input({4}), qty(t, {4}, 0.5f, 0));
       t.out_ = t.save(t.F_->createDequantize("dq", q, ElemKind::Float16Ty));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<DequantizeNode>()); }},
    {"RescaleMergesIntoSingleUseAdd", ID::OptimizeQuantization,
     [](T &t) {
       TypeRef ty = qty(t, {4}, 0.5f, 0);
       auto *a = t.qinput({4}, ElemKind::Int8QTy, 0.5f, 0, "a");
       auto *add = t.F_->createAdd("add", ty, a, a);
       // The Add has no reader but this rescale, so the Add can compute straight into the type
       // with scale 0.25 and offset 3. The check looks for that offset on the Add itself.
       t.out_ = t.save(t.F_->createRescaleQuantized("rq", add, qty(t, {4}, 0.25f, 3)));
     },
     true,
     [](T &t) {
       auto *add = t.resultAs<AddNode>();
       ASSERT_TRUE(add);
       EXPECT_EQ(add->getResult().getType()->getOffset(), 3);
     }},
    {"RescaleOfSharedValueStays", ID::OptimizeQuantization,
     [](T &t) {
       TypeRef ty = qty(t, {4}, 0.5f, 0);
       auto *a = t.qinput({4}, ElemKind::Int8QTy, 0.5f, 0, "a");
       auto *add = t.F_->createAdd("add", ty, a, a);
       // This Save reads the Add at scale 0.5. Retyping the Add would change the saved output, so
       // the rescale has to stay a node of its own.
       t.save(add, "other");
       t.out_ = t.save(t.F_->createRescaleQuantized("rq", add, qty(t, {4}, 0.25f, 3)));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<RescaleQuantizedNode>()); }},
    {"RescaleStaysWithoutQuantParamChanges", ID::OptimizeQuantization,
     [](T &t) {
       t.cctx_.optimizationOptions.enableQuantParamChanges = false;
       auto *a = t.qinput({4}, ElemKind::Int8QTy, 0.5f, 0, "a");
       // The target equals a's own type, so this rescale alters no code; even so it is expected to
       // stay while the option is off.
       t.out_ = t.save(t.F_->createRescaleQuantized("rq", a, qty(t, {4}, 0.5f, 0)));
     },
     false, nullptr},
    {"MaxAgainstSplatBelowTheRangeGoes", ID::OptimizeQuantization,
     [](T &t) {
       TypeRef ty = qty(t, {4}, 0.1f, 0);
       auto *x = t.qinput({4}, ElemKind::Int8QTy, 0.1f, 0, "x");
       // The lowest value of the type is -128 * 0.1 = -12.8, so no x lies below the splat and the
       // Max returns x. The splat is the left operand here and the right one in the next row.
       auto *s = t.F_->createSplat("s", ty, -12.8f);
       t.out_ = t.save(t.F_->createMax("max", ty, s, x));
     },
     true, [](T &t) { EXPECT_TRUE(llvm::isa<Placeholder>(t.result())); }},
    {"MaxAgainstSplatInsideTheRangeStays", ID::OptimizeQuantization,
     [](T &t) {
       TypeRef ty = qty(t, {4}, 0.1f, 0);
       auto *x = t.qinput({4}, ElemKind::Int8QTy, 0.1f, 0, "x");
       // -12.7 is code -127, one step above the lowest. An x of code -128 would be raised to it,
       // so the Max still does work and must stay.
       auto *s = t.F_->createSplat("s", ty, -12.7f);
       t.out_ = t.save(t.F_->createMax("max", ty, x, s));
     },
     false, nullptr},
    {"ReshapeOfRescaleSinksTheRescale", ID::OptimizeQuantization,
     [](T &t) {
       auto *x = t.qinput({2, 2}, ElemKind::Int8QTy, 0.1f, 0, "x");
       auto *r = t.F_->createRescaleQuantized("rq", x, qty(t, {2, 2}, 0.2f, 0));
       // The rescale has a second reader and the rewrite is expected all the same: the Reshape
       // moves to x, and a rescale after it gives the Save its type, while this Save can go on
       // reading the first one.
       t.save(r, "other");
       t.out_ = t.save(t.F_->createReshape("rs", r, {4}));
     },
     true,
     [](T &t) {
       auto *r = t.resultAs<RescaleQuantizedNode>();
       ASSERT_TRUE(r);
       // Checks the order as well as the presence of both nodes: the Reshape now feeds the
       // rescale.
       EXPECT_TRUE(getAs<ReshapeNode>(r->getInput()));
     }},
    // A relu computed in its input's parameters and rescaled to its own
    // range on the same grid: the values lie within that range ([0, 1.37]
    // of [-1.18, 1.37] within [0, 2.55]), so an Add may read them before
    // the rescale.
    {"RescaleOfASharedReluOnItsGridIsSkipped", ID::OptimizeQuantization,
     [](T &t) { addOfRescaledRelu(t, qty(t, {4}, 0.01f, -128), true); },
     true,
     [](T &t) {
       auto *add = t.resultAs<AddNode>();
       ASSERT_TRUE(add);
       // Both scales are 0.01, so the skipped rescale only shifted codes: 0 goes from code -10 to
       // -128 and 1.37 from code 127 to 9. No value is rounded, and the Add reads the same numbers
       // from the Relu's wide type.
       EXPECT_TRUE(getAs<ReluNode>(add->getLHS()));
       EXPECT_TRUE(getAs<ReluNode>(add->getRHS()));
     }},
    // Onto a grid finer by no whole factor (0.01 into 0.007), each value
    // moves by up to half a step: the rescale stays. So it does onto a
    // coarser grid.
    {"RescaleOfASharedReluOntoAFinerGridStays", ID::OptimizeQuantization,
     [](T &t) { addOfRescaledRelu(t, qty(t, {4}, 0.007f, -128), true); },
     false, nullptr},
    {"RescaleOfASharedReluOntoACoarserGridStays", ID::OptimizeQuantization,
     [](T &t) { addOfRescaledRelu(t, qty(t, {4}, 0.02f, -128), true); },
     false, nullptr},
    // A relu read by the rescale alone computes into the rescale's type
    // itself, whatever the grid and range: its values are its input's or
    // 0, so that the rescale's one rounding and saturation are its own.
    {"RescaleOfAReluBecomesTheRelusType", ID::OptimizeQuantization,
     [](T &t) { addOfRescaledRelu(t, qty(t, {4}, 0.00533f, -128), false); },
     true,
     [](T &t) {
       auto *add = t.resultAs<AddNode>();
       ASSERT_TRUE(add);
       auto *relu = getAs<ReluNode>(add->getLHS());
       ASSERT_TRUE(relu);
       // 255 steps of 0.00533 end at about 1.359, short of x's 1.37, so this type also cuts at the
       // top. The Relu, now reading x and writing this type, makes that cut itself.
       EXPECT_EQ(relu->getResult().getType()->getScale(), 0.00533f);
       EXPECT_TRUE(llvm::isa<Placeholder>(relu->getInput().getNode()));
     }},
    // A clip to [0, 1] likewise: 0 and 1 lie on the grid of 0.02.
    {"RescaleOfAClipWithLimitsOnItsGridBecomesTheClipsType",
     ID::OptimizeQuantization,
     [](T &t) {
       // In the wide type 0 is code 30 and 1 is code 80 (50 steps of 0.02 above it), so the Clip
       // gives both limits exactly. The own type spans [0, 1.785] and holds them too.
       TypeRef wide = qty(t, {4}, 0.02f, 30), own = qty(t, {4}, 0.007f, -128);
       auto *x = t.qinput({4}, ElemKind::Int8QTy, 0.02f, 30, "x");
       auto *clip = t.F_->createClip("clip", x, wide, 0.0f, 1.0f);
       auto *r = t.F_->createRescaleQuantized("rq", clip, own);
       t.out_ = t.save(t.F_->createAdd("add", own, r, r));
     },
     true,
     [](T &t) {
       auto *add = t.resultAs<AddNode>();
       ASSERT_TRUE(add);
       auto *clip = getAs<ClipNode>(add->getLHS());
       ASSERT_TRUE(clip);
       EXPECT_EQ(clip->getResult().getType()->getScale(), 0.007f);
     }},
    // A clip to 1.01, which lies between two codes of 0.02 inside the range,
    // rounds its limit: the rescale stays.
    {"RescaleOfAClipWithALimitOffItsGridStays", ID::OptimizeQuantization,
     [](T &t) {
       TypeRef wide = qty(t, {4}, 0.02f, 30), own = qty(t, {4}, 0.007f, -128);
       auto *x = t.qinput({4}, ElemKind::Int8QTy, 0.02f, 30, "x");
       // 1.01 / 0.02 is 50.5 steps, halfway between codes 80 and 81. The wide type rounds the
       // limit before the rescale sees it; a Clip computing in the own type would round 1.01 on
       // the finer grid and give another value.
       auto *clip = t.F_->createClip("clip", x, wide, 0.0f, 1.01f);
       auto *r = t.F_->createRescaleQuantized("rq", clip, own);
       t.out_ = t.save(t.F_->createAdd("add", own, r, r));
     },
     false, nullptr},
    {"ConversionToItsOwnTypeVanishes", ID::OptimizeConversions,
     [](T &t) {
       auto *x = t.input({4}, ElemKind::Float16Ty);
       t.out_ = t.save(t.F_->createConvertTo("c", x, ElemKind::Float16Ty));
     },
     true, [](T &t) { EXPECT_TRUE(llvm::isa<Placeholder>(t.result())); }},
    {"ConvertedConstantIsConvertedInPlace", ID::OptimizeConversions,
     [](T &t) {
       t.F_->setState(1);
       Constant *c = t.constant({3}, [](size_t i) { return float(i) + 0.5f; });
       t.out_ = t.save(t.F_->createConvertTo("c16", c, ElemKind::Float16Ty));
     },
     true,
     [](T &t) {
       auto *c = t.resultAs<Constant>();
       ASSERT_TRUE(c);
       EXPECT_EQ(c->getOutput().getElementType(), ElemKind::Float16Ty);
       // Element 2 is 2 + 0.5, which float16 holds exactly, so the comparison needs no tolerance.
       EXPECT_EQ(float(c->getHandle<float16>().raw(2)), 2.5f);
     }},
    {"ConstantToUnsupportedKindStays", ID::OptimizeConversions,
     [](T &t) {
       Constant *c = t.constant({3}, [](size_t i) { return float(i); });
       t.out_ = t.save(t.F_->createConvertTo("c", c, ElemKind::Float64Ty));
     },
     false, nullptr},
    {"LosslessConversionChainFolds", ID::OptimizeConversions,
     [](T &t) {
       // Int64ITy holds every Int32ITy value, so the first conversion loses nothing, and
       // converting straight from the input gives the same floats.
       auto *c1 = t.F_->createConvertTo("c1", t.input({4}, ElemKind::Int32ITy), ElemKind::Int64ITy);
       t.out_ = t.save(t.F_->createConvertTo("c2", c1, ElemKind::FloatTy));
     },
     true,
     [](T &t) {
       auto *c = t.resultAs<ConvertToNode>();
       ASSERT_TRUE(c);
       EXPECT_TRUE(llvm::isa<Placeholder>(c->getInput().getNode()));
     }},
    {"NarrowingConversionChainStays", ID::OptimizeConversions,
     [](T &t) {
       // The middle kind is narrower than both ends: 0.1 is rounded to float16 and 1e5 becomes
       // infinity on the way. A direct read of the input would undo both.
       auto *c1 = t.F_->createConvertTo("c1", t.input({4}), ElemKind::Float16Ty);
       t.out_ = t.save(t.F_->createConvertTo("c2", c1, ElemKind::FloatTy));
     },
     false, nullptr},
    {"I8QuantizeReadsPastFloatConversion", ID::OptimizeOutIntermediateConversions,
     [](T &t) {
       // Widening float16 to float is exact, so the Quantize sees the same numbers when it reads
       // the float16 input itself.
       auto *c = t.F_->createConvertTo("c", t.input({4}, ElemKind::Float16Ty), ElemKind::FloatTy);
       t.out_ = t.save(t.F_->createQuantize("q", c, qty(t, {4}, 0.5f, 0)));
     },
     true,
     [](T &t) {
       EXPECT_TRUE(llvm::isa<Placeholder>(t.resultAs<QuantizeNode>()->getInput().getNode()));
     }},
    // 0.0125004 is 12.5004 steps of 0.001, which rounds to 13; as float16
    // it is 0.012496948, which rounds to 12.
    {"QuantizeKeepsANarrowingConversion", ID::OptimizeOutIntermediateConversions,
     [](T &t) {
       auto *c = t.F_->createConvertTo("c", t.input({4}), ElemKind::Float16Ty);
       t.out_ = t.save(t.F_->createQuantize("q", c, qty(t, {4}, 0.001f, 0)));
     },
     false,
     [](T &t) { EXPECT_TRUE(getAs<ConvertToNode>(t.resultAs<QuantizeNode>()->getInput())); }},
    {"QuantizeKeepsConversionOfIntegers", ID::OptimizeOutIntermediateConversions,
     [](T &t) {
       // Reading past this conversion would hand the Quantize Int32ITy elements where it had a
       // float kind.
       auto *c = t.F_->createConvertTo("c", t.input({4}, ElemKind::Int32ITy), ElemKind::FloatTy);
       t.out_ = t.save(t.F_->createQuantize("q", c, qty(t, {4}, 0.5f, 0)));
     },
     false,
     [](T &t) { EXPECT_TRUE(getAs<ConvertToNode>(t.resultAs<QuantizeNode>()->getInput())); }},
    {"ConversionFoldsIntoStaticInput", ID::FoldElemKindConversionIntoInputs,
     [](T &t) {
       auto *in = t.input({4});
       // Marking the placeholder static is what this row relies on: it does not set
       // foldElemKindConversionIntoIO, as the next row does.
       in->setStatic(true);
       t.out_ = t.save(t.F_->createConvertTo("c", in, ElemKind::Float16Ty));
     },
     true,
     [](T &t) {
       // The placeholder itself now has the converted kind, so the Save reads it with no ConvertTo
       // between them.
       EXPECT_EQ(t.result()->getType(0)->getElementType(), ElemKind::Float16Ty);
       EXPECT_TRUE(llvm::isa<Placeholder>(t.result()));
     }},
    {"ConversionOfSharedInputStays", ID::FoldElemKindConversionIntoInputs,
     [](T &t) {
       // The option is switched on, so that it is the second reader that holds the fold back: the
       // Relu still needs the input as float, and a retyped placeholder would change what it
       // reads.
       t.cctx_.optimizationOptions.foldElemKindConversionIntoIO = true;
       auto *in = t.input({4});
       t.save(t.F_->createRELU("r", in), "other");
       t.out_ = t.save(t.F_->createConvertTo("c", in, ElemKind::Float16Ty));
     },
     false, nullptr},
    {"OutputTakesTheQuantizedType", ID::FoldElemKindConversionIntoOutputs,
     [](T &t) {
       auto *q = t.qinput({4}, ElemKind::Int8QTy, 0.5f, 0);
       auto *r = t.F_->createRELU("relu", q);
       t.out_ = t.save(t.F_->createDequantize("dq", r, ElemKind::FloatTy));
     },
     true,
     [](T &t) {
       // Exactly one Save is required first, since the loop below would pass without checking
       // anything if there were none. The Save is found by walking the nodes and not through
       // t.out_, so the check holds whether the pass keeps the old Save or makes another.
       ASSERT_EQ(t.count(K::SaveNodeKind), 1u);
       for (Node &N : t.F_->getNodes()) {
         if (auto *S = llvm::dyn_cast<SaveNode>(&N)) {
           EXPECT_EQ(S->getPlaceholder()->getOutput().getElementType(), ElemKind::Int8QTy);
           EXPECT_TRUE(getAs<ReluNode>(S->getInput()));
         }
       }
     }},
    {"ClipInsideTheQuantizedRangeGoes", ID::OptimizeQuantizeClip,
     [](T &t) {
       // Int8QTy with scale 0.1 spans [-12.8, 12.7], all of it within [-20, 20]. The Clip can go
       // without any change to the quantized type.
       auto *x = t.qinput({4}, ElemKind::Int8QTy, 0.1f, 0);
       auto *d = t.F_->createDequantize("dq", x, ElemKind::FloatTy);
       t.out_ = t.save(t.F_->createClip("clip", d, -20.0f, 20.0f));
     },
     true, [](T &t) { EXPECT_TRUE(t.resultAs<DequantizeNode>()); }},
    {"NarrowingClipGivesNewParams", ID::OptimizeQuantizeClip,
     [](T &t) {
       // The Relu's result is the value to be narrowed. At first it reaches 12.7, above the limit
       // of 6, so the Clip can go only if this type takes over the cut.
       auto *x = t.F_->createRELU("x", t.qinput({4}, ElemKind::Int8QTy, 0.1f, 0));
       auto *d = t.F_->createDequantize("dq", x, ElemKind::FloatTy);
       t.out_ = t.save(t.F_->createClip("clip", d, 0.0f, 6.0f));
     },
     true,
     [](T &t) {
       auto *d = t.resultAs<DequantizeNode>();
       ASSERT_TRUE(d);
       TypeRef ty = d->getInput().getType();
       // [0, 6] over i8 asymmetric: scale 6 / 255, offset -128.
       EXPECT_FLOAT_EQ(ty->getScale(), 6.0f / 255.0f);
       EXPECT_EQ(ty->getOffset(), -128);
     }},
    {"ClipAfterSharedDequantizeStays", ID::OptimizeQuantizeClip,
     [](T &t) {
       auto *x = t.qinput({4}, ElemKind::Int8QTy, 0.1f, 0);
       auto *d = t.F_->createDequantize("dq", x, ElemKind::FloatTy);
       // This reader sees the unclipped values, up to 12.7. Narrowing x to [0, 6] would cut them
       // as well.
       t.save(d, "other");
       t.out_ = t.save(t.F_->createClip("clip", d, 0.0f, 6.0f));
     },
     false, nullptr},
    {"FloatReluAfterQuantizedFCMovesBeforeTheDequantize", ID::OptimizeQuantFCFloatRelu,
     [](T &t) {
       // Shapes: {2, 3} times {3, 4} weights gives {2, 4}, with one bias for each of the 4
       // columns. The bias scale 0.01 is the product of the input and weight scales, 0.1 * 0.1.
       // The contents are zeroed because only the shape of the graph is examined.
       auto *in = t.qinput({2, 3}, ElemKind::Int8QTy, 0.1f, 0);
       Constant *w = t.mod_.createConstant(ElemKind::Int8QTy, {3, 4}, 0.1f, 0, "w");
       Constant *b = t.mod_.createConstant(ElemKind::Int32QTy, {4}, 0.01f, 0, "b");
       w->getPayloadMutable().zero();
       b->getPayloadMutable().zero();
       auto *fc = t.F_->createFullyConnected("fc", in, w, b, qty(t, {2, 4}, 0.1f, 0));
       auto *d = t.F_->createDequantize("dq", fc, ElemKind::FloatTy);
       t.out_ = t.save(t.F_->createRELU("relu", d));
     },
     true,
     [](T &t) {
       auto *d = t.resultAs<DequantizeNode>();
       ASSERT_TRUE(d);
       auto *r = getAs<ReluNode>(d->getInput());
       ASSERT_TRUE(r);
       // The name tells the quantized Relu, which now stands between the FC and the Dequantize,
       // from the float one named "relu" that the builder made.
       EXPECT_EQ(r->getName(), "relu_quant");
     }},
    {"FloatReluOfPlainDequantizeStays", ID::OptimizeQuantFCFloatRelu,
     [](T &t) {
       // The same Dequantize and Relu as above, but fed by a placeholder: without a fully
       // connected node in front the pass has to leave them.
       auto *d = t.F_->createDequantize("dq", t.qinput({4}, ElemKind::Int8QTy, 0.1f, 0), ElemKind::FloatTy);
       t.out_ = t.save(t.F_->createRELU("relu", d));
     },
     false, nullptr},
    {"ConcatOfDequantizesIsRequantizedByRescales", ID::OptimizeConcatQuantization,
     [](T &t) {
       // a already has the parameters of the final Quantize, b has half the scale. Hence the two
       // results checked below: a goes into the quantized Concat as it is, while b needs a
       // rescale, its code 8 (2.0) becoming code 4.
       auto *a = t.F_->createDequantize("da", t.qinput({2}, ElemKind::Int8QTy, 0.5f, 0, "a"), ElemKind::FloatTy);
       auto *b = t.F_->createDequantize("db", t.qinput({2}, ElemKind::Int8QTy, 0.25f, 0, "b"), ElemKind::FloatTy);
       auto *c = t.F_->createConcat("cat", {a, b}, 0);
       t.out_ = t.save(t.F_->createQuantize("q", c, qty(t, {4}, 0.5f, 0)));
     },
     true,
     [](T &t) {
       auto *c = t.resultAs<ConcatNode>();
       ASSERT_TRUE(c);
       EXPECT_TRUE(llvm::isa<Placeholder>(c->getInputs()[0].getNode()));
       EXPECT_TRUE(getAs<RescaleQuantizedNode>(c->getInputs()[1]));
     }},
    {"QuantizedSwishReplacesTheFloatOne", ID::QuantizeSwish,
     [](T &t) {
       auto *d = t.F_->createDequantize("dq", t.qinput({4}, ElemKind::Int8QTy, 0.1f, 0), ElemKind::FloatTy);
       auto *w = t.F_->createSwish("sw", d);
       // The output scale 0.05 differs from the input's 0.1; the float Swish between them is what
       // the pass replaces by one that reads and writes quantized values. The check knows the new
       // node by its name.
       t.out_ = t.save(t.F_->createQuantize("q", w, qty(t, {4}, 0.05f, 0)));
     },
     true, [](T &t) { EXPECT_EQ(t.result()->getName(), "sw_int"); }},
    {"TinyScaleBecomesZeroSplat", ID::ReplaceZeroScaleFP16QuantNodes,
     [](T &t) {
       // All values of this type lie within 128 * 1e-5 = 0.00128 of zero. The next row uses
       // 1.6e-5, so the two scales enclose the threshold; 1 / 65504, about 1.53e-5, lies between
       // them.
       auto *x = t.qinput({4}, ElemKind::Int8QTy, 1e-5f, 0);
       t.out_ = t.save(t.F_->createDequantize("dq", x, ElemKind::FloatTy));
     },
     true,
     [](T &t) {
       auto *s = getAs<SplatNode>(t.resultAs<DequantizeNode>()->getInput());
       ASSERT_TRUE(s);
       // The Dequantize stays and reads a Splat in place of x. The Splat's type has scale 1, so
       // the tiny scale is gone from the value it reads.
       EXPECT_EQ(s->getResult().getType()->getScale(), 1.0f);
     }},
    {"ScaleAboveTheThresholdStays", ID::ReplaceZeroScaleFP16QuantNodes,
     [](T &t) {
       auto *x = t.qinput({4}, ElemKind::Int8QTy, 1.6e-5f, 0);
       t.out_ = t.save(t.F_->createDequantize("dq", x, ElemKind::FloatTy));
     },
     false, nullptr},
    {"QuantizedHardSwishBecomesTable", ID::ReplaceQuantizedHardSwishWithLookupTable,
     [](T &t) {
       auto *x = t.qinput({4}, ElemKind::Int8QTy, 0.05f, 0);
       t.out_ = t.save(t.F_->createHardSwish("hs", qty(t, {4}, 0.05f, 0), x));
     },
     true,
     [](T &t) {
       auto *L = t.resultAs<IntLookupTableNode>();
       ASSERT_TRUE(L);
       // Code 10 is 0.5: 0.5 * 3.5 / 6 = 0.2916667, code 6 after rounding.
       auto H = getAs<Constant>(L->getMapping())->getHandle<int8_t>();
       // The table starts at code -128, so code q is found at index q + 128. The value 0.2916667
       // is 5.83 steps of 0.05, which gives the 6.
       EXPECT_EQ(H.raw(128 + 10), 6);
     }},
    {"FloatHardSwishStays", ID::ReplaceQuantizedHardSwishWithLookupTable,
     [](T &t) { t.out_ = t.save(t.F_->createHardSwish("hs", t.input({4}))); },
     false, nullptr},
    {"ClipOutsideFP16RangeGoesAfterDequantize", ID::EliminateClipsOutsideFP16Range,
     [](T &t) {
       t.cctx_.precisionConfiguration.clipQuantRangeToFP16 = true;
       auto *d = t.F_->createDequantize("dq", t.qinput({4}, ElemKind::Int8QTy, 0.1f, 0), ElemKind::FloatTy);
       // The limits are the largest finite float16 values, -65504 and 65504, so this Clip cuts
       // nothing that float16 can hold.
       t.out_ = t.save(t.F_->createClip("clip", d, -65504.0f, 65504.0f));
     },
     true, [](T &t) { EXPECT_TRUE(t.resultAs<DequantizeNode>()); }},
    {"ClipInsideFP16RangeStays", ID::EliminateClipsOutsideFP16Range,
     [](T &t) {
       t.cctx_.precisionConfiguration.clipQuantRangeToFP16 = true;
       auto *d = t.F_->createDequantize("dq", t.qinput({4}, ElemKind::Int8QTy, 0.1f, 0), ElemKind::FloatTy);
       // One limit has moved inside the float16 range. The Dequantize gives no more than [-12.8,
       // 12.7], so this Clip would cut nothing either, yet it stays: the pass is expected to judge
       // by the Clip's limits and not by the range of its input.
       t.out_ = t.save(t.F_->createClip("clip", d, -65503.0f, 65504.0f));
     },
     false, nullptr},
};

TEST_P(PassCaseTest, RewritesOrLeavesAlone) { runCase(); }

// googletest requires the names that passCaseName gives to be unique within the suite and made of
// letters, digits and underscores. Keep to that when adding a row.
INSTANTIATE_TEST_SUITE_P(Quantized, PassCaseTest,
                         ::testing::ValuesIn(quantizedCases), passCaseName);

//===----------------------------------------------------------------------===//
// Clips merged into a quantized range, under every schema.
//===----------------------------------------------------------------------===//

struct ClipMergeCase {
  // Text for the failure trace, where it tells the rows apart; the position of the Clip is added
  // to it.
  const char *why;
  quantization::Schema schema;
  ElemKind kind;
  float min, max;
  // Whether the Clip is to disappear. One value serves both positions of the Clip, after a
  // Dequantize and before a Quantize.
  bool merges;
};

// A merge is right only if the type chosen for [min, max] excludes what the Clip cuts. A symmetric
// type for [0, 6] reaches down to -6, so negative values would pass again. Even [-6, 6] fails in
// symmetric i8: the scale is 6 / 127, about 0.047, and code -128 stands for -6.047, a full step
// outside. Types that start at min, as the asymmetric ones do, can replace the Clip.
const ClipMergeCase clipMergeCases[] = {
    {"asymmetric [0, 6] starts at 0", quantization::Asymmetric,
     ElemKind::Int8QTy, 0, 6, true},
    {"asymmetric [0, 6] in i16", quantization::Asymmetric, ElemKind::Int16QTy,
     0, 6, true},
    {"asymmetric [-1, 6] starts at -1", quantization::Asymmetric,
     ElemKind::Int16QTy, -1, 6, true},
    {"symmetric [0, 6] gives [-6, 6]", quantization::Symmetric,
     ElemKind::Int8QTy, 0, 6, false},
    {"symmetric [0, 6] in i16", quantization::Symmetric, ElemKind::Int16QTy, 0,
     6, false},
    {"symmetric [-1, 6] gives [-6, 6]", quantization::Symmetric,
     ElemKind::Int16QTy, -1, 6, false},
    {"symmetric [-6, 6] keeps the code for -6.05", quantization::Symmetric,
     ElemKind::Int8QTy, -6, 6, false},
    {"unsigned range for non-negative data", quantization::SymmetricWithUint8,
     ElemKind::Int8QTy, 0, 6, true},
    {"unsigned range in i16", quantization::SymmetricWithUint8,
     ElemKind::Int16QTy, 0, 6, true},
    {"negative data falls back to symmetric", quantization::SymmetricWithUint8,
     ElemKind::Int16QTy, -1, 6, false},
    {"power-of-two scale, symmetric", quantization::SymmetricWithPower2Scale,
     ElemKind::Int8QTy, 0, 6, false},
    {"power-of-two scale in i16", quantization::SymmetricWithPower2Scale,
     ElemKind::Int16QTy, 0, 6, false},
};

/// Every stored value of \p ty, dequantized, moves by at most half a step
/// under Clip[\p min, \p max]: the clip removes nothing \p ty holds.
::testing::AssertionResult clipIsIdentityOn(TypeRef ty, float min, float max) {
  const auto range = quantization::getQuantizedRange(ty->getElementType());
  const double s = ty->getScale();
  // Tries every code of the kind, 256 for i8 and 65536 for i16. The values are computed in double,
  // so that rounding in float does not blur the comparison with half a step.
  for (int64_t q = range.first; q <= range.second; ++q) {
    const double r = s * double(q - ty->getOffset());
    const double clipped = std::min(std::max(r, double(min)), double(max));
    // Half a step allows for limits that fall between two codes. For a symmetric i8 type with
    // scale 6 / 127 and a Clip to [-6, 6], code -128 moves by 0.047 against an allowance of 0.024
    // and is reported.
    if (std::fabs(clipped - r) > s / 2) {
      return ::testing::AssertionFailure()
             << "the code " << q << " stands for " << r << ", clipped to "
             << clipped;
    }
  }
  return ::testing::AssertionSuccess();
}

/// A fresh graph per case.
struct ClipMergeGraph : GraphOptTest {
  // googletest leaves TestBody pure virtual, and the tests below create this fixture as a plain
  // local object. The empty body makes that possible. The framework does not run such an object,
  // so it calls neither SetUp nor TearDown on it.
  void TestBody() override {}
};

TEST(QuantizeClipMerge, OnlyWhereTheChosenRangeExcludesWhatTheClipCuts) {
  for (const ClipMergeCase &c : clipMergeCases) {
    // The same clip limits are tried on both sides of the quantized value, since the pass meets a
    // Clip in either place.
    for (bool afterDequantize : {true, false}) {
      SCOPED_TRACE(std::string(c.why) +
                   (afterDequantize ? ", after a Dequantize"
                                    : ", before a Quantize"));
      ClipMergeGraph t;
      t.cctx_.precisionConfiguration.quantizationConfiguration.schema =
          c.schema;
      // Both starting types are wider than every Clip in the table: [-12.8, 12.7] for i8 and
      // [-32.768, 32.767] for i16. So no Clip is redundant from the start, and a merge must come
      // from a new type.
      const float scale = c.kind == ElemKind::Int8QTy ? 0.1f : 0.001f;
      // The quantized value whose type the merge may narrow: a Relu
      // result, or the Quantize's.
      NodeValue narrowed;
      if (afterDequantize) {
        auto *x = t.F_->createRELU("x", t.qinput({4}, c.kind, scale, 0));
        auto *d = t.F_->createDequantize("dq", x, ElemKind::FloatTy);
        t.out_ = t.save(t.F_->createClip("clip", d, c.min, c.max));
        // Keeps the node's result and not its type: getType() after the run then shows whatever
        // type the pass has given that same node.
        narrowed = x->getResult();
      } else {
        auto *clip = t.F_->createClip("clip", t.input({4}), c.min, c.max);
        auto *q = t.F_->createQuantize("q", clip, qty(t, {4}, scale, 0, c.kind));
        // Read in its type by a quantized node: a Dequantize right behind
        // it would fold it away, and a narrowed type with it.
        auto *r = t.F_->createRELU("r", q);
        t.out_ = t.save(t.F_->createDequantize("dq", r, ElemKind::FloatTy));
        narrowed = q->getResult();
      }
      // The reported change must agree with the graph: a pass that removes the Clip but returns
      // false, or the reverse, fails here or on the next line.
      EXPECT_EQ(t.runAndClean(ID::OptimizeQuantizeClip), c.merges);
      EXPECT_EQ(t.count(K::ClipNodeKind), c.merges ? 0u : 1u);
      if (c.merges) {
        // It is not enough that the Clip is gone. Every code of the new type, the unused ones at
        // the ends included, has to respect the limits.
        EXPECT_TRUE(clipIsIdentityOn(narrowed.getType(), c.min, c.max));
      } else {
        // Left alone: the value keeps the type it had.
        EXPECT_EQ(narrowed.getType()->getScale(), scale);
      }
    }
  }
}

/// Whether the value that \p consumer reads at input 0 is still cut at 0:
/// some value on its way from the last producer that is no conversion, that
/// producer's own included, holds nothing below 0 (to half a step), or a
/// Clip with a minimum of 0 or more is on the way.
::testing::AssertionResult readsTheCut(const Node *consumer) {
  // Walks from the consumer towards the inputs and stops with success at the first value that
  // cannot hold anything negative. It goes through input 0 of conversions and Clips, so the
  // consumer must have the value in question as its input 0.
  NodeValue v = consumer->getNthInput(0);
  for (;;) {
    TypeRef ty = v.getType();
    if (ty->isQuantizedType()) {
      // The value of the lowest code. For i16 with offset -32768 it is 0; for the symmetric type
      // with scale 2 / 32767 it is just below -2.
      const float low =
          ty->getScale() *
          float(quantization::getQuantizedRange(ty->getElementType()).first -
                ty->getOffset());
      // This comes before any look at the node's kind, so that the type of the last producer
      // counts too: a Concat or an Add whose own result type starts at 0 makes the cut.
      if (low >= -ty->getScale() / 2) {
        return ::testing::AssertionSuccess();
      }
    }
    const Node *N = v.getNode();
    if (const auto *C = llvm::dyn_cast<ClipNode>(N)) {
      // A Clip with a negative minimum proves nothing, but the walk goes on past it, since
      // something further up may still make the cut.
      if (C->getMin() >= 0.0f) {
        return ::testing::AssertionSuccess();
      }
    }
    // Any other node computes new values, so nothing above it can vouch for what the consumer
    // reads. A placeholder also ends the walk here, before the step to input 0 below.
    if (!llvm::isa<DequantizeNode>(N) && !llvm::isa<QuantizeNode>(N) &&
        !llvm::isa<RescaleQuantizedNode>(N) && !llvm::isa<ClipNode>(N)) {
      return ::testing::AssertionFailure()
             << consumer->getName().str() << " reads values below 0 from "
             << N->getName().str() << " (" << v.getType()->toString() << ")";
    }
    v = N->getNthInput(0);
  }
}

/// A Clip[0, 6] after the Dequantize of a quantized value, in the graphs
/// that quantization and a written model give: what feeds the value, where
/// the clipped value goes, and where the Quantize stands in the node list.
struct ClipGraphCase {
  const char *why;
  /// Builds the graph; returns the node whose input 0 must stay cut.
  std::function<Node *(GraphOptTest &t)> build;
};

/// Symmetric i16 values of [-2, 2]: the types a symmetric quantization
/// gives both sides of a Clip[0, 6].
TypeRef symmetric16(GraphOptTest &t, llvm::ArrayRef<dim_t> dims) {
  // Code 32767 stands for 2.0, so the upper limit of 6 never comes into play. What the Clip really
  // does to these values is the cut at 0, and a symmetric type cannot replace that.
  return t.mod_.uniqueType(ElemKind::Int16QTy, dims, 2.0f / 32767, 0);
}

/// x = a + b, Dequantize, Clip[0, 6], Quantize to \p qTy: the Quantize
/// before the Clip in the node list when \p quantizeFirst, as in a function
/// quantized in the process, after it as in one read from a file.
std::pair<QuantizeNode *, Node *> addClipQuantize(GraphOptTest &t,
                                                  bool quantizeFirst) {
  TypeRef ty = symmetric16(t, {4});
  auto *a = t.qinput({4}, ElemKind::Int16QTy, ty->getScale(), 0, "a");
  auto *b = t.qinput({4}, ElemKind::Int16QTy, ty->getScale(), 0, "b");
  auto *x = t.F_->createAdd("x", ty, a, b);
  auto *d = t.F_->createDequantize("dq", x, ElemKind::FloatTy);
  QuantizeNode *q = nullptr;
  if (quantizeFirst) {
    // The order of creation gives the order in the node list. The Quantize must exist before the
    // Clip here, so for now it reads the Dequantize.
    q = t.F_->createQuantize("q", d, ty);
  }
  auto *clip = t.F_->createClip("clip", d, 0.0f, 6.0f);
  if (q) {
    // Puts the Clip in between. After this the edges are the same in both variants and only the
    // node order differs; without it the Quantize would bypass the Clip.
    q->setNthInput(QuantizeNode::InputIdx, clip->getResult());
  } else {
    q = t.F_->createQuantize("q", clip, ty);
  }
  // Returns the two values whose types a merge could change, the one after the Clip and the one
  // before it.
  return {q, x};
}

/// Clip[0, 6] of the dequantized Concat of two symmetric i16 values.
ClipNode *concatClip(GraphOptTest &t) {
  TypeRef ty = symmetric16(t, {4});
  auto *a = t.qinput({4}, ElemKind::Int16QTy, ty->getScale(), 0, "a");
  auto *b = t.qinput({4}, ElemKind::Int16QTy, ty->getScale(), 0, "b");
  // The Concat takes its type from its inputs: {8} elements with their scale and offset. A
  // narrower result would need both inputs narrowed with it.
  auto *k = t.F_->createConcat("k", {a, b}, 0);
  auto *d = t.F_->createDequantize("dq", k, ElemKind::FloatTy);
  return t.F_->createClip("clip", d, 0.0f, 6.0f);
}

/// addClipQuantize read by a quantized Add, which is returned.
Node *addClipQuantizeAdd(GraphOptTest &t, bool quantizeFirst) {
  QuantizeNode *q = addClipQuantize(t, quantizeFirst).first;
  // The quantized Add keeps the Quantize from being folded with the Dequantize at the output, and
  // it is the reader whose input has to stay cut.
  auto *y = t.F_->createAdd("y", q->getResult().getType(), q, q);
  t.out_ = t.save(t.F_->createDequantize("out_dq", y, ElemKind::FloatTy));
  return y;
}

const ClipGraphCase clipGraphCases[] = {
    {"the Quantize after the Clip in the node list, as read from a file",
     [](GraphOptTest &t) { return addClipQuantizeAdd(t, false); }},
    {"the Quantize before the Clip in the node list, as quantized",
     [](GraphOptTest &t) { return addClipQuantizeAdd(t, true); }},
    {"a Quantize whose Dequantize would fold it away",
     [](GraphOptTest &t) -> Node * {
       // Here the source is a float input with no range of its own. If the cut moved into the
       // Quantize's type and the Quantize and Dequantize were then folded, negative inputs would
       // reach the Save. The Save is returned so that the walk covers both conversions and the
       // Clip.
       auto *clip = t.F_->createClip("clip", t.input({4}), 0.0f, 6.0f);
       auto *q = t.F_->createQuantize("q", clip, symmetric16(t, {4}));
       t.out_ = t.save(t.F_->createDequantize("dq", q, ElemKind::FloatTy));
       return t.out_;
     }},
    {"a Quantize that feeds a Save keeps its type",
     [](GraphOptTest &t) -> Node * {
       // The Quantize's type is also that of the saved output, so it must not be narrowed. With
       // that type symmetric, the cut has to come from the Clip or from something before it.
       QuantizeNode *q = addClipQuantize(t, false).first;
       t.out_ = t.save(q);
       return t.out_;
     }},
    {"a Concat read by a Quantize that holds only the clip's range",
     [](GraphOptTest &t) -> Node * {
       ClipNode *clip = concatClip(t);
       // Offset -32768 puts the lowest code at 0 and scale 2 / 65535 puts the highest at 2: the
       // type holds what the Clip leaves of [-2, 2] and nothing negative. The Quantize can make
       // the cut alone, but its range must not end up on the Concat while the inputs keep theirs.
       TypeRef positive =
           t.mod_.uniqueType(ElemKind::Int16QTy, {8}, 2.0f / 65535, -32768);
       auto *q = t.F_->createQuantize("q", clip, positive);
       auto *y = t.F_->createAdd("y", positive, q, q);
       t.out_ = t.save(t.F_->createDequantize("out_dq", y, ElemKind::FloatTy));
       return y;
     }},
    {"a Concat's result, whose range is that of its inputs",
     [](GraphOptTest &t) -> Node * {
       // No Quantize follows, so the Clip could go only by narrowing the Concat's result, and that
       // has to agree with the Concat's inputs. The cut must still be there at the Save.
       t.out_ = t.save(concatClip(t));
       return t.out_;
     }},
};

TEST(QuantizeClipMerge, KeepsTheCutThroughTheLaterConversionPasses) {
  for (const ClipGraphCase &c : clipGraphCases) {
    SCOPED_TRACE(c.why);
    ClipMergeGraph t;
    // Taken before any pass runs; the later check starts from this same node.
    Node *consumer = c.build(t);
    // The result is not asserted, because the rows differ in whether the Clip may go. What counts
    // is that the cut survives, in whatever form.
    t.runAndClean(ID::OptimizeQuantizeClip);
    // As the pipeline runs it, until nothing changes (it may move
    // rescales back and forth: a few rounds show what it makes).
    for (int round = 0; round < 4; ++round) {
      t.run(ID::OptimizeQuantization);
      // Cleans up after each round: dead nodes would still count as readers and hold back rewrites
      // that need a value with a single use.
      runDCEPass(t.F_, t.cctx_);
    }
    EXPECT_TRUE(t.F_->verify());
    // Checked after the later passes, since a merge can look right at first and lose the cut when
    // a Quantize or rescale that carried it is folded away.
    EXPECT_TRUE(readsTheCut(consumer));
    for (const Node &N : t.F_->getNodes()) {
      if (const auto *K = llvm::dyn_cast<ConcatNode>(&N)) {
        for (NodeValue in : K->getInputs()) {
          TypeRef r = K->getResult().getType();
          // A Concat copies codes without rescaling them, so an input with another scale or offset
          // would silently change value. Kind, scale and offset are compared one by one because
          // the dims of input and result differ.
          EXPECT_TRUE(in.getElementType() == r->getElementType() &&
                      in.getType()->getScale() == r->getScale() &&
                      in.getType()->getOffset() == r->getOffset())
              << in.getType()->toString() << " into " << r->toString();
        }
      }
    }
  }
}

/// The order of the nodes does not change what the pass makes of a Clip
/// between a Dequantize and a Quantize.
TEST(QuantizeClipMerge, GivesTheSameTypesInEitherNodeOrder) {
  std::vector<std::string> types;
  for (bool quantizeFirst : {false, true}) {
    ClipMergeGraph t;
    QuantizeNode *q;
    Node *x;
    // Both nodes come from the builder, so the types read after the run are those the pass left on
    // them.
    std::tie(q, x) = addClipQuantize(t, quantizeFirst);
    t.out_ = t.save(t.F_->createDequantize("out_dq", q, ElemKind::FloatTy));
    t.runAndClean(ID::OptimizeQuantizeClip);
    // Covers the values on both sides of the Clip. In one node order the pass meets the Quantize
    // first, in the other the Clip, and it might narrow one side in one case and the other side in
    // the next.
    types.push_back(x->getNthResult(0).getType()->toString() + " then " +
                    q->getResult().getType()->toString());
  }
  // Asks for equality alone, whatever the types are; whether they respect the Clip is the business
  // of the tests above.
  EXPECT_EQ(types[0], types[1]);
}

// Adds nothing to the fixture; it gives the tests on constants and placeholders at the end a suite
// name of their own.
class StorageTest : public GraphOptTest {};

//===----------------------------------------------------------------------===//
// Conversion chains: a merged chain gives every value the chain gave.
//===----------------------------------------------------------------------===//

/// A number as a conversion sees it: an integer, or a float (the value of
/// every float kind is exact in a double).
struct Number {
  // Tells which of the two fields holds the number; the other is 0. Integers are kept apart from
  // doubles because a double has 53 bits of precision: 9007199254740993, which is 2^53 + 1, would
  // come back as 9007199254740992.
  bool isInt;
  int64_t i;
  double f;
};

Number integer(int64_t i) { return {true, i, 0.0}; }
Number real(double f) { return {false, 0, f}; }

/// Cut toward zero and saturated to [lo, hi]; NaN gives 0.
int64_t toInteger(double f, double lo, double hi) {
  // Has to come first: NaN compares false with both limits and would reach the cast at the end,
  // which is undefined for it.
  if (std::isnan(f)) {
    return 0;
  }
  if (f <= lo) {
    return int64_t(lo);
  }
  if (f >= hi) {
    // The int64 maximum has no exact double: 9223372036854775807.0 is really 2^63, and casting
    // that back to int64_t overflows. The limit is therefore returned as an integer. For int32 the
    // upper limit is exact and can be cast.
    return hi >= 9.2e18 ? std::numeric_limits<int64_t>::max() : int64_t(hi);
  }
  // f now lies strictly between the limits, so the cast is defined. -2.7 gives -2.
  return int64_t(std::trunc(f));
}

/// \p x converted to \p kind, written out per kind: floats round to
/// nearest from the value, integers from floats are cut and saturated,
/// index64 to index32 keeps the low 32 bits, bool is "not zero".
Number convertNumber(Number x, ElemKind kind) {
  const double asDouble = x.isInt ? double(x.i) : x.f;
  // An integer goes to float in one rounding. By way of double, an int64 just above the midpoint
  // of two floats could first be rounded to the midpoint and then down. The two 16-bit kinds below
  // start from this float, so they round once more.
  const float asFloat = x.isInt ? float(x.i) : float(x.f);
  switch (kind) {
  case ElemKind::FloatTy:
    return real(asFloat);
  case ElemKind::Float16Ty:
    return real(float(float16(asFloat)));
  case ElemKind::BFloat16Ty:
    return real(float(bfloat16(asFloat)));
  case ElemKind::Float64Ty:
    return real(asDouble);
  case ElemKind::Int32ITy:
    // The casts through unsigned keep the low 32 bits: 2147483648 becomes -2147483648. A float of
    // the same size saturates to 2147483647 instead, which is why the two sources are treated
    // apart.
    return integer(x.isInt ? int64_t(int32_t(uint32_t(uint64_t(x.i))))
                           : toInteger(x.f, -2147483648.0, 2147483647.0));
  case ElemKind::Int64ITy:
    return integer(x.isInt ? x.i
                           : toInteger(x.f, -9223372036854775808.0,
                                       9223372036854775807.0));
  case ElemKind::BoolTy:
    // NaN differs from 0.0 and so gives 1, as 0.1 does; -0.0 equals 0.0 and gives 0.
    return integer(x.isInt ? x.i != 0 : x.f != 0.0);
  default:
    // A kind added to the test without a rule here fails the test and does not pass unconverted.
    ADD_FAILURE() << "no conversion to " << Type::getElementName(kind).str();
    return x;
  }
}

bool sameNumber(Number a, Number b) {
  // An integer and a float are never the same number here, not even 1 and 1.0: the kind at the end
  // of the chain is part of the result.
  if (a.isInt != b.isInt) {
    return false;
  }
  if (a.isInt) {
    return a.i == b.i;
  }
  if (std::isnan(a.f) || std::isnan(b.f)) {
    return std::isnan(a.f) && std::isnan(b.f);
  }
  // Plain comparison takes -0.0 and 0.0 as equal, so the sign is compared too. It matters for
  // float to Int32ITy and back, which turns -0.0 into 0.0, while a direct read of the input would
  // keep the sign.
  return a.f == b.f && std::signbit(a.f) == std::signbit(b.f);
}

std::string text(Number x) {
  // For messages only. std::to_string prints six decimals, so 1e-7 appears as 0.000000.
  return x.isInt ? std::to_string(x.i) : std::to_string(x.f);
}

/// The ends of every kind's range and precision, and of the others'.
const std::vector<Number> &edgeValues() {
  // Several values sit just past a limit of precision or range: 257 needs one bit more than
  // bfloat16 has, 2049 one more than float16, 16777217 one more than float and 9007199254740993
  // one more than double. 65504 is float16's largest finite value and 65520 the first that rounds
  // to infinity. 1e-40 and 1e-310 are subnormal in float and in double.
  static const std::vector<Number> values = {
      real(0.0), real(-0.0), real(1.0), real(-1.0), real(0.1), real(1.0 / 3),
      real(257.0), real(2049.0), real(65504.0), real(65520.0), real(1e5),
      real(-1e5), real(3.0e38), real(1e300), real(1e-7), real(6e-8),
      real(1e-40), real(1e-310), real(16777217.0), real(2147483648.0),
      real(-2147483649.0), real(9.3e18), real(INFINITY), real(-INFINITY),
      real(NAN), integer(255), integer(256), integer(65505),
      integer(16777217), integer(2147483647), integer(-2147483647 - 1),
      integer(2147483648), integer(9007199254740993),
      integer(std::numeric_limits<int64_t>::max()),
      integer(std::numeric_limits<int64_t>::min())};
  return values;
}

/// The kinds of the ConvertTo nodes between \p save's input and the
/// placeholder \p in, first to last.
std::vector<ElemKind> conversionChain(SaveNode *save, const Node *in) {
  std::vector<ElemKind> kinds;
  NodeValue v = save->getInput();
  while (auto *C = getAs<ConvertToNode>(v)) {
    // The walk goes from the Save back to the input, so each kind is put in front to leave the
    // list in the order in which the conversions are applied.
    kinds.insert(kinds.begin(), C->getResult().getElementType());
    v = C->getInput();
  }
  // Where a fold drops conversions, what remains must still start at the original placeholder. An
  // empty list means that the Save reads the input itself.
  EXPECT_EQ(v.getNode(), in) << "the chain reads the input";
  return kinds;
}

TEST(ConversionChains, FoldOnlyWhereNoValueChanges) {
  const ElemKind kinds[] = {ElemKind::FloatTy,  ElemKind::Float16Ty,
                            ElemKind::BFloat16Ty, ElemKind::Float64Ty,
                            ElemKind::Int32ITy, ElemKind::Int64ITy,
                            ElemKind::BoolTy};
  // Where the middle kind holds every source value, the chain folds.
  struct Expected {
    // Source, middle and destination kind of a chain. These rows fix the number of conversions
    // left, whereas the loop over all the kinds checks the values alone, which a pass that never
    // folds would satisfy.
    ElemKind s, m, d;
    bool folds;
  };
  // The rows that must not fold lose something in the middle: Int32ITy to float turns 16777217
  // into 16777216, Int64ITy to Float64Ty loses 9007199254740993, and BoolTy keeps no more than
  // zero or not zero.
  const Expected expected[] = {
      // bfloat16 reaches 3.4e38, float16 65504: 1e5 became inf.
      {ElemKind::BFloat16Ty, ElemKind::Float16Ty, ElemKind::FloatTy, false},
      {ElemKind::Float16Ty, ElemKind::BFloat16Ty, ElemKind::FloatTy, false},
      {ElemKind::Float16Ty, ElemKind::FloatTy, ElemKind::Float64Ty, true},
      {ElemKind::BFloat16Ty, ElemKind::FloatTy, ElemKind::Float16Ty, true},
      {ElemKind::Int32ITy, ElemKind::Int64ITy, ElemKind::FloatTy, true},
      {ElemKind::Int32ITy, ElemKind::Float64Ty, ElemKind::FloatTy, true},
      {ElemKind::Int32ITy, ElemKind::FloatTy, ElemKind::Int64ITy, false},
      {ElemKind::Int64ITy, ElemKind::Float64Ty, ElemKind::Int64ITy, false},
      {ElemKind::BoolTy, ElemKind::Float16Ty, ElemKind::FloatTy, true},
      {ElemKind::FloatTy, ElemKind::BoolTy, ElemKind::FloatTy, false},
  };
  for (ElemKind s : kinds) {
    for (ElemKind m : kinds) {
      for (ElemKind d : kinds) {
        // A middle kind equal to either end makes one step a conversion to its own type, which is
        // another rewrite. Source and destination may be equal, and that gives the round trips.
        if (m == s || m == d) {
          continue;
        }
        const std::string name = Type::getElementName(s).str() + " -> " +
                                 Type::getElementName(m).str() + " -> " +
                                 Type::getElementName(d).str();
        SCOPED_TRACE(name);
        Module M;
        Function *F = M.createFunction("main");
        Placeholder *in = M.createPlaceholder(s, {1}, "in", false);
        auto *c1 = F->createConvertTo("c1", in, m);
        SaveNode *out = F->createSave("out", F->createConvertTo("c2", c1, d));
        ASSERT_TRUE(F->verify());
        CompilationContext cctx;
        createFunctionPass(ID::OptimizeConversions)->run(F, cctx);
        // Removes the first conversion once nothing reads it. The chain itself is read from the
        // Save backwards.
        runDCEPass(F, cctx);
        const std::vector<ElemKind> chain = conversionChain(out, in);
        for (const Expected &e : expected) {
          if (e.s == s && e.m == m && e.d == d) {
            // None of the rows that fold has equal source and destination, so exactly one
            // conversion is left; an unfolded chain keeps both.
            EXPECT_EQ(chain.size(), e.folds ? 1u : 2u);
          }
        }
        for (Number literal : edgeValues()) {
          // The placeholder can hold only values of its own kind, so each number is first brought
          // into the source kind: 0.1 enters an Int32ITy chain as 0.
          const Number x = convertNumber(literal, s);
          // The reference applies both steps as they were built; the loop below applies what the
          // pass left. If nothing folded, the two agree by construction, so this check bears on
          // the folded chains.
          const Number want = convertNumber(convertNumber(x, m), d);
          Number got = x;
          for (ElemKind k : chain) {
            got = convertNumber(got, k);
          }
          EXPECT_TRUE(sameNumber(got, want))
              << text(x) << " gives " << text(got) << ", the chain "
              << text(want);
        }
      }
    }
  }
}

TEST_F(StorageTest, PreventerHidesAndRestoresConstants) {
  Constant *a = constant({2}, [](size_t) { return 1.0f; }, "a");
  Constant *b = constant({2}, [](size_t) { return 2.0f; }, "b");
  Function *G = mod_.createFunction("g");
  save(F_->createAdd("sum", a, b));
  // A second function reads the same constants: the swap works on the whole module, so each
  // constant has two users, one in each function.
  G->createSave("g", G->createMul("prod", a, b));
  // The placeholders of the two Saves. The same count afterwards shows that no temporary
  // placeholder was left behind.
  const size_t outputs = mod_.getPlaceholders().size();
  {
    // Never activated, so its destructor has nothing to restore and must leave the module as it
    // was.
    ConstantModificationPreventer unused(mod_, cctx_);
  }
  EXPECT_EQ(mod_.getPlaceholders().size(), outputs);
  {
    // The inner scope matters: no restore is called by hand, so what is checked after it is the
    // work of the destructor.
    ConstantModificationPreventer P(mod_, cctx_);
    P.activate();
    EXPECT_FALSE(cctx_.optimizationOptions.enableConstantFolding);
    EXPECT_EQ(a->getNumUsers(), 0u);
    EXPECT_EQ(cctx_.optimizationOptions.tempPlaceholdersForConstants.size(), 2u);
    for (auto &entry : P.getSwappedConstants()) {
      EXPECT_TRUE(entry.first->getName().endswith("_SWAP_CONST_FOLD"));
      EXPECT_EQ(entry.first->getNumUsers(), 2u);
    }
    // A constant made meanwhile is a real one and stays as it is.
    constant({1}, [](size_t) { return 3.0f; }, "late");
  }
  // The option is back at the value it had before activate(), here true.
  EXPECT_TRUE(cctx_.optimizationOptions.enableConstantFolding);
  EXPECT_EQ(a->getNumUsers(), 2u);
  EXPECT_EQ(b->getNumUsers(), 2u);
  EXPECT_EQ(mod_.getPlaceholders().size(), outputs);
  // The context keeps no pointer to an erased placeholder.
  EXPECT_TRUE(cctx_.optimizationOptions.tempPlaceholdersForConstants.empty());
  EXPECT_TRUE(F_->verify() && G->verify());
}

TEST_F(StorageTest, RestoringTwiceRestoresOnce) {
  Constant *a = constant({2}, [](size_t) { return 1.0f; }, "a");
  save(F_->createRELU("r", a));
  const size_t outputs = mod_.getPlaceholders().size();
  ConstantModificationPreventer P(mod_, cctx_);
  P.activate();
  P.deactivateAndRestore();
  EXPECT_FALSE(P.isActive());
  // The second call must find nothing left to do: it may neither move the user again nor erase a
  // placeholder twice. The destructor at the end of the test comes on top of these two calls.
  P.deactivateAndRestore();
  EXPECT_EQ(a->getNumUsers(), 1u);
  EXPECT_EQ(mod_.getPlaceholders().size(), outputs);
}

TEST_F(StorageTest, BoundPlaceholdersBecomeConstantsInOneFunction) {
  auto *p = input({2}, ElemKind::FloatTy, "p");
  auto *keep = input({2}, ElemKind::FloatTy, "keep");
  auto *unbound = input({2}, ElemKind::FloatTy, "unbound");
  Function *G = mod_.createFunction("g");
  auto *sum = F_->createAdd("s", p, keep);
  save(sum);
  save(F_->createRELU("r", unbound), "o2");
  // The second function reads p too, to show that the conversion stays within the function it is
  // given.
  G->createSave("g", G->createRELU("gr", p));
  PlaceholderBindings bindings;
  bindings.allocate(p)->getHandle<float>().clear(4.0f);
  // keep has a tensor like p and is spared only because it is named in the list passed below;
  // unbound has no tensor at all. These are the two ways for a placeholder to remain one.
  bindings.allocate(keep);
  convertPlaceholdersToConstants(F_, bindings, {keep});
  EXPECT_EQ(p->getNumUsers(), 1u) << "only the other function reads it";
  EXPECT_EQ(keep->getNumUsers(), 1u);
  EXPECT_EQ(unbound->getNumUsers(), 1u);
  // p was the left operand of the Add, so the new constant must stand in that place.
  auto *c = getAs<Constant>(sum->getLHS());
  ASSERT_TRUE(c);
  // The constant carries the bound tensor's contents, the 4.0 written above.
  EXPECT_EQ(c->getHandle<float>().raw(1), 4.0f);
}

TEST_F(StorageTest, QuantizedConstantsAreQuantizedInPlace) {
  F_->setState(1);
  Constant *c = constant({3}, [](size_t i) { return float(i); });
  // The codes follow from i / 0.5 + 1: the values 0, 1 and 2 become 1, 3 and 5, all exact, so no
  // rounding rule is involved.
  out_ = save(F_->createQuantize("q", c, mod_.uniqueType(ElemKind::Int8QTy, {3}, 0.5f, 1)));
  convertQuantizedConstants(F_, cctx_);
  // The Save reads a Constant directly, so the Quantize is gone and the codes are stored in the
  // constant.
  auto *q = resultAs<Constant>();
  ASSERT_TRUE(q);
  auto H = q->getHandle<int8_t>();
  EXPECT_EQ(H.raw(0), 1);
  EXPECT_EQ(H.raw(1), 3);
  EXPECT_EQ(H.raw(2), 5);
  EXPECT_TRUE(F_->verify());
}

} // namespace
