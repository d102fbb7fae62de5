/*
 * Checks how devices answer requests to add, run and evict functions, and how their configurations
 * are read and generated. An inline device does the work on the caller's thread and has called
 * back when the request returns; a queue-backed device answers later from its worker, so the tests
 * wait on promises. The CompiledFunctions fixture supplies three compiled functions and wraps
 * adding and running into blocking helpers. The test backend's gate is state shared by the whole
 * process: tests of order or numbering close it to let requests pile up, and the fixture resets it
 * around each test. Tests in which a failure could hang or end the process run in a child process
 * and report through its exit code.
 */
#include "RuntimeFaultTestSupport.h"
#include "RuntimeTestBackend.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Backends/DummyDeviceManager.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Flags/Flags.h"
#include "tarq/Runtime/Executor/ThreadPoolExecutor.h"
#include "tarq/Runtime/HostManager/HostManager.h"
#include "tarq/Runtime/Provisioner/Provisioner.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/raw_ostream.h"

#include "gtest/gtest.h"

#include <atomic>
#include <future>
#include <map>
#include <new>
#include <pthread.h>
#include <thread>

using namespace tarq;
using namespace tarq::runtime;
using tarq::testing::TestBackendControl;
using tarq::testing::TestDeviceManager;

namespace {

/// Keeps the last value of every counter.
class RecordingExporter final : public StatsExporter {
public:
  // The registry is given a bare pointer to this object, so the destructor has to take it out
  // again before the object is gone.
  RecordingExporter() { StatsExporterRegistry::Stats()->registerStatsExporter(this); }
  ~RecordingExporter() override {
    StatsExporterRegistry::Stats()->revokeStatsExporter(this);
  }
  // Time series are dropped; the tests look only at counters.
  void addTimeSeriesValue(llvm::StringRef, double) override {}
  void incrementCounter(llvm::StringRef key, int64_t value) override {
    // Counters may be updated from a device's thread while the test reads them, so every access to
    // the map takes the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    // An unknown key starts at zero, so an increment also makes the key visible to has().
    counters_[key.str()] += value;
  }
  void setCounter(llvm::StringRef key, int64_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_[key.str()] = value;
  }
  bool has(const std::string &key) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tells only whether the counter was ever touched; a counter whose value is zero counts as
    // present.
    return counters_.count(key);
  }

private:
  std::mutex mutex_;
  std::map<std::string, int64_t> counters_;
};

/// A module with functions "a", "b" and "c" that each save in + 1, and
/// their compiled forms.
class CompiledFunctions : public ::testing::Test {
protected:
  void SetUp() override {
    // The control state outlives a single test, so a gate left closed by an earlier one would hold
    // up this one.
    TestBackendControl::reset();
    backend_ = createBackend("Test");
    for (const char *name : {"a", "b", "c"}) {
      Function *F = mod_.createFunction(name);
      // The input is named after its function, such as "a_in", because all three functions share
      // one module; a test that binds the input looks it up by that name.
      auto *in = mod_.createPlaceholder(ElemKind::FloatTy, {4},
                                        std::string(name) + "_in", false);
      // Takes the input's own type, so both operands of the addition have the same shape.
      auto *one = F->createSplat("one", in->getType(0), 1.0f);
      F->createSave("save", F->createAdd("add", in, one));
      auto compiled = backend_->compile(F);
      // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a
      // function missing.
      ASSERT_TRUE(bool(compiled));
      compiled_[name] = std::move(*compiled);
    }
  }
  // Resets again after the test, so that a gate closed here does not reach tests that do not use
  // this fixture.
  void TearDown() override { TestBackendControl::reset(); }

  runtime::FunctionMapTy functions(std::initializer_list<const char *> names) {
    runtime::FunctionMapTy map;
    for (const char *name : names) {
      // Hands out bare pointers while compiled_ keeps the ownership. Only "a", "b" and "c" may be
      // asked for: any other name would insert an empty entry and give a null pointer.
      map[name] = compiled_[name].get();
    }
    return map;
  }

  /// Adds \p names to \p device and waits for the answer.
  Error add(DeviceManager &device, std::initializer_list<const char *> names) {
    // The callback refers to this local promise, which is sound because the function does not
    // return before the promise is set. It also means that the call blocks for good on a device
    // that never answers, such as a stopped one.
    std::promise<Error> result;
    device.addNetwork(&mod_, functions(names), [&](const Module *, Error err) {
      result.set_value(std::move(err));
    });
    return result.get_future().get();
  }

  /// Runs \p name on \p device and waits; returns the callback's values.
  std::pair<RunIdentifierTy, Error> run(DeviceManager &device,
                                        const std::string &name) {
    // Carries the identifier and the error out of the callback together, so that a test can check
    // both after a run that failed.
    std::promise<std::pair<RunIdentifierTy, Error>> result;
    auto ctx = std::make_unique<ExecutionContext>();
    device.runFunction(name, std::move(ctx),
                       [&](RunIdentifierTy id, Error err,
                           std::unique_ptr<ExecutionContext> back) {
                         // The device has to give the context back on failure too; the context is
                         // then dropped, as callers of this helper look only at the identifier and
                         // the error.
                         EXPECT_TRUE(back != nullptr);
                         result.set_value({id, std::move(err)});
                       });
    return result.get_future().get();
  }

