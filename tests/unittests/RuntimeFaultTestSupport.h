#ifndef TARQ_TESTS_RUNTIMEFAULTTESTSUPPORT_H
#define TARQ_TESTS_RUNTIMEFAULTTESTSUPPORT_H

// Requests of queue-backed devices made to throw, directly and through the
// host manager, for any backend whose devices are queue-backed. Each case
// runs in a child process (a death-test statement) and ends it through
// finishChild; a request that is never answered hangs the child, which a
// time-out then fails, so that a lost answer fails instead of blocking.

#include "AddressSpaceTestSupport.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Backends/QueueBackedDeviceManager.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Flags/Flags.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"
#include "tarq/Runtime/HostManager/HostManager.h"

#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tarq {
namespace runtime_faults {

using runtime::QueueBackedDeviceManager;
using RequestKind = QueueBackedDeviceManager::RequestKind;
using RequestStage = QueueBackedDeviceManager::RequestStage;
using testing_support::finishChild;

/// Seconds after which a child that still waits for an answer has hung.
constexpr unsigned hangSeconds = 30;

/// Starts the child's time-out: a child still running then is killed.
inline void startChildTimeout() { alarm(2 * hangSeconds); }

inline std::string messageOf(Error err) {
  auto value = detail::takeErrorValue(std::move(err));
  return value ? value->getMessage() : "";
}

inline ErrorValue::ErrorCode codeOf(const Error &err) {
  return err.peekErrorValue() ? err.peekErrorValue()->getErrorCode()
                              : ErrorValue::ErrorCode::UNKNOWN;
}

/// Ends the child with a failure when \p answer does not come in time.
template <typename T> T awaitOrFail(std::future<T> &answer, const char *what) {
  if (answer.wait_for(std::chrono::seconds(hangSeconds)) !=
      std::future_status::ready) {
    finishChild(false, std::string("no answer to the ") + what);
  }
  return answer.get();
}

/// While it lives, the requests of one kind at one stage throw, on every
/// queue-backed device: std::bad_alloc, or a std::runtime_error.
class ThrowingRequests {
public:
  ThrowingRequests(RequestKind kind, RequestStage stage, bool outOfMemory) {
    QueueBackedDeviceManager::setFaultHookForTesting(
        [=](RequestKind k, RequestStage s, const runtime::DeviceConfig &) {
          if (k != kind || s != stage) {
            return;
          }
          if (outOfMemory) {
            throw std::bad_alloc();
          }
          throw std::runtime_error("the disk is on fire");
        });
  }
  ~ThrowingRequests() {
    QueueBackedDeviceManager::setFaultHookForTesting(nullptr);
  }
  ThrowingRequests(const ThrowingRequests &) = delete;
  ThrowingRequests &operator=(const ThrowingRequests &) = delete;
};

/// A function "f" of one backend that saves x + x, compiled for it, with
/// the check of its result.
struct Doubling {
  Module module;
  Placeholder *x;
  Placeholder *out;
  std::unique_ptr<CompiledFunction> compiled;

  explicit Doubling(const std::string &backendName) {
    Function *F = module.createFunction("f");
    x = module.createPlaceholder(ElemKind::FloatTy, {4}, "x", false);
    out = F->createSave("save", F->createAdd("add", x, x))->getPlaceholder();
    std::unique_ptr<Backend> backend = createBackend(backendName);
    CompilationContext cctx;
    if (Error err = optimizeFunction(F, *backend, cctx)) {
      finishChild(false, "cannot optimize f: " + messageOf(std::move(err)));
    }
    auto result = backend->compile(F, cctx.backendOptions);
    if (!result) {
      finishChild(false, "cannot compile f: " + messageOf(result.takeError()));
    }
    compiled = std::move(*result);
  }

  std::unique_ptr<ExecutionContext> context() const {
    auto ctx = std::make_unique<ExecutionContext>();
    auto H = ctx->getPlaceholderBindings()->allocate(x)->getHandle<float>();
    for (dim_t i = 0; i < 4; i++) {
      H.raw(i) = float(i) + 0.5f;
    }
    ctx->getPlaceholderBindings()->allocate(out);
    return ctx;
  }

