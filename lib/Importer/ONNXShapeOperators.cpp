/*
 * Turns shape operators into constants or nodes whose shapes are settled while loading, so starts,
 * pads, repeats, target shapes and block sizes must be known by then. A typical loader resolves
 * its operands by name, validates the integers against the dims of the data, and builds and
 * registers the result last. loadRange picks the element type of getRange from the start operand.
 * loadPad hands an integer that float cannot hold to integerPad, which inserts the data into a
 * filled constant where a Pad node would round. DepthToSpace and SpaceToDepth wrap their
 * channels-last node in a pair of transposes.
 */
#include "ONNXOperatorSupport.h"

#include "tarq/Importer/ONNXModelLoader.h"


#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarq {

// The shape operators of the ONNX table: Range and NonZero, which are
// evaluated while loading into constants, and Slice, InsertTensor, Flip,
// Pad, Tile, Expand, DepthToSpace and SpaceToDepth, which become nodes.
// Every check of a loader comes before its first builder call.

namespace {

using namespace onnx_operators;

/// The elements of an integer constant of index64 or index32 as 64-bit
/// values, in element order; \p what names it in the refusal.
Expected<std::vector<int64_t>> indexValues(const ONNXModelLoader &L,
                                           const onnx::NodeProto &op,
                                           const Constant *C,
                                           const std::string &what) {
  // The shape of the constant is not looked at, so a scalar gives a list of one value.
  const Tensor &T = C->getPayload();
  const ElemKind kind = T.getElementType();
  std::vector<int64_t> out;
  out.reserve(T.size());
  if (kind == ElemKind::Int64ITy) {
    auto H = T.getHandle<int64_t>();
    for (size_t i = 0, e = T.size(); i < e; ++i) {
      out.push_back(H.raw(i));
    }
  } else if (kind == ElemKind::Int32ITy) {
    auto H = T.getHandle<int32_t>();
    for (size_t i = 0, e = T.size(); i < e; ++i) {
      out.push_back(H.raw(i));
    }
  } else {
    // The text passed as what is itself a format string: it must hold exactly one %s, which
    // receives the name of the refused element kind.
    return MAKE_ERR(
        ErrorCode::UNKNOWN,
        L.opErrMsg(op, strFormat(what.c_str(),
                                 Type::getElementName(kind).str().c_str())));
  }
  return out;
}

/// The values of a one-dimensional index64 constant, the form ONNX gives
/// shapes, repeats and pads.
Expected<std::vector<int64_t>> int64Vector(const ONNXModelLoader &L,
                                           const onnx::NodeProto &op,
                                           const Constant *C,
                                           const char *what) {
  // Stricter than indexValues: index32 and scalars are refused, and what is a plain noun put into
  // the message, not a format string.
  const Tensor &T = C->getPayload();
  RETURN_ERR_IF_NOT(
      T.getElementType() == ElemKind::Int64ITy && T.dims().size() == 1,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
      L.opErrMsg(op, strFormat("The %s must be a one-dimensional index64 "
                               "tensor, but it is %s.",
                               what, T.getType().toString().c_str())));
  auto H = T.getHandle<int64_t>();
  std::vector<int64_t> out;
  for (size_t i = 0, e = T.size(); i < e; ++i) {
    out.push_back(H.raw(i));
  }
  return out;
}

} // namespace

//===----------------------------------------------------------------------===//
// Range
//===----------------------------------------------------------------------===//

namespace {
// Ties the C++ type that getRange computes in to the element kind its operands must have. The
// primary template has no definition, so using a type without a specialization fails to compile.
template <typename T> struct RangeKind;
template <> struct RangeKind<float> {
  static constexpr ElemKind kind = ElemKind::FloatTy;
};
template <> struct RangeKind<double> {
  static constexpr ElemKind kind = ElemKind::Float64Ty;
};
// The 16-bit integers go by a quantized kind, which is why getRange also has to look at scale and
// offset.
template <> struct RangeKind<int16_t> {
  static constexpr ElemKind kind = ElemKind::Int16QTy;
};
template <> struct RangeKind<int32_t> {
  static constexpr ElemKind kind = ElemKind::Int32ITy;
};
template <> struct RangeKind<int64_t> {
  static constexpr ElemKind kind = ElemKind::Int64ITy;
};

/// max(ceil((l - s) / d), 0) for integers, taken exactly; d is not 0.
template <typename T> uint64_t integerRangeLength(T s, T l, T d) {
  const bool rising = d > 0;
  // Leaving early for an empty range also guards the unsigned subtraction below, which would wrap
  // to a huge span if the limit lay on the wrong side of the start.
  if (rising ? l <= s : l >= s) {
    return 0;
  }
  // Differences are taken in unsigned arithmetic: the span of two int64
  // ends and the magnitude of the lowest delta overflow a signed one.
  const uint64_t us = uint64_t(int64_t(s)), ul = uint64_t(int64_t(l));
  const uint64_t ud = uint64_t(int64_t(d));
  // For start 10, limit 3 and delta -2 the span is 7 and the step 2: 7 / 2 gives 3, the remainder
  // adds one, and the 4 elements are 10, 8, 6 and 4.
  const uint64_t span = rising ? ul - us : us - ul;
  const uint64_t step = rising ? ud : uint64_t(0) - ud;
  return span / step + (span % step != 0);
}

/// ceil((l - s) / d) for floats, the difference rounded to T and the
/// quotient taken in double, as ONNX Runtime counts; NaN when a bound or
/// the delta is NaN.
template <typename T> double floatRangeLength(T s, T l, T d) {
  // For start 0, limit 1.1 and delta 0.25 the quotient is about 4.4 and the count 5. A delta that
  // points away from the limit gives a negative quotient, which getRange turns into a count of 0.
  return std::ceil(double(T(l - s)) / double(d));
}
} // namespace

