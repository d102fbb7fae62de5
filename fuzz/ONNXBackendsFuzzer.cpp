// Binary ONNX models run on the interpreter and on the CPU backend, first as
// loaded, then optimized for the CPU backend, written by the ONNX writer (in
// custom-operator and standard-operator mode) and read back. Whatever runs
// on both must agree: floats within the rounding the kernels may differ by,
// integers exactly, quantized values within one step (and so the floats an
// output dequantizes from them); a run-time error on
// one backend must be one on the other. Outputs that depend on what the two
// backends' kernels are specified to do differently are not compared (see
// Probe). A disagreement aborts with both values, so that libFuzzer keeps
// the input.

#include "FuzzCommon.h"

#include "tarq/Backend/Backend.h"
#include "tarq/Backends/Backends.h"
#include "tarq/Backends/Interpreter/InterpreterFolding.h"
#include "tarq/Exporter/ONNXModelWriter.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Importer/ONNXModelLoader.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"
#include "tarq/Runtime/HostManager/HostManager.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace tarq;

/// What one run may hold in its tensors: larger models are passed over.
constexpr uint64_t maxRunBytes = uint64_t(16) << 20;
/// Compiling for the CPU backend costs per node; long graphs are passed
/// over so that the harness keeps its pace.
constexpr size_t maxNodes = 48;

/// One host manager per backend for the whole process. The table is never
/// destroyed, so that the managers (and their worker threads) stay
/// reachable at exit instead of being reported as leaks.
runtime::HostManager &host(const std::string &backend) {
  static auto &managers =
      *new std::map<std::string, std::unique_ptr<runtime::HostManager>>();
  std::unique_ptr<runtime::HostManager> &manager = managers[backend];
  if (!manager) {
    std::vector<std::unique_ptr<runtime::DeviceConfig>> configs;
    configs.push_back(std::make_unique<runtime::DeviceConfig>(backend));
    manager = std::make_unique<runtime::HostManager>(std::move(configs));
  }
  return *manager;
}

uint64_t runBytes(const Module &M, size_t &nodes) {
  uint64_t bytes = 0;
  nodes = 0;
  for (const Placeholder *PH : M.getPlaceholders()) {
    bytes += PH->getType(0)->getSizeInBytes();
  }
  for (const Function *F : M.getFunctions()) {
    for (const Node &N : F->getNodes()) {
      nodes++;
      for (unsigned i = 0, e = N.getNumResults(); i < e; ++i) {
        bytes += N.getType(i)->getSizeInBytes();
      }
    }
  }
  return bytes;
}

/// Why a model is not run: it does not load, or it is too large here.
enum class Refusal { None, Load, Size };

/// The model of \p bytes in a module of its own; null, with the reason in
/// \p why, when it does not load or is too large to run here.
std::unique_ptr<Module> load(const std::string &bytes, Refusal &why,
                             std::string *message = nullptr) {
  auto M = std::make_unique<Module>();
  Function *F = M->createFunction("main");
  Error err = Error::empty();
  {
    ONNXModelLoader loader("model.onnx", {}, {}, *F, &err, /* zipMode */ false,
                           /* perNodeOpts */ nullptr,
                           /* disableConstFoldInLoader */ false,
                           /* loadIntoExistingModule */ false,
                           /* layouts */ nullptr, &bytes);
  }
  if (err) {
    const std::string text = ERR_TO_STRING(std::move(err));
    if (message) {
      *message = text;
    }
    why = Refusal::Load;
    return nullptr;
  }
  size_t nodes = 0;
  if (runBytes(*M, nodes) > maxRunBytes || nodes > maxNodes ||
      M->getFunctions().size() != 1) {
    why = Refusal::Size;
    return nullptr;
  }
  why = Refusal::None;
  return M;
}

std::unique_ptr<Module> load(const std::string &bytes) {
  Refusal why;
  return load(bytes, why);
}