  /// Whether \p ctx holds x + x, added here.
  bool doubled(ExecutionContext &ctx) const {
    auto X = ctx.getPlaceholderBindings()->get(x)->getHandle<float>();
    auto O = ctx.getPlaceholderBindings()->get(out)->getHandle<float>();
    for (dim_t i = 0; i < 4; i++) {
      if (O.raw(i) != X.raw(i) + X.raw(i)) {
        return false;
      }
    }
    return true;
  }
};

inline Error addAndWait(runtime::DeviceManager &device, const Doubling &f) {
  std::promise<Error> done;
  auto answer = done.get_future();
  device.addNetwork(
      &f.module, {{"f", f.compiled.get()}},
      [&done](const Module *, Error err) { done.set_value(std::move(err)); });
  return awaitOrFail(answer, "add");
}

inline Error evictAndWait(runtime::DeviceManager &device) {
  std::promise<Error> done;
  auto answer = done.get_future();
  device.evictNetwork(
      "f", [&done](std::string, Error err) { done.set_value(std::move(err)); });
  return awaitOrFail(answer, "evict");
}

using RunAnswer = std::pair<Error, std::unique_ptr<ExecutionContext>>;

/// Runs "f" and waits: the error, and the context the device gave back.
inline RunAnswer runAndWait(runtime::DeviceManager &device,
                            std::unique_ptr<ExecutionContext> ctx) {
  std::promise<RunAnswer> done;
  auto answer = done.get_future();
  device.runFunction("f", std::move(ctx),
                     [&done](runtime::RunIdentifierTy, Error err,
                             std::unique_ptr<ExecutionContext> back) {
                       done.set_value({std::move(err), std::move(back)});
                     });
  return awaitOrFail(answer, "run");
}

struct ThrowingDeviceRequest {
  const char *what;
  const char *backend;
  RequestKind kind;
  RequestStage stage;
  /// std::bad_alloc, else a std::runtime_error.
  bool outOfMemory;
  ErrorValue::ErrorCode code;
  /// For the function "f" on the device "dev".
  std::string message;
};

inline void PrintTo(const ThrowingDeviceRequest &c, std::ostream *os) {
  *os << c.what;
}

/// The child of a device case: the request that throws is answered with
/// the case's error (a run gets its own context back), and the device goes
/// on: the request succeeds afterwards, and so does a run, whose result is
/// checked.
[[noreturn]] inline void
checkThrowingDeviceRequest(const ThrowingDeviceRequest &c) {
  startChildTimeout();
  Doubling f(c.backend);
  auto device = runtime::DeviceManager::createDeviceManager(
      runtime::DeviceConfig(c.backend, "dev"));
  if (Error err = device->init()) {
    finishChild(false, "init: " + messageOf(std::move(err)));
  }
  if (c.kind != RequestKind::AddNetwork) {
    if (Error err = addAndWait(*device, f)) {
      finishChild(false,
                  "the add before the fault: " + messageOf(std::move(err)));
    }
  }
  Error err = Error::empty();
  std::unique_ptr<ExecutionContext> sent = f.context();
  const ExecutionContext *sentAddress = sent.get();
  std::unique_ptr<ExecutionContext> back;
  {
    ThrowingRequests faults(c.kind, c.stage, c.outOfMemory);
    if (c.kind == RequestKind::AddNetwork) {
      err = addAndWait(*device, f);
    } else if (c.kind == RequestKind::EvictNetwork) {
      err = evictAndWait(*device);
    } else {
      std::tie(err, back) = runAndWait(*device, std::move(sent));
    }
  }
  const ErrorValue::ErrorCode code = codeOf(err);
  const std::string message = messageOf(std::move(err));
  if (code != c.code || message != c.message) {
    finishChild(false, "the request's error: " + message);
  }
  if (c.kind == RequestKind::RunFunction && back.get() != sentAddress) {
    finishChild(false, "the run's context did not come back");
  }
  if (c.kind == RequestKind::AddNetwork) {
    if (Error again = addAndWait(*device, f)) {
      finishChild(false,
                  "the add after the fault: " + messageOf(std::move(again)));
    }
  }
  if (c.kind == RequestKind::EvictNetwork) {
    // Nothing was evicted: evicting works now, and adding again.
    if (Error again = evictAndWait(*device)) {
      finishChild(false, "the eviction after the fault: " +
                             messageOf(std::move(again)));
    }
    if (Error again = addAndWait(*device, f)) {
      finishChild(false,
                  "the add after the eviction: " + messageOf(std::move(again)));
    }
  }
  RunAnswer ran = runAndWait(*device, f.context());
  if (ran.first || !ran.second || !f.doubled(*ran.second)) {
    finishChild(false,
                "the run after the fault: " + messageOf(std::move(ran.first)));
  }
  if (Error stopped = device->stop(true)) {
    finishChild(false, "stop: " + messageOf(std::move(stopped)));
  }
  finishChild(true, "");
}

/// A network "small" of one function: out = in + c over 4 floats, where
/// c[i] = 2 + i and in[i] = 1 + i. The pointers stay valid after the module
/// is handed over.
struct SmallNetwork {
  std::unique_ptr<Module> module = std::make_unique<Module>();
  Placeholder *in;
  Placeholder *out;

