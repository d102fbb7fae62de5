// Every public member of the host manager, and through it of the
// provisioner and the executor, and of the interpreter's device manager,
// that reads shared state, called beside every member that changes it. In
// any build the readers must see the steady network whole; under the TSan
// build (BUILD_TYPE=TSan scripts/build.sh build-tsan RuntimeTests) a data
// race between them fails the test program. Before, the host manager's
// getNetworkDAG and getDevicePartitionMapping read the network table
// without its lock while addNetwork inserted and removeNetwork erased, the
// provisioner's device list changed under a provisioning, and a transfer of
// static weights read the device's function table beside its worker.

#include "RuntimeTestNetworks.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Backends/DeviceManager.h"
#include "tarq/Runtime/HostManager/HostManager.h"

#include "gtest/gtest.h"

#include <atomic>
#include <cctype>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tarq;
using namespace tarq::runtime;
using namespace tarq::testing;

namespace {

/// A test name of \p what.
std::string caseName(const char *what) {
  std::string name;
  for (const char *c = what; *c; c++) {
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  }
  return name;
}

/// How many times each writer changes the shared state.
constexpr unsigned rounds = 12;

/// Runs every reader of \p readers in a loop on a thread of its own while
/// \p write runs on this one, then once more after it; each reader runs
/// at least once beside it.
void readBeside(const std::vector<std::function<void()>> &readers,
                const std::function<void()> &write) {
  std::atomic<bool> done{false};
  std::atomic<unsigned> started{0};
  std::vector<std::thread> threads;
  for (const auto &read : readers) {
    threads.emplace_back([&] {
      read();
      started++;
      while (!done) {
        read();
      }
    });
  }
  // Every reader has read once: the writer starts among them.
  while (started < readers.size()) {
    std::this_thread::yield();
  }
  write();
  done = true;
  for (auto &thread : threads) {
    thread.join();
  }
}

std::vector<std::unique_ptr<DeviceConfig>> interpreterConfigs(unsigned n) {
  std::vector<std::unique_ptr<DeviceConfig>> configs;
  for (unsigned i = 0; i < n; i++) {
    configs.push_back(std::make_unique<DeviceConfig>("Interpreter"));
  }
  return configs;
}

Error addNetwork(HostManager &host, AddNetwork &network) {
  CompilationContext cctx;
  return host.addNetwork(std::move(network.module), cctx);
}

/// The host manager's writers, each beside all of its readers.
struct HostWriter {
  const char *what;
  std::function<void(HostManager &, const AddNetwork &steady)> write;
};

void PrintTo(const HostWriter &w, std::ostream *os) { *os << w.what; }

class HostManagerRaces : public ::testing::TestWithParam<HostWriter> {};

/// Adds and removes networks other than the steady one, \p rounds times.
void churnNetworks(HostManager &host, const std::string &prefix) {
  for (unsigned i = 0; i < rounds; i++) {
    AddNetwork other(prefix + std::to_string(i), 4, float(i));
    EXPECT_FALSE(ERR_TO_BOOL(addNetwork(host, other)));
    EXPECT_FALSE(ERR_TO_BOOL(host.removeNetwork(prefix + std::to_string(i))));
  }
}

TEST_P(HostManagerRaces, ReadersSeeTheSteadyNetworkWhole) {
  HostManager host;
  ASSERT_FALSE(ERR_TO_BOOL(host.init(interpreterConfigs(2))));
  AddNetwork steady("steady", 4, 10);
  ASSERT_FALSE(ERR_TO_BOOL(addNetwork(host, steady)));
  const std::string name = "steady";
  std::vector<std::function<void()>> readers = {
      [&] { EXPECT_TRUE(host.networkAdded(name)); },
      [&] {
        Expected<DAG *> dag = host.getNetworkDAG(name);
        ASSERT_TRUE(bool(dag));
        EXPECT_EQ((*dag)->root->name, name);
      },
      [&] {
        auto mapping = host.getDevicePartitionMapping(name);
        ASSERT_EQ(mapping.size(), 1u);
        EXPECT_EQ(mapping.begin()->second.size(), 1u);
      },
      [&] { EXPECT_NE(host.getAllSerializedFunctions(), nullptr); },
      [&] { EXPECT_NE(host.getBackend("Interpreter"), nullptr); },
      [&] {
        Expected<Backend *> backend = host.getBackend();
        EXPECT_TRUE(bool(backend) && *backend);
      },
      [&] { EXPECT_GE(host.getHostConfig().maxActiveRequests, 1u); },
      [&] { host.exportMemoryCounters(); },
      [&] { EXPECT_EQ(host.numDevices(), 2u); },
  };
  readBeside(readers, [&] { GetParam().write(host, steady); });
  EXPECT_TRUE(host.networkAdded(name));
}

INSTANTIATE_TEST_SUITE_P(
    Writers, HostManagerRaces,
    ::testing::Values(
        HostWriter{"add and remove other networks",
                   [](HostManager &host, const AddNetwork &) {
                     churnNetworks(host, "other");
                   }},
        HostWriter{"run the steady network",
                   [](HostManager &host, const AddNetwork &steady) {
                     for (unsigned i = 0; i < rounds; i++) {
                       auto ctx = steady.context(float(i));
                       EXPECT_FALSE(
                           ERR_TO_BOOL(host.runNetworkBlocking("steady", ctx)));
                       EXPECT_EQ(outputOf(*ctx, steady.out),
                                 steady.expected(float(i)));
                     }
                   }},
        // A provisioning reads the available devices while they change.
        HostWriter{"change the available devices beside additions",
                   [](HostManager &host, const AddNetwork &) {
                     std::thread adder([&] { churnNetworks(host, "moved"); });
                     for (unsigned i = 0; i < rounds; i++) {
                       host.setAvailableDevices({0});
                       host.setAvailableDevices({0, 1});
                     }
                     adder.join();
                   }}),
    [](const auto &info) { return caseName(info.param.what); });

//===----------------------------------------------------------------------===//
// The interpreter's device manager
//===----------------------------------------------------------------------===//

/// A compiled y = x + c of four floats, reading the static placeholder
/// "weights" too (y = x + c + weights).
struct DeviceNetwork {
  Module module;
  Placeholder *in;
  Placeholder *weights;
  Placeholder *out;
  std::unique_ptr<Backend> backend{createBackend("Interpreter")};
  std::unique_ptr<CompiledFunction> compiled;