template <typename T>
Error ONNXModelLoader::getRange(const onnx::NodeProto &op, Constant *start) {
  // The start operand arrives resolved, since loadRange needed its element kind to choose T.
  Constant *limitC, *deltaC;
  ASSIGN_VALUE_OR_RETURN_ERR(limitC, getConstantByName(op.input(1)));
  ASSIGN_VALUE_OR_RETURN_ERR(deltaC, getConstantByName(op.input(2)));
  // The three are read as one arithmetic type.
  for (const Constant *C : {start, limitC, deltaC}) {
    // The values are read below through a handle of T, so each operand must be stored as exactly
    // that kind. No conversion between kinds takes place.
    RETURN_ERR_IF_NOT(
        C->getPayload().getElementType() == RangeKind<T>::kind,
        ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
        opErrMsg(op, strFormat("Range takes start, limit and delta of one "
                               "element kind, but %s is %s.",
                               C->getName().str().c_str(),
                               C->getType(0)->toString().c_str())));
    // Element 0 is the one value read from each operand, so its shape does not matter as long as
    // it holds something.
    RETURN_ERR_IF_NOT(C->getPayload().size() > 0,
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                      opErrMsg(op, strFormat("The Range operand %s holds no "
                                             "element.",
                                             C->getName().str().c_str())));
    // int16 tensors load as i16 of scale 1 and offset 0: plain integers.
    // Other parameters would make the stored numbers no bounds.
    const Type &ty = C->getPayload().getType();
    RETURN_ERR_IF_NOT(
        !ty.isQuantizedType() || (ty.getScale() == 1.0f && ty.getOffset() == 0),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
        opErrMsg(op,
                 strFormat("Range takes plain integers, but %s is %s.",
                           C->getName().str().c_str(), ty.toString().c_str())));
  }
  const T s = start->getPayload().getHandle<T>().raw(0);
  const T l = limitC->getPayload().getHandle<T>().raw(0);
  const T d = deltaC->getPayload().getHandle<T>().raw(0);
  // A NaN delta gets past this test, because NaN compares unequal to zero. The count computed from
  // it is NaN as well and is refused below.
  RETURN_ERR_IF_NOT(d != T(0), ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
                    opErrMsg(op, "The Range delta is zero."));

  // A constant of the range's elements; bounded like what folding makes.
  const uint64_t maxCount =
      std::min<uint64_t>(maxDim, constantFoldSizeLimit / sizeof(T));
  uint64_t n;
  // Integers are counted exactly, as a double cannot tell neighbouring large int64 values apart. A
  // float count may come out negative, infinite or NaN, so that branch has more cases to settle.
  if constexpr (std::is_integral<T>::value) {
    n = integerRangeLength(s, l, d);
  } else {
    const double count = floatRangeLength(s, l, d);
    // Once NaN is excluded, the cast to uint64_t below sees just the counts above 0 and up to
    // maxCount. Converting a double beyond the target's range is undefined, so a larger count is
    // replaced by maxCount + 1, which the next check refuses.
    RETURN_ERR_IF_NOT(
        !std::isnan(count), ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
        opErrMsg(op, strFormat("Range of start %g, limit %g and delta %g has "
                               "no number of elements.",
                               double(s), double(l), double(d))));
    // An infinite count is one too many as well.
    n = count <= 0                 ? 0
        : count > double(maxCount) ? maxCount + 1
                                   : uint64_t(count);
  }
  RETURN_ERR_IF_NOT(n <= maxCount, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    opErrMsg(op, strFormat("Range would hold more than %lu "
                                           "elements.",
                                           (unsigned long)maxCount)));
  // The elements are the running sum start, start + delta, ... as ONNX
  // Runtime and the operator's function body compute them: with floats each
  // addition rounds. Integer terms all lie between start and limit.
  Tensor result(Type::newShape(*start->getType(0), {dim_t(n)}));
  auto H = result.getHandle<T>();
  T v = s;
  for (uint64_t i = 0; i < n; ++i) {
    H.raw(i) = v;
    // The sum after the last element is not needed and may leave the range of T. An int16 range
    // from 32766 to 32767 with delta 5 has one element, and 32766 + 5 would no longer fit.
    if (i + 1 < n) {
      v = T(v + d);
    }
  }
  // No node is built: the values become a constant registered under the output's name, where a
  // later operator that asks for a constant by name can find them.
  RETURN_IF_ERR(createAndRegisterConstant(op.output(0), std::move(result),
                                          "*"));
  return Error::success();
}

// These five types are also those of the RangeKind specializations and of the switch in loadRange.
// A new element kind has to be added there as well.
template Error ONNXModelLoader::getRange<float>(const onnx::NodeProto &op,
                                                Constant *start);
template Error ONNXModelLoader::getRange<double>(const onnx::NodeProto &op,
                                                 Constant *start);
template Error ONNXModelLoader::getRange<int16_t>(const onnx::NodeProto &op,
                                                  Constant *start);
template Error ONNXModelLoader::getRange<int32_t>(const onnx::NodeProto &op,
                                                  Constant *start);
template Error ONNXModelLoader::getRange<int64_t>(const onnx::NodeProto &op,
                                                  Constant *start);

Error ONNXModelLoader::loadRange(const onnx::NodeProto &op, ArgumentMap &dict) {
  (void)dict;
  RETURN_IF_ERR(checkInputCount(op, 3));
  // getRange registers its constant under output 0, so that output must exist.
  RETURN_ERR_IF_NOT(op.output_size() >= 1,
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
                    opErrMsg(op, "Range has no output."));
  Constant *start;
  ASSIGN_VALUE_OR_RETURN_ERR(start, getConstantByName(op.input(0)));
  // Dispatches on the start operand alone. getRange then insists that limit and delta have the
  // same kind.
  switch (start->getPayload().getElementType()) {
  case ElemKind::FloatTy:
    RETURN_IF_ERR(getRange<float>(op, start));
    return Error::success();
  case ElemKind::Float64Ty:
    RETURN_IF_ERR(getRange<double>(op, start));
    return Error::success();
  case ElemKind::Int16QTy:
    RETURN_IF_ERR(getRange<int16_t>(op, start));
    return Error::success();
  case ElemKind::Int32ITy:
    RETURN_IF_ERR(getRange<int32_t>(op, start));
    return Error::success();
  case ElemKind::Int64ITy:
    RETURN_IF_ERR(getRange<int64_t>(op, start));
    return Error::success();
  default:
    return MAKE_ERR("Data type not supported", ErrorCode::UNKNOWN);
  }
}

