/*
 * Checks how partitions are placed on devices, loaded, named and evicted, and how the runtime
 * picks a device and a replica for a run. The first tests work on bare nodes, name text and a
 * barrier. The later ones build a flat graph of partitions by hand, provision it onto two test
 * devices, and compare the devices recorded in the nodes with the function names the devices hold.
 * Refused plans must leave both devices empty and the name free for a second attempt.
 */
#include "RuntimeTestNetworks.h"

#include "tarq/Runtime/Executor/ThreadPoolExecutor.h"
#include "tarq/Runtime/Provisioner/Provisioner.h"

#include "gtest/gtest.h"

#include <chrono>
#include <future>
#include <thread>

using namespace tarq;
using namespace tarq::runtime;
using namespace tarq::testing;

TEST(RuntimeTypes, LeastLoadedThenMostRecentDeviceIsChosen) {
  using Clock = std::chrono::steady_clock;
  // Ages are all subtracted from this one reading of the clock, so equal ages give exactly equal
  // times. Separate readings could break the tie that the last case needs.
  const Clock::time_point t0 = Clock::now();
  struct Device {
    DeviceIDTy id;
    uint32_t useCount;
    int ageMs;
  };
  struct Case {
    std::vector<Device> devices;
    DeviceIDTy chosen;
  } cases[] = {
      // Idle devices: the one used last wins.
      {{{0, 0, 0}, {1, 0, 5}}, 0},
      {{{0, 0, 5}, {1, 0, 0}}, 1},
      // Load decides before time.
      {{{0, 1, 0}, {1, 0, 9}}, 1},
      // Equal load and time: the lower identifier.
      {{{3, 2, 1}, {4, 2, 1}}, 3},
  };
  for (const Case &c : cases) {
    DAGNode node;
    for (const Device &d : c.devices) {
      DeviceRuntimeInfo info;
      info.useCount = d.useCount;
      info.lastUseTime = t0 - std::chrono::milliseconds(d.ageMs);
      node.deviceRuntimeInfos[d.id] = info;
    }
    const DeviceIDTy chosen = node.getNextDevice();
    EXPECT_EQ(chosen, c.chosen);
    // Choosing a device also counts a use on it. With devices 3 and 4 at count 2, device 3 is
    // chosen and goes to 3. The index turns the identifier back into a position and relies on two
    // devices per case.
    EXPECT_EQ(node.deviceRuntimeInfos[chosen].useCount,
              c.devices[chosen == c.devices[0].id ? 0 : 1].useCount + 1);
  }
}

TEST(RuntimeTypes, ReplicaNamesTakeTurnsPerDevice) {
  DAGNode node;
  node.name = "p";
  node.replicationCount = 3;
  node.deviceRuntimeInfos[0] = DeviceRuntimeInfo();
  node.deviceRuntimeInfos[5] = DeviceRuntimeInfo();
  node.initAlternateState();
  std::vector<std::string> names;
  // Four calls with three replicas go once round and return to the plain name. Device 5 then
  // starts at the plain name as well, because its turn does not depend on device 0.
  for (int i = 0; i < 4; i++) {
    names.push_back(node.getNextName(0));
  }
  names.push_back(node.getNextName(5));
  EXPECT_EQ(names, (std::vector<std::string>{"p", "p_replicated1",
                                             "p_replicated2", "p", "p"}));
  // A node left at its default replica count gives its plain name on repeated calls, even without
  // the alternate state being set up or the device being listed.
  DAGNode single;
  single.name = "q";
  EXPECT_EQ(single.getNextName(1), "q");
  EXPECT_EQ(single.getNextName(1), "q");
}

// A name without an underscore comes back whole, and one ending in an underscore gives an empty
// text.
TEST(RuntimeTypes, NameHashIsTheTextAfterTheLastUnderscore) {
  struct Case {
    const char *name;
    const char *hash;
  } cases[] = {{"net_part_12", "12"}, {"plain", "plain"}, {"ends_", ""}};
  for (const Case &c : cases) {
    EXPECT_EQ(getNameHash(c.name), c.hash) << c.name;
  }
}