  // Declared first and so destroyed last, after the backend and the compiled functions made from
  // it.
  Module mod_;
  std::unique_ptr<Backend> backend_;
  std::map<std::string, std::unique_ptr<CompiledFunction>> compiled_;
};

// Uses up the error and gives its message, or an empty text for success, so comparing with "" also
// checks that nothing failed.
std::string messageOf(Error err) {
  auto value = detail::takeErrorValue(std::move(err));
  return value ? value->getMessage() : "";
}

// Only looks at the error, which the caller still has to use up. When both are wanted, the code
// has to be read before messageOf, which moves the error away. Success gives UNKNOWN, so this
// function cannot tell success from an error of that code.
ErrorValue::ErrorCode codeOf(const Error &err) {
  return err.peekErrorValue() ? err.peekErrorValue()->getErrorCode()
                              : ErrorValue::ErrorCode::UNKNOWN;
}

} // namespace

// A configured size of 0 stands for "not set" and gives the default; any other value is taken as
// it is. The 5 shows that there is no lower bound at the default, and 1 << 40 that the size is not
// cut to 32 bits.
TEST(DeviceManagerBase, MemoryLimitDefaultsToTwoThousandMillionBytes) {
  struct Case {
    uint64_t configured;
    uint64_t expected;
  } cases[] = {{0, 2000000000}, {5, 5}, {1ull << 40, 1ull << 40}};
  for (const Case &c : cases) {
    DeviceConfig config("Test");
    config.deviceMemory = c.configured;
    auto device = DeviceManager::createDeviceManager(config);
    EXPECT_EQ(device->getMaximumMemory(), c.expected) << c.configured;
    // Nothing has been added yet, so the free memory equals the maximum.
    EXPECT_EQ(device->getAvailableMemory(), c.expected) << c.configured;
  }
}

TEST(DeviceManagerBase, StatKeysEndInTheDeviceID) {
  // Made before the devices, because it records only what is reported while it is registered, and
  // the keys are expected as soon as a device exists.
  RecordingExporter exporter;
  // The two-digit 12 shows that the whole decimal number ends the key, not just one digit.
  for (unsigned id : {3u, 12u}) {
    DeviceConfig config("Test");
    config.deviceID = id;
    auto device = DeviceManager::createDeviceManager(config);
    const std::string suffix = "device" + std::to_string(id);
    EXPECT_TRUE(exporter.has("tarq.device.available_memory." + suffix));
    EXPECT_TRUE(exporter.has("tarq.device.used_memory." + suffix));
  }
}

TEST(DeviceManagerBase, UnknownBackendGetsAnInlineDeviceOfUnlimitedMemory) {
  // A name without a registered backend is no error here, whereas createBackend ends the program
  // for the same name.
  auto device = DeviceManager::createDeviceManager(DeviceConfig("NoSuchBackend"));
  // The cast is a fatal check, since the memory figures below belong to this kind of device.
  ASSERT_TRUE(dynamic_cast<DummyDeviceManager *>(device.get()));
  EXPECT_EQ(device->getAvailableMemory(), UINT64_MAX);
  EXPECT_TRUE(device->isMemoryAvailable(UINT64_MAX));
}

TEST(DeviceManagerBase, UnsupportedDefaultsReportThroughTheirCallbacks) {
  DummyDeviceManager device(DeviceConfig("X"));
  Tensor T(ElemKind::FloatTy, {2});
  std::vector<std::pair<ErrorValue::ErrorCode, std::string>> got;
  auto record = [&](Error err) {
    // The code is read first, because messageOf takes the error away.
    const ErrorValue::ErrorCode code = codeOf(err);
    got.emplace_back(code, messageOf(std::move(err)));
  };
  device.transferToDevice(T, nullptr, record);
  device.transferFromDevice(T, true, record);
  // The null placeholder does not matter to the default, which answers with an error and copies
  // nothing.
  device.transferStaticPlaceholderToDevice(nullptr, &T, record);
  // Three answers right after three calls show that each callback ran before its call returned;
  // the order of the calls then gives the index used below.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, ErrorValue::ErrorCode::DEVICE_FEATURE_NOT_SUPPORTED);
  EXPECT_EQ(got[0].second, "Direct transfer not supported on this device");
  EXPECT_EQ(got[1].first, ErrorValue::ErrorCode::DEVICE_FEATURE_NOT_SUPPORTED);
  EXPECT_EQ(got[2].first, ErrorValue::ErrorCode::RUNTIME_ERROR);
  EXPECT_EQ(got[2].second, "Unsupported feature, cannot copy Placeholder.");
}

TEST(DeviceManagerBase, IOBuffersAreAlignedAndForeignAddressesIgnored) {
  DummyDeviceManager device(DeviceConfig("X"));
  void *a = device.allocateDeviceIOBuffer(100);
  // A size of zero still has to give an address of its own, so that it can be freed like any
  // other.
  void *b = device.allocateDeviceIOBuffer(0);
  EXPECT_NE(a, b);
  EXPECT_EQ(uintptr_t(a) % 64, 0u);
  int local;
  // An address the device never handed out must be left alone and not passed to the allocator.
  device.freeAllocatedDeviceIOBuffer(&local);
  device.freeAllocatedDeviceIOBuffer(a);
  // Freed twice: ignored, not a double free.
  device.freeAllocatedDeviceIOBuffer(a);
  // b is freed by the device's destruction.
}

