// Standard-operator mode writers of the kinds that are the system's own:
// detection, audio, sparse data, quantization and the other operators that
// ONNX lacks, written under their kind's name in the custom domain, with
// the conversions to ONNX operators where one computes the same; and the
// kinds that standard-operator mode cannot write.

#include "tarq/Exporter/ONNXModelWriter.h"

#include "ONNXWriterSupport.h"

#include "llvm/ADT/Optional.h"
#include "llvm/Support/Casting.h"

#include <cstring>
#include <vector>

namespace tarq {

namespace {

// Goes through memcpy because the address is a byte offset into a buffer and need not be typed as
// T. Widening to int64_t then follows T: with int8_t the byte 0xFF gives -1, while an unsigned T
// would give 255.
template <typename T> int64_t readAs(const char *at) {
  T v;
  std::memcpy(&v, at, sizeof(T));
  return int64_t(v);
}

// The kinds that a plain Cast may take or produce. Quantized kinds fall into the default because
// Cast has no operand for a scale or an offset. A kind missing from the list is merely sent to the
// custom encoding by writeConvertTo, so leaving one out costs portability and not data.
bool isPlainOnnxKind(ElemKind k) {
  switch (k) {
  case ElemKind::FloatTy:
  case ElemKind::Float16Ty:
  case ElemKind::Float64Ty:
  case ElemKind::Int32ITy:
  case ElemKind::Int64ITy:
  case ElemKind::UInt8ITy:
  case ElemKind::BoolTy:
    return true;
  default:
    return false;
  }
}

// Decides whether BatchedAdd and BatchedMul may become ONNX's Add and Mul. Integer and quantized
// results answer false and keep the kind's own operator.
bool isFloatKind(ElemKind k) {
  return k == ElemKind::FloatTy || k == ElemKind::Float16Ty ||
         k == ElemKind::Float64Ty;
}

/// The quantized kinds of ONNX's QuantizeLinear and DequantizeLinear.
bool isLinearQuantKind(ElemKind k) {
  // zeroPointTensor relies on this pair: it treats whatever is not Int8QTy as UInt8QTy. Admitting
  // a further kind here needs a matching branch there.
  return k == ElemKind::Int8QTy || k == ElemKind::UInt8QTy;
}

/// The "values" of a lookup table: every element of the constant that
/// produces \p table, in storage order, each read as a signed integer of its
/// own width (a 16-bit entry keeps its 16 bits); nothing when \p table is not
/// a constant.
llvm::Optional<std::vector<int64_t>> lookupTableValues(NodeValue table) {
  // The _or_null form also takes a value without a node, which then gives None just like a node of
  // another kind.
  const auto *C = llvm::dyn_cast_or_null<Constant>(table.getNode());
  if (!C) {
    return llvm::None;
  }
  // The payload is read as raw bytes, so quantized entries stay stored codes and are not turned
  // into real numbers.
  const Tensor &T = C->getPayload();
  const size_t width = T.getType().getElementSize();
  const char *bytes = T.getUnsafePtr();
  std::vector<int64_t> values;
  values.reserve(T.size());
  for (size_t i = 0, e = T.size(); i < e; ++i) {
    // Entries are taken as densely packed: with a width of 2, entry 3 starts at byte 6.
    const char *at = bytes + i * width;
    switch (width) {
    // The signed type is chosen from the width alone and not from the element kind, so a stored
    // byte of 200 is listed as -56. Whoever rebuilds the table gets the same bits back by
    // narrowing to the same width.
    case 1:
      values.push_back(readAs<int8_t>(at));
      break;
    case 2:
      values.push_back(readAs<int16_t>(at));
      break;
    case 4:
      values.push_back(readAs<int32_t>(at));
      break;
    // Reads eight bytes per entry, so it fits 64-bit elements only; a new element width needs its
    // own case above.
    default:
      values.push_back(readAs<int64_t>(at));
      break;
    }
  }
  // An empty constant gives an engaged Optional with an empty vector, which callers can tell apart
  // from None.
  return values;
}

/// The scale and zero point of \p ty as QuantizeLinear's operands.
Tensor scaleTensor(const Type &ty) {
  // The empty shape makes a scalar holding exactly one element, hence raw(0). A scalar scale means
  // one scale for the whole tensor, not one per axis.
  Tensor t(Type(ElemKind::FloatTy, {}));
  t.getHandle<float>().raw(0) = ty.getScale();
  return t;
}
// Gives the offset in the same element kind as the quantized data, since QuantizeLinear and
// DequantizeLinear require the zero point and the quantized tensor to agree in type. Expects a
// type that isLinearQuantKind accepts.
Tensor zeroPointTensor(const Type &ty) {
  if (ty.getElementType() == ElemKind::Int8QTy) {
    // The scale 1 and offset 0 belong to this scalar's own type and are not those of ty. The
    // offset of ty is the stored element: an offset of -5 is written as the code -5. It has to lie
    // in -128 to 127, as the cast narrows without a check.
    Tensor t(Type(ElemKind::Int8QTy, {}, 1.0f, 0));
    t.getHandle<int8_t>().raw(0) = int8_t(ty.getOffset());
    return t;
  }
  // Here the offset has to lie in 0 to 255 for the narrowing to keep its value.
  Tensor t(Type(ElemKind::UInt8QTy, {}, 1.0f, 0));
  t.getHandle<uint8_t>().raw(0) = uint8_t(ty.getOffset());
  return t;
}

} // namespace

//===----------------------------------------------------------------------===//
// Kinds that standard-operator mode cannot write
//===----------------------------------------------------------------------===//

#define TARQ_UNEXPECTED_WRITER(NAME, CLASS)                                    \
  Error ONNXModelWriter::write##NAME(const CLASS *node, GraphType &) {         \
    return writeUnexpectedKind(node);                                          \
  }