TEST(RuntimeTypes, InflightBarrierWaitsForTheLastExecution) {
  InflightBarrier barrier;
  // With nothing in flight the wait returns at once; otherwise the test would hang here.
  barrier.wait();
  barrier.increment(2);
  std::atomic<bool> released{false};
  std::thread waiter([&] {
    barrier.wait();
    released = true;
  });
  barrier.decrement(1);
  EXPECT_EQ(barrier.count(), 1u);
  // Holds however far the waiter has got: one execution is still in flight, so it is either not
  // yet waiting or blocked.
  EXPECT_FALSE(released);
  barrier.decrement(1);
  // Joining first makes sure that the flag has been written before it is read.
  waiter.join();
  EXPECT_TRUE(released);
}

namespace {

/// Two test devices of 1000 bytes and a module of functions p0 .. p3 that
/// each save in + 1, the 1 a constant of 16 bytes.
class ProvisionerTest : public ::testing::Test {
protected:
  void SetUp() override {
    TestBackendControl::reset();
    for (auto &config : testDeviceConfigs(2, 1000)) {
      // The size is read before the new entry is added, so the devices get the identifiers 0 and
      // 1.
      devices_[devices_.size()] = DeviceManager::createDeviceManager(*config);
    }
    for (int i = 0; i < 4; i++) {
      const std::string name = "p" + std::to_string(i);
      Function *F = mod_.createFunction(name);
      // The placeholder's name is built from the function's name, which lets a test look up a
      // partition's input symbol from the node's name alone.
      auto *in = mod_.createPlaceholder(ElemKind::FloatTy, {4}, name + "_in",
                                        false);
      auto *c = mod_.createConstant(ElemKind::FloatTy, {4}, name + "_c");
      fillFloats(c->getPayloadMutable(), 1, 0);
      F->createSave(name + "_out", F->createAdd("add", in, c));
    }
    provisioner_ = std::make_unique<Provisioner>(devices_);
  }
  void TearDown() override {
    // The provisioner goes first, while the devices it was built on are still running.
    provisioner_.reset();
    for (auto &entry : devices_) {
      ERR_TO_VOID(entry.second->stop(true));
    }
  }

  // One partition of a plan. The logical devices are numbers within the plan, not device
  // identifiers, so 2 is valid with only two devices. Name and backend are borrowed pointers,
  // whose text must live at least until the graph is built.
  struct Part {
    const char *name;
    std::vector<DeviceIDTy> logical;
    uint64_t size;
    const char *backend = "Test";
    uint32_t replicas = 1;
  };

  // Builds one graph in which every partition is a direct child of the root, with no edges between
  // partitions.
  static DAGListTy dagOf(const std::vector<Part> &parts) {
    DAG dag;
    dag.root = std::make_unique<DAGNode>();
    dag.root->name = "net";
    for (const Part &part : parts) {
      auto node = std::make_unique<DAGNode>();
      node->name = part.name;
      node->backendName = part.backend;
      node->logicalDevices = part.logical;
      node->size = part.size;
      node->replicationCount = part.replicas;
      node->parents.push_back(dag.root.get());
      // The raw pointer must be taken before the move in the next step, which leaves the local
      // pointer null. The node itself stays at the same address, now owned by the graph's node
      // list.
      dag.root->children.push_back(node.get());
      dag.nodes.push_back(std::move(node));
    }
    DAGListTy list;
    list.push_back(std::move(dag));
    return list;
  }

  std::vector<std::string> held(DeviceIDTy device) {
    // The cast is unchecked and relies on the fixture creating test devices only.
    return static_cast<TestDeviceManager &>(*devices_[device]).functionNames();
  }

  static std::vector<DeviceIDTy> devicesOf(const DAGNode &node) {
    std::vector<DeviceIDTy> ids;
    for (const auto &entry : node.deviceRuntimeInfos) {
      ids.push_back(entry.first);
    }
    return ids;
  }

