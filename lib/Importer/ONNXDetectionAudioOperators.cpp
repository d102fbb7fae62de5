/*
 * Loads detection, pooling and audio operators into graph nodes, with most of the code spent on
 * proving that the result sizes are sound before a builder runs. A loader reads operands and
 * attributes, computes the result shape in wide integers where a product or a count could
 * overflow, and passes that shape to resultType. Often it drops the returned type, because there
 * the call serves as a check and the builder works out the type itself. The node is then built
 * through function_ and registered with addNodeAsOutput as the last step. The audio pair fits
 * together: the spectrogram's second dimension is what the MFCC loader uses to recover the
 * transform length.
 */
#include "ONNXOperatorSupport.h"

#include "tarq/Importer/ONNXModelLoader.h"


#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarq {

// Detection post-processing, adaptive pooling and audio features:
// NonMaxSuppression in its ONNX and version-4 forms, RoiAlign over a
// channel-first feature map, AdaptiveAvgPool over a channel-last one, and
// AudioSpectrogram and MFCC, whose builders compute their tables while
// loading. Table sizes come from the model and are bounded here.

namespace {

using namespace onnx_operators;

/// The most elements one table of the audio builders may hold, so that the
/// tables of a model stay within what folding may make.
constexpr uint64_t maxTableElements =
    ProtobufLoader::constantFoldSizeLimit / sizeof(float);
/// The longest window of a spectrogram (its tables hold about four floats
/// per sample) and the most mel filters and coefficients of an MFCC.
constexpr int32_t maxWindowSize = 1 << 20;
// The counts have a limit of their own besides the limit on their product, since the product alone
// bounds neither: with 0 filters, any number of coefficients gives a product of 0.
constexpr int32_t maxMelCount = 1 << 16;

/// The integer attribute \p name, or \p fallback when absent.
Expected<int32_t> intOr(const ArgumentMap &dict, const std::string &name,
                        int32_t fallback) {
  // The fallback covers absence alone. An attribute that is present goes through loadIntValue, and
  // an error from there is passed on instead of being hidden by the fallback.
  if (const onnx::AttributeProto *arg = findAttr(dict, name)) {
    return loadIntValue(arg);
  }
  return fallback;
}

/// The first float of the constant \p C.
Expected<float> firstFloat(const ONNXModelLoader &L, const onnx::NodeProto &op,
                           const Constant *C, const char *what) {
  // The type and size tests must both hold before raw(0) is read through a float handle. Further
  // elements are ignored, so a scalar and a one-element list work alike.
  const Tensor &T = C->getPayload();
  RETURN_ERR_IF_NOT(
      T.getElementType() == ElemKind::FloatTy && T.size() > 0,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
      L.opErrMsg(op, strFormat("NMS: %s must hold a float, but it is %s.",
                               what, T.getType().toString().c_str())));
  return T.getHandle<float>().raw(0);
}

/// Dimension \p k from the end (1 is the last) of \p v, refused when \p v
/// has fewer dims; \p what names it.
Expected<dim_t> dimFromEnd(const ONNXModelLoader &L, const onnx::NodeProto &op,
                           NodeValue v, size_t k, const char *what) {
  // Without this test the unsigned subtraction below would wrap for a short shape. For scores of 1
  // x 80 x 1000, k = 1 gives 1000, k = 2 gives 80 and k = 3 gives 1; counting from the end lets
  // scores with fewer leading dims answer k = 1 as well.
  RETURN_ERR_IF_NOT(
      v.dims().size() >= k, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      L.opErrMsg(op, strFormat("NMS: %s has %zu dims; at least %zu are "
                               "needed.",
                               what, v.dims().size(), k)));
  return v.dims()[v.dims().size() - k];
}

} // namespace