// The first four name their class in full, as Storage, Constant and Placeholder have no Node
// suffix. The others go through TARQ_UNEXPECTED_NODE, which appends it: AddGrad defines
// writeAddGrad taking an AddGradNode. That macro expands to TARQ_UNEXPECTED_WRITER at each use, so
// both must stay defined down to the end of the list. These writers leave the graph parameter
// unnamed and only return what writeUnexpectedKind reports.
TARQ_UNEXPECTED_WRITER(Storage, Storage)
TARQ_UNEXPECTED_WRITER(Constant, Constant)
TARQ_UNEXPECTED_WRITER(Placeholder, Placeholder)
TARQ_UNEXPECTED_WRITER(Save, SaveNode)
#define TARQ_UNEXPECTED_NODE(NAME) TARQ_UNEXPECTED_WRITER(NAME, NAME##Node)
TARQ_UNEXPECTED_NODE(ConvolutionGrad)
TARQ_UNEXPECTED_NODE(Convolution3DGrad)
TARQ_UNEXPECTED_NODE(MaxPoolGrad)
TARQ_UNEXPECTED_NODE(AvgPoolGrad)
TARQ_UNEXPECTED_NODE(AdaptiveAvgPoolGrad)
TARQ_UNEXPECTED_NODE(FullyConnectedGrad)
TARQ_UNEXPECTED_NODE(BatchNormalizationGrad)
TARQ_UNEXPECTED_NODE(LocalResponseNormalizationGrad)
TARQ_UNEXPECTED_NODE(SoftMaxGrad)
TARQ_UNEXPECTED_NODE(LogSoftMaxGrad)
TARQ_UNEXPECTED_NODE(CrossEntropyLoss)
TARQ_UNEXPECTED_NODE(CrossEntropyLossGrad)
TARQ_UNEXPECTED_NODE(RegressionGrad)
TARQ_UNEXPECTED_NODE(SigmoidCrossEntropyWithLogits)
TARQ_UNEXPECTED_NODE(AddGrad)
TARQ_UNEXPECTED_NODE(MulGrad)
TARQ_UNEXPECTED_NODE(SubGrad)
TARQ_UNEXPECTED_NODE(DivGrad)
TARQ_UNEXPECTED_NODE(SparseLengthsSumGrad)
TARQ_UNEXPECTED_NODE(SparseLengthsWeightedSumGrad)
TARQ_UNEXPECTED_NODE(BatchedPairwiseDotProduct)
TARQ_UNEXPECTED_NODE(BatchedPairwiseDotProductGrad)
TARQ_UNEXPECTED_NODE(ReluGrad)
TARQ_UNEXPECTED_NODE(SigmoidGrad)
TARQ_UNEXPECTED_NODE(TanhGrad)
TARQ_UNEXPECTED_NODE(SparseLabelSplit)
TARQ_UNEXPECTED_NODE(SGD)
TARQ_UNEXPECTED_NODE(ExternalFunctionCall)
TARQ_UNEXPECTED_NODE(ARMCMConvolution)
TARQ_UNEXPECTED_NODE(ARMCMCWQConvolution)
TARQ_UNEXPECTED_NODE(ARMCMFullyConnected)
TARQ_UNEXPECTED_NODE(ARMCMMaxPool)
TARQ_UNEXPECTED_NODE(ARMCMAdd)
TARQ_UNEXPECTED_NODE(ARMCMSub)
TARQ_UNEXPECTED_NODE(CMSISRelu)
TARQ_UNEXPECTED_NODE(CMSISClip)
TARQ_UNEXPECTED_NODE(CMSISRescale)
TARQ_UNEXPECTED_NODE(HIFIConvolution)
TARQ_UNEXPECTED_NODE(HIFICWQConvolution)
TARQ_UNEXPECTED_NODE(HIFIFullyConnected)
TARQ_UNEXPECTED_NODE(HIFIMaxPool)
TARQ_UNEXPECTED_NODE(HIFIAvgPool)
TARQ_UNEXPECTED_NODE(HIFISigmoid)
TARQ_UNEXPECTED_NODE(HIFITanh)
TARQ_UNEXPECTED_NODE(HIFIRelu)
TARQ_UNEXPECTED_NODE(HIFIClip)
TARQ_UNEXPECTED_NODE(HIFISoftMax)
TARQ_UNEXPECTED_NODE(HIFIAdd)
TARQ_UNEXPECTED_NODE(HIFIMul)
TARQ_UNEXPECTED_NODE(HIFISub)
TARQ_UNEXPECTED_NODE(HIFIDiv)
TARQ_UNEXPECTED_NODE(HIFIInt8toUInt8)
TARQ_UNEXPECTED_NODE(HIFIUInt8toInt8)
TARQ_UNEXPECTED_NODE(HIFIResizeNearest)
#undef TARQ_UNEXPECTED_NODE
#undef TARQ_UNEXPECTED_WRITER