TEST_F(CompiledFunctions, InlineDeviceAddsNothingOfARequestWithATakenName) {
  DummyDeviceManager device(DeviceConfig("X"));
  // Puts "b" on the device, so that the next request clashes on its second name only.
  ASSERT_FALSE(ERR_TO_BOOL(add(device, {"b"})));
  Error err = add(device, {"a", "b"});
  EXPECT_EQ(messageOf(std::move(err)),
            "Failed to add network: already have a function called b");
  // "a" was free and came along with the taken "b". Its absence shows that the names are checked
  // before anything is added, so a refused request leaves no part of itself behind.
  auto result = run(device, "a");
  EXPECT_EQ(codeOf(result.second), ErrorValue::ErrorCode::RUNTIME_NET_NOT_FOUND);
  EXPECT_EQ(messageOf(std::move(result.second)), "Function a not found");
  // A request without functions has nothing to clash and succeeds.
  EXPECT_FALSE(ERR_TO_BOOL(add(device, {})));
}

TEST_F(CompiledFunctions, InlineDeviceRunsOnTheCallersThread) {
  DummyDeviceManager device(DeviceConfig("X"));
  ASSERT_FALSE(ERR_TO_BOOL(add(device, {"a"})));
  auto ctx = std::make_unique<ExecutionContext>();
  Tensor in(ElemKind::FloatTy, {4});
  tarq::testing::fillFloats(in, 1, 1);
  // The binding is made with the module's own placeholder object, found by the name that SetUp
  // gave it.
  ctx->getPlaceholderBindings()->insert(mod_.getPlaceholderByNameSlow("a_in"),
                                        std::move(in));
  std::vector<Placeholder *> placeholders(mod_.getPlaceholders().begin(),
                                         mod_.getPlaceholders().end());
  // The list holds the placeholders of all three functions. The one that matters beside the input
  // is the output of "a", which the run needs a tensor for.
  ctx->getPlaceholderBindings()->allocate(placeholders);
  bool called = false;
  std::thread::id callbackThread;
  RunIdentifierTy id = device.runFunction(
      "a", std::move(ctx),
      [&](RunIdentifierTy runId, Error err, std::unique_ptr<ExecutionContext>) {
        called = true;
        callbackThread = std::this_thread::get_id();
        // The inline device answers and returns 0 for a run, while a queue-backed device counts
        // from 1.
        EXPECT_EQ(runId, 0u);
        EXPECT_FALSE(ERR_TO_BOOL(std::move(err)));
      });
  // Checked without any waiting: the callback must have run inside runFunction, which is also why
  // it may refer to locals of this test.
  EXPECT_TRUE(called);
  EXPECT_EQ(callbackThread, std::this_thread::get_id());
  EXPECT_EQ(id, 0u);
}

TEST_F(CompiledFunctions, EvictingAnAbsentNameSucceedsAndEvictedNamesAreGone) {
  DummyDeviceManager device(DeviceConfig("X"));
  ASSERT_FALSE(ERR_TO_BOOL(add(device, {"a"})));
  std::promise<Error> evicted;
  // Evicting a name the device does not hold is a success, and the callback still receives the
  // name that was asked for.
  device.evictNetwork("zz", [&](std::string name, Error err) {
    EXPECT_EQ(name, "zz");
    evicted.set_value(std::move(err));
  });
  EXPECT_FALSE(ERR_TO_BOOL(evicted.get_future().get()));
  device.evictNetwork("a", [](std::string, Error err) {
    EXPECT_FALSE(ERR_TO_BOOL(std::move(err)));
  });
  auto result = run(device, "a");
  // Identifier 0 comes back for a failed run too.
  EXPECT_EQ(result.first, 0u);
  EXPECT_EQ(messageOf(std::move(result.second)), "Function a not found");
}

TEST_F(CompiledFunctions, QueueBackedRunsAreNumberedBeforeTheyStart) {
  auto device = DeviceManager::createDeviceManager(DeviceConfig("Test", "q"));
  ASSERT_FALSE(ERR_TO_BOOL(add(*device, {"a"})));
  // The gate closes only after add has returned, so the blocking helper is not caught behind it.
  TestBackendControl::closeGate();
  // Sized before the loop and never grown, since the callbacks refer to its elements while more
  // runs are being submitted.
  std::vector<std::promise<RunIdentifierTy>> done(2);
  std::vector<RunIdentifierTy> returned;
  for (int i = 0; i < 2; i++) {
    returned.push_back(device->runFunction(
        "a", std::make_unique<ExecutionContext>(),
        [&done, i](RunIdentifierTy id, Error err,
                   std::unique_ptr<ExecutionContext>) {
          // No input is bound, so what the run gives is of no interest; the error still has to be
          // used up.
          ERR_TO_VOID(std::move(err), false);
          done[i].set_value(id);
        }));
  }
  // Compared while the gate is closed: the numbers 1 and 2 are given on submission, not when a run
  // starts or ends.
  EXPECT_EQ(returned, (std::vector<RunIdentifierTy>{1, 2}));
  TestBackendControl::openGate();
  // The callback has to bring the same number that the submitter got, so that the two can be
  // matched.
  EXPECT_EQ(done[0].get_future().get(), 1u);
  EXPECT_EQ(done[1].get_future().get(), 2u);
}

