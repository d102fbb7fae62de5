// The verification rules of quantization, lookup tables and conversion.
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

using VerifyQuantizationConversion = VerifyRulesFixture;

// Every case starts from the valid arguments the recipe table keeps for that node kind and
// replaces only the ones it names. One change can upset several rules at once, so the expected
// list holds each report that follows, in order. A float Input for IntLookupTable gives two: it is
// not quantized, and its 32 bits exceed the limit of 16. A change to a recipe's default types can
// therefore alter the numbers expected here.
TEST_F(VerifyQuantizationConversion, QuantizationAndConversionRules) {
  // This text belongs to the Dequantize case with a 2 x 12 fused input. Eight of the twelve
  // columns hold the row's scale and offset, so 12 - 8 = 4 data columns remain: {2, 4} is expected
  // and a 2 x 12 result is reported.
  const std::string fusedRows =
      "Result must hold the fused rows without their scale and offset";
  // Several cases change two arguments so that only the intended rule fails. ConvertTo from 4 x 12
  // to 5 x 8 keeps four data columns on both sides, 12 - 8 and 8 - 4, so only the rows differ;
  // against 4 x 7 the columns are 4 and 3. The order of the two values matters too: for a wrong
  // shape Quantize reports the result's dimensions first, ConvertTo the input's. Dequantize needs
  // more than 8 columns (GT), while ConvertTo accepts exactly 8 or 4 (GE).
  runRecipeCases({
      {"QuantizationProfile", {{"Input", "float16<2 x 3>"}},
       {badKind("float16", "float")}},
      {"QuantizationProfile", {{"ComputationInfo", "float<2 x 1>"}},
       {D("Computation info should be 1 dimensional", "2", "1")}},
      {"QuantizationProfile", {{"ComputationInfo", "float<3>"}},
       {D("Computation info should contain Min and Max value only", "3",
             "2")}},

      {"IntLookupTable", {{"Input", "float<2 x 3>"}},
       {D("Input should be quantized type", "0", "1"),
        D("Input should be at most 16 bits wide", "32", "16", LE)}},
      {"IntLookupTable", {{"Result", "float<2 x 3>"}},
       {D("Result should be quantized type", "0", "1"),
        D("Mapping and result type must be the same", "i8", "float")}},
      {"IntLookupTable", {{"Mapping", "i8[S:0.25 O:0]<256 x 1>"}},
       {D("Mapping should be 1 dimensional", "2", "1")}},
      {"IntLookupTable", {{"Mapping", "i8[S:0.25 O:0]<255>"}},
       {D("Mapping should cover the whole input quantized range", "255",
             "256")}},
      {"IntLookupTable", {{"Input", "i16[S:0.5 O:0]<2 x 3>"}},
       {D("Mapping should cover the whole input quantized range", "256",
             "65536")}},
      // A 32-bit input needs 2^32 entries, which wrapped to 0 before.
      {"IntLookupTable",
       {{"Input", "i32[S:0.5 O:0]<2 x 3>"}, {"Mapping", "i8[S:0.25 O:0]<0>"}},
       {D("Input should be at most 16 bits wide", "32", "16", LE)}},
      {"IntLookupTable", {{"Mapping", "i16[S:0.25 O:0]<256>"}},
       {D("Mapping and result type must be the same", "i16", "i8")}},
      {"IntLookupTable", {{"Result", "i8[S:0.25 O:0]<2 x 4>"}},
       {badDims("{2, 4}", "{2, 3}")}},

      {"Quantize", {{"Result", "float<2 x 3>"}},
       {D("Dest must be quantized", "0", "1")}},
      {"Quantize", {{"Input", i8a}}, {D("Src must be an FP type", "0", "1")}},
      {"Quantize", {{"Result", "i8[S:0.5 O:0]<2 x 4>"}},
       {badDims("{2, 4}", "{2, 3}")}},
      {"Dequantize", {{"Result", i8a}},
       {D("Dest must be an FP type", "0", "1")}},
      {"Dequantize", {{"Input", "float<2 x 3>"}},
       {D("Src must be quantized", "0", "1")}},
      {"Dequantize", {{"Result", "float<2 x 4>"}}, {badDims("{2, 4}", "{2, 3}")}},
      {"Dequantize",
       {{"Input", "ui8fused[S:1 O:0]<2 x 3 x 12>"}, {"Result", "float<2 x 4>"}},
       {D("Fused tensors should be 2D", "3", "2"),
        D("Expected space for per-row scale/offset", "3", "8", GT)}},
      {"Dequantize",
       {{"Input", "ui8fused[S:1 O:0]<2 x 8>"}, {"Result", "float<2 x 1>"}},
       {D("Expected space for per-row scale/offset", "8", "8", GT)}},
      {"Dequantize",
       {{"Input", "ui8fused[S:1 O:0]<2 x 12>"}, {"Result", "float<2 x 12>"}},
       {D(fusedRows, "{2, 12}", "{2, 4}")}},
      {"RescaleQuantized", {{"Result", "float<2 x 3>"}},
       {D("Dest must be quantized", "0", "1"), badKind("float", "i8")}},
      {"RescaleQuantized", {{"Result", "i16[S:0.25 O:1]<2 x 3>"}},
       {badKind("i16", "i8")}},
      {"RescaleQuantized", {{"Result", "i8[S:0.25 O:1]<2 x 4>"}},
       {badDims("{2, 4}", "{2, 3}")}},

      {"ConvertTo",
       {{"Input", "ui8fused[S:1 O:0]<4 x 12>"}, {"Result", "float<4 x 12>"}},
       {D("Conversion of src and dst with mismatched fused property is not "
             "yet implemented",
             "0", "1"),
        D("Quantized conversion should use Dequantize, Quantize and Rescale",
             "1", "0")}},
      {"ConvertTo", {{"Result", "float16<2 x 4>"}}, {badDims("{2, 3}", "{2, 4}")}},
      {"ConvertTo",
       {{"Input", "ui8fused[S:1 O:0]<4 x 12>"},
        {"Result", "ui8fusedfp16[S:1 O:0]<4 x 7>"}},
       {D("Shapes of data for fused kinds do not match", "4", "3")}},
      {"ConvertTo",
       {{"Input", "ui8fused[S:1 O:0]<4 x 12 x 1>"},
        {"Result", "ui8fusedfp16[S:1 O:0]<4 x 8>"}},
       {D("Fused data must be 2 dimensional", "3", "2")}},
      {"ConvertTo",
       {{"Input", "ui8fused[S:1 O:0]<4 x 6>"},
        {"Result", "ui8fusedfp16[S:1 O:0]<4 x 2>"}},
       {D("Fused rows must hold their scale and offset", "6", "8", GE),
        D("Fused rows must hold their scale and offset", "2", "4", GE)}},
      {"ConvertTo",
       {{"Input", "ui8fused[S:1 O:0]<4 x 12>"},
        {"Result", "ui8fusedfp16[S:1 O:0]<5 x 8>"}},
       {D("Fused conversion must keep the rows", "4", "5")}},
  });
}

} // namespace