//===----------------------------------------------------------------------===//
// Kinds written under their own name, without attributes
//===----------------------------------------------------------------------===//

#define TARQ_KIND_WRITER(NAME)                                                 \
  Error ONNXModelWriter::write##NAME(const NAME##Node *node,                   \
                                     GraphType &graph) {                       \
    return writeKindOperator(node, graph);                                     \
  }
TARQ_KIND_WRITER(Truncate)
TARQ_KIND_WRITER(Rsqrt)
TARQ_KIND_WRITER(BitwiseNot)
TARQ_KIND_WRITER(Gelu)
TARQ_KIND_WRITER(Swish)
TARQ_KIND_WRITER(LengthsToRanges)
TARQ_KIND_WRITER(Regression)
TARQ_KIND_WRITER(LSTMUnit)
TARQ_KIND_WRITER(LengthsSum)
TARQ_KIND_WRITER(BatchedUnaryEmbeddingsBags)
TARQ_KIND_WRITER(BatchOneHot)
TARQ_KIND_WRITER(FillExamplesWithIndicator)
#undef TARQ_KIND_WRITER

//===----------------------------------------------------------------------===//
// Kinds whose operator under their own name would lose members, or would be
// read back as the ONNX operator of that name: the custom-operator encoding
//===----------------------------------------------------------------------===//