//===----------------------------------------------------------------------===//
// Slice
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::loadSlice(const onnx::NodeProto &op, ArgumentMap &dict) {
  // Opset 10 turned the attributes starts, ends and axes into inputs and added steps, so the opset
  // version decides where to look and how many inputs are required.
  const bool fromInputs = opsetVersion_ >= 10;
  RETURN_IF_ERR(checkInputCount(op, fromInputs ? 3 : 1));
  const std::string name = loadOperatorName(op);
  NodeValue data;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNodeValueByName(op.input(0)));
  llvm::ArrayRef<dim_t> dims = data.dims();
  const int32_t R = int32_t(dims.size());

  std::vector<int64_t> starts, ends, axes, steps;
  if (!fromInputs) {
    ASSIGN_VALUE_OR_RETURN_ERR(
        starts, getShape<int64_t>(findAttr(dict, "starts"), false));
    ASSIGN_VALUE_OR_RETURN_ERR(ends,
                               getShape<int64_t>(findAttr(dict, "ends"), false));
    if (const onnx::AttributeProto *arg = findAttr(dict, "axes")) {
      ASSIGN_VALUE_OR_RETURN_ERR(axes, loadAxes<int64_t>(arg, R));
    }
  } else {
    // The lookup that gives null is used instead of the one that gives an error, so that the
    // refusal can add the note on why the input was not folded.
    Constant *startsC = getConstantByNameOrNull(op.input(1));
    Constant *endsC = getConstantByNameOrNull(op.input(2));
    RETURN_ERR_IF_NOT(startsC, ErrorCode::UNKNOWN,
                      opErrMsg(op, "Starts Tensor is not Constant." +
                                       notFoldedNote(op.input(1))));
    RETURN_ERR_IF_NOT(endsC, ErrorCode::UNKNOWN,
                      opErrMsg(op, "Ends Tensor is not Constant." +
                                       notFoldedNote(op.input(2))));
    ASSIGN_VALUE_OR_RETURN_ERR(
        starts, indexValues(*this, op, startsC,
                            "Slice Starts Tensor has unsupported type '%s' "));
    ASSIGN_VALUE_OR_RETURN_ERR(
        ends, indexValues(*this, op, endsC,
                          "Slice Ends Tensor has unsupported type '%s' "));
    // Absent optional inputs have empty names, as ONNX allows.
    if (hasInput(op, 3)) {
      Constant *axesC = getConstantByNameOrNull(op.input(3));
      RETURN_ERR_IF_NOT(axesC, ErrorCode::UNKNOWN,
                        opErrMsg(op, "Axes Tensor is not Constant." +
                                         notFoldedNote(op.input(3))));
      ASSIGN_VALUE_OR_RETURN_ERR(
          axes, indexValues(*this, op, axesC,
                            "Slice Axes Tensor has unsupported type '%s' "));
      // Negative axes count from the end.
      for (int64_t &a : axes) {
        // An axis below -R is still negative after this and fails the range check in the loop
        // further down.
        if (a < 0) {
          a += R;
        }
      }
      // An empty list would be taken for an absent one below, and the starts would then be applied
      // to the leading axes.
      RETURN_ERR_IF_NOT(!axes.empty(), ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                        opErrMsg(op, "The Slice axes tensor is empty."));
    }
    if (hasInput(op, 4)) {
      Constant *stepsC = getConstantByNameOrNull(op.input(4));
      RETURN_ERR_IF_NOT(stepsC, ErrorCode::UNKNOWN,
                        opErrMsg(op, "Step tensor is not Constant." +
                                         notFoldedNote(op.input(4))));
      ASSIGN_VALUE_OR_RETURN_ERR(
          steps, indexValues(*this, op, stepsC,
                             "Step Tensor has unsupported type '%s'"));
      // The loop over the starts indexes steps with the same position, so the two must have the
      // same length.
      RETURN_ERR_IF_NOT(
          steps.size() == starts.size(),
          ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
          opErrMsg(op, strFormat("Slice has %zu steps for %zu starts.",
                                 steps.size(), starts.size())));
      // A step of -1 reverses the axis; other strides have no node.
      for (int64_t step : steps) {
        RETURN_ERR_IF_NOT(step == 1 || step == -1, ErrorCode::UNKNOWN,
                          opErrMsg(op, "step!=1 is currently not supported"));
      }
    }
  }
  RETURN_ERR_IF_NOT(starts.size() == ends.size(),
                    opErrMsg(op, strFormat("Slice: 'starts' and 'ends' arrays "
                                           "must have the same size. but "
                                           "found starts %zu and ends %zu "
                                           "sizes ",
                                           starts.size(), ends.size())),
                    ErrorValue::ErrorCode::UNKNOWN);
  // Without axes the starts are those of the leading axes.
  if (axes.empty()) {
    for (size_t i = 0; i < starts.size(); ++i) {
      axes.push_back(int64_t(i));
    }
  }
  RETURN_ERR_IF_NOT(axes.size() == starts.size(),
                    opErrMsg(op, strFormat("'axes' %zu and 'starts' %zu mustbe "
                                           "the same size.",
                                           axes.size(), starts.size())),
                    ErrorValue::ErrorCode::UNKNOWN);
  // Axes that the node does not name keep their whole range, from 0 to the size of the dimension.
  std::vector<dim_t> begin(size_t(R), 0), end(dims.begin(), dims.end());
  std::vector<bool> reversed(size_t(R), false);
  for (size_t i = 0, e = starts.size(); i < e; ++i) {
    const int64_t a = axes[i];
    // Has to come before a is used to index dims, begin, end and reversed.
    RETURN_ERR_IF_NOT(a >= 0 && a < R,
                      opErrMsg(op, "Axes indexes must be within the input "
                                   "tensor range."),
                      ErrorValue::ErrorCode::UNKNOWN);
    // Negative positions count from the end; then both clamp into the
    // dimension.
    const int64_t d = dims[size_t(a)];
    // Clamping from above first lets a model write a huge end for "to the last element". With d =
    // 5, start -3 and the largest int64 as end give s = 2 and t = 5, the last three elements.
    int64_t s = std::min(starts[i], d), t = std::min(ends[i], d);
    if (s < 0) {
      s = std::max<int64_t>(s + d, 0);
    }
    if (t < 0) {
      t = std::max<int64_t>(t + d, 0);
    }
    // With d = 5, start 3 and end 0 give s = 3 and t = 0. Swapping and adding one makes that the
    // range [1, 4), whose elements 1, 2, 3 the Flip turns into 3, 2, 1. Start -1 and end -6 give s
    // = 4 and t = -1, hence [0, 5), the whole axis reversed.
    if (!steps.empty() && steps[i] == -1) {
      // Backwards from the start down to just after the end: the slice
      // (end, start] read in reverse. The start clamps to the last element
      // and the end to one before the first.
      s = std::max<int64_t>(
          std::min(starts[i] < 0 ? starts[i] + d : starts[i], d - 1), 0);
      // The lower bound is -1 and not 0, because the end is exclusive: with 0 a reversed slice
      // could not reach the first element. An end written as -1 still means the last element, as d
      // is added to it first.
      t = ends[i] < 0 ? std::max<int64_t>(ends[i] + d, -1)
                      : std::min(ends[i], d - 1);
      std::swap(s, t);
      ++s;
      ++t;
      reversed[size_t(a)] = true;
    } else {
      // Matters when an axis is named twice: each entry starts from the whole dimension and
      // overwrites range and direction, so the last one counts.
      reversed[size_t(a)] = false;
    }
    // An end at or before the start empties the dimension, and the graph
    // holds no empty tensors.
    RETURN_ERR_IF_NOT(
        s < t, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        opErrMsg(op, strFormat("Slice of axis %ld from %ld to %ld leaves it "
                               "empty, which is not supported.",
                               long(a), long(s), long(t))));
    begin[size_t(a)] = dim_t(s);
    end[size_t(a)] = dim_t(t);
  }
  // One Slice crops all axes. The Flips follow it because the ranges were computed as positions in
  // the unreversed data, and flipping first would cut out other elements. Their order among
  // themselves does not matter, as each reverses an axis of its own.
  NodeValue result = function_->createSlice(name, data, begin, end);
  for (int32_t a = 0; a < R; ++a) {
    if (reversed[size_t(a)]) {
      result = function_->createFlip(name, result, unsigned(a));
    }
  }
  RETURN_IF_ERR(assignNodeOutputs(op, {result}));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// InsertTensor and Flip
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::loadInsertTensor(const onnx::NodeProto &op,
                                        ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 2));
  NodeValue big, small;
  ASSIGN_VALUE_OR_RETURN_ERR(big, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(small, getNodeValueByName(op.input(1)));
  std::vector<dim_t> start;
  ASSIGN_VALUE_OR_RETURN_ERR(start,
                             getShape<dim_t>(findAttr(dict, "start"), false));
  // Without the two optional attributes the small tensor is inserted once, with axis 0 passed to
  // the builder.
  unsigned count = 1;
  if (const onnx::AttributeProto *arg = findAttr(dict, "count")) {
    int32_t value;
    ASSIGN_VALUE_OR_RETURN_ERR(value, loadIntValue(arg));
    // Tested while the value is signed, since the cast to unsigned would turn a negative count
    // into a huge one.
    RETURN_ERR_IF_NOT(
        value > 0, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        opErrMsg(op, strFormat("The count %d is not positive.", value)));
    count = unsigned(value);
  }
  unsigned axis = 0;
  if (const onnx::AttributeProto *arg = findAttr(dict, "axis")) {
    ASSIGN_VALUE_OR_RETURN_ERR(
        axis, loadAxis<unsigned>(arg, int32_t(big.dims().size())));
  }
  InsertTensorNode *node = function_->createInsertTensor(
      loadOperatorName(op), big, small, start, count, axis);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

Error ONNXModelLoader::loadFlip(const onnx::NodeProto &op, ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  NodeValue data;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNodeValueByName(op.input(0)));
  unsigned axis = 0;
  const onnx::AttributeProto *arg = findAttr(dict, "axis");
  // Without an axis the first is reversed, which needs one.
  onnx::AttributeProto zero;
  if (!arg) {
    zero.set_name("axis");
    zero.set_i(0);
    arg = &zero;
  }
  ASSIGN_VALUE_OR_RETURN_ERR(
      axis, loadAxis<unsigned>(arg, int32_t(data.dims().size())));
  FlipNode *node =
      function_->createFlip(loadOperatorName(op) + ".flip", data, axis);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

/// ChannelShuffle: "group" and "kernel" (both required), as the writer
/// writes the node's members; the group must divide the shuffled dimension.
Error ONNXModelLoader::loadChannelShuffle(const onnx::NodeProto &op,
                                          ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNodeValueByName(op.input(0)));
  // The two arrays run in parallel: values[0] is the group and values[1] the kernel.
  int64_t values[2];
  const char *names[2] = {"group", "kernel"};
  for (int i = 0; i < 2; ++i) {
    const onnx::AttributeProto *arg;
    ASSIGN_VALUE_OR_RETURN_ERR(arg, requiredAttr(*this, op, dict, names[i]));
    ASSIGN_VALUE_OR_RETURN_ERR(values[i], loadInt64Value(arg));
  }
  const int64_t group = values[0], kernel = values[1];
  llvm::ArrayRef<dim_t> dims = in.dims();
  // Comes before the group check, which indexes dims with the kernel. The sign is tested before
  // the cast to unsigned.
  RETURN_ERR_IF_NOT(kernel >= 0 && uint64_t(kernel) < dims.size(),
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                    opErrMsg(op, strFormat("The kernel %lld is no dimension "
                                           "of an input of %zu dimensions.",
                                           (long long)kernel, dims.size())));
  // Testing group >= 1 first keeps the remainder from dividing by zero. Six channels admit the
  // groups 1, 2, 3 and 6, while a group of 4 leaves a remainder of 2 and is refused.
  RETURN_ERR_IF_NOT(group >= 1 && uint64_t(group) <= maxDim &&
                        dims[kernel] % uint64_t(group) == 0,
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                    opErrMsg(op, strFormat("The group %lld does not divide "
                                           "the %u channels of dimension "
                                           "%lld.",
                                           (long long)group, dims[kernel],
                                           (long long)kernel)));
  ChannelShuffleNode *node = function_->createChannelShuffle(
      loadOperatorName(op), in, uint64_t(group), uint64_t(kernel));
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Pad
//===----------------------------------------------------------------------===//

namespace {
/// The padding value of a Pad: a float, or an integer of the data's own
/// element kind held as it is.
struct PadValue {
  // Also set for an integer, then possibly rounded. loadPad gives it to the Pad node when
  // fitsFloat() holds.
  float value = 0.0f;
  bool isInteger = false;
  // Has a meaning only with isInteger set, and keeps all 64 bits of the value.
  int64_t integer = 0;

  /// Whether the Pad node's float member holds the value exactly.
  bool fitsFloat() const {
    // Such a value was read as a float or widened from a 16-bit float, and neither loses anything.
    if (!isInteger) {
      return true;
    }
    // float(v) of the largest int64 values is 2^63, beyond the range.
    const float f = float(integer);
    // The bounds come first because converting a float outside the int64 range back to an integer
    // is undefined. Converting back then exposes rounding: 16777217, which is 2^24 + 1, becomes
    // 16777216 as a float, and the comparison fails.
    return f >= -0x1p63f && f < 0x1p63f && int64_t(f) == integer;
  }
};

/// The padding value from the constant \p C: a float, or a value of the
/// data's own element kind, as ONNX gives it.
Expected<PadValue> padValue(const ONNXModelLoader &L, const onnx::NodeProto &op,
                            const Constant *C, ElemKind dataKind) {
  const Tensor &T = C->getPayload();
  const ElemKind kind = T.getElementType();
  // The first element is the value; further elements are not looked at. An empty constant has none
  // to read.
  RETURN_ERR_IF_NOT(T.size() > 0, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    L.opErrMsg(op, "The padding value holds no element."));
  PadValue out;
  // A float is accepted whatever the element kind of the data. Every other kind has to match the
  // data.
  if (kind == ElemKind::FloatTy) {
    out.value = T.getHandle<float>().raw(0);
    return out;
  }
  RETURN_ERR_IF_NOT(kind == dataKind, "Value in Pad should be float type.",
                    ErrorValue::ErrorCode::UNKNOWN);
  // Matching the data's kind is not enough: kinds without a case here, such as the quantized ones,
  // are refused.
  switch (kind) {
  case ElemKind::Float16Ty:
    out.value = float(T.getHandle<float16>().raw(0));
    return out;
  case ElemKind::BFloat16Ty:
    out.value = float(T.getHandle<bfloat16>().raw(0));
    return out;
  case ElemKind::Int32ITy:
    out.integer = T.getHandle<int32_t>().raw(0);
    break;
  case ElemKind::Int64ITy:
    out.integer = T.getHandle<int64_t>().raw(0);
    break;
  default:
    return MAKE_ERR("Value in Pad should be float type.",
                    ErrorValue::ErrorCode::UNKNOWN);
  }
  out.isInteger = true;
  out.value = float(out.integer);
  return out;
}

/// A constant Pad of integer data by a value that float does not hold, which
/// the Pad node's float member would round: the data, cropped where an
/// amount is negative, written into a constant of the result filled with
/// the value while loading.
Expected<NodeValue> integerPad(const ONNXModelLoader &L,
                               const onnx::NodeProto &op, Function *F,
                               const std::string &name, NodeValue data,
                               TypeRef outTy, llvm::ArrayRef<int> pads,
                               int64_t value) {
  // The whole result is materialized as a constant during loading, so its size is held to the
  // limit that applies to constant folding.
  RETURN_ERR_IF_NOT(
      outTy->getSizeInBytes() <= ProtobufLoader::constantFoldSizeLimit,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      L.opErrMsg(op, strFormat("Pad to %s with %lld, which float does not "
                               "hold, would fill a constant of more than %zu "
                               "bytes.",
                               outTy->toString().c_str(), (long long)value,
                               ProtobufLoader::constantFoldSizeLimit)));
  llvm::ArrayRef<dim_t> in = data.dims();
  const size_t R = in.size();
  std::vector<dim_t> keepStart(R), keepEnd(in.begin(), in.end()), at(R);
  bool crops = false, empty = false;
  for (size_t i = 0; i < R; ++i) {
    // The pads list the amounts before every dimension first and the amounts after them second,
    // hence the index R + i. For a dimension of 5 with -2 before and 1 after, kept is 3, the crop
    // is [2, 5) and the insertion starts at 0. In the result of size 4 the last element remains
    // padding.
    const int64_t before = pads[i], after = pads[R + i];
    const int64_t kept = int64_t(in[i]) + std::min<int64_t>(before, 0) +
                         std::min<int64_t>(after, 0);
    // The result can have a positive size while no data survives: a dimension of 2 with -3 before
    // and 5 after gives size 4, but kept is -1.
    empty |= kept <= 0;
    keepStart[i] = dim_t(std::max<int64_t>(-before, 0));
    keepEnd[i] = dim_t(std::max<int64_t>(kept, 0) + keepStart[i]);
    crops |= before < 0 || after < 0;
    // A positive amount in front shifts the data within the result. A negative one has already
    // been dealt with by the crop.
    at[i] = dim_t(std::max<int64_t>(before, 0));
  }
  Tensor filled;
  RETURN_IF_ERR(filled.tryReset(*outTy, "the padding of " + name));
  // The result has the data's element kind, and padValue accepts an integer in that kind alone, so
  // the other branch is int32. The value was read from an int32 there, and narrowing it back is
  // exact.
  if (outTy->getElementType() == ElemKind::Int64ITy) {
    auto H = filled.getHandle<int64_t>();
    for (size_t i = 0, e = filled.size(); i < e; ++i) {
      H.raw(i) = value;
    }
  } else {
    auto H = filled.getHandle<int32_t>();
    for (size_t i = 0, e = filled.size(); i < e; ++i) {
      H.raw(i) = int32_t(value);
    }
  }
  Constant *base =
      F->getParent()->createConstant(name + ".padding", std::move(filled), "*");
  // Every element is padding when the amounts crop a dimension away.
  if (empty) {
    return base->getOutput();
  }
  if (crops) {
    // The crop must come before the insertion, because the uncropped data may be larger than the
    // constant it goes into.
    data =
        F->createSlice(name + ".crop", data, keepStart, keepEnd)->getResult();
  }
  // On each axis the offset plus the kept size is at most the size of the result, the rest being
  // the positive amount behind the data. The insertion therefore stays inside the filled constant.
  return F->createInsertTensor(name, base, data, at)->getResult();
}
} // namespace

Error ONNXModelLoader::loadPad(const onnx::NodeProto &op, ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  const std::string name = loadOperatorName(op);
  NodeValue data;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNodeValueByName(op.input(0)));
  llvm::ArrayRef<dim_t> in = data.dims();
  const size_t R = in.size();

  if (const onnx::AttributeProto *arg = findAttr(dict, "mode")) {
    std::string mode;
    ASSIGN_VALUE_OR_RETURN_ERR(mode, loadStringValue(arg));
    // Two refusals with different messages: a name outside these three is reported as invalid,
    // while reflect and edge are valid names that are not supported.
    RETURN_ERR_IF_NOT(mode == "constant" || mode == "reflect" || mode == "edge",
                      "Pad: Invalid mode",
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE);
    // The Pad node computes the constant mode only.
    RETURN_ERR_IF_NOT(mode == "constant",
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                      opErrMsg(op, "Pad mode '" + mode + "' is not supported; "
                                                         "only 'constant' is."));
  }
  std::vector<int> pads;
  PadValue value;
  // Opset 11 turned the amounts and the value from attributes into inputs. The attribute form
  // gives the value as a float, so integerPad is reached from the input form alone.
  if (opsetVersion_ < 11) {
    // Opset 1 names them "paddings".
    const onnx::AttributeProto *arg =
        findAttr(dict, opsetVersion_ < 2 ? "paddings" : "pads");
    RETURN_ERR_IF_NOT(arg, "Pad: The 'pads' property is mandatory",
                      ErrorValue::ErrorCode::UNKNOWN);
    ASSIGN_VALUE_OR_RETURN_ERR(pads, getShape<int>(arg, false));
    if (const onnx::AttributeProto *v = findAttr(dict, "value")) {
      ASSIGN_VALUE_OR_RETURN_ERR(value.value, loadFloatValue(v));
    }
  } else {
    RETURN_ERR_IF_NOT(op.input_size() >= 2,
                      "Pad: The 'pads' is mandatory as input(1) from "
                      "opsetv11.",
                      ErrorValue::ErrorCode::UNKNOWN);
    Constant *padsC;
    ASSIGN_VALUE_OR_RETURN_ERR(padsC, getConstantByName(op.input(1)));
    std::vector<int64_t> wide;
    ASSIGN_VALUE_OR_RETURN_ERR(wide, int64Vector(*this, op, padsC, "pads"));
    for (int64_t p : wide) {
      // The amounts are kept as int from here on, so a wider one is refused; a plain cast would
      // cut it to some other amount.
      RETURN_ERR_IF_NOT(
          p >= std::numeric_limits<int>::min() &&
              p <= std::numeric_limits<int>::max(),
          ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
          opErrMsg(op, strFormat("The pad amount %ld does not fit 32 bits.",
                                 long(p))));
      pads.push_back(int(p));
    }
    // An absent optional value has an empty name.
    if (hasInput(op, 2)) {
      Constant *valueC;
      ASSIGN_VALUE_OR_RETURN_ERR(valueC, getConstantByName(op.input(2)));
      ASSIGN_VALUE_OR_RETURN_ERR(
          value, padValue(*this, op, valueC, data.getElementType()));
    }
    // With axes the list covers just the named dimensions. Ignoring that input would apply the
    // amounts to the wrong ones.
    RETURN_ERR_IF_NOT(!hasInput(op, 3),
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                      opErrMsg(op, "Pad axes are not supported."));
  }
  // The loop below reads pads[i] and pads[R + i]. For two dimensions the order is before 0, before
  // 1, after 0, after 1.
  RETURN_ERR_IF_NOT(pads.size() == 2 * R,
                    opErrMsg(op, " The 'pads' array must contain 2 values "
                                 "per dimensions"),
                    ErrorValue::ErrorCode::UNKNOWN);
  std::vector<dim_t> out;
  for (size_t i = 0; i < R; ++i) {
    // The sum is taken in 64 bits, where two int amounts and one dimension cannot overflow. A
    // dimension of 5 with -2 and 1 gives 4.
    const int64_t size = int64_t(pads[i]) + int64_t(in[i]) + pads[R + i];
    RETURN_ERR_IF_NOT(size != 0,
                      opErrMsg(op, "The padding can't remove all "
                                   "elements of a dimension"),
                      ErrorValue::ErrorCode::UNKNOWN);
    RETURN_ERR_IF_NOT(
        size > 0 && uint64_t(size) <= maxDim,
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        opErrMsg(op, strFormat("The padding makes dimension %zu of size %ld.",
                               i, long(size))));
    out.push_back(dim_t(size));
  }
  // The result keeps the data's element type.
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, resultType(op, data.getType(), out));
  // True for integer data alone, and for those values that float would round.
  if (!value.fitsFloat()) {
    NodeValue padded;
    ASSIGN_VALUE_OR_RETURN_ERR(padded,
                               integerPad(*this, op, function_, name, data,
                                          outTy, pads, value.integer));
    RETURN_IF_ERR(assignNodeOutputs(op, {padded}));
    return Error::success();
  }
  PadNode *node = function_->createPad(name, data, outTy, 0, pads, value.value);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Tile and Expand
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::loadTile(const onnx::NodeProto &op, ArgumentMap &dict) {
  (void)dict;
  RETURN_IF_ERR(checkInputCount(op, 2));
  const std::string name = loadOperatorName(op);
  NodeValue data, repeatsV;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(repeatsV, getNodeValueByName(op.input(1)));
  auto *repeatsC = llvm::dyn_cast<Constant>(repeatsV.getNode());
  RETURN_ERR_IF_NOT(repeatsC, ErrorCode::UNKNOWN,
                    opErrMsg(op, "Tile Only constant Repeats is supported!" +
                                     notFoldedNote(op.input(1))));
  // The rank must be known to be 1 before dims()[0] is compared with the rank of the data.
  RETURN_ERR_IF_NOT(repeatsV.dims().size() == 1,
                    opErrMsg(op, "Tile Repeats must be a single-dimensional "
                                 "tensor!"),
                    ErrorValue::ErrorCode::UNKNOWN);
  const size_t R = data.dims().size();
  RETURN_ERR_IF_NOT(repeatsV.dims()[0] == R,
                    opErrMsg(op, "Tile Repeats should have one value for each "
                                 "dimension of input!"),
                    ErrorValue::ErrorCode::UNKNOWN);
  std::vector<int64_t> repeats;
  ASSIGN_VALUE_OR_RETURN_ERR(repeats,
                             int64Vector(*this, op, repeatsC, "repeats"));
  std::vector<dim_t> dims = data.dims().vec();
  for (size_t i = 0; i < R; ++i) {
    RETURN_ERR_IF_NOT(
        repeats[i] >= 1 && uint64_t(repeats[i]) * dims[i] <= maxDim,
        ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        opErrMsg(op, strFormat("Tile repeat count %ld of dimension %zu is not "
                               "supported.",
                               long(repeats[i]), i)));
    dims[i] = dim_t(uint64_t(repeats[i]) * dims[i]);
  }
  // Repeats are at least 1, so no intermediate result below is larger than the final one. Checking
  // the final shape covers the whole chain of Tile nodes.
  RETURN_IF_ERR(resultType(op, data.getElementType(), dims).takeError());

  NodeValue current = data;
  for (size_t i = 0; i < R; ++i) {
    // One Tile node per axis that really repeats, named after the axis. Repeats of {2, 1, 3} make
    // two nodes, for axes 0 and 2. If all are 1 no node is made and the output is the input value
    // itself.
    if (repeats[i] != 1) {
      current = function_->createTile(name + "." + std::to_string(i), current,
                                      unsigned(repeats[i]), unsigned(i));
    }
  }
  RETURN_IF_ERR(assignNodeOutputs(op, {current}));
  return Error::success();
}

