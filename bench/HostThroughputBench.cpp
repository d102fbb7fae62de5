// Throughput of a network through the host manager: the network is added
// once to a host of N "CPU" devices (one replica per device), then R client
// threads each keep one request in flight (run, wait, run again) for the
// given number of seconds after a warm-up. Prints the completed inferences
// per second, the mean time per request, the sum over the clients of
// 1000 / their median request time (median_per_second), and quantiles of
// all request times (p10_ms ... max_ms), to set beside those
// bench/ort/ort-window.js prints of each ONNX Runtime session.
//
//   build/bench/HostThroughputBench [NAME] [DEVICES] [REQUESTS] [SECONDS]
//                                   [COMPILER OPTIONS...]
//
// NAME is a model under TARQ_BENCH_MODELS (default /tmp/tarq-bench-models,
// as bench/export-networks.py writes them: <name>/model.onnx and
// test_data_set_0/input_0.pb); defaults: resnet18, 8 devices, 8 requests,
// 10 seconds. The arguments after these are the compiler's options (for
// example a named target). bench/host-throughput-vs-ort.sh puts the figure
// beside as many ONNX Runtime sessions of one thread each.
//
// Each device's worker thread ("CPU device") is pinned to its own core of
// the process's affinity mask, in turn, as the script pins each ONNX Runtime
// session to its own core; TARQ_THROUGHPUT_PIN=0 leaves the threads to the
// scheduler (whose moves of them between cores cost the small networks
// about a tenth of their throughput on the machine it was measured on).

#include "NetworkBenchSupport.h"

#include "tarq/Runtime/HostManager/HostManager.h"

#include "llvm/Support/CommandLine.h"
#include "llvm/Support/Format.h"
#include "llvm/Support/raw_ostream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sched.h>

using namespace tarq;
using namespace tarq::runtime;

namespace {

using Clock = std::chrono::steady_clock;

unsigned argOr(int argc, char **argv, int i, unsigned fallback) {
  return argc > i ? unsigned(std::strtoul(argv[i], nullptr, 10)) : fallback;
}

/// Pins each thread named "CPU device" to its own core of this process's
/// affinity mask, in turn; returns how many it pinned, or -1 with \p why.
int pinDeviceThreads(std::string &why) {
  cpu_set_t mask;
  if (sched_getaffinity(0, sizeof(mask), &mask) != 0) {
    why = std::string("sched_getaffinity: ") + std::strerror(errno);
    return -1;
  }
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mask))
      cores.push_back(c);
  DIR *dir = opendir("/proc/self/task");
  if (!dir) {
    why = std::string("/proc/self/task: ") + std::strerror(errno);
    return -1;
  }
  int pinned = 0;
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name +
                       "/comm");
    std::string name;
    if (!std::getline(comm, name) || name != "CPU device")
      continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cores[size_t(pinned) % cores.size()], &one);
    if (sched_setaffinity(pid_t(std::strtol(entry->d_name, nullptr, 10)),
                          sizeof(one), &one) != 0) {
      why = std::string("sched_setaffinity: ") + std::strerror(errno);
      closedir(dir);
      return -1;
    }
    ++pinned;
  }
  closedir(dir);
  return pinned;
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
  if (!bench::readTensorFile(dir + "/test_data_set_0/input_0.pb", input, why)) {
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

  const char *pinSetting = std::getenv("TARQ_THROUGHPUT_PIN");
  const bool pin = !pinSetting || std::string(pinSetting) != "0";
  if (pin && pinDeviceThreads(why) < 0) {
    llvm::errs() << "cannot pin the device threads: " << why << "\n";
    return 1;
  }

  std::atomic<bool> measuring{false}, stop{false}, failed{false};
  std::atomic<uint64_t> done{0};
  std::vector<std::thread> clients;
  // Each client's request times while measuring, in milliseconds.
  std::vector<std::vector<double>> latencies(requests);
  for (unsigned r = 0; r < requests; ++r) {
    clients.emplace_back([&, r] {
      PlaceholderBindings bindings;
      bindings.insert(in, input.clone());
      bindings.allocate(output);
      while (!stop) {
        const Clock::time_point sent = Clock::now();
        if (Error err = host.runNetworkBlocking(name, bindings)) {
          llvm::errs() << ERR_TO_STRING(std::move(err)) << "\n";
          failed = true;
          return;
        }
        if (measuring) {
          ++done;
          latencies[r].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - sent)
                  .count());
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
  // The sum over the clients of 1000 / their median request time: the
  // figure the script computes of ONNX Runtime's sessions.
  double medianPerSecond = 0;
  // Every request's time, to show the tail the mean has and medians leave
  // out.
  std::vector<double> pooled;
  for (const std::vector<double> &times : latencies)
    pooled.insert(pooled.end(), times.begin(), times.end());
  std::sort(pooled.begin(), pooled.end());
  auto quantile = [&](double q) {
    return pooled.empty() ? 0.0 : pooled[size_t(q * double(pooled.size() - 1))];
  };
  for (std::vector<double> &times : latencies) {
    if (times.empty()) {
      continue;
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2,
                     times.end());
    medianPerSecond += 1000.0 / times[times.size() / 2];
  }
  llvm::outs() << llvm::format(
      "%s devices %u requests %u pinned %d compile_s %.2f inferences %llu "
      "per_second %.1f ms_per_request %.2f median_per_second %.1f "
      "p10_ms %.2f p50_ms %.2f p90_ms %.2f p99_ms %.2f max_ms %.2f\n",
      name.c_str(), devices, requests, pin ? 1 : 0, compileSeconds,
      (unsigned long long)completed, perSecond,
      perSecond > 0 ? 1000.0 * requests / perSecond : 0.0, medianPerSecond,
      quantile(0.1), quantile(0.5), quantile(0.9), quantile(0.99),
      quantile(1.0));
  return host.clearHost() ? 1 : 0;
}