#define TARQ_LOSSLESS_WRITER(NAME)                                             \
  Error ONNXModelWriter::write##NAME(const NAME##Node *node,                   \
                                     GraphType &graph) {                       \
    return writeAsCustomDomainOp(node, graph);                                 \
  }
TARQ_LOSSLESS_WRITER(Logit)
TARQ_LOSSLESS_WRITER(GaussianFill)
TARQ_LOSSLESS_WRITER(NonZero)
TARQ_LOSSLESS_WRITER(DynamicQuantizedFullyConnected)
TARQ_LOSSLESS_WRITER(DynamicRowwiseQuantizedFullyConnected)
TARQ_LOSSLESS_WRITER(SparseLengthsSum)
TARQ_LOSSLESS_WRITER(SparseLengthsWeightedSum)
TARQ_LOSSLESS_WRITER(EmbeddingBag)
TARQ_LOSSLESS_WRITER(Embedding)
TARQ_LOSSLESS_WRITER(RowwiseQuantizedSparseLengthsWeightedSum)
TARQ_LOSSLESS_WRITER(FusedRowwiseQuantizedSparseLengthsSum)
TARQ_LOSSLESS_WRITER(FusedRowwiseQuantizedSparseLengthsWeightedSum)
TARQ_LOSSLESS_WRITER(EmbeddingBagByteRowwiseOffsets)
TARQ_LOSSLESS_WRITER(IntNBitSplitEmbeddingBags)
TARQ_LOSSLESS_WRITER(IntNBitSplitEmbeddingWeightedBags)
TARQ_LOSSLESS_WRITER(BatchSparseToDense)
TARQ_LOSSLESS_WRITER(NonMaxSuppression)
TARQ_LOSSLESS_WRITER(TFLiteDetectionPostProcess)
TARQ_LOSSLESS_WRITER(CollectRpnProposals)
TARQ_LOSSLESS_WRITER(BBoxTransform)
TARQ_LOSSLESS_WRITER(Touch)
#undef TARQ_LOSSLESS_WRITER

Error ONNXModelWriter::writeBatchedAdd(const BatchedAddNode *node,
                                       GraphType &graph) {
  // Adding the slice to every batch entry is ONNX's broadcasting Add.
  if (opsetVersion_ >= 7 && isFloatKind(node->getResult().getElementType()) &&
      node->getBatch().getElementType() == node->getSlice().getElementType()) {
    // Broadcasting lines the shapes up from the last dimension, so a slice of shape {3} is added
    // to each row of a {4, 3} batch with no reshape. Opset 7 is the bound because Add earlier
    // needed an explicit broadcast attribute. The operand kinds must match because Add has a
    // single type for both inputs.
    return writeAll("Add", node, graph);
  }
  // Taken for an older opset, for integer or quantized results, and for operands of differing
  // kinds.
  return writeKindOperator(node, graph);
}

// Follows the same rule as writeBatchedAdd, with Mul in place of Add; a change to one condition
// normally belongs in both.
Error ONNXModelWriter::writeBatchedMul(const BatchedMulNode *node,
                                       GraphType &graph) {
  // The result must be floating point and not just equal in kind to the operands: for quantized
  // operands a plain Mul would multiply the stored codes and ignore their scales and offsets.
  if (opsetVersion_ >= 7 && isFloatKind(node->getResult().getElementType()) &&
      node->getBatch().getElementType() == node->getSlice().getElementType()) {
    return writeAll("Mul", node, graph);
  }
  return writeKindOperator(node, graph);
}

