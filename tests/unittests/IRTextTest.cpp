/*
 * Pins the text that the IR prints for instructions, values in context, fusion groups and whole
 * functions. Tests build their IR with an IRBuilder or directly, then compare the output with
 * expected strings, so spacing, operand order and number formats are all part of what is checked.
 * The table test runs one row per instruction form against shared weights. The function tests also
 * fix instruction numbers, sizes and user lists, which follow from the order of the building
 * calls. The fusion group tests add the merging of operands and the release of groups that no
 * function holds.
 */
#include "tarq/IR/IR.h"
#include "tarq/IR/IRBuilder.h"
#include "tarq/IR/Instrs.h"

#include "gtest/gtest.h"

#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace tarq;

namespace {

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

/// A module, a function and four weights a, b, c, d of type float<4>.
class IRText : public ::testing::Test {
public:
  // Members are initialized in the order they are declared, and each relies on earlier ones: F
  // needs G, G and f4 need M, and the weights need both B and f4. Moving a line up would use a
  // member before it is constructed. Destruction runs the other way, so M outlives F.
  Module M;
  Function *G = M.createFunction("main");
  IRFunction F{G};
  TypeRef f4 = M.uniqueType(ElemKind::FloatTy, {4});
  IRBuilder B{&F};
  WeightVar *a = B.createWeightVar(f4, "a");
  WeightVar *b = B.createWeightVar(f4, "b");
  WeightVar *c = B.createWeightVar(f4, "c");
  WeightVar *d = B.createWeightVar(f4, "d");
};

TEST(IRFunctionText, AProgramPrintsItsWeightsSizesNumbersAndUsers) {
  Module M;
  IRFunction F(M.createFunction("main"));
  {
    IRBuilder B(&F);
    // 1 x 8 floats of 4 bytes give the 32 on the weight's line. The total of the section is also
    // 32, because the activation, though just as large, is not added to it.
    WeightVar *input = B.createWeightVar(ElemKind::FloatTy, {1, 8}, "input");
    // The allocation is instruction 0, the relu 1 and the deallocation 2; the last two numbers
    // form its user list. Two spaces follow its mnemonic because the operand list between them is
    // empty.
    AllocActivationInst *act =
        B.createAllocActivationInst("act", ElemKind::FloatTy, {1, 8});
    B.createReluInst("relu", act, input);
    // A deallocation takes the activation as an @out operand and so counts as one of its users.
    // Its line carries a size, which the relu's line does not.
    B.createDeallocActivationInst("dealloc", act);
  }
  EXPECT_EQ(F.toString(),
            "function main\n"
            "declare {\n"
            "  %input = WeightVar float<1 x 8> mutable // size: 32 // Users: "
            "@in 1\n"
            "\n"
            "  ; size = 32 bytes\n"
            "}\n"
            "\n"
            "code {\n"
            "  0 %act = allocactivation  { Ty: float<1 x 8>} // size: 32 // "
            "Users: @out 1, @out 2\n"
            "  1 %relu = relu @out %act, @in %input\n"
            "  2 %dealloc = deallocactivation @out %act // size: 32\n"
            "}\n");
}

// A row of the table: `make` builds with the fixture's builder and weights and returns the
// instruction to print, `line` is its complete text without number or final newline, and `what`
// names the row when an expectation fails.
struct LineCase {
  const char *what;
  std::function<Instruction *(IRText &)> make;
  const char *line;
};

TEST_F(IRText, InstructionsPrintTheirMembersByType) {
  const LineCase cases[] = {
      {"a convolution",
       [](IRText &t) {
         WeightVar *res = t.B.createWeightVar(t.f4, "conv_res");
         WeightVar *in = t.B.createWeightVar(t.f4, "input");
         WeightVar *f = t.B.createWeightVar(t.f4, "filter");
         WeightVar *bias = t.B.createWeightVar(t.f4, "bias");
         // The four pads print in full, since a list is shortened only from its fifth element on.
         return t.B.createConvolutionInst("conv", res, in, f, bias, {3, 3},
                                          {1, 1}, {1, 1, 1, 1}, 1, {1, 1},
                                          NHWC, FusedActivation::NONE, {});
       },
       "%conv = convolution @out %conv_res, @in %input, @in %filter, @in "
       "%bias { Kernels: [3, 3], Strides: [1, 1], Pads: [1, 1, 1, 1], "
       "Group: 1, Dilation: [1, 1], Layout: NHWC, FusedActivation: NONE, "
       "FusedActivationArgs: []}"},
      {"layouts and activations by name",
       [](IRText &t) {
         // The empty dilation list keeps its label and prints as a bare pair of brackets.
         return t.B.createConvolutionInst("conv2", t.a, t.b, t.c, t.d, {1, 1},
                                          {2, 2}, {0, 0, 0, 0}, 2, {},
                                          NCHW, FusedActivation::RELU, {});
       },
       "%conv2 = convolution @out %a, @in %b, @in %c, @in %d { Kernels: [1, "
       "1], Strides: [2, 2], Pads: [0, 0, 0, 0], Group: 2, Dilation: [], "
       "Layout: NCHW, FusedActivation: RELU, FusedActivationArgs: []}"},
      {"a pooling layout as a number",
       [](IRText &t) {
         // A convolution prints NHWC or NCHW, but pooling writes the integer passed here as it is.
         return t.B.createMaxPoolInst("pool", t.a, t.b, {2, 2}, {2, 2},
                                      {0, 0, 0, 0}, 1);
       },
       "%pool = maxpool @out %a, @in %b { Kernels: [2, 2], Strides: [2, 2], "
       "Pads: [0, 0, 0, 0], Layout: 1}"},
      {"flags as digits",
       [](IRText &t) {
         return t.B.createAvgPoolInst("pool2", t.a, t.b, {3}, {1}, {}, 0, true);
       },
       "%pool2 = avgpool @out %a, @in %b { Kernels: [3], Strides: [1], Pads: "
       "[], Layout: 0, CountIncludePads: 1}"},
      {"keep dims",
       [](IRText &t) {
         return t.B.createArgMaxInst("am", t.a, t.b, 2, true);
       },
       "%am = argmax @out %a, @in %b { Axis: 2, KeepDims: 1}"},
      {"a signed dimension and unsigned flags",
       [](IRText &t) {
         // The -1 has to keep its sign, so the dimension must be printed as a signed number.
         return t.B.createCumSumInst("cs", t.a, t.b, -1, 1, 0);
       },
       "%cs = cumsum @out %a, @in %b { Dim: -1, Exclusive: 1, Reverse: 0}"},
      {"lengths modes by name, NaN",
       [](IRText &t) {
         return t.B.createSparseLengthsSumInst("sls", t.a, t.b, t.c, t.d,
                                               LengthsMode::AllOne, nan);
       },
       "%sls = sparselengthssum @out %a, @in %b, @in %c, @in %d { "
       "LengthsMode: AllOne, AvgLength: nan}"},
      {"the other lengths mode",
       [](IRText &t) {
         return t.B.createSparseLengthsSumInst("sls2", t.a, t.b, t.c, t.d,
                                               LengthsMode::Variable, 2.5f);
       },
       "%sls2 = sparselengthssum @out %a, @in %b, @in %c, @in %d { "
       "LengthsMode: Variable, AvgLength: 2.500000e+00}"},
      {"a negative padding index",
       [](IRText &t) {
         return t.B.createEmbeddingInst("emb", t.a, t.b, t.c, -1, true, false);
       },
       "%emb = embedding @out %a, @in %b, @in %c { PadIdx: -1, Scale: 1, "
       "Sparse: 0}"},
      {"split embedding enumerations as signed numbers",
       [](IRText &t) {
         // One value fills all nine operand slots: the first prints as @out, the other eight as
         // @in.
         Value *v = t.a;
         // Both enumeration values are cast from plain numbers. The bits 0x80000000 read as a
         // signed 32-bit integer are -2147483648, while an unsigned print would show 2147483648,
         // so this row tells the two apart.
         return t.B.createIntNBitSplitEmbeddingBagsInst(
             "split", v, v, v, v, v, v, v, v, v, 7,
             SplitEmbeddingPoolingMode(2),
             SplitEmbeddingSparseType(int32_t(0x80000000u)));
       },
       "%split = intnbitsplitembeddingbags @out %a, @in %a, @in %a, @in %a, "
       "@in %a, @in %a, @in %a, @in %a, @in %a { TotalDims: 7, PoolingMode: "
       "2, OutputDType: -2147483648}"},
      {"a negative divisor",
       [](IRText &t) {
         return t.B.createModuloInst("mod", t.a, t.b, -7, true);
       },
       "%mod = modulo @out %a, @in %b { Divisor: -7, SignFollowDivisor: 1}"},
      {"lists of five or more elements",
       [](IRText &t) {
         // The 5 and the 6 are replaced by the dots, so two transposes that differ only after the
         // fourth element print the same member text.
         return t.B.createTransposeInst("tr", t.a, t.b, {1, 2, 3, 4, 5, 6});
       },
       "%tr = transpose @out %a, @in %b { Shuffle: [1, 2, 3, 4, ...]}"},
      {"floats in exponent form, either infinity as INF",
       [](IRText &t) { return t.B.createClipInst("clip", t.a, t.b, 0.5f, -inf); },
       "%clip = clip @out %a, @in %b { Min: 5.000000e-01, Max: INF}"},
      {"a small float",
       [](IRText &t) {
         // The value is not exact in binary; six digits after the point round it to 1.000000e-05.
         return t.B.createLeakyReluInst("lr", t.a, t.b, 0.00001f);
       },
       "%lr = leakyrelu @out %a, @in %b { Alpha: 1.000000e-05}"},
      {"an empty float list",
       [](IRText &t) { return t.B.createBucketizeInst("bk", t.a, t.b, {}); },
       "%bk = bucketize @out %a, @in %b { Boundaries: []}"},
      {"a float list of five",
       [](IRText &t) {
         // Five is the shortest list that gets cut: the final 4 gives way to the dots. Infinity
         // prints in capitals, NaN in lower case.
         return t.B.createResizeNearestInst("rs", t.a, t.b,
                                            {1, 2.5f, inf, nan, 4});
       },
       "%rs = resizenearest @out %a, @in %b { Scale: [1.000000e+00, "
       "2.500000e+00, INF, nan, ...]}"},
      {"strings as they are",
       [](IRText &t) {
         // Nothing is quoted or escaped. The comma and the quotes in the file name pass through
         // unchanged, so a printed line cannot be split back into members at its commas.
         return t.B.createDebugPrintInst("dbg", t.a, "txt", "out, \"a\".txt");
       },
       "%dbg = debugprint @in %a { Format: txt, FileName: out, \"a\".txt}"},
      {"an instruction without members ends with its operands",
       [](IRText &t) { return t.B.createElementAddInst("add", t.a, t.b, t.c); },
       "%add = elementadd @out %a, @in %b, @in %c"},
      {"a predicate first, then again as the last slot",
       [](IRText &t) {
         // The predicate is set after the instruction exists and becomes a fourth operand behind
         // the three it was built with. It therefore prints twice: by bare name in the brackets,
         // then as @in %p at the end.
         ElementAddInst *add = t.B.createElementAddInst("add2", t.a, t.b, t.c);
         add->setPredicate(t.B.createWeightVar(t.f4, "p"));
         return add;
       },
       "%add2 = elementadd [ pred: p ] @out %a, @in %b, @in %c, @in %p"},
      {"an in-out operand",
       [](IRText &t) { return t.B.createMemTransferSyncInst("sync", t.a, 4); },
       "%sync = memtransfersync @inout %a { ID: 4}"},
      {"a view with its type and offsets",
       [](IRText &t) {
         // The view covers two floats from element 2 of a's four, so it ends exactly where a ends.
         return t.B.createTensorView(ElemKind::FloatTy, {2}, t.a, "v", {2});
       },
       "%v = tensorview @in %a { Ty: float<2>, Offsets: [2]}"},
      {"a lookup operator by name",
       [](IRText &t) {
         return t.B.createLookupTableInst("lut", t.a, t.b, t.c, t.d,
                                          LUTOperator::TANH, {0.5f});
       },
       "%lut = lookuptable @out %a, @in %b, @in %c, @in %d { Operator: TANH, "
       "OperatorArgs: [5.000000e-01]}"},
      {"an operator outside the enumeration prints nothing",
       [](IRText &t) {
         // No enumerator name matches 9, so the label stays and the comma follows it directly.
         return t.B.createLookupTableInst("lut2", t.a, t.b, t.c, t.d,
                                          LUTOperator(9), {});
       },
       "%lut2 = lookuptable @out %a, @in %b, @in %c, @in %d { Operator: , "
       "OperatorArgs: []}"},
      {"an instrument embeds the line of its instruction",
       [](IRText &t) {
         // The relu is a reference and not an operand, so c is the only operand listed. Its line
         // is embedded without a closing mark and runs straight into the ID member.
         ReluInst *r = t.B.createReluInst("relu", t.a, t.b);
         return t.B.createInstrumentInst("instr", t.c, r, 3,
                                         InstrumentKind::Before);
       },
       "%instr = instrument @out %c { InstrRef: %relu = relu @out %a, @in %b, "
       "ID: 3, InstrumentKind: Before}"},
      {"any instrument kind but Before is After",
       [](IRText &t) {
         ReluInst *r = t.B.createReluInst("relu2", t.a, t.b);
         return t.B.createInstrumentInst("instr2", t.c, r, 0,
                                         InstrumentKind(7));
       },
       "%instr2 = instrument @out %c { InstrRef: %relu2 = relu @out %a, @in "
       "%b, ID: 0, InstrumentKind: After}"},
  };
  for (const LineCase &c : cases) {
    SCOPED_TRACE(c.what);
    // All rows build into the same F, so instructions and users of the shared weights pile up from
    // row to row. The rows stay independent because a single instruction's line shows neither its
    // number nor its users, and because the names differ between rows.
    Instruction *I = c.make(*this);
    EXPECT_EQ(I->toString(), c.line);
    // Every way of printing a value writes the same text.
    std::string viaStream;
    // Calling str() below flushes the stream into viaStream first, so no separate flush is needed.
    llvm::raw_string_ostream os(viaStream);
    os << *I;
    EXPECT_EQ(os.str(), c.line);
  }
}

TEST_F(IRText, AnAllocationWithoutTypePrintsNone) {
  // Constructed on the stack with a null type and never inserted into F, so it ends with the test
  // body.
  AllocActivationInst act("act", nullptr);
  EXPECT_EQ(act.toString(), "%act = allocactivation  { Ty: <none>}");
}

TEST(IRFunctionText, AnEmptyFunctionPrintsItsFrame) {
  Module M;
  IRFunction F(M.createFunction("f"));
  // Both section frames, the blank line and the zero total are printed even with nothing to list.
  EXPECT_EQ(F.toString(), "function f\n"
                          "declare {\n"
                          "\n"
                          "  ; size = 0 bytes\n"
                          "}\n"
                          "\n"
                          "code {\n"
                          "}\n");
}

// A weight's size counts its padding; the total counts elements only.
TEST(IRFunctionText, WeightLinesShowSizesAndEveryUser) {
  Module M;
  IRFunction F(M.createFunction("f"));
  IRBuilder B(&F);
  // Rows of 3 floats lie 4 apart, so w's own line shows 2 x 4 x 4 = 32 bytes. The total takes 2 x
  // 3 x 4 = 24 for w and 3 for s, which makes 27.
  TypeRef padded = M.uniqueTypeWithNewStrides(
      M.uniqueType(ElemKind::FloatTy, {2, 3}), {2, 3}, {4, 1});
  WeightVar *w = B.createWeightVar(padded, "w");
  WeightVar *s = B.createWeightVar(ElemKind::Int8QTy, {3}, 0.5f, 1, "s",
                                   WeightVar::MutabilityKind::Constant);
  // These splats are instructions 0 to 3, the insertion is 4, two more splats are 5 and 6, and the
  // touch is 7. The six users of s are all listed: user lists are not cut after four entries as
  // member lists are.
  for (int i = 0; i < 4; ++i) {
    B.createSplatInst("splat", s, 0);
  }
  // Here w is both destination and source, so instruction 4 appears twice among its users, as
  // @inout and as @in.
  B.createInsertTensorInst("ins", w, w, {0, 0}, 1, 0);
  B.createSplatInst("splat", s, 0);
  B.createSplatInst("splat", s, 0);
  B.createTouchInst("touch", w);
  const std::string text = F.toString();
  // The types' text is taken from toString(), so this test does not depend on how strides are
  // written.
  EXPECT_EQ(text.substr(0, text.find("code {")),
            "function f\n"
            "declare {\n"
            "  %w = WeightVar " +
                padded->toString() +
                " mutable // size: 32 // Users: @inout 4, @in 4, @out 7\n"
                "  %s = WeightVar " +
                s->getType()->toString() +
                " const // size: 3 // Users: @out 0, @out 1, @out 2, @out "
                "3, @out 5, @out 6\n"
                "\n"
                "  ; size = 27 bytes\n"
                "}\n"
                "\n");
  EXPECT_NE(text.find("  4 %ins = inserttensor @inout %w, @in %w { Offsets: "
                      "[0, 0], Count: 1, Axis: 0}\n"),
            std::string::npos);
}

TEST_F(IRText, ValuesInContextShowOperandsAndUsers) {
  ReluInst *r = B.createReluInst("r", a, a);
  EXPECT_EQ(r->getNumOperands(), 2u);
  std::string weightText, instrText;
  llvm::raw_string_ostream ws(weightText), is(instrText);
  // The arrow marks the value being dumped. A weight comes first with its users below it; an
  // instruction comes last, after its operands.
  a->dumpInContext(ws);
  r->dumpInContext(is);
  // A value used twice by one instruction lists it twice.
  EXPECT_EQ(ws.str(), "-> %a = WeightVar float<4> mutable\n"
                      "Users:\n"
                      "\t%r = relu @out %a, @in %a\n"
                      "\t%r = relu @out %a, @in %a\n");
  EXPECT_EQ(is.str(), "Operands:\n"
                      "\t%a = WeightVar float<4> mutable\n"
                      "\t%a = WeightVar float<4> mutable\n"
                      "-> %r = relu @out %a, @in %a\n");
}

// Fusion groups.

TEST_F(IRText, AGroupTakesTheFirstDirectionOfEveryValue) {
  // The two members have five operands between them: a out and b in, then c out and a in twice.
  // Keeping one per value leaves the three checked below.
  ReluInst *first = B.createReluInst("first", a, b);
  ElementAddInst *second = B.createElementAddInst("second", c, a, a);
  auto *group = new FusionGroupInst("group", first, second);
  // a is out in the first member and stays out; one operand per value.
  ASSERT_EQ(group->getNumOperands(), 3u);
  EXPECT_EQ(group->getOperand(0), Operand(a, OperandKind::Out));
  EXPECT_EQ(group->getOperand(1), Operand(b, OperandKind::In));
  EXPECT_EQ(group->getOperand(2), Operand(c, OperandKind::Out));
  // One use comes from the first member, two from the second and one from the group itself, which
  // is a user in addition to its members.
  EXPECT_EQ(a->getNumUsers(), 4u);
  EXPECT_EQ(first->getFusionGroup(), group);
  EXPECT_EQ(second->getFusionGroup(), group);
  EXPECT_EQ(group->getMembers().size(), 2u);
  // The text ends at the closing brace, without a newline.
  EXPECT_EQ(group->toString(), "%group = fusiongroup @out %a, @in %b, @out %c\n"
                               "  {\n"
                               "    %first = relu @out %a, @in %b\n"
                               "    %second = elementadd @out %c, @in %a, @in "
                               "%a\n"
                               "  }");
  // Members print inside the group and keep their numbers.
  F.insertInstruction(group);
  // The members hold numbers 0 and 1 although they print without them, so the group is 2 and this
  // touch is 3.
  B.createTouchInst("touch", d);
  EXPECT_EQ(F.toString().substr(F.toString().find("code {")),
            "code {\n"
            "  2 %group = fusiongroup @out %a, @in %b, @out %c\n"
            "  {\n"
            "    %first = relu @out %a, @in %b\n"
            "    %second = elementadd @out %c, @in %a, @in %a\n"
            "  }\n"
            "  3 %touch = touch @out %d\n"
            "}\n");
  EXPECT_TRUE(F.verify());
}

TEST_F(IRText, GroupsKeepTheirNamesAndMayBeEmpty) {
  // This free function involves neither the builder nor F, so the group has to be destroyed by
  // hand at the end.
  FusionGroupInst *empty = createFusionGroupInst("g", {});
  EXPECT_EQ(empty->getNumOperands(), 0u);
  EXPECT_TRUE(empty->getMembers().empty());
  // The space after the mnemonic is printed even when no operand follows it.
  EXPECT_EQ(empty->toString(), "%g = fusiongroup \n  {\n  }");
  ReluInst *r = B.createReluInst("r", a, b);
  // With r as both first and last member the group holds r alone and takes over its two operands,
  // a and b. The name is already used by the other group and still stays unchanged.
  FusionGroupInst *twin = B.createFusionGroupInst("g", r, r);
  EXPECT_EQ(twin->getName(), "g");
  EXPECT_EQ(twin->getNumOperands(), 2u);
  EXPECT_FALSE(Instruction::isInplaceOp(twin, 0, 1));
  EXPECT_TRUE(twin->verify());
  // Neither is in a list.
  EXPECT_EQ(F.getInstrs().size(), 1u);
  // The instruction list holds only r, so nothing else releases the two groups. Destroying twin
  // also removes its use of a, which leaves the single use by r counted below.
  Instruction::destroyInstruction(twin);
  Instruction::destroyInstruction(empty);
  EXPECT_EQ(a->getNumUsers(), 1u);
}

} // namespace
