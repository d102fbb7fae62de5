/*
 * Drives a host manager through its whole life: start devices, add a network, run it, remove it or
 * clear the host, and checks results, error codes and error texts at each stage. A test builds a
 * small graph, moves its module into the host and keeps raw pointers to the placeholders, with
 * which it binds inputs and reads outputs of later runs. The test backend's gate, execution log
 * and unsupported kinds, the pipeline hooks and the runtime flags are process-wide, so tests put
 * them back or rely on the fixture to do so. Tests about queuing close the gate before submitting
 * and open it before waiting for answers; the other order would hang. Tests that limit memory,
 * threads or processes do so in a child process, whose exit code carries the verdict.
 */
#include "AddressSpaceTestSupport.h"
#include "RuntimeFaultTestSupport.h"
#include "RuntimeTestNetworks.h"

#include "tarq/Graph/Nodes.h"
#include "tarq/Backends/Backends.h"
#include "tarq/Flags/Flags.h"
#include "tarq/Partitioner/PartitionerTypes.h"
#include "tarq/Partitioner/PipelineHooks.h"
#include "tarq/Runtime/DeferredWeightLoader.h"
#include "tarq/Runtime/HostManager/HostManager.h"

#include "llvm/Support/CommandLine.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"

#include "gtest/gtest.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <sys/resource.h>
#include <system_error>
#include <thread>

using namespace tarq;
using namespace tarq::runtime;
using namespace tarq::testing;
using namespace tarq::testing_support;

namespace {

class HostManagerTest : public ::testing::Test {
protected:
  // The backend controls and the hooks outlive a test, so both are put in a known state here.
  // Tests that replace the hooks need not restore them for the next test of this fixture, because
  // this runs first.
  void SetUp() override {
    TestBackendControl::reset();
    installNoOpPipeline();
  }
  void TearDown() override { TestBackendControl::reset(); }

  // Builds a host whose devices have already started. A failing init ends the process through
  // EXIT_ON_ERR instead of failing one test, so tests that expect an init error construct the
  // HostManager themselves. A memory of 0 is what the tests pass when the device size does not
  // matter; a test about splitting or statistics gives a byte count.
  static std::unique_ptr<HostManager>
  makeHost(unsigned devices, HostConfig config = HostConfig(),
           uint64_t memory = 0) {
    auto host = std::make_unique<HostManager>(config);
    EXIT_ON_ERR(host->init(testDeviceConfigs(devices, memory)));
    return host;
  }

  /// Runs \p network with an input from \p inputBase and waits.
  static std::pair<Error, std::vector<float>>
  runAndWait(HostManager &host, const AddNetwork &network, float inputBase) {
    // The blocking run takes the context by reference and hands it back in the same pointer, which
    // is why it can be read on the next lines. The output is read even when the run failed, so a
    // caller checks the Error before it trusts the values, and it must consume that Error in
    // either case.
    std::unique_ptr<ExecutionContext> ctx = network.context(inputBase);
    Error err = host.runNetworkBlocking(network.function->getName(), ctx);
    return {std::move(err), outputOf(*ctx, network.out)};
  }
};

/// Counts the counters and time series a host manager writes.
class RecordingExporter final : public StatsExporter {
public:
  // The registry holds a raw pointer to this object, so the exporter must outlive the hosts that
  // report to it and must not be copied or moved while registered. Declaring it before the host in
  // a test gives that order, since locals are destroyed in reverse.
  RecordingExporter() {
    StatsExporterRegistry::Stats()->registerStatsExporter(this);
  }
  // Revoking happens in the destructor body, while the mutex and the maps still exist; they are
  // destroyed after the body ends.
  ~RecordingExporter() override {
    StatsExporterRegistry::Stats()->revokeStatsExporter(this);
  }
  // The value is dropped and the point counted: two requests with any durations give a series
  // count of 2, so tests need not know how long a run took.
  void addTimeSeriesValue(llvm::StringRef key, double) override {
    std::lock_guard<std::mutex> lock(mutex_);
    series_[key.str()]++;
  }
  void incrementCounter(llvm::StringRef key, int64_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_[key.str()] += value;
  }
  // Overwrites, where incrementCounter adds. A key written both ways holds the last set value plus
  // the increments made after it.
  void setCounter(llvm::StringRef key, int64_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_[key.str()] = value;
  }
  // Returns -1 for a key that was not written, so an expected 0 also proves that the host reported
  // the counter, not merely that nothing happened.
  int64_t counter(const std::string &key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counters_.find(key);
    return it == counters_.end() ? -1 : it->second;
  }
  // Unlike counter(), an unknown key reads as 0, because operator[] inserts it. An expectation of
  // 0 here could therefore not tell a silent host from a misspelled key.
  int64_t series(const std::string &key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return series_[key];
  }

private:
  // Guards both maps, since the runtime may report from its own threads while a test reads.
  std::mutex mutex_;
  std::map<std::string, int64_t> counters_;
  std::map<std::string, int64_t> series_;
};

} // namespace

TEST_F(HostManagerTest, AddedNetworkRunsAndIsRemoved) {
  auto host = makeHost(1);
  AddNetwork net("net", 8, 10);
  CompilationContext cctx;
  // The module moves into the host, but net keeps raw pointers to the function and the
  // placeholders inside it. The tests go on using these to name the network and to bind tensors,
  // which works as long as the host keeps the module, that is, until the network is removed.
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net.module), cctx)));
  EXPECT_TRUE(host->networkAdded("net"));
  // The runtime compiles without the module's constants.
  EXPECT_FALSE(cctx.backendOptions.collectConstants);

  auto result = runAndWait(*host, net, 3);
  EXPECT_FALSE(ERR_TO_BOOL(std::move(result.first)));
  EXPECT_EQ(result.second, net.expected(3));

  EXPECT_FALSE(ERR_TO_BOOL(host->removeNetwork("net")));
  EXPECT_FALSE(host->networkAdded("net"));
  // Removing a name that was not added is a success, so removal can be repeated. Asking for the
  // graph of a missing network is an error instead, as the next lines check.
  EXPECT_FALSE(ERR_TO_BOOL(host->removeNetwork("never-added")));
  auto dag = host->getNetworkDAG("net");
  ASSERT_FALSE(bool(dag));
  EXPECT_EQ(messageOf(dag.takeError()), "Network not found.");
}

TEST_F(HostManagerTest, HostWithoutDevicesRefusesNetworks) {
  // No init call and so no devices: the add must come back with an error. codeOf leaves the Error
  // in place, and the ERR_TO_VOID at the end consumes it; where messageOf(std::move(err)) is used,
  // that call does so.
  HostManager host;
  AddNetwork net("net", 4, 0);
  CompilationContext cctx;
  Error err = host.addNetwork(std::move(net.module), cctx);
  EXPECT_EQ(codeOf(err), ErrorValue::ErrorCode::RUNTIME_ERROR);
  ERR_TO_VOID(std::move(err), false);
}

TEST_F(HostManagerTest, DevicesOfUnknownBackendsRefuseNetworksWithoutCrashing) {
  auto host = std::make_unique<HostManager>(HostConfig());
  // init accepts a backend name it cannot resolve, otherwise EXIT_ON_ERR would end the process
  // here. The unknown name surfaces at the add, and the check looks just for that name in the
  // message, so the wording around it may change.
  EXIT_ON_ERR(host->init(testDeviceConfigs(1, 0, "NoSuchBackend")));
  AddNetwork net("net", 4, 0);
  CompilationContext cctx;
  Error err = host->addNetwork(std::move(net.module), cctx);
  EXPECT_NE(messageOf(std::move(err)).find("NoSuchBackend"), std::string::npos);
}

/// A failed addition leaves the names free: the same name adds afterwards.
struct FailedAddCase {
  const char *what;
  // Makes the coming add fail, either through the context it is given or through process-wide
  // state such as the backend's unsupported kinds or a pipeline hook. The second sort is why the
  // test resets both before it adds again.
  std::function<void(CompilationContext &)> breakContext;
  // A part of the error text that must appear; the test searches for it rather than comparing the
  // whole message.
  const char *message;
};

class AddFailAdd : public HostManagerTest,
                   public ::testing::WithParamInterface<FailedAddCase> {};

// Adds the network "net" twice to one host: first under a condition that makes the add fail, then
// under normal conditions. The second add can succeed only if the failed one gave back the name,
// and the run after it shows that nothing of the first network is left in its place.
TEST_P(AddFailAdd, NamesAreFreeAgainAfterTheFailure) {
  const FailedAddCase &c = GetParam();
  auto host = makeHost(1);
  {
    AddNetwork net("net", 4, 0);
    CompilationContext cctx;
    c.breakContext(cctx);
    Error err = host->addNetwork(std::move(net.module), cctx);
    // Peeking does not consume the Error, so its message can still be taken on the next line. An
    // assertion is used because messageOf would have nothing to read if the add had succeeded.
    ASSERT_TRUE(err.peekErrorValue()) << c.what;
    EXPECT_NE(messageOf(std::move(err)).find(c.message), std::string::npos)
        << c.what;
    EXPECT_FALSE(host->networkAdded("net"));
  }
  // Undoes the cases that broke global state instead of the context. Without these two lines the
  // second add would fail for the same reason as the first, whatever became of the name.
  TestBackendControl::reset();
  installNoOpPipeline();
  // Uses another constant, 1 instead of 0, so that the result tells the new network from the
  // refused one.
  AddNetwork again("net", 4, 1);
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(again.module), cctx)))
      << c.what;
  auto result = runAndWait(*host, again, 0);
  EXPECT_EQ(result.second, again.expected(0));
  ERR_TO_VOID(std::move(result.first));
}

INSTANTIATE_TEST_SUITE_P(
    FailurePaths, AddFailAdd,
    ::testing::Values(
        FailedAddCase{"serialization into a string in zip form",
                      [](CompilationContext &cctx) {
                        // The three flags belong together: serialization has to be on, its target
                        // has to be a string, and the form has to be zip for this refusal to
                        // occur.
                        cctx.serializeCompiledDAG = true;
                        cctx.returnSerializedDAGString = true;
                        cctx.saveCompiledDAGInZipMode = true;
                      },
                      "write to string for zip mode not supported"},
        FailedAddCase{"unsupported node after the backend transforms",
                      [](CompilationContext &) {
                        // The expected text spells out the function, the node and its type, which
                        // come from AddNetwork("net", 4, 0) in the test body. Renaming the network
                        // or changing its size there changes "net_add" and "float<4>" here.
                        TestBackendControl::setUnsupportedKinds(
                            "Test", {Kinded::Kind::AddNodeKind});
                      },
                      "Unsupported node(s) found after "
                      "transformPostOptPipeline() Function net for backend "
                      "Test: Add node net_add of type float<4>"},
        FailedAddCase{"optimization before lowering",
                      [](CompilationContext &) {
                        // Replaces one hook in the process-wide set with a function that refuses.
                        // The test body's installNoOpPipeline takes it out again before the second
                        // add.
                        getPipelineHooks().optimizeFunctionBeforeLowering =
                            [](Function *, CompilationContext &) {
                              return MAKE_ERR("refused by the optimizer");
                            };
                      },
                      "refused by the optimizer"},
        FailedAddCase{"profiling without the CPU backend",
                      [](CompilationContext &cctx) {
                        cctx.precisionConfiguration.quantizationMode =
                            PrecisionConfiguration::QuantizationMode::Profile;
                      },
                      "CPU backend"},
        FailedAddCase{"a partition with no replica",
                      [](CompilationContext &cctx) {
                        cctx.replicationCount = 0;
                      },
                      "replication count of 0"},
        FailedAddCase{"no active request per instance",
                      [](CompilationContext &cctx) {
                        cctx.maxActiveRequestsPerInstance = 0;
                      },
                      "maxActiveRequestsPerInstance"}));

