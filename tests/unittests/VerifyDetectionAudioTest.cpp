// The verification rules of detection and audio kinds.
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

using VerifyDetectionAudio = VerifyRulesFixture;

// A row overrides fields of a valid node and leaves the rest alone, so the sizes of that node can
// be read from the expected numbers of neighbouring rows. Where one change would break several
// rules, further fields move with it: 41 MFCC coefficients also need 41 rows in Coefficients and
// DctMat, leaving only the limit of 40 filters to fail. Semicolons separate the tensors of a list,
// as in RoisIn. CollectRpnProposals wants as many tensors as levels, so a minimum level above the
// maximum also fails the counts of RoisIn and RoisProbsIn.
TEST_F(VerifyDetectionAudio, DetectionAndAudioRules) {
  // The wanted shape is {detections, 4}. The valid node has 5 detections, so setting MaxDetections
  // to 0 makes its own report and then one for each of the three result tensors, {5, 4} against
  // {0, 4} here. The order of those lines is part of the expectation: boxes, classes, scores. A
  // row that changes only DetectionBoxes to 5 x 5 leaves the other two results valid and expects
  // this message alone.
  const std::string boxes = "DetectionBoxes must hold one box per detection";
  // Classes are 1-D, one entry per detection: 6 entries fail against 5. Their number does not
  // depend on NumClasses, which has its own upper bound, the last size of Scores. Scores are {1,
  // 10, 3}, so 4 classes are rejected with LE against 3, and none of the result shapes is
  // reported.
  const std::string classes = "DetectionClasses must hold one class per "
                              "detection";
  // These are the scores of the kept detections, not the Scores input. That input must agree with
  // the boxes in its first two sizes: a leading 2 fails against 1 and 9 boxes fail against 10.
  // Anchors must likewise have 10 rows of 4. Changing DetectionScores to 4 entries touches none of
  // this and fails only against the 5 detections.
  const std::string scores = "DetectionScores must hold one score per "
                             "detection";
  // The wanted shape is {boxes, height, width, channels}, {4, 2, 2, 3} in the valid node. A
  // FeatureMap of rank 3 has no fourth size, so its channels count as 0 and the grid line expects
  // {4, 2, 2, 0} after the rank report. A result with a fifth dimension also gets both lines.
  // Boxes may have 4 columns, or 5 with a leading batch index; 3 fits neither. The bfloat16 row
  // changes feature map, boxes and result together, so that they still match and only the list of
  // accepted kinds is violated.
  const std::string grid = "Result must have one OutputHeight x OutputWidth "
                           "grid of FeatureMap channels per box";
  // Float attributes are printed in exponent form, integer ones as plain digits, so MaxDetections
  // expects "0" where a threshold expects this text. Thresholds must lie above 0 and at most at 1.
  // An MFCC UpperFrequency of 0 fails twice, against 0 and against the lower frequency of 20. At
  // 8000 its double, 16000, is not below the sample rate of 16000, so the limit is exclusive. A
  // spectrogram width of 256 leaves 255 after removing one; as a binary mantissa that is 255/256,
  // or 0.9960938, where a power of two gives 0.5.
  const std::string zero = "0.000000e+00";
  // NonMaxSuppression needs a count for each of its 1 * 3 batch and class pairs and 9 index rows.
  // The spectrogram sizes follow from an FFT length of 512: 512 / 2 + 1 = 257 bins, 512 twiddle
  // values, 256 bit-reverse indices and 2 * 512 / 4 = 256 real weights. BBoxTransform wants 4
  // coordinates per box, 5 if rotated, plus an optional batch index: 6 delta columns leave 6 % 4 =
  // 2, and 4-column rois have no index, so two images are too many. Float16 represents whole
  // numbers exactly only up to 2048, hence the failure at 2049 rois.
  runRecipeCases({

      {"CollectRpnProposals", {{"RpnPostNmsTopN", "0"}},
       {D("rpnPostNmsTopN should be greater than zero", "0", "1"),
        D("Result is capped to rpnPostNmsTopN", "0", "1")}},
      {"CollectRpnProposals", {{"RpnMinLevel", "4"}},
       {D("RPN min level should be less than or equal to RPN max level",
             "0", "1"),
        D("Invalid number of inputs", "0", "1"),
        D("Invalid number of inputs", "0", "1")}},
      {"CollectRpnProposals", {{"RoisProbsIn", "float<6>"}},
       {D("Invalid number of inputs", "0", "1")}},
      {"CollectRpnProposals", {{"RoisIn", "float<6 x 4>;float16<5 x 4>"}},
       {badKind("float", "float16")}},
      {"CollectRpnProposals", {{"RoisProbsIn", "float<6>;float16<5>"}},
       {badKind("float", "float16")}},
      {"CollectRpnProposals", {{"RoisIn", "float<6 x 4>;float<5 x 5>"}},
       {D("Rois and result must have same second dimension", "5", "4")}},
      {"CollectRpnProposals", {{"RoisProbsIn", "float<6>;float<4>"}},
       {D("Rois and respective probability scores must have same first "
             "dimension",
             "5", "4")}},
      {"CollectRpnProposals", {{"Result", "float<7 x 4>"}},
       {D("Result is capped to rpnPostNmsTopN", "0", "1")}},

      {"NonMaxSuppression", {{"Scores", "float<2 x 3 x 10>"}},
       {D("Batch dimension doesn't match.", "1", "2")}},
      {"NonMaxSuppression", {{"Scores", "float<1 x 3 x 9>"}},
       {D("Number of boxes doesn't match number of confidence scores.",
             "10", "9")}},
      {"NonMaxSuppression", {{"Scores", "float16<1 x 3 x 10>"}},
       {badKind("float", "float16")}},
      {"NonMaxSuppression", {{"Boxes", "float<10 x 4>"}},
       {D("Boxes must have enough dimensions", "2", "3", GE)}},
      // The kernels read 4 floats a box and write every row and count.
      {"NonMaxSuppression", {{"Boxes", "float<1 x 10 x 3>"}},
       {D("A box must have 4 coordinates", "3", "4")}},
      {"NonMaxSuppression", {{"Indices", "index64<9 x 2>"}},
       {D("A selected index row must have 3 columns", "2", "3")}},
      {"NonMaxSuppression", {{"Indices", "index64<8 x 3>"}},
       {D("Indices must have a row for each class's boxes of each batch", "8",
          "9", GE)}},
      {"NonMaxSuppression", {{"NumberOfSelectedIndices", "index64<2>"}},
       {D("NumberOfSelectedIndices must hold a count per class box of each "
          "batch",
          "2", "3", GE)}},
      {"NonMaxSuppression",
       {{"IsTFVersion4", "1"}, {"Boxes", "float<10 x 4>"}, {"Scores", "float<>"}},
       {D("Scores must have enough dimensions", "0", "1", GE)}},
      {"NonMaxSuppression",
       {{"IsTFVersion4", "1"}, {"Boxes", "float<10 x 4>"}, {"Scores", "float<9>"}},
       {D("Number of boxes doesn't match number of confidence scores.",
             "10", "9")}},

      {"TFLiteDetectionPostProcess", {{"Boxes", "float<1 x 10 x 4 x 1>"}},
       {D("Input boxes must be a 3D tensor!", "4", "3")}},
      {"TFLiteDetectionPostProcess", {{"Scores", "float<1 x 10 x 3 x 1>"}},
       {D("Input scores must be a 3D tensor!", "4", "3")}},
      {"TFLiteDetectionPostProcess", {{"Anchors", "float<10 x 4 x 1>"}},
       {D("Input anchors must be a 2D tensor!", "3", "2")}},
      {"TFLiteDetectionPostProcess", {{"Boxes", "float<1 x 10 x 5>"}},
       {D("Input boxes size invalid!", "5", "4")}},
      {"TFLiteDetectionPostProcess", {{"Scores", "float<2 x 10 x 3>"}},
       {D("Input scores size invalid!", "2", "1")}},
      {"TFLiteDetectionPostProcess", {{"Scores", "float<1 x 9 x 3>"}},
       {D("Input scores size invalid!", "9", "10")}},
      {"TFLiteDetectionPostProcess", {{"Anchors", "float<9 x 4>"}},
       {D("Input anchors size invalid!", "9", "10")}},
      {"TFLiteDetectionPostProcess", {{"Anchors", "float<10 x 5>"}},
       {D("Input anchors size invalid!", "5", "4")}},
      {"TFLiteDetectionPostProcess", {{"IouThreshold", "0"}},
       {D("Invalid IOU threshold!", zero, zero, GT)}},
      {"TFLiteDetectionPostProcess", {{"IouThreshold", "1.5"}},
       {D("Invalid IOU threshold!", "1.500000e+00", "1.000000e+00", LE)}},
      {"TFLiteDetectionPostProcess", {{"ScoreThreshold", "0"}},
       {D("Invalid score threshold!", zero, zero, GT)}},
      {"TFLiteDetectionPostProcess", {{"ScoreThreshold", "2"}},
       {D("Invalid score threshold!", "2.000000e+00", "1.000000e+00", LE)}},
      {"TFLiteDetectionPostProcess", {{"NumClasses", "4"}},
       {D("Invalid number of classes!", "4", "3", LE)}},
      {"TFLiteDetectionPostProcess", {{"MaxDetections", "0"}},
       {D("Invalid max detections!", "0", "0", GT),
        D(boxes, "{5, 4}", "{0, 4}"), D(classes, "{5}", "{0}"),
        D(scores, "{5}", "{0}")}},
      // Regular suppression keeps MaxDetections, however many anchors.
      {"TFLiteDetectionPostProcess",
       {{"RegularNMS", "1"}, {"MaxDetections", "12"},
        {"DetectionBoxes", "float<10 x 4>"},
        {"DetectionClasses", "index32<10>"},
        {"DetectionScores", "float<10>"}},
       {D(boxes, "{10, 4}", "{12, 4}"), D(classes, "{10}", "{12}"),
        D(scores, "{10}", "{12}")}},
      {"TFLiteDetectionPostProcess", {{"DetectionBoxes", "float<5 x 5>"}},
       {D(boxes, "{5, 5}", "{5, 4}")}},
      {"TFLiteDetectionPostProcess", {{"DetectionClasses", "index32<6>"}},
       {D(classes, "{6}", "{5}")}},
      {"TFLiteDetectionPostProcess", {{"DetectionScores", "float<4>"}},
       {D(scores, "{4}", "{5}")}},
      {"TFLiteDetectionPostProcess", {{"NumDetections", "index32<2>"}},
       {D("NumDetections must hold one count", "{2}", "{1}")}},

      {"AudioSpectrogram", {{"WindowStride", "0"}},
       {D("Window stride must be greater than zero", "0", "0", GT),
        D("Input audio is too short for given window size", "0", "0", GT),
        D("Output spectrogram size is invalid", "98", "0")}},
      // One sample short of a window has no window (truncating the
      // negative quotient toward zero would count one).
      {"AudioSpectrogram", {{"Input", "float<479>"}},
       {D("Input audio is too short for given window size", "0", "0", GT),
        D("Output spectrogram size is invalid", "98", "0")}},
      // 2^32 samples do not wrap to none.
      {"AudioSpectrogram", {{"Input", "float<65536 x 65536>"}},
       {D("Output spectrogram size is invalid", "98", "26843543")}},
      {"AudioSpectrogram", {{"Spectrogram", "float<98 x 257 x 1>"}},
       {D("Output spectrogram must be a 2D tensor", "3", "2")}},
      {"AudioSpectrogram", {{"Spectrogram", "float<97 x 257>"}},
       {D("Output spectrogram size is invalid", "97", "98")}},
      {"AudioSpectrogram", {{"Spectrogram", "float<98 x 256>"}},
       {D("Output spectrogram size is invalid", "256", "257")}},
      {"AudioSpectrogram", {{"Window", "float<479>"}},
       {D("Window must hold one weight per window sample", "479", "480")}},
      {"AudioSpectrogram", {{"TwiddleFactors", "float<256>"}},
       {D("TwiddleFactors must hold FFT length values", "256", "512")}},
      {"AudioSpectrogram", {{"BitReverseIndices", "index32<512>"}},
       {D("BitReverseIndices must hold half the FFT length of indices",
             "512", "256")}},
      {"AudioSpectrogram", {{"ComplexToRealWeights", "float<128>"}},
       {D("ComplexToRealWeights must hold two values per quarter of the "
             "FFT length",
             "128", "256")}},

      {"MFCC", {{"Spectrogram", "float<98 x 257 x 1>"}},
       {D("Input spectrogram must be a 2D tensor", "3", "2")}},
      {"MFCC", {{"Spectrogram", "float<98 x 256>"}},
       {D("Input spectrogram size is invalid. Should be of the form "
             "2^N/2+1.",
             "9.960938e-01", "5.000000e-01")}},
      {"MFCC", {{"Coefficients", "float<98 x 13 x 1>"}},
       {D("Output coefficients must be a 2D tensor", "3", "2")}},
      {"MFCC", {{"Coefficients", "float<98 x 12>"}},
       {D("Output coefficients size is invalid", "12", "13")}},
      {"MFCC", {{"Coefficients", "float<97 x 13>"}},
       {D("Number of windows should be same for both input and output",
             "98", "97")}},
      {"MFCC", {{"LowerFrequency", "0"}},
       {D("Lower frequency should be greater than 0", zero, zero, GT)}},
      {"MFCC", {{"UpperFrequency", "0"}},
       {D("Upper frequency should be greater than 0", zero, zero, GT),
        D("Upper frequency must be greater than lower frequency", zero,
             "2.000000e+01", GT)}},
      {"MFCC", {{"UpperFrequency", "10"}},
       {D("Upper frequency must be greater than lower frequency",
             "1.000000e+01", "2.000000e+01", GT)}},
      {"MFCC", {{"UpperFrequency", "8000"}},
       {D("Upper frequency must be lower than half the sample rate",
             "1.600000e+04", "1.600000e+04", GT)}},
      {"MFCC",
       {{"NumCoefficients", "41"}, {"Coefficients", "float<98 x 41>"},
        {"DctMat", "float<41 x 40>"}},
       {D("Number of coefficients should be smaller or equal than the "
             "filter bank",
             "40", "41", GE)}},
      {"MFCC", {{"MelRanges", "index32<79>"}},
       {D("MelRanges must hold a first and a last bin per filter", "79",
             "80")}},
      {"MFCC", {{"DctMat", "float<40 x 13>"}},
       {D("DctMat must hold one row of filter weights per coefficient",
             "{40, 13}", "{13, 40}")}},

      {"ROIAlign", {{"Result", "float16<4 x 2 x 2 x 3>"}},
       {badKind("float", "float16"), badKind("float", "float16")}},
      {"ROIAlign",
       {{"FeatureMap", "bfloat16<2 x 8 x 8 x 3>"}, {"Boxes", "bfloat16<4 x 4>"},
        {"Result", "bfloat16<4 x 2 x 2 x 3>"}},
       {OneOf("Mismatching element type", "bfloat16", "float, float16, ")}},
      {"ROIAlign", {{"FeatureMap", "float<2 x 8 x 8>"}},
       {D("FeatureMap must be a 4D tensor", "3", "4"),
        D(grid, "{4, 2, 2, 3}", "{4, 2, 2, 0}")}},
      {"ROIAlign", {{"Boxes", "float<4 x 4 x 1>"}},
       {D("Boxes must be a 2D tensor", "3", "2")}},
      {"ROIAlign", {{"Result", "float<4 x 2 x 2 x 3 x 1>"}},
       {D("Output must be a 4D tensor", "5", "4"),
        D(grid, "{4, 2, 2, 3, 1}", "{4, 2, 2, 3}")}},
      {"ROIAlign", {{"BatchIndices", "i32[S:1 O:0]<4>"}}, {badIndexKind("i32")}},
      {"ROIAlign", {{"BatchIndices", "index64<4 x 1>"}},
       {D("BatchIndices must be a 1D tensor", "2", "1")}},
      {"ROIAlign", {{"BatchIndices", "index64<3>"}},
       {D("BatchIndices must have same length as Boxes", "3", "4")}},
      {"ROIAlign", {{"Boxes", "float<4 x 3>"}},
       {D("Boxes must hold the coordinates of a box, after an optional "
             "batch index",
             "0", "1")}},
      {"ROIAlign", {{"Result", "float<4 x 3 x 2 x 3>"}},
       {D(grid, "{4, 3, 2, 3}", "{4, 2, 2, 3}")}},

      {"BBoxTransform", {{"Rois", "float16<3 x 5>"}},
       {badKind("float16", "float")}},
      {"BBoxTransform", {{"BoxOut", "float<3 x 9>"}},
       {badType("float<3 x 8>", "float<3 x 9>")}},
      {"BBoxTransform", {{"ImInfo", "float16<2 x 3>"}},
       {badKind("float16", "float")}},
      {"BBoxTransform",
       {{"Rois", "bfloat16<3 x 5>"}, {"Deltas", "bfloat16<3 x 8>"},
        {"ImInfo", "bfloat16<2 x 3>"}, {"BoxOut", "bfloat16<3 x 8>"}},
       {OneOf("Mismatching element type", "bfloat16", "float, float16, ")}},
      {"BBoxTransform", {{"Rois", "float<3 x 5 x 1>"}},
       {D("Rois must be a 2D tensor", "3", "2")}},
      {"BBoxTransform", {{"Rois", "float<3 x 6>"}},
       {D("Rois must have with equals boxDim or larger in 1", "0", "1")}},
      {"BBoxTransform",
       {{"Deltas", "float<3 x 8 x 1>"}, {"BoxOut", "float<3 x 8 x 1>"}},
       {D("Deltas must be a 2D tensor", "3", "2")}},
      {"BBoxTransform", {{"ImInfo", "float<2 x 3 x 1>"}},
       {D("ImInfo must be a 2D tensor", "3", "2")}},
      {"BBoxTransform", {{"ImInfo", "float<2 x 4>"}},
       {D("ImInfo must be a {batch_size, 3} tensor", "4", "3")}},
      {"BBoxTransform", {{"Deltas", "float<4 x 8>"}, {"BoxOut", "float<4 x 8>"}},
       {D("Rois and Deltas must have same 0 dimension", "3", "4")}},
      {"BBoxTransform",
       {{"Rois", "float<2049 x 5>"}, {"Deltas", "float<2049 x 8>"},
        {"BoxOut", "float<2049 x 8>"}},
       {D("Number of rois must be <= 2048 to be represented in FP16.",
             "2049", "2048", LE)}},
      {"BBoxTransform", {{"Deltas", "float<3 x 6>"}, {"BoxOut", "float<3 x 6>"}},
       {D("Deltas must be divisible by box dimensions", "2", "0")}},
      {"BBoxTransform", {{"Weights", "1,1,1"}},
       {D("Weights must be a 1D vector of length 4", "3", "4")}},
      {"BBoxTransform", {{"Rois", "float<3 x 4>"}},
       {D("The batch size should be 1 if there's no batch index in rois",
             "2", "1")}},
      {"BBoxTransform",
       {{"Rois", "float<3 x 6>"}, {"Deltas", "float<3 x 10>"},
        {"BoxOut", "float<3 x 10>"}, {"Rotated", "1"}, {"AngleBoundOn", "1"},
        {"AngleBoundHi", "0"}},
       {D("The difference between angleBoundHi and angleBoundLo should be "
             "greater than 0 and divisible by 180",
             "0", "1")}},
      {"BBoxTransform", {{"RoiBatchSplits", "float<3>"}},
       {D("RoiBatchSplits must have one entry per image", "{3}", "{2}")}},
  });
}

} // namespace