//===----------------------------------------------------------------------===//
// Detection and audio
//===----------------------------------------------------------------------===//

Error ONNXModelWriter::writeROIAlign(const ROIAlignNode *node,
                                     GraphType &graph) {
  // ONNX's RoiAlign pools channels-first maps; the importer reads every
  // RoiAlign so, hence a node that it cannot express goes in the encoding
  // that keeps the graph's channels-last form.
  if (!writesChannelsFirst(node)) {
    // Chosen before add_node is called, so that this path does not leave a half-filled RoiAlign
    // record in the graph.
    return writeAsCustomDomainOp(node, graph);
  }
  // The record already belongs to the graph from here on; the pointer is only borrowed to fill it
  // in.
  onnx::NodeProto *proto = graph.add_node();
  proto->set_op_type("RoiAlign");
  // Mode 1 is written as max and every other value as avg. The text is what ONNX expects, so the
  // number itself must not be written.
  addValueAttribute(proto, "mode", node->getMode() == 1 ? "max" : "avg");
  addValueAttribute(proto, "output_height", node->getOutputHeight());
  addValueAttribute(proto, "output_width", node->getOutputWidth());
  addValueAttribute(proto, "sampling_ratio", node->getSamplingRatio());
  addValueAttribute(proto, "spatial_scale", node->getSpatialScale());
  // RoiAlign has this attribute from opset 16 on, and a model that declares an older opset would
  // be invalid with it. From 16 on it is stated in both cases, because the default is half_pixel
  // and a node that is not aligned would otherwise change its sampling points.
  if (opsetVersion_ >= 16) {
    addValueAttribute(proto, "coordinate_transformation_mode",
                      node->getAligned() ? "half_pixel" : "output_half_pixel");
  }
  // The operator type and attributes are complete by now; this call gets the same record to finish
  // it.
  return writeLayoutBound(node, graph, proto, 1);
}

// The attribute names are the contract with a reader and do not always match the getters: the
// window stride is written as plain "stride".
Error ONNXModelWriter::writeAudioSpectrogram(const AudioSpectrogramNode *node,
                                             GraphType &graph) {
  return writeKindOperator(node, graph, [&](onnx::NodeProto *p) {
    // Overload resolution on the getter's C++ type picks the ONNX attribute type: integers and
    // bools become INT, floats FLOAT. Changing a getter's return type can therefore change the
    // file format without any compile error here.
    addValueAttribute(p, "window_size", node->getWindowSize());
    addValueAttribute(p, "stride", node->getWindowStride());
    addValueAttribute(p, "magnitude_squared", node->getMagnitudeSquared());
  });
}

Error ONNXModelWriter::writeMFCC(const MFCCNode *node, GraphType &graph) {
  return writeKindOperator(node, graph, [&](onnx::NodeProto *p) {
    // The names again differ from the members: the filter bank count goes out as
    // "filterbank_channel_count" and the number of coefficients as "dct_coefficient_count".
    // Renaming a member must leave these strings alone.
    addValueAttribute(p, "sample_rate", node->getSampleRate());
    addValueAttribute(p, "lower_frequency_limit", node->getLowerFrequency());
    addValueAttribute(p, "upper_frequency_limit", node->getUpperFrequency());
    addValueAttribute(p, "filterbank_channel_count",
                      node->getFilterBankCount());
    addValueAttribute(p, "dct_coefficient_count", node->getNumCoefficients());
  });
}

//===----------------------------------------------------------------------===//
// System operators with attributes
//===----------------------------------------------------------------------===//

Error ONNXModelWriter::writeReplaceNaN(const ReplaceNaNNode *node,
                                       GraphType &graph) {
  return writeKindOperator(node, graph, [&](onnx::NodeProto *p) {
    // A missing "value" stands for zero. The comparison also counts -0.0 as zero, so its sign is
    // not recorded, while a NaN compares unequal and is written.
    if (node->getValue() != 0.0f) {
      addValueAttribute(p, "value", node->getValue());
    }
  });
}