  DeviceNetwork() {
    Function *F = module.createFunction("net");
    in = module.createPlaceholder(ElemKind::FloatTy, {4}, "in", false);
    weights =
        module.createPlaceholder(ElemKind::FloatTy, {4}, "weights", false);
    weights->setStatic(true);
    Constant *c = module.createConstant(ElemKind::FloatTy, {4}, "c");
    fillFloats(c->getPayloadMutable(), 1, 1);
    out =
        F->createSave(
             "save", F->createAdd("add2", F->createAdd("add1", in, c), weights))
            ->getPlaceholder();
    auto result = backend->compile(F, BackendOptions());
    EXPECT_TRUE(bool(result));
    if (result) {
      compiled = std::move(*result);
    } else {
      ERR_TO_VOID(result.takeError());
    }
  }
};

template <typename Answer, typename Call> Answer waitFor(Call call) {
  auto done = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = done->get_future();
  call(done);
  return answer.get();
}

Error addTo(DeviceManager &device, DeviceNetwork &net,
            const std::string &name) {
  return waitFor<Error>([&](auto done) {
    device.addNetwork(
        &net.module, {{name, net.compiled.get()}},
        [done](const Module *, Error err) { done->set_value(std::move(err)); });
  });
}

/// Gives every function of the device that reads \p PH the weights \p T.
Error transferTo(DeviceManager &device, Placeholder *PH, Tensor *T) {
  return waitFor<Error>([&](auto done) {
    device.transferStaticPlaceholderToDevice(
        PH, T, [done](Error err) { done->set_value(std::move(err)); });
  });
}

Error evictFrom(DeviceManager &device, const std::string &name) {
  return waitFor<Error>([&](auto done) {
    device.evictNetwork(name, [done](std::string, Error err) {
      done->set_value(std::move(err));
    });
  });
}

struct DeviceWriter {
  const char *what;
  std::function<void(DeviceManager &, DeviceNetwork &)> write;
};

void PrintTo(const DeviceWriter &w, std::ostream *os) { *os << w.what; }

/// Adds and evicts functions other than the steady one, \p rounds times.
void churnFunctions(DeviceManager &device, DeviceNetwork &net) {
  for (unsigned i = 0; i < rounds; i++) {
    const std::string name = "other" + std::to_string(i);
    EXPECT_FALSE(ERR_TO_BOOL(addTo(device, net, name)));
    EXPECT_FALSE(ERR_TO_BOOL(evictFrom(device, name)));
  }
}

class InterpreterDeviceRaces : public ::testing::TestWithParam<DeviceWriter> {};

TEST_P(InterpreterDeviceRaces, ReadersSeeTheDeviceWhole) {
  DeviceNetwork net;
  ASSERT_NE(net.compiled, nullptr);
  std::unique_ptr<DeviceManager> device =
      DeviceManager::createDeviceManager(DeviceConfig("Interpreter", "dev"));
  ASSERT_FALSE(ERR_TO_BOOL(device->init()));
  ASSERT_FALSE(ERR_TO_BOOL(addTo(*device, net, "steady")));
  Tensor weights(ElemKind::FloatTy, {4});
  weights.zero();
  ASSERT_FALSE(ERR_TO_BOOL(transferTo(*device, net.weights, &weights)));
  std::vector<std::function<void()>> readers = {
      [&] {
        EXPECT_LE(device->getAvailableMemory(), device->getMaximumMemory());
      },
      [&] { device->isMemoryAvailable(1); },
      [&] { EXPECT_EQ(device->getDeviceInfo().sramCapacity, 268435456u); },
      [&] { EXPECT_EQ(device->getDeviceConfig().name, "dev"); },
      [&] { EXPECT_EQ(device->getBackendName(), "Interpreter"); },
  };
  readBeside(readers, [&] { GetParam().write(*device, net); });
  ASSERT_FALSE(ERR_TO_BOOL(device->stop(/*block=*/true)));
}

INSTANTIATE_TEST_SUITE_P(
    Writers, InterpreterDeviceRaces,
    ::testing::Values(
        DeviceWriter{"add and evict functions", churnFunctions},
        // A transfer reads the device's functions on its caller's thread
        // while the worker adds and evicts others.
        DeviceWriter{"transfer static weights beside additions",
                     [](DeviceManager &device, DeviceNetwork &net) {
                       std::thread churn([&] { churnFunctions(device, net); });
                       Tensor weights(ElemKind::FloatTy, {4});
                       weights.zero();
                       for (unsigned i = 0; i < 4 * rounds; i++) {
                         EXPECT_FALSE(ERR_TO_BOOL(
                             transferTo(device, net.weights, &weights)));
                       }
                       churn.join();
                     }},
        DeviceWriter{
            "run the steady function",
            [](DeviceManager &device, DeviceNetwork &net) {
              for (unsigned i = 0; i < rounds; i++) {
                auto ctx = std::make_unique<ExecutionContext>();
                fillFloats(*ctx->getPlaceholderBindings()->allocate(net.in),
                           float(i), 0);
                ctx->getPlaceholderBindings()->allocate(net.out);
                using Result =
                    std::pair<Error, std::unique_ptr<ExecutionContext>>;
                Result result = waitFor<Result>([&](auto done) {
                  device.runFunction(
                      "steady", std::move(ctx),
                      [done](RunIdentifierTy, Error err,
                             std::unique_ptr<ExecutionContext> back) {
                        done->set_value({std::move(err), std::move(back)});
                      });
                });
                EXPECT_FALSE(ERR_TO_BOOL(std::move(result.first)));
              }
            }}),
    [](const auto &info) { return caseName(info.param.what); });

} // namespace