TEST_F(HostManagerTest, NetworksPassThroughTheCompilePipeline) {
  struct Case {
    const char *what;
    std::function<void(CompilationContext &)> set;
  } cases[] = {
      {"the pipeline itself", [](CompilationContext &) {}},
      {"constants hidden until after partitioning",
       [](CompilationContext &cctx) {
         cctx.optimizationOptions.delayAndRecordConstantModification = true;
       }},
  };
  for (const Case &c : cases) {
    // Replaces the hooks that SetUp installed by a default-constructed set, so that these adds go
    // through the pipeline named in the first case. It is done inside the loop, before the host is
    // built, so each case starts from the same hooks.
    getPipelineHooks() = PipelineHooks();
    auto host = makeHost(1);
    AddNetwork net("net", 8, 2);
    CompilationContext cctx;
    c.set(cctx);
    ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net.module), cctx)))
        << c.what;
    auto result = runAndWait(*host, net, 4);
    EXPECT_FALSE(ERR_TO_BOOL(std::move(result.first))) << c.what;
    EXPECT_EQ(result.second, net.expected(4)) << c.what;
  }
}

// One module brings two functions, and the second collides with a network already on the host. The
// add must fail as a whole: an add that kept the first name would leave "fresh" taken by a network
// that does not exist.
TEST_F(HostManagerTest, TakenNameFailsAndReleasesTheOtherNames) {
  auto host = makeHost(1);
  AddNetwork first("taken", 4, 0);
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(first.module), cctx)));

  auto module = std::make_unique<Module>();
  // "fresh" is created before "taken", so an add that takes the names in this order has already
  // claimed "fresh" when it meets the collision. That claim is what has to be released.
  for (const char *name : {"fresh", "taken"}) {
    Function *F = module->createFunction(name);
    auto *in = module->createPlaceholder(ElemKind::FloatTy, {4},
                                         std::string(name) + "_in", false);
    F->createSave(std::string(name) + "_out", F->createRelu("relu", in));
  }
  CompilationContext cctx2;
  Error err = host->addNetwork(std::move(module), cctx2);
  EXPECT_EQ(codeOf(err), ErrorValue::ErrorCode::RUNTIME_ERROR);
  EXPECT_EQ(messageOf(std::move(err)),
            "Failed to add network: already have a function called taken");

  // This add of the same name is the actual proof of the release; the error text above says only
  // that the module was refused.
  AddNetwork fresh("fresh", 4, 2);
  CompilationContext cctx3;
  EXPECT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(fresh.module), cctx3)));
  EXPECT_TRUE(host->networkAdded("fresh"));
}

// The same host serves the three steps, so its limit carries over from one to the next. Adding
// with 48 gives 48, adding with 10 lowers it to 10, and adding with 48 again leaves it at 10: the
// host follows the network that allows the fewest requests.
TEST_F(HostManagerTest, ActiveRequestLimitOnlyEverFalls) {
  auto host = makeHost(1);
  struct Step {
    uint32_t perInstance;
    bool saturate;
    uint64_t limit;
  } steps[] = {{48, true, 48}, {10, false, 10}, {48, false, 10}};
  int i = 0;
  for (const Step &step : steps) {
    // The counter gives the names net0, net1 and net2. The networks stay on the host together, so
    // they cannot share a name.
    AddNetwork net("net" + std::to_string(i++), 4, 0);
    CompilationContext cctx;
    cctx.maxActiveRequestsPerInstance = step.perInstance;
    cctx.saturateHost = step.saturate;
    ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net.module), cctx)));
    EXPECT_EQ(host->getHostConfig().maxActiveRequests, step.limit);
  }
}

TEST_F(HostManagerTest, RequestIdentifiersCountRefusedRequestsToo) {
  auto host = makeHost(1);
  AddNetwork net("net", 4, 0);
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net.module), cctx)));

  // The callback stores what it received and the test checks it after get(). The promise is a
  // local captured by reference, so the wait also keeps it alive until the callback has set it.
  std::promise<std::pair<RunIdentifierTy, std::string>> refused;
  RunIdentifierTy id = host->runNetwork(
      "nope", std::make_unique<ExecutionContext>(),
      [&](RunIdentifierTy runId, Error err,
          std::unique_ptr<ExecutionContext> ctx) {
        EXPECT_TRUE(ctx != nullptr);
        EXPECT_EQ(codeOf(err), ErrorValue::ErrorCode::RUNTIME_NET_NOT_FOUND);
        refused.set_value({runId, messageOf(std::move(err))});
      });
  auto answer = refused.get_future().get();
  // The refused request took identifier 0, and the run submitted next gets 1. The value returned
  // by runNetwork and the one passed to the callback must agree, since a caller matches its
  // answers by them.
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(answer.first, 0u);
  EXPECT_EQ(answer.second, "Function nope not found");

  std::promise<RunIdentifierTy> ran;
  id = host->runNetwork("net", net.context(0),
                        [&](RunIdentifierTy runId, Error err,
                            std::unique_ptr<ExecutionContext>) {
                          ERR_TO_VOID(std::move(err));
                          ran.set_value(runId);
                        });
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(ran.get_future().get(), 1u);
}

TEST_F(HostManagerTest, FullQueueRefusesAndStillCallsBack) {
  HostConfig config;
  config.maxActiveRequests = 1;
  config.maxQueueSize = 2;
  auto host = makeHost(1, config);
  AddNetwork net("net", 4, 0);
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net.module), cctx)));

  // Holds request 0 inside the backend while the others arrive. With the gate open, requests could
  // finish between submissions, the queue might not fill, and the fourth would be accepted.
  TestBackendControl::closeGate();
  std::mutex lock;
  std::map<RunIdentifierTy, std::vector<std::string>> answers;
  // One count per submitted request, the refused one included, since it calls back too. The
  // callback that brings it to zero fulfils the promise, so the promise is set exactly once; each
  // callback stores its answer before it counts down.
  std::atomic<int> pending{4};
  std::promise<void> allDone;
  for (int i = 0; i < 4; i++) {
    host->runNetwork("net", net.context(float(i)),
                     [&](RunIdentifierTy id, Error err,
                         std::unique_ptr<ExecutionContext> ctx) {
                       EXPECT_TRUE(ctx != nullptr);
                       {
                         std::lock_guard<std::mutex> guard(lock);
                         answers[id].push_back(
                             err ? messageOf(std::move(err)) : "ok");
                       }
                       if (--pending == 0) {
                         allDone.set_value();
                       }
                     });
  }
  {
    // One request runs, two wait, the fourth was refused at once.
    std::lock_guard<std::mutex> guard(lock);
    // The refusal has already been delivered here, without opening the gate, because runNetwork
    // calls back for a refused request before it returns. If this assertion fails, the gate is
    // still closed and the callbacks still point at this frame.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[3],
              std::vector<std::string>{
                  "The number of allowed queued requests has been exceeded. "
                  "queued requests: 2 allowed requests: 2"});
  }
  TestBackendControl::openGate();
  allDone.get_future().wait();
  // Read without the lock: the promise is set after the last callback stored its answer, so no
  // writer is left. The comparison with a one-element vector also catches a request that was
  // answered twice.
  for (RunIdentifierTy id : {0, 1, 2}) {
    EXPECT_EQ(answers[id], std::vector<std::string>{"ok"}) << id;
  }
}

TEST_F(HostManagerTest, QueuedRequestsRunByPriorityThenArrival) {
  HostConfig config;
  // With one active request, the order in which the runs complete is the order in which the queue
  // released them.
  config.maxActiveRequests = 1;
  auto host = makeHost(1, config);
  AddNetwork net("net", 4, 0);
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net.module), cctx)));

  TestBackendControl::closeGate();
  std::mutex lock;
  std::vector<RunIdentifierTy> order;
  std::atomic<int> pending{4};
  std::promise<void> allDone;
  auto record = [&](RunIdentifierTy id, Error err,
                    std::unique_ptr<ExecutionContext>) {
    ERR_TO_VOID(std::move(err));
    {
      std::lock_guard<std::mutex> guard(lock);
      order.push_back(id);
    }
    if (--pending == 0) {
      allDone.set_value();
    }
  };
  // Identifiers 0 to 3 get priorities 0, 5, 1 and 1. Request 0 finds the host idle and starts at
  // once; the others wait behind the closed gate. A smaller number goes first, so 2 and 3 precede
  // 1, and between the equal priorities the earlier arrival wins: 0, 2, 3, 1.
  for (uint64_t priority : {0, 5, 1, 1}) {
    host->runNetwork("net", net.context(0), record, priority);
  }
  TestBackendControl::openGate();
  allDone.get_future().wait();
  EXPECT_EQ(order, (std::vector<RunIdentifierTy>{0, 2, 3, 1}));
}

TEST_F(HostManagerTest, BusyNetworkIsNotRemoved) {
  auto host = makeHost(1);
  AddNetwork net("net", 4, 0);
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net.module), cctx)));

  // The closed gate keeps the run outstanding for as long as the test needs, so the removal surely
  // meets a busy network instead of racing with a short run.
  TestBackendControl::closeGate();
  std::promise<void> done;
  host->runNetwork("net", net.context(0),
                   [&](RunIdentifierTy, Error err,
                       std::unique_ptr<ExecutionContext>) {
                     ERR_TO_VOID(std::move(err));
                     done.set_value();
                   });
  Error busy = host->removeNetwork("net");
  EXPECT_EQ(codeOf(busy), ErrorValue::ErrorCode::RUNTIME_NET_BUSY);
  EXPECT_EQ(messageOf(std::move(busy)),
            "Cannot remove the network net, as there are still outstanding "
            "runs");
  // A refused removal must leave the network in place and usable, not half taken down.
  EXPECT_TRUE(host->networkAdded("net"));
  TestBackendControl::openGate();
  done.get_future().wait();
  // The count drops before the callback: removal works once it returned.
  EXPECT_FALSE(ERR_TO_BOOL(host->removeNetwork("net")));
}