// The worker of a queue-backed device carries the backend's name.
TEST_F(CompiledFunctions, QueueBackedWorkerIsNamedAfterTheBackend) {
  auto device = DeviceManager::createDeviceManager(DeviceConfig("Test"));
  std::promise<std::string> name;
  // The function need not exist. The error about it also comes from the worker, and the test only
  // wants to be called on that thread.
  device->runFunction("absent", std::make_unique<ExecutionContext>(),
                      [&name](RunIdentifierTy, Error err,
                              std::unique_ptr<ExecutionContext>) {
                        ERR_TO_VOID(std::move(err), false);
                        // Sixteen bytes is the Linux limit for a thread name with its terminator;
                        // "Test device" takes twelve of them.
                        char buffer[16] = {};
                        pthread_getname_np(pthread_self(), buffer,
                                           sizeof(buffer));
                        name.set_value(buffer);
                      });
  EXPECT_EQ(name.get_future().get(), "Test device");
}

TEST_F(CompiledFunctions, QueueBackedRequestsRunInSubmissionOrder) {
  auto device = DeviceManager::createDeviceManager(DeviceConfig("Test", "q"));
  // With the gate closed, all four requests are submitted before the worker can get through them,
  // so the order seen afterwards is that of the queue and not of lucky timing.
  TestBackendControl::closeGate();
  std::vector<std::string> events;
  std::mutex eventsLock;
  auto note = [&](std::string what) {
    // Callbacks write from the device's side while the test thread is still submitting, hence the
    // lock.
    std::lock_guard<std::mutex> lock(eventsLock);
    events.push_back(std::move(what));
  };
  // Set by the callback of the last request only. As requests are carried out in order, waiting
  // for that one covers the three before it.
  std::promise<void> last;
  device->addNetwork(&mod_, functions({"a"}), [&](const Module *, Error err) {
    note(ERR_TO_BOOL(std::move(err)) ? "add failed" : "added");
  });
  device->runFunction("a", std::make_unique<ExecutionContext>(),
                      [&](RunIdentifierTy, Error err,
                          std::unique_ptr<ExecutionContext>) {
                        // The run does not bind its input: it fails, but it
                        // found the function.
                        note(codeOf(err) ==
                                     ErrorValue::ErrorCode::RUNTIME_NET_NOT_FOUND
                                 ? "not found"
                                 : "ran");
                        // Done after codeOf has looked at the error, since this uses it up.
                        ERR_TO_VOID(std::move(err), false);
                      });
  // Sits between two runs of the same function, so the first must still find it and the second
  // must not.
  device->evictNetwork("a", [&](std::string, Error err) {
    ERR_TO_VOID(std::move(err));
    note("evicted");
  });
  device->runFunction("a", std::make_unique<ExecutionContext>(),
                      [&](RunIdentifierTy, Error err,
                          std::unique_ptr<ExecutionContext>) {
                        note(codeOf(err) ==
                                     ErrorValue::ErrorCode::RUNTIME_NET_NOT_FOUND
                                 ? "not found"
                                 : "ran");
                        ERR_TO_VOID(std::move(err), false);
                        last.set_value();
                      });
  TestBackendControl::openGate();
  last.get_future().wait();
  // This order shows more than the order of the callbacks: a run that overtook the add or fell
  // behind the eviction would have noted "not found" or "ran" in the wrong place.
  EXPECT_EQ(events, (std::vector<std::string>{"added", "ran", "evicted",
                                              "not found"}));
}

TEST_F(CompiledFunctions, StoppedQueueBackedDeviceNeverCallsBack) {
  // Declared outside the block so that it outlives the device, even if the destructor of the
  // device were to call back.
  std::atomic<int> callbacks{0};
  {
    auto device = DeviceManager::createDeviceManager(DeviceConfig("Test", "q"));
    ASSERT_FALSE(ERR_TO_BOOL(add(*device, {"a"})));
    // The blocking stop returns once the device has finished, so the run below is certain to reach
    // a stopped device.
    EXPECT_FALSE(ERR_TO_BOOL(device->stop(/*block=*/true)));
    // The run helper of the fixture cannot serve here, as it waits for an answer that never comes.
    const RunIdentifierTy id = device->runFunction(
        "a", std::make_unique<ExecutionContext>(),
        [&](RunIdentifierTy, Error err, std::unique_ptr<ExecutionContext>) {
          ERR_TO_VOID(std::move(err), false);
          callbacks++;
        });
    // The run is numbered even though it will not be carried out, so an identifier alone does not
    // promise an answer.
    EXPECT_EQ(id, 1u);
  }
  // Looked at after the device is destroyed, so a callback made late, during destruction, would be
  // counted too.
  EXPECT_EQ(callbacks, 0);
}

