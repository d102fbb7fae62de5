// The YAML files tarq reads: device configurations, string maps, the pass
// pipelines of graphs and of IR functions, and quantization profiles. The
// first byte chooses the reader, the rest is the file. A profile that reads
// is checked against a small network, at a precision, bias precision and
// schema the first byte chooses too.

#include "FuzzCommon.h"

#include "tarq/Optimizer/GraphOptimizerPipeline/FunctionPassPipeline.h"
#include "tarq/Optimizer/IROptimizerPipeline/IRFunctionPassPipeline.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Quantization/Quantization.h"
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

/// a -> FullyConnected f (weights w, bias b) -> Relu r, times a2 (m), over
/// a2 (d), beside r in a Concat c: every form of rescaling factor the
/// profile check computes, under short names a profile can hit.
struct ProfiledNet {
  Module mod;
  Function *F = mod.createFunction("net");
  ProfiledNet() {
    Placeholder *a = mod.createPlaceholder(ElemKind::FloatTy, {2, 3}, "a", false);
    Placeholder *a2 =
        mod.createPlaceholder(ElemKind::FloatTy, {2, 4}, "a2", false);
    Constant *w = mod.createConstant(ElemKind::FloatTy, {3, 4}, "w");
    Constant *b = mod.createConstant(ElemKind::FloatTy, {4}, "b");
    auto *f = F->createFullyConnected("f", a, w, b);
    auto *r = F->createRELU("r", f);
    auto *m = F->createMul("m", r, a2);
    auto *d = F->createDiv("d", m, a2);
    auto *c = F->createConcat("c", {r, d}, 1);
    F->createSave("s", c);
  }
};

void checkProfile(uint8_t choice, std::vector<NodeProfilingInfo> infos) {
  static ProfiledNet net;
  static const ElemKind biases[] = {ElemKind::Int8QTy, ElemKind::Int16QTy,
                                    ElemKind::Int32QTy};
  quantization::QuantizationConfiguration config(std::move(infos));
  config.precision = (choice / 5) % 2 ? ElemKind::Int16QTy : ElemKind::Int8QTy;
  config.schema = quantization::Schema((choice / 10) % 4);
  config.precisionBias = biases[(choice / 40) % 3];
  config.calibration = (choice / 120) % 2 ? quantization::Calibration::KL
                                          : quantization::Calibration::None;
  ERR_TO_VOID(quantization::checkProfileScales(net.F, config),
              /* log */ false);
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
    Expected<bool> read =
        deserializeProfilingInfosFromYaml(file.path(), hash, infos);
    if (read && *read) {
      checkProfile(data[0], std::move(infos));
    }
    drop(std::move(read));
    break;
  }
  }
  return 0;
}