/// Element \p i of \p T as a double; the stored integer for quantized kinds.
double element(const Tensor &T, size_t i) {
  const char *p = T.getUnsafePtr();
  switch (T.getElementType()) {
#define TARQ_ELEM_KIND(ID, NAME, SIZE, STORAGE, QUANTIZED, FUSED)            \
  case ElemKind::ID:                                                           \
    return double(reinterpret_cast<const STORAGE *>(p)[i]);
#include "tarq/Base/ElemKinds.def"
  }
  return 0;
}

/// The inputs of every run, by placeholder name, so that a model read back
/// with its placeholders in another order gets the same values.
using Inputs = std::map<std::string, Tensor>;

/// A float of the model's byte \p b: mostly small multiples of 1/8, else
/// one of the values the kernels treat apart (NaN, zeros of either sign,
/// infinities, subnormals, the largest and smallest normal floats).
float floatOf(uint8_t b) {
  static const float special[] = {
      std::numeric_limits<float>::quiet_NaN(),
      -std::numeric_limits<float>::quiet_NaN(),
      std::numeric_limits<float>::infinity(),
      -std::numeric_limits<float>::infinity(),
      0.0f,
      -0.0f,
      std::numeric_limits<float>::denorm_min(),
      -1e-40f,
      std::numeric_limits<float>::min(),
      std::numeric_limits<float>::max(),
      -std::numeric_limits<float>::max(),
      1e30f,
      -1e30f,
      0.5f,
      -0.5f};
  constexpr unsigned specials = sizeof(special) / sizeof(special[0]);
  if (b < 224) {
    return (int(b % 33) - 16) / 8.0f;
  }
  return special[(b - 224u) % specials];
}

/// Binds the placeholders of \p M: those named in \p inputs with their
/// tensors, the others with values drawn from the model's own bytes (small
/// floats and edge values, indices mostly in range, every stored value of
/// the narrow quantized kinds), which are then added to \p inputs.
void fillInputs(Module &M, PlaceholderBindings &bindings, Inputs &inputs,
                const uint8_t *data, size_t size) {
  size_t at = 0;
  auto next = [&] { return size ? data[at++ % size] : 0; };
  for (Placeholder *PH : M.getPlaceholders()) {
    Tensor *T = bindings.allocate(PH);
    auto known = inputs.find(PH->getName().str());
    if (known != inputs.end() && known->second.getType().isEqual(T->getType()) &&
        known->second.getSizeInBytes() == T->getSizeInBytes()) {
      // A tensor without elements may have no storage at all.
      if (T->getSizeInBytes()) {
        std::memcpy(T->getUnsafePtr(), known->second.getUnsafePtr(),
                    T->getSizeInBytes());
      }
      continue;
    }
    char *p = T->getUnsafePtr();
    const size_t n = T->size();
    switch (T->getElementType()) {
    case ElemKind::FloatTy:
      for (size_t i = 0; i < n; i++) {
        reinterpret_cast<float *>(p)[i] = floatOf(uint8_t(next()));
      }
      break;
    case ElemKind::Float64Ty:
      for (size_t i = 0; i < n; i++) {
        reinterpret_cast<double *>(p)[i] = double(floatOf(uint8_t(next())));
      }
      break;
    case ElemKind::Int32ITy:
      for (size_t i = 0; i < n; i++) {
        reinterpret_cast<int32_t *>(p)[i] = int32_t(next() % 8);
      }
      break;
    case ElemKind::Int64ITy:
      for (size_t i = 0; i < n; i++) {
        reinterpret_cast<int64_t *>(p)[i] = int64_t(next() % 8);
      }
      break;
    case ElemKind::BoolTy:
      for (size_t i = 0; i < n; i++) {
        reinterpret_cast<bool *>(p)[i] = next() & 1;
      }
      break;
    default:
      // Half floats, narrow and fused kinds: the raw bytes, of which the
      // few NaNs and infinities a half float can take are part.
      for (size_t i = 0, e = T->getSizeInBytes(); i < e; i++) {
        p[i] = char(next());
      }
      break;
    }
    inputs.erase(PH->getName().str());
    inputs.emplace(PH->getName().str(), T->clone());
  }
}