TEST_F(CompiledFunctions, ConcurrentRunsGetDistinctIdentifiersTheyAreAnsweredWith) {
  auto device = DeviceManager::createDeviceManager(DeviceConfig("Test", "q"));
  ASSERT_FALSE(ERR_TO_BOOL(add(*device, {"a"})));
  constexpr int perThread = 50;
  std::mutex lock;
  std::map<RunIdentifierTy, int> answered;
  std::vector<RunIdentifierTy> returned;
  // Starts at the full 100 and not at zero counting up with the submissions, so it cannot reach
  // zero while a thread still has runs to submit.
  std::atomic<int> pending{2 * perThread};
  std::promise<void> allDone;
  auto submit = [&]() {
    for (int i = 0; i < perThread; i++) {
      // Called without holding the lock, so that the two threads really compete for identifiers.
      RunIdentifierTy id = device->runFunction(
          "a", std::make_unique<ExecutionContext>(),
          [&](RunIdentifierTy got, Error err,
              std::unique_ptr<ExecutionContext>) {
            ERR_TO_VOID(std::move(err), false);
            {
              std::lock_guard<std::mutex> guard(lock);
              // Counts the answers per identifier, so an identifier answered twice shows as 2.
              answered[got]++;
            }
            if (--pending == 0) {
              allDone.set_value();
            }
          });
      // The same lock guards both the list of returned identifiers and the map of answers, as
      // submitters and callbacks run side by side.
      std::lock_guard<std::mutex> guard(lock);
      returned.push_back(id);
    }
  };
  std::thread t1(submit), t2(submit);
  t1.join();
  t2.join();
  // The joins only end the submitting; the answers may still be on their way, and the map is read
  // below without the lock.
  allDone.get_future().wait();
  // The threads interleave at will, so only the sorted list is predictable: 1 to 100 without a gap
  // or a repeat.
  std::sort(returned.begin(), returned.end());
  ASSERT_EQ(returned.size(), size_t(2 * perThread));
  for (size_t i = 0; i < returned.size(); i++) {
    EXPECT_EQ(returned[i], i + 1);
    EXPECT_EQ(answered[returned[i]], 1);
  }
}

TEST(DeviceConfiguration, ParametersFollowTheQuoteRule) {
  // Each line is one entry. The last value of a repeated key wins, a line without quotes serves as
  // both key and value, an empty line between others gives an entry of its own, and blanks outside
  // the quotes are ignored while those inside are kept.
  struct Case {
    const char *text;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"", {}},
      {"\"a\":\"1\"\n\"b\":\"2\"\n\"a\":\"3\"\n", {{"a", "3"}, {"b", "2"}}},
      {"bare", {{"bare", "bare"}}},
      {"\"a\":\"1\"\n\n\"b\":\"2\"", {{"a", "1"}, {"", ""}, {"b", "2"}}},
      {"  \"key\" :  \"va lue\"  ", {{"key", "va lue"}}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(parseDeviceParameters(c.text), c.expected) << c.text;
  }
}