TEST_F(HostManagerTest, ConcurrentRequestsToTwoNetworksOnThreeDevices) {
  auto host = makeHost(3);
  AddNetwork netA("netA", 16, 100);
  AddNetwork netB("netB", 16, -50);
  for (AddNetwork *net : {&netA, &netB}) {
    CompilationContext cctx;
    // Every device gets a copy of both networks.
    cctx.saturateHost = true;
    ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net->module), cctx)));
  }
  auto mapping = host->getDevicePartitionMapping("netA");
  // Three devices carry the identifiers 0, 1 and 2, and a saturated network lists them all.
  // Spreading the load below depends on this.
  EXPECT_EQ(mapping["netA"], (std::vector<DeviceIDTy>{0, 1, 2}));

  constexpr int threads = 8;
  constexpr int perThread = 6;
  std::mutex lock;
  std::map<RunIdentifierTy, int> answers;
  std::vector<std::string> failures;
  std::atomic<int> pending{threads * perThread};
  std::promise<void> allDone;
  auto submit = [&](int t) {
    for (int i = 0; i < perThread; i++) {
      // Alternates the networks within and across threads and gives each request its own input.
      // Request 3 of thread 2 goes to netA, as (2 + 3) % 2 is 1, with the base 2030. The term i *
      // 10 stays at 50 or less, so two threads do not meet at the same base.
      const AddNetwork &net = (t + i) % 2 ? netA : netB;
      const float inputBase = float(t * 1000 + i * 10);
      const std::vector<float> expected = net.expected(inputBase);
      Placeholder *out = net.out;
      // expected and out are captured by value, because they are locals of this loop and are gone
      // when the callback runs. What is captured by reference lives in the test body, which does
      // not leave before the last callback has counted down.
      host->runNetwork(
          net.function->getName(), net.context(inputBase),
          [&, expected, out](RunIdentifierTy id, Error err,
                             std::unique_ptr<ExecutionContext> ctx) {
            std::string failure;
            if (err) {
              failure = messageOf(std::move(err));
            } else if (outputOf(*ctx, out) != expected) {
              failure = "a request got another request's result";
            }
            {
              std::lock_guard<std::mutex> guard(lock);
              answers[id]++;
              if (!failure.empty()) {
                failures.push_back(failure);
              }
            }
            if (--pending == 0) {
              allDone.set_value();
            }
          });
    }
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back(submit, t);
  }
  // Joining shows only that the requests were submitted. Their answers come later from the
  // runtime, which is why the promise is awaited as well.
  for (auto &worker : workers) {
    worker.join();
  }
  allDone.get_future().wait();
  // The failure text is evaluated only when the expectation fails, and so only when the vector has
  // an element. Calling front() outside the macro would not be allowed on an empty vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
  // 8 threads with 6 requests each make 48 distinct keys, so no two requests shared an identifier.
  // The loop below adds that none was answered twice.
  ASSERT_EQ(answers.size(), size_t(threads * perThread));
  for (const auto &entry : answers) {
    EXPECT_EQ(entry.second, 1) << entry.first;
  }
  std::set<std::string> devicesUsed;
  for (const auto &execution : TestBackendControl::executions()) {
    devicesUsed.insert(execution.first);
  }
  // Asks for more than one device rather than all three, because how the load spreads depends on
  // timing.
  EXPECT_GT(devicesUsed.size(), 1u);
}

TEST_F(HostManagerTest, QueueDrainedAtShutdownIsRefusedWithoutDeepRecursion) {
  HostConfig config;
  config.maxActiveRequests = 1;
  // Far above the 20000 requests sent, so that none of them is refused for a full queue at
  // submission. The refusals counted below then come from the shutdown.
  config.maxQueueSize = 1000000;
  auto host = makeHost(1, config);
  AddNetwork net("net", 1, 0);
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net.module), cctx)));

  // Enough refusals that answering each inside the previous one's dispatch
  // would exhaust a thread's stack.
  constexpr int requests = 20000;
  TestBackendControl::closeGate();
  // One counter per identifier. The host is new, so identifiers run from 0 to 19999 and serve
  // directly as indexes; an extra run on this host before the loop would shift them past the end.
  std::vector<std::atomic<int>> answered(requests);
  std::atomic<int> refused{0};
  std::atomic<int> succeeded{0};
  for (int i = 0; i < requests; i++) {
    host->runNetwork("net", net.context(0),
                     [&](RunIdentifierTy id, Error err,
                         std::unique_ptr<ExecutionContext>) {
                       answered[id]++;
                       if (!err) {
                         succeeded++;
                       } else if (codeOf(err) ==
                                  ErrorValue::ErrorCode::RUNTIME_REQUEST_REFUSED) {
                         refused++;
                       }
                       ERR_TO_VOID(std::move(err), false);
                     });
  }
  // A concurrent writer of the network table meanwhile.
  std::atomic<bool> stopWriter{false};
  // Removing a name that is not there succeeds and changes nothing, so this thread only competes
  // for the table of networks during the shutdown, without disturbing the requests.
  std::thread writer([&] {
    while (!stopWriter) {
      ERR_TO_VOID(host->removeNetwork("other"));
      std::this_thread::yield();
    }
  });
  // The gate has to be opened from another thread, since this one is inside clearHost while a
  // request is still held in the backend. The delay gives the clearing time to start with the
  // queue still full; opening it earlier would let more requests run normally.
  std::thread opener([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    TestBackendControl::openGate();
  });
  EXPECT_FALSE(ERR_TO_BOOL(host->clearHost()));
  opener.join();
  stopWriter = true;
  writer.join();
  // Exactly one answer for each request, already present when clearHost has returned: no request
  // is lost in the drain and none is both run and refused.
  for (int i = 0; i < requests; i++) {
    ASSERT_EQ(answered[i].load(), 1) << i;
  }
  // At least the request that was held at the gate completes. How many others do depends on
  // timing, so just the sum is fixed; it equals the number of requests only if no answer carried
  // another error code.
  EXPECT_GE(succeeded.load(), 1);
  EXPECT_EQ(succeeded.load() + refused.load(), requests);
}

TEST_F(HostManagerTest, BlockingRunsHandBackTheCallersObjects) {
  auto host = makeHost(1);
  AddNetwork net("net", 4, 5);
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net.module), cctx)));

  std::unique_ptr<ExecutionContext> ctx = net.context(1);
  // The raw pointer proves that the very same context comes back, not an equal one. The caller may
  // hold pointers into it across the run.
  ExecutionContext *raw = ctx.get();
  EXPECT_FALSE(ERR_TO_BOOL(host->runNetworkBlocking("net", ctx)));
  EXPECT_EQ(ctx.get(), raw);
  EXPECT_EQ(outputOf(*ctx, net.out), net.expected(1));

  // The overload for plain bindings needs no execution context from the caller. The input starts
  // at 2 in steps of 1, the same filling that expected(2) stands for.
  PlaceholderBindings bindings;
  Tensor input(*net.in->getType(0));
  fillFloats(input, 2, 1);
  bindings.insert(net.in, std::move(input));
  bindings.allocate(net.out);
  EXPECT_FALSE(ERR_TO_BOOL(host->runNetworkBlocking("net", bindings)));
  EXPECT_EQ(floatsOf(*bindings.get(net.out)), net.expected(2));

  Error refused = host->runNetworkBlocking("nope", bindings);
  EXPECT_EQ(codeOf(refused), ErrorValue::ErrorCode::RUNTIME_NET_NOT_FOUND);
  ERR_TO_VOID(std::move(refused), false);
}

TEST_F(HostManagerTest, NoViewOfAFinishedRunsMemoryRemains) {
  auto host = makeHost(1);
  AddNetwork net("net", 4, 0);
  CompilationContext cctx;
  // One run state serves every run.
  cctx.maxActiveRequestsPerInstance = 1;
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net.module), cctx)));

  std::unique_ptr<ExecutionContext> first = net.context(0);
  ASSERT_FALSE(ERR_TO_BOOL(host->runNetworkBlocking("net", first)));
  Tensor *firstOut = first->getPlaceholderBindings()->get(net.out);
  // Marks the first caller's output after its run has ended. If the shared run state still pointed
  // at this tensor, the second run would overwrite the -1 values, which the last line would show.
  firstOut->getHandle<float>().clear(-1.0f);

  // The second caller binds no output: the result goes to the state's own
  // buffer, not into the first caller's tensor.
  auto second = std::make_unique<ExecutionContext>();
  Tensor input(*net.in->getType(0));
  fillFloats(input, 7, 1);
  second->getPlaceholderBindings()->insert(net.in, std::move(input));
  EXPECT_FALSE(ERR_TO_BOOL(host->runNetworkBlocking("net", second)));
  EXPECT_EQ(floatsOf(*firstOut), std::vector<float>(4, -1.0f));
}

TEST_F(HostManagerTest, TooSmallCallerTensorFailsTheRun) {
  auto host = makeHost(1);
  AddNetwork net("net", 4, 0);
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net.module), cctx)));
  auto ctx = std::make_unique<ExecutionContext>();
  // Two floats are 8 bytes, while the network reads four floats, 16 bytes. Without the check the
  // run would read past the end of the caller's tensor.
  ctx->getPlaceholderBindings()->insert(net.in,
                                        Tensor(ElemKind::FloatTy, {2}));
  ctx->getPlaceholderBindings()->allocate(net.out);
  Error err = host->runNetworkBlocking("net", ctx);
  EXPECT_EQ(codeOf(err), ErrorValue::ErrorCode::RUNTIME_ERROR);
  EXPECT_EQ(messageOf(std::move(err)),
            "Placeholder net_in is bound to a tensor of 8 bytes but the "
            "network uses 16 bytes of it");
  // The state is usable again.
  auto result = runAndWait(*host, net, 1);
  EXPECT_FALSE(ERR_TO_BOOL(std::move(result.first)));
  EXPECT_EQ(result.second, net.expected(1));
}

/// A run whose bindings cannot stand for the network's placeholders fails
/// with an error, and the state serves the next run as before.
struct BadBindingCase {
  const char *what;
  // Fills the bindings of a fresh context, with the network's placeholders at hand. What a case
  // leaves out stays unbound, which is itself one of the conditions tested.
  std::function<void(const AddNetwork &, PlaceholderBindings &)> bind;
  const char *message;
};

// GoogleTest finds this overload by argument lookup and prints the case's description; without it
// the parameter would be shown as raw bytes.
void PrintTo(const BadBindingCase &c, std::ostream *os) { *os << c.what; }

/// Each case on the test backend and on the interpreter, whose tensor
/// views stop the process on a type they do not expect.
class BadBindings : public HostManagerTest,
                    public ::testing::WithParamInterface<
                        std::tuple<BadBindingCase, const char *>> {};

// The failing run and the good run go through the same run state on one host. A view of the bad
// tensor or a flag left behind by the failure would therefore spoil the second result.
TEST_P(BadBindings, FailTheRunWithAnError) {
  const BadBindingCase &c = std::get<0>(GetParam());
  auto host = std::make_unique<HostManager>(HostConfig());
  ASSERT_FALSE(ERR_TO_BOOL(
      host->init(testDeviceConfigs(1, 0, std::get<1>(GetParam())))));
  AddNetwork net("net", 4, 0);
  CompilationContext cctx;
  // One state serves every run, so the good run reuses the failed one's.
  cctx.maxActiveRequestsPerInstance = 1;
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net.module), cctx)));
  auto ctx = std::make_unique<ExecutionContext>();
  c.bind(net, *ctx->getPlaceholderBindings());
  Error err = host->runNetworkBlocking("net", ctx);
  EXPECT_EQ(codeOf(err), ErrorValue::ErrorCode::RUNTIME_ERROR);
  EXPECT_EQ(messageOf(std::move(err)), c.message);
  auto result = runAndWait(*host, net, 1);
  EXPECT_FALSE(ERR_TO_BOOL(std::move(result.first)));
  EXPECT_EQ(result.second, net.expected(1));
}