Error ONNXModelWriter::writeGatherRanges(const GatherRangesNode *node,
                                         GraphType &graph) {
  return writeKindOperator(node, graph, [&](onnx::NodeProto *p) {
    // The limit is not a member of the node but the first dimension of its output: an output of
    // shape {5} gives 5. The output therefore needs at least one dimension.
    addValueAttribute(p, "maxOutputSize", node->getOutput().dims()[0]);
  });
}

Error ONNXModelWriter::writeSparseToDenseMask(const SparseToDenseMaskNode *node,
                                              GraphType &graph) {
  return writeKindOperator(node, graph, [&](onnx::NodeProto *p) {
    // The list is written in the order in which the node holds it.
    addValueAttribute(p, "mask", node->getMask());
  });
}

Error ONNXModelWriter::writeBatchBoxCox(const BatchBoxCoxNode *node,
                                        GraphType &graph) {
  return writeKindOperator(node, graph, [&](onnx::NodeProto *p) {
    addValueAttribute(p, "epsilon", node->getEpsilon());
  });
}

Error ONNXModelWriter::writeModulo(const ModuloNode *node, GraphType &graph) {
  return writeKindOperator(node, graph, [&](onnx::NodeProto *p) {
    addValueAttribute(p, "divisor", node->getDivisor());
    addValueAttribute(p, "sign_follow_divisor", node->getSignFollowDivisor());
  });
}

Error ONNXModelWriter::writeChannelShuffle(const ChannelShuffleNode *node,
                                           GraphType &graph) {
  return writeKindOperator(node, graph, [&](onnx::NodeProto *p) {
    addValueAttribute(p, "group", node->getGroup());
    addValueAttribute(p, "kernel", node->getKernel());
  });
}

Error ONNXModelWriter::writeQuantizationProfile(
    const QuantizationProfileNode *node, GraphType &graph) {
  return writeKindOperator(node, graph, [&](onnx::NodeProto *p) {
    // This "name" is an attribute holding the name of the profiled node, separate from the name
    // field of the record, which identifies the profile node itself. Together with "number" it
    // tells which output of that node was observed.
    addValueAttribute(p, "name", node->getProfiledNodeName());
    addValueAttribute(p, "number", node->getProfiledOutputNumber());
  });
}

Error ONNXModelWriter::writeTraceEvent(const TraceEventNode *node,
                                       GraphType &graph) {
  return writeKindOperator(node, graph, [&](onnx::NodeProto *p) {
    // As in writeQuantizationProfile, the attribute called "name" is not the record's own name: it
    // carries the event's.
    addValueAttribute(p, "name", node->getEventName());
    addValueAttribute(p, "type", node->getEventType());
    addValueAttribute(p, "index", node->getIndex());
  });
}

Error ONNXModelWriter::writeInsertTensor(const InsertTensorNode *node,
                                         GraphType &graph) {
  return writeKindOperator(node, graph, [&](onnx::NodeProto *p) {
    addValueAttribute(p, "start", node->getStart());
    addValueAttribute(p, "count", node->getCount());
    addValueAttribute(p, "axis", node->getAxis());
  });
}


//===----------------------------------------------------------------------===//
// Quantization, conversion and lookup tables
//===----------------------------------------------------------------------===//

