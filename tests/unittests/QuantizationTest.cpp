// Profiling of functions, the profile file, lookup tables and the
// quantization of functions.

#include "tarq/Quantization/Quantization.h"
#include "tarq/Quantization/Serialization.h"

#include "tarq/Backend/Backend.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"
#include "tarq/Support/Register.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Program.h"
#include "llvm/Support/raw_ostream.h"

#include "QuantizationTestUtils.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>

using namespace tarq;
using namespace tarq::quantization;
using Kind = Kinded::Kind;

namespace {

/// A backend that runs the listed kinds quantized (and everything in
/// float), and integer lookup tables when asked to.
class QuantBackend final : public Backend {
public:
  // Kinds supported once a type of the node is quantized. It starts empty, so a test that wants
  // quantized nodes has to fill it before it calls quantizeFunction. The Quantize, Dequantize and
  // RescaleQuantized nodes that the quantizer inserts need no entry: the tests below find them
  // without listing their kinds.
  std::set<Kind> quantized;
  // Decides for IntLookupTable alone and is asked ahead of the set, so putting that kind into
  // `quantized` has no effect.
  bool lookupTables{false};

  std::string getBackendName() const override { return "QuantTest"; }
  Expected<std::unique_ptr<CompiledFunction>>
  compile(Function *, const BackendOptions &) const override {
    // The tests hand this backend to quantizeFunction for its answers on support and never run a
    // network on it; numbers come from runOnInterpreter. An error is therefore enough to satisfy
    // the interface.
    return MAKE_ERR("not a compiling backend");
  }
  bool isOpSupported(const NodeInfo &NI) const override {
    // One quantized type among the inputs or results makes the whole node count as quantized. A
    // FullyConnected with quantized data and a float bias is thus looked up in the set, while a
    // node without a quantized type is accepted whatever its kind.
    bool anyQuantized = false;
    for (TypeRef T : NI.getInTypes()) {
      anyQuantized |= T->isQuantizedType();
    }
    for (TypeRef T : NI.getOutTypes()) {
      anyQuantized |= T->isQuantizedType();
    }
    if (!anyQuantized) {
      return true;
    }
    if (NI.getKind() == Kind::IntLookupTableNodeKind) {
      return lookupTables;
    }
    return quantized.count(NI.getKind()) != 0;
  }
};

std::string tempPath(const std::string &name) {
  llvm::SmallString<128> path;
  // createUniquePath replaces each % with a random hex digit, and the last argument puts the path
  // into the system's temporary directory. It makes only a name: the file exists once a test
  // writes it, and the test removes it at its end.
  llvm::sys::fs::createUniquePath("tarq-" + name + "-%%%%%%.yaml", path, true);
  return std::string(path);
}

std::string readFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  // Copies the file with its line breaks as they are, which the comparison in WrittenLayout needs.
  // A file that cannot be opened gives an empty string.
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string &path, const std::string &text) {
  // The stream's destructor flushes and closes the file on return, so a caller may read the path
  // at once.
  std::ofstream out(path);
  out << text;
}

/// The small float network of these tests: in -> FullyConnected -> Relu
/// -> Save, with constant weights and bias.
struct SmallNet {
  // Members are initialized in the order of declaration. The module has to stay first and F
  // second, since the placeholders and constants are made from the one and the nodes from the
  // other.
  Module mod;
  Function *F = mod.createFunction("main");
  Placeholder *in =
      mod.createPlaceholder(ElemKind::FloatTy, {2, 3}, "in", false);
  Placeholder *out =
      mod.createPlaceholder(ElemKind::FloatTy, {2, 4}, "out", false);
  // Weights are laid out inputs first: [2, 3] times [3, 4] gives the [2, 4] of `out`, and the bias
  // has one value for each of the 4 columns.
  Constant *weights = mod.createConstant(ElemKind::FloatTy, {3, 4}, "weights");
  Constant *bias = mod.createConstant(ElemKind::FloatTy, {4}, "bias");
  FullyConnectedNode *fc = nullptr;
  ReluNode *relu = nullptr;
  SaveNode *save = nullptr;

  SmallNet() {
    weights->getPayloadMutable().getHandle<float>().clear(0.25f);
    bias->getPayloadMutable().getHandle<float>().clear(0.5f);
    fc = F->createFullyConnected("fc", in, weights, bias);
    relu = F->createRELU("relu", fc);
    save = F->createSave("save", relu, out);
  }

  /// Records of every float value, each range given.
  std::vector<NodeProfilingInfo> profile() const {
    // The ranges are chosen by hand and need not match the constants: the weights all hold 0.25,
    // yet their record says [-0.5, 0.5]. A name is the node's name, a colon and the number of its
    // result. `out` has no record, as the profiler makes none for a placeholder that a Save
    // writes.
    return {
        {"in:0", {-1.0f, 2.0f}},      {"weights:0", {-0.5f, 0.5f}},
        {"bias:0", {-0.2f, 0.6f}},    {"fc:0", {-3.0f, 5.0f}},
        {"relu:0", {0.0f, 4.0f}},
    };
  }
};

// Drops the number of the result, so comparing producers tells which node is read but not which of
// its results.
const Node *producer(NodeValue v) { return v.getNode(); }

//===----------------------------------------------------------------------===//
// Profiling
//===----------------------------------------------------------------------===//

TEST(QuantizationProfiling, EveryFloatValueGetsAProfileNode) {
  SmallNet net;
  // A constant used only by another function is profiled too; an integer
  // constant is not.
  Constant *other = net.mod.createConstant(ElemKind::FloatTy, {2}, "other");
  Function *G = net.mod.createFunction("g");
  G->createTanh("t", other);
  net.mod.createConstant(ElemKind::Int32ITy, {2}, "indices");
  PlaceholderBindings bindings;
  // The 7 is the number of histogram bins, as the size check below shows. The call adds profile
  // nodes to net.F and puts the tensors they fill into `bindings`, so the same bindings have to be
  // used to read the profile afterwards.
  profileQuantization(bindings, net.F, {7});

  // A multiset, because a value profiled twice would then appear twice and fail the comparison,
  // where a set would hide it.
  std::multiset<std::string> profiled;
  for (const Node &N : net.F->getNodes()) {
    if (auto *QP = llvm::dyn_cast<QuantizationProfileNode>(&N)) {
      profiled.insert(NodeValue::generateNodeOutputName(
          QP->getProfiledNodeName(), QP->getProfiledOutputNumber()));
      EXPECT_EQ(bindings.get(QP->getHistogramPlaceholder())->size(), 7u);
    }
  }
  // The output placeholder, written by a Save, is not profiled.
  EXPECT_EQ(profiled, (std::multiset<std::string>{"bias:0", "fc:0", "in:0",
                                                  "other:0", "relu:0",
                                                  "weights:0"}));

  // Before any run: the range is (largest float, its negative), no counts.
  auto infos = generateNodeProfilingInfos(bindings, net.F, {});
  ASSERT_EQ(infos.size(), 6u);
  for (const auto &info : infos) {
    // The range is inverted, min above max, which no observed value can produce, so it marks a
    // value that has not been seen. The reader refuses such a record in a file: see the "never
    // observed" case below.
    EXPECT_EQ(info.min(), FLT_MAX);
    EXPECT_EQ(info.max(), -FLT_MAX);
    EXPECT_EQ(info.histogram(), std::vector<float>(7, 0.0f));
  }
}

/// x [2, 2] tiled twice along dimension 0, as lowering makes a Tile: an
/// InsertTensor that writes x into every part of a Touch.
struct TiledNet {
  Module mod;
  Function *F = mod.createFunction("main");
  Placeholder *x = mod.createPlaceholder(ElemKind::FloatTy, {2, 2}, "x", false);
  // A Touch only reserves the [4, 2] buffer and gives its elements no defined value.
  TouchNode *init =
      F->createTouch("init", mod.uniqueType(ElemKind::FloatTy, {4, 2}));
  // The count 2 and the axis 0 follow the start {0, 0}: x's two rows go to rows 0 and 1 and again
  // to rows 2 and 3. All four rows are written, so nothing undefined is left in the result.
  InsertTensorNode *tile = F->createInsertTensor("tile", init, x, {0, 0}, 2, 0);
  SaveNode *save = F->createSave("save", tile);
};

TEST(QuantizationProfiling, WhatATouchHoldsIsNotProfiled) {
  TiledNet net;
  PlaceholderBindings bindings;
  profileQuantization(bindings, net.F, {4});
  std::multiset<std::string> profiled;
  for (const Node &N : net.F->getNodes()) {
    if (auto *QP = llvm::dyn_cast<QuantizationProfileNode>(&N)) {
      profiled.insert(QP->getProfiledNodeName().str());
    }
  }
  // `init` is absent: a range measured on undefined elements would mean nothing. The
  // InsertTensor's result is complete and is profiled as usual.
  EXPECT_EQ(profiled, (std::multiset<std::string>{"tile", "x"}));
}

TEST(QuantizationProfiling, IntegerFunctionsAreNotProfiled) {
  Module mod;
  Function *F = mod.createFunction("ints");
  Placeholder *a = mod.createPlaceholder(ElemKind::Int64ITy, {4}, "a", false);
  // Both the placeholder and the sum are Int64, so the function holds no float value and the list
  // of records stays empty.
  F->createSave("save", F->createAdd("add", a, a));
  PlaceholderBindings bindings;
  profileQuantization(bindings, F, {});
  auto infos = generateNodeProfilingInfos(bindings, F, {});
  EXPECT_TRUE(infos.empty());
}

TEST(QuantizationProfiling, LoweredValuesShareTheirReplacementsProfile) {
  SmallNet net;
  PlaceholderBindings bindings;
  profileQuantization(bindings, net.F, {4});
  LoweredInfoMap lowered;
  // The key is a value of the lowered function, the entries are the values it replaced, and the
  // relation chains: relu:0 stands for zeta:0 and alpha:1, and alpha:1 for beta:0. `zeta` is
  // inserted ahead of `alpha` so that the expected order cannot come from the order of insertion.
  lowered["relu:0"].insert(NodeNameAndKind("zeta", 0, Kind::ReluNodeKind));
  lowered["relu:0"].insert(NodeNameAndKind("alpha", 1, Kind::FullyConnectedNodeKind));
  lowered["alpha:1"].insert(NodeNameAndKind("beta", 0, Kind::MatMulNodeKind));
  auto infos = generateNodeProfilingInfos(bindings, net.F, lowered);
  std::vector<std::string> names;
  for (const auto &info : infos) {
    // Collecting starts at relu:0 and then takes whatever follows, so the test does not depend on
    // where the other values of the network stand in the list.
    if (info.nodeOutputName == "relu:0" || !names.empty()) {
      names.push_back(info.nodeOutputName);
    }
    // Four names are relu:0 and the three values it stands for. Without the stop, records of
    // unrelated values that come later would be collected too.
    if (names.size() == 4) {
      break;
    }
  }
  // Its own, then the replaced names in set order, each followed by its
  // own replaced names.
  EXPECT_EQ(names, (std::vector<std::string>{"relu:0", "alpha:1", "beta:0",
                                             "zeta:0"}));
}