Error ONNXModelLoader::loadExpand(const onnx::NodeProto &op,
                                  ArgumentMap &dict) {
  (void)dict;
  RETURN_IF_ERR(checkInputCount(op, 2));
  const std::string name = loadOperatorName(op);
  NodeValue data;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNodeValueByName(op.input(0)));
  Constant *shapeC;
  ASSIGN_VALUE_OR_RETURN_ERR(shapeC, getConstantByName(op.input(1)));
  std::vector<int64_t> S;
  ASSIGN_VALUE_OR_RETURN_ERR(S, int64Vector(*this, op, shapeC, "shape"));
  const size_t R = data.dims().size(), K = S.size();
  // The result has the larger of the two ranks, because shapes are aligned at their last dimension
  // as in broadcasting.
  const size_t M = std::max(R, K);
  RETURN_ERR_IF_NOT(
      M <= maxTensorDimensions, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, strFormat("Expand to %zu dims; a tensor has at most %u.",
                             K, maxTensorDimensions)));
  // The result shape first: leading unit dims, then the entries aligned
  // at the right.
  std::vector<dim_t> d(M - R, 1);
  d.insert(d.end(), data.dims().begin(), data.dims().end());
  std::vector<dim_t> outDims = d;
  for (size_t j = 0; j < K; ++j) {
    // Position of entry j in the result. Data of [3, 1] expanded by {2, 1, 4} has M = 3 and d =
    // [1, 3, 1], and the result is [2, 3, 4].
    const size_t i = M - K + j;
    const int64_t s = S[j];
    // Expand broadcasts in both directions, so an entry of 1 keeps the dimension of the data and
    // does not shrink it.
    if (s == int64_t(d[i]) || s == 1) {
      continue;
    }
    // A dimension that differs from its entry can grow only from 1. Data of 3 with an entry of 6
    // is refused although 6 is a multiple of 3.
    RETURN_ERR_IF_NOT(d[i] == 1, opErrMsg(op, "Expand Invalid repeat value"),
                      ErrorValue::ErrorCode::UNKNOWN);
    RETURN_ERR_IF_NOT(
        s >= 1 && uint64_t(s) <= maxDim,
        ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        opErrMsg(op, strFormat("Expand to a dimension of %ld is not "
                               "supported.",
                               long(s))));
    outDims[i] = dim_t(s);
  }
  RETURN_IF_ERR(resultType(op, data.getElementType(), outDims).takeError());

  NodeValue current = data;
  // Brings the data to rank M by adding the leading unit dims one at a time, so that the axis
  // numbers of d hold for the Tiles that follow.
  for (size_t i = 0; i < M - R; ++i) {
    current = function_->createExpandDims(name + "_" + std::to_string(i),
                                          current, {dim_t(i)});
  }
  for (size_t i = 0; i < M; ++i) {
    // Where the two differ, d[i] is 1, so the wanted size is also the repeat count.
    if (outDims[i] != d[i]) {
      current = function_->createTile(name + "_" + std::to_string(i), current,
                                      outDims[i], unsigned(i));
    }
  }
  RETURN_IF_ERR(assignNodeOutputs(op, {current}));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// DepthToSpace and SpaceToDepth