// Five bindings on two backends make ten tests. Both backends must give the same text, since the
// expected message has no backend in it.
INSTANTIATE_TEST_SUITE_P(
    Runs, BadBindings,
    ::testing::Combine(::testing::Values(
        BadBindingCase{"the input's bytes in another shape",
                       [](const AddNetwork &net, PlaceholderBindings &b) {
                         // A shape of 2 x 2 has the same 16 bytes as the compiled shape of 4. A
                         // comparison of sizes in bytes would let it through, so the types
                         // themselves must be compared.
                         b.insert(net.in, Tensor(ElemKind::FloatTy, {2, 2}));
                         b.allocate(net.out);
                       },
                       "Placeholder net_in is bound to a tensor of type "
                       "float<2 x 2> but the network was compiled for "
                       "float<4>"},
        BadBindingCase{"the input's bytes of another kind",
                       [](const AddNetwork &net, PlaceholderBindings &b) {
                         // Four 32-bit integers also fill 16 bytes in the right shape; here the
                         // element kind alone differs.
                         b.insert(net.in, Tensor(ElemKind::Int32ITy, {4}));
                         b.allocate(net.out);
                       },
                       "Placeholder net_in is bound to a tensor of type "
                       "index32<4> but the network was compiled for "
                       "float<4>"},
        BadBindingCase{"an output of another shape",
                       [](const AddNetwork &net, PlaceholderBindings &b) {
                         // The input is bound properly, so that the message can only be about the
                         // output. An extra dimension of 1 keeps the number of elements but still
                         // counts as another type.
                         b.allocate(net.in);
                         b.insert(net.out, Tensor(ElemKind::FloatTy, {1, 4}));
                       },
                       "Placeholder net_out is bound to a tensor of type "
                       "float<1 x 4> but the network was compiled for "
                       "float<4>"},
        BadBindingCase{"the input left unbound",
                       [](const AddNetwork &net, PlaceholderBindings &b) {
                         // An output may be left unbound, as an earlier test does, but an input
                         // may not: the network would compute from whatever the state's buffer
                         // holds.
                         b.allocate(net.out);
                       },
                       "Placeholder net_in is an input of the network net "
                       "but the run binds no tensor for it"},
        BadBindingCase{"nothing bound",
                       [](const AddNetwork &, PlaceholderBindings &) {},
                       "Placeholder net_in is an input of the network net "
                       "but the run binds no tensor for it"}),
                       ::testing::Values("Test", "Interpreter")),
    [](const auto &info) {
      // GoogleTest accepts only letters, digits and underscores here, so the other characters
      // become underscores: "nothing bound on Test" turns into "nothing_bound_on_Test". The
      // backend's name is part of it because names must be unique within the suite.
      std::string name = std::string(std::get<0>(info.param).what) + " on " +
                         std::get<1>(info.param);
      for (char &ch : name) {
        // The cast matters because isalnum is undefined for a negative char, which a byte above
        // 127 is where char is signed.
        ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      }
      return name;
    });

TEST_F(HostManagerTest, RunWithoutAContextIsRefused) {
  auto host = makeHost(1);
  AddNetwork net("net", 4, 0);
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net.module), cctx)));
  Error result = Error::empty();
  // The starting values are the opposite of what is expected, so a callback that does not run, or
  // that brings back a context, cannot pass unnoticed. Nothing is awaited, since the refusal is
  // delivered during the call.
  bool calledBack = false;
  bool contextBack = true;
  host->runNetwork("net", nullptr,
                   [&](RunIdentifierTy, Error err,
                       std::unique_ptr<ExecutionContext> ctx) {
                     calledBack = true;
                     contextBack = ctx != nullptr;
                     result = std::move(err);
                   });
  // A refusal calls back before runNetwork returns.
  EXPECT_TRUE(calledBack);
  EXPECT_FALSE(contextBack);
  EXPECT_EQ(codeOf(result), ErrorValue::ErrorCode::RUNTIME_REQUEST_REFUSED);
  EXPECT_EQ(messageOf(std::move(result)),
            "The run of net has no execution context");
  // The refused request must not have taken up a run state or a place among the active requests;
  // an ordinary run shows that the host still serves.
  auto good = runAndWait(*host, net, 2);
  EXPECT_FALSE(ERR_TO_BOOL(std::move(good.first)));
  EXPECT_EQ(good.second, net.expected(2));
}

TEST_F(HostManagerTest, ClearedHostRefusesNewNetworks) {
  auto host = makeHost(2);
  AddNetwork first("first", 4, 0);
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(first.module), cctx)));
  // Clearing is final for this object: besides removing its networks it stops the devices, so the
  // refusal of the next add has to come before anything is sent to them.
  ASSERT_FALSE(ERR_TO_BOOL(host->clearHost()));
  EXPECT_FALSE(host->networkAdded("first"));
  // Its devices are stopped and would never answer the add.
  AddNetwork second("second", 4, 0);
  Error err = host->addNetwork(std::move(second.module), cctx);
  EXPECT_EQ(codeOf(err), ErrorValue::ErrorCode::RUNTIME_ERROR);
  EXPECT_EQ(messageOf(std::move(err)),
            "The host manager was cleared and its devices are stopped: add "
            "networks to a new host manager");
  EXPECT_FALSE(host->networkAdded("second"));
  // The network the clearing removed (with its module) runs no more.
  auto ctx = std::make_unique<ExecutionContext>();
  // An empty context is enough, because the lookup by name fails before bindings could matter.
  Error run = host->runNetworkBlocking("first", ctx);
  EXPECT_EQ(codeOf(run), ErrorValue::ErrorCode::RUNTIME_NET_NOT_FOUND);
  ERR_TO_VOID(std::move(run), false);
}

TEST_F(HostManagerTest, FirstHostManagerIsRegisteredUntilItIsDestroyed) {
  // Needs that no host manager from an earlier test is alive, as the registry is shared by the
  // whole process.
  ASSERT_EQ(ManagerRegistry()->getHostManager(), nullptr);
  auto first = makeHost(1);
  EXPECT_EQ(ManagerRegistry()->getHostManager(), first.get());
  auto second = makeHost(1);
  // A later host does not displace the first one. When the first is destroyed the entry becomes
  // null, and the second host, though still alive, does not move up into it.
  EXPECT_EQ(ManagerRegistry()->getHostManager(), first.get());
  first.reset();
  EXPECT_EQ(ManagerRegistry()->getHostManager(), nullptr);
}

TEST_F(HostManagerTest, SlowDeviceInitialisationTimesOutNamingTheDevice) {
  // The timeout is a process-wide flag. It is restored directly after init, before the checks, so
  // that later tests start their devices with the usual limit.
  const int32_t saved = runtime::flags::DeviceInitTimeoutMs;
  runtime::flags::DeviceInitTimeoutMs = 20;
  auto configs = testDeviceConfigs(2);
  configs[0]->name = "";
  configs[1]->name = "";
  // Only the second device is slowed, by 500 ms against a limit of 20 ms, so the message has to
  // name index 1 and not simply the first device.
  configs[1]->parameters["initDelayMs"] = "500";
  HostManager host{HostConfig()};
  Error err = host.init(std::move(configs));
  runtime::flags::DeviceInitTimeoutMs = saved;
  EXPECT_EQ(codeOf(err), ErrorValue::ErrorCode::RUNTIME_ERROR);
  EXPECT_EQ(messageOf(std::move(err)),
            "Timeout encountered when initializing device: device_1");
}

TEST_F(HostManagerTest, AvailableDevicesRestrictNewNetworks) {
  auto host = makeHost(3);
  // The host has the devices 0 to 2. The 7 names none of them and is ignored, which leaves device
  // 2 as the only place for the network.
  host->setAvailableDevices({2, 7});
  AddNetwork net("net", 4, 0);
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net.module), cctx)));
  EXPECT_EQ(host->getDevicePartitionMapping("net")["net"],
            std::vector<DeviceIDTy>{2});
  // The mapping of an unknown network is empty rather than an error, so callers have to check for
  // that themselves.
  EXPECT_TRUE(host->getDevicePartitionMapping("never").empty());
}

TEST_F(HostManagerTest, SingleBackendIsTheHostsBackend) {
  auto host = makeHost(2);
  // Two devices of one kind count as a single backend.
  auto backend = host->getBackend();
  ASSERT_TRUE(bool(backend));
  EXPECT_EQ((*backend)->getBackendName(), "Test");

  // Three configurations, but two different backends, hence the 2 in the message: it counts
  // distinct backends, not devices.
  auto configs = testDeviceConfigs(2);
  auto alt = std::make_unique<DeviceConfig>("TestAlt", "alt");
  configs.push_back(std::move(alt));
  HostManager mixed(std::move(configs));
  auto none = mixed.getBackend();
  ASSERT_FALSE(bool(none));
  EXPECT_EQ(messageOf(none.takeError()),
            "Expected exactly 1 backend to be found but instead found 2");
}

namespace {

/// Hands out the weights of a table, one per call.
class TableLoader final : public DeferredWeightLoader {
public:
  struct Entry {
    std::string name;
    Tensor weight;
  };
  // Takes the table by value and keeps it, so the loader owns the weights it hands out. With
  // failing set, loadNextWeight returns an error before it moves on, whatever the table holds.
  explicit TableLoader(std::vector<Entry> entries, bool failing = false)
      : entries_(std::move(entries)), failing_(failing) {}
  Error loadNextWeight() override {
    if (failing_) {
      return MAKE_ERR("the weights file is gone");
    }
    // Advances without looking at the end of the table, so running out is not an error here; it
    // shows in getName, which then has no entry to report.
    position_++;
    return Error::success();
  }
  Error setSrc(void *) override { return Error::success(); }
  void setTypeInfo(std::map<std::string, Type>) override {}
  std::string getName() override {
    // The position counts the calls made so far and is one ahead of the index. With one entry,
    // position 0 means nothing is loaded yet, position 1 gives entries_[0], and position 2 is past
    // the end; the two outer cases must not index the vector.
    return position_ > 0 && position_ <= entries_.size()
               ? entries_[position_ - 1].name
               : "";
  }
  // Valid only while getName reports an entry, since there is no range check here. The pointer
  // leads into entries_, so it stays good as long as the loader lives.
  Tensor *getTensor() override { return &entries_[position_ - 1].weight; }

private:
  std::vector<Entry> entries_;
  size_t position_{0};
  bool failing_;
};

/// out = in + w with a static w of 4 floats.
struct StaticWeightNetwork {
  // Must stay the first member: members are initialised in the order of their declaration, and the
  // function and the placeholders below are created from this module.
  std::unique_ptr<Module> module = std::make_unique<Module>();
  Function *function = module->createFunction("net");
  Placeholder *in =
      module->createPlaceholder(ElemKind::FloatTy, {4}, "in", false);
  Placeholder *w = module->createPlaceholder(ElemKind::FloatTy, {4}, "w", false);
  Placeholder *out;
  StaticWeightNetwork() {
    // Marks w as a weight that belongs to the network. Its value comes from the deferred weight
    // loader when the network is added, and the runs do not bind it.
    w->setStatic(true);
    out = function->createSave("out", function->createAdd("add", in, w))
              ->getPlaceholder();
  }
};

// Fills the tensor with base, base + 1 and so on: weightOf({4}, 100) holds 100, 101, 102 and 103.
Tensor weightOf(std::vector<dim_t> dims, float base) {
  Tensor T(ElemKind::FloatTy, dims);
  fillFloats(T, base, 1);
  return T;
}

} // namespace

TEST_F(HostManagerTest, DeferredWeightsReachTheDevice) {
  auto host = makeHost(1);
  StaticWeightNetwork net;
  std::vector<TableLoader::Entry> entries;
  entries.push_back({"w", weightOf({4}, 100)});
  TableLoader loader(std::move(entries));
  CompilationContext cctx;
  // The context holds just the address, so the loader has to live until addNetwork has returned.
  cctx.deferredWeightLoader = &loader;
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net.module), cctx)));

  auto ctx = std::make_unique<ExecutionContext>();
  Tensor input(ElemKind::FloatTy, {4});
  fillFloats(input, 1, 1);
  ctx->getPlaceholderBindings()->insert(net.in, std::move(input));
  ctx->getPlaceholderBindings()->allocate(net.out);
  ASSERT_FALSE(ERR_TO_BOOL(host->runNetworkBlocking("net", ctx)));
  // The input 1, 2, 3, 4 plus the weights 100 to 103 gives 101, 103, 105, 107. Since w is not
  // bound in the context, the hundreds can only come from the weight on the device.
  EXPECT_EQ(outputOf(*ctx, net.out),
            (std::vector<float>{101, 103, 105, 107}));
}