/// Runs the profile nodes of \p F by hand on \p inputs of each profiled
/// value, as the interpreter's profile kernel will.
void accumulate(PlaceholderBindings &bindings, Function *F,
                const std::function<std::vector<float>(const std::string &)>
                    &valuesOf) {
  for (Node &N : F->getNodes()) {
    auto *QP = llvm::dyn_cast<QuantizationProfileNode>(&N);
    if (!QP) {
      continue;
    }
    // The lookup uses the node's name without the number of the result, so two results of one node
    // could not be told apart. SmallNet has only nodes with a single result.
    std::vector<float> values = valuesOf(QP->getProfiledNodeName().str());
    Tensor input(ElemKind::FloatTy, {dim_t(values.size())});
    for (size_t i = 0; i < values.size(); ++i) {
      input.getHandle<float>().raw(i) = values[i];
    }
    // Elements 0 and 1 of this tensor are the minimum and maximum so far. They go into
    // generateTensorHistogram together with the histogram, because the bins have a meaning only
    // relative to that range.
    Tensor *CI = bindings.get(QP->getComputationInfoPlaceholder());
    Tensor *hist = bindings.get(QP->getHistogramPlaceholder());
    auto CIH = CI->getHandle<float>();
    generateTensorHistogram(input.getHandle<float>(), hist->getHandle<float>(),
                            CIH.raw(0), CIH.raw(1));
  }
}

TEST(QuantizationProfiling, RecordedProfileSurvivesTheFile) {
  SmallNet net;
  PlaceholderBindings bindings;
  profileQuantization(bindings, net.F, {10});
  accumulate(bindings, net.F, [](const std::string &name) {
    // k is the length of the name, so names of different lengths get different ranges: "fc" gives
    // [-0.2, 2.5] and "weights" gives [-0.7, 7]. Values such as 0.1 and 0.3 have no exact binary
    // form, which puts the written digits to the test.
    const float k = float(name.size());
    return std::vector<float>{-k * 0.1f, 0.3f, k, 2.5f, 0.1f};
  });
  auto infos = generateNodeProfilingInfos(bindings, net.F, {});
  const std::string path = tempPath("profile");
  ASSERT_FALSE(ERR_TO_BOOL(serializeProfilingInfosToYaml(path, 0x1234, infos)));
  uint64_t hash = 0;
  std::vector<NodeProfilingInfo> back;
  auto read = deserializeProfilingInfosFromYaml(path, hash, back);
  ASSERT_TRUE(bool(read));
  EXPECT_TRUE(*read);
  EXPECT_EQ(hash, 0x1234u);
  ASSERT_EQ(back.size(), infos.size());
  for (size_t i = 0; i < infos.size(); ++i) {
    EXPECT_EQ(back[i].nodeOutputName, infos[i].nodeOutputName);
    EXPECT_EQ(back[i].histogram(), infos[i].histogram());
    for (Schema s : {Asymmetric, Symmetric}) {
      // The parameters are compared exactly, not within a tolerance: a bound that lost a bit in
      // the text could change the scale, and a profile read from a file has to quantize like the
      // one in memory.
      auto a = chooseQuantizationParams(infos[i].tensorProfilingParams, s);
      auto b = chooseQuantizationParams(back[i].tensorProfilingParams, s);
      EXPECT_EQ(a.scale, b.scale);
      EXPECT_EQ(a.offset, b.offset);
    }
  }
  llvm::sys::fs::remove(path);
}

//===----------------------------------------------------------------------===//
// Profile file
//===----------------------------------------------------------------------===//

TEST(QuantizationProfileFile, WrittenLayout) {
  const std::string path = tempPath("layout");
  // The records cover the edges of the format: a name with a colon, which is written in quotes,
  // and one without, the largest float, the least subnormal, negative zero, NaN and an infinity.
  // Bounds are written in full and counts briefly: 0.1f appears as 0.100000001490116119384765625
  // for a Max but as 0.1 in a histogram.
  std::vector<NodeProfilingInfo> infos = {
      {"conv1:0", {-1.5f, 3.25f, std::vector<float>{2, 0, 17, 1}}},
      {"fc", {0.1f, FLT_MAX, std::vector<float>{1234567}}},
      {"tiny",
       {std::numeric_limits<float>::denorm_min(), 0.1f,
        std::vector<float>{0.1f, -0.0f, NAN, -INFINITY}}},
  };
  ASSERT_FALSE(
      ERR_TO_BOOL(serializeProfilingInfosToYaml(path, 0xDEADBEEF12ull, infos)));
  // The file is three YAML documents in a fixed order: version, graph hash, records. The hash is
  // padded to sixteen hex digits, so 0xDEADBEEF12 gains six leading zeros.
  const std::string expected =
      "---\n"
      "TarqToolsVersion: '" + getProfileToolsVersion() + "'\n"
      "...\n"
      "---\n"
      "GraphPreLowerHash: 0x000000DEADBEEF12\n"
      "...\n"
      "---\n"
      "- NodeOutputName:  'conv1:0'\n"
      "  Min:             -1.5\n"
      "  Max:             3.25\n"
      "  Histogram:       [ 2, 0, 17, 1 ]\n"
      "- NodeOutputName:  fc\n"
      "  Min:             0.100000001490116119384765625\n"
      "  Max:             340282346638528859811704183484516925440.0\n"
      "  Histogram:       [ 1234567 ]\n"
      "- NodeOutputName:  tiny\n"
      "  Min:             0.00000000000000000000000000000000000000000000140129"
      "846432481707092372958328991613128026194187651577175706828388979108268586"
      "060148663818836212158203125\n"
      "  Max:             0.100000001490116119384765625\n"
      "  Histogram:       [ 0.1, -0, nan, -inf ]\n"
      "...\n";
  EXPECT_EQ(readFile(path), expected);
  EXPECT_EQ(getProfileToolsVersion().size(), 53u);

  // The largest float and the least subnormal are written exactly and read
  // back, and so is every count: whether a range quantizes is a question of
  // the precision it is quantized to.
  uint64_t hash = 0;
  std::vector<NodeProfilingInfo> back;
  ASSERT_TRUE(EXIT_ON_ERR(deserializeProfilingInfosFromYaml(path, hash, back)));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[1].min(), 0.1f);
  EXPECT_EQ(back[1].max(), FLT_MAX);
  EXPECT_EQ(back[1].histogram(), std::vector<float>{1234567.0f});
  EXPECT_EQ(back[2].min(), std::numeric_limits<float>::denorm_min());
  ASSERT_EQ(back[2].histogram().size(), 4u);
  // Negative zero compares equal to zero, so only the sign bit shows that the minus survived. NaN
  // compares unequal even to itself, hence isnan below.
  EXPECT_TRUE(std::signbit(back[2].histogram()[1]));
  EXPECT_TRUE(std::isnan(back[2].histogram()[2]));

  // A file of an older writer, whose counts had six significant digits,
  // reads as it was written.
  const std::string old = tempPath("old");
  {
    // The inner scope destroys the stream, which flushes the text before the file is read.
    std::ofstream os(old);
    os << "---\nTarqToolsVersion: v\n...\n---\nGraphPreLowerHash: "
          "0x0000000000000001\n...\n---\n- NodeOutputName: a\n  Min: "
          "-1.5\n  Max: 2.0\n  Histogram: [ 1.23457e+06, 2 ]\n...\n";
  }
  // Emptied by hand, so the size check counts only the record of the old file.
  back.clear();
  ASSERT_TRUE(EXIT_ON_ERR(deserializeProfilingInfosFromYaml(old, hash, back)));
  ASSERT_EQ(back.size(), 1u);
  // 1.23457e+06 is 1234570, three more than the 1234567 that six digits cannot express. The reader
  // takes the number as it stands.
  EXPECT_EQ(back[0].histogram(), (std::vector<float>{1234570.0f, 2.0f}));
  llvm::sys::fs::remove(old);
  llvm::sys::fs::remove(path);
}

TEST(QuantizationProfileFile, MissingAndEmptyFiles) {
  // An arbitrary start value: finding it again after the call shows that the reader left the hash
  // alone.
  uint64_t hash = 77;
  std::vector<NodeProfilingInfo> infos;
  auto read = deserializeProfilingInfosFromYaml("/nonexistent/profile.yaml",
                                                hash, infos);
  // A missing file is a success that holds false, not an error. A caller therefore has to look at
  // both the Expected and the value inside it.
  ASSERT_TRUE(bool(read));
  EXPECT_FALSE(*read);
  EXPECT_EQ(hash, 77u);

  const std::string path = tempPath("empty");
  // A profile without records still writes all three documents, so it reads back as true with its
  // hash. A file that ends before the third document is an error instead, as the "no records" case
  // below shows.
  ASSERT_FALSE(ERR_TO_BOOL(serializeProfilingInfosToYaml(path, 5, {})));
  read = deserializeProfilingInfosFromYaml(path, hash, infos);
  ASSERT_TRUE(bool(read));
  EXPECT_TRUE(*read);
  EXPECT_EQ(hash, 5u);
  EXPECT_TRUE(infos.empty());
  llvm::sys::fs::remove(path);

  // Writing differs from reading here: a path whose directory is missing is reported as an error.
  EXPECT_TRUE(ERR_TO_BOOL(
      serializeProfilingInfosToYaml("/nonexistent/dir/p.yaml", 5, {}), false));
}

// The first two documents in valid form. A case appends its own third document, so that what it
// tests is the only thing wrong with the file.
const char *const headerDocs = "---\nTarqToolsVersion: 'v'\n...\n---\n"
                               "GraphPreLowerHash: 0x00000000000000AB\n...\n";

struct BadFileCase {
  const char *why;
  std::string text;
  // Part of the expected error, searched for as a substring. A "%s" in it is replaced by the path
  // of the case's file; texts without one pass through strFormat unchanged.
  const char *message;
};

/// A profile file of one record \p name with the bounds \p min and \p max
/// as text.
std::string unusableRecord(const char *name, const char *min,
                           const char *max) {
  // The bounds are passed as text so that a case can spell what no float holds, such as 1e39, and
  // control how NaN and infinities are written.
  return std::string(headerDocs) + "---\n- NodeOutputName: '" + name +
         "'\n  Min: " + min + "\n  Max: " + max + "\n  Histogram: [ 1 ]\n";
}