/// The outcome of one run: the tensors of the saved placeholders by name, or
/// the run-time error's text. A backend that cannot compile the function
/// gives neither, and is not compared.
struct Outcome {
  bool compiled = false;
  std::string runError;
  std::map<std::string, Tensor> outputs;
};

Outcome run(std::unique_ptr<Module> M, const std::string &backend,
            Inputs &inputs, const uint8_t *data, size_t size) {
  Outcome out;
  if (!M) {
    return out;
  }
  PlaceholderBindings bindings;
  fillInputs(*M, bindings, inputs, data, size);
  std::map<std::string, Placeholder *> saved;
  for (const Node &N : M->getFunctions().front()->getNodes()) {
    if (const auto *SN = llvm::dyn_cast<SaveNode>(&N)) {
      saved[SN->getPlaceholder()->getName().str()] = SN->getPlaceholder();
    }
  }
  runtime::HostManager &H = host(backend);
  CompilationContext cctx;
  if (ERR_TO_BOOL(H.addNetwork(std::move(M), cctx), /* log */ false)) {
    return out;
  }
  out.compiled = true;
  Error err = H.runNetworkBlocking("main", bindings);
  if (err) {
    out.runError = ERR_TO_STRING(std::move(err));
  } else {
    for (auto &entry : saved) {
      out.outputs.emplace(entry.first, bindings.get(entry.second)->clone());
    }
  }
  ERR_TO_VOID(H.removeNetwork("main"), /* log */ false);
  return out;
}


