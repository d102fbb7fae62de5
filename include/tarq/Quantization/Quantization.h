#ifndef TARQ_QUANTIZATION_QUANTIZATION_H
#define TARQ_QUANTIZATION_QUANTIZATION_H

#include "tarq/Graph/Graph.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Quantization/Base/Base.h"
#include "tarq/Support/Error.h"

#include <vector>

namespace tarq {

class Backend;
class PlaceholderBindings;

/// Attaches a QuantizationProfile node, with its histogram and range
/// placeholders allocated in \p bindings, to every float value that \p F
/// computes and to every float constant and input placeholder of its module.
void profileQuantization(PlaceholderBindings &bindings, Function *F,
                         const quantization::ProfilingConfiguration &config);

namespace quantization {

/// The records of the profile nodes of \p F, read from the tensors that
/// \p bindings holds for their placeholders. A value that lowering replaced
/// gets the record of its replacement under its own name as well.
std::vector<NodeProfilingInfo>
generateNodeProfilingInfos(PlaceholderBindings &bindings, const Function *F,
                           const LoweredInfoMap &loweredMap);

/// The scale and offset of every record of \p config.infos that names a
/// value of \p F: biases in the bias kind, never calibrated, like
/// single-element values and (unless asked) constants. A record naming a
/// result that its node does not have is an error.
Expected<std::vector<NodeQuantizationInfo>>
generateNodeQuantizationInfos(Function *F,
                              const QuantizationConfiguration &config,
                              const LoweredInfoMap &loweredMap = {});

/// Refuses a profile that quantizing \p F under \p config (its precision,
/// bias precision, schema and calibration) would turn into a scale that no
/// quantized tensor can carry, or into a rescaling factor of a node (its
/// operands' scales multiplied and divided as its quantized arithmetic
/// does) that is not a finite positive float. The error names the record or
/// node, the profile file (config's profileFileName, when not empty), the
/// precision and the schema. Records that name nothing of \p F are checked
/// as values of the precision.
Error checkProfileScales(Function *F, const QuantizationConfiguration &config,
                         const LoweredInfoMap &loweredMap = {});

/// Rewrites \p F into quantized arithmetic from the profile of \p config:
/// every node that \p B supports in quantized form, and whose kind is not in
/// \p doNotQuantizeKinds, reads its inputs through Quantize nodes and hands
/// its results to its users through Dequantize nodes. With
/// assertAllNodesQuantized a node left in float is an error. A profile that
/// checkProfileScales refuses is an error before anything is rewritten.
Error quantizeFunction(Function *F, const QuantizationConfiguration &config,
                       const Backend &B,
                       const LoweredInfoMap &loweredMap = {},
                       const KindSet &doNotQuantizeKinds = {});

/// Replace a quantized Log, Exp, Tanh or Sigmoid node by an integer lookup
/// table from its input's codes to its result's, each entry rounded once.
/// The old node is left without users. Inputs wider than 16 bits are
/// refused.
Expected<Node *> replaceQuantizedLogWithLookupTable(Function &F,
                                                    const LogNode &LN,
                                                    Schema schema);
Expected<Node *> replaceQuantizedExpWithLookupTable(Function &F,
                                                    const ExpNode &EN,
                                                    Schema schema);
Expected<Node *> replaceQuantizedTanhWithLookupTable(Function &F,
                                                     const TanhNode &TN,
                                                     Schema schema);
Expected<Node *> replaceQuantizedSigmoidWithLookupTable(Function &F,
                                                        const SigmoidNode &SN,
                                                        Schema schema);

/// A hash of \p F's structure (its text without its name) that is the same
/// in every process and build: the graph hash that a profile file records.
uint64_t getStableFunctionHash(const Function &F);

} // namespace quantization
} // namespace tarq

#endif // TARQ_QUANTIZATION_QUANTIZATION_H