//===----------------------------------------------------------------------===//

namespace {
/// The positive "blocksize"; \p missing is the refusal without one.
Expected<unsigned> readBlockSize(const ONNXModelLoader &L,
                                 const onnx::NodeProto &op,
                                 const ArgumentMap &dict, Error missing) {
  const onnx::AttributeProto *arg = findAttr(dict, "blocksize");
  if (!arg) {
    // The refusal is built by the caller, because the two operators word theirs differently.
    return missing;
  }
  // The attribute is there, so the prepared refusal is not needed. It is consumed here without
  // being logged, since an Error must not be dropped unhandled.
  ERR_TO_BOOL(std::move(missing), /* log */ false);
  int32_t b;
  ASSIGN_VALUE_OR_RETURN_ERR(b, loadIntValue(arg));
  RETURN_ERR_IF_NOT(
      b >= 1, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      L.opErrMsg(op, strFormat("The block size %d is not positive.", b)));
  return unsigned(b);
}
} // namespace

Error ONNXModelLoader::loadDepthToSpace(const onnx::NodeProto &op,
                                        ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  const std::string name = loadOperatorName(op);
  NodeValue data;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNodeValueByName(op.input(0)));
  unsigned b;
  ASSIGN_VALUE_OR_RETURN_ERR(
      b, readBlockSize(*this, op, dict,
                       MAKE_ERR("DepthToSpace: missing 'blocksize' "
                                "attribute",
                                ErrorValue::ErrorCode::UNKNOWN)));
  // DCR is the order ONNX assumes when the node has no mode.
  std::string mode = "DCR";
  if (const onnx::AttributeProto *arg = findAttr(dict, "mode")) {
    ASSIGN_VALUE_OR_RETURN_ERR(mode, loadStringValue(arg));
  }
  // ONNX knows these two orders only, and in capitals.
  RETURN_ERR_IF_NOT(
      mode == "DCR" || mode == "CRD",
      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      opErrMsg(op, strFormat("DepthToSpace 'mode' '%s' is not supported; "
                             "only 'DCR' and 'CRD' are.",
                             mode.c_str())));
  RETURN_ERR_IF_NOT(data.dims().size() == 4,
                    "DepthToSpace: dimension size of 4 is expected.",
                    ErrorValue::ErrorCode::UNKNOWN);
  const dim_t C = data.dims()[1];
  // With a block size of 2, 12 channels pass this check and the next and give 3 output channels.
  // Six channels pass here, as 6 % 2 is 0, and are refused by the next check, as 6 % 4 is 2.
  RETURN_ERR_IF_NOT(C % b == 0,
                    "DepthToSpace: depth should be divisible by block size.",
                    ErrorValue::ErrorCode::UNKNOWN);
  // The channels hold whole blocks of b x b, one per output position.
  const uint64_t block = uint64_t(b) * b;
  RETURN_ERR_IF_NOT(
      C % block == 0, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, strFormat("DepthToSpace: %u channels do not hold whole "
                             "blocks of %u x %u.",
                             C, b, b)));
  // Both products are taken in 64 bits, where a dimension times the block size cannot wrap, so the
  // comparison with maxDim sees the true size.
  const uint64_t H = uint64_t(data.dims()[2]) * b,
                 W = uint64_t(data.dims()[3]) * b;
  RETURN_ERR_IF_NOT(H <= maxDim && W <= maxDim,
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    opErrMsg(op, "DepthToSpace makes a dimension beyond 32 "
                                 "bits."));
  RETURN_IF_ERR(
      resultType(op, data.getElementType(),
                 {data.dims()[0], dim_t(C / block), dim_t(H), dim_t(W)})
          .takeError());
  // The DepthToSpace node works on channels-last data, so the input goes from NCHW to NHWC and the
  // result back. The shape checked above is that of the final NCHW result.
  TransposeNode *inT = function_->createTranspose(name, data, NCHW2NHWC);
  Node *d2s = function_->createDepthToSpace(name, inT, b, mode == "CRD");
  TransposeNode *result = function_->createTranspose(name, d2s, NHWC2NCHW);
  RETURN_IF_ERR(addNodeAsOutput(op, result));
  return Error::success();
}