TEST_F(HostManagerTest, FloatWeightOfAQuantizedPlaceholderIsQuantized) {
  auto host = makeHost(1);
  auto module = std::make_unique<Module>();
  Function *F = module->createFunction("net");
  // Scale 0.5 and offset 3, while the loader supplies plain floats. The network merely copies w to
  // its output, so the run shows the converted weight as the device stores it.
  auto *w = module->createPlaceholder(ElemKind::Int8QTy, {4}, 0.5f, 3, "w",
                                      false);
  w->setStatic(true);
  Placeholder *out = F->createSave("out", w)->getPlaceholder();
  // Traced through the formula below: 1.0 gives 2 + 3 = 5; -1.0 gives -2 + 3 = 1; 2.2 gives 4.4,
  // rounded to 4, and so 7; -70.0 gives -140 + 3 = -137, which is outside int8 and is clipped to
  // -128.
  const std::vector<float> values{1.0f, -1.0f, 2.2f, -70.0f};
  Tensor weight(ElemKind::FloatTy, {4});
  for (size_t i = 0; i < 4; i++) {
    weight.getHandle<float>().raw(i) = values[i];
  }
  std::vector<TableLoader::Entry> entries;
  entries.push_back({"w", std::move(weight)});
  TableLoader loader(std::move(entries));
  CompilationContext cctx;
  cctx.deferredWeightLoader = &loader;
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(module), cctx)));

  auto ctx = std::make_unique<ExecutionContext>();
  ctx->getPlaceholderBindings()->allocate(out);
  ASSERT_FALSE(ERR_TO_BOOL(host->runNetworkBlocking("net", ctx)));
  auto H = ctx->getPlaceholderBindings()->get(out)->getHandle<int8_t>();
  for (size_t i = 0; i < 4; i++) {
    // Round to nearest with the placeholder's scale and offset, clipped.
    const float q = std::nearbyint(values[i] / 0.5f) + 3;
    EXPECT_EQ(H.raw(i), int8_t(std::max(-128.0f, std::min(127.0f, q))))
        << values[i];
  }
}

struct DeferredWeightCase {
  const char *what;
  // Builds the loader when the test runs, so each test has one of its own with a fresh position.
  // It may return null, which stands for a context without a loader.
  std::function<std::unique_ptr<TableLoader>()> loader;
  ErrorValue::ErrorCode code;
  const char *message;
};

class DeferredWeightFailures
    : public HostManagerTest,
      public ::testing::WithParamInterface<DeferredWeightCase> {};

// Adds a network with a static weight under a loader that cannot supply it, then adds the same
// name to the same host with a good loader. The second add fails if the first left the name or
// part of the network behind.
TEST_P(DeferredWeightFailures, RefuseAndLeaveTheNameFree) {
  const DeferredWeightCase &c = GetParam();
  auto host = makeHost(1);
  StaticWeightNetwork net;
  std::unique_ptr<TableLoader> loader = c.loader();
  CompilationContext cctx;
  // The test keeps ownership; for the case without a loader this is a null pointer.
  cctx.deferredWeightLoader = loader.get();
  Error err = host->addNetwork(std::move(net.module), cctx);
  EXPECT_EQ(codeOf(err), c.code) << c.what;
  EXPECT_NE(messageOf(std::move(err)).find(c.message), std::string::npos)
      << c.what;
  EXPECT_FALSE(host->networkAdded("net"));

  StaticWeightNetwork again;
  std::vector<TableLoader::Entry> entries;
  entries.push_back({"w", weightOf({4}, 0)});
  TableLoader good(std::move(entries));
  CompilationContext cctx2;
  cctx2.deferredWeightLoader = &good;
  EXPECT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(again.module), cctx2)))
      << c.what;
}

// A missing loader is reported as a general runtime error, because loading has not begun. The
// cases in which a loader exists but does not deliver what is needed carry the deferred weight
// code.
INSTANTIATE_TEST_SUITE_P(
    Loaders, DeferredWeightFailures,
    ::testing::Values(
        DeferredWeightCase{
            "no loader", [] { return nullptr; },
            ErrorValue::ErrorCode::RUNTIME_ERROR,
            "Error Placholder: w is marked as static but no "
            "deferredWeightLoader is provided."},
        DeferredWeightCase{
            "a weight of other dimensions",
            [] {
              std::vector<TableLoader::Entry> entries;
              // Five floats for a placeholder of four. The name matches, so the refusal has to
              // come from comparing dimensions.
              entries.push_back({"w", weightOf({5}, 0)});
              return std::make_unique<TableLoader>(std::move(entries));
            },
            ErrorValue::ErrorCode::RUNTIME_DEFERRED_WEIGHT_ERROR,
            "Deferred weight w has dimensions [5] but its placeholder has [4]"},
        DeferredWeightCase{
            "an unknown name",
            [] {
              std::vector<TableLoader::Entry> entries;
              // A weight that no placeholder asks for is an error too, not something to skip; a
              // misspelled name would otherwise go unnoticed at this point.
              entries.push_back({"zz", weightOf({4}, 0)});
              return std::make_unique<TableLoader>(std::move(entries));
            },
            ErrorValue::ErrorCode::RUNTIME_DEFERRED_WEIGHT_ERROR,
            "Error loading deferred weight. Name: zz not found in module."},
        DeferredWeightCase{
            "no weight at all",
            [] {
              // An empty table: the loader works but ends before w has been given a value. The add
              // must notice what is missing, or the network would run on an unset weight.
              return std::make_unique<TableLoader>(
                  std::vector<TableLoader::Entry>());
            },
            ErrorValue::ErrorCode::RUNTIME_DEFERRED_WEIGHT_ERROR,
            "Error not all static placeholders were initialized."},
        DeferredWeightCase{
            "a failing loader",
            [] {
              return std::make_unique<TableLoader>(
                  std::vector<TableLoader::Entry>(), /*failing=*/true);
            },
            ErrorValue::ErrorCode::RUNTIME_DEFERRED_WEIGHT_ERROR,
            "the weights file is gone"},
        DeferredWeightCase{
            "a weight of an unconvertible kind",
            [] {
              std::vector<TableLoader::Entry> entries;
              // Conversion is accepted from float to a quantized placeholder, as the earlier test
              // shows, but not in this direction: an int8 weight for a float placeholder is
              // refused.
              entries.push_back({"w", Tensor(ElemKind::Int8QTy, {4}, 1.0, 0)});
              return std::make_unique<TableLoader>(std::move(entries));
            },
            ErrorValue::ErrorCode::RUNTIME_DEFERRED_WEIGHT_ERROR,
            "cannot be converted to float"}));

// The network's name contains "../../", which would lead out of the folder if used as it stands.
// Each of those six characters becomes an underscore in the file name, after the underscore that
// separates the name from its prefix.
TEST_F(HostManagerTest, DumpFileNamesFromModelNamesStayInTheFolder) {
  struct Case {
    bool fail;
    const char *file;
  } cases[] = {
      {false, "final_graph_Test_______escape.dot"},
      // A failed addition draws the functions as they were.
      {true, "final_graph_dbg_err_______escape.dot"},
  };
  for (const Case &c : cases) {
    llvm::SmallString<128> dir;
    // The call returns an error code, which is false on success. A folder of its own for each case
    // makes the listing below complete and independent of earlier runs.
    ASSERT_FALSE(llvm::sys::fs::createUniqueDirectory("tarq-dumps", dir));
    auto host = makeHost(1);
    AddNetwork net("../../escape", 4, 0);
    CompilationContext cctx;
    cctx.dumpFinalGraph = true;
    cctx.dumpGraphPath = dir.str().str() + "/";
    // Serializing into a string in zip form fails the addition.
    cctx.serializeCompiledDAG = c.fail;
    cctx.returnSerializedDAGString = c.fail;
    cctx.saveCompiledDAGInZipMode = c.fail;
    // Success and failure are both intended here, depending on the case, so the result is dropped;
    // the files written are what counts.
    ERR_TO_VOID(host->addNetwork(std::move(net.module), cctx), false);
    std::vector<std::string> written;
    std::error_code ec;
    for (llvm::sys::fs::directory_iterator it(dir, ec), end; it != end && !ec;
         it.increment(ec)) {
      written.push_back(llvm::sys::path::filename(it->path()).str());
    }
    // Comparing the whole listing checks two things at once: the file has the cleaned name, and it
    // is the only one. A file that landed elsewhere would leave this list empty.
    EXPECT_EQ(written, std::vector<std::string>{c.file});
    llvm::sys::fs::remove_directories(dir);
  }
}

TEST_F(HostManagerTest, RequestDataIsStampedWhenTheRequestEnds) {
  auto host = makeHost(1);
  AddNetwork net("net", 4, 0);
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net.module), cctx)));
  RequestData data;
  // Hands the runtime a pointer to a local. It has to be set before the run is submitted, so that
  // the start time falls into it, and cleared before data goes out of scope.
  RequestData::set(&data);
  const uint64_t before = TraceEvent::now();
  auto result = runAndWait(*host, net, 0);
  RequestData::set(nullptr);
  ERR_TO_VOID(std::move(result.first));
  // Times are compared with "not before" rather than "after", because a short run may begin and
  // end within the same tick of the clock.
  EXPECT_GE(data.startTime, before);
  EXPECT_GE(data.stopTime, data.startTime);
}

TEST_F(HostManagerTest, TracedRunRecordsTheRuntimesEvents) {
  auto host = makeHost(1);
  AddNetwork net("net", 4, 0);
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net.module), cctx)));
  std::unique_ptr<ExecutionContext> ctx = net.context(0);
  // Events are collected in the context of the request, so a run without a trace context would
  // have nowhere to put them. After the run they are read from the same context, which the
  // blocking call has handed back.
  ctx->setTraceContext(std::make_unique<TraceContext>(TraceEvent::STANDARD));
  ASSERT_FALSE(ERR_TO_BOOL(host->runNetworkBlocking("net", ctx)));
  // A set drops repeats and order: the test asks that each stage left an event, not how often or
  // when.
  std::set<std::string> names;
  for (const TraceEvent &event : ctx->getTraceContext()->getTraceEvents()) {
    names.insert(event.name);
  }
  for (const char *name :
       {"HostManager::runNetwork", "ThreadPoolExecutor::run",
        "bind network execution state", "handle result queuing",
        "ThreadPoolExecutor::handleResult"}) {
    EXPECT_TRUE(names.count(name)) << name;
  }
  // No device trace was started in this test, and stopping one must still succeed.
  EXPECT_FALSE(ERR_TO_BOOL(host->stopDeviceTrace()));
}