  Module mod_;
  DeviceManagerMapTy devices_;
  std::unique_ptr<Provisioner> provisioner_;
};

} // namespace

TEST_F(ProvisionerTest, LogicalDevicesTakeDevicesInTurn) {
  DAGListTy dags = dagOf({{"p0", {0}, 100}, {"p1", {1}, 100}, {"p2", {2}, 100}});
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(provisioner_->provision(dags, mod_, cctx)));
  EXPECT_EQ(devicesOf(*dags[0].nodes[0]), std::vector<DeviceIDTy>{0});
  EXPECT_EQ(devicesOf(*dags[0].nodes[1]), std::vector<DeviceIDTy>{1});
  // Back to the device with the most memory left: both have 900.
  EXPECT_EQ(devicesOf(*dags[0].nodes[2]).size(), 1u);
  // Where p2 lands is left open by the tie, so the functions are counted over both devices.
  EXPECT_EQ(held(0).size() + held(1).size(), 3u);
  for (auto &node : dags[0].nodes) {
    ASSERT_TRUE(node->runtimeBundle);
    EXPECT_TRUE(node->runtimeBundle->findSymbol(node->name + "_in"));
  }
}

TEST_F(ProvisionerTest, PartitionOnTwoLogicalDevicesIsLoadedOnBoth) {
  DAGListTy dags = dagOf({{"p0", {0, 1}, 100}});
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(provisioner_->provision(dags, mod_, cctx)));
  EXPECT_EQ(devicesOf(*dags[0].nodes[0]), (std::vector<DeviceIDTy>{0, 1}));
  EXPECT_EQ(held(0), std::vector<std::string>{"p0"});
  EXPECT_EQ(held(1), std::vector<std::string>{"p0"});
}

TEST_F(ProvisionerTest, ReplicasAreLoadedUnderTheirNames) {
  DAGListTy dags = dagOf({{"p0", {0}, 100, "Test", 3}});
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(provisioner_->provision(dags, mod_, cctx)));
  EXPECT_EQ(held(0), (std::vector<std::string>{"p0", "p0_replicated1",
                                               "p0_replicated2"}));
  // The count covers the replicas: given only the plain name and 3, the eviction also removes
  // p0_replicated1 and p0_replicated2.
  EXPECT_FALSE(ERR_TO_BOOL(provisioner_->evictFunction("p0", devices_[0].get(), 3)));
  EXPECT_TRUE(held(0).empty());
}

struct ProvisionFailure {
  const char *what;
  // Each row is one partition as text: name, size, backend, then one or more logical devices.
  std::vector<std::vector<std::string>> parts;
  ErrorValue::ErrorCode code;
  const char *message;
};

class ProvisionerFailures
    : public ProvisionerTest,
      public ::testing::WithParamInterface<ProvisionFailure> {};

TEST_P(ProvisionerFailures, RefuseAndLeaveNothingBehind) {
  const ProvisionFailure &c = GetParam();
  std::vector<Part> parts;
  // The partitions built below point into these strings, so this copy has to stay unchanged while
  // they are in use.
  std::vector<std::vector<std::string>> texts = c.parts;
  for (const auto &text : texts) {
    Part part{nullptr, {}, 0};
    part.name = text[0].c_str();
    part.size = std::stoull(text[1]);
    for (size_t i = 3; i < text.size(); i++) {
      part.logical.push_back(std::stoull(text[i]));
    }
    part.backend = text[2].c_str();
    parts.push_back(part);
  }
  DAGListTy dags = dagOf(parts);
  CompilationContext cctx;
  Error err = provisioner_->provision(dags, mod_, cctx);
  // The code is read first because the next check moves the error away.
  EXPECT_EQ(codeOf(err), c.code) << c.what;
  EXPECT_EQ(messageOf(std::move(err)), c.message) << c.what;
  EXPECT_TRUE(held(0).empty()) << c.what;
  EXPECT_TRUE(held(1).empty()) << c.what;
  // No name stays claimed.
  DAGListTy retry = dagOf({{"p0", {0}, 10}});
  // The rows all use p0, so a claim left over from the refused plan would make this plan fail as
  // busy.
  EXPECT_FALSE(ERR_TO_BOOL(provisioner_->provision(retry, mod_, cctx)))
      << c.what;
}