Error ONNXModelLoader::loadSpaceToDepth(const onnx::NodeProto &op,
                                        ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  const std::string name = loadOperatorName(op);
  NodeValue data;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNodeValueByName(op.input(0)));
  unsigned b;
  ASSIGN_VALUE_OR_RETURN_ERR(
      b, readBlockSize(*this, op, dict,
                       MAKE_ERR(opErrMsg(op, "SpaceToDepth: missing "
                                             "'blocksize' attribute"),
                                ErrorValue::ErrorCode::UNKNOWN)));
  // The dims 0 to 3 are indexed below, so the rank must be settled first.
  RETURN_ERR_IF_NOT(
      data.dims().size() == 4, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, strFormat("SpaceToDepth takes an N x C x H x W input, but "
                             "the input has %zu dims.",
                             data.dims().size())));
  const uint64_t C = uint64_t(data.dims()[1]) * b * b;
  RETURN_ERR_IF_NOT(C <= maxDim, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    opErrMsg(op, "SpaceToDepth makes a dimension beyond 32 "
                                 "bits."));
  RETURN_IF_ERR(resultType(op, data.getElementType(),
                           {data.dims()[0], dim_t(C), data.dims()[2] / b,
                            data.dims()[3] / b})
                    .takeError());
  // The same wrapping as in loadDepthToSpace: to NHWC, the node, and back to the NCHW order of the
  // model.
  TransposeNode *inT = function_->createTranspose(name, data, NCHW2NHWC);
  SpaceToDepthNode *s2d = function_->createSpaceToDepth(name, inT, b);
  TransposeNode *result = function_->createTranspose(name, s2d, NHWC2NCHW);
  RETURN_IF_ERR(addNodeAsOutput(op, result));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// NonZero
