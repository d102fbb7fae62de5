// Every writer of the project against its reader, at the edge values of
// each element kind it takes: tensor text and binary files (with their type
// and raw), input tensor files, type texts, profiles, and the ONNX writer in
// both operator modes, plain, zipped and as text. What is written reads
// back bit for bit: -0 keeps its sign, a NaN its sign and payload
// (signalling ones too), integers every digit, quantization parameters
// their exact bits.

#include "ONNXWriterTestSupport.h"

#include "InputTestSupport.h"

#include "tarq/Base/TensorSerialization.h"
#include "tarq/Exporter/ONNXModelWriter.h"
#include "tarq/Importer/ONNXModelLoader.h"
#include "tarq/Quantization/Serialization.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::testing_support;
using namespace tarq::writer_test;

namespace {

/// The bits of every element slot of a tensor of \p type: the kind's edge
/// values.
struct EdgeTensor {
  Type type;
  std::vector<uint64_t> bits;
  const char *why;
};

const float leastSubnormal = std::numeric_limits<float>::denorm_min();
const float largest = std::numeric_limits<float>::max();

/// Quantized kinds come with their extreme parameters: the least and the
/// largest finite scale and the extremes of the offset.
const EdgeTensor edgeTensors[] = {
    // ±0, ±inf, quiet NaN of either sign, signalling NaNs with payloads,
    // the least and largest subnormal, the least normal, the largest
    // finite of either sign, 1 + ulp, 0.1.
    {Type(ElemKind::FloatTy, {16}),
     {0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000,
      0x7FA00001, 0xFF800001, 0x00000001, 0x807FFFFF, 0x00800000, 0x7F7FFFFF,
      0xFF7FFFFF, 0x3F800001, 0x3DCCCCCD, 0x7FFFFFFF},
     "float"},
    {Type(ElemKind::Float16Ty, {15}),
     {0x0000, 0x8000, 0x7C00, 0xFC00, 0x7E00, 0xFE00, 0x7D01, 0xFC01, 0x0001,
      0x83FF, 0x0400, 0x7BFF, 0xFBFF, 0x3C01, 0x2E66},
     "float16"},
    {Type(ElemKind::BFloat16Ty, {14}),
     {0x0000, 0x8000, 0x7F80, 0xFF80, 0x7FC0, 0xFFC0, 0x7F81, 0xFF81, 0x0001,
      0x807F, 0x0080, 0x7F7F, 0xFF7F, 0x3F81},
     "bfloat16"},
    {Type(ElemKind::Float64Ty, {8}),
     {0x0ull, 0x8000000000000000ull, 0x7FF0000000000000ull,
      0xFFF8000000000000ull, 0x7FF0000000000001ull, 0x0000000000000001ull,
      0x7FEFFFFFFFFFFFFFull, 0x3FB999999999999Aull},
     "float64"},
    {Type(ElemKind::Int8QTy, {4}, leastSubnormal, -128),
     {0x80, 0x7F, 0x00, 0xFF},
     "i8, the least scale, the lowest offset"},
    {Type(ElemKind::Int8QTy, {2}, largest, 127),
     {0x80, 0x7F},
     "i8, the largest scale, the largest offset"},
    {Type(ElemKind::UInt8QTy, {3}, 0.1f, 255),
     {0x00, 0xFF, 0x80},
     "ui8, the largest offset"},
    {Type(ElemKind::UInt8QTy, {2}, 1.0f, 0), {0x00, 0xFF}, "ui8, offset 0"},
    {Type(ElemKind::Int16QTy, {3}, std::numeric_limits<float>::min(), -32768),
     {0x8000, 0x7FFF, 0xFFFF},
     "i16, the least normal scale"},
    {Type(ElemKind::Int32QTy, {3}, 0.5f, std::numeric_limits<int32_t>::min()),
     {0x80000000, 0x7FFFFFFF, 1234567},
     "i32, the lowest offset"},
    {Type(ElemKind::Int32QTy, {1}, 0.5f, std::numeric_limits<int32_t>::max()),
     {0x7FFFFFFF},
     "i32, the largest offset"},
    {Type(ElemKind::UInt8ITy, {3}), {0x00, 0xFF, 0x80}, "uindex8"},
    {Type(ElemKind::Int32ITy, {4}),
     {0x80000000, 0x7FFFFFFF, 1234567, 0xFFFFFFFF},
     "index32"},
    // 2^53 + 1 is no double.
    {Type(ElemKind::Int64ITy, {4}),
     {0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull, 0x20000000000001ull,
      0xFFFFFFFFFFFFFFFFull},
     "index64"},
    {Type(ElemKind::BoolTy, {2}), {0, 1}, "bool"},
    {Type(ElemKind::Int64QTy, {3}, 0.25f, std::numeric_limits<int32_t>::min()),
     {0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull, 0x20000000000001ull},
     "i64"},
    // Fused rows: the codes, then the row's scale and offset, here a
    // signalling NaN and the least subnormal of their format.
    {Type(ElemKind::UInt8FusedQTy, {1, 10}, 1.0f, 0),
     {0x00, 0xFF, 0x01, 0x00, 0xA0, 0x7F, 0x01, 0x00, 0x00, 0x00},
     "ui8fused"},
    {Type(ElemKind::UInt8FusedFP16QTy, {1, 6}, 1.0f, 0),
     {0x00, 0xFF, 0x01, 0x7D, 0x01, 0x00},
     "ui8fusedfp16"},
    {Type(ElemKind::UInt4FusedQTy, {1, 10}, 1.0f, 0),
     {0x0F, 0xF0, 0x01, 0x00, 0xA0, 0x7F, 0x01, 0x00, 0x00, 0x00},
     "ui4fused"},
    {Type(ElemKind::UInt4FusedFP16QTy, {1, 6}, 1.0f, 0),
     {0x0F, 0xF0, 0x01, 0x7D, 0x01, 0x00},
     "ui4fusedfp16"},
};

Tensor tensorOf(const EdgeTensor &e) {
  Tensor T(e.type);
  const size_t size = e.type.getElementSize();
  EXPECT_EQ(e.bits.size(), e.type.size()) << e.why;
  for (size_t i = 0; i < e.bits.size(); ++i) {
    std::memcpy(T.getUnsafePtr() + i * size, &e.bits[i], size);
  }
  return T;
}

uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof(u));
  return u;
}

