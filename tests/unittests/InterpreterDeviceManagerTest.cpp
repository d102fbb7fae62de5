// The interpreter device: memory accounting of added functions, eviction,
// runs by name, static placeholders and concurrent requests.

#include "AddressSpaceTestSupport.h"

#include "tarq/Backends/Interpreter/InterpreterDeviceManager.h"

#include "tarq/Backends/DeviceManager.h"
#include "tarq/Backends/Interpreter/InterpreterFunction.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/ExecutionContext/TraceEvents.h"
#include "tarq/Flags/Flags.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/IR/IRBuilder.h"
#include "tarq/Support/ObserverRegistries.h"

#include "llvm/Support/CommandLine.h"

#include "gtest/gtest.h"

#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

using namespace tarq;
using namespace tarq::runtime;
using namespace tarq::testing_support;

namespace {

/// A function over the int64 placeholder "data" of four elements whose run
/// stamps element \p index; its constant area has \p constantBytes bytes.
/// With \p staticPH the program also reads that placeholder.
std::unique_ptr<InterpreterFunction>
makeFunction(Module &M, llvm::StringRef name, Placeholder *data,
             unsigned index, uint64_t constantBytes,
             Placeholder *staticPH = nullptr) {
  Function *F = M.createFunction(name);
  auto IR = std::make_unique<IRFunction>(F);
  {
    IRBuilder builder(IR.get());
    auto *W = builder.createWeightVar(data->getOutput().getType(), "data");
    IR->getVariableMap()[data] = W;
    builder.createTraceEventInst("stamp", W, index);
    // The graph function names its placeholders through its nodes.
    F->createSave("keep", F->createAdd("touch", data, data));
    if (staticPH) {
      auto *S = builder.createWeightVar(staticPH->getOutput().getType(),
                                        staticPH->getName());
      IR->getVariableMap()[staticPH] = S;
      builder.createDebugPrintInst("peek", S, "rawtxt", "/dev/null");
      F->createSave("keepStatic", F->createAdd("touchStatic", staticPH,
                                               staticPH));
    }
  }
  RuntimeBundle bundle(SymbolTableTy(), constantBytes, 0, 0);
  return std::make_unique<InterpreterFunction>(std::move(IR),
                                               std::move(bundle));
}

Error addNetwork(DeviceManager &DM, const Module &M, FunctionMapTy functions) {
  std::promise<Error> done;
  auto future = done.get_future();
  DM.addNetwork(&M, std::move(functions), [&](const Module *, Error err) {
    done.set_value(std::move(err));
  });
  return future.get();
}

Error evict(DeviceManager &DM, const std::string &name) {
  std::promise<Error> done;
  auto future = done.get_future();
  DM.evictNetwork(name, [&](std::string, Error err) {
    done.set_value(std::move(err));
  });
  return future.get();
}

std::pair<Error, std::unique_ptr<ExecutionContext>>
run(DeviceManager &DM, const std::string &name,
    std::unique_ptr<ExecutionContext> context) {
  std::promise<std::pair<Error, std::unique_ptr<ExecutionContext>>> done;
  auto future = done.get_future();
  DM.runFunction(name, std::move(context),
                 [&](RunIdentifierTy, Error err,
                     std::unique_ptr<ExecutionContext> ctx) {
                   done.set_value({std::move(err), std::move(ctx)});
                 });
  return future.get();
}

std::string messageOf(Error err) {
  if (!err) {
    return "";
  }
  return takeErrorValue(std::move(err))->getMessage();
}

class InterpreterDeviceTest : public ::testing::Test {
protected:
  void SetUp() override {
    data_ = M_.createPlaceholder(ElemKind::Int64ITy, {4}, "data", false);
  }

  std::unique_ptr<DeviceManager> device(uint64_t memory) {
    DeviceConfig config("Interpreter");
    config.deviceMemory = memory;
    return std::unique_ptr<DeviceManager>(
        createInterpreterDeviceManager(config));
  }

  std::unique_ptr<ExecutionContext> contextWithData() {
    auto context = std::make_unique<ExecutionContext>();
    context->getPlaceholderBindings()->allocate(data_)->zero();
    return context;
  }