TEST(QuantizationProfileFile, BadFilesAreErrorsThatNameTheFile) {
  // A well-formed record. The "extra key" case appends one more line with the same indentation,
  // which places the unknown key inside this record.
  const std::string record = "- NodeOutputName: 'a:0'\n  Min: -1.0\n"
                             "  Max: 2.0\n  Histogram: [ 1, 2 ]\n";
  // Bounds are refused at two stages. 1e39 fails while the text is turned into a float, whereas
  // "-inf" and "nan" are valid numbers and fail only as the range of a node, so those messages
  // name the node. Histogram counts have no such second stage: WrittenLayout reads NaN and -inf
  // back from one.
  const BadFileCase cases[] = {
      {"only the version", "---\nTarqToolsVersion: 'v'\n...\n",
       "ends before the graph hash"},
      {"no records", headerDocs, "ends before the profile records"},
      {"missing key",
       std::string(headerDocs) +
           "---\n- NodeOutputName: 'a:0'\n  Min: 1.0\n  Max: 2.0\n...\n",
       "missing required key 'Histogram'"},
      {"extra key", std::string(headerDocs) + "---\n" + record + "  Extra: 1\n",
       "unknown key 'Extra'"},
      {"text after the number",
       std::string(headerDocs) + "---\n- NodeOutputName: a\n  Min: 1.5abc\n"
                                 "  Max: 2.0\n  Histogram: []\n",
       "not a single-precision number"},
      {"histogram of the wrong type",
       std::string(headerDocs) + "---\n- NodeOutputName: a\n  Min: 1.5\n"
                                 "  Max: 2.0\n  Histogram: lots\n",
       "not a sequence"},
      {"count that is not a number",
       std::string(headerDocs) + "---\n- NodeOutputName: a\n  Min: 1.5\n"
                                 "  Max: 2.0\n  Histogram: [ 1, x ]\n",
       "not a single-precision number"},
      {"count beyond the float range",
       std::string(headerDocs) + "---\n- NodeOutputName: a\n  Min: 1.5\n"
                                 "  Max: 2.0\n  Histogram: [ 1, 1e39 ]\n",
       "beyond the range of a single-precision number"},
      {"hash that is not a number",
       "---\nTarqToolsVersion: 'v'\n...\n---\nGraphPreLowerHash: zz\n...\n"
       "---\n[]\n...\n",
       "not an unsigned 64-bit integer"},
      {"records that are not a sequence",
       std::string(headerDocs) + "---\nNodeOutputName: a\n...\n",
       "not a sequence"},
      {"truncated text", std::string(headerDocs) + "---\n- NodeOutputName: [ a",
       "Error reading YAML file"},
      {"a fourth document",
       std::string(headerDocs) + "---\n[]\n...\n---\n[]\n...\n", "a fourth"},
      {"min above max",
       std::string(headerDocs) + "---\n- NodeOutputName: 'b:0'\n  Min: 3.0\n"
                                 "  Max: 2.0\n  Histogram: []\n",
       "Bad profile for node b:0"},
      {"NaN range",
       std::string(headerDocs) + "---\n- NodeOutputName: 'c:1'\n  Min: nan\n"
                                 "  Max: 2.0\n  Histogram: []\n",
       "Bad profile for node c:1"},
      {"never observed",
       std::string(headerDocs) +
           "---\n- NodeOutputName: 'd:0'\n"
           "  Min: 340282346638528859811704183484516925440.0\n"
           "  Max: -340282346638528859811704183484516925440.0\n"
           "  Histogram: [ 0 ]\n",
       "Bad profile for node d:0"},
      {"a maximum beyond the float range",
       unusableRecord("e:0", "-1.0", "1e39"),
       "beyond the range of a single-precision number"},
      {"an infinite minimum", unusableRecord("e:1", "-inf", "1.0"),
       "Bad profile for node e:1 in '%s': min -inf and max 1 must be "
       "finite"},
      {"a NaN maximum", unusableRecord("e:2", "-1.0", "nan"),
       "Bad profile for node e:2 in '%s': min -1 and max nan must be finite"},
  };
  for (const BadFileCase &c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = tempPath("bad");
    writeFile(path, c.text);
    // Neither a default nor the 0xAB of headerDocs, so a hash stored ahead of the failing part
    // would be noticed below.
    uint64_t hash = 99;
    std::vector<NodeProfilingInfo> infos;
    auto read = deserializeProfilingInfosFromYaml(path, hash, infos);
    ASSERT_FALSE(bool(read));
    const std::string message = ERR_TO_STRING(read.takeError());
    EXPECT_NE(message.find(strFormat(c.message, path.c_str())),
              std::string::npos)
        << message;
    // Checked apart from c.message, because only some of the expected texts contain the path.
    EXPECT_NE(message.find(path), std::string::npos) << message;
    // Nothing is half applied.
    EXPECT_EQ(hash, 99u);
    EXPECT_TRUE(infos.empty());
    llvm::sys::fs::remove(path);
  }
}