  SmallNetwork() {
    Function *F = module->createFunction("small");
    in = module->createPlaceholder(ElemKind::FloatTy, {4}, "small_in", false);
    Constant *c = module->createConstant(ElemKind::FloatTy, {4}, "small_c");
    auto C = c->getPayloadMutable().getHandle<float>();
    for (dim_t i = 0; i < 4; i++) {
      C.raw(i) = 2.0f + float(i);
    }
    out = F->createSave("small_out", F->createAdd("small_add", in, c))
              ->getPlaceholder();
  }

  std::unique_ptr<ExecutionContext> context() const {
    auto ctx = std::make_unique<ExecutionContext>();
    auto H = ctx->getPlaceholderBindings()->allocate(in)->getHandle<float>();
    for (dim_t i = 0; i < 4; i++) {
      H.raw(i) = 1.0f + float(i);
    }
    ctx->getPlaceholderBindings()->allocate(out);
    return ctx;
  }

  /// Whether \p ctx holds in + c, added here.
  bool computed(ExecutionContext &ctx) const {
    auto O = ctx.getPlaceholderBindings()->get(out)->getHandle<float>();
    for (dim_t i = 0; i < 4; i++) {
      if (O.raw(i) != (1.0f + float(i)) + (2.0f + float(i))) {
        return false;
      }
    }
    return true;
  }
};

struct ThrowingHostRequest {
  const char *what;
  const char *backend;
  RequestKind kind;
  RequestStage stage;
  /// The out-of-memory error of the host operation that made the request:
  /// init, addNetwork, runNetworkBlocking or removeNetwork of the network
  /// "small" on the device "dev0".
  std::string message;
};

inline void PrintTo(const ThrowingHostRequest &c, std::ostream *os) {
  *os << c.what;
}

/// Ends the child with a failure unless \p err is out of device memory
/// with \p message.
inline void expectOutOfMemory(Error err, const std::string &message,
                              const char *operation) {
  const bool outOfMemory =
      codeOf(err) == ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY;
  const std::string got = messageOf(std::move(err));
  if (!outOfMemory || got != message) {
    finishChild(false, std::string(operation) + ": " + got);
  }
}

/// The child of a host case: the host operation whose device request runs
/// out of memory ends at once with the case's error, and the host goes on:
/// a failed network can be added again, a network runs after a failed run,
/// and the host is destroyed.
[[noreturn]] inline void
checkThrowingHostRequest(const ThrowingHostRequest &c) {
  startChildTimeout();
  // A lost initialization would otherwise pass for a slow one.
  runtime::flags::DeviceInitTimeoutMs = int32_t(4 * hangSeconds * 1000);
  auto host = std::make_unique<runtime::HostManager>(runtime::HostConfig());
  std::vector<std::unique_ptr<runtime::DeviceConfig>> configs;
  configs.push_back(std::make_unique<runtime::DeviceConfig>(c.backend, "dev0"));
  {
    std::optional<ThrowingRequests> faults;
    if (c.kind == RequestKind::Init) {
      faults.emplace(c.kind, c.stage, true);
    }
    Error err = host->init(std::move(configs));
    if (c.kind == RequestKind::Init) {
      expectOutOfMemory(std::move(err), c.message, "init");
      host.reset();
      finishChild(true, "");
    }
    if (err) {
      finishChild(false, "init: " + messageOf(std::move(err)));
    }
  }
  // The network last handed to the host.
  std::unique_ptr<SmallNetwork> small;
  auto add = [&]() {
    small = std::make_unique<SmallNetwork>();
    CompilationContext cctx;
    return host->addNetwork(std::move(small->module), cctx);
  };
  if (c.kind == RequestKind::AddNetwork) {
    ThrowingRequests faults(c.kind, c.stage, true);
    expectOutOfMemory(add(), c.message, "add");
    if (host->networkAdded("small")) {
      finishChild(false, "the failed network was added");
    }
  }
  if (Error err = add()) {
    finishChild(false, "add: " + messageOf(std::move(err)));
  }
  if (c.kind == RequestKind::RunFunction) {
    ThrowingRequests faults(c.kind, c.stage, true);
    auto ctx = small->context();
    expectOutOfMemory(host->runNetworkBlocking("small", ctx), c.message, "run");
    if (!ctx) {
      finishChild(false, "the failed run kept the context");
    }
  }
  auto ctx = small->context();
  if (Error err = host->runNetworkBlocking("small", ctx)) {
    finishChild(false, "run: " + messageOf(std::move(err)));
  }
  if (!ctx || !small->computed(*ctx)) {
    finishChild(false, "the run computed something else");
  }
  if (c.kind == RequestKind::EvictNetwork) {
    ThrowingRequests faults(c.kind, c.stage, true);
    expectOutOfMemory(host->removeNetwork("small"), c.message, "remove");
    if (host->networkAdded("small")) {
      finishChild(false, "the network stayed");
    }
  }
  host.reset();
  finishChild(true, "");
}

/// The rows of the host cases for \p backend: every request kind fails.
inline std::vector<ThrowingHostRequest> hostRequestCases(const char *backend) {
  const std::string device = std::string("dev0 (") + backend + ")";
  return {
      {"Init", backend, RequestKind::Init, RequestStage::Working,
       "Cannot initialize " + device + ": out of memory"},
      {"AddWork", backend, RequestKind::AddNetwork, RequestStage::Working,
       "Cannot add the function small to " + device + ": out of memory"},
      {"AddQueuing", backend, RequestKind::AddNetwork, RequestStage::Queuing,
       "Cannot add the function small to " + device + ": out of memory"},
      {"RunWork", backend, RequestKind::RunFunction, RequestStage::Working,
       "Cannot run the function small on " + device + ": out of memory"},
      {"RunQueuing", backend, RequestKind::RunFunction, RequestStage::Queuing,
       "Cannot run the function small on " + device + ": out of memory"},
      {"EvictWork", backend, RequestKind::EvictNetwork, RequestStage::Working,
       "Cannot evict the function small from " + device + ": out of memory"},
  };
}

/// The rows of the device cases for \p backend.
inline std::vector<ThrowingDeviceRequest>
deviceRequestCases(const char *backend) {
  using Code = ErrorValue::ErrorCode;
  const std::string device = std::string("dev (") + backend + ")";
  return {
      {"AddWorkOutOfMemory", backend, RequestKind::AddNetwork,
       RequestStage::Working, true, Code::RUNTIME_OUT_OF_DEVICE_MEMORY,
       "Cannot add the function f to " + device + ": out of memory"},
      // Queuing runs on the caller's thread, which gets the answer at once.
      {"AddQueuingOutOfMemory", backend, RequestKind::AddNetwork,
       RequestStage::Queuing, true, Code::RUNTIME_OUT_OF_DEVICE_MEMORY,
       "Cannot add the function f to " + device + ": out of memory"},
      {"EvictWorkOutOfMemory", backend, RequestKind::EvictNetwork,
       RequestStage::Working, true, Code::RUNTIME_OUT_OF_DEVICE_MEMORY,
       "Cannot evict the function f from " + device + ": out of memory"},
      {"EvictWorkThrowsAnError", backend, RequestKind::EvictNetwork,
       RequestStage::Working, false, Code::RUNTIME_ERROR,
       "Cannot evict the function f from " + device + ": the disk is on fire"},
      {"RunWorkOutOfMemory", backend, RequestKind::RunFunction,
       RequestStage::Working, true, Code::RUNTIME_OUT_OF_DEVICE_MEMORY,
       "Cannot run the function f on " + device + ": out of memory"},
      {"RunQueuingOutOfMemory", backend, RequestKind::RunFunction,
       RequestStage::Queuing, true, Code::RUNTIME_OUT_OF_DEVICE_MEMORY,
       "Cannot run the function f on " + device + ": out of memory"},
      {"RunWorkThrowsAnError", backend, RequestKind::RunFunction,
       RequestStage::Working, false, Code::RUNTIME_ERROR,
       "Cannot run the function f on " + device + ": the disk is on fire"},
  };
}

} // namespace runtime_faults
} // namespace tarq

#endif // TARQ_TESTS_RUNTIMEFAULTTESTSUPPORT_H
