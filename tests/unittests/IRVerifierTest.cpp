/*
 * Feeds the IR verifier one well-formed program and a table of broken ones, and compares the
 * reasons it writes. A Program bundles a module, an IR function and a builder; each table entry
 * damages a fresh one through its build callback and names one line the verifier must print. The
 * same faults are then read through verifyOrError, which puts the function's name before the text
 * and cuts it after ten reasons. The remaining tests cover fused row conversions, users outside
 * the function and values asked about a function they are not in.
 */
#include "tarq/IR/IR.h"
#include "tarq/IR/IRBuilder.h"
#include "tarq/IR/Instrs.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

using namespace tarq;

namespace {

/// A module with one IR function and a builder over it.
struct Program {
  Module M;
  Function *G = M.createFunction("main");
  IRFunction F{G};
  // Held by pointer so that a test can end the builder before the function: its destructor appends
  // the deallocations that are still missing. Declared after F, it also goes first by default.
  std::unique_ptr<IRBuilder> B = std::make_unique<IRBuilder>(&F);
  TypeRef f4 = M.uniqueType(ElemKind::FloatTy, {4});

  std::string reasons() const {
    std::string text;
    llvm::raw_string_ostream os(text);
    // For broken programs: if verification passes, this records a test failure and the returned
    // text is whatever was written, possibly nothing.
    EXPECT_FALSE(F.verify(&os));
    return os.str();
  }
};

class IRVerifier : public ::testing::Test, public Program {};

// The program of a small convolution layer: its text, and it verifies.
TEST_F(IRVerifier, ASmallProgramPrintsAndVerifies) {
  WeightVar *input =
      B->createWeightVar(ElemKind::FloatTy, {1, 4, 4, 2}, "input");
  WeightVar *filter = B->createWeightVar(ElemKind::FloatTy, {3, 1, 1, 2},
                                         "filter",
                                         WeightVar::MutabilityKind::Constant);
  WeightVar *bias = B->createWeightVar(ElemKind::FloatTy, {3}, "bias",
                                       WeightVar::MutabilityKind::Constant);
  WeightVar *output =
      B->createWeightVar(ElemKind::FloatTy, {1, 4, 4, 3}, "output");
  AllocActivationInst *copy =
      B->createAllocActivationInst("in", ElemKind::FloatTy, {1, 4, 4, 2});
  B->createCopyInst("copy", copy, input);
  AllocActivationInst *res = B->createAllocActivationInst(
      "conv.res", ElemKind::FloatTy, {1, 4, 4, 3});
  // A 1x1 kernel with stride 1 and no padding keeps the 4x4 plane; the filter's 3 outer entries
  // give the result its 3 channels, and bias has one value for each.
  B->createConvolutionInst("conv", res, copy, filter, bias, {1, 1}, {1, 1},
                           {0, 0, 0, 0}, 1, {1, 1}, NHWC,
                           FusedActivation::NONE, {});
  B->createReluInst("relu", output, res);
  // Ends the builder, which frees the two activations; instructions 5 and 6 of the text exist
  // because of this line.
  B.reset();
  // Sizes are element counts times 4 bytes: the input has 1 * 4 * 4 * 2 = 32 floats, 128 bytes.
  // The total of the declare block covers the weights alone, 128 + 24 + 12 + 192 = 356, and the
  // activations are not in it. The dot of conv.res comes out as an underscore.
  EXPECT_EQ(F.toString(),
            "function main\n"
            "declare {\n"
            "  %input = WeightVar float<1 x 4 x 4 x 2> mutable // size: 128 "
            "// Users: @in 1\n"
            "  %filter = WeightVar float<3 x 1 x 1 x 2> const // size: 24 // "
            "Users: @in 3\n"
            "  %bias = WeightVar float<3> const // size: 12 // Users: @in 3\n"
            "  %output = WeightVar float<1 x 4 x 4 x 3> mutable // size: 192 "
            "// Users: @out 4\n"
            "\n"
            "  ; size = 356 bytes\n"
            "}\n"
            "\n"
            "code {\n"
            "  0 %in = allocactivation  { Ty: float<1 x 4 x 4 x 2>} // size: "
            "128 // Users: @out 1, @in 3, @out 5\n"
            "  1 %copy = copy @out %in, @in %input\n"
            "  2 %conv_res = allocactivation  { Ty: float<1 x 4 x 4 x 3>} // "
            "size: 192 // Users: @out 3, @in 4, @out 6\n"
            "  3 %conv = convolution @out %conv_res, @in %in, @in %filter, @in "
            "%bias { Kernels: [1, 1], Strides: [1, 1], Pads: [0, 0, 0, 0], "
            "Group: 1, Dilation: [1, 1], Layout: NHWC, FusedActivation: NONE, "
            "FusedActivationArgs: []}\n"
            "  4 %relu = relu @out %output, @in %conv_res\n"
            "  5 %dealloc_in = deallocactivation @out %in // size: 128\n"
            "  6 %dealloc_conv_res = deallocactivation @out %conv_res // size: "
            "192\n"
            "}\n");
  std::string text;
  llvm::raw_string_ostream os(text);
  EXPECT_TRUE(F.verify(&os));
  EXPECT_EQ(os.str(), "");
  EXPECT_FALSE(ERR_TO_BOOL(F.verifyOrError()));
}

/// A broken program: how to break it, and the line that names the fault.
struct BrokenCase {
  const char *what;
  // Receives a new Program whose builder is still alive, so its destructor has added no
  // deallocation when the verifier runs.
  std::function<void(Program &)> build;
  // One whole line with its line end. It is searched for as a part of the output, so a program may
  // have further faults, but a changed wording fails.
  const char *reason;
};

const BrokenCase brokenCases[] = {
    {"a use before the definition",
     [](Program &t) {
       WeightVar *w = t.B->createWeightVar(t.f4, "w");
       AllocActivationInst *act = t.B->createAllocActivationInst("act", t.f4);
       t.B->createReluInst("relu", act, w);
       // Moves the allocation behind the relu that writes to it, which creation order alone could
       // not produce.
       t.F.moveInstruction(t.F.getInstrs().end(), act);
     },
     "%relu (relu): operand 0 (Dest) %act is used before it is defined\n"},
    {"a use after the deallocation",
     [](Program &t) {
       WeightVar *w = t.B->createWeightVar(t.f4, "w");
       AllocActivationInst *act = t.B->createAllocActivationInst("act", t.f4);
       // Instruction numbers count from 0: the allocation is 0 and this is the 1 in the reason.
       t.B->createDeallocActivationInst("free", act);
       t.B->createReluInst("relu", w, act);
     },
     "%relu (relu): operand 1 (Src) %act is used after instruction 1 freed "
     "%act\n"},
    {"a use of a view after its buffer is freed",
     [](Program &t) {
       WeightVar *w = t.B->createWeightVar(ElemKind::FloatTy, {2}, "w");
       AllocActivationInst *act = t.B->createAllocActivationInst("act", t.f4);
       TensorViewInst *view =
           t.B->createTensorView(ElemKind::FloatTy, {2}, act, "view", {2});
       // Frees act, while the later copy names only the view: the verifier has to trace a view
       // back to its buffer to see the fault.
       t.B->createDeallocActivationInst("free", act);
       t.B->createCopyInst("copy", w, view);
     },
     "%copy (copy): operand 1 (Src) %view is used after instruction 2 freed "
     "%act\n"},
    {"two deallocations",
     [](Program &t) {
       AllocActivationInst *act = t.B->createAllocActivationInst("act", t.f4);
       t.B->createDeallocActivationInst("free", act);
       t.B->createDeallocActivationInst("again", act);
     },
     "%again (deallocactivation): frees %act, which instruction 1 has freed "
     "already\n"},
    {"a deallocation of a weight",
     [](Program &t) {
       t.B->createDeallocActivationInst("free", t.B->createWeightVar(t.f4, "w"));
     },
     "%free (deallocactivation): frees %w, which is no activation\n"},
    {"a weight of another function",
     [](Program &t) {
       // Outlives every case, so that the use can leave it.
       static Module other;
       static IRFunction elsewhere(other.createFunction("other"));
       WeightVar *foreign = IRBuilder(&elsewhere).createWeightVar(t.f4, "far");
       WeightVar *w = t.B->createWeightVar(t.f4, "w");
       t.B->createReluInst("relu", w, foreign);
     },
     "%relu (relu): operand 1 (Src) %far is not a value of this function\n"},
    {"an instruction that is not a buffer",
     [](Program &t) {
       WeightVar *w = t.B->createWeightVar(t.f4, "w");
       ReluInst *relu = t.B->createReluInst("relu", w, w);
       // A relu computes into its destination and is no storage itself, so it cannot be named as
       // an operand.
       t.B->createCopyInst("copy", w, relu);
     },
     "%copy (copy): operand 1 (Src) %relu is a relu, not a weight, an "
     "activation or a view\n"},
    {"an empty operand",
     [](Program &t) {
       WeightVar *w = t.B->createWeightVar(t.f4, "w");
       t.B->createReluInst("relu", w, w)->setOperand(1, nullptr);
     },
     "%relu (relu): operand 1 (Src) is empty\n"},
    {"an operand beyond the declared ones",
     [](Program &t) {
       WeightVar *w = t.B->createWeightVar(t.f4, "w");
       t.B->createReluInst("relu", w, w)->pushOperand({w, OperandKind::In});
     },
     "%relu (relu): has 1 operands beyond its 2\n"},
    {"an appended operand of the wrong direction",
     [](Program &t) {
       WeightVar *w = t.B->createWeightVar(t.f4, "w");
       t.B->createExternalFunctionCallInst("call", w, "f", "", "")
           ->pushOperand({w, OperandKind::Out});
     },
     "%call (externalfunctioncall): operand 1 is @out, not @in\n"},
    {"input gradients without their inputs",
     [](Program &t) {
       WeightVar *w = t.B->createWeightVar(t.f4, "w");
       auto *g = t.B->createBatchedPairwiseDotProductGradInst("g", w, 1, 4);
       // One appended slot cannot be split into as many gradients as inputs; the count has to be
       // even.
       g->pushOperand({w, OperandKind::Out});
     },
     "%g (batchedpairwisedotproductgrad): needs as many input gradients as "
     "inputs, not 1 appended operands\n"},
    {"element-wise operands of two shapes",
     [](Program &t) {
       WeightVar *w = t.B->createWeightVar(t.f4, "w");
       // Four elements like w, in another shape: element-wise operands must agree in dims, where a
       // copy compares element counts.
       WeightVar *v = t.B->createWeightVar(ElemKind::FloatTy, {2, 2}, "v");
       t.B->createElementAddInst("add", w, w, v);
     },
     "%add (elementadd): operand 2 (RHS) has dims [2, 2], not the [4] of "
     "operand 0 (Dest)\n"},
    {"a copy between buffers of other sizes",
     [](Program &t) {
       WeightVar *w = t.B->createWeightVar(t.f4, "w");
       WeightVar *v = t.B->createWeightVar(ElemKind::FloatTy, {3}, "v");
       t.B->createCopyInst("copy", w, v);
     },
     "%copy (copy): copies float<3> into float<4>: the element kinds and "
     "counts must agree\n"},
    {"a view beyond its buffer",
     [](Program &t) {
       AllocActivationInst *act = t.B->createAllocActivationInst("act", t.f4);
       // Offset 2 with 3 floats spans bytes 2 * 4 = 8 to 8 + 12 = 20, past the 4 * 4 = 16 of act.
       // The instruction is built directly and handed to the function without the builder.
       t.F.insertInstruction(new TensorViewInst(
           "view", act, t.M.uniqueType(ElemKind::FloatTy, {3}), {2}));
     },
     "%view (tensorview): views bytes 8 to 20 of %act, which has 16\n"},
    {"an insertion outside its destination",
     [](Program &t) {
       WeightVar *big = t.B->createWeightVar(ElemKind::FloatTy, {4, 4}, "big");
       WeightVar *small =
           t.B->createWeightVar(ElemKind::FloatTy, {2, 2}, "small");
       // Two copies are placed along dimension 1 from offset 1 and end at 1 + 2 * 2 = 5, beyond 4.
       // Dimension 0 ends at 1 + 2 = 3 and fits.
       t.B->createInsertTensorInst("ins", big, small, {1, 1}, 2, 1);
     },
     "%ins (inserttensor): places [2, 2] at offset 1 of dimension 1, "
     "outside [4, 4]\n"},
    {"an extraction outside its source",
     [](Program &t) {
       WeightVar *big = t.B->createWeightVar(ElemKind::FloatTy, {4, 4}, "big");
       WeightVar *small =
           t.B->createWeightVar(ElemKind::FloatTy, {2, 2}, "small");
       t.B->createExtractTensorInst("ext", small, big, {3, 0});
     },
     "%ext (extracttensor): places [2, 2] at offset 3 of dimension 0, "
     "outside [4, 4]\n"},
    {"an allocation whose type left its member",
     [](Program &t) {
       // Changes the type of the value but not the one the instruction allocates, and the two have
       // to stay equal.
       t.B->createAllocActivationInst("act", t.f4)->setType(
           t.M.uniqueType(ElemKind::FloatTy, {8}));
     },
     "%act (allocactivation): has the value type float<8> but allocates "
     "float<4>\n"},
    {"a batch added to a slice of another shape",
     [](Program &t) {
       WeightVar *batch =
           t.B->createWeightVar(ElemKind::FloatTy, {3, 4}, "batch");
       // A slice has the batch's dims without the first, so [4] would match a batch of [3, 4].
       WeightVar *slice = t.B->createWeightVar(ElemKind::FloatTy, {3}, "slice");
       t.B->createBatchedAddInst("ba", batch, batch, slice);
     },
     "%ba (batchedadd): adds a slice of [3] to a batch of [3, 4]\n"},
    {"a dequantization of fused rows to other widths",
     [](Program &t) {
       WeightVar *rows = t.B->createWeightVar(
           t.M.uniqueType(ElemKind::UInt8FusedQTy, {2, 11}, 1.0f, 0), "rows");
       // A row of 11 bytes is 3 values and 8 bytes of scale and offset, so 4 columns do not match.
       WeightVar *v = t.B->createWeightVar(ElemKind::FloatTy, {2, 4}, "v");
       t.B->createDequantizeInst("dq", v, rows);
     },
     "%dq (dequantize): writes [2, 4] for the rows "
     "ui8fused[S:1 O:0][0.000,0.000]<2 x 11>\n"},
    {"a conversion of fused rows to a flat result",
     [](Program &t) {
       WeightVar *rows = t.B->createWeightVar(
           t.M.uniqueType(ElemKind::UInt8FusedQTy, {2, 12}, 1.0f, 0), "rows");
       // 8 would be the right row width for the 4 values, but the row dimension is missing.
       WeightVar *v = t.B->createWeightVar(
           t.M.uniqueType(ElemKind::UInt8FusedFP16QTy, {8}, 1.0f, 0), "v");
       t.B->createConvertToInst("cv", v, rows);
     },
     "%cv (convertto): converts the fused rows "
     "ui8fused[S:1 O:0][0.000,0.000]<2 x 12> to "
     "ui8fusedfp16[S:1 O:0][0.000,0.000]<8>\n"},
    {"a variable map entry that is no weight",
     [](Program &t) {
       AllocActivationInst *act = t.B->createAllocActivationInst("act", t.f4);
       t.F.getVariableMap()[t.M.createPlaceholder(t.f4, "ph", false)] = act;
     },
     "the weight of storage ph is not a weight of this function\n"},
};

TEST(IRVerifierCases, BrokenProgramsNameTheInstructionAndTheFault) {
  for (const BrokenCase &c : brokenCases) {
    SCOPED_TRACE(c.what);
    Program p;
    c.build(p);
    std::string text = p.reasons();
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    // As an Error: the function's name and the reason.
    EXPECT_TRUE(ERR_TO_BOOL(p.F.verifyOrError(), /*log=*/false));
    std::string message = ERR_TO_STRING(p.F.verifyOrError());
    EXPECT_NE(message.find("IR function 'main' failed verification:\n"),
              std::string::npos)
        << message;
    std::string firstLine = c.reason;
    firstLine.pop_back();
    EXPECT_NE(message.find(firstLine), std::string::npos) << message;
  }
}

// Fused rows convert row by row: into their values, or into the rows of
// another fused kind that hold as many values.
TEST(IRVerifierCases, FusedRowsConvertToTheirValues) {
  using K = ElemKind;
  // The width of a row is its values plus scale and offset: 8 bytes for the plain fused kinds, 4
  // for the FP16 ones, with two values to a byte in the 4-bit kinds. So 11 - 8 = 3 and 7 - 4 = 3
  // values, 10 - 8 = 2 bytes give 4 values, and 4-bit rows of 6 hold (6 - 4) * 2 = 4, which need 4
  // + 8 = 12 as UInt8FusedQTy.
  struct {
    K from;
    std::vector<dim_t> fromDims;
    K to;
    std::vector<dim_t> toDims;
    bool dequantize;
  } cases[] = {
      {K::UInt8FusedQTy, {2, 11}, K::FloatTy, {2, 3}, true},
      {K::UInt8FusedFP16QTy, {2, 7}, K::Float16Ty, {2, 3}, true},
      {K::UInt4FusedQTy, {2, 10}, K::FloatTy, {2, 4}, true},
      {K::UInt8FusedQTy, {4, 12}, K::UInt8FusedFP16QTy, {4, 8}, false},
      {K::UInt4FusedFP16QTy, {2, 6}, K::UInt8FusedQTy, {2, 12}, false},
      {K::UInt4FusedFP16QTy, {2, 6}, K::UInt4FusedQTy, {2, 10}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(Type::getElementName(c.from).str() + " to " +
                 Type::getElementName(c.to).str());
    Program p;
    WeightVar *src = p.B->createWeightVar(
        p.M.uniqueType(c.from, c.fromDims, 1.0f, 0), "src");
    TypeRef toTy = isQuantizedElemKind(c.to)
                       ? p.M.uniqueType(c.to, c.toDims, 1.0f, 0)
                       : p.M.uniqueType(c.to, c.toDims);
    WeightVar *dest = p.B->createWeightVar(toTy, "dest");
    if (c.dequantize) {
      p.B->createDequantizeInst("dq", dest, src);
    } else {
      p.B->createConvertToInst("cv", dest, src);
    }
    std::string text;
    llvm::raw_string_ostream os(text);
    EXPECT_TRUE(p.F.verify(&os)) << os.str();
  }
}

// A clone is a user of its operands until it joins a function or goes.
TEST_F(IRVerifier, AUserOutsideTheFunctionIsReported) {
  WeightVar *w = B->createWeightVar(f4, "w");
  // The clone enters w's use list at once although no function holds it, which is the
  // inconsistency reported.
  Instruction *stray = B->createReluInst("relu", w, w)->clone();
  EXPECT_NE(reasons().find("%relu (relu): in the use list of %w: the user is "
                           "not in this function\n"),
            std::string::npos);
  // Destroying the clone removes its uses, and the same function verifies again.
  Instruction::destroyInstruction(stray);
  EXPECT_TRUE(F.verify());
}

// Many faults: the error holds the first ten reasons and says there are more.
TEST_F(IRVerifier, TheErrorHoldsTheFirstReasons) {
  WeightVar *w = B->createWeightVar(f4, "w");
  for (int i = 0; i < 12; ++i) {
    // Names are made unique by a counter: free, free__1 and so on, so the tenth fault is free__9
    // and the eleventh, free__10, is cut.
    B->createDeallocActivationInst("free", w);
  }
  std::string message = ERR_TO_STRING(F.verifyOrError());
  size_t lines = std::count(message.begin(), message.end(), '\n');
  EXPECT_NE(message.find("%free__9 (deallocactivation): frees %w"),
            std::string::npos);
  EXPECT_EQ(message.find("%free__10 "), std::string::npos);
  EXPECT_NE(message.find("\n...\n"), std::string::npos) << message;
  // The heading and ten reasons make at least 11 line ends.
  EXPECT_GE(lines, 11u);
}

TEST_F(IRVerifier, AValueChecksThatItBelongsToItsFunction) {
  WeightVar *w = B->createWeightVar(f4, "w");
  ReluInst *relu = B->createReluInst("relu", w, w);
  // Made over the same G and so also called main: what counts is which IRFunction holds the value,
  // not the name.
  IRFunction other(G);
  EXPECT_TRUE(w->verify(F));
  // Qualified, because the verify that Instruction declares hides the one that takes a function.
  EXPECT_TRUE(relu->Value::verify(F));
  std::string text;
  llvm::raw_string_ostream os(text);
  EXPECT_FALSE(w->verify(other, &os));
  EXPECT_NE(os.str().find("%w is not a value of function main"),
            std::string::npos);
  InstructionNumbering numbering(F);
  EXPECT_TRUE(relu->verifyUseList(numbering));
}

} // namespace
