// The YAML files tarq reads: device configurations, string maps, the pass
// pipelines of graphs and of IR functions, and quantization profiles. The
// first byte chooses the reader, the rest is the file.

#include "FuzzCommon.h"

#include "tarq/Optimizer/GraphOptimizerPipeline/FunctionPassPipeline.h"
#include "tarq/Optimizer/IROptimizerPipeline/IRFunctionPassPipeline.h"
#include "tarq/Quantization/Serialization.h"
#include "tarq/Support/Support.h"

using namespace tarq;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::quietLogs();
  return 0;
}

namespace {
template <typename T> void drop(Expected<T> &&value) {
  if (!value) {
    ERR_TO_VOID(value.takeError(), /* log */ false);
  }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  static fuzz::ScratchFile file(".yaml");
  if (!file.write(data + 1, size - 1)) {
    return 0;
  }
  switch (data[0] % 5) {
  case 0:
    drop(deserializeDeviceConfigFromYaml(file.path()));
    break;
  case 1:
    drop(deserializeStrStrMapFromYaml(file.path()));
    break;
  case 2:
    drop(readPassConfigsFromFile<FunctionPassConfig>(file.path()));
    break;
  case 3:
    drop(readPassConfigsFromFile<IRFunctionPassConfig>(file.path()));
    break;
  default: {
    uint64_t hash = 0;
    std::vector<NodeProfilingInfo> infos;
    drop(deserializeProfilingInfosFromYaml(file.path(), hash, infos));
    break;
  }
  }
  return 0;
}