/// What differs between \p a and \p b: the type (with the scale's bits)
/// or a byte of the data. Empty when nothing does.
std::string difference(const Tensor &a, const Tensor &b) {
  const Type &ta = a.getType(), &tb = b.getType();
  if (!ta.isEqual(tb) || (ta.isQuantizedType() &&
                          (bitsOf(ta.getScale()) != bitsOf(tb.getScale()) ||
                           ta.getOffset() != tb.getOffset()))) {
    return "type " + ta.toString() + " read back as " + tb.toString();
  }
  if (a.getSizeInBytes() != b.getSizeInBytes()) {
    return "a size of " + std::to_string(b.getSizeInBytes()) + " bytes";
  }
  for (size_t i = 0; i < a.getSizeInBytes(); ++i) {
    if (a.getUnsafePtr()[i] != b.getUnsafePtr()[i]) {
      return "byte " + std::to_string(i) + " of element " +
             std::to_string(i / ta.getElementSize());
    }
  }
  return "";
}

/// One writer and its reader: what \p in reads back as, written to a file
/// in \p dir.
using RoundTrip =
    std::function<Expected<Tensor>(const Tensor &in, const ScratchDir &dir)>;

struct Writer {
  const char *name;
  /// The element kinds it takes.
  std::function<bool(const Type &)> takes;
  RoundTrip roundTrip;
};

bool hasTextForm(const Type &ty) {
  const ElemKind k = ty.getElementType();
  return k != ElemKind::Float64Ty && k != ElemKind::UInt8ITy &&
         k != ElemKind::Int64QTy;
}