TEST_F(HostManagerTest, BackendOptionsComeFromTheFileTheyName) {
  llvm::SmallString<64> path;
  ASSERT_FALSE(llvm::sys::fs::createTemporaryFile("options", "yaml", path));
  {
    // The stream lives in a block of its own so that it is closed, and its buffer written to disk,
    // before addNetwork opens the file.
    std::error_code ec;
    llvm::raw_fd_ostream os(path, ec);
    os << "a: '1'\nb: two\n";
  }
  auto host = makeHost(1);
  AddNetwork net("net", 4, 0);
  CompilationContext cctx;
  cctx.backendOptions.backendSpecificOpts["loadBackendSpecificOptions"] =
      path.str().str();
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net.module), cctx)));
  // The caller's context itself is changed: the options from the file take the place of the entry
  // that named it. Comparing the whole map shows that the "loadBackendSpecificOptions" key is
  // gone.
  EXPECT_EQ(cctx.backendOptions.backendSpecificOpts,
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "two"}}));
  llvm::sys::fs::remove(path);

  AddNetwork other("other", 4, 0);
  CompilationContext bad;
  bad.backendOptions.backendSpecificOpts["loadBackendSpecificOptions"] =
      "/nonexistent/options.yaml";
  // A missing file must fail the add and not be read as an empty set of options. The path has to
  // be in the message, so that the user can find the wrong setting.
  Error err = host->addNetwork(std::move(other.module), bad);
  EXPECT_NE(messageOf(std::move(err)).find("/nonexistent/options.yaml"),
            std::string::npos);
  EXPECT_FALSE(host->networkAdded("other"));
}

TEST_F(HostManagerTest, BackendOptionsFileWithAnAliasIsAnError) {
  // LLVM's YAML reader crashed on the first of these.
  for (const char *contents : {"%YAML 1.2\n[*a]", "a: &x b\nc: *x\n"}) {
    // Adds the file's contents to a failure message, which would otherwise not tell the two rounds
    // of the loop apart.
    SCOPED_TRACE(contents);
    llvm::SmallString<64> path;
    ASSERT_FALSE(llvm::sys::fs::createTemporaryFile("options", "yaml", path));
    {
      std::error_code ec;
      llvm::raw_fd_ostream os(path, ec);
      os << contents;
    }
    auto host = makeHost(1);
    AddNetwork net("net", 4, 0);
    CompilationContext cctx;
    cctx.backendOptions.backendSpecificOpts["loadBackendSpecificOptions"] =
        path.str().str();
    Error err = host->addNetwork(std::move(net.module), cctx);
    EXPECT_NE(messageOf(std::move(err))
                  .find("Malformed YAML file " + path.str().str()),
              std::string::npos);
    EXPECT_FALSE(host->networkAdded("net"));
    llvm::sys::fs::remove(path);
  }
}

TEST_F(HostManagerTest, AvailableDevicesFlagRestrictsTheHost) {
  const std::string saved = runtime::flags::AvailableDevices;
  // The empty item between the commas is skipped. That leaves the devices 1 and 2, and as the
  // network is not replicated it lands on one of them; the test requires only that it is not
  // device 0.
  runtime::flags::AvailableDevices = "1,,2";
  auto host = makeHost(3);
  AddNetwork net("net", 4, 0);
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net.module), cctx)));
  auto devices = host->getDevicePartitionMapping("net")["net"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_NE(devices[0], 0u);

  // An item that is not a number fails init, and the message quotes it. The valid 0 before it does
  // not rescue the list.
  runtime::flags::AvailableDevices = "0,x";
  HostManager bad{HostConfig()};
  Error err = bad.init(testDeviceConfigs(2));
  runtime::flags::AvailableDevices = saved;
  EXPECT_NE(messageOf(std::move(err)).find("\"x\""), std::string::npos);
}

// Looks options up in LLVM's registry and feeds them a value directly, with no command line
// parsed. Each case then checks that the global behind the option has changed, which catches an
// option that is bound to another variable.
TEST(RuntimeOptions, OptionsWriteTheGlobalsTheyAreBoundTo) {
  auto &options = llvm::cl::getRegisteredOptions();
  struct Case {
    const char *name;
    const char *value;
    std::function<bool()> written;
    // Sets the global back to the value listed here. These are the program's own variables, so a
    // value left behind would reach the tests that run later in this process.
    std::function<void()> restore;
  } cases[] = {
      {"log-partition", "false", [] { return !tarq::flags::LogPartition; },
       [] { tarq::flags::LogPartition = true; }},
      {"dump-partition", "true", [] { return tarq::flags::DumpPartition; },
       [] { tarq::flags::DumpPartition = false; }},
      {"partitioner_enable_load_balance", "false",
       [] { return !tarq::flags::EnableLoadBalancedPartitioning; },
       [] { tarq::flags::EnableLoadBalancedPartitioning = true; }},
      {"device_init_timeout_ms", "77",
       [] { return runtime::flags::DeviceInitTimeoutMs == 77; },
       [] { runtime::flags::DeviceInitTimeoutMs = 5000; }},
      {"load-device-configs", "devices.yaml",
       [] { return loadDeviceConfigsFileOpt == "devices.yaml"; },
       [] { loadDeviceConfigsFileOpt = ""; }},
  };
  for (const Case &c : cases) {
    auto it = options.find(c.name);
    ASSERT_NE(it, options.end()) << c.name;
    // addOccurrence returns true on an error, hence the EXPECT_FALSE.
    EXPECT_FALSE(it->second->addOccurrence(0, c.name, c.value)) << c.name;
    EXPECT_TRUE(c.written()) << c.name;
    c.restore();
  }
  EXPECT_NE(options.find("load-backend-specific-opts"), options.end());
}

TEST_F(HostManagerTest, NetworkLargerThanADeviceIsSplitAcrossDevices) {
  // Eight steps, each adding or multiplying a constant of 64 floats; one
  // device holds about two constants with their inputs and outputs.
  constexpr size_t n = 64;
  auto module = std::make_unique<Module>();
  Function *F = module->createFunction("chain");
  Placeholder *in =
      module->createPlaceholder(ElemKind::FloatTy, {n}, "in", false);
  NodeValue value = in->getOutput();
  std::vector<std::vector<float>> constants;
  for (int step = 0; step < 8; step++) {
    Constant *c = module->createConstant(ElemKind::FloatTy, {n},
                                         "c" + std::to_string(step));
    fillFloats(c->getPayloadMutable(), float(step) * 0.5f, 0.25f);
    auto H = c->getPayload().getHandle<float>();
    // Copies the values now, because the module and its constants are about to move into the host,
    // while the expected result is computed after the run.
    constants.emplace_back(H.begin(), H.end());
    // Even steps add and odd steps multiply. Since the two do not commute, partitions run in the
    // wrong order, or one left out, would change the result.
    value = step % 2 ? NodeValue(F->createMul("mul" + std::to_string(step),
                                              value, c))
                     : NodeValue(F->createAdd("add" + std::to_string(step),
                                              value, c));
  }
  Placeholder *out = F->createSave("out", value)->getPlaceholder();

  // Each device gets 4 * 64 * 4 = 1024 bytes. The eight constants take 256 bytes each, 2048
  // together, so one device cannot hold the network and the partitioner has to cut the chain.
  auto host = makeHost(4, HostConfig(), 4 * n * sizeof(float));
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(module), cctx)));
  auto dag = host->getNetworkDAG("chain");
  ASSERT_TRUE(bool(dag));
  EXPECT_GT((*dag)->nodes.size(), 1u);
  std::set<DeviceIDTy> devices;
  // The mapping goes from partition to devices. Collecting the devices over the partitions shows
  // that the parts were really spread, and not put side by side on one device.
  for (const auto &entry : host->getDevicePartitionMapping("chain")) {
    devices.insert(entry.second.begin(), entry.second.end());
  }
  EXPECT_GT(devices.size(), 1u);

  auto ctx = std::make_unique<ExecutionContext>();
  Tensor input(ElemKind::FloatTy, {n});
  fillFloats(input, -3, 0.125f);
  // Taken before the tensor is moved into the bindings; after the move there would be nothing left
  // to read.
  std::vector<float> expected = floatsOf(input);
  ctx->getPlaceholderBindings()->insert(in, std::move(input));
  ctx->getPlaceholderBindings()->allocate(out);
  ASSERT_FALSE(ERR_TO_BOOL(host->runNetworkBlocking("chain", ctx)));
  // The unsplit network, computed here step by step in the same order.
  for (int step = 0; step < 8; step++) {
    for (size_t i = 0; i < n; i++) {
      expected[i] = step % 2 ? expected[i] * constants[step][i]
                             : expected[i] + constants[step][i];
    }
  }
  // The floats are compared exactly. This depends on the loop above applying the same
  // single-precision operations in the same order; rearranging it could change the last bits.
  EXPECT_EQ(outputOf(*ctx, out), expected);
}

namespace {

/// a = in + c; b = a * 2; c2 = a / d; out = b + c2, each its own partition
/// through a plan.
struct DiamondNetwork {
  // Has to come first, since the two placeholders below are created from it during initialisation.
  std::unique_ptr<Module> module = std::make_unique<Module>();
  Placeholder *in =
      module->createPlaceholder(ElemKind::FloatTy, {4}, "in", false);
  Placeholder *divisor =
      module->createPlaceholder(ElemKind::FloatTy, {4}, "divisor", false);
  Placeholder *out;
  // Maps nodes to partitions by name. The compilation context stores only its address, so the
  // network object must live through addNetwork.
  PartitionConfig plan;

  DiamondNetwork() {
    Function *F = module->createFunction("diamond");
    auto *c = module->createConstant(ElemKind::FloatTy, {4}, "c");
    fillFloats(c->getPayloadMutable(), 1, 1);
    auto *two = F->createSplat("two", in->getType(0), 2.0f);
    auto *a = F->createAdd("A", in, c);
    auto *b = F->createMul("B", a, two);
    auto *d = F->createDiv("C", a, divisor);
    auto *sum = F->createAdd("D", b, d);
    out = F->createSave("out", sum)->getPlaceholder();
    // The indexes in nodeToPartition refer to the positions in partitionNames, and the two name
    // lists need one entry for each of the four partitions. The splat sits with B, its only user,
    // and the save goes by the name "out_save", which createSave derives from "out".
    plan.funcName = "diamond";
    plan.numOfPartitions = 4;
    plan.partitionNames = {"pA", "pB", "pC", "pD"};
    plan.backendNames = {"Test", "Test", "Test", "Test"};
    plan.nodeToPartition["A"] = 0;
    plan.nodeToPartition["two"] = 1;
    plan.nodeToPartition["B"] = 1;
    plan.nodeToPartition["C"] = 2;
    plan.nodeToPartition["D"] = 3;
    plan.nodeToPartition["out_save"] = 3;
  }

  // The input is 0, 1, 2, 3 and the divisor is the same number in all four places. A divisor of 0
  // makes node C fail at run time, which lets one network serve for good and for failing runs.
  std::unique_ptr<ExecutionContext> context(float divisorValue) {
    auto ctx = std::make_unique<ExecutionContext>();
    Tensor input(ElemKind::FloatTy, {4});
    fillFloats(input, 0, 1);
    Tensor div(ElemKind::FloatTy, {4});
    div.getHandle<float>().clear(divisorValue);
    ctx->getPlaceholderBindings()->insert(in, std::move(input));
    ctx->getPlaceholderBindings()->insert(divisor, std::move(div));
    ctx->getPlaceholderBindings()->allocate(out);
    return ctx;
  }
};

// Finds the first execution of a function in the log of device and function pairs. A function that
// did not run gives log.size(), so callers compare with that to show that it was skipped.
size_t positionOf(const std::vector<std::pair<std::string, std::string>> &log,
                  const std::string &function) {
  for (size_t i = 0; i < log.size(); i++) {
    if (log[i].second == function) {
      return i;
    }
  }
  return log.size();
}

} // namespace

