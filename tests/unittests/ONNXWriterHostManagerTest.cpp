// A partitioned network that the host manager serializes while adding it
// reads back with its partitions, devices, backend options and metadata.

#include "ONNXWriterTestSupport.h"

#include "tarq/Graph/PrePartitionedConfig.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Runtime/HostManager/HostManager.h"

#include "google/protobuf/text_format.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

using namespace tarq;
using namespace tarq::runtime;
using namespace tarq::writer_test;

namespace {

/// A network of two partitions on two interpreter devices: p0 computes the
/// Relu of "in" into "mid", p1 the Tanh of "mid" into "out".
struct PartitionedNetwork {
  // Moving this pointer into a host leaves the module at the same address, so the function
  // pointers in PPC still point into it after the move; M itself is null from then on.
  std::unique_ptr<Module> M = std::make_unique<Module>();
  PrePartitionedConfig PPC;
  Function *p0, *p1;

  PartitionedNetwork() {
    Placeholder *in =
        M->createPlaceholder(ElemKind::FloatTy, {4}, "in", false);
    Placeholder *mid =
        M->createPlaceholder(ElemKind::FloatTy, {4}, "mid", false);
    Placeholder *out =
        M->createPlaceholder(ElemKind::FloatTy, {4}, "out", false);
    p0 = M->createFunction("p0");
    // The placeholder mid is the only link between the two functions: this save writes it and the
    // Tanh of p1 reads it.
    p0->createSave("s0", p0->createRelu("relu", in), mid);
    p1 = M->createFunction("p1");
    p1->createSave("s1", p1->createTanh("tanh", mid), out);
    PPC.funcName = "net";
    // The lists from here on run in parallel: entry 0 describes p0 and entry 1 describes p1 in
    // each of them.
    PPC.funcs = {p0, p1};
    PPC.logicalIDs = {{0}, {1}};
    PPC.backendNames = {"Interpreter", "Interpreter"};
    BackendHints hints;
    hints.executionUnits = 2;
    // Only p0 gets a hint and options of its own, so a reader that attached them to the wrong
    // partition would be noticed.
    PPC.backendHints = {hints, BackendHints()};
    PPC.backendSpecificOpts = {{{"opt", "1"}, {"another", "x"}}, {}};
    PPC.replicationCounts = {1, 1};
  }
};

std::unique_ptr<HostManager> interpreterHost(unsigned devices) {
  std::vector<std::unique_ptr<DeviceConfig>> configs;
  for (unsigned i = 0; i < devices; ++i) {
    configs.push_back(std::make_unique<DeviceConfig>("Interpreter"));
  }
  auto host = std::make_unique<HostManager>();
  EXIT_ON_ERR(host->init(std::move(configs)));
  return host;
}

// Parses the text form of the model and collects its metadata by key. The checks are EXPECTs, so a
// text that does not parse marks the test as failed but still returns a map. Callers look keys up
// with operator[], where an absent key reads as an empty string and fails the comparison.
std::map<std::string, std::string> metadataOf(const std::string &text) {
  onnx::ModelProto model;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &model));
  EXPECT_EQ(model.producer_name(), "TarqONNXModelWriter");
  EXPECT_EQ(model.ir_version(), 7);
  std::map<std::string, std::string> props;
  for (const auto &p : model.metadata_props()) {
    props[p.key()] = p.value();
  }
  return props;
}

/// The partitions that \p text describes, read back into a new module.
struct ReadBack {
  std::unique_ptr<Module> M = std::make_unique<Module>();
  PrePartitionedConfig PPC;
  Error err = Error::empty();
  explicit ReadBack(const std::string &text) {
    // The loader lives only inside this constructor; what it leaves behind is the module, the
    // filled PPC and err. Check err before using the other two.
    ONNXModelLoader loader("net.onnxtxt", {}, {}, *M, "net", &PPC, &err,
                           false, nullptr, false, true, nullptr, &text);
  }
};