Error ONNXModelWriter::writeConvertTo(const ConvertToNode *node,
                                      GraphType &graph) {
  const Type &out = *node->getResult().getType();
  // Both ends have to be plain. A quantized input would reach Cast as bare codes, and a quantized
  // result would lose its scale and offset. Opset 6 is the bound because "to" was a string before
  // it and is an integer since.
  if (opsetVersion_ >= 6 && isPlainOnnxKind(out.getElementType()) &&
      isPlainOnnxKind(node->getInput().getElementType())) {
    onnx::NodeProto *proto = graph.add_node();
    // The value is the number of ONNX's tensor data type, 7 for a 64-bit integer result for
    // instance. The conversion to int64_t selects the INT overload; an enumeration passed as it is
    // would be written as a string by the enum helper.
    addValueAttribute(proto, "to", int64_t(convertType(out)));
    return writeAllWithNode("Cast", node, graph, proto);
  }
  // The kind's own operator would lose the result's quantization.
  return writeAsCustomDomainOp(node, graph);
}

Error ONNXModelWriter::writeQuantize(const QuantizeNode *node,
                                     GraphType &graph) {
  const Type &out = *node->getResult().getType();
  // QuantizeLinear exists from opset 10. Only a 32-bit float input qualifies here, so Float16 and
  // Float64 inputs use the kind's operator below.
  if (opsetVersion_ >= 10 && isLinearQuantKind(out.getElementType()) &&
      node->getInput().getElementType() == ElemKind::FloatTy) {
    onnx::NodeProto *proto = graph.add_node();
    // Inputs are positional in ONNX: data, scale, zero point. The data input must be in place
    // before the other two are appended, so this call comes first, and an error from it returns
    // before either constant is added.
    RETURN_IF_ERR(writeAllWithNode("QuantizeLinear", node, graph, proto));
    // Both constants are named after the node, so a node "q" asks for "q_scale" and
    // "q_zero_point". Unique node names keep these from clashing.
    const std::string base = node->getName().str();
    proto->add_input(addConstantInput(graph, base + "_scale", scaleTensor(out)));
    // The zero point is passed even when it is 0, because its element type decides the output
    // type. Left out, QuantizeLinear would produce unsigned bytes even for an Int8QTy result.
    proto->add_input(
        addConstantInput(graph, base + "_zero_point", zeroPointTensor(out)));
    return Error::success();
  }
  return writeKindOperator(
      node, graph,
      [&](onnx::NodeProto *p) {
        // The element kind goes along with scale and offset because these two do not tell the
        // width or signedness of the result, and kinds other than the two 8-bit ones also come
        // this way.
        addValueAttribute(p, "scale", out.getScale());
        addValueAttribute(p, "offset", out.getOffset());
        addValueAttribute(p, "elem_kind", out.getElementName());
      },
      /* statesQuantization */ true);
}

Error ONNXModelWriter::writeDequantize(const DequantizeNode *node,
                                       GraphType &graph) {
  // The parameters come from the input here, the reverse of writeQuantize: the input is the
  // quantized side and the float result has none.
  const Type &in = *node->getInput().getType();
  if (opsetVersion_ >= 10 && isLinearQuantKind(in.getElementType()) &&
      node->getResult().getElementType() == ElemKind::FloatTy) {
    onnx::NodeProto *proto = graph.add_node();
    // As in writeQuantize, the data input has to come before the scale and the zero point.
    RETURN_IF_ERR(writeAllWithNode("DequantizeLinear", node, graph, proto));
    const std::string base = node->getName().str();
    proto->add_input(addConstantInput(graph, base + "_scale", scaleTensor(in)));
    proto->add_input(
        addConstantInput(graph, base + "_zero_point", zeroPointTensor(in)));
    return Error::success();
  }
  // No attributes are added, since the scale and offset belong to the operand's type and not to
  // the result.
  return writeKindOperator(node, graph);
}

Error ONNXModelWriter::writeRescaleQuantized(const RescaleQuantizedNode *node,
                                             GraphType &graph) {
  // Only the target parameters are stated; the source scale and offset belong to the input's type.
  const Type &out = *node->getResult().getType();
  return writeKindOperator(
      node, graph,
      [&](onnx::NodeProto *p) {
        addValueAttribute(p, "scale", out.getScale());
        addValueAttribute(p, "offset", out.getOffset());
      },
      /* statesQuantization */ true);
}