  Module M_;
  Placeholder *data_;
};

TEST_F(InterpreterDeviceTest, MemoryComesFromTheFlagOrTheConfiguration) {
  const int32_t saved = runtime::flags::InterpreterMemory;
  runtime::flags::InterpreterMemory = 4;
  EXPECT_EQ(device(1000000)->getMaximumMemory(), 4096u);
  runtime::flags::InterpreterMemory = 0;
  EXPECT_EQ(device(0)->getMaximumMemory(), 2000000000u);
  EXPECT_EQ(device(12345)->getMaximumMemory(), 12345u);
  runtime::flags::InterpreterMemory = saved;
}

TEST_F(InterpreterDeviceTest, DescribesTheHost) {
  DeviceInfo info = device(0)->getDeviceInfo();
  EXPECT_EQ(info.sramCapacity, 268435456u);
  EXPECT_EQ(info.peakCompute, 2.2f * 1099511627776.0f);
  EXPECT_EQ(info.peakDramBw, 118111600640.0f);
  EXPECT_EQ(info.peakSramBw, 1099511627776.0f);
  EXPECT_EQ(info.peakPCIeBw, 17179869184.0f);
  EXPECT_EQ(info.availableMemory, 0u);
  EXPECT_TRUE(info.backendName.empty());
}

struct MemoryCase {
  const char *what;
  uint64_t maximum;
  uint64_t first, second;
  bool fits;
};

class InterpreterDeviceMemory
    : public InterpreterDeviceTest,
      public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(InterpreterDeviceMemory, AddsAllOrNothing) {
  const MemoryCase &c = GetParam();
  auto DM = device(c.maximum);
  auto a = makeFunction(M_, "a", data_, 0, c.first);
  auto b = makeFunction(M_, "b", data_, 1, c.second);
  Error err = addNetwork(*DM, M_, {{"a", a.get()}, {"b", b.get()}});
  if (c.fits) {
    EXPECT_EQ(messageOf(std::move(err)), "") << c.what;
    EXPECT_EQ(DM->getAvailableMemory(), c.maximum - c.first - c.second);
    EXPECT_TRUE(DM->isMemoryAvailable(DM->getAvailableMemory()));
    EXPECT_FALSE(DM->isMemoryAvailable(DM->getAvailableMemory() + 1));
    // The constant areas were collected on the way.
    EXPECT_EQ(a->getRuntimeBundle().getConstants() != nullptr, c.first != 0);
  } else {
    ASSERT_TRUE(bool(err));
    auto value = takeErrorValue(std::move(err));
    EXPECT_EQ(value->getErrorCode(),
              ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(value->getMessage(), "Failed to add network: not enough memory");
    EXPECT_EQ(DM->getAvailableMemory(), c.maximum);
    // Neither was added.
    EXPECT_NE(messageOf(evict(*DM, "a")), "");
    EXPECT_NE(messageOf(evict(*DM, "b")), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Interpreter, InterpreterDeviceMemory,
    ::testing::Values(MemoryCase{"exact fit", 1000, 600, 400, true},
                      MemoryCase{"one byte over", 1000, 601, 400, false},
                      MemoryCase{"no constants", 10, 0, 0, true}));

TEST_F(InterpreterDeviceTest, RefusesTakenNamesAndForeignFunctions) {
  auto DM = device(0);
  auto a = makeFunction(M_, "a", data_, 0, 64);
  auto b = makeFunction(M_, "b", data_, 1, 64);
  ASSERT_EQ(messageOf(addNetwork(*DM, M_, {{"a", a.get()}})), "");
  const uint64_t available = DM->getAvailableMemory();
  EXPECT_EQ(messageOf(addNetwork(*DM, M_, {{"a", a.get()}, {"b", b.get()}})),
            "Failed to add network: already have a function called a");
  EXPECT_EQ(DM->getAvailableMemory(), available);
  // "b" was not added with it.
  EXPECT_EQ(messageOf(evict(*DM, "b")),
            "Could not find function with name b to evict");
}

TEST_F(InterpreterDeviceTest, EvictionReturnsTheMemory) {
  auto DM = device(1000);
  auto a = makeFunction(M_, "a", data_, 0, 300);
  ASSERT_EQ(messageOf(addNetwork(*DM, M_, {{"a", a.get()}})), "");
  EXPECT_EQ(DM->getAvailableMemory(), 700u);
  EXPECT_EQ(messageOf(evict(*DM, "a")), "");
  EXPECT_EQ(DM->getAvailableMemory(), 1000u);
  Error again = evict(*DM, "a");
  ASSERT_TRUE(bool(again));
  auto value = takeErrorValue(std::move(again));
  EXPECT_EQ(value->getErrorCode(), ErrorValue::ErrorCode::RUNTIME_NET_NOT_FOUND);
  EXPECT_EQ(value->getMessage(), "Could not find function with name a to evict");
}

TEST_F(InterpreterDeviceTest, RunsFunctionsByName) {
  auto DM = device(0);
  auto a = makeFunction(M_, "a", data_, 2, 0);
  ASSERT_EQ(messageOf(addNetwork(*DM, M_, {{"a", a.get()}})), "");
  auto result = run(*DM, "a", contextWithData());
  ASSERT_EQ(messageOf(std::move(result.first)), "");
  auto H = result.second->getPlaceholderBindings()->get(data_)
               ->getHandle<int64_t>();
  EXPECT_EQ(H.raw(0), 0);
  EXPECT_GT(H.raw(2), 0);
}

TEST_F(InterpreterDeviceTest, AMissingFunctionIsReportedAndTraced) {
  auto DM = device(0);
  auto context = contextWithData();
  context->setTraceContext(std::make_unique<TraceContext>(TraceEvent::RUNTIME));
  auto result = run(*DM, "nothing", std::move(context));
  ASSERT_TRUE(bool(result.first));
  auto value = takeErrorValue(std::move(result.first));
  EXPECT_EQ(value->getErrorCode(), ErrorValue::ErrorCode::RUNTIME_NET_NOT_FOUND);
  EXPECT_EQ(value->getMessage(), "Function nothing not found");
  ASSERT_TRUE(result.second);
  bool traced = false;
  for (const TraceEvent &event :
       result.second->getTraceContext()->getTraceEvents()) {
    if (event.name == "DeviceManager::run") {
      traced = true;
      EXPECT_EQ(event.args.at("reason"), "function not found");
    }
  }
  EXPECT_TRUE(traced);
}

TEST_F(InterpreterDeviceTest, AnUnboundPlaceholderEndsTheRunWithAnError) {
  auto DM = device(0);
  auto a = makeFunction(M_, "a", data_, 0, 0);
  ASSERT_EQ(messageOf(addNetwork(*DM, M_, {{"a", a.get()}})), "");
  auto result = run(*DM, "a", std::make_unique<ExecutionContext>());
  EXPECT_EQ(messageOf(std::move(result.first)),
            "The run has no tensor bound to placeholder data");
  // The device goes on serving.
  auto next = run(*DM, "a", contextWithData());
  EXPECT_EQ(messageOf(std::move(next.first)), "");
}

TEST_F(InterpreterDeviceTest, StaticPlaceholdersBecomeConstantsOfEachUser) {
  auto *weights = M_.createPlaceholder(ElemKind::FloatTy, {3}, "weights",
                                       false);
  weights->setStatic(true);
  auto a = makeFunction(M_, "a", data_, 0, 0, weights);
  auto b = makeFunction(M_, "b", data_, 1, 0, weights);
  auto DM = device(0);
  ASSERT_EQ(messageOf(addNetwork(*DM, M_, {{"a", a.get()}, {"b", b.get()}})),
            "");

  Tensor value(ElemKind::FloatTy, {3});
  {
    auto H = value.getHandle<float>();
    H.raw(0) = 1.5f;
    H.raw(1) = -2.0f;
    H.raw(2) = 4.0f;
  }
  std::promise<Error> done;
  DM->transferStaticPlaceholderToDevice(weights, &value, [&](Error err) {
    done.set_value(std::move(err));
  });
  ASSERT_EQ(messageOf(done.get_future().get()), "");
  for (InterpreterFunction *F : {a.get(), b.get()}) {
    Tensor *copy = F->getConstants().at("weights");
    ASSERT_NE(copy, &value);
    EXPECT_TRUE(copy->isEqual(value));
  }
  // Each has its own copy, and runs read it without a binding.
  value.getHandle<float>().raw(0) = 0.0f;
  EXPECT_EQ(a->getConstants().at("weights")->getHandle<float>().raw(0), 1.5f);
  EXPECT_EQ(messageOf(run(*DM, "b", contextWithData()).first), "");

  auto *unused = M_.createPlaceholder(ElemKind::FloatTy, {3}, "unused", false);
  unused->setStatic(true);
  std::promise<Error> refused;
  DM->transferStaticPlaceholderToDevice(unused, &value, [&](Error err) {
    refused.set_value(std::move(err));
  });
  EXPECT_EQ(messageOf(refused.get_future().get()),
            "Unable to transfer PH: unused");
}

TEST_F(InterpreterDeviceTest, CountsItsDevices) {
  struct Counters : StatsExporter {
    std::mutex lock;
    std::map<std::string, int64_t> values;
    void addTimeSeriesValue(llvm::StringRef, double) override {}
    void incrementCounter(llvm::StringRef key, int64_t value) override {
      std::lock_guard<std::mutex> guard(lock);
      values[key.str()] += value;
    }
    void setCounter(llvm::StringRef key, int64_t value) override {
      std::lock_guard<std::mutex> guard(lock);
      values[key.str()] = value;
    }
  } counters;
  StatsExporterRegistry::Stats()->registerStatsExporter(&counters);
  {
    DeviceConfig config("Interpreter");
    config.deviceID = 7;
    config.deviceMemory = 500;
    std::unique_ptr<DeviceManager> DM(createInterpreterDeviceManager(config));
    EXPECT_EQ(counters.values["tarq.devices_used.interpreter"], 1);
    EXPECT_EQ(counters.values["tarq.device.available_memory.device7"], 500);
    auto a = makeFunction(M_, "a", data_, 0, 200);
    ASSERT_EQ(messageOf(addNetwork(*DM, M_, {{"a", a.get()}})), "");
    EXPECT_EQ(counters.values["tarq.device.available_memory.device7"], 300);
    EXPECT_EQ(counters.values["tarq.device.used_memory.device7"], 200);
  }
  EXPECT_EQ(counters.values["tarq.devices_used.interpreter"], 0);
  EXPECT_EQ(counters.values["tarq.device.available_memory.device7"], 0);
  EXPECT_EQ(counters.values["tarq.device.used_memory.device7"], 0);
  StatsExporterRegistry::Stats()->revokeStatsExporter(&counters);
}

TEST_F(InterpreterDeviceTest, ServesConcurrentRequestsForTwoNetworks) {
  auto DM = device(0);
  auto a = makeFunction(M_, "a", data_, 1, 128);
  auto b = makeFunction(M_, "b", data_, 3, 128);
  ASSERT_EQ(messageOf(addNetwork(*DM, M_, {{"a", a.get()}, {"b", b.get()}})),
            "");
  constexpr unsigned threads = 4, perThread = 8;
  std::vector<std::thread> callers;
  std::mutex lock;
  std::vector<std::string> failures;
  for (unsigned t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      for (unsigned i = 0; i < perThread; ++i) {
        const bool first = (t + i) % 2 == 0;
        auto result = run(*DM, first ? "a" : "b", contextWithData());
        std::string message = messageOf(std::move(result.first));
        auto H = result.second->getPlaceholderBindings()
                     ->get(data_)
                     ->getHandle<int64_t>();
        const unsigned stamped = first ? 1 : 3, other = first ? 3 : 1;
        if (!message.empty() || H.raw(stamped) <= 0 || H.raw(other) != 0) {
          std::lock_guard<std::mutex> guard(lock);
          failures.push_back(message.empty() ? "wrong stamps" : message);
        }
      }
    });
  }
  for (std::thread &caller : callers) {
    caller.join();
  }
  EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST_F(InterpreterDeviceTest,
       ConstantsWithoutMemoryAreAnErrorAndNothingIsAdded) {
  // More than any address space holds: the copy fails without touching
  // memory.
  const uint64_t huge = 1ull << 61;
  auto DM = device(1ull << 62);
  auto a = makeFunction(M_, "a", data_, 0, huge);
  Error err = addNetwork(*DM, M_, {{"a", a.get()}});
  ASSERT_TRUE(bool(err));
  auto value = takeErrorValue(std::move(err));
  EXPECT_EQ(value->getErrorCode(),
            ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY);
  EXPECT_EQ(value->getMessage(),
            "Cannot allocate the " + std::to_string(huge) +
                " bytes of constants of function a on the Interpreter "
                "device: out of memory");
  EXPECT_EQ(DM->getAvailableMemory(), 1ull << 62);
  EXPECT_EQ(messageOf(run(*DM, "a", contextWithData()).first),
            "Function a not found");
  // A function that fits is still taken.
  auto b = makeFunction(M_, "b", data_, 1, 64);
  EXPECT_EQ(messageOf(addNetwork(*DM, M_, {{"b", b.get()}})), "");
  EXPECT_EQ(DM->getAvailableMemory(), (1ull << 62) - 64);
}

/// A device whose worker thread cannot start says so from init, and answers
/// every request at once with that error (its context comes back).
TEST_F(InterpreterDeviceTest, WithoutAWorkerThreadEveryRequestIsAnError) {
  if (builtWithAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address "
                    "space than the limited run has";
  }
  auto child = [this]() {
    auto a = makeFunction(M_, "a", data_, 0, 0);
    leaveRoomForThreads(0);
    auto DM = device(0);
    liftAddressSpaceLimit();
    const std::string expected =
        "No worker thread for the Interpreter device: Cannot start 1 of the "
        "1 threads of the thread pool \"Interpreter device\": " +
        std::string(
            std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again))
                .what());
    auto ran = run(*DM, "a", contextWithData());
    const std::pair<const char *, std::string> answers[] = {
        {"init", messageOf(DM->init())},
        {"addNetwork", messageOf(addNetwork(*DM, M_, {{"a", a.get()}}))},
        {"evictNetwork", messageOf(evict(*DM, "a"))},
        {"runFunction", messageOf(std::move(ran.first))},
    };
    for (const auto &answer : answers) {
      if (answer.second != expected) {
        finishChild(false, std::string(answer.first) + ": " + answer.second);
      }
    }
    if (messageOf(DM->stop(true)) != "") {
      finishChild(false, "stop failed");
    }
    finishChild(ran.second != nullptr, "the run's context was kept");
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST(InterpreterMemoryOption, ANegativeSizeIsRefusedAsTheCPUsIs) {
  struct Case {
    const char *value;
    /// The refusal, or empty when the value is taken.
    const char *refusal;
    int32_t stored;
  };
  const Case cases[] = {
      {"-1",
       "for the --interpreter-memory option: '-1' is negative: give the "
       "device memory in kilobytes, or 0 for the device's own size",
       0},
      {"-2147483648",
       "for the --interpreter-memory option: '-2147483648' is negative", 0},
      {"0", "", 0},
      {"4", "", 4},
  };
  llvm::cl::Option *option =
      llvm::cl::getRegisteredOptions().lookup("interpreter-memory");
  ASSERT_NE(option, nullptr);
  const int32_t saved = runtime::flags::InterpreterMemory;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    runtime::flags::InterpreterMemory = 0;
    ::testing::internal::CaptureStderr();
    const bool refused =
        option->addOccurrence(0, "interpreter-memory", c.value);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(refused, *c.refusal != 0);
    EXPECT_NE(printed.find(c.refusal), std::string::npos) << printed;
    EXPECT_EQ(runtime::flags::InterpreterMemory, c.stored);
    option->reset();
  }
  runtime::flags::InterpreterMemory = saved;
}

} // namespace