// In the third row the two partitions sit on different logical devices, so only the name clashes;
// the second finds it claimed by the first, and the plan gets the same error as a network still
// being provisioned. In the fourth, the trailing "0", "0" becomes the logical devices {0, 0}.
INSTANTIATE_TEST_SUITE_P(
    Plans, ProvisionerFailures,
    ::testing::Values(
        ProvisionFailure{"a logical device larger than every device",
                         {{"p0", "1500", "Test", "0"}},
                         ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY,
                         "Logical Device is too large to fit in available "
                         "device memory. Largest device memory: 1000, logic "
                         "device size: 1500"},
        ProvisionFailure{"a backend without devices",
                         {{"p0", "10", "TestAlt", "0"}},
                         ErrorValue::ErrorCode::RUNTIME_DEVICE_NOT_FOUND,
                         "Cannot add the network p0, as the requested "
                         "backend: TestAlt is unavailable."},
        ProvisionFailure{"a name listed twice",
                         {{"p0", "10", "Test", "0"}, {"p0", "10", "Test", "1"}},
                         ErrorValue::ErrorCode::RUNTIME_NET_BUSY,
                         "Cannot add the network p0, as it is currently being "
                         "provisioned."},
        ProvisionFailure{"a logical device listed twice",
                         {{"p0", "10", "Test", "0", "0"}},
                         ErrorValue::ErrorCode::RUNTIME_ERROR,
                         "Partition p0 lists logical device 0 twice"}));

TEST_F(ProvisionerTest, DeviceRefusalEvictsWhatOtherDevicesReceived) {
  // Device 1 holds p1 already, so adding p1 there fails.
  DAGListTy first = dagOf({{"p1", {0}, 10}});
  {
    // A second provisioner over the same devices keeps its own record of names. The fixture's
    // provisioner therefore does not know that p1 is loaded, and the refusal comes from the device
    // itself.
    Provisioner other(devices_);
    // Limited to device 1, so that logical device 0 of the first plan has to land there.
    other.updateAvailableDevices({devices_[1].get()}, {1});
    CompilationContext cctx;
    ASSERT_FALSE(ERR_TO_BOOL(other.provision(first, mod_, cctx)));
    ASSERT_EQ(held(1), std::vector<std::string>{"p1"});
    DAGListTy dags = dagOf({{"p0", {0}, 100}, {"p1", {1}, 50}});
    Error err = provisioner_->provision(dags, mod_, cctx);
    EXPECT_EQ(messageOf(std::move(err)),
              "Failed to add network: already have a function called p1");
    // The load of p0 on device 0 has to be undone although only device 1 refused.
    EXPECT_TRUE(held(0).empty());
    // p1 is evicted through the provisioner that loaded it, before that one goes out of scope.
    EXPECT_FALSE(ERR_TO_BOOL(other.evictFunction("p1", devices_[1].get(), 1)));
  }
}

TEST_F(ProvisionerTest, RemovingAnUnknownFunctionSucceeds) {
  EXPECT_FALSE(ERR_TO_BOOL(provisioner_->removeFunction("never")));
  EXPECT_TRUE(provisioner_->getAllSerializedFunctionsMap()->empty());
  // Without a name the backend comes wrapped with a possible error, which is tested before use.
  // Asked by name, the call gives a plain pointer, null for an unknown backend.
  auto backend = provisioner_->getBackend();
  ASSERT_TRUE(bool(backend));
  EXPECT_EQ((*backend)->getBackendName(), "Test");
  EXPECT_EQ(provisioner_->getBackend("NoSuchBackend"), nullptr);
}