bool isFloat(const Type &ty) {
  return ty.getElementType() == ElemKind::FloatTy;
}

bool any(const Type &) { return true; }

RoundTrip tensorFile(bool text, bool withType) {
  return [=](const Tensor &in, const ScratchDir &dir) -> Expected<Tensor> {
    const std::string path = dir.path("t");
    const TensorSerializationOptions opts{withType};
    Tensor back = withType ? Tensor() : Tensor(in.getType());
    if (text) {
      Tensor copy = in.clone();
      RETURN_IF_ERR(dumpTensorToTextFile(copy, path, opts));
      RETURN_IF_ERR(loadTensorFromTextFile(back, path, opts));
    } else {
      RETURN_IF_ERR(dumpTensorToBinaryFile(in, path, opts));
      RETURN_IF_ERR(loadTensorFromBinaryFile(back, path, opts));
    }
    return back;
  };
}

/// An input tensor file holds four dimensions: the values are one row.
Expected<Tensor> inputTensorFile(const Tensor &in, const ScratchDir &dir) {
  const std::vector<std::string> names = {dir.path("input.txt")};
  const dim_t n = dim_t(in.size());
  Tensor row = in.clone();
  row.reset(Type(ElemKind::FloatTy, {1, 1, 1, n}));
  std::memcpy(row.getUnsafePtr(), in.getUnsafePtr(), in.getSizeInBytes());
  RETURN_IF_ERR(dumpInputTensorToFileWithType(names, row, ImageLayout::NCHW));
  Tensor batch;
  RETURN_IF_ERR(
      loadInputImageFromFileWithType(names, &batch, ImageLayout::NCHW));
  Tensor back(in.getType());
  RETURN_ERR_IF_NOT(batch.getSizeInBytes() == back.getSizeInBytes(),
                    "the input tensor file gave " + batch.getType().toString());
  std::memcpy(back.getUnsafePtr(), batch.getUnsafePtr(), back.getSizeInBytes());
  return back;
}

/// The type text carries the type, the data travels beside it.
Expected<Tensor> typeText(const Tensor &in, const ScratchDir &) {
  Type ty;
  ASSIGN_VALUE_OR_RETURN_ERR(ty, Type::fromString(in.getType().toString()));
  Tensor back(ty);
  std::memcpy(back.getUnsafePtr(), in.getUnsafePtr(), in.getSizeInBytes());
  return back;
}

/// A profile holds floats in a record's bounds, which are finite and in
/// order (each value is a record's min and max), and in its histogram.
Expected<Tensor> profile(const Tensor &in, const ScratchDir &dir) {
  const std::string path = dir.path("profile.yaml");
  auto H = in.getHandle<float>();
  std::vector<float> values(H.begin(), H.end());
  std::vector<NodeProfilingInfo> infos;
  for (size_t i = 0; i < values.size(); ++i) {
    const float bound = std::isfinite(values[i]) ? values[i] : 0.0f;
    infos.emplace_back("v:" + std::to_string(i),
                       TensorProfilingParams(bound, bound, values));
  }
  RETURN_IF_ERR(serializeProfilingInfosToYaml(path, 0xABCDu, infos));
  uint64_t hash = 0;
  std::vector<NodeProfilingInfo> read;
  bool found;
  ASSIGN_VALUE_OR_RETURN_ERR(
      found, deserializeProfilingInfosFromYaml(path, hash, read));
  RETURN_ERR_IF_NOT(found && hash == 0xABCDu && read.size() == infos.size(),
                    "the profile did not read back whole");
  for (size_t i = 0; i < infos.size(); ++i) {
    RETURN_ERR_IF_NOT(read[i].nodeOutputName == infos[i].nodeOutputName &&
                          bitsOf(read[i].min()) == bitsOf(infos[i].min()) &&
                          bitsOf(read[i].max()) == bitsOf(infos[i].max()),
                      "the bounds of record " + std::to_string(i) +
                          " read back as others");
    RETURN_ERR_IF_NOT(read[i].histogram().size() == values.size(),
                      "histogram of another size");
  }
  Tensor back(in.getType());
  std::memcpy(back.getUnsafePtr(), read[0].histogram().data(),
              back.getSizeInBytes());
  return back;
}