namespace {

/// Points "load-device-configs" at a file with \p text for one test.
class DeviceConfigFile {
public:
  explicit DeviceConfigFile(const std::string &text) {
    llvm::SmallString<64> path;
    EXPECT_FALSE(llvm::sys::fs::createTemporaryFile("devices", "yaml", path));
    path_ = path.str().str();
    std::error_code ec;
    // The stream is closed when the constructor ends, so the text is on disk before a test reads
    // the file.
    llvm::raw_fd_ostream os(path_, ec);
    os << text;
    loadDeviceConfigsFileOpt = path_;
  }
  ~DeviceConfigFile() {
    // Clears the option before removing the file, so that a later test does not try to load a file
    // that is gone.
    loadDeviceConfigsFileOpt = "";
    llvm::sys::fs::remove(path_);
  }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

} // namespace

TEST(DeviceConfiguration, FileConfigurationsTakeTheirPositionsAsIDs) {
  DeviceConfigFile file("---\n"
                        "- name: first\n"
                        "  backendName: Test\n"
                        "  parameters: |\n"
                        "    \"nonSupportedNodes\":\"Add\"\n"
                        "- name: second\n"
                        "  backendName: TestAlt\n"
                        "  parameters: \"\"\n");
  // Five devices are asked for, but the file lists two and the file decides. The memory of 1234
  // still comes from the argument.
  auto configs = generateDeviceConfigs(5, "Test", 1234);
  ASSERT_TRUE(bool(configs));
  ASSERT_EQ(configs->size(), 2u);
  EXPECT_EQ((*configs)[0]->name, "first");
  EXPECT_EQ((*configs)[0]->deviceID, 0u);
  EXPECT_EQ((*configs)[0]->deviceMemory, 1234u);
  // The block of text under "parameters" goes through the same quote rule as the parameter test
  // above.
  EXPECT_EQ((*configs)[0]->parameters.at("nonSupportedNodes"), "Add");
  EXPECT_EQ((*configs)[1]->backendName, "TestAlt");
  // The identifier is the place in the list, 1 for the second entry, as the file gives none.
  EXPECT_EQ((*configs)[1]->deviceID, 1u);
}

TEST(DeviceConfiguration, EmptySequenceGivesNoDevices) {
  DeviceConfigFile file("[]\n");
  std::vector<std::unique_ptr<DeviceConfig>> configs;
  auto loaded = loadDeviceConfigsFromFile(configs, 0);
  ASSERT_TRUE(bool(loaded));
  // Two answers in one: the call did not fail, and its value is true although no configuration was
  // added.
  EXPECT_TRUE(*loaded);
  EXPECT_TRUE(configs.empty());
}

TEST(DeviceConfiguration, BadFilesAreErrorsNamingTheFile) {
  // Covers a missing key, an unknown key, a document that is not a sequence and text that is not
  // valid YAML.
  const char *bad[] = {
      "- name: x\n  backendName: Test\n",              // a key is missing
      "- name: x\n  backendName: Test\n  parameters: \"\"\n  extra: 1\n",
      "name: not a sequence\n",
      "- [unclosed\n",
  };
  for (const char *text : bad) {
    DeviceConfigFile file(text);
    std::vector<std::unique_ptr<DeviceConfig>> configs;
    auto loaded = loadDeviceConfigsFromFile(configs, 0);
    ASSERT_FALSE(bool(loaded)) << text;
    // The path differs on every run, so it can appear in the message only if the loader put it
    // there.
    EXPECT_NE(messageOf(loaded.takeError()).find(file.path()),
              std::string::npos)
        << text;
  }
  // Set by hand, because DeviceConfigFile would create the file; so it also has to be cleared by
  // hand below.
  loadDeviceConfigsFileOpt = "/nonexistent/devices.yaml";
  std::vector<std::unique_ptr<DeviceConfig>> configs;
  EXPECT_FALSE(bool(loadDeviceConfigsFromFile(configs, 0)));
  loadDeviceConfigsFileOpt = "";
}

TEST(DeviceConfiguration, GeneratedConfigurationsCountAndScan) {
  struct Case {
    unsigned count;
    bool scan;
    std::vector<unsigned> ids;
  } cases[] = {{0, false, {}}, {2, false, {0, 1}}, {2, true, {9, 8}},
               {0, true, {}}};
  for (const Case &c : cases) {
    const bool saved = tarq::flags::ScanDevices;
    tarq::flags::ScanDevices = c.scan;
    auto configs = generateDeviceConfigs(c.count, "Test", 7);
    // Put back before the first check, so that a fatal failure cannot leave the flag changed for
    // later tests.
    tarq::flags::ScanDevices = saved;
    ASSERT_TRUE(bool(configs));
    std::vector<unsigned> ids;
    for (auto &config : *configs) {
      ids.push_back(config->deviceID);
      EXPECT_EQ(config->deviceMemory, 7u);
      // Generated configurations carry no name; in this test file names come only from a
      // configuration file or from the code that builds the configuration.
      EXPECT_TRUE(config->name.empty());
    }
    EXPECT_EQ(ids, c.ids) << c.count << " " << c.scan;
  }
}

TEST(DeviceConfiguration, BackendDeviceListsComeFromTheFactory) {
  // This is the count without scanning; the scan below finds three devices with other identifiers.
  EXPECT_EQ(DeviceManager::numDevices("Test"), 2u);
  EXPECT_EQ(DeviceManager::numDevices("NoSuchBackend"), 0u);
  auto ids = [](const std::vector<std::unique_ptr<DeviceConfig>> &configs) {
    std::vector<unsigned> out;
    for (auto &config : configs) {
      out.push_back(config->deviceID);
    }
    return out;
  };
  EXPECT_EQ(ids(DeviceManager::generateDeviceConfigs("Test", false)),
            (std::vector<unsigned>{0, 1}));
  EXPECT_EQ(ids(DeviceManager::generateDeviceConfigs("Test", true)),
            (std::vector<unsigned>{7, 8, 9}));
  // An unknown backend gives an empty list and no failure, just as it gives a count of 0.
  EXPECT_TRUE(DeviceManager::generateDeviceConfigs("NoSuchBackend", true).empty());
}

TEST(BackendLookup, RegisteredNamesAreListedInOrder) {
  auto names = getAvailableBackends();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  auto test = std::find(names.begin(), names.end(), "Test");
  auto alt = std::find(names.begin(), names.end(), "TestAlt");
  // Both have to be found first, since the comparison of positions below would mean nothing with
  // the end of the list.
  ASSERT_NE(test, names.end());
  ASSERT_NE(alt, names.end());
  EXPECT_LT(test, alt);
  EXPECT_EQ(createBackend("TestAlt")->getBackendName(), "TestAlt");
  EXPECT_TRUE(isBackendRegistered("Test"));
  EXPECT_FALSE(isBackendRegistered("NoSuchBackend"));
}

TEST(BackendLookup, UnknownBackendStopsTheProgram) {
  // The matched text includes the name that was asked for, so the message has to tell which
  // backend is missing.
  EXPECT_DEATH(createBackend("NoSuchBackend"),
               "Cannot find registered backend: NoSuchBackend");
}

TEST(BackendLookup, DefaultDeviceOfABackendIsTheInlineDevice) {
  // The base backend's answer, reached through a backend that keeps it.
  class Plain final : public Backend {
  public:
    std::string getBackendName() const override { return "Plain"; }
    Expected<std::unique_ptr<CompiledFunction>>
    compile(Function *, const BackendOptions &) const override {
      // No test compiles with this backend; an error is the shortest valid answer.
      return MAKE_ERR("no");
    }
    bool isOpSupported(const NodeInfo &) const override { return true; }
  } plain;
  std::unique_ptr<DeviceManager> device(
      plain.createDeviceManager(DeviceConfig("Plain", "p")));
  EXPECT_TRUE(dynamic_cast<DummyDeviceManager *>(device.get()));
  EXPECT_EQ(device->getDeviceConfig().name, "p");
}

//===----------------------------------------------------------------------===//
// Requests whose work throws, and requests a device drops
//===----------------------------------------------------------------------===//

namespace {

using runtime_faults::finishChild;

// Holds no state; each parameter describes one request and what throws in it.
class ThrowingDeviceRequests
    : public ::testing::TestWithParam<runtime_faults::ThrowingDeviceRequest> {};

} // namespace

/// A request whose queuing or work throws is answered with an error naming
/// it, the device and what was thrown, and the device goes on.
TEST_P(ThrowingDeviceRequests, AreAnsweredWithAnErrorAndTheDeviceGoesOn) {
  // In this style GoogleTest starts the test program afresh for the child instead of going on from
  // a fork, which matters because devices and their threads may already exist in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The check runs in the child and has to end it with code 0. A crash, or an exception that
  // nobody catches, gives another outcome and fails only this test.
  EXPECT_EXIT(runtime_faults::checkThrowingDeviceRequest(GetParam()),
              ::testing::ExitedWithCode(0), "");
}

// The case's own text becomes part of the test name, so it has to be unique and made of characters
// GoogleTest allows there.
INSTANTIATE_TEST_SUITE_P(
    Interpreter, ThrowingDeviceRequests,
    ::testing::ValuesIn(runtime_faults::deviceRequestCases("Interpreter")),
    [](const ::testing::TestParamInfo<runtime_faults::ThrowingDeviceRequest>
           &info) { return std::string(info.param.what); });

namespace {

/// A function whose constants, or whose runs, cannot have their memory.
class OutOfMemoryFunction final : public CompiledFunction {
public:
  explicit OutOfMemoryFunction(bool inRuns)
      : CompiledFunction(runtime::RuntimeBundle()), inRuns_(inRuns) {}
  Error execute(ExecutionContext *) override {
    if (inRuns_) {
      throw std::bad_alloc();
    }
    // Reached only by a function that failed to collect its constants, and such a function is
    // never put on the device.
    return Error::success();
  }
  void collectConstants(const Module *) override {
    // Called while the function is being added, so throwing here makes the add fail and not a run.
    if (!inRuns_) {
      throw std::bad_alloc();
    }
  }
  std::string getCompileBackendName() const override { return "X"; }

private:
  bool inRuns_;
};

} // namespace

/// The inline device works on the caller's thread: what the work throws
/// becomes the error its callback receives there, and a run's context
/// comes back.
TEST(InlineDevice, WorkThatThrowsIsAnErrorOfItsCallback) {
  struct Case {
    bool inRuns;
    /// The error of adding f, then of running it.
    std::string added;
    // In the first case the add fails, so f is not kept and the run cannot find it. In the second
    // the add succeeds, shown by an empty text, and the run itself throws.
    std::string ran;
  } cases[] = {
      {false, "Cannot add the function f to inline (X): out of memory",
       "Function f not found"},
      {true, "", "Cannot run the function f on inline (X): out of memory"},
  };
  for (const Case &c : cases) {
    DummyDeviceManager device(DeviceConfig("X", "inline"));
    OutOfMemoryFunction f(c.inRuns);
    Module M;
    // Neither an error nor the empty text of success, so a callback that was never called cannot
    // pass for either.
    std::string added = "no answer";
    device.addNetwork(&M, {{"f", &f}}, [&](const Module *, Error err) {
      added = messageOf(std::move(err));
    });
    // Compared straight after the request, as the inline device has answered by the time
    // addNetwork returns.
    EXPECT_EQ(added, c.added) << c.inRuns;
    auto ctx = std::make_unique<ExecutionContext>();
    // Kept before the context is moved away, so that the test can tell whether the very same
    // object comes back and not just some context.
    ExecutionContext *sent = ctx.get();
    std::string ran = "no answer";
    std::unique_ptr<ExecutionContext> back;
    device.runFunction("f", std::move(ctx),
                       [&](RunIdentifierTy, Error err,
                           std::unique_ptr<ExecutionContext> returned) {
                         ran = messageOf(std::move(err));
                         back = std::move(returned);
                       });
    EXPECT_EQ(ran, c.ran) << c.inRuns;
    EXPECT_EQ(back.get(), sent) << c.inRuns;
  }
}

/// A request made to a stopped device is never carried out and its
/// callback never called, but the device lets go of the callback at once,
/// so that a waiter that only the callback can answer learns it will not
/// be: the provisioner's eviction ends with an error instead of waiting.
TEST_F(CompiledFunctions, StoppedDeviceDropsLaterRequestsAtOnce) {
  // The child runs this test from its start, SetUp included, so the compiled functions exist there
  // as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        runtime_faults::startChildTimeout();
        DeviceManagerMapTy devices;
        devices[0] =
            DeviceManager::createDeviceManager(DeviceConfig("Test", "q"));
        DeviceManager &device = *devices[0];
        if (ERR_TO_BOOL(add(device, {"a"})) || ERR_TO_BOOL(device.stop(true))) {
          // Ends the child, as the steps after it would mean nothing without a device that held
          // "a" and was then stopped.
          finishChild(false, "cannot add a or stop");
        }
        auto held = std::make_shared<int>(0);
        std::weak_ptr<int> watch = held;
        bool called = false;
        device.runFunction("a", std::make_unique<ExecutionContext>(),
                           [held = std::move(held),
                            &called](RunIdentifierTy, Error err,
                                     std::unique_ptr<ExecutionContext>) {
                             ERR_TO_VOID(std::move(err), false);
                             // The callback refers to a local, which is fine as it is expected
                             // never to run; the flag is there to catch it if it does.
                             called = true;
                           });
        if (!watch.expired() || called) {
          // The counter was moved into the callback, which is then its only owner. The weak
          // pointer has expired right after runFunction only if the device has already destroyed
          // the callback.
          finishChild(false, "the stopped device kept the run's callback");
        }
        Provisioner provisioner(devices);
        const std::string message =
            messageOf(provisioner.evictFunction("a", &device, 1));
        finishChild(message == "Cannot evict the function a from q (Test): "
                               "the device dropped the request unanswered",
                    "eviction: " + message);
      },
      ::testing::ExitedWithCode(0), "");
}