//===----------------------------------------------------------------------===//

namespace {
/// The flat positions of the non-zero elements of \p T.
template <typename T> std::vector<size_t> nonZeroPositions(const Tensor &t) {
  auto H = t.getHandle<T>();
  std::vector<size_t> out;
  for (size_t i = 0, e = t.size(); i < e; ++i) {
    // For floats, -0.0 compares equal to zero and is left out, while NaN compares unequal and is
    // counted. Positions come out in ascending order, which gives the row-major order ONNX asks
    // for.
    if (H.raw(i) != T(0)) {
      out.push_back(i);
    }
  }
  return out;
}
} // namespace

Error ONNXModelLoader::loadNonZero(const onnx::NodeProto &op,
                                   ArgumentMap &dict) {
  (void)dict;
  RETURN_IF_ERR(checkInputCount(op, 1));
  RETURN_ERR_IF_NOT(op.output_size() == 1,
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
                    opErrMsg(op, strFormat("NonZero has one result, but the "
                                           "node names %d outputs.",
                                           op.output_size())));
  // The value found here is not used. The call reports an unknown name as such, before the
  // constant lookup below, whose null would be explained as an input that is not constant.
  RETURN_IF_ERR(getNodeValueByName(op.input(0)));
  Constant *C = getConstantByNameOrNull(op.input(0));
  RETURN_ERR_IF_NOT(C, ErrorCode::UNKNOWN,
                    opErrMsg(op, "NonZero Only constant shape is supported!" +
                                     notFoldedNote(op.input(0))));
  const Tensor &in = C->getPayload();
  // The result would be [0, K]: no tensor of the graph is empty.
  RETURN_ERR_IF_NOT(!in.dims().empty(),
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    opErrMsg(op, "NonZero of a scalar has no coordinates to "
                                 "give."));
  std::vector<size_t> positions;
  switch (in.getElementType()) {
  case ElemKind::FloatTy:
    positions = nonZeroPositions<float>(in);
    break;
  case ElemKind::Int32ITy:
    positions = nonZeroPositions<int32_t>(in);
    break;
  case ElemKind::Int64ITy:
    positions = nonZeroPositions<int64_t>(in);
    break;
  default:
    return MAKE_ERR(ErrorCode::UNKNOWN,
                    opErrMsg(op, "NonZero: Unsupported input type for NonZero "
                                 "operator.(Supports Float, Int32 and Int64)"));
  }
  // Without a position the result would be [R, 0], an empty tensor.
  RETURN_ERR_IF_NOT(!positions.empty(),
                    "Non-Zero input with all zeroes is not supported.",
                    ErrorCode::UNKNOWN);
  llvm::ArrayRef<dim_t> dims = in.dims();
  const size_t R = dims.size(), K = positions.size();
  Tensor result;
  RETURN_IF_ERR(result.tryReset(Type(ElemKind::Int64ITy, {dim_t(R), dim_t(K)}),
                                "the positions of " + loadOperatorName(op)));
  auto H = result.getHandle<int64_t>();
  // Row-major strides of the input: coordinate d of position i is
  // (i / stride[d]) % dims[d].
  std::vector<uint64_t> strides(R, 1);
  // Runs from the last dimension to the second and leaves the last stride at 1. Dims [2, 3, 4]
  // give the strides [12, 4, 1]; with one dimension the body does not run.
  for (size_t d = R; d-- > 1;) {
    strides[d - 1] = strides[d] * dims[d];
  }
  for (size_t k = 0; k < K; ++k) {
    for (size_t d = 0; d < R; ++d) {
      // The result has one row per dimension and one column per position, so its flat index is d *
      // K + k. For dims [2, 3] and positions {1, 5} the strides are [3, 1]: position 5 gives 5 / 3
      // % 2 = 1 and 5 / 1 % 3 = 2, and the rows are {0, 1} and {1, 2}.
      H.raw(d * K + k) = int64_t((positions[k] / strides[d]) % dims[d]);
    }
  }
  Constant *out = module_.createConstant("nonZero", std::move(result), "*");
  RETURN_IF_ERR(addNodeAsOutput(op, out));
  return Error::success();
}

} // namespace tarq