/// A function that saves a constant holding \p in, written by the ONNX
/// writer to a file and read back by the ONNX importer: the constant's
/// payload.
RoundTrip onnxModel(bool custom, bool zip, bool text = false) {
  return [=](const Tensor &in, const ScratchDir &dir) -> Expected<Tensor> {
    Module M;
    Function *F = M.createFunction("f");
    Constant *C = M.createConstant("edges", in.clone());
    SaveNode *save = F->createSave("save", C);
    save->getPlaceholder()->setName("out");
    const std::string path =
        dir.path(zip ? "model.zip" : text ? "model.onnxtxt" : "model.onnx");
    Error err = Error::empty();
    ONNXModelWriter(path, *F, 7, 13, &err, text, zip, custom);
    RETURN_IF_ERR(std::move(err));
    Module readM;
    Function *readF = readM.createFunction("f");
    Error rerr = Error::empty();
    ONNXModelLoader(path, {}, {}, *readF, &rerr, zip);
    RETURN_IF_ERR(std::move(rerr));
    for (const Node &N : readF->getNodes()) {
      const auto *S = llvm::dyn_cast<SaveNode>(&N);
      if (!S) {
        continue;
      }
      const auto *back = llvm::dyn_cast<Constant>(S->getInput().getNode());
      RETURN_ERR_IF_NOT(back, "the saved value read back as " +
                                  S->getInput().getNode()->getDebugDesc());
      return back->getPayload().clone();
    }
    return MAKE_ERR("no save read back");
  };
}

/// The ONNX writer takes the quantized types that backends can use: a
/// scale whose reciprocal is a finite float.
bool onnxTakes(const Type &ty) {
  return !ty.isQuantizedType() || ty.isFusedQuantizedType() ||
         std::isfinite(1.0f / ty.getScale());
}

const Writer writers[] = {
    {"tensor text file with its type", hasTextForm, tensorFile(true, true)},
    {"raw tensor text file", hasTextForm, tensorFile(true, false)},
    {"tensor binary file with its type", any, tensorFile(false, true)},
    {"raw tensor binary file", any, tensorFile(false, false)},
    {"input tensor file", isFloat, inputTensorFile},
    {"type text", any, typeText},
    {"profile", isFloat, profile},
    {"ONNX model, standard operators", onnxTakes,
     onnxModel(/* custom */ false, /* zip */ false)},
    {"zipped ONNX model, standard operators", onnxTakes,
     onnxModel(/* custom */ false, /* zip */ true)},
    {"ONNX model, custom operators", onnxTakes,
     onnxModel(/* custom */ true, /* zip */ false)},
    {"zipped ONNX model, custom operators", onnxTakes,
     onnxModel(/* custom */ true, /* zip */ true)},
    {"ONNX text model, standard operators", onnxTakes,
     onnxModel(/* custom */ false, /* zip */ false, /* text */ true)},
    {"ONNX text model, custom operators", onnxTakes,
     onnxModel(/* custom */ true, /* zip */ false, /* text */ true)},
};

TEST(WritersReadBack, EveryWriterAtTheEdgeValuesOfEveryKindItTakes) {
  ScratchDir dir;
  for (const Writer &w : writers) {
    size_t taken = 0;
    for (const EdgeTensor &e : edgeTensors) {
      if (!w.takes(e.type)) {
        continue;
      }
      ++taken;
      SCOPED_TRACE(std::string(w.name) + ", " + e.why + " " +
                   e.type.toString());
      const Tensor in = tensorOf(e);
      Expected<Tensor> back = w.roundTrip(in, dir);
      if (!back) {
        ADD_FAILURE() << errorText(back.takeError());
        continue;
      }
      EXPECT_EQ(difference(in, *back), "");
    }
    EXPECT_GT(taken, 0u) << w.name << " was given nothing to write";
  }
}

} // namespace