/// A partition whose device drops the request fails the run with an error
/// naming both, instead of leaving it unfinished; the run's state, whose
/// partition context went with the request, serves no later run, which is
/// refused with an error; the executor still shuts down.
TEST_F(CompiledFunctions, ARunWhoseDeviceDropsItEndsWithAnError) {
  using Answer = std::pair<Error, std::unique_ptr<ExecutionContext>>;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        runtime_faults::startChildTimeout();
        DeviceManagerMapTy devices;
        devices[0] =
            DeviceManager::createDeviceManager(DeviceConfig("Test", "q"));
        if (ERR_TO_BOOL(add(*devices[0], {"a"})) ||
            ERR_TO_BOOL(devices[0]->stop(true))) {
          // The partition has to be on the device before the stop, so that the later error is
          // about the dropped request and not about a missing function.
          finishChild(false, "cannot add a or stop");
        }
        auto executor = ThreadPoolExecutor::create(devices, 1);
        if (!executor) {
          // The executor is made after the device has stopped, so both runs below meet the stopped
          // device.
          finishChild(false, "no executor");
        }
        DAG dag;
        dag.root = std::make_unique<DAGNode>();
        dag.root->name = "net";
        dag.root->module = &mod_;
        dag.nodes.push_back(std::make_unique<DAGNode>());
        DAGNode *a = dag.nodes.back().get();
        a->name = "a";
        a->parents.push_back(dag.root.get());
        a->deviceRuntimeInfos[0] = DeviceRuntimeInfo();
        dag.root->children.push_back(a);
        if (ERR_TO_BOOL(
                (*executor)->createPool(dag.root.get(), 1, false, false))) {
          // The pool is asked for a single execution state. That is what makes the second run tell
          // whether the state of the first one was put back.
          finishChild(false, "no pool");
        }
        auto runAndWait = [&](RunIdentifierTy id) {
          // Local to this call, which waits for the answer before it returns; the callback's
          // reference to it therefore holds for a run that is answered.
          std::promise<Answer> done;
          auto answer = done.get_future();
          (*executor)->run(dag.root.get(), std::make_unique<ExecutionContext>(),
                           id,
                           [&done](RunIdentifierTy, Error err,
                                   std::unique_ptr<ExecutionContext> ctx) {
                             // Hands over the error and the context together, as the test wants
                             // both from the first run.
                             done.set_value({std::move(err), std::move(ctx)});
                           });
          return runtime_faults::awaitOrFail(answer, "run");
        };
        Answer first = runAndWait(1);
        const std::string dropped = messageOf(std::move(first.first));
        if (dropped != "Cannot run the partition a on q (Test): the device "
                       "dropped the request unanswered" ||
            !first.second) {
          // The caller's context has to come back even though the context of the partition was
          // lost with the request.
          finishChild(false, "first run: " + dropped);
        }
        Answer second = runAndWait(2);
        const std::string refused = messageOf(std::move(second.first));
        if (refused != "No free execution state for the network net") {
          // The only state went with the first run, so this run must be refused at once. Waiting
          // for a state would never end, and using the old one would run without its partition
          // context.
          finishChild(false, "second run: " + refused);
        }
        (*executor)->shutdown();
        finishChild(true, "");
      },
      ::testing::ExitedWithCode(0), "");
}
