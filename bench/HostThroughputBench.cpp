// Throughput of a network through the host manager: the network is added
// once to a host of N "CPU" devices (one replica per device), then R client
// threads each keep one request in flight (run, wait, run again) for the
// given number of seconds after a warm-up. Prints the completed inferences
// per second and the mean time per request.
//
//   build/bench/HostThroughputBench [NAME] [DEVICES] [REQUESTS] [SECONDS]
//                                   [COMPILER OPTIONS...]
//
// NAME is a model under TARQ_BENCH_MODELS (default /tmp/tarq-bench-models,
// as ../shared/bench/export_models.py writes them: <name>/model.onnx and
// test_data_set_0/input_0.pb); defaults: resnet18, 8 devices, 8 requests,
// 10 seconds. The arguments after these are the compiler's options (for
// example a named target). bench/host-throughput-vs-ort.sh puts the figure
// beside as many ONNX Runtime sessions of one thread each.

#include "NetworkBenchSupport.h"

#include "tarq/Runtime/HostManager/HostManager.h"

#include "llvm/Support/CommandLine.h"
#include "llvm/Support/Format.h"
#include "llvm/Support/raw_ostream.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tarq;
using namespace tarq::runtime;

namespace {

using Clock = std::chrono::steady_clock;

unsigned argOr(int argc, char **argv, int i, unsigned fallback) {
  return argc > i ? unsigned(std::strtoul(argv[i], nullptr, 10)) : fallback;
}

} // namespace

int main(int argc, char **argv) {
  const std::string name = argc > 1 ? argv[1] : "resnet18";
  const unsigned devices = argOr(argc, argv, 2, 8);
  const unsigned requests = argOr(argc, argv, 3, 8);
  const unsigned seconds = argOr(argc, argv, 4, 10);
  if (argc > 5) {
    std::vector<const char *> options = {argv[0]};
    options.insert(options.end(), argv + 5, argv + argc);
    llvm::cl::ParseCommandLineOptions(int(options.size()), options.data(),
                                      "host throughput\n");
  }
  const char *env = std::getenv("TARQ_BENCH_MODELS");
  const std::string dir =
      std::string(env ? env : "/tmp/tarq-bench-models") + "/" + name;
  if (devices == 0 || requests == 0 || seconds == 0) {
    llvm::errs() << "devices, requests and seconds must be positive\n";
    return 1;
  }

  Tensor input;
  std::string why;
  if (!bench::readTensorFile(dir + "/test_data_set_0/input_0.pb", input,
                             why)) {
    llvm::errs() << why << "\n";
    return 1;
  }
  auto module = std::make_unique<Module>();
  Function *F = module->createFunction(name);
  Placeholder *output = bench::loadNetworkInto(*F, dir, input, why);
  if (!output) {
    llvm::errs() << why << "\n";
    return 1;
  }
  Placeholder *in = module->getPlaceholderByNameSlow("input");
  if (!in) {
    llvm::errs() << "the model has no input named input\n";
    return 1;
  }

  std::vector<std::unique_ptr<DeviceConfig>> configs;
  for (unsigned i = 0; i < devices; ++i) {
    configs.push_back(std::make_unique<DeviceConfig>("CPU"));
  }
  HostConfig hostConfig;
  hostConfig.maxActiveRequests = requests;
  HostManager host(hostConfig);
  if (Error err = host.init(std::move(configs))) {
    llvm::errs() << ERR_TO_STRING(std::move(err)) << "\n";
    return 1;
  }
  CompilationContext cctx;
  cctx.saturateHost = true;
  const Clock::time_point compileStart = Clock::now();
  if (Error err = host.addNetwork(std::move(module), cctx)) {
    llvm::errs() << ERR_TO_STRING(std::move(err)) << "\n";
    return 1;
  }
  const double compileSeconds =
      std::chrono::duration<double>(Clock::now() - compileStart).count();

  std::atomic<bool> measuring{false}, stop{false}, failed{false};
  std::atomic<uint64_t> done{0};
  std::vector<std::thread> clients;
  for (unsigned r = 0; r < requests; ++r) {
    clients.emplace_back([&] {
      PlaceholderBindings bindings;
      bindings.insert(in, input.clone());
      bindings.allocate(output);
      while (!stop) {
        if (Error err = host.runNetworkBlocking(name, bindings)) {
          llvm::errs() << ERR_TO_STRING(std::move(err)) << "\n";
          failed = true;
          return;
        }
        if (measuring) {
          ++done;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  measuring = true;
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const uint64_t completed = done;
  const double elapsed =
      std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (std::thread &t : clients) {
    t.join();
  }
  if (failed) {
    return 1;
  }
  const double perSecond = double(completed) / elapsed;
  llvm::outs() << llvm::format(
      "%s devices %u requests %u compile_s %.2f inferences %llu "
      "per_second %.1f ms_per_request %.2f\n",
      name.c_str(), devices, requests, compileSeconds,
      (unsigned long long)completed, perSecond,
      perSecond > 0 ? 1000.0 * requests / perSecond : 0.0);
  return host.clearHost() ? 1 : 0;
}