Error ONNXModelWriter::writeIntLookupTable(const IntLookupTableNode *node,
                                          GraphType &graph) {
  // Differs from writeLookupTable only in the member that holds the table; the shared writer does
  // the rest.
  return writeLookupTableOperator(node, node->getMapping(), graph);
}

Error ONNXModelWriter::writeLookupTable(const LookupTableNode *node,
                                        GraphType &graph) {
  return writeLookupTableOperator(node, node->getTable(), graph);
}

Error ONNXModelWriter::writeLookupTableOperator(const Node *node,
                                                NodeValue table,
                                                GraphType &graph) {
  // The table is resolved before anything is written, so a table computed by another node returns
  // the error with the graph untouched. The check must also stay ahead of the callback, which
  // dereferences the Optional.
  llvm::Optional<std::vector<int64_t>> values = lookupTableValues(table);
  RETURN_ERR_IF_NOT(values.hasValue(), "Mapping must be a constant type.");
  // The result's scale and offset, and the members, go in the record that
  // every kind operator carries.
  return writeKindOperator(
      node, graph,
      [&](onnx::NodeProto *p) {
        // The node arrives as a plain Node, which serves both table kinds, so the shape is taken
        // from result 0 and not from a named getter. It is the shape of the result, not that of
        // the table, so its element count need not equal the number of values.
        addValueAttribute(p, "shape", node->getNthResult(0).dims());
        addValueAttribute(p, "values", *values);
      },
      /* statesQuantization */ true);
}

Error ONNXModelWriter::writeLengthsRangeFill(const LengthsRangeFillNode *node,
                                             GraphType &graph) {
  return writeKindOperator(node, graph, [&](onnx::NodeProto *p) {
    // Taken from the result's shape, which must have at least one dimension: a result of shape {8}
    // gives 8.
    addValueAttribute(p, "size", node->getResult().dims()[0]);
  });
}

Error ONNXModelWriter::writeVectorNorm(const VectorNormNode *node,
                                       GraphType &graph) {
  return writeKindOperator(node, graph, [&](onnx::NodeProto *p) {
    addValueAttribute(p, "axis", node->getAxis());
    addValueAttribute(p, "p", node->getP());
  });
}

Error ONNXModelWriter::writeCPUMaxSplat(const CPUMaxSplatNode *node,
                                        GraphType &graph) {
  return writeKindOperator(node, graph, [&](onnx::NodeProto *p) {
    addValueAttribute(p, "value", node->getSplatValue());
  });
}

Error ONNXModelWriter::writeCPUConvDKKC8(const CPUConvDKKC8Node *node,
                                         GraphType &graph) {
  return writeKindOperator(node, graph, [&](onnx::NodeProto *p) {
    // Writes kernel_shape, strides, pads and group, the same names as for any convolution that
    // uses this helper.
    addConvWindow(p, node);
    // Both attributes appear together or not at all, so their absence stands for NONE. The
    // activation is written as its printed name and not as a number, which keeps files independent
    // of the enumeration's order but ties them to its printer.
    if (node->getFusedActivation() != FusedActivation::NONE) {
      addValueAttribute(p, "fused_activation", node->getFusedActivation());
      addValueAttribute(p, "fused_activation_args",
                        node->getFusedActivationArgs());
    }
  });
}

Error ONNXModelWriter::writeCPUQConv(const CPUQConvNode *node,
                                     GraphType &graph) {
  // Its packed filter has no standard form: written with every member.
  return writeAsCustomDomainOp(node, graph);
}

Error ONNXModelWriter::writeCPUQConvLookup(const CPUQConvLookupNode *node,
                                           GraphType &graph) {
  // Nor has a convolution whose codes go through a table.
  return writeAsCustomDomainOp(node, graph);
}

} // namespace tarq