[[noreturn]] void disagree(const std::string &what) {
  std::fprintf(stderr, "BACKENDS DISAGREE: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

/// Where the kernels of the two backends are specified to differ, the
/// outputs that depend on it are not compared. The reference run saves the
/// operands in question (a probe) to tell whether a run gets there:
/// non-maximum suppression leaves the order of candidates with equal
/// scores to each backend (the interpreter's heap, the CPU backend's sort),
/// and with the order which boxes are kept.
struct Probe {
  /// The placeholder of the saved operand.
  std::string saved;
  /// The score threshold of a suppression.
  float threshold;
  /// The outputs that the operand reaches.
  std::set<std::string> outputs;
};

/// The names of the placeholders that \p start's results reach.
std::set<std::string> savedFrom(const Node *start) {
  std::set<std::string> names;
  std::set<const Node *> seen{start};
  std::vector<const Node *> work{start};
  while (!work.empty()) {
    const Node *N = work.back();
    work.pop_back();
    if (const auto *SN = llvm::dyn_cast<SaveNode>(N)) {
      names.insert(SN->getPlaceholder()->getName().str());
    }
    for (const NodeUse &use : N->getUsers()) {
      if (seen.insert(use.getUser()).second) {
        work.push_back(use.getUser());
      }
    }
  }
  return names;
}

/// Saves the operands of \p M that the probes look at beside its outputs.
std::vector<Probe> addProbes(Module &M) {
  Function *F = M.getFunctions().front();
  std::vector<std::pair<Node *, Probe>> wanted;
  for (Node &N : F->getNodes()) {
    if (auto *S = llvm::dyn_cast<NonMaxSuppressionNode>(&N)) {
      wanted.push_back(
          {S, {"", S->getScoreThreshold(), savedFrom(S)}});
    }
  }
  std::vector<Probe> probes;
  for (auto &entry : wanted) {
    Node *N = entry.first;
    for (unsigned i = 0, e = N->getNumInputs(); i < e; i++) {
      NodeValue in = N->getNthInput(i);
      if (in != llvm::cast<NonMaxSuppressionNode>(N)->getScores()) {
        continue;
      }
      Probe probe = entry.second;
      probe.saved =
          F->createSave("probe", in)->getPlaceholder()->getName().str();
      probes.push_back(std::move(probe));
    }
  }
  return probes;
}

/// Whether two candidates of one row of \p scores (its last dimension) have
/// equal scores.
bool hasTies(const Tensor &scores, float threshold) {
  const auto dims = scores.dims();
  const size_t row = dims.empty() ? 1 : dims.back();
  std::vector<double> candidates;
  for (size_t start = 0; row && start < scores.size(); start += row) {
    candidates.clear();
    for (size_t i = start; i < start + row; i++) {
      const double v = element(scores, i);
      if (v > threshold) {
        candidates.push_back(v);
      }
    }
    std::sort(candidates.begin(), candidates.end());
    if (std::adjacent_find(candidates.begin(), candidates.end()) !=
        candidates.end()) {
      return true;
    }
  }
  return false;
}

/// Takes the probes' tensors out of \p reference and returns the outputs
/// that the probes found to be left open.
std::set<std::string> openOutputs(std::map<std::string, Tensor> &reference,
                                  const std::vector<Probe> &probes) {
  std::set<std::string> names;
  for (const Probe &probe : probes) {
    auto it = reference.find(probe.saved);
    if (it == reference.end()) {
      continue;
    }
    if (hasTies(it->second, probe.threshold)) {
      names.insert(probe.outputs.begin(), probe.outputs.end());
    }
    reference.erase(it);
  }
  return names;
}

/// Floats agree when they are within what reordered sums and other
/// approximations of the fast kernels may move them, relative to the
/// tensor's own magnitude.
bool floatsAgree(double a, double b, double scale) {
  if (std::isnan(a) || std::isnan(b)) {
    return std::isnan(a) && std::isnan(b);
  }
  if (std::isinf(a) || std::isinf(b)) {
    return a == b;
  }
  return std::fabs(a - b) <= 1e-3 * std::max(std::fabs(a), std::fabs(b)) +
                                 1e-4 * std::max(1.0, scale);
}

/// The outputs of \p M that dequantize quantized values, by placeholder
/// name, with the scale of those values: one of their steps is what the
/// backends' requantizations may differ by.
std::map<std::string, double> dequantizedOutputs(const Module &M) {
  std::map<std::string, double> steps;
  for (const Node &N : M.getFunctions().front()->getNodes()) {
    const auto *SN = llvm::dyn_cast<SaveNode>(&N);
    const auto *DQ =
        SN ? llvm::dyn_cast<DequantizeNode>(SN->getInput().getNode())
           : nullptr;
    if (!DQ) {
      continue;
    }
    const TypeRef T = DQ->getInput().getType();
    if (T->isQuantizedType() && !isFusedQuantizedElemKind(T->getElementType())) {
      steps[SN->getPlaceholder()->getName().str()] = T->getScale();
    }
  }
  return steps;
}

void compareTensors(const std::string &where, const std::string &name,
                    const Tensor &A, const Tensor &B, double step) {
  const Type &ta = A.getType();
  const Type &tb = B.getType();
  if (ta.getElementType() != tb.getElementType() || ta.dims() != tb.dims()) {
    disagree(where + ": output " + name + " has type " + ta.toString() +
             " against " + tb.toString());
  }
  const ElemKind kind = ta.getElementType();
  if (isFusedQuantizedElemKind(kind)) {
    return;
  }
  const size_t n = A.size();
  double scale = 0;
  for (size_t i = 0; i < n; i++) {
    const double a = element(A, i);
    if (std::isfinite(a)) {
      scale = std::max(scale, std::fabs(a));
    }
  }
  for (size_t i = 0; i < n; i++) {
    const double a = element(A, i);
    const double b = element(B, i);
    bool ok;
    if (isFPType(kind)) {
      // Codes one step apart lie a scale apart, up to the float rounding
      // of each dequantized value.
      ok = floatsAgree(a, b, scale) ||
           (std::isfinite(a) && std::isfinite(b) &&
            std::fabs(a - b) <= step * (1 + 1e-5));
    } else if (isQuantizedElemKind(kind)) {
      ok = std::fabs(a - b) <= 1;
    } else {
      ok = a == b;
    }
    if (!ok) {
      char text[160];
      std::snprintf(text, sizeof(text), "element %zu is %.9g against %.9g", i,
                    a, b);
      disagree(where + ": output " + name + " (" + ta.toString() + ") " +
               text);
    }
  }
}

/// Compares the run \p b with the reference run \p a, but for the outputs
/// in \p open.
void compare(const std::string &where, const Outcome &a, const Outcome &b,
             const std::set<std::string> &open,
             const std::map<std::string, double> &steps) {
  if (!a.compiled || !b.compiled) {
    return;
  }
  if (a.runError.empty() != b.runError.empty()) {
    disagree(where + ": one run fails and the other does not: \"" +
             a.runError + "\" against \"" + b.runError + "\"");
  }
  if (!a.runError.empty()) {
    return;
  }
  for (const auto &entry : a.outputs) {
    if (open.count(entry.first)) {
      continue;
    }
    auto other = b.outputs.find(entry.first);
    if (other == b.outputs.end()) {
      disagree(where + ": output " + entry.first + " is missing");
    }
    auto step = steps.find(entry.first);
    compareTensors(where, entry.first, entry.second, other->second,
                   step == steps.end() ? 0.0 : step->second);
  }
}

/// The model of \p bytes optimized for the CPU backend and written in
/// \p custom or standard mode, or an empty string when either step refuses.
std::string optimizeAndWrite(const std::string &bytes, bool custom) {
  std::unique_ptr<Module> M = load(bytes);
  if (!M) {
    return {};
  }
  std::unique_ptr<Backend> cpu(createBackend("CPU"));
  if (!cpu) {
    return {};
  }
  CompilationContext cctx;
  Function *F = M->getFunctions().front();
  if (ERR_TO_BOOL(optimizeFunction(F, *cpu, cctx), /* log */ false)) {
    return {};
  }
  std::string written;
  Error err = Error::empty();
  {
    ONNXModelWriter writer("", *F, /* irVersion */ 7, /* opsetVersion */ 13,
                           &err, /* textMode */ false, /* zipMode */ false,
                           /* useTarqCustomOps */ custom,
                           /* includeConstantData */ true, {},
                           ConstantFoldingRecordMap(), {},
                           &written);
  }
  if (ERR_TO_BOOL(std::move(err), /* log */ false)) {
    return {};
  }
  return written;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  tarq::fuzz::quietLogs();
  tarq::registerFoldingRunner();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  std::unique_ptr<Module> first = load(bytes);
  if (!first) {
    return 0;
  }
  const std::vector<Probe> probes = addProbes(*first);
  const std::map<std::string, double> steps = dequantizedOutputs(*first);
  Inputs inputs;
  Outcome reference = run(std::move(first), "Interpreter", inputs, data, size);
  if (!reference.compiled) {
    return 0;
  }
  const std::set<std::string> open = openOutputs(reference.outputs, probes);
  compare("as loaded, CPU", reference,
          run(load(bytes), "CPU", inputs, data, size), open, steps);
  for (bool custom : {true, false}) {
    const std::string written = optimizeAndWrite(bytes, custom);
    if (written.empty()) {
      continue;
    }
    const std::string mode = custom ? "custom" : "standard";
    Refusal why;
    std::string message;
    std::unique_ptr<Module> back = load(written, why, &message);
    if (why == Refusal::Load) {
      disagree("optimized for CPU and written in " + mode +
               " mode, the model does not read back: " + message);
    }
    if (!back) {
      continue;
    }
    compare("written in " + mode + " mode, interpreter", reference,
            run(std::move(back), "Interpreter", inputs, data, size),
            open, steps);
    compare("written in " + mode + " mode, CPU", reference,
            run(load(written), "CPU", inputs, data, size), open, steps);
  }
  return 0;
}