TEST_F(HostManagerTest, PartitionsRunAfterTheirParents) {
  auto host = makeHost(2);
  DiamondNetwork net;
  CompilationContext cctx;
  cctx.partitionConfig = &net.plan;
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net.module), cctx)));

  // Empties the log so that positions count from this run alone.
  TestBackendControl::clearExecutions();
  auto ctx = net.context(2);
  ASSERT_FALSE(ERR_TO_BOOL(host->runNetworkBlocking("diamond", ctx)));
  std::vector<float> expected;
  for (int i = 0; i < 4; i++) {
    // The input i plus the constant i + 1. For i = 1 this is 3, and the output is 3 * 2 + 3 / 2 =
    // 7.5.
    const float a = float(i) + float(i + 1);
    expected.push_back(a * 2 + a / 2);
  }
  EXPECT_EQ(outputOf(*ctx, net.out), expected);

  auto log = TestBackendControl::executions();
  ASSERT_EQ(log.size(), 4u);
  // pA has to be first and pD last, because pD needs both pB and pC. Nothing is said about those
  // two: they do not depend on each other and may run in either order or at once on the two
  // devices.
  EXPECT_EQ(positionOf(log, "pA"), 0u);
  EXPECT_EQ(positionOf(log, "pD"), 3u);
}

TEST_F(HostManagerTest, FailedPartitionEndsTheRunAndSkipsItsChildren) {
  auto host = makeHost(2);
  DiamondNetwork net;
  CompilationContext cctx;
  cctx.partitionConfig = &net.plan;
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net.module), cctx)));

  TestBackendControl::clearExecutions();
  // The divisor 0 lets pA succeed and makes pC fail. The caller must get the error of that node,
  // and the run must still end, although pD waits for a result that will not come.
  auto ctx = net.context(0);
  Error err = host->runNetworkBlocking("diamond", ctx);
  EXPECT_EQ(messageOf(std::move(err)), "Test backend: division by zero in C");
  auto log = TestBackendControl::executions();
  // pD is not in the log at all. It would have read the missing result of pC.
  EXPECT_EQ(positionOf(log, "pD"), log.size());
  // The network still runs afterwards.
  auto again = net.context(1);
  EXPECT_FALSE(ERR_TO_BOOL(host->runNetworkBlocking("diamond", again)));
}

// Shows how a partition that is present on three devices chooses among them, by reading the device
// names from the execution log of four runs made one after another.
TEST_F(HostManagerTest, PinnedStatesRotateOverThePartitionsDevices) {
  struct Case {
    bool pinned;
    std::vector<std::string> devices;
  } cases[] = {
      // Each state pins the partition to the device after its index.
      {true, {"dev1", "dev2", "dev0", "dev1"}},
      // Unpinned, idle devices tie and the most recently chosen one wins.
      {false, {"dev0", "dev0", "dev0", "dev0"}},
  };
  for (const Case &c : cases) {
    auto host = makeHost(3);
    AddNetwork net("net", 4, 0);
    CompilationContext cctx;
    cctx.saturateHost = true;
    // Switches between the two ways of choosing. In the pinned case the run states are used in
    // turn: the first goes to dev1, the next to dev2, the next wraps round to dev0, and the fourth
    // run is back at dev1.
    cctx.enableP2P = c.pinned;
    cctx.maxActiveRequestsPerInstance = 1;
    ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net.module), cctx)));
    TestBackendControl::clearExecutions();
    for (int i = 0; i < 4; i++) {
      // Waits for each run before the next one is submitted, so the devices are idle at each
      // choice. Overlapping runs would bring load into the choice and make the expected lists
      // depend on timing.
      auto result = runAndWait(*host, net, float(i));
      ASSERT_FALSE(ERR_TO_BOOL(std::move(result.first)));
      EXPECT_EQ(result.second, net.expected(float(i)));
    }
    std::vector<std::string> devices;
    for (const auto &execution : TestBackendControl::executions()) {
      devices.push_back(execution.first);
    }
    EXPECT_EQ(devices, c.devices) << c.pinned;
  }
}

TEST_F(HostManagerTest, StatisticsOfRequestsAndMemory) {
  // Declared before the host and so destroyed after it, which keeps it available for whatever the
  // host reports while it shuts down.
  RecordingExporter stats;
  HostConfig config;
  config.maxQueueSize = 100;
  auto host = makeHost(2, config, 1000);
  EXPECT_EQ(stats.counter("tarq.queue.max.size"), 100);
  // Two devices of 1000 bytes each; the counter is a total over the devices of the host.
  EXPECT_EQ(stats.counter("tarq.devices.maximum_memory.total"), 2000);
  DiamondNetwork net;
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(host->addNetwork(std::move(net.module), cctx)));
  // The constant of 16 bytes now lives on one device.
  EXPECT_EQ(stats.counter("tarq.devices.used_memory.total"), 16);

  auto good = net.context(2);
  EXPECT_FALSE(ERR_TO_BOOL(host->runNetworkBlocking("diamond", good)));
  auto bad = net.context(0);
  // The divisor of 0 fails this run on purpose. It still counts as processed and still adds a
  // duration, so the figures below are 2 processed, 1 succeeded, 1 failed and 2 durations.
  ERR_TO_VOID(host->runNetworkBlocking("diamond", bad), false);
  // Each figure is kept twice, once under the network's name and once for the process as a whole.
  // They are equal here because this host runs a single network.
  for (const std::string suffix : {"diamond", "global"}) {
    EXPECT_EQ(stats.counter("tarq.requests_processed." + suffix), 2) << suffix;
    EXPECT_EQ(stats.counter("tarq.requests_succeeded." + suffix), 1);
    EXPECT_EQ(stats.counter("tarq.requests_failed." + suffix), 1);
    EXPECT_EQ(stats.series("tarq.execution_duration_e2e." + suffix), 2);
  }
  // A written 0, not an absent key, which would read as -1: the queue's occupancy was reported and
  // has gone back to zero.
  EXPECT_EQ(stats.counter("tarq.queue.current.occupancy.10k"), 0);
  EXPECT_FALSE(ERR_TO_BOOL(host->clearHost()));
  // Clearing takes the devices' share out of both totals. If it did not, the figures would grow
  // with each host created in the same process.
  EXPECT_EQ(stats.counter("tarq.devices.used_memory.total"), 0);
  EXPECT_EQ(stats.counter("tarq.devices.maximum_memory.total"), 0);
}

//===----------------------------------------------------------------------===//
// Memory that the host cannot give
//===----------------------------------------------------------------------===//

