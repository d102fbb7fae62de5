// Weights handed to the importers as tensor descriptors: the element kind
// and data of every data-type code, quantization by one pair or per
// channel, offline weights, dummy parameters, narrowing to the float16
// range and every refusal.

#include "tarq/Importer/CommonOperatorLoader.h"
#include "tarq/Importer/TensorDescriptor.h"
#include "tarq/Quantization/Base/Base.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "TestImporter.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::importer_test;
using ErrorCode = ErrorValue::ErrorCode;

namespace {

/// The settings of a loader that the weight code reads.
struct Settings {
  // Passed to the base loader by WeightLoader. When set, a quantized weight whose real range
  // leaves [-65504, 65504] is requantized, or refused if that cannot be done.
  bool clipToFP16 = false;
  // A scale equal to dummyQuantScale then marks a dummy pair, and the pair's offset is the index
  // into updated.
  bool replaceDummy = false;
  // Also decides whether WeightLoader hands the origins map to the base class. Per-channel pairs
  // are refused in this mode.
  bool uniquedDummy = false;
  /// The updated parameters that replace dummy ones, by dummy offset.
  std::vector<TensorQuantizationParams> updated;
};

/// A test loader over a function of its own module, with \p Settings.
class WeightLoader : public TestLoader {
public:
  // The two empty lists stand for no inputs, so the function starts with only what the weight code
  // registers. The origins map is passed on only in uniqued-dummy mode; otherwise the base class
  // gets a null pointer, so callers can pass the fixture's map every time.
  WeightLoader(Function *F, const Settings &s, OriginNameToTQPMap *origins)
      : TestLoader({}, {}, F, nullptr, /* loadIntoExistingModule */ false,
                   s.uniquedDummy ? origins : nullptr, s.uniquedDummy,
                   s.replaceDummy, /* replaceZeroScaleFP16 */ false,
                   s.clipToFP16) {
    // The base constructor is not given these pairs, so they are set here, before a test can load
    // a weight. With an empty list, a dummy offset has no pair to take and loading fails when
    // replacement is on.
    updatedTQPs_ = s.updated;
  }
};

/// One weight to describe; the descriptor points into it.
struct Weight {
  // The tests look up the weight by this default name, and its parameter constants as
  // w_loaded_offsets and w_loaded_scales, so a case that must load has to keep it.
  const char *name = "w";
  uint64_t dataType = onnxifi::DataTypeFloat32;
  std::vector<uint64_t> shape;
  /// The caller's data; none when empty.
  std::vector<uint8_t> bytes;
  // One entry per quantization pair. The length also becomes the pair count in the descriptor, and
  // an empty vector means the weight is unquantized.
  std::vector<float> scales;
  // Runs parallel to scales and must have the same length, because describe takes the pair count
  // from scales alone.
  std::vector<int32_t> offsets;
  // An offline weight is registered as a static placeholder instead of a constant, so its bytes
  // may stay empty.
  bool offline = false;
  // 1 is the axis the loader accepts for quantized weights; the refusal cases use 0 and 2.
  uint32_t axis = 1;
};

// Leaves scales and offsets empty, so the descriptor announces zero pairs and null parameter
// arrays.
Weight plain(uint64_t dataType, std::vector<uint64_t> shape,
             std::vector<uint8_t> bytes) {
  Weight w;
  w.dataType = dataType;
  w.shape = std::move(shape);
  w.bytes = std::move(bytes);
  return w;
}
// Builds on plain and adds the pairs: one entry in each vector quantizes the whole weight, several
// quantize it per channel.
Weight quantized(uint64_t dataType, std::vector<uint64_t> shape,
                 std::vector<uint8_t> bytes, std::vector<float> scales,
                 std::vector<int32_t> offsets) {
  Weight w = plain(dataType, std::move(shape), std::move(bytes));
  w.scales = std::move(scales);
  w.offsets = std::move(offsets);
  return w;
}
// This helper and the two after it take a weight by value and return the changed copy, so they can
// be nested around plain or quantized inside a case table.
Weight named(const char *name, Weight w) {
  w.name = name;
  return w;
}
Weight offline(Weight w) {
  w.offline = true;
  return w;
}
Weight onAxis(uint32_t axis, Weight w) {
  w.axis = axis;
  return w;
}

// The descriptor borrows the name, shape, data, scales and offsets of w, so w must outlive both
// the descriptor and any tensor that views the data in place. Passing a temporary weight would
// leave dangling pointers once the statement ends.
onnxTensorDescriptorV1 describe(const Weight &w) {
  onnxTensorDescriptorV1 d;
  d.name = w.name;
  d.dataType = w.dataType;
  d.dimensions = uint32_t(w.shape.size());
  d.shape = w.shape.data();
  // An empty vector may still return a non-null data pointer, so missing data is written
  // explicitly as address 0. The case of quantized data missing relies on this.
  d.buffer = w.bytes.empty() ? 0 : uint64_t(uintptr_t(w.bytes.data()));
  // Count and arrays agree by construction here. A mismatch, such as 3 pairs with null arrays, can
  // only be made by patching the descriptor afterwards.
  d.quantizationParams = uint32_t(w.scales.size());
  d.quantizationAxis = w.axis;
  d.scales = w.scales.empty() ? nullptr : w.scales.data();
  d.biases = w.offsets.empty() ? nullptr : w.offsets.data();
  d.isOffline = w.offline;
  return d;
}

/// The bytes of \p values as the host stores them.
template <typename T> std::vector<uint8_t> bytesOf(std::vector<T> values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Copies the raw storage, whatever the element kind or owner, so payloads can be compared byte for
// byte with the caller's vector.
std::vector<uint8_t> payloadBytes(const Tensor &T) {
  const char *p = T.getUnsafePtr();
  return std::vector<uint8_t>(p, p + T.getSizeInBytes());
}

/// Element \p i of quantized data of \p kind in \p bytes, as an integer.
int64_t storedValue(ElemKind kind, const uint8_t *bytes, size_t i) {
  // The same byte reads differently by kind: 0x80 is 128 as UInt8QTy and -128 as Int8QTy. The
  // 64-bit result lets callers subtract an offset without overflowing.
  switch (kind) {
  case ElemKind::UInt8QTy:
    return bytes[i];
  case ElemKind::Int8QTy:
    return int8_t(bytes[i]);
  default: {
    // The bytes come through a uint8_t pointer, so the value is copied out rather than read
    // through a cast pointer, which keeps clear of alignment and aliasing rules. Element i starts
    // at byte 4 * i.
    int32_t v;
    std::memcpy(&v, bytes + i * sizeof(v), sizeof(v));
    return v;
  }
  }
}

/// The kind of the caller's quantized data of \p dataType.
ElemKind callerKind(uint64_t dataType) {
  // Meant for quantized weights only: any code other than the two byte types is taken as 32-bit
  // integers, so a float code would be misread.
  switch (dataType) {
  case onnxifi::DataTypeUInt8:
    return ElemKind::UInt8QTy;
  case onnxifi::DataTypeInt8:
    return ElemKind::Int8QTy;
  default:
    return ElemKind::Int32QTy;
  }
}

/// The integers that data of \p kind holds.
std::pair<int64_t, int64_t> storageLimits(ElemKind kind) {
  // The limits are 64-bit so that subtracting an offset from an int32 limit cannot overflow.
  switch (kind) {
  case ElemKind::UInt8QTy:
    return {0, 255};
  case ElemKind::Int8QTy:
    return {-128, 127};
  default:
    return {std::numeric_limits<int32_t>::min(),
            std::numeric_limits<int32_t>::max()};
  }
}

// Gives an empty string for equal types, so comparing the result with "" makes a failing test
// print both types instead of just false.
std::string typeDifference(const Type &actual, const Type &expected) {
  return actual.isEqual(expected)
             ? ""
             : actual.toString() + " instead of " + expected.toString();
}

// A new fixture is built for every test, so the map starts empty in each one, but the cases looped
// over inside one test share it.
class WeightDescriptors : public ::testing::Test {
protected:
  /// What the uniqued-dummy mode records.
  OriginNameToTQPMap origins;
};

// Each case loads one weight and checks type, layout, bytes and ownership. For quantized cases it
// also checks that the real value (stored - offset) * scale survived the move to the loaded type.
TEST_F(WeightDescriptors, DataTypesGiveTheirKindsAndData) {
  // 2^63 - 1 is the largest value that has the same bits and meaning as uint64 and int64, so it is
  // the last one that can be viewed as index64 without a change.
  const uint64_t below63 = (uint64_t(1) << 63) - 1;
  struct Case {
    const char *why;
    Weight w;
    Type type;
    /// The payload; the caller's bytes when empty.
    std::vector<uint8_t> payload;
    // True when the loaded tensor must be an unowned view of the caller's buffer, false when the
    // loader has to allocate because the bytes change.
    bool inPlace;
  };
  // The table owns the buffers that the loaded constants may view, so it has to outlive the module
  // and loader made inside the loop.
  const Case cases[] = {
      {"floats are viewed in place",
       plain(onnxifi::DataTypeFloat32, {2, 3},
             bytesOf<float>({1, -2, 3.5f, 4, 5, 6})),
       Type(ElemKind::FloatTy, {2, 3}),
       {},
       true},
      {"unquantized bytes are ui8 of scale 1 and offset 0, unchanged",
       plain(onnxifi::DataTypeUInt8, {3}, {0, 128, 255}),
       Type(ElemKind::UInt8QTy, {3}, 1.0f, 0),
       {},
       true},
      {"int32 is index32",
       plain(onnxifi::DataTypeInt32, {2}, bytesOf<int32_t>({-7, 1 << 30})),
       Type(ElemKind::Int32ITy, {2}),
       {},
       true},
      {"int64 is index64",
       plain(onnxifi::DataTypeInt64, {2},
             bytesOf<int64_t>({-1, std::numeric_limits<int64_t>::max()})),
       Type(ElemKind::Int64ITy, {2}),
       {},
       true},
      {"uint64 below 2^63 is index64",
       plain(onnxifi::DataTypeUInt64, {2}, bytesOf<uint64_t>({0, below63})),
       Type(ElemKind::Int64ITy, {2}),
       {},
       true},
      {"float16 keeps its bits",
       plain(onnxifi::DataTypeFloat16, {2},
             bytesOf<uint16_t>({0x3C00, 0xC000})),
       Type(ElemKind::Float16Ty, {2}),
       {},
       true},
      {"bfloat16 keeps its bits",
       plain(onnxifi::DataTypeBFloat16, {2},
             bytesOf<uint16_t>({0x3F80, 0xC000})),
       Type(ElemKind::BFloat16Ty, {2}),
       {},
       true},
      {"quantized bytes move to i8: offset and every byte minus 128",
       quantized(onnxifi::DataTypeUInt8, {3}, {0, 128, 255}, {0.5f}, {100}),
       Type(ElemKind::Int8QTy, {3}, 0.5f, -28),
       {0x80, 0x00, 0x7F},
       false},
      {"the highest unsigned offset becomes the highest signed one",
       quantized(onnxifi::DataTypeUInt8, {2}, {7, 254}, {2.0f}, {255}),
       Type(ElemKind::Int8QTy, {2}, 2.0f, 127),
       {0x87, 0x7E},
       false},
      {"signed bytes are i8 in place, offset unchanged",
       quantized(onnxifi::DataTypeInt8, {3}, {0x80, 0xFF, 0x7F}, {0.25f}, {-3}),
       Type(ElemKind::Int8QTy, {3}, 0.25f, -3),
       {},
       true},
      {"quantized int32 is i32 in place, offset unchanged",
       quantized(onnxifi::DataTypeInt32, {2}, bytesOf<int32_t>({-5, 1000}),
                 {0.125f}, {7}),
       Type(ElemKind::Int32QTy, {2}, 0.125f, 7),
       {},
       true},
  };
  // Every case gets its own module and loader, so the repeated name w cannot clash with a weight
  // of an earlier case.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    Module M;
    Function *F = M.createFunction("main");
    TestLoader L(F);
    const onnxTensorDescriptorV1 d = describe(c.w);
    ASSERT_EQ(messageOf(L.loadWeights(1, &d)), "success");
    Constant *C = L.getConstantByNameOrNull("w");
    // An assertion rather than an expectation, since the checks below dereference the constant.
    ASSERT_TRUE(C);
    EXPECT_EQ(typeDifference(*C->getType(0), c.type), "");
    EXPECT_EQ(C->getLayout(), "*");
    const Tensor &P = C->getPayload();
    EXPECT_EQ(payloadBytes(P), c.payload.empty() ? c.w.bytes : c.payload);
    // Ownership and address are tested separately: a view must be both unowned and at the caller's
    // address, while shifted bytes must be owned and lie elsewhere.
    EXPECT_EQ(P.isUnowned(), c.inPlace);
    EXPECT_EQ(P.getUnsafePtr() ==
                  reinterpret_cast<const char *>(c.w.bytes.data()),
              c.inPlace);
    // One pair stays in the type: no parameter constants.
    EXPECT_FALSE(L.hasNodeByName("w_loaded_offsets"));
    EXPECT_FALSE(L.hasNodeByName("w_loaded_scales"));
    // Unquantized weights have no pair, so reading scales[0] and offsets[0] below would run past
    // empty vectors.
    if (c.w.scales.empty()) {
      continue;
    }
    // Moving to signed storage keeps every real value.
    const ElemKind from = callerKind(c.w.dataType);
    const uint8_t *loaded = reinterpret_cast<const uint8_t *>(P.getUnsafePtr());
    // For byte 0 with scale 0.5 and offset 100 the value before is (0 - 100) * 0.5 = -50. After
    // loading, the byte is -128 and the offset -28, which again gives (-128 + 28) * 0.5 = -50.
    for (size_t i = 0, e = P.size(); i < e; ++i) {
      const double before =
          double(storedValue(from, c.w.bytes.data(), i) - c.w.offsets[0]) *
          c.w.scales[0];
      const double after =
          double(storedValue(c.type.getElementType(), loaded, i) -
                 C->getType(0)->getOffset()) *
          C->getType(0)->getScale();
      // Exact equality is sound here because the scales are powers of two and the integers are
      // small, so the double products have no rounding error.
      EXPECT_EQ(before, after) << "element " << i;
    }
  }
}

// With several pairs the weight's own type carries only a neutral pair, scale 1 and offset 0, or
// -128 for shifted bytes. The actual pairs have to be found in two separate constants, which are
// checked together with the data.
TEST_F(WeightDescriptors, PerChannelPairsBecomeConstantsOfTheRealValues) {
  struct Case {
    const char *why;
    Weight w;
    Type type;
    // The expected bytes of the weight; when empty, the caller's bytes must come through
    // unchanged.
    std::vector<uint8_t> payload;
    /// The offsets loaded, when they are not the caller's array itself.
    std::vector<int32_t> offsets;
  };
  // One scale for each of the four columns of a {2, 4} weight. Distinct values make a mix-up
  // between channels show in the real values.
  const std::vector<float> scales4 = {0.5f, 0.25f, 1.0f, 2.0f};
  const Case cases[] = {
      {"int8 data with neutral parameters in its type",
       quantized(onnxifi::DataTypeInt8, {2, 4},
                 {1, 2, 3, 4, 0x80, 0xFF, 0, 0x7F}, scales4, {0, 1, -2, 3}),
       Type(ElemKind::Int8QTy, {2, 4}, 1.0f, 0),
       {},
       {}},
      // Shifted bytes with unshifted offsets would move every real value
      // by 128 times its scale.
      {"unsigned bytes shift, and their offsets with them",
       quantized(onnxifi::DataTypeUInt8, {2, 4},
                 {0, 1, 127, 128, 200, 255, 3, 4}, scales4, {0, 128, 255, 7}),
       Type(ElemKind::Int8QTy, {2, 4}, 1.0f, -128),
       {0x80, 0x81, 0xFF, 0x00, 0x48, 0x7F, 0x83, 0x84},
       {-128, 0, 127, -121}},
      {"int32 data",
       quantized(onnxifi::DataTypeInt32, {1, 3}, bytesOf<int32_t>({-9, 0, 9}),
                 {0.5f, 0.25f, 4.0f}, {-100, 0, 100}),
       Type(ElemKind::Int32QTy, {1, 3}, 1.0f, 0),
       {},
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    Module M;
    Function *F = M.createFunction("main");
    TestLoader L(F);
    const onnxTensorDescriptorV1 d = describe(c.w);
    ASSERT_EQ(messageOf(L.loadWeights(1, &d)), "success");
    Constant *W = L.getConstantByNameOrNull("w");
    Constant *O = L.getConstantByNameOrNull("w_loaded_offsets");
    Constant *S = L.getConstantByNameOrNull("w_loaded_scales");
    ASSERT_TRUE(W && O && S);
    EXPECT_EQ(typeDifference(*W->getType(0), c.type), "");
    EXPECT_EQ(payloadBytes(W->getPayload()),
              c.payload.empty() ? c.w.bytes : c.payload);
    // The pair count is also the length of both parameter constants and the number of columns in
    // each weight of the table.
    const dim_t n = dim_t(c.w.scales.size());
    EXPECT_EQ(typeDifference(*O->getType(0), Type(ElemKind::Int32ITy, {n})),
              "");
    EXPECT_EQ(typeDifference(*S->getType(0), Type(ElemKind::FloatTy, {n})), "");
    EXPECT_EQ(O->getLayout(), "*");
    EXPECT_EQ(S->getLayout(), "*");
    // The scales, and offsets that need no change, are the caller's arrays.
    EXPECT_EQ(static_cast<const void *>(O->getPayload().getUnsafePtr()) ==
                  static_cast<const void *>(c.w.offsets.data()),
              c.offsets.empty());
    // Unconditional, unlike the offsets check: moving bytes to signed storage changes offsets but
    // not scales, so the scales can be viewed in place in all cases.
    EXPECT_EQ(static_cast<const void *>(S->getPayload().getUnsafePtr()),
              static_cast<const void *>(c.w.scales.data()));
    // The caller's offsets are the expectation unless the case lists shifted ones, as for unsigned
    // bytes, where 0, 128, 255 and 7 become -128, 0, 127 and -121.
    const std::vector<int32_t> &offsets =
        c.offsets.empty() ? c.w.offsets : c.offsets;
    for (dim_t i = 0; i < n; ++i) {
      EXPECT_EQ(O->getPayload().getHandle<int32_t>().raw(i), offsets[i]);
      EXPECT_EQ(S->getPayload().getHandle<float>().raw(i), c.w.scales[i]);
    }
    // Each element keeps its real value under its channel's pair; the
    // channels are the last dimension here.
    const ElemKind from = callerKind(c.w.dataType);
    const uint8_t *loaded =
        reinterpret_cast<const uint8_t *>(W->getPayload().getUnsafePtr());
    for (size_t i = 0, e = W->getPayload().size(); i < e; ++i) {
      // Elements are stored row by row, so the remainder is the column: in a {2, 4} weight element
      // 5 is row 1, channel 1.
      const size_t ch = i % n;
      // Unsigned byte 200 in channel 0 has scale 0.5 and offset 0, hence 100. Loaded, it is 72
      // with offset -128, and (72 + 128) * 0.5 is again 100; with the offset left at 0 it would be
      // 36.
      const double before =
          double(storedValue(from, c.w.bytes.data(), i) - c.w.offsets[ch]) *
          c.w.scales[ch];
      const double after =
          double(storedValue(c.type.getElementType(), loaded, i) -
                 O->getPayload().getHandle<int32_t>().raw(ch)) *
          S->getPayload().getHandle<float>().raw(ch);
      EXPECT_EQ(before, after) << "element " << i;
    }
  }
}

// An offline weight must end up as a placeholder with the type the same data would have as a
// constant, including the shift of unsigned bytes to i8.
TEST_F(WeightDescriptors, OfflineWeightsBecomeStaticPlaceholders) {
  struct Case {
    const char *why;
    Weight w;
    Type type;
    /// Whether per-channel parameter constants come with it.
    bool channelConstants;
  };
  // Offline data is never read: a buffer that would be refused if it were.
  const std::vector<uint8_t> overflowing =
      bytesOf<uint64_t>({uint64_t(1) << 63});
  const Weight floats = offline(plain(onnxifi::DataTypeFloat32, {2, 3}, {}));
  // The same 2^63 value is refused in RefusalsNameTheirCause when the weight is not offline, so
  // success here shows that the overflow check is skipped.
  const Weight u64 = offline(plain(onnxifi::DataTypeUInt64, {1}, overflowing));
  const Weight bytes =
      offline(quantized(onnxifi::DataTypeUInt8, {3}, {}, {0.5f}, {100}));
  // Only the data is deferred for an offline weight. The pairs are available in the descriptor, so
  // they are still expected as constants.
  const Weight channels = offline(
      quantized(onnxifi::DataTypeInt8, {2, 2}, {}, {0.5f, 2.0f}, {1, -1}));
  const Case cases[] = {
      {"floats without data", floats, Type(ElemKind::FloatTy, {2, 3}), false},
      {"uint64 data is not checked", u64, Type(ElemKind::Int64ITy, {1}), false},
      {"quantized bytes take the shifted offset", bytes,
       Type(ElemKind::Int8QTy, {3}, 0.5f, -28), false},
      {"per-channel parameters are still constants", channels,
       Type(ElemKind::Int8QTy, {2, 2}, 1.0f, 0), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    Module M;
    Function *F = M.createFunction("main");
    TestLoader L(F);
    const onnxTensorDescriptorV1 d = describe(c.w);
    ASSERT_EQ(messageOf(L.loadWeights(1, &d)), "success");
    EXPECT_FALSE(L.getConstantByNameOrNull("w"));
    // The two constants are the offsets and the scales; the weight itself must not add one.
    EXPECT_EQ(M.getConstants().size(), c.channelConstants ? 2u : 0u);
    Placeholder *P = M.getPlaceholderByNameSlow("w");
    ASSERT_TRUE(P);
    // The loader must also resolve the name to this placeholder, not merely create it in the
    // module.
    EXPECT_EQ(L.getNodeValueByNameOrNullNodeValue("w").getNode(), P);
    EXPECT_TRUE(P->isStatic());
    EXPECT_FALSE(P->isTrainable());
    EXPECT_EQ(P->getLayout(), "*");
    EXPECT_EQ(typeDifference(*P->getType(0), c.type), "");
    EXPECT_EQ(L.hasConstantByName("w_loaded_offsets"), c.channelConstants);
    EXPECT_EQ(L.hasConstantByName("w_loaded_scales"), c.channelConstants);
  }
}

TEST_F(WeightDescriptors, DummyScaleIsReplacedOnlyWhenExact) {
  // The closest float above the dummy scale. A comparison with any tolerance would take it for the
  // dummy and replace a genuine scale.
  const float nextScale =
      std::nextafter(dummyQuantScale, std::numeric_limits<float>::max());
  struct Case {
    const char *why;
    bool replace;
    float scale;
    int32_t offset;
    Type type;
  };
  const Case cases[] = {
      {"the dummy scale takes the pair stored for its offset", true,
       dummyQuantScale, 1, Type(ElemKind::Int8QTy, {2}, 0.75f, -5)},
      {"a scale one bit away is a scale", true, nextScale, 1,
       Type(ElemKind::Int8QTy, {2}, nextScale, 1)},
      {"without replacement the dummy pair stays", false, dummyQuantScale, 1,
       Type(ElemKind::Int8QTy, {2}, dummyQuantScale, 1)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    Module M;
    Function *F = M.createFunction("main");
    Settings s;
    s.replaceDummy = c.replace;
    // Indexed by dummy offset: offset 1 selects the second pair, {0.75, -5}. The first pair is
    // there so that a wrong index gives a visibly different type.
    s.updated = {{0.25f, 3}, {0.75f, -5}};
    WeightLoader L(F, s, &origins);
    // Kept in a named variable because the result may hold a tensor that views these bytes.
    const Weight w =
        quantized(onnxifi::DataTypeInt8, {2}, {1, 2}, {c.scale}, {c.offset});
    // Calls loadWeight directly, so the chosen type can be read from the result without looking up
    // a registered constant.
    Expected<LoadWeightResult> r = L.loadWeight(describe(w));
    ASSERT_TRUE(bool(r)) << messageOf(r.takeError());
    EXPECT_EQ(typeDifference(r->type, c.type), "");
  }
}

// Checks both the decision to narrow and its outcome. The range is (limit - offset) * scale at
// both storage limits: int8 with scale 0.01 spans [-1.28, 1.27] and stays, with scale 1000 it
// spans [-128000, 127000] and is cut.
TEST_F(WeightDescriptors, RangesBeyondFloat16AreNarrowedWhenAsked) {
  struct Case {
    const char *why;
    Weight w;
    // Selects the branch of checks below. Narrowed cases must have exactly one pair, since the
    // expectation is computed from scales[0] and offsets[0].
    bool narrowed;
  };
  const Case cases[] = {
      {"int8 well inside the range stays as loaded",
       quantized(onnxifi::DataTypeInt8, {4}, {0x80, 0xFF, 0, 0x7F}, {0.01f},
                 {0}),
       false},
      {"int8 of scale 1000 is requantized",
       quantized(onnxifi::DataTypeInt8, {4}, {0x80, 0xC0, 0x01, 0x7F},
                 {1000.0f}, {0}),
       true},
      // The real range of these bytes is [0, 76500]; read as signed bytes
      // with the unshifted offset they would seem to span [-38400, 38100].
      {"shifted bytes are judged by the range they represent",
       quantized(onnxifi::DataTypeUInt8, {3}, {0, 100, 255}, {300.0f}, {0}),
       true},
      {"int32 of scale 1 spans more than float16",
       quantized(onnxifi::DataTypeInt32, {3},
                 bytesOf<int32_t>({-100000, 5, 2000000000}), {1.0f}, {0}),
       true},
      {"per-channel int8 has the range of scale 1, which fits",
       quantized(onnxifi::DataTypeInt8, {1, 2}, {0x80, 0x7F}, {1e6f, 1e6f},
                 {0, 0}),
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    Module M;
    Function *F = M.createFunction("main");
    Settings s;
    s.clipToFP16 = true;
    WeightLoader L(F, s, &origins);
    const onnxTensorDescriptorV1 d = describe(c.w);
    Expected<LoadWeightResult> r = L.loadWeight(d);
    // The result has to be tested before it is dereferenced; the error is taken for the message
    // only when the check fails.
    ASSERT_TRUE(bool(r)) << messageOf(r.takeError());
    const Tensor &T = *r->tensor;
    EXPECT_TRUE(r->type.isEqual(T.getType()));
    // Narrowed or shifted data is the loader's own; kept data the caller's.
    EXPECT_EQ(T.isUnowned(),
              !c.narrowed && c.w.dataType != onnxifi::DataTypeUInt8);
    const ElemKind kind = r->type.getElementType();
    if (!c.narrowed) {
      // For the per-channel case this is the neutral pair of the type, scale 1 and offset 0,
      // giving [-128, 127], not the channel scales of 1e6.
      const auto range =
          getQuantizedValueRange(r->type.getScale(), r->type.getOffset(), kind);
      EXPECT_GE(range.first, -65504.0f);
      EXPECT_LE(range.second, 65504.0f);
      // Holds because the cases that are not narrowed hold int8 data; unsigned bytes would differ
      // by the shift to i8.
      EXPECT_EQ(payloadBytes(T), c.w.bytes);
      continue;
    }
    // The parameters are chosen for the caller's real range cut to the
    // float16 one, and every element is requantized into them, rounded to
    // even and saturated at the storage type's limits.
    const ElemKind from = callerKind(c.w.dataType);
    const float scale = c.w.scales[0];
    const int64_t offset = c.w.offsets[0];
    // Taken from the caller's kind, not the loaded one. For the unsigned bytes of scale 300 that
    // gives 0 to 255, so the range is [0, 76500] before the cut and [0, 65504] after it.
    const auto limits = storageLimits(from);
    const float lo = std::max(-65504.0f, scale * float(limits.first - offset));
    const float hi = std::min(65504.0f, scale * float(limits.second - offset));
    // The expected pair comes from the library's own function, so the test pins the range, schema
    // and kind the loader must use rather than the formula itself.
    const TensorQuantizationParams p = quantization::chooseQuantizationParams(
        {lo, hi}, quantization::Schema::Asymmetric, kind);
    EXPECT_EQ(r->type.getScale(), p.scale);
    EXPECT_EQ(r->type.getOffset(), p.offset);
    const auto to = storageLimits(kind);
    const auto *loaded = reinterpret_cast<const uint8_t *>(T.getUnsafePtr());
    for (size_t i = 0, e = T.size(); i < e; ++i) {
      // The real value is computed from the caller's bytes and pair, before any shift, so an error
      // in combining shift and narrowing would show.
      const float real =
          float(storedValue(from, c.w.bytes.data(), i) - offset) * scale;
      // Clamping comes before rounding, and nearbyint rounds ties to even in the default rounding
      // mode. Byte 0x80 with scale 1000 is -128000, far below the cut range, so it saturates at
      // -128.
      const float q = std::nearbyint(
          std::min(std::max(real / p.scale + float(p.offset), float(to.first)),
                   float(to.second)));
      // float(INT32_MAX) is 2^31: the integer saturates once more.
      const int64_t expected =
          std::min<int64_t>(std::max<int64_t>(int64_t(q), to.first), to.second);
      EXPECT_EQ(storedValue(kind, loaded, i), expected) << "element " << i;
    }
  }
}

// Every case must fail with its own message and error code and leave the module without constants
// or placeholders.
TEST_F(WeightDescriptors, RefusalsNameTheirCause) {
  // Four zero bytes, enough data for one float or four int8 elements, so these cases are not
  // refused for lack of data.
  const std::vector<uint8_t> four(4);
  // The first element is valid and only the second overflows, so a check of the first element
  // alone would miss it.
  const std::vector<uint8_t> big = bytesOf<uint64_t>({1, uint64_t(1) << 63});
  Settings clip;
  clip.clipToFP16 = true;
  Settings uniqued;
  uniqued.uniquedDummy = true;
  // Its updated list stays empty, which is why dummy offset 5 is reported against a size of 0.
  Settings replace;
  replace.replaceDummy = true;

  struct Case {
    const char *why;
    Weight w;
    Settings settings;
    // Matched as a part of the reported message, so it need not be the whole text, but it must not
    // be empty or it would match anything.
    std::string message;
    ErrorCode code;
    /// A change of the descriptor beyond what Weight describes.
    void (*patch)(onnxTensorDescriptorV1 &);
  };
  // Several cases differ by one value to reach different refusals. With narrowing on, offline int8
  // of scale 1000 spans too much and cannot be requantized without data, while scale 0.01 fits the
  // range and is still refused as a quantized placeholder.
  const Case cases[] = {
      {"GPU memory is refused before anything else",
       named(nullptr, quantized(0, {1}, four, {1.0f, 2.0f}, {0, 0})),
       {},
       "Only support CPU memory tensors.",
       ErrorCode::UNKNOWN,
       [](onnxTensorDescriptorV1 &d) { d.memoryType = 1; }},
      {"per-channel pairs on axis 0",
       onAxis(0, quantized(onnxifi::DataTypeInt8, {2, 2}, four, {1.0f, 2.0f},
                           {0, 0})),
       {},
       "Tarq can only import quantized tensors with quantizationAxis=1 but "
       "the tensor w has quantizationAxis=0",
       ErrorCode::UNKNOWN,
       nullptr},
      {"one pair on axis 2",
       onAxis(2, quantized(onnxifi::DataTypeInt8, {4}, four, {1.0f}, {0})),
       {},
       "Tarq can only import quantized tensors with quantizationAxis=1 but "
       "the tensor w has quantizationAxis=2",
       ErrorCode::UNKNOWN,
       nullptr},
      {"64-bit floats",
       plain(11, {1}, bytesOf<double>({1.0})),
       {},
       "Only float, index, and uint8 unquantized tensors are supported, got "
       "input with ONNXIFI_DATATYPE: 11",
       ErrorCode::UNKNOWN,
       nullptr},
      {"signed bytes without parameters",
       plain(3, {4}, four),
       {},
       "Only float, index, and uint8 unquantized tensors are supported, got "
       "input with ONNXIFI_DATATYPE: 3",
       ErrorCode::UNKNOWN,
       nullptr},
      {"the undefined code",
       plain(0, {4}, four),
       {},
       "Only float, index, and uint8 unquantized tensors are supported, got "
       "input with ONNXIFI_DATATYPE: 0",
       ErrorCode::UNKNOWN,
       nullptr},
      {"uint64 of 2^63",
       plain(onnxifi::DataTypeUInt64, {2}, big),
       {},
       "Disallow overflow of loaded UINT64 data into Int64ITy.",
       ErrorCode::UNKNOWN,
       nullptr},
      {"per-channel pairs while dummy pairs are uniqued",
       quantized(onnxifi::DataTypeInt8, {2, 2}, four, {1.0f, 2.0f}, {0, 0}),
       uniqued,
       "Unsupported loading of uniqued qparams for vector of scales/biases "
       "for w",
       ErrorCode::UNKNOWN, nullptr},
      {"quantized floats",
       quantized(onnxifi::DataTypeFloat32, {1}, four, {1.0f}, {0}),
       {},
       "Only uint8, int32, and int8, quantized tensors are supported, got "
       "input with ONNXIFI_DATATYPE: 1",
       ErrorCode::UNKNOWN,
       nullptr},
      {"an offline weight that would need narrowing",
       offline(quantized(onnxifi::DataTypeInt8, {4}, {}, {1000.0f}, {0})), clip,
       "For clipQuantRangeToFP16, currently do not support offline "
       "quantizated weights: w",
       ErrorCode::UNKNOWN, nullptr},
      {"per-channel int32 pairs spanning more than float16",
       quantized(onnxifi::DataTypeInt32, {1, 2}, bytesOf<int32_t>({1, 2}),
                 {1.0f, 1.0f}, {0, 0}),
       clip,
       "For clipQuantRangeToFP16, currently do not support multiple qparams: "
       "w",
       ErrorCode::UNKNOWN, nullptr},
      {"an offline quantized placeholder while narrowing",
       offline(quantized(onnxifi::DataTypeInt8, {4}, {}, {0.01f}, {0})), clip,
       "Do not support clipQuantRangeToFP16 with unfused quantized input "
       "Placeholders: w",
       ErrorCode::UNKNOWN, nullptr},
      {"a dummy offset without a stored pair",
       quantized(onnxifi::DataTypeInt8, {4}, four, {dummyQuantScale}, {5}),
       replace, "Unexpected size of updated TQPs 0 vs. dummy offset 5",
       ErrorCode::UNKNOWN, nullptr},
      {"pairs announced without arrays",
       plain(onnxifi::DataTypeInt8, {4}, four),
       {},
       "Weight w has 3 quantization pairs but no scales or offsets.",
       ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
       [](onnxTensorDescriptorV1 &d) { d.quantizationParams = 3; }},
      {"a per-channel scale that is no number",
       quantized(onnxifi::DataTypeInt8, {1, 2}, {1, 2},
                 {1.0f, std::numeric_limits<float>::quiet_NaN()}, {0, 0}),
       {},
       "The quantization scale nan of pair 1 of weight w is not a finite "
       "positive number",
       ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
       nullptr},
      {"a per-channel offset outside unsigned bytes",
       quantized(onnxifi::DataTypeUInt8, {1, 2}, {1, 2}, {1.0f, 1.0f},
                 {0, 256}),
       {},
       "The quantization offset 256 of pair 1 of weight w is outside [0, "
       "255], the values of ui8",
       ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
       nullptr},
      {"one offset outside unsigned bytes",
       quantized(onnxifi::DataTypeUInt8, {2}, {1, 2}, {1.0f}, {-1}),
       {},
       "The quantization offset -1 of w is outside [0, 255], the values of "
       "ui8",
       ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
       nullptr},
      {"quantized data missing",
       quantized(onnxifi::DataTypeInt8, {4}, {}, {1.0f}, {0}),
       {},
       "Weight w has no data.",
       ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    Module M;
    Function *F = M.createFunction("main");
    WeightLoader L(F, c.settings, &origins);
    // Not const, unlike in the other tests, because a patch may change it. The case's Weight stays
    // untouched.
    onnxTensorDescriptorV1 d = describe(c.w);
    if (c.patch) {
      c.patch(d);
    }
    // Message and code are captured together because the load result can be consumed only once.
    Outcome o = outcomeOf(L.loadWeights(1, &d));
    EXPECT_NE(o.message.find(c.message), std::string::npos) << o.message;
    EXPECT_EQ(o.code, c.code) << o.message;
    // Nothing of the refused weight is registered.
    EXPECT_TRUE(M.getConstants().empty());
    // Placeholders are checked as well as constants, since a refused offline weight would leave a
    // placeholder behind.
    EXPECT_TRUE(M.getPlaceholders().empty());
  }
}

} // namespace