TEST(QuantizationProfileFile, OrdinaryRangesAreRead) {
  // The reader asks that both bounds be finite and that min be not above max. Whether a usable
  // scale follows is decided later by checkProfileScales, once the precision and the schema are
  // known, so the extreme ranges below have to come through.
  const struct {
    float min, max;
    const char *why;
  } cases[] = {
      {0.0f, 0.0f, "all zeros: the quantizer's fixed scale"},
      {5.0f, 5.0f, "a constant, widened to hold 0"},
      {-1.5f, 3.25f, "an ordinary range"},
      {-3.0f, -1.0f, "only negative values"},
      {-1e37f, 1e37f, "wide, but mirrored and spanned in float"},
      {0.0f, 1e-30f, "narrow, with a normal 16-bit scale"},
      // Whether these quantize depends on the precision and schema asked,
      // which the reader does not know.
      {-1.0f, 3e38f, "a range whose mirror overflows"},
      {-3e38f, 3e38f, "a range whose span overflows"},
      {0.0f, 1e-44f, "a range too small for any scale"},
      {5e-35f, 3e-34f, "a range with a normal 8-bit scale only"},
      {-FLT_MAX, FLT_MAX, "the widest range"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = tempPath("ordinary");
    ASSERT_FALSE(ERR_TO_BOOL(serializeProfilingInfosToYaml(
        path, 1, {{"v:0", {c.min, c.max, std::vector<float>{1, 2}}}})));
    uint64_t hash = 0;
    std::vector<NodeProfilingInfo> back;
    auto read = deserializeProfilingInfosFromYaml(path, hash, back);
    ASSERT_TRUE(bool(read)) << ERR_TO_STRING(read.takeError());
    ASSERT_EQ(back.size(), 1u);
    // Equality is exact even for 1e-44f, a subnormal that is really about 9.80909e-45. Rounding it
    // to a short decimal could yield a neighbouring value.
    EXPECT_EQ(back[0].min(), c.min);
    EXPECT_EQ(back[0].max(), c.max);
    llvm::sys::fs::remove(path);
  }
}

/// Builds the same small network as any other process would.
uint64_t smallNetHash() {
  // Each call builds a new module at other addresses. Two calls agree only if the hash depends on
  // nothing that changes from one build to the next.
  SmallNet net;
  return getStableFunctionHash(*net.F);
}

// Run by ProfileWrittenInOneProcessIsAcceptedByAnother in a child process.
TEST(QuantizationProfileFile, WriteProfileForAnotherProcess) {
  // The variable both hands over the path and marks the run as the child's. In an ordinary run of
  // the whole suite it is unset and the test skips itself.
  const char *path = std::getenv("TARQ_TEST_PROFILE_OUT");
  if (!path) {
    GTEST_SKIP() << "only run as the child of the cross-process test";
  }
  SmallNet net;
  ASSERT_FALSE(ERR_TO_BOOL(
      serializeProfilingInfosToYaml(path, smallNetHash(), net.profile())));
}

TEST(QuantizationProfileFile, ProfileWrittenInOneProcessIsAcceptedByAnother) {
  // Without an argv[0] to fall back on, the path has to come from the operating system. An empty
  // result stops the test before it starts anything.
  const std::string self = llvm::sys::fs::getMainExecutable(nullptr, nullptr);
  ASSERT_FALSE(self.empty());
  const std::string path = tempPath("cross");
  const std::string env = "TARQ_TEST_PROFILE_OUT=" + path;
  // args[0] is the program's own name by convention. The filter is essential: without it the child
  // would run the whole suite, this test included, and start children of its own.
  std::vector<llvm::StringRef> args = {
      self, "--gtest_filter=QuantizationProfileFile.WriteProfileForAnotherProcess"};
  // This list replaces the parent's environment instead of adding to it, so the child sees a
  // single variable. The entries are StringRefs that only point at `env`, which must live until
  // the call returns.
  std::vector<llvm::StringRef> envs = {env};
  std::string errMsg;
  // The child gets 60 seconds, and 0 sets no limit on memory. googletest exits with a nonzero code
  // when a test fails, so a failed write in the child shows up in rc.
  int rc = llvm::sys::ExecuteAndWait(self, args, llvm::ArrayRef<llvm::StringRef>(envs),
                                     {}, 60, 0, &errMsg);
  ASSERT_EQ(rc, 0) << errMsg;
  uint64_t hash = 0;
  std::vector<NodeProfilingInfo> infos;
  // A child that skipped its test would also exit with 0, but it would leave no file. The reader
  // would then return false and the assertion fail here.
  ASSERT_TRUE(EXIT_ON_ERR(deserializeProfilingInfosFromYaml(path, hash, infos)));
  EXPECT_EQ(hash, smallNetHash());
  EXPECT_EQ(infos.size(), SmallNet().profile().size());
  // A different graph has a different hash.
  SmallNet other;
  other.F->createTanh("extra", other.relu);
  EXPECT_NE(getStableFunctionHash(*other.F), hash);
  llvm::sys::fs::remove(path);
}

//===----------------------------------------------------------------------===//
// Quantization of functions
//===----------------------------------------------------------------------===//

QuantizationConfiguration configOf(std::vector<NodeProfilingInfo> infos) {
  return QuantizationConfiguration(std::move(infos));
}

TEST(QuantizationFunction, FullyConnectedAndRelu) {
  SmallNet net;
  QuantBackend B;
  B.quantized = {Kind::FullyConnectedNodeKind, Kind::ReluNodeKind};
  ASSERT_FALSE(
      ERR_TO_BOOL(quantizeFunction(net.F, configOf(net.profile()), B)));
  EXPECT_TRUE(net.F->verify());

  // No schema or element kind is passed, so these comparisons hold only while the defaults of
  // chooseQuantizationParams agree with those of a fresh QuantizationConfiguration.
  const auto in = chooseQuantizationParams({-1, 2});
  const auto w = chooseQuantizationParams({-0.5f, 0.5f});
  const auto fcP = chooseQuantizationParams({-3, 5});
  const auto reluP = chooseQuantizationParams({0, 4});
  // The FullyConnected reads Quantize nodes named after it.
  for (unsigned i = 0; i < 3; ++i) {
    const Node *Q = producer(net.fc->getNthInput(i));
    ASSERT_EQ(Q->getKind(), Kind::QuantizeNodeKind) << i;
    EXPECT_TRUE(Q->getName().startswith("fc_quantize"));
  }
  EXPECT_EQ(net.fc->getInput().getScale(), in.scale);
  EXPECT_EQ(net.fc->getInput().getOffset(), in.offset);
  EXPECT_EQ(net.fc->getWeights().getScale(), w.scale);
  EXPECT_EQ(net.fc->getBias().getElementType(), ElemKind::Int32QTy);
  // The input's step is 3 / 255 and the weights' is 1 / 255, so the bias step is about 4.6e-5. On
  // that scale the bias can be added to the int32 sum of products without rescaling. Its own range
  // of 0.8 spread over 32 bits would give a step near 2e-10.
  EXPECT_EQ(net.fc->getBias().getScale(), in.scale * w.scale)
      << "the bias's own scale is finer than the product";
  EXPECT_EQ(net.fc->getBias().getOffset(), 0);
  EXPECT_EQ(net.fc->getResult().getScale(), fcP.scale);

  // The Relu keeps the FullyConnected's parameters, then a RescaleQuantized
  // named after it converts to its own; the Save reads a Dequantize.
  EXPECT_EQ(net.relu->getResult().getScale(), fcP.scale);
  EXPECT_EQ(net.relu->getResult().getOffset(), fcP.offset);
  const Node *D = producer(net.save->getInput());
  ASSERT_EQ(D->getKind(), Kind::DequantizeNodeKind);
  EXPECT_TRUE(D->getName().startswith("relu_dequantize"));
  const Node *RQ = producer(D->getNthInput(0));
  ASSERT_EQ(RQ->getKind(), Kind::RescaleQuantizedNodeKind);
  EXPECT_TRUE(RQ->getName().startswith("relu"));
  // [0, 4] gives a step of 4 / 255, half of the 8 / 255 in which the Relu itself works. That
  // difference is why the rescale is there.
  EXPECT_EQ(RQ->getType(0)->getScale(), reluP.scale);
  EXPECT_EQ(RQ->getType(0)->getOffset(), reluP.offset);
  EXPECT_EQ(producer(RQ->getNthInput(0)), net.relu);
}

TEST(QuantizationFunction, KindsLeftInFloat) {
  SmallNet net;
  QuantBackend B;
  B.quantized = {Kind::FullyConnectedNodeKind, Kind::ReluNodeKind};
  // The backend supports a quantized Relu here, so only this set can explain the float result
  // below.
  KindSet keep;
  keep.insert(Kind::ReluNodeKind);
  ASSERT_FALSE(ERR_TO_BOOL(
      quantizeFunction(net.F, configOf(net.profile()), B, {}, keep)));
  EXPECT_TRUE(net.F->verify());
  EXPECT_EQ(net.relu->getResult().getElementType(), ElemKind::FloatTy);
  // The return to float has moved ahead of the Relu, so the Save reads the Relu directly and no
  // Dequantize stands between them.
  EXPECT_EQ(producer(net.save->getInput()), net.relu);
  const Node *D = producer(net.relu->getInput());
  ASSERT_EQ(D->getKind(), Kind::DequantizeNodeKind);
  EXPECT_TRUE(D->getName().startswith("fc_dequantize"));
}

TEST(QuantizationFunction, EmptyProfileChangesNothing) {
  SmallNet net;
  QuantBackend B;
  B.quantized = {Kind::FullyConnectedNodeKind, Kind::ReluNodeKind};
  // The dump stands for the whole function, so even a Quantize and Dequantize pair that leaves the
  // result's type alone would be noticed.
  const std::string before = net.F->toString();
  ASSERT_FALSE(ERR_TO_BOOL(quantizeFunction(net.F, configOf({}), B)));
  EXPECT_EQ(net.F->toString(), before);
}

TEST(QuantizationFunction, AssertingEveryNodeQuantizedReportsTheNode) {
  {
    SmallNet net;
    QuantBackend B;
    B.quantized = {Kind::FullyConnectedNodeKind, Kind::ReluNodeKind};
    // relu:0 is the only record, so input 0 lacks parameters for both layers: in:0 for the
    // FullyConnected and fc:0 for the Relu. The expected text fits whichever is visited first.
    auto config = configOf({{"relu:0", {0, 4}}});
    // Without this flag a node that cannot be quantized simply stays in float, as the Exp of the
    // lookup table test does. With it, the first such node makes the call fail.
    config.assertAllNodesQuantized = true;
    const std::string msg =
        ERR_TO_STRING(quantizeFunction(net.F, config, B), false);
    EXPECT_NE(msg.find("Quantization parameters did not exist for an input "
                       "NodeValue that should have been quantized; input "
                       "number 0 of node:"),
              std::string::npos)
        << msg;
  }
  {
    SmallNet net;
    QuantBackend B;
    // Every value now has a record, and only the Relu is missing from the set. What is left to
    // report is the backend's refusal, not a lack of parameters.
    B.quantized = {Kind::FullyConnectedNodeKind};
    auto config = configOf(net.profile());
    config.assertAllNodesQuantized = true;
    const std::string msg =
        ERR_TO_STRING(quantizeFunction(net.F, config, B), false);
    EXPECT_NE(msg.find("QuantTest Backend does not support node as quantized "
                       "in i8:"),
              std::string::npos)
        << msg;
  }
}

TEST(QuantizationFunction, LookupTablesReplaceUnsupportedActivations) {
  Module mod;
  Function *F = mod.createFunction("act");
  Placeholder *in = mod.createPlaceholder(ElemKind::FloatTy, {4}, "in", false);
  auto *T = F->createTanh("tanh", in);
  auto *E = F->createExp("exp", in);
  auto *ST = F->createSave("st", T);
  auto *SE = F->createSave("se", E);
  QuantBackend B;
  // `quantized` stays empty, so neither activation can run quantized as itself and a table is the
  // only way. Exp has records for its input and result too, which rules out missing parameters as
  // the reason that it stays in float.
  B.lookupTables = true;
  auto config = configOf({{"in:0", {-2, 2}},
                          {"tanh:0", {-0.9f, 0.9f}},
                          {"exp:0", {0.1f, 7.5f}}});
  ASSERT_FALSE(ERR_TO_BOOL(quantizeFunction(F, config, B)));
  EXPECT_TRUE(F->verify());
  // Tanh: one table from the input's parameters straight to the Tanh's own
  // result type, then the Dequantize.
  const Node *D = producer(ST->getInput());
  ASSERT_EQ(D->getKind(), Kind::DequantizeNodeKind);
  const Node *LUT = producer(D->getNthInput(0));
  ASSERT_EQ(LUT->getKind(), Kind::IntLookupTableNodeKind);
  const Node *Q = producer(LUT->getNthInput(0));
  ASSERT_EQ(Q->getKind(), Kind::QuantizeNodeKind);
  const auto inP = chooseQuantizationParams({-2, 2});
  EXPECT_EQ(Q->getType(0)->getScale(), inP.scale);
  const auto tanhP = chooseQuantizationParams({-0.9f, 0.9f});
  // The table's result has the step of the Tanh's own record, 1.8 / 255. No rescale is needed
  // between the table and the Dequantize.
  EXPECT_EQ(LUT->getType(0)->getScale(), tanhP.scale);
  EXPECT_EQ(LUT->getType(0)->getOffset(), tanhP.offset);
  EXPECT_TRUE(LUT->getName().startswith("tanh")) << LUT->getName().str();
  // The old Tanh is still in the function but is read by nothing, since the Save now takes the
  // table's result.
  EXPECT_FALSE(T->hasUsers());
  // Exp has no table fallback here and stays float.
  EXPECT_EQ(producer(SE->getInput()), E);
  EXPECT_EQ(E->getResult().getElementType(), ElemKind::FloatTy);
}

TEST(QuantizationFunction, ConcatInputsAreRescaledToItsParameters) {
  Module mod;
  Function *F = mod.createFunction("cat");
  Placeholder *a = mod.createPlaceholder(ElemKind::FloatTy, {2}, "a", false);
  Placeholder *b = mod.createPlaceholder(ElemKind::FloatTy, {2}, "b", false);
  auto *C = F->createConcat("concat", {a, b}, 0);
  F->createSave("save", C);
  QuantBackend B;
  B.quantized = {Kind::ConcatNodeKind};
  // Concat only copies elements, so its inputs must already be in the result's parameters. `a`
  // shares the result's range; the step of `b`, 8 / 255, is four times the result's 2 / 255, and
  // values of `b` outside [-1, 1] saturate when rescaled.
  auto config = configOf(
      {{"a:0", {-1, 1}}, {"b:0", {-4, 4}}, {"concat:0", {-1, 1}}});
  ASSERT_FALSE(ERR_TO_BOOL(quantizeFunction(F, config, B)));
  EXPECT_TRUE(F->verify());
  const auto own = chooseQuantizationParams({-1, 1});
  for (unsigned i = 0; i < 2; ++i) {
    // Also the input whose parameters already match gets one.
    const Node *RQ = producer(C->getNthInput(i));
    ASSERT_EQ(RQ->getKind(), Kind::RescaleQuantizedNodeKind) << i;
    EXPECT_EQ(RQ->getType(0)->getScale(), own.scale);
    // Each input is first quantized with the parameters of its own record and only then rescaled,
    // which gives the chain Quantize, RescaleQuantized, Concat.
    EXPECT_EQ(producer(RQ->getNthInput(0))->getKind(), Kind::QuantizeNodeKind);
  }
}

TEST(QuantizationFunction, ParameterRecordsAndTheirKinds) {
  SmallNet net;
  auto config = configOf(net.profile());
  // The records carry no histogram to calibrate on, so the scales expected below are those of the
  // plain ranges.
  config.calibration = Calibration::KL;
  // Placed in front of the relu:0 record of the profile, so the name occurs twice with different
  // ranges, [-8, 8] and then [0, 4].
  config.infos.insert(config.infos.begin(), {"relu:0", {-8, 8}});
  config.infos.push_back({"nowhere:0", {0, 1}});
  auto infos = EXIT_ON_ERR(generateNodeQuantizationInfos(net.F, config));
  // The five records of SmallNet and the second relu:0 make six. Duplicates stay in the list; only
  // nowhere:0 drops out.
  ASSERT_EQ(infos.size(), 6u) << "the record of no value is skipped";
  std::map<std::string, TensorQuantizationParams> first;
  for (const auto &i : infos) {
    // emplace leaves an existing key alone, so the map keeps the first record of each name.
    // Assigning through [] would keep the last and turn the relu:0 check around.
    first.emplace(i.nodeOutputName, i.tensorQuantizationParams);
  }
  const auto bias = chooseQuantizationParams({-0.2f, 0.6f}, Asymmetric,
                                             ElemKind::Int32QTy);
  EXPECT_EQ(first["bias:0"].scale, bias.scale) << "biases use the bias kind";
  EXPECT_EQ(first["relu:0"].scale, chooseQuantizationParams({-8, 8}).scale)
      << "the first record of a name counts";

  // A record naming a result that a node lacks is an error, not a stop.
  Module mod;
  Function *F = mod.createFunction("topk");
  Placeholder *in = mod.createPlaceholder(ElemKind::FloatTy, {5}, "in", false);
  F->createTopK("topk", in, 2);
  // The first name ends in something that is no number, the second in a number beyond the results
  // of a TopK. The error has to contain the record's name, so that it can be found in the profile.
  for (const char *name : {"topk:x", "topk:7"}) {
    auto bad = generateNodeQuantizationInfos(
        F, configOf({{name, {0, 1}}}));
    ASSERT_FALSE(bool(bad)) << name;
    EXPECT_NE(ERR_TO_STRING(bad.takeError()).find(name), std::string::npos);
  }
  // Result 1 exists, which shows that the check refuses bad numbers and not every result after the
  // first.
  EXPECT_TRUE(bool(generateNodeQuantizationInfos(F, configOf({{"topk:1", {0, 1}}}))));
}

/// A Splat taken as a bias is quantized as a given bias is, through a float
/// Constant of its value (which the optimizer folds with its Quantize): a
/// quantized Splat of the bias kind is a node the backends do not run. A
/// Splat that is no bias keeps its Quantize, and a bias kept in float stays
/// the Splat.
TEST(QuantizationFunction, SplatBiasesAreQuantizedAsConstants) {
  struct Case {
    const char *what;
    /// MatMul and BatchedAdd that replaced a FullyConnected.
    bool lowered;
    bool keepBiasFloat;
  };
  for (const Case &c : {Case{"FullyConnected", false, false},
                        Case{"lowered FullyConnected", true, false},
                        Case{"bias kept in float", false, true}}) {
    SCOPED_TRACE(c.what);
    Module mod;
    Function *F = mod.createFunction("main");
    auto *in = mod.createPlaceholder(ElemKind::FloatTy, {2, 3}, "in", false);
    Constant *W = mod.createConstant(ElemKind::FloatTy, {3, 4}, "weights");
    W->getPayloadMutable().getHandle<float>().clear(0.25f);
    SplatNode *bias =
        F->createSplat("bias", mod.uniqueType(ElemKind::FloatTy, {4}), 0.5f);
    SplatNode *other = F->createSplat(
        "other", mod.uniqueType(ElemKind::FloatTy, {2, 4}), 2.0f);
    LoweredInfoMap lowered;
    Node *layer;
    // The bias sits at a different input: a FullyConnected reads data, weights and bias, a
    // BatchedAdd the batch and then the bias.
    unsigned biasIdx;
    if (c.lowered) {
      auto *mm = F->createMatMul("mm", in, W);
      layer = F->createBatchedAdd("layer", mm, bias);
      // Tells the quantizer that layer:0 replaced the result of a FullyConnected. This entry is
      // what marks the second operand of the BatchedAdd as a bias; otherwise it is an ordinary
      // addend.
      lowered["layer:0"].insert(
          NodeNameAndKind("fc", 0, Kind::FullyConnectedNodeKind));
      biasIdx = 1;
    } else {
      layer = F->createFullyConnected("layer", in, W, bias);
      biasIdx = 2;
    }
    auto *add = F->createAdd("add", layer->getNthResult(0), other);
    F->createSave("save", add);
    QuantBackend B;
    B.quantized = {Kind::FullyConnectedNodeKind, Kind::MatMulNodeKind,
                   Kind::BatchedAddNodeKind, Kind::AddNodeKind};
    // One set of records serves all three cases. mm:0 exists only in the lowered one; in the
    // others it names no value and is skipped.
    auto config = configOf({{"in:0", {-1, 2}},
                            {"weights:0", {-0.5f, 0.5f}},
                            {"bias:0", {0.5f, 0.5f}},
                            {"mm:0", {-3, 5}},
                            {"layer:0", {-3, 5}},
                            {"other:0", {2, 2}},
                            {"add:0", {-1, 7}}});
    config.keepFullyConnectedBiasFloat = c.keepBiasFloat;
    ASSERT_FALSE(ERR_TO_BOOL(quantizeFunction(F, config, B, lowered)));
    EXPECT_TRUE(F->verify());
    // Asserted ahead of the bias checks: if the layer had stayed in float, its bias would still be
    // the Splat, and the third case would pass without testing anything.
    ASSERT_TRUE(layer->getType(0)->isQuantizedType());
    const NodeValue b = layer->getNthInput(biasIdx);
    if (c.keepBiasFloat) {
      EXPECT_EQ(b.getNode(), bias);
    } else {
      const auto *Q = llvm::dyn_cast<QuantizeNode>(b.getNode());
      ASSERT_TRUE(Q) << b.getNode()->getKindName();
      EXPECT_EQ(Q->getResult().getElementType(), ElemKind::Int32QTy);
      const auto *K = llvm::dyn_cast<Constant>(Q->getInput().getNode());
      ASSERT_TRUE(K) << Q->getInput().getNode()->getKindName();
      EXPECT_EQ(K->getOutput().getType(), bias->getResult().getType());
      auto H = K->getPayload().getHandle<float>();
      for (size_t i = 0; i < H.size(); ++i) {
        EXPECT_EQ(H.raw(i), 0.5f) << i;
      }
    }
    // `other` is a Splat as well, but no bias in any of the three cases, so its Quantize reads it
    // directly with no Constant in between.
    const auto *Q = llvm::dyn_cast<QuantizeNode>(add->getRHS().getNode());
    ASSERT_TRUE(Q);
    EXPECT_EQ(Q->getInput().getNode(), other);
  }
}

TEST(QuantizationFunction, AnInsertIntoATouchIsQuantizedWithItsOwnParameters) {
  TiledNet net;
  QuantBackend B;
  B.quantized = {Kind::TouchNodeKind, Kind::InsertTensorNodeKind};
  // There is no record for `init`, just as the profiler makes none, so the Touch has to take its
  // parameters from tile:0. The ranges differ on purpose: x has a step of 3 / 255 and the tile 4 /
  // 255, so parameters taken from x would fail the comparison below.
  ASSERT_FALSE(ERR_TO_BOOL(quantizeFunction(
      net.F, configOf({{"x:0", {-1.0f, 2.0f}}, {"tile:0", {-1.0f, 3.0f}}}),
      B)));
  EXPECT_TRUE(net.F->verify());
  TypeRef tileTy = net.tile->getResult().getType();
  ASSERT_TRUE(tileTy->isQuantizedType());
  // What it writes into is quantized as its result is.
  TypeRef bigTy = net.tile->getBig().getType();
  ASSERT_TRUE(bigTy->isQuantizedType());
  EXPECT_EQ(bigTy->getScale(), tileTy->getScale());
  EXPECT_EQ(bigTy->getOffset(), tileTy->getOffset());
}

TEST(QuantizationFunction, RowwiseFullyConnected) {
  SmallNet net;
  QuantBackend B;
  // The backend must claim the row-wise kind too. RowwiseFullyConnectedOnlyWhereTheBackendRunsIt
  // uses the same set without it and gets an ordinary quantized layer.
  B.quantized = {Kind::FullyConnectedNodeKind, Kind::ReluNodeKind,
                 Kind::RowwiseQuantizedFullyConnectedNodeKind};
  auto config = configOf(net.profile());
  config.enableRowwise = true;
  ASSERT_FALSE(ERR_TO_BOOL(quantizeFunction(net.F, config, B)));
  // The conversion makes a new node and leaves the old one unread, so the checks start from the
  // Relu and walk back to the replacement.
  EXPECT_FALSE(net.fc->hasUsers());
  // The Relu reads the row-wise node through the Dequantize and Quantize
  // pair that the conversion left between them.
  const Node *Q = producer(net.relu->getInput());
  ASSERT_EQ(Q->getKind(), Kind::QuantizeNodeKind);
  const Node *D = producer(Q->getNthInput(0));
  ASSERT_EQ(D->getKind(), Kind::DequantizeNodeKind);
  const Node *RW = producer(D->getNthInput(0));
  ASSERT_EQ(RW->getKind(), Kind::RowwiseQuantizedFullyConnectedNodeKind);
  EXPECT_TRUE(RW->getName().startswith("rowwiseqfc"));
  EXPECT_TRUE(net.F->verify());
}

/// in [2, 3] -> FullyConnected (4 outputs) -> Save, with the weights as the
/// layer takes them ([3, 4], inputs first), or as a Gemm with transB leaves
/// them after lowering: a transpose of a [4, 3] constant, one row per
/// output.
struct RowwiseNet {
  // Three different sizes, so a mix-up of rows and columns changes a shape and cannot pass
  // unnoticed.
  static constexpr dim_t N = 2, K = 3, M = 4;
  Module mod;
  Function *F = mod.createFunction("main");
  Placeholder *in =
      mod.createPlaceholder(ElemKind::FloatTy, {N, K}, "in", false);
  Constant *bias = mod.createConstant(ElemKind::FloatTy, {M}, "bias");
  FullyConnectedNode *fc = nullptr;
  SaveNode *save = nullptr;

  /// Output j's weights span [-(j + 1) / 4, (j + 1) / 2]: rows of ranges
  /// far apart, each holding both signs.
  static float weight(dim_t j, dim_t k) {
    // Output 0 gets -0.25, 0.125, 0.5 and output 3 gets -1, 0.5, 2. One scale for the whole tensor
    // would be 3 / 255, four times the 0.75 / 255 that suits output 0. The weights rise with k, so
    // the first and the last are a row's bounds, which the scale check relies on.
    const float lo = -float(j + 1) / 4, hi = float(j + 1) / 2;
    return lo + (hi - lo) * float(k) / float(K - 1);
  }
  // Gives -0.15, -0.05, 0.05 and 0.15 for the four outputs, the range of the bias:0 record.
  static float biasValue(dim_t j) { return 0.1f * float(j) - 0.15f; }
  // The six inputs run from -1 to 1 in steps of 0.4 and fill the in:0 record exactly, so none of
  // them saturates.
  static float inputValue(size_t i) { return -1.0f + 0.4f * float(i); }

  explicit RowwiseNet(bool transposed) {
    NodeValue W;
    // Both branches hold the same numbers and differ only in the order of the indices, {j, k} here
    // and {k, j} below. One reference() therefore serves both. The node that the layer reads is
    // called "weights" either way, so one record covers it too.
    if (transposed) {
      Constant *rows = mod.createConstant(ElemKind::FloatTy, {M, K}, "rows");
      auto H = rows->getPayloadMutable().getHandle<float>();
      for (dim_t j = 0; j < M; ++j) {
        for (dim_t k = 0; k < K; ++k) {
          H.at({j, k}) = weight(j, k);
        }
      }
      W = F->createTranspose("weights", rows, {1, 0})->getResult();
    } else {
      Constant *C = mod.createConstant(ElemKind::FloatTy, {K, M}, "weights");
      auto H = C->getPayloadMutable().getHandle<float>();
      for (dim_t j = 0; j < M; ++j) {
        for (dim_t k = 0; k < K; ++k) {
          H.at({k, j}) = weight(j, k);
        }
      }
      W = C->getOutput();
    }
    auto BH = bias->getPayloadMutable().getHandle<float>();
    for (dim_t j = 0; j < M; ++j) {
      BH.raw(j) = biasValue(j);
    }
    fc = F->createFullyConnected("fc", in, W, bias);
    save = F->createSave("save", fc);
  }

  /// The layer by its definition, [N][M] flattened.
  static std::vector<float> reference() {
    // Computed from the same functions that fill the tensors and not from the graph, so an error
    // in a rewrite cannot also move the expected values.
    std::vector<float> out;
    for (dim_t n = 0; n < N; ++n) {
      for (dim_t j = 0; j < M; ++j) {
        float sum = biasValue(j);
        for (dim_t k = 0; k < K; ++k) {
          sum += inputValue(n * K + k) * weight(j, k);
        }
        out.push_back(sum);
      }
    }
    return out;
  }

  std::vector<NodeProfilingInfo> profile() const {
    // The record rows:0 matters only for the transposed layout. The 0.1 added on either side of
    // fc:0 keeps the extreme outputs away from the ends of the quantized range, where rounding
    // could make them saturate.
    std::vector<float> ref = reference();
    return {{"in:0", {-1.0f, 1.0f}},
            {"rows:0", {-1.0f, 2.0f}},
            {"weights:0", {-1.0f, 2.0f}},
            {"bias:0", {-0.15f, 0.15f}},
            {"fc:0",
             {*std::min_element(ref.begin(), ref.end()) - 0.1f,
              *std::max_element(ref.begin(), ref.end()) + 0.1f}}};
  }
};

struct RowwiseCase {
  const char *name;
  bool transposed;
  ElemKind precision;
  /// Kinds left in float.
  std::vector<Kind> keepFloat;
  /// Whether the fully-connected node becomes a row-wise one.
  bool rewritten;
};

const RowwiseCase rowwiseCases[] = {
    {"WeightsInputsFirst", false, ElemKind::Int8QTy, {}, true},
    {"TransposedConstant", true, ElemKind::Int8QTy, {}, true},
    {"TransposeLeftInFloat",
     true,
     ElemKind::Int8QTy,
     {Kind::TransposeNodeKind},
     true},
    // The interpreter runs no row-wise node on 16-bit data: the layer
    // stays a quantized fully-connected one.
    {"Int16", false, ElemKind::Int16QTy, {}, false},
};

// googletest finds this function by its argument type and uses it to print the parameter. Without
// it a message would show the raw bytes of the struct.
void PrintTo(const RowwiseCase &c, std::ostream *os) { *os << c.name; }

class RowwiseFullyConnectedRewrite
    : public ::testing::TestWithParam<RowwiseCase> {};

TEST_P(RowwiseFullyConnectedRewrite, QuantizesEachOutputsWeightsOnTheirOwn) {
  const RowwiseCase &c = GetParam();
  RowwiseNet net(c.transposed);
  // The real interpreter is used here in place of QuantBackend, because the test also checks the
  // rewritten function with the backend's own verify and then runs it.
  std::unique_ptr<Backend> B(
      FactoryRegistry<std::string, Backend>::get("Interpreter"));
  ASSERT_TRUE(B);
  auto config = configOf(net.profile());
  config.enableRowwise = true;
  config.precision = c.precision;
  KindSet keep;
  for (Kind k : c.keepFloat) {
    keep.insert(k);
  }
  ASSERT_FALSE(ERR_TO_BOOL(quantizeFunction(net.F, config, *B, {}, keep)));
  EXPECT_TRUE(net.F->verify());
  EXPECT_TRUE(B->verify(*net.F));
  const auto *D =
      llvm::dyn_cast<DequantizeNode>(producer(net.save->getInput()));
  ASSERT_TRUE(D);
  const Node *layer = producer(D->getInput());
  // In the 16-bit case the layer must be the original node, quantized in place. It has no Scales
  // input, so the checks that follow do not apply to it.
  if (!c.rewritten) {
    EXPECT_EQ(layer, net.fc);
    EXPECT_EQ(net.fc->getResult().getElementType(), c.precision);
    return;
  }
  const auto *RW = llvm::dyn_cast<RowwiseQuantizedFullyConnectedNode>(layer);
  ASSERT_TRUE(RW) << layer->getKindName();
  // One scale per output, from that output's own weights.
  const auto *scales = llvm::dyn_cast<Constant>(producer(RW->getScales()));
  ASSERT_TRUE(scales);
  auto SH = scales->getPayload().getHandle<float>();
  ASSERT_EQ(SH.size(), RowwiseNet::M);
  for (dim_t j = 0; j < RowwiseNet::M; ++j) {
    // Each row holds both signs, so its range already contains 0 and is not widened. Output 0 is
    // expected at 0.75 / 255, about 0.0029, and output 3 at 3 / 255, about 0.0118.
    const float lo = RowwiseNet::weight(j, 0);
    const float hi = RowwiseNet::weight(j, RowwiseNet::K - 1);
    EXPECT_FLOAT_EQ(SH.raw(j), (hi - lo) / 255) << j;
  }

  // Each output off by at most half a step of every weight and input in
  // its products, a bias step and half an output step.
  PlaceholderBindings bindings;
  for (Placeholder *PH : net.mod.getPlaceholders()) {
    bindings.allocate(PH);
  }
  auto inH = bindings.get(net.in)->getHandle<float>();
  for (size_t i = 0; i < inH.size(); ++i) {
    inH.raw(i) = RowwiseNet::inputValue(i);
  }
  const float inScale = RW->getInput().getType()->getScale();
  const float outScale = RW->getResult().getType()->getScale();
  runOnInterpreter(net.F, bindings);
  auto outH = bindings.get(net.save->getPlaceholder())->getHandle<float>();
  const std::vector<float> ref = RowwiseNet::reference();
  for (dim_t n = 0; n < RowwiseNet::N; ++n) {
    for (dim_t j = 0; j < RowwiseNet::M; ++j) {
      // Half an output step is the rounding of the result. The product of the input's scale and
      // the row's scale is one step of the bias.
      float bound = outScale / 2 + inScale * SH.raw(j);
      for (dim_t k = 0; k < RowwiseNet::K; ++k) {
        // With x off by at most inScale / 2 and w by at most half the row's scale, a product x * w
        // is off by at most |x| times the error of w, plus (|w| + the error of w) times the error
        // of x. The second term thus includes the product of both errors.
        bound +=
            std::fabs(RowwiseNet::inputValue(n * RowwiseNet::K + k)) *
                SH.raw(j) / 2 +
            (std::fabs(RowwiseNet::weight(j, k)) + SH.raw(j) / 2) * inScale / 2;
      }
      EXPECT_NEAR(outH.at({n, j}), ref[n * RowwiseNet::M + j], bound + 1e-5f)
          << n << " " << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Weights, RowwiseFullyConnectedRewrite,
                         ::testing::ValuesIn(rowwiseCases),
                         [](const ::testing::TestParamInfo<RowwiseCase> &info) {
                           // Becomes the last part of the test's name, as in .../Int16. googletest
                           // allows only letters, digits and underscores there, which the names in
                           // rowwiseCases have to respect.
                           return std::string(info.param.name);
                         });

TEST(QuantizationFunction, RowwiseFullyConnectedOnlyWhereTheBackendRunsIt) {
  SmallNet net;
  QuantBackend B;
  B.quantized = {Kind::FullyConnectedNodeKind, Kind::ReluNodeKind};
  auto config = configOf(net.profile());
  // Row-wise quantization is a preference: where the backend lacks the kind, the layer falls back
  // to an ordinary quantized FullyConnected and the call still succeeds.
  config.enableRowwise = true;
  ASSERT_FALSE(ERR_TO_BOOL(quantizeFunction(net.F, config, B)));
  EXPECT_TRUE(net.fc->hasUsers());
  EXPECT_TRUE(net.fc->getResult().getType()->isQuantizedType());
  for (const Node &N : net.F->getNodes()) {
    EXPECT_NE(N.getKind(), Kind::RowwiseQuantizedFullyConnectedNodeKind);
  }
}

/// The small network of the precision checks: FullyConnected, Relu, Add,
/// Concat and SoftMax.
struct MixedNet {
  Module mod;
  Function *F = mod.createFunction("mixed");
  Placeholder *in = mod.createPlaceholder(ElemKind::FloatTy, {2, 3}, "in", false);
  // Integer input of the SoftMax. It is no float value, so profile() has no record for it.
  Placeholder *sel =
      mod.createPlaceholder(ElemKind::Int64ITy, {2, 1}, "sel", false);
  SaveNode *save = nullptr;
  MixedNet() {
    Constant *W = mod.createConstant(ElemKind::FloatTy, {3, 3}, "W");
    Constant *Bc = mod.createConstant(ElemKind::FloatTy, {3}, "B");
    W->getPayloadMutable().getHandle<float>().clear(0.5f);
    Bc->getPayloadMutable().getHandle<float>().clear(0.1f);
    auto *fc = F->createFullyConnected("fc", in, W, Bc);
    auto *relu = F->createRELU("relu", fc);
    auto *add = F->createAdd("add", relu, in);
    // Joining two [2, 3] values along dimension 1 gives [2, 6], the 12 outputs that
    // checkQuantizedAgainstFloat compares. `fc` is read by both the Relu and this node, so its
    // quantized result has to serve two users.
    auto *cat = F->createConcat("cat", {add, fc}, 1);
    auto *sm = F->createSoftMax("sm", cat, sel);
    save = F->createSave("save", sm);
  }
  std::vector<NodeProfilingInfo> profile() const {
    return {{"in:0", {-1, 1}},  {"W:0", {0, 0.5f}},    {"B:0", {0, 0.1f}},
            {"fc:0", {-2, 2}},  {"relu:0", {0, 2}},   {"add:0", {-1, 3}},
            {"cat:0", {-2, 3}}, {"sm:0", {0, 1}}};
  }
};

TEST(QuantizationFunction, EveryPrecisionAndSchemaVerifies) {
  for (ElemKind precision : {ElemKind::Int8QTy, ElemKind::Int16QTy}) {
    for (Schema schema : {Asymmetric, Symmetric, SymmetricWithUint8,
                          SymmetricWithPower2Scale}) {
      SCOPED_TRACE(Type::getElementName(precision).str() + " schema " +
                   std::to_string(int(schema)));
      // Built anew for each combination, since quantizeFunction rewrites the function in place and
      // a second run would meet nodes that are already quantized.
      MixedNet net;
      QuantBackend B;
      // SoftMax stays in float: the backend lacks its quantized form.
      B.quantized = {Kind::FullyConnectedNodeKind, Kind::ReluNodeKind,
                     Kind::AddNodeKind, Kind::ConcatNodeKind};
      auto config = configOf(net.profile());
      config.precision = precision;
      config.schema = schema;
      ASSERT_FALSE(ERR_TO_BOOL(quantizeFunction(net.F, config, B)));
      EXPECT_TRUE(net.F->verify());
      // A later node of a kind overwrites an earlier one, which is enough because MixedNet has one
      // node of each kind checked below. The Save has no result and is passed over by the guard.
      std::map<Kind, ElemKind> resultKinds;
      for (const Node &N : net.F->getNodes()) {
        if (N.getNumResults()) {
          resultKinds[N.getKind()] = N.getElementType(0);
        }
      }
      for (Kind k : {Kind::FullyConnectedNodeKind, Kind::ReluNodeKind,
                     Kind::AddNodeKind, Kind::ConcatNodeKind}) {
        EXPECT_EQ(resultKinds[k], precision) << Kinded::getKindName(k);
      }
      EXPECT_EQ(resultKinds[Kind::SoftMaxNodeKind], ElemKind::FloatTy);
    }
  }
}

/// Runs \p F on \p bindings; the interpreter provides it.
using Runner = std::function<void(Function *, PlaceholderBindings &)>;

/// Compares the float network with its quantized copy on one input, the
/// outputs agreeing within \p tolerance. Left for the interpreter: it only
/// needs a runner.
void checkQuantizedAgainstFloat(const Runner &run, ElemKind precision,
                                float tolerance) {
  // Two networks, as quantizing changes the function itself. The same constructor gives both the
  // same constants, so differences in the output come from quantization alone.
  MixedNet floatNet, quantNet;
  QuantBackend B;
  B.quantized = {Kind::FullyConnectedNodeKind, Kind::ReluNodeKind,
                 Kind::AddNodeKind, Kind::ConcatNodeKind};
  auto config = configOf(quantNet.profile());
  config.precision = precision;
  ASSERT_FALSE(ERR_TO_BOOL(quantizeFunction(quantNet.F, config, B)));
  float result[2][12];
  MixedNet *nets[2] = {&floatNet, &quantNet};
  for (int n = 0; n < 2; ++n) {
    PlaceholderBindings bindings;
    for (Placeholder *PH : nets[n]->mod.getPlaceholders()) {
      bindings.allocate(PH);
    }
    auto inH = bindings.get(nets[n]->in)->getHandle<float>();
    for (size_t i = 0; i < 6; ++i) {
      // The inputs run from -1 to 2/3 and lie inside the recorded [-1, 1]. The FullyConnected then
      // gives 0.5 * -2 + 0.1 = -0.9 for the first row and 0.5 * 1 + 0.1 = 0.6 for the second, well
      // within its [-2, 2], so no value saturates and only rounding is measured.
      inH.raw(i) = float(i) / 3.0f - 1.0f;
    }
    bindings.get(nets[n]->sel)->zero();
    run(nets[n]->F, bindings);
    auto outH = bindings.get(nets[n]->save->getPlaceholder())->getHandle<float>();
    for (size_t i = 0; i < 12; ++i) {
      result[n][i] = outH.raw(i);
    }
  }
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_NEAR(result[0][i], result[1][i], tolerance) << i;
  }
}

TEST(QuantizationFunction, QuantizedNumbersMatchFloatOnTheInterpreter) {
  // int8 within 0.05 of the float outputs. (The int16 copy quantizes Add
  // and Relu, which the interpreter runs in i8 only.)
  Runner run = runOnInterpreter;
  checkQuantizedAgainstFloat(run, ElemKind::Int8QTy, 0.05f);
}

//===----------------------------------------------------------------------===//
// Scales of a profile
//===----------------------------------------------------------------------===//

/// The network of the scale checks: in -> FullyConnected -> Relu, times k,
/// over k, saved; every product and quotient that quantized kernels form.
/// The Relu may take its input in its own scale and hand the FullyConnected
/// its result's: the two share their scales.
struct ScaleNet {
  Module mod;
  Function *F = mod.createFunction("scales");
  ScaleNet() {
    Placeholder *in =
        mod.createPlaceholder(ElemKind::FloatTy, {2, 3}, "in", false);
    Placeholder *k = mod.createPlaceholder(ElemKind::FloatTy, {2, 4}, "k", false);
    Constant *W = mod.createConstant(ElemKind::FloatTy, {3, 4}, "weights");
    Constant *B = mod.createConstant(ElemKind::FloatTy, {4}, "bias");
    W->getPayloadMutable().getHandle<float>().clear(0.25f);
    B->getPayloadMutable().getHandle<float>().clear(0.5f);
    auto *fc = F->createFullyConnected("fc", in, W, B);
    auto *relu = F->createRELU("relu", fc);
    auto *mul = F->createMul("mul", relu, k);
    auto *div = F->createDiv("div", mul, k);
    F->createSave("save", div);
  }
  /// An ordinary profile, with \p changes replacing the records of their
  /// names or, named nowhere, added.
  static std::vector<NodeProfilingInfo>
  profile(const std::vector<NodeProfilingInfo> &changes = {}) {
    // The last ranges follow from the ones before: 4 * 2 = 8 bounds the product, and 8 / 0.5 = 16
    // the quotient. `k` stays away from 0, so the quotient is bounded at all.
    std::vector<NodeProfilingInfo> infos = {
        {"in:0", {-1, 2}},   {"weights:0", {-0.5f, 0.5f}},
        {"bias:0", {-0.2f, 0.6f}}, {"fc:0", {-3, 5}},
        {"relu:0", {0, 4}},  {"k:0", {0.5f, 2}},
        {"mul:0", {0, 8}},   {"div:0", {0, 16}}};
    for (const NodeProfilingInfo &c : changes) {
      // Replacing a record where it stands keeps the order and avoids a second record of the same
      // name, of which only the first would count. An unknown name is appended, which is how the
      // gone:0 case gets a record that fits no value.
      auto it = std::find_if(infos.begin(), infos.end(), [&](const auto &i) {
        return i.nodeOutputName == c.nodeOutputName;
      });
      if (it == infos.end()) {
        infos.push_back(c);
      } else {
        *it = c;
      }
    }
    return infos;
  }
  /// Every record of the profile with the range [\p min, \p max].
  static std::vector<NodeProfilingInfo> every(float min, float max) {
    // Starts from the ordinary profile for its names, so each value of the network keeps a record
    // and only the ranges change.
    std::vector<NodeProfilingInfo> infos = profile();
    for (NodeProfilingInfo &info : infos) {
      info.tensorProfilingParams = {min, max};
    }
    return infos;
  }
};

/// The message of \p err alone, or "success".
std::string messageText(Error err) {
  // A fixed word for success lets a test compare texts in both directions, and an unexpected
  // refusal then prints its own message in the failure.
  if (!err) {
    return "success";
  }
  return takeErrorValue(std::move(err))->getMessage();
}

struct ScaleCase {
  const char *why;
  std::vector<NodeProfilingInfo> infos;
  /// The whole message, "%s" standing for the profile file; empty when the
  /// profile is accepted.
  const char *message;
  // Cases that stop at the message run with these defaults. The messages mention the bias kind
  // only in the case that sets it to i8.
  ElemKind precision = ElemKind::Int8QTy;
  Schema schema = Asymmetric;
  ElemKind precisionBias = ElemKind::Int32QTy;
};

// A case with the Relu shows why shared scales matter. 3.92e15 squared is 1.5e31; over the
// FullyConnected's own step of 1 / 255 it is about 3.9e33 and fits a float, but over the Relu's
// 3.92e-9 it is 3.9e39 and does not. The check has to consider both, since the optimizer may swap
// them.
TEST(QuantizationProfileScales, RefusesWhatTheQuantizerCannotCompute) {
  // The precision decides some cases. [0, 1e-34] over 65535 steps gives 1.5e-39, whose reciprocal
  // of 6.6e38 exceeds the largest float, 3.4e38; over 255 steps it gives 3.9e-37 and passes. A
  // maximum of 3e-34 in i16 gives about 4.6e-39, a subnormal whose reciprocal of 2.2e38 still
  // fits.
  const ElemKind i8 = ElemKind::Int8QTy, i16 = ElemKind::Int16QTy;
  // Scales may be usable alone and fail together. [-1e38, 1e38] gives 2e38 / 255 = 7.84e35, a fine
  // float, but its square is infinite. [1e38, 1e38] is widened to [0, 1e38] first, hence 3.92e35.
  // At the other end, 3.92e-33 squared is far below the least subnormal and becomes 0.
  const ScaleCase cases[] = {
      {"an ordinary profile", ScaleNet::profile(), ""},
      {"all zeros: the quantizer's fixed scale", ScaleNet::every(0, 0), ""},
      {"every range [-1e38, 1e38]", ScaleNet::every(-1e38f, 1e38f),
       "Bad profile for node fc in '%s': the scale 7.84314e+35 of its Input "
       "times the scale 7.84314e+35 of its Weights is inf, not a finite "
       "positive rescaling factor (i8, asymmetric schema)"},
      {"every range [1e38, 1e38]", ScaleNet::every(1e38f, 1e38f),
       "Bad profile for node fc in '%s': the scale 3.92157e+35 of its Input "
       "times the scale 3.92157e+35 of its Weights is inf, not a finite "
       "positive rescaling factor (i8, asymmetric schema)"},
      {"a product that underflows",
       ScaleNet::profile({{"in:0", {0, 1e-30f}}, {"weights:0", {0, 1e-30f}}}),
       "Bad profile for node fc in '%s': the scale 3.92157e-33 of its Input "
       "times the scale 3.92157e-33 of its Weights is 0, not a finite "
       "positive rescaling factor (i8, asymmetric schema)"},
      {"a product too fine for the result's scale",
       ScaleNet::profile({{"in:0", {0, 1e-18f}},
                          {"weights:0", {0, 1e-18f}},
                          {"fc:0", {0, 1e30f}}}),
       "Bad profile for node fc in '%s': the scale 3.92157e-21 of its Input "
       "times the scale 3.92157e-21 of its Weights, over the scale "
       "3.92157e+27 of its Result, is 0, not a finite positive rescaling "
       "factor (i8, asymmetric schema)"},
      {"a product too coarse for the Relu's scale, which the optimizer may "
       "give the FullyConnected's result",
       ScaleNet::profile({{"in:0", {0, 1e18f}},
                          {"weights:0", {0, 1e18f}},
                          {"fc:0", {0, 1}},
                          {"relu:0", {0, 1e-6f}}}),
       "Bad profile for node fc in '%s': the scale 3.92157e+15 of its Input "
       "times the scale 3.92157e+15 of its Weights, over the scale "
       "3.92157e-09 of its Result (that of relu:0), is inf, not a finite "
       "positive rescaling factor (i8, asymmetric schema)"},
      {"an i8 bias far coarser than its product",
       ScaleNet::profile({{"bias:0", {-1e38f, 1e38f}}}),
       "Bad profile for node fc in '%s': the scale 7.84314e+35 of its Bias "
       "over the scale 0.0117647 of its Input times the scale 0.00392157 of "
       "its Weights is inf, not a finite positive rescaling factor (i8, i8 "
       "biases, asymmetric schema)",
       i8, Asymmetric, i8},
      {"the same bias in i32", ScaleNet::profile({{"bias:0", {-1e38f, 1e38f}}}),
       ""},
      {"a Relu whose input and result scales lie too far apart",
       ScaleNet::profile({{"fc:0", {0, 1e-36f}}, {"relu:0", {0, 1e30f}}}),
       "Bad profile for node relu in '%s': the scale 3.92157e+27 of its Input "
       "(that of relu:0) over the scale 3.92157e-39 of its Result (that of "
       "fc:0) is inf, not a finite positive rescaling factor (i8, asymmetric "
       "schema)"},
      {"a Mul whose operands' product overflows",
       ScaleNet::profile({{"relu:0", {0, 1e30f}}, {"k:0", {0, 1e30f}}}),
       "Bad profile for node mul in '%s': the scale 3.92157e+27 of its LHS "
       "times the scale 3.92157e+27 of its RHS is inf, not a finite positive "
       "rescaling factor (i8, asymmetric schema)"},
      {"a Div over a product too fine",
       ScaleNet::profile({{"k:0", {0, 1e-19f}}, {"div:0", {0, 1e-19f}}}),
       "Bad profile for node div in '%s': the scale 0.0313726 of its LHS over "
       "the scale 3.92157e-22 of its RHS times the scale 3.92157e-22 of its "
       "Result is inf, not a finite positive rescaling factor (i8, "
       "asymmetric schema)"},
      {"a range whose mirror overflows",
       ScaleNet::profile({{"div:0", {-1, 3e38f}}}),
       "Bad profile for node div:0 in '%s': the range [-1, 3e+38] gives no "
       "usable quantization scale (i8, symmetric schema: scale 2.3622e+36)",
       i8, Symmetric},
      {"the same range, asymmetric", ScaleNet::profile({{"div:0", {-1, 3e38f}}}),
       ""},
      {"a range whose span overflows",
       ScaleNet::profile({{"div:0", {-3e38f, 3e38f}}}),
       "Bad profile for node div:0 in '%s': the range [-3e+38, 3e+38] gives "
       "no usable quantization scale (i8, asymmetric schema: scale "
       "2.35294e+36)"},
      {"a range too small for any scale",
       ScaleNet::profile({{"div:0", {0, 1e-44f}}}),
       "Bad profile for node div:0 in '%s': the range [0, 9.80909e-45] gives "
       "no usable quantization scale (i8, asymmetric schema: scale 0)"},
      {"a range whose i16 scale has no reciprocal",
       ScaleNet::profile({{"div:0", {0, 1e-34f}}}),
       "Bad profile for node div:0 in '%s': the range [0, 1e-34] gives no "
       "usable quantization scale (i16, asymmetric schema: scale "
       "1.5259e-39)",
       i16},
      {"the same range in i8", ScaleNet::profile({{"div:0", {0, 1e-34f}}}), ""},
      {"a tiny range with a subnormal i16 scale that has a reciprocal",
       ScaleNet::profile({{"relu:0", {5e-35f, 3e-34f}}}), "", i16},
      {"a record of a value the function lacks",
       ScaleNet::profile({{"gone:0", {0, 1e-44f}}}),
       "Bad profile for node gone:0 in '%s': the range [0, 9.80909e-45] "
       "gives no usable quantization scale (i8, asymmetric schema: scale "
       "0)"},
  };
  // The schema decides others. Symmetric mirrors [-1, 3e38] to [-3e38, 3e38], whose span of 6e38
  // is beyond a float even though the scale in the message, 6e38 / 254 = 2.3622e36, is not.
  // Asymmetric keeps the span at 3e38 and accepts the range.
  for (const ScaleCase &c : cases) {
    SCOPED_TRACE(c.why);
    ScaleNet net;
    auto config = configOf(c.infos);
    config.precision = c.precision;
    config.schema = c.schema;
    config.precisionBias = c.precisionBias;
    // Used only as text for the "%s" of the messages; the test creates no file of this name.
    config.profileFileName = "p.yaml";
    const std::string message = messageText(checkProfileScales(net.F, config));
    if (!*c.message) {
      EXPECT_EQ(message, "success");
      continue;
    }
    EXPECT_EQ(message, strFormat(c.message, "p.yaml"));
    // The quantizer refuses it before it rewrites anything.
    QuantBackend B;
    // All four kinds that the messages name are supported, so a refusal below comes from the
    // scales and not from the backend.
    B.quantized = {Kind::FullyConnectedNodeKind, Kind::ReluNodeKind,
                   Kind::MulNodeKind, Kind::DivNodeKind};
    const std::string before = net.F->toString();
    // The quantizer has to give the very message of the direct check, and the unchanged dump shows
    // that a caller whose profile is refused still holds its float network.
    EXPECT_EQ(messageText(quantizeFunction(net.F, config, B)), message);
    EXPECT_EQ(net.F->toString(), before);
  }
}

TEST(QuantizationProfileScales, OrdinaryProfilesPassEveryPrecisionAndSchema) {
  // Two profiles, two precisions, three bias kinds and four schemas make 48 combinations. The
  // all-zero profile goes through the quantizer's fixed scale, which must suit each of them as
  // well.
  for (const auto &infos : {ScaleNet::profile(), ScaleNet::every(0, 0)}) {
    for (ElemKind precision : {ElemKind::Int8QTy, ElemKind::Int16QTy}) {
      for (ElemKind bias :
           {ElemKind::Int8QTy, ElemKind::Int16QTy, ElemKind::Int32QTy}) {
        for (Schema schema : {Asymmetric, Symmetric, SymmetricWithUint8,
                              SymmetricWithPower2Scale}) {
          ScaleNet net;
          auto config = configOf(infos);
          config.precision = precision;
          config.precisionBias = bias;
          config.schema = schema;
          EXPECT_EQ(messageText(checkProfileScales(net.F, config)), "success")
              << Type::getElementName(precision).str() << " "
              << Type::getElementName(bias).str() << " " << int(schema);
        }
      }
    }
  }
  // Without a file, the message names none.
  ScaleNet net;
  EXPECT_EQ(messageText(checkProfileScales(
                net.F, configOf(ScaleNet::every(1e38f, 1e38f)))),
            "Bad profile for node fc: the scale 3.92157e+35 of its Input "
            "times the scale 3.92157e+35 of its Weights is inf, not a finite "
            "positive rescaling factor (i8, asymmetric schema)");
}

//===----------------------------------------------------------------------===//
// Lookup tables of single nodes
//===----------------------------------------------------------------------===//

TEST(QuantizationLookupTable, RefusesWideInputs) {
  Module mod;
  Function *F = mod.createFunction("lut");
  Placeholder *in =
      mod.createPlaceholder(ElemKind::Int32QTy, {4}, 0.1f, 0, "in", false);
  auto *S = F->createSigmoid("sig", mod.uniqueType(ElemKind::Int32QTy, {4}, 0.01f, 0), in);
  // A table needs one entry for each code of its input. An Int32 input has 2^32 codes, so the call
  // returns an error and no table.
  auto r = replaceQuantizedSigmoidWithLookupTable(*F, *S, Asymmetric);
  ASSERT_FALSE(bool(r));
  EXPECT_NE(ERR_TO_STRING(r.takeError()).find("2^32"), std::string::npos);

  Placeholder *in8 =
      mod.createPlaceholder(ElemKind::Int8QTy, {4}, 0.1f, 3, "in8", false);
  auto *L = F->createLog("log", in8, mod.uniqueType(ElemKind::Int8QTy, {4}, 0.05f, 0));
  // The Save gives the Log a reader. Only then does the check that the Log has no users left prove
  // that the table has taken its place.
  F->createSave("s", L);
  auto table = replaceQuantizedLogWithLookupTable(*F, *L, Asymmetric);
  ASSERT_TRUE(bool(table));
  EXPECT_EQ((*table)->getKind(), Kind::IntLookupTableNodeKind);
  EXPECT_TRUE((*table)->getName().startswith("log")) << (*table)->getName().str();
  EXPECT_FALSE(L->hasUsers());
}

// A quantized Sigmoid or Tanh becomes one table from the input's codes to
// the result's, so that every code is the exact value rounded once: tables
// over fixed ranges between two rescales rounded the argument and the
// value onto grids of their own first, two steps off at some codes.
TEST(QuantizationLookupTable, SigmoidAndTanhRoundOnce) {
  struct Case {
    const char *what;
    bool sigmoid;
    float inScale;
    int32_t inOffset;
    // The result grids fill the int8 codes. With 1/256 and -128, a sigmoid of 0 maps to -128, 0.5
    // to 0 and values near 1 to 127. With 1/128 and 0, tanh covers -128 to 127, and a value that
    // rounds to 128 is clamped.
    float outScale;
    int32_t outOffset;
  } cases[] = {
      {"sigmoid onto 1/256", true, 0.05f, 0, 1.0f / 256, -128},
      {"sigmoid of a wide input", true, 0.1f, -20, 1.0f / 256, -128},
      {"tanh onto 1/128", false, 0.03f, 5, 1.0f / 128, 0},
      {"tanh of a narrow input", false, 0.01f, 0, 1.0f / 128, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Module mod;
    Function *F = mod.createFunction("lut");
    Placeholder *in = mod.createPlaceholder(ElemKind::Int8QTy, {256},
                                            c.inScale, c.inOffset, "in", false);
    TypeRef outTy =
        mod.uniqueType(ElemKind::Int8QTy, {256}, c.outScale, c.outOffset);
    // The casts are needed because both branches of ?: must have one type, and the two creators
    // return pointers to different node classes.
    Node *N = c.sigmoid ? static_cast<Node *>(F->createSigmoid("f", outTy, in))
                        : static_cast<Node *>(F->createTanh("f", outTy, in));
    auto *save = F->createSave("s", N->getNthResult(0));
    auto table =
        c.sigmoid
            ? replaceQuantizedSigmoidWithLookupTable(
                  *F, *llvm::cast<SigmoidNode>(N), Asymmetric)
            : replaceQuantizedTanhWithLookupTable(*F, *llvm::cast<TanhNode>(N),
                                                  Asymmetric);
    ASSERT_TRUE(bool(table)) << ERR_TO_STRING(table.takeError());
    auto *lut = llvm::dyn_cast<IntLookupTableNode>(*table);
    ASSERT_TRUE(lut);
    EXPECT_EQ(save->getInput().getNode(), lut);
    // The table reads the placeholder itself. A rescale in between would round the argument a
    // second time, which is what this test rules out.
    EXPECT_EQ(lut->getInput().getNode(), in);
    auto mapping =
        llvm::cast<Constant>(lut->getMapping().getNode())->getPayload()
            .getHandle<int8_t>();
    int worst = 0;
    // Entry 0 belongs to code -128, hence the shift by 128. In the first case code 20 stands for x
    // = 1, whose sigmoid is 0.7311; times 256 less 128 gives 59.15, so entry 148 should hold 59.
    for (int q = -128; q < 128; ++q) {
      const double x = double(c.inScale) * (q - c.inOffset);
      const double y = c.sigmoid ? 1 / (1 + std::exp(-x)) : std::tanh(x);
      // Rounding comes before clamping. In the third case the top code 127 stands for x = 3.66,
      // and tanh times 128 is 127.83; that rounds to 128, which int8 cannot hold, and is clamped
      // to 127.
      const double code = std::min(
          127.0, std::max(-128.0, std::nearbyint(y / c.outScale + c.outOffset)));
      worst = std::max(worst,
                       int(std::abs(mapping.raw(size_t(q + 128)) - code)));
    }
    // The float accumulation of the table's arguments may move a value
    // that lies within an ulp of a half onto the other code.
    EXPECT_LE(worst, 1);
  }
}

} // namespace
