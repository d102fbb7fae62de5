// The verification rules of shape and data-movement kinds: reshapes,
// joins, slices, gathers and scatters, tiles and resampling.
//
// Each case breaks one thing of a valid node and compares the whole report
// its rule prints.

#include "VerifyRulesTestSupport.h"

#include "llvm/ADT/STLFunctionalExtras.h"

#include "gtest/gtest.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace tarq;

namespace {

using namespace tarq::test;

using VerifyTensorShape = VerifyRulesFixture;

// Each row names a kind, the arguments to change in that kind's valid recipe, and the reports in
// the order they must print. Arguments a row leaves out come from the recipe defaults, so the
// expected numbers depend on those too: the first Reshape row gives only Result, and its 24 is the
// element count of the default Input, against 5 x 5 = 25. Changing a default in recipes() can
// therefore change the texts expected here. Every row gets its own Ctx, so nodes and placeholders
// of one row do not reach the next.
TEST_F(VerifyTensorShape, ShapesAndDataMovement) {
  // Concat's message for a Result of the wrong shape, where the left value is the Result's dims
  // and the right one the joined dims. With the default inputs of 2 x 3 and 2 x 4 along dimension
  // 1, the joined length is 3 + 4 = 7, so a Result of 2 x 8 must report {2, 8} against {2, 7}. The
  // text is compared exactly, so it has to follow any rewording of the rule.
  const std::string joined =
      "Result must have the dims of the inputs joined along Dim";
  // An empty report list means the node must fail without printing, as in the first two Broadcast
  // rows; it does not mean the node passes. Several rows expect more than one report because
  // checking goes on after a failure: Shuffle "2,0" has two entries instead of three, and then
  // dimension 1 is named zero times. The large sizes are picked so that 32-bit arithmetic would
  // hide the error: 3 x 1431655766 is 4294967298, which wraps to 2 and would match Tile's Result
  // of 2 x 2. A kind without a recipe ends the run at that row.
  runRecipeCases({
      {"Reshape", {{"Result", "float<5 x 5>"}},
       {D("Reshape into a different size", "25", "24")}},
      // Counts do not wrap modulo 2^32.
      {"Reshape",
       {{"Input", "float<65536 x 65537>"}, {"Result", "float<65536>"}},
       {D("Reshape into a different size", "65536", "4295032832")}},
      {"Reshape", {{"Result", "float16<6 x 4>"}},
       {badKind("float16", "float")}},

      {"Transpose", {{"Shuffle", "2,0"}},
       {D("Shuffle must have one entry per input dimension", "2", "3"),
        D("Shuffle must name every input dimension once", "0", "1")}},
      {"Transpose", {{"Shuffle", "2,0,0"}},
       {D("Shuffle must name every input dimension once", "0", "1")}},
      {"Transpose", {{"Result", "float<4 x 3 x 2>"}},
       {D("Invalid transpose dims", "{4, 3, 2}", "{4, 2, 3}")}},
      {"Transpose", {{"Result", "i8[S:1 O:0]<4 x 2 x 3>"}},
       {badKind("i8", "float"), badQuantized("1", "0"),
        badQuantized("1", "0")}},
      // Each fused row ends in its own scale and offset.
      {"Transpose",
       {{"Input", "ui8fused[S:1 O:0]<16 x 16>"},
        {"Shuffle", "1,0"},
        {"Result", "ui8fused[S:1 O:0]<16 x 16>"}},
       {D("Fused row-wise data cannot be transposed", "1", "0")}},
      {"Transpose",
       {{"Input", "ui4fusedfp16[S:1 O:0]<16 x 16>"},
        {"Shuffle", "0,1"},
        {"Result", "ui4fusedfp16[S:1 O:0]<16 x 16>"}},
       {D("Fused row-wise data cannot be transposed", "1", "0")}},

      {"Concat", {{"Inputs", ""}}, {D("Empty concat?!", "1", "0")}},
      {"Concat", {{"Dim", "2"}},
       {D("concat on invalid dimension", "2", "2", GT),
        D("Mismatching dimension 1 for input 0 and 1", "3", "4")}},
      {"Concat", {{"Inputs", "float<2 x 3>;float<2 x 4 x 1>"}},
       {D("input 1#dims are incompatible between elements", "2", "3")}},
      {"Concat", {{"Inputs", "float<2 x 3>;float<3 x 4>"}},
       {D("Mismatching dimension 0 for input 0 and 1", "2", "3")}},
      // The element kinds of all inputs are checked once per input after
      // the first.
      {"Concat",
       {{"Inputs", "float<2 x 3>;float16<2 x 4>;float<2 x 1>"},
        {"Result", "float<2 x 8>"}},
       {badKind("float16", "float"), badKind("float16", "float")}},
      {"Concat",
       {{"Inputs", "i8[S:0.5 O:0]<2 x 3>;i8[S:0.25 O:0]<2 x 4>"},
        {"Result", "i8[S:0.5 O:0]<2 x 7>"}},
       {S("Mismatching scale", "5.000000e-01", "2.500000e-01")}},
      {"Concat", {{"Result", "float<2 x 8>"}}, {D(joined, "{2, 8}", "{2, 7}")}},
      // A joined length beyond a dimension would wrap to 1.
      {"Concat",
       {{"Inputs", "float<1 x 4294967295>;float<1 x 2>"},
        {"Result", "float<1 x 1>"}},
       {D("Concatenation must fit in a dimension", "4294967297",
             "4294967295", LE)}},

      {"Slice", {{"Result", "float<2 x 4 x 1>"}},
       {D("Invalid number of dimensions", "3", "2"),
        D("Invalid number of dimensions", "3", "2")}},
      {"Slice", {{"Start", "1"}},
       {D("Invalid number of dimensions", "2", "1")}},
      {"Slice", {{"Result", "float<4 x 4>"}},
       {D("out of bounds for index 0", "5", "4", LE)}},
      // A start near 2^32 does not wrap into bounds.
      {"Slice", {{"Start", "4294967295,0"}},
       {D("out of bounds for index 0", "4294967297", "4", LE)}},
      {"Slice",
       {{"Input", "i8[S:0.5 O:0]<4 x 6>"}, {"Result", "i8[S:0.25 O:0]<2 x 4>"}},
       {S("Mismatching scale", "2.500000e-01", "5.000000e-01")}},

      {"InsertTensor", {{"Small", "float<1 x 2 x 1>"}},
       {D("Invalid number of dimensions", "2", "3")}},
      {"InsertTensor", {{"Start", "1"}},
       {D("Invalid number of dimensions for offsets", "2", "1")}},
      {"InsertTensor", {{"Small", "float16<1 x 2>"}},
       {badKind("float", "float16")}},
      {"InsertTensor",
       {{"Big", "i8[S:0.5 O:1]<4 x 6>"}, {"Small", "i8[S:0.25 O:2]<1 x 2>"}},
       {D("Scales of Big and Small must match.", "2.500000e-01",
             "5.000000e-01"),
        D("Offsets of Big and Small must match.", "2", "1")}},
      {"InsertTensor", {{"Start", "4,0"}},
       {D("out of bounds for index 0", "5", "4", LE)}},
      {"InsertTensor", {{"Count", "4"}},
       {D("out of bounds for index 1", "8", "6", LE),
        D("Small does not fit inside Big for index 1", "8", "6", LE)}},
      // The copies start at Start: 2 + 3 x 2 columns do not fit in 6.
      {"InsertTensor", {{"Start", "1,2"}},
       {D("out of bounds for index 1", "8", "6", LE)}},
      // The axis must be a dimension of Small.
      {"InsertTensor", {{"Axis", "2"}}, {D("Invalid axis", "2", "2", LT)}},
      {"InsertTensor", {{"Result", "float<4 x 7>"}},
       {badType("float<4 x 7>", "float<4 x 6>")}},

      {"Tile", {{"Result", "float<2 x 9 x 1>"}},
       {D("Invalid number of dimensions", "3", "2")}},
      {"Tile", {{"Axis", "2"}, {"Result", "float<2 x 3>"}},
       {D("Invalid axis", "2", "2", LT)}},
      {"Tile", {{"Result", "float<2 x 8>"}},
       {D("Incorrect output shape for dim 1", "9", "8")}},
      {"Tile",
       {{"Input", "float<2 x 1431655766>"}, {"Result", "float<2 x 2>"}},
       {D("Incorrect output shape for dim 1", "4294967298", "2")}},
      {"Tile", {{"Result", "float16<2 x 9>"}}, {badKind("float", "float16")}},

      {"Broadcast", {{"Axis", "2"}}, {}},
      {"Broadcast", {{"Input", "float<2 x 1>"}}, {}},
      {"Broadcast", {{"Result", "float16<2 x 3 x 4>"}},
       {badKind("float", "float16")}},
      {"Broadcast", {{"Result", "float<2 x 3 x 5>"}},
       {D("Result must have the dims of TargetDim", "{2, 3, 5}",
             "{2, 3, 4}")}},

      {"Flip", {{"Result", "float<2 x 4>"}},
       {badType("float<2 x 3>", "float<2 x 4>")}},
      {"Flip", {{"Axis", "2"}}, {D("Invalid axis", "2", "2", LT)}},
  });
}

// These rows cover rules that relate the shapes of several operands, so a row often changes a
// second argument to keep the others consistent. GatherElements with Indices of 4 x 2 also sets
// Result to 4 x 2; otherwise the Result check would report as well and hide which rule the row is
// about. The limits are tested at their first bad value: TraceEvent's Index 4 fails against a
// limit of 4 because the comparison is strict.
TEST_F(VerifyTensorShape, GatherScatterAndTraceRules) {
  // Gather's message for a wrong Result shape. With BatchDims 0, Indices of 2 x 3 take the place
  // of the 5 in Data's 5 x 4, which gives {2, 3, 4}. The rank is checked separately, as Data's
  // rank plus that of Indices minus one, here 2 + 2 - 1 = 3, so a Result of rank 4 must print the
  // rank report first and this one after it. A Result of 2 x 3 x 5 has the right rank and prints
  // this one alone.
  const std::string gatherDims =
      "Result must have the dims of Data with Indices in place of dimension "
      "BatchDims";
  // GatherND's message for a wrong Result shape. The last dimension of Indices is the length of
  // one index tuple: Indices of 5 x 2 hold five tuples that each address the first two dimensions
  // of a 2 x 3 x 4 Data, leaving slices of 4 and a Result of {5, 4}. Batch dimensions come before
  // the tuple's, so with BatchDims 2 the same tuples would need 2 + 2 = 4 dimensions of a Data
  // that has 3, which is the third report of that row.
  const std::string gatherNDDims = "Result must have the batch dims, the index "
                                   "dims and the addressed slices of Data";
  // A dimension that does not exist is reported as 0: Ranges of 4 x 6 has no third dimension, so
  // its second report compares 0 with 2. ScatterData adds the index length to the slice rank
  // without its leading count, so Slices of 2 x 5 x 6 x 1 with one index per slice give 1 + 3 = 4
  // against Data's rank of 3. The two SpaceToDepth rows at the end fail silently; a Result depth
  // of 11 is wrong because the valid one is 12.
  runRecipeCases({
      {"TraceEvent", {{"Index", "4"}},
       {D("TraceEvent Index must name a 64-bit element of its Data", "4",
             "4", LT)}},

      {"Gather", {{"Result", "float16<2 x 3 x 4>"}}, {badKind("float16", "float")}},
      {"Gather", {{"Indices", "i32[S:1 O:0]<2 x 3>"}}, {badIndexKind("i32")}},
      {"Gather", {{"Result", "float<2 x 3 x 4 x 1>"}},
       {D("Mismatching number of dimensions", "4", "3"),
        D(gatherDims, "{2, 3, 4, 1}", "{2, 3, 4}")}},
      {"Gather",
       {{"Data", "i8[S:0.5 O:0]<5 x 4>"}, {"Result", "i8[S:0.25 O:0]<2 x 3 x 4>"}},
       {S("Mismatching scale", "2.500000e-01", "5.000000e-01")}},
      {"Gather", {{"BatchDims", "2"}},
       {D("BatchDims must be below the rank of Data", "2", "2", GT)}},
      {"Gather", {{"Result", "float<2 x 3 x 5>"}},
       {D(gatherDims, "{2, 3, 5}", "{2, 3, 4}")}},

      {"GatherND", {{"Result", "float16<5 x 4>"}}, {badKind("float16", "float")}},
      {"GatherND", {{"Indices", "i32[S:1 O:0]<5 x 2>"}}, {badIndexKind("i32")}},
      {"GatherND", {{"Result", "float<5 x 4 x 1>"}},
       {D("Mismatching number of dimensions", "3", "2"),
        D(gatherNDDims, "{5, 4, 1}", "{5, 4}")}},
      {"GatherND",
       {{"Data", "i8[S:0.5 O:0]<2 x 3 x 4>"}, {"Result", "i8[S:0.25 O:0]<5 x 4>"}},
       {S("Mismatching scale", "2.500000e-01", "5.000000e-01")}},
      {"GatherND", {{"BatchDims", "2"}},
       {D("Mismatching number of dimensions", "2", "0"),
        D("BatchDims must be below the rank of Indices", "2", "2", GT),
        D("Index tuples must fit in Data after BatchDims", "4", "3", LE)}},
      {"GatherND",
       {{"Indices", "index64<3 x 2 x 1>"},
        {"BatchDims", "1"},
        {"Result", "float<2 x 2 x 4>"}},
       {D("Data and Indices must share their batch dims", "{3}", "{2}")}},

      {"GatherElements", {{"Result", "float16<3 x 2>"}},
       {badKind("float16", "float")}},
      {"GatherElements", {{"Indices", "i32[S:1 O:0]<3 x 2>"}},
       {badIndexKind("i32")}},
      {"GatherElements", {{"Result", "float<3 x 2 x 1>"}},
       {D("Mismatching number of dimensions", "3", "2"),
        D("Result must have the dims of Indices", "{3, 2, 1}", "{3, 2}")}},
      {"GatherElements",
       {{"Indices", "index64<3 x 2 x 1>"}, {"Result", "float<3 x 2 x 1>"}},
       {D("Indices must have the rank of Data", "3", "2")}},
      {"GatherElements", {{"Dim", "2"}},
       {D("Dim must be below the rank of Data", "2", "2", GT)}},
      {"GatherElements", {{"Indices", "index64<4 x 2>"}, {"Result", "float<4 x 2>"}},
       {D("Indices must not exceed Data in dimension 0", "4", "3", LE)}},

      {"GatherRanges", {{"Data", "float<10 x 1>"}},
       {D("Data must be 1D", "2", "1")}},
      {"GatherRanges", {{"Ranges", "index64<4 x 6>"}},
       {D("Ranges must be 3D", "2", "3"),
        D("Last dimension of Ranges must be equal to 2", "0", "2")}},
      {"GatherRanges", {{"Ranges", "index64<4 x 3 x 3>"}},
       {D("Last dimension of Ranges must be equal to 2", "3", "2")}},
      {"GatherRanges", {{"Output", "float<7 x 1>"}},
       {D("Output must be 1D", "2", "1")}},
      {"GatherRanges", {{"Lengths", "index64<4 x 1>"}},
       {D("Lengths must be 1D", "2", "1")}},
      {"GatherRanges", {{"Lengths", "index64<5>"}},
       {D("Number of examples must match number of lengths", "4", "5")}},
      {"GatherRanges", {{"Output", "float16<7>"}}, {badKind("float16", "float")}},
      {"GatherRanges", {{"Lengths", "index32<4>"}},
       {badKind("index64", "index32")}},

      {"ScatterData", {{"Slices", "float16<2 x 5 x 6>"}},
       {D("Type mismatch", "float16", "float")}},
      {"ScatterData",
       {{"Data", "i8[S:0.5 O:1]<4 x 5 x 6>"},
        {"Slices", "i8[S:0.25 O:2]<2 x 5 x 6>"}},
       {D("Scale mismatch", "2.500000e-01", "5.000000e-01"),
        D("Offset mismatch", "2", "1")}},
      {"ScatterData", {{"Indices", "index64<3 x 1>"}},
       {D("There should be an index for each slice", "3", "2")}},
      {"ScatterData", {{"Indices", "index64<2 x 1 x 1>"}},
       {D("Indices should be a 2D tensor", "3", "2")}},
      {"ScatterData", {{"Slices", "float<2 x 5 x 6 x 1>"}},
       {D("Dimensions of Data should be equal to dimensions of indices + "
             "dimensions of updates",
             "4", "3")}},
      {"ScatterData", {{"Slices", "float<2 x 5 x 7>"}},
       {D("Slice shape should equal data shape for dim 2", "6", "7")}},
      // Without indexed dimensions every slice is all of a 1-D Data.
      {"ScatterData",
       {{"Data", "float<4>"}, {"Indices", "index64<2 x 0>"}, {"Slices", "float<2 x 5>"}},
       {D("Slice shape should equal data shape for dim 0", "4", "5")}},
      {"ScatterData", {{"Result", "float<4 x 5 x 7>"}},
       {badType("float<4 x 5 x 7>", "float<4 x 5 x 6>")}},

      {"BatchOneHot", {{"Data", "float<3 x 2 x 1>"}},
       {D("Data should be a two dimensional matrix", "3", "2")}},
      {"BatchOneHot", {{"Lengths", "index32<2 x 1>"}},
       {D("Lengths should be a single dimensional vectors", "2", "1")}},
      {"BatchOneHot", {{"Lengths", "index64<2>"}}, {badKind("index64", "index32")}},
      {"BatchOneHot", {{"Values", "float<5 x 1>"}},
       {D("Values should be a single dimensional vectors", "2", "1")}},
      {"BatchOneHot", {{"Lengths", "index32<3>"}},
       {D("Size of Lengths should be equal to width of Data", "3", "2")}},
      {"BatchOneHot", {{"Result", "float<3 x 4>"}},
       {D("Result must have one row per example and one column per value",
             "{3, 4}", "{3, 5}")}},

      {"SpaceToDepth", {{"Result", "float16<1 x 2 x 3 x 12>"}},
       {badKind("float", "float16")}},
      {"SpaceToDepth", {{"Result", "float<1 x 2 x 3 x 11>"}}, {}},
      {"SpaceToDepth", {{"Input", "float<4 x 6 x 3>"}}, {}},
  });
}

// The two resize kinds differ in the ranks they take: ResizeNearest needs more than 2 dimensions,
// while ResizeBilinear needs exactly 4. Rows that test the rank give Input, Result and Scale the
// same number of dimensions where they can, so that only the rank reports appear. The kind rows
// change Result to float16 and keep its dims for the same reason.
TEST_F(VerifyTensorShape, ResamplingAndRegroupingRules) {
  // The scale factor 0 as the reports print it, in exponent form with six decimals; writing "0"
  // would not match. It is the right side of the strict check that a factor is above zero, and
  // also the left side when the factor itself is 0.
  const std::string zero = "0.000000e+00";
  // In the "Unexpected output" reports the size computed from the scale is on the left and the
  // Result's own size on the right, so a Result of 7 where 8 is due prints "8" and then "7". A
  // factor that is not positive gives two reports, the size first and the factor second, and a
  // negative one also counts as size 0: -1.5 prints 0 against 6. When Scale has the wrong number
  // of entries, no size report is expected after the count report.
  runRecipeCases({
      {"ResizeNearest", {{"Result", "float16<1 x 8 x 8 x 3>"}},
       {badKind("float", "float16")}},
      {"ResizeNearest",
       {{"Input", "float<4 x 4>"}, {"Result", "float<4 x 8>"}, {"Scale", "1,2"}},
       {D("Input size must be greater than 2", "2", "2", GT),
        D("Output size must be greater than 2", "2", "2", GT)}},
      {"ResizeNearest", {{"Result", "float<1 x 8 x 8>"}, {"Scale", "1,2,2"}},
       {D("Input size must be equal to the output size", "4", "3"),
        D("Scale must hold one factor per dimension", "3", "4")}},
      {"ResizeNearest", {{"Result", "float<1 x 7 x 8 x 3>"}},
       {D("Unexpected output", "8", "7")}},
      {"ResizeNearest", {{"Scale", "1,0,2,1"}},
       {D("Unexpected output", "0", "8"),
        D("Invalid scale", zero, zero, GT)}},
      {"ResizeBilinear", {{"Result", "float16<1 x 8 x 6 x 3>"}},
       {badKind("float", "float16")}},
      {"ResizeBilinear",
       {{"Input", "float<4 x 4 x 3>"}, {"Result", "float<4 x 8 x 3>"},
        {"Scale", "1,2,1"}},
       {D("Input must be a 4D tensor", "3", "4"),
        D("Output must be a 4D tensor", "3", "4")}},
      {"ResizeBilinear", {{"Scale", "1,2,1.5"}},
       {D("Scale must hold one factor per dimension", "3", "4")}},
      {"ResizeBilinear", {{"Result", "float<1 x 8 x 7 x 3>"}},
       {D("Unexpected output", "6", "7")}},
      {"ResizeBilinear", {{"Scale", "1,2,-1.5,1"}},
       {D("Unexpected output", "0", "6"),
        D("Invalid scale", "-1.500000e+00", zero, GT)}},
  });
}

} // namespace