namespace {

/// 1.5 GB of address space, as under "ulimit -v 1500000".
constexpr uint64_t limitedAddressSpace = 1500000ull * 1024;

/// A network whose input and output are \p n floats each: out = in + in.
struct LargeIONetwork {
  std::unique_ptr<Module> module = std::make_unique<Module>();
  Placeholder *in;
  Placeholder *out;
  explicit LargeIONetwork(dim_t n) {
    // The same placeholder feeds both sides of the addition, so the network has exactly two large
    // buffers, one for the input and one for the output, and no constants.
    Function *F = module->createFunction("large");
    in = module->createPlaceholder(ElemKind::FloatTy, {n}, "large_in", false);
    out = F->createSave("large_out", F->createAdd("large_add", in, in))
              ->getPlaceholder();
  }
};

/// The run states of a network hold buffers of its inputs and outputs: a
/// host that has no memory for them refuses the network with an error and
/// keeps nothing of it, and takes a smaller network afterwards.
TEST_F(HostManagerTest, RunStatesWithoutMemoryRefuseTheNetwork) {
  if (builtWithAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address "
                    "space than the limited run has";
  }
  // The limit holds for the whole process, so it is set in a child that ends with the test.
  // 300000000 floats take 1.2 GB and the limit is 1536000000 bytes, so a single buffer might fit
  // but the two, 2.4 GB, cannot. finishChild ends the child and reports the outcome, and exit code
  // 0 is the one verdict the parent accepts.
  EXPECT_EXIT(
      {
        limitAddressSpace(limitedAddressSpace);
        auto host = std::make_unique<HostManager>(HostConfig());
        EXIT_ON_ERR(host->init(testDeviceConfigs(1, 0, "Interpreter")));
        // 1.2 GB each: the first state cannot have both buffers (which one
        // fails first depends on what the process holds already).
        LargeIONetwork large(300000000);
        CompilationContext cctx;
        Error err = host->addNetwork(std::move(large.module), cctx);
        const bool outOfMemory =
            codeOf(err) == ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY;
        const std::string message = messageOf(std::move(err));
        auto refusal = [](const char *name) {
          // The size in the text is 300000000 * 4 bytes. The text is built for either placeholder,
          // because which allocation fails is not fixed.
          return std::string("Cannot allocate the 1200000000 bytes of the "
                             "input/output buffer of placeholder ") +
                 name + " (float<300000000>) of the network large on dev0: "
                        "out of memory";
        };
        if (!outOfMemory ||
            (message != refusal("large_in") &&
             message != refusal("large_out")) ||
            host->networkAdded("large")) {
          finishChild(false, "refusal: " + message);
        }
        AddNetwork small("small", 4, 0);
        CompilationContext smallCctx;
        Error added = host->addNetwork(std::move(small.module), smallCctx);
        if (added) {
          // The refused network must have released what it had allocated, or this small one might
          // fail for lack of memory too.
          finishChild(false, "small network: " + messageOf(std::move(added)));
        }
        auto ctx = small.context(1);
        Error run = host->runNetworkBlocking("small", ctx);
        finishChild(!run && outputOf(*ctx, small.out) == small.expected(1),
                    "small run");
      },
      ::testing::ExitedWithCode(0), "");
}

/// An activation the interpreter cannot allocate at run time fails that
/// run with an error naming it, and the next run of a network that fits
/// succeeds.
TEST_F(HostManagerTest, AnActivationWithoutMemoryFailsTheRun) {
  if (builtWithAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address "
                    "space than the limited run has";
  }
  // The splat needs 400000000 * 5 * 4 = 8000000000 bytes, far more than the child's address space.
  // The add succeeds all the same, since the activation is allocated when the network runs, and so
  // the error belongs to that run and not to the add.
  EXPECT_EXIT(
      {
        limitAddressSpace(limitedAddressSpace);
        auto host = std::make_unique<HostManager>(HostConfig());
        EXIT_ON_ERR(host->init(testDeviceConfigs(1, 0, "Interpreter")));
        // out = in + the column sums of a splat of 400000000 x 5 ones:
        // 8 GB of activation for 20 bytes of input and output.
        auto module = std::make_unique<Module>();
        Function *F = module->createFunction("wide");
        Placeholder *in =
            module->createPlaceholder(ElemKind::FloatTy, {5}, "wide_in", false);
        auto *splat = F->createSplat(
            "wide_ones", module->uniqueType(ElemKind::FloatTy, {400000000, 5}),
            1.0f);
        auto *sums = F->createBatchedReduceAdd("wide_sums", splat, {0});
        Placeholder *out =
            F->createSave("wide_out", F->createAdd("wide_add", in, sums))
                ->getPlaceholder();
        CompilationContext cctx;
        // The run computes the sums: a fold of them would run out of the
        // same memory at compile time.
        cctx.optimizationOptions.enableConstantFolding = false;
        Error added = host->addNetwork(std::move(module), cctx);
        if (added) {
          // A refusal at this stage would mean that the shortage was met while adding, which is
          // not the path under test, so the child ends with the message.
          finishChild(false, "added: " + messageOf(std::move(added)));
        }
        auto ctx = std::make_unique<ExecutionContext>();
        ctx->getPlaceholderBindings()->allocate(in)->zero();
        ctx->getPlaceholderBindings()->allocate(out);
        Error run = host->runNetworkBlocking("wide", ctx);
        const bool failed =
            codeOf(run) == ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY;
        const std::string message = messageOf(std::move(run));
        if (!failed ||
            message.find("cannot allocate the 8000000000 bytes of the "
                         "activation: out of memory") == std::string::npos) {
          finishChild(false, "run: " + message);
        }
        AddNetwork small("small", 4, 2);
        CompilationContext smallCctx;
        if (Error err = host->addNetwork(std::move(small.module), smallCctx)) {
          // The small network runs on the same host and device after the failure, which shows that
          // the worker survived and that nothing of the failed run keeps its memory.
          finishChild(false, "small network: " + messageOf(std::move(err)));
        }
        auto smallCtx = small.context(3);
        Error smallRun = host->runNetworkBlocking("small", smallCtx);
        finishChild(!smallRun &&
                        outputOf(*smallCtx, small.out) == small.expected(3),
                    "small run");
      },
      ::testing::ExitedWithCode(0), "");
}

//===----------------------------------------------------------------------===//
// Threads that the host cannot start
//===----------------------------------------------------------------------===//

struct ThreadShortage {
  const char *what;
  unsigned devices;
  /// The threads the address space leaves room for: the host's one that
  /// starts the devices, one per device, then the executor's three.
  unsigned room;
  // The complete text of the error, compared for equality, so it fixes both which thread was
  // missing and how many.
  std::string message;
};

void PrintTo(const ThreadShortage &c, std::ostream *os) { *os << c.what; }

class HostManagerThreadShortage
    : public ::testing::TestWithParam<ThreadShortage> {};

/// init returns the error of the first thread that cannot start; the host
/// then refuses networks and is destroyed cleanly.
TEST_P(HostManagerThreadShortage, InitIsAnErrorNamingWhatCouldNotStart) {
  if (builtWithAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address "
                    "space than the limited run has";
  }
  const ThreadShortage &c = GetParam();
  // In this style the child starts the test program anew instead of forking a copy of the running
  // one. The count of threads below would not be reliable in a process that carries over state
  // from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The host object and the configurations are created before the room is limited, so that the
  // remaining space is used by what init starts. The host is destroyed explicitly before the child
  // finishes: ending a process does not run the destructors of locals, and a clean destruction
  // after a failed init is part of the test.
  EXPECT_EXIT(
      {
        auto host = std::make_unique<HostManager>(HostConfig());
        auto configs = testDeviceConfigs(c.devices, 0, "Interpreter");
        leaveRoomForThreads(c.room);
        const std::string message = messageOf(host->init(std::move(configs)));
        if (message != c.message) {
          finishChild(false, "init: " + message);
        }
        AddNetwork small("small", 4, 0);
        CompilationContext cctx;
        if (!host->addNetwork(std::move(small.module), cctx)) {
          // The condition is negated: an add without an error is the wrong outcome here, as the
          // host has no working set of threads.
          finishChild(false, "a network was added");
        }
        host.reset();
        finishChild(true, "");
      },
      ::testing::ExitedWithCode(0), "");
}

// Traced by room: with 0 the thread that starts the devices is already missing. With 2 of the
// threads for three devices, that one and dev0's start, and dev1 fails. With 4 and two devices,
// three are used up before the executor, which gets one of its three threads and lacks 2.
INSTANTIATE_TEST_SUITE_P(
    Table, HostManagerThreadShortage,
    ::testing::Values(
        ThreadShortage{"NoThreadToStartTheDevices", 2, 0,
                       "Cannot start 1 of the 1 threads of a thread pool: " +
                           noThread},
        ThreadShortage{"NoThreadForTheSecondDevice", 3, 2,
                       "No worker thread for dev1 (Interpreter): Cannot "
                       "start 1 of the 1 threads of the thread pool "
                       "\"Interpreter device\": " +
                           noThread},
        ThreadShortage{"OneExecutorThreadOfThree", 2, 4,
                       "Cannot start 2 of the 3 threads of the thread pool "
                       "\"HostManager\": " +
                           noThread}),
    [](const ::testing::TestParamInfo<ThreadShortage> &info) {
      // The description is used as the test's name without any change, so a new case needs one
      // made of letters and digits, with no spaces.
      return std::string(info.param.what);
    });

struct ProcessShortage {
  // Serves as the test's name as well as its description.
  const char *what;
  /// The processes and threads the user may have.
  rlim_t processes;
  /// What happened: "init: " or "add: " and the error, or "ran".
  std::string outcome;
};

void PrintTo(const ProcessShortage &c, std::ostream *os) { *os << c.what; }

class HostManagerProcessShortage
    : public ::testing::TestWithParam<ProcessShortage> {};

/// As a user that may start only so many threads: init or addNetwork ends
/// with an error naming what could not start, or the network is compiled on
/// the thread that adds it and runs; never an uncaught exception.
TEST_P(HostManagerProcessShortage, InitOrAddIsAnErrorOrTheNetworkRuns) {
  // Skips where the limit cannot be applied, with the reason, instead of passing without having
  // tested anything.
  const std::string why = cannotLimitProcesses();
  if (!why.empty()) {
    GTEST_SKIP() << "Cannot limit the processes of a child: " << why;
  }
  const ProcessShortage &c = GetParam();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The limit counts the processes and threads of a user, so the child becomes a user that nothing
  // else runs as; otherwise other programs would use up part of the allowance. The outcome is
  // gathered as one string and compared after the host is destroyed, so a crash during destruction
  // also fails the case.
  EXPECT_EXIT(
      {
        if (!becomeUserWithProcesses(userOfItsOwn(), c.processes)) {
          finishChild(false, "cannot become a user of its own");
        }
        auto host = std::make_unique<HostManager>(HostConfig());
        std::string outcome = "ran";
        if (Error err = host->init(testDeviceConfigs(1, 0, "Interpreter"))) {
          outcome = "init: " + messageOf(std::move(err));
        } else {
          AddNetwork small("small", 4, 1);
          CompilationContext cctx;
          if (Error added = host->addNetwork(std::move(small.module), cctx)) {
            outcome = "add: " + messageOf(std::move(added));
          } else {
            auto ctx = small.context(2);
            Error run = host->runNetworkBlocking("small", ctx);
            // Covers a failed run and a wrong result. Both give a text that starts with "run: ",
            // which no case expects, so either one fails the test.
            if (run || outputOf(*ctx, small.out) != small.expected(2)) {
              outcome = "run: " + messageOf(std::move(run));
            }
          }
        }
        host.reset();
        finishChild(outcome == c.outcome, outcome);
      },
      ::testing::ExitedWithCode(0), "");
}

// The limit includes the child's own thread. With 4 there is room for that one, the starter, the
// device's and one executor thread, so 2 of 3 are missing; with 5, one is missing. With 6 the host
// is complete but no further thread can start, and the network has to be compiled on the adding
// thread.
INSTANTIATE_TEST_SUITE_P(
    Table, HostManagerProcessShortage,
    ::testing::Values(
        // The test's own thread, the one that starts the devices, the
        // device's, the executor's three.
        ProcessShortage{
            "NoThreadToStartTheDevices", 1,
            "init: Cannot start 1 of the 1 threads of a thread pool: " +
                noThread},
        ProcessShortage{"NoThreadForTheDevice", 2,
                        "init: No worker thread for dev0 (Interpreter): "
                        "Cannot start 1 of the 1 threads of the thread pool "
                        "\"Interpreter device\": " +
                            noThread},
        ProcessShortage{"OneExecutorThreadOfThree", 4,
                        "init: Cannot start 2 of the 3 threads of the "
                        "thread pool \"HostManager\": " +
                            noThread},
        ProcessShortage{"TwoExecutorThreadsOfThree", 5,
                        "init: Cannot start 1 of the 3 threads of the "
                        "thread pool \"HostManager\": " +
                            noThread},
        // Nothing left for a thread that compiles.
        ProcessShortage{"NoThreadToCompileOn", 6, "ran"},
        ProcessShortage{"ThreadsToSpare", 8, "ran"}),
    [](const ::testing::TestParamInfo<ProcessShortage> &info) {
      return std::string(info.param.what);
    });

} // namespace

//===----------------------------------------------------------------------===//
// Requests whose work throws
//===----------------------------------------------------------------------===//

namespace {

// The parameters and the check itself come from the fault support, so this class only joins them
// to a test that runs each case in a child.
class ThrowingHostRequests
    : public ::testing::TestWithParam<runtime_faults::ThrowingHostRequest> {};

} // namespace

/// A device request whose queuing or work runs out of memory ends the host
/// operation that waits for it with an error naming the request and the
/// device, at once, and the host goes on.
TEST_P(ThrowingHostRequests, EndTheOperationWithAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child is expected to exit with 0 by itself. A crash or an exception that nothing catches
  // ends it differently and fails just this case.
  EXPECT_EXIT(runtime_faults::checkThrowingHostRequest(GetParam()),
              ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Interpreter, ThrowingHostRequests,
    ::testing::ValuesIn(runtime_faults::hostRequestCases("Interpreter")),
    [](const ::testing::TestParamInfo<runtime_faults::ThrowingHostRequest>
           &info) { return std::string(info.param.what); });

/// What a caller's callback throws is its own: the request after it in the
/// queue still runs and calls back.
TEST_F(HostManagerTest, ACallbackThatThrowsDoesNotStopTheQueue) {
  using Answer = std::pair<Error, std::unique_ptr<ExecutionContext>>;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The gate stays closed until both requests are submitted, so the second is surely in the queue
  // when the first one's callback throws. A timeout is started in the child, because the failure
  // looked for is a second answer that does not come, which would otherwise wait without end.
  EXPECT_EXIT(
      {
        runtime_faults::startChildTimeout();
        // One request at a time: the second waits in the queue for the
        // first to complete.
        auto host = makeHost(1, HostConfig{1, 100, 3});
        AddNetwork small("small", 4, 2);
        CompilationContext cctx;
        if (Error err = host->addNetwork(std::move(small.module), cctx)) {
          finishChild(false, "add: " + messageOf(std::move(err)));
        }
        TestBackendControl::closeGate();
        host->runNetwork(
            "small", small.context(1),
            [](RunIdentifierTy, Error err, std::unique_ptr<ExecutionContext>) {
              // Consumes the Error before throwing, so that the exception is the only thing this
              // callback leaves to the runtime.
              ERR_TO_VOID(std::move(err), false);
              throw std::runtime_error("the caller failed");
            });
        std::promise<Answer> done;
        auto answer = done.get_future();
        host->runNetwork("small", small.context(5),
                         [&done](RunIdentifierTy, Error err,
                                 std::unique_ptr<ExecutionContext> ctx) {
                           // The error and the context are moved out together, since the test
                           // needs both: the run must have succeeded, and its output must belong
                           // to the input 5 and not to the first request's 1.
                           done.set_value({std::move(err), std::move(ctx)});
                         });
        TestBackendControl::openGate();
        auto second = runtime_faults::awaitOrFail(answer, "second request");
        finishChild(!second.first && second.second &&
                        outputOf(*second.second, small.out) ==
                            small.expected(5),
                    "the second run: " + messageOf(std::move(second.first)));
      },
      ::testing::ExitedWithCode(0), "");
}