//===----------------------------------------------------------------------===//
// NonMaxSuppression
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::loadNonMaxSuppression(const onnx::NodeProto &op,
                                             ArgumentMap &dict, bool isV4) {
  // Boxes and scores are required, while operands 2 to 4 are optional and must be constants when
  // given, as their values are needed during loading. The flag isV4 changes three things: the
  // padding attribute is demanded, a maximum of 0 is accepted, and the results take another shape.
  RETURN_IF_ERR(checkInputCount(op, 2));
  const std::string name = loadOperatorName(op);
  NodeValue boxes, scores;
  ASSIGN_VALUE_OR_RETURN_ERR(boxes, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(scores, getNodeValueByName(op.input(1)));
  // The maximum is a count of 64 bits: a value beyond a dimension is
  // refused, never cut to its low bits.
  int64_t maxOut = 0;
  if (hasInput(op, 2)) {
    Constant *C = getConstantByNameOrNull(op.input(2));
    RETURN_ERR_IF_NOT(C,
                      "NMS: maxOutputBoxesPerClass is not a constant "
                      "tensor." +
                          notFoldedNote(op.input(2)),
                      ErrorValue::ErrorCode::UNKNOWN);
    const Tensor &T = C->getPayload();
    RETURN_ERR_IF_NOT(T.getElementType() == ElemKind::Int32ITy ||
                          T.getElementType() == ElemKind::Int64ITy,
                      "NMS: Unsupported type for maxoutputboxesperclass.",
                      ErrorValue::ErrorCode::UNKNOWN);
    // An empty constant has no element for raw(0) below to read, so it's refused first.
    RETURN_ERR_IF_NOT(T.size() > 0, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                      opErrMsg(op, "NMS: maxOutputBoxesPerClass holds no "
                                   "element."));
    // The handle must match the stored element type, hence the two branches; the 32-bit value is
    // widened so that both yield the same type.
    maxOut = T.getElementType() == ElemKind::Int32ITy
                 ? int64_t(T.getHandle<int32_t>().raw(0))
                 : T.getHandle<int64_t>().raw(0);
  }
  // Both thresholds stay 0 when their operands are absent, and the builders receive them in either
  // case.
  float iou = 0.0f, scoreThreshold = 0.0f;
  if (hasInput(op, 3)) {
    Constant *C = getConstantByNameOrNull(op.input(3));
    RETURN_ERR_IF_NOT(C,
                      "NMS: iouThreshold is not a constant tensor." +
                          notFoldedNote(op.input(3)),
                      ErrorValue::ErrorCode::UNKNOWN);
    ASSIGN_VALUE_OR_RETURN_ERR(iou, firstFloat(*this, op, C, "iouThreshold"));
  }
  if (hasInput(op, 4)) {
    Constant *C = getConstantByNameOrNull(op.input(4));
    RETURN_ERR_IF_NOT(C,
                      "NMS: scoreThreshold is not a constant tensor." +
                          notFoldedNote(op.input(4)),
                      ErrorValue::ErrorCode::UNKNOWN);
    ASSIGN_VALUE_OR_RETURN_ERR(scoreThreshold,
                               firstFloat(*this, op, C, "scoreThreshold"));
  }
  int32_t centerPointBox;
  ASSIGN_VALUE_OR_RETURN_ERR(centerPointBox,
                             intOr(dict, "center_point_box", 0));
  RETURN_ERR_IF_NOT(
      centerPointBox == 0 || centerPointBox == 1,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      opErrMsg(op, strFormat("center_point_box %d is neither 0 nor 1.",
                             centerPointBox)));
  if (isV4) {
    const onnx::AttributeProto *arg = findAttr(dict, "pad_to_max_output_size");
    // Starting at 0 means that a missing attribute is refused just like an explicit 0. The V4
    // result has a fixed size, which fits only the padded form.
    int32_t pad = 0;
    if (arg) {
      ASSIGN_VALUE_OR_RETURN_ERR(pad, loadIntValue(arg));
    }
    RETURN_ERR_IF_NOT(pad == 1,
                      opErrMsg(op, "NonMaxSuppressionV4 does not "
                                   "support non-padding mode."),
                      ErrorValue::ErrorCode::UNKNOWN);
  }
  // ONNX selects no box without a positive maximum; a result of no rows is
  // no tensor.
  RETURN_ERR_IF_NOT(
      isV4 || maxOut > 0, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      opErrMsg(op, strFormat("NMS: maxOutputBoxesPerClass is %s, so no box is "
                             "selected and the result would have no rows.",
                             hasInput(op, 2) ? std::to_string(maxOut).c_str()
                                             : "absent (0)")));
  // For the ONNX form 0 has already been refused, so 0 gets past this point only for V4. The sign
  // is tested before the cast to uint64_t, because a negative number would become a huge one
  // there.
  RETURN_ERR_IF_NOT(
      maxOut >= 0 && uint64_t(maxOut) <= maxDim,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      opErrMsg(op, strFormat("NMS: maxOutputBoxesPerClass %ld is not a count "
                             "of at most 32 bits.",
                             long(maxOut))));
  // The result sizes, counted in 64 bits before they become dims.
  dim_t boxesPerClass;
  ASSIGN_VALUE_OR_RETURN_ERR(boxesPerClass,
                             dimFromEnd(*this, op, scores, 1, "scores"));
  // A V4 maximum of 0 stands for as many selections as there are boxes: with 1000 scores per class
  // perClass is 1000, and with a maximum of 10 it is 10.
  const uint64_t perClass = maxOut ? uint64_t(maxOut) : boxesPerClass;
  std::vector<std::vector<dim_t>> resultDims;
  if (isV4) {
    // V4 has two one-dimensional results of the same length, so the batch and class dimensions
    // aren't needed and scores with a single dim are enough.
    resultDims = {{dim_t(perClass)}, {dim_t(perClass)}};
  } else {
    dim_t batches, classes, boxBatches;
    ASSIGN_VALUE_OR_RETURN_ERR(batches,
                               dimFromEnd(*this, op, scores, 3, "scores"));
    ASSIGN_VALUE_OR_RETURN_ERR(classes,
                               dimFromEnd(*this, op, scores, 2, "scores"));
    ASSIGN_VALUE_OR_RETURN_ERR(boxBatches,
                               dimFromEnd(*this, op, boxes, 3, "boxes"));
    uint64_t selections, counts;
    // With a maximum of 10, scores of 2 x 80 x 1000 and 2 box batches, selections are 10 * 160 =
    // 1600 and counts are 10 * 2 = 20. The overflow test comes before each comparison with maxDim,
    // since a wrapped product could look small enough.
    RETURN_ERR_IF_NOT(
        !__builtin_mul_overflow(perClass, uint64_t(batches) * classes,
                                &selections) &&
            selections <= maxDim &&
            !__builtin_mul_overflow(perClass, uint64_t(boxBatches), &counts) &&
            counts <= maxDim,
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        opErrMsg(op, "NMS: the selections do not fit a dimension."));
    // Each selected box takes a row of three numbers, which in ONNX are the batch, class and box
    // index. The casts to dim_t lose nothing after the bounds above.
    resultDims = {{dim_t(selections), 3}, {dim_t(counts)}};
  }
  for (const auto &dims : resultDims) {
    RETURN_IF_ERR(resultType(op, ElemKind::Int64ITy, dims).takeError());
  }
  // More output names than results would leave some names without a value to stand for. Fewer are
  // fine, as the second result may go unnamed.
  RETURN_ERR_IF_NOT(op.output_size() <= 2,
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
                    opErrMsg(op, strFormat("NMS has two results, but the node "
                                           "names %d outputs.",
                                           op.output_size())));
  NonMaxSuppressionNode *node =
      isV4 ? function_->createNonMaxSuppressionV4(
                 name, boxes, scores, centerPointBox, maxOut, iou,
                 scoreThreshold, ElemKind::Int64ITy)
           : function_->createNonMaxSuppressionONNX(
                 name, boxes, scores, centerPointBox, maxOut, iou,
                 scoreThreshold, ElemKind::Int64ITy);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// RoiAlign and AdaptiveAvgPool
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::loadROIAlign(const onnx::NodeProto &op,
                                    ArgumentMap &dict) {
  // The feature map arrives channel-first, but the node samples a channel-last one. The loader
  // therefore wraps the node in two transposes and registers the second as the operator's output,
  // so later operators see the ONNX layout.
  RETURN_IF_ERR(checkInputCount(op, 3));
  const std::string name = loadOperatorName(op);
  NodeValue X, rois, batchIndices;
  ASSIGN_VALUE_OR_RETURN_ERR(X, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(rois, getNodeValueByName(op.input(1)));
  ASSIGN_VALUE_OR_RETURN_ERR(batchIndices, getNodeValueByName(op.input(2)));
  // Averaging is the default when "mode" is absent; a string other than "max" and "avg" is an
  // error rather than a silent fall back to it.
  PoolingMode mode = PoolingMode::AVG;
  if (const onnx::AttributeProto *arg = findAttr(dict, "mode")) {
    std::string text;
    ASSIGN_VALUE_OR_RETURN_ERR(text, loadStringValue(arg));
    if (text == "max") {
      mode = PoolingMode::MAX;
    } else {
      RETURN_ERR_IF_NOT(text == "avg",
                        strFormat("Invalid PoolingMode: %s", text.c_str()),
                        ErrorCode::UNKNOWN);
    }
  }
  int32_t rotated, aligned, height, width, sampling;
  ASSIGN_VALUE_OR_RETURN_ERR(rotated, intOr(dict, "rotated", 0));
  // From opset 16 boxes are half-pixel aligned unless
  // "coordinate_transformation_mode" says "output_half_pixel", the only
  // form before; the node's aligned sampling is the half-pixel form.
  ASSIGN_VALUE_OR_RETURN_ERR(aligned,
                             intOr(dict, "aligned", opsetVersion_ >= 16));
  // This runs after "aligned" has been read, so the ONNX attribute wins when a node carries both:
  // "aligned" of 1 together with "output_half_pixel" ends up as 0.
  if (const onnx::AttributeProto *arg =
          findAttr(dict, "coordinate_transformation_mode")) {
    std::string text;
    ASSIGN_VALUE_OR_RETURN_ERR(text, loadStringValue(arg));
    RETURN_ERR_IF_NOT(
        text == "half_pixel" || text == "output_half_pixel",
        ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        opErrMsg(op, strFormat("RoiAlign 'coordinate_transformation_mode' "
                               "'%s' is not supported.",
                               text.c_str())));
    aligned = text == "half_pixel";
  }
  // The defaults give one output cell per box. A sampling ratio of 0 is valid and is passed on,
  // while a negative one is refused below.
  ASSIGN_VALUE_OR_RETURN_ERR(height, intOr(dict, "output_height", 1));
  ASSIGN_VALUE_OR_RETURN_ERR(width, intOr(dict, "output_width", 1));
  ASSIGN_VALUE_OR_RETURN_ERR(sampling, intOr(dict, "sampling_ratio", 0));
  float spatialScale = 1.0f;
  if (const onnx::AttributeProto *arg = findAttr(dict, "spatial_scale")) {
    ASSIGN_VALUE_OR_RETURN_ERR(spatialScale, loadFloatValue(arg));
  }
  // The three numbers are cast to unsigned types further on, where a negative one would turn into
  // an enormous size.
  RETURN_ERR_IF_NOT(
      height >= 1 && width >= 1 && sampling >= 0,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      opErrMsg(op, strFormat("RoiAlign output %d x %d with sampling ratio %d "
                             "is not supported.",
                             height, width, sampling)));
  RETURN_ERR_IF_NOT(
      X.dims().size() == 4 && !rois.dims().empty(),
      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, "RoiAlign takes an N x C x H x W feature map and a list of "
                   "boxes."));
  // The shape is checked in the operator's own channel-first order: 5 boxes on a 1 x 256 x 50 x 50
  // map with a 7 x 7 output give 5 x 256 x 7 x 7. The rank tests above make the dims reads valid.
  RETURN_IF_ERR(
      resultType(op, X.getElementType(),
                 {rois.dims()[0], X.dims()[1], dim_t(height), dim_t(width)})
          .takeError());
  // The pair of transposes must stay matched. The node's own result is channel-last, 5 x 7 x 7 x
  // 256 in the same example, and the second transpose restores the order that the operator
  // promises.
  TransposeNode *inT = function_->createTranspose(name, X, NCHW2NHWC);
  ROIAlignNode *roi = function_->createROIAlign(
      name, inT, rois, batchIndices, uint32_t(height), uint32_t(width),
      uint32_t(sampling), spatialScale, aligned != 0, rotated != 0, mode);
  TransposeNode *result = function_->createTranspose(name, roi, NHWC2NCHW);
  RETURN_IF_ERR(addNodeAsOutput(op, result));
  return Error::success();
}

Error ONNXModelLoader::loadAdaptiveAvgPool(const onnx::NodeProto &op,
                                           ArgumentMap &dict) {
  // There is no transpose here, unlike in loadROIAlign, because this operator's input is already
  // channel-last.
  RETURN_IF_ERR(checkInputCount(op, 1));
  NodeValue input;
  ASSIGN_VALUE_OR_RETURN_ERR(input, getNodeValueByName(op.input(0)));
  std::vector<dim_t> size;
  ASSIGN_VALUE_OR_RETURN_ERR(
      size, getShape<dim_t>(findAttr(dict, "output_size"), false));
  // The size test guards the two element reads after it. Entries beyond the first two are accepted
  // and not used.
  RETURN_ERR_IF_NOT(
      size.size() >= 2 && size[0] > 0 && size[1] > 0,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      opErrMsg(op, "AdaptiveAvgPool needs a positive output height and "
                   "width."));
  RETURN_ERR_IF_NOT(
      input.dims().size() == 4, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, strFormat("AdaptiveAvgPool takes an N x H x W x C input, "
                             "but the input has %zu dims.",
                             input.dims().size())));
  // Batch and channels are kept and the middle two dimensions are replaced: an 8 x 32 x 32 x 64
  // input with output size {7, 7} gives 8 x 7 x 7 x 64. Indexes 0 and 3 are valid thanks to the
  // rank test above.
  const std::vector<dim_t> dims{input.dims()[0], size[0], size[1],
                                input.dims()[3]};
  TypeRef outTy;
  // The type is derived from the input's whole type instead of its element kind alone, so that a
  // quantized input can hand its scale and offset to the result. This time the type is kept, as
  // the builder takes it.
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, resultType(op, input.getType(), dims));
  AdaptiveAvgPoolNode *node =
      function_->createAdaptiveAvgPool(loadOperatorName(op), input, outTy);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// AudioSpectrogram and MFCC
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::loadAudioSpectrogram(const onnx::NodeProto &op,
                                            ArgumentMap &dict) {
  // "window_size" and "stride" have no default and must be present. Together with the number of
  // samples they fix the result shape, which is worked out here before the node is made.
  RETURN_IF_ERR(checkInputCount(op, 1));
  NodeValue signal;
  ASSIGN_VALUE_OR_RETURN_ERR(signal, getNodeValueByName(op.input(0)));
  const onnx::AttributeProto *windowArg = findAttr(dict, "window_size");
  RETURN_ERR_IF_NOT(windowArg,
                    "ONNX AudioSpectrogram 'window_size' attribute is "
                    "required!",
                    ErrorValue::ErrorCode::UNKNOWN);
  int32_t windowSize;
  ASSIGN_VALUE_OR_RETURN_ERR(windowSize, loadIntValue(windowArg));
  const onnx::AttributeProto *strideArg = findAttr(dict, "stride");
  RETURN_ERR_IF_NOT(strideArg,
                    "ONNX AudioSpectrogram 'stride' attribute is required!",
                    ErrorValue::ErrorCode::UNKNOWN);
  int32_t stride;
  ASSIGN_VALUE_OR_RETURN_ERR(stride, loadIntValue(strideArg));
  bool magnitudeSquared = true;
  // Squared magnitudes are the default. An attribute that holds no integer leaves the default in
  // place instead of raising an error.
  if (const onnx::AttributeProto *arg = findAttr(dict, "magnitude_squared")) {
    if (arg->has_i()) {
      magnitudeSquared = arg->i() != 0;
    }
  }
  // A window of no samples, or one that does not move, makes no
  // spectrogram; the window's tables are bounded.
  RETURN_ERR_IF_NOT(
      windowSize >= 1 && windowSize <= maxWindowSize,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      opErrMsg(op, strFormat("The AudioSpectrogram window size %d is not "
                             "supported.",
                             windowSize)));
  // The stride is the divisor in the window count below, so 0 has to be stopped here.
  RETURN_ERR_IF_NOT(
      stride >= 1, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      opErrMsg(op, strFormat("The AudioSpectrogram stride %d is not positive.",
                             stride)));
  // All dimensions are multiplied together, so a signal of 16000, 1 x 16000 or 16000 x 1 counts as
  // the same 16000 samples.
  uint64_t samples = 1;
  for (dim_t d : signal.dims()) {
    samples *= d;
  }
  // At least one full window is needed because the count below subtracts the window size in
  // unsigned arithmetic; a shorter signal would wrap to a huge number of windows.
  RETURN_ERR_IF_NOT(
      signal.getElementType() == ElemKind::FloatTy &&
          samples >= uint64_t(windowSize),
      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, strFormat("The AudioSpectrogram signal of %lu samples is "
                             "not a float signal of at least one window of "
                             "%d.",
                             (unsigned long)samples, windowSize)));
  // Only whole windows count. With 16000 samples, a window of 480 and a stride of 160 this gives
  // 15520 / 160 + 1 = 98; samples left over at the end don't start another window.
  const uint64_t windows = (samples - uint64_t(windowSize)) / stride + 1;
  // The transform length is the window size rounded up to a power of two: 480 becomes 512, and 512
  // stays 512. The bound on the window size keeps the loop to at most 20 doublings.
  uint64_t fftLength = 1;
  while (fftLength < uint64_t(windowSize)) {
    fftLength *= 2;
  }
  RETURN_ERR_IF_NOT(windows <= maxDim,
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    opErrMsg(op, "The AudioSpectrogram has too many "
                                 "windows."));
  // A real signal's transform of length n has n / 2 + 1 distinct bins, so a length of 512 gives
  // 257 columns, and the example above is checked as 98 x 257. A window of 1 gives a single bin.
  RETURN_IF_ERR(resultType(op, ElemKind::FloatTy,
                           {dim_t(windows), dim_t(fftLength / 2 + 1)})
                    .takeError());
  AudioSpectrogramNode *node = function_->createAudioSpectrogram(
      loadOperatorName(op), signal, windowSize, stride, magnitudeSquared);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

// Takes a spectrogram laid out as windows by bins, reads five required attributes in two loops,
// and bounds the tables that the builder will compute. Nothing is built until all of the
// attributes, the input shape and the result type have passed.
Error ONNXModelLoader::loadMFCC(const onnx::NodeProto &op, ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  NodeValue spectrogram;
  ASSIGN_VALUE_OR_RETURN_ERR(spectrogram, getNodeValueByName(op.input(0)));
  float floats[3];
  // The position in this list decides which variable receives the value when the array is unpacked
  // below. Reordering the names without the unpacking would swap values of the same type with no
  // error from the compiler.
  const char *floatNames[] = {"sample_rate", "lower_frequency_limit",
                              "upper_frequency_limit"};
  for (int i = 0; i < 3; ++i) {
    const onnx::AttributeProto *arg = findAttr(dict, floatNames[i]);
    RETURN_ERR_IF_NOT(
        arg, strFormat("ONNX MFCC '%s' attribute is required!", floatNames[i]),
        ErrorValue::ErrorCode::UNKNOWN);
    ASSIGN_VALUE_OR_RETURN_ERR(floats[i], loadFloatValue(arg));
  }
  int32_t ints[2];
  // The same pairing holds for the integers: entry 0 is the number of filters and entry 1 the
  // number of coefficients.
  const char *intNames[] = {"filterbank_channel_count",
                            "dct_coefficient_count"};
  for (int i = 0; i < 2; ++i) {
    const onnx::AttributeProto *arg = findAttr(dict, intNames[i]);
    RETURN_ERR_IF_NOT(
        arg, strFormat("ONNX MFCC '%s' attribute is required!", intNames[i]),
        ErrorValue::ErrorCode::UNKNOWN);
    ASSIGN_VALUE_OR_RETURN_ERR(ints[i], loadIntValue(arg));
  }
  const float sampleRate = floats[0], lower = floats[1], upper = floats[2];
  const int32_t filters = ints[0], coefficients = ints[1];
  RETURN_ERR_IF_NOT(
      spectrogram.dims().size() == 2 && spectrogram.dims()[1] >= 2 &&
          spectrogram.dims()[1] - 1 <=
              uint64_t(std::numeric_limits<int32_t>::max()) &&
          spectrogram.getElementType() == ElemKind::FloatTy,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, "MFCC takes a float spectrogram of windows by at least 2 "
                   "bins."));
  // This undoes the bin count of the spectrogram: 257 bins give 2 * 257 - 2 = 512. One bin would
  // give 0, and the sample rate is divided by this length next, which is why at least 2 bins are
  // demanded above.
  const uint64_t fftLength = 2 * uint64_t(spectrogram.dims()[1]) - 2;
  // The quotient is the width of one bin in frequency. It's tested besides the rate itself because
  // a tiny positive rate can underflow to 0 when divided by the length. The isfinite tests also
  // turn away NaN and infinity.
  RETURN_ERR_IF_NOT(
      std::isfinite(sampleRate) && sampleRate > 0 &&
          sampleRate / float(fftLength) > 0.0f && std::isfinite(lower) &&
          lower >= 0 && std::isfinite(upper) && upper >= 0,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      opErrMsg(op, "MFCC needs a positive sample rate and frequency limits "
                   "of at least 0."));
  // The filter bank and the cosine transform are tables of the model.
  RETURN_ERR_IF_NOT(
      filters >= 0 && coefficients >= 0 && filters <= maxMelCount &&
          coefficients <= maxMelCount &&
          uint64_t(filters) * uint64_t(coefficients) <= maxTableElements,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      opErrMsg(op, strFormat("MFCC with %d filters and %d coefficients is not "
                             "supported.",
                             filters, coefficients)));
  // One row per window is kept and the bins give way to coefficients: a 98 x 257 spectrogram with
  // 13 coefficients becomes 98 x 13. The number of filters affects the tables but not this shape.
  RETURN_IF_ERR(resultType(op, ElemKind::FloatTy,
                           {spectrogram.dims()[0], dim_t(coefficients)})
                    .takeError());
  MFCCNode *node =
      function_->createMFCC(loadOperatorName(op), spectrogram, sampleRate,
                            lower, upper, filters, coefficients);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

} // namespace tarq