TEST(HostManagerSerialization, PartitionsReadBack) {
  PartitionedNetwork net;
  auto host = interpreterHost(2);
  CompilationContext cctx;
  cctx.prePartitionedConfig = &net.PPC;
  cctx.serializeCompiledDAG = true;
  // Asks for the text in cctx.serializedDAGString; the other test leaves this unset and reads a
  // file instead.
  cctx.returnSerializedDAGString = true;
  const std::unordered_map<std::string, TensorQuantizationParams> offsets = {
      {"in", {0.5f, 7}}};
  // The context keeps only a pointer, so the map must outlive addNetwork.
  cctx.precisionConfiguration.originNameToTQPMap = &offsets;
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net.M), cctx)));
  ASSERT_NE(cctx.serializedDAGString, nullptr);
  const std::string &text = *cctx.serializedDAGString;

  // The metadata: the loader's offsets, then the partitions, each after the
  // partitions it feeds.
  auto props = metadataOf(text);
  // The entry for "in" with scale 0.5 and offset 7 appears as the name and the offset 7; the scale
  // is not part of it.
  EXPECT_EQ(props["originNameToUniqueOffsetMapping"], "in@7@@");
  EXPECT_EQ(props["numPartitions"], "2");
  EXPECT_EQ(props["partition_0_name"], "p1");
  EXPECT_EQ(props["partition_1_name"], "p0");
  EXPECT_EQ(props["partition_1_backendName"], "Interpreter");
  // The value 2 was set at index 0 of net.PPC; it is found under index 1 because p1 now comes
  // first.
  EXPECT_EQ(props["partition_1_BackendHint_executionUnits"], "2");

  ReadBack back(text);
  ASSERT_FALSE(bool(back.err)) << errorText(std::move(back.err));
  ASSERT_EQ(back.PPC.funcs.size(), 2u);
  EXPECT_EQ(back.PPC.funcs[0]->getName(), "p1");
  EXPECT_EQ(back.PPC.funcs[1]->getName(), "p0");
  // The device IDs follow their partitions into the new order: p1 keeps 1 and p0 keeps 0.
  EXPECT_EQ(back.PPC.logicalIDs,
            (std::vector<std::vector<uint64_t>>{{1}, {0}}));
  EXPECT_EQ(back.PPC.backendNames,
            (std::vector<std::string>{"Interpreter", "Interpreter"}));
  EXPECT_EQ(back.PPC.backendSpecificOpts[1],
            (std::map<std::string, std::string>{{"another", "x"},
                                                {"opt", "1"}}));
  EXPECT_TRUE(back.PPC.backendSpecificOpts[0].empty());
  EXPECT_EQ(back.PPC.backendHints[1].executionUnits, 2u);
  // Each partition holds its own compiled nodes again: the interpreter
  // computes the Relu, lowered to a Max with a splat of zero, as a clip.
  auto kinds = [](Function *F) {
    std::multiset<Kinded::Kind> found;
    for (const auto &N : F->getNodes()) {
      found.insert(N.getKind());
    }
    return found;
  };
  EXPECT_EQ(kinds(back.PPC.funcs[0]),
            (std::multiset<Kinded::Kind>{Kinded::Kind::TanhNodeKind,
                                         Kinded::Kind::SaveNodeKind}));
  EXPECT_EQ(kinds(back.PPC.funcs[1]),
            (std::multiset<Kinded::Kind>{Kinded::Kind::ClipNodeKind,
                                         Kinded::Kind::SaveNodeKind}));

  // The network read back runs again, partitions and all.
  Placeholder *in = back.M->getPlaceholderByNameSlow("in");
  Placeholder *out = back.M->getPlaceholderByNameSlow("out");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  auto again = interpreterHost(2);
  CompilationContext cctx2;
  cctx2.prePartitionedConfig = &back.PPC;
  ASSERT_FALSE(ERR_TO_BOOL(again->addNetwork(std::move(back.M), cctx2)));
  PlaceholderBindings bindings;
  const float inputs[] = {-1.0f, 0.5f, 2.0f, -3.0f};
  auto inHandle = bindings.allocate(in)->getHandle<float>();
  for (size_t i = 0; i < 4; ++i) {
    inHandle.raw(i) = inputs[i];
  }
  bindings.allocate(out);
  Error run = again->runNetworkBlocking("net", bindings);
  ASSERT_FALSE(bool(run)) << errorText(std::move(run));
  auto result = bindings.get(out)->getHandle<float>();
  // The Relu turns -1 and -3 into 0, whose tanh is 0, while 0.5 and 2 pass through unchanged and
  // reach the Tanh as they are.
  const float expected[] = {0.0f, std::tanh(0.5f), std::tanh(2.0f),
                            0.0f};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(result.raw(i), expected[i]);
  }
}

TEST(HostManagerSerialization, WritesToTheFileTheEnvironmentNames) {
  llvm::SmallString<128> path;
  // This already creates an empty file, so its existence later proves nothing; reading two
  // partitions back from it does.
  ASSERT_FALSE(llvm::sys::fs::createTemporaryFile("dag", "onnxtxt", path));
  ASSERT_EQ(setenv("TARQ_DAG_SERIALIZATION_LOC", path.c_str(), 1), 0);
  PartitionedNetwork net;
  auto host = interpreterHost(2);
  CompilationContext cctx;
  cctx.prePartitionedConfig = &net.PPC;
  cctx.serializeCompiledDAG = true;
  Error err = host->addNetwork(std::move(net.M), cctx);
  // Cleared before the result is checked, because a failing ASSERT returns at once and would leave
  // the variable set for later tests in this process.
  unsetenv("TARQ_DAG_SERIALIZATION_LOC");
  ASSERT_FALSE(bool(err)) << errorText(std::move(err));
  auto file = llvm::MemoryBuffer::getFile(path);
  ASSERT_TRUE(bool(file));
  // The temporary string lasts until the constructor returns, which is as long as the loader needs
  // it.
  ReadBack back((*file)->getBuffer().str());
  EXPECT_FALSE(bool(back.err)) << errorText(std::move(back.err));
  EXPECT_EQ(back.PPC.funcs.size(), 2u);
  llvm::sys::fs::remove(path);
}

} // namespace
