// Where the interpreter differs from the catalogue of kinds: the node kinds
// whose element kinds it takes otherwise than the catalogue's rules say, and
// the instruction kinds of its kernel families that it has no kernel for.

#include "tarq/Backends/Interpreter/Interpreter.h"

#include "tarq/Backend/NodeSupport.h"
#include "tarq/IR/Instrs.h"

namespace tarq {

namespace {

using namespace elemrules;
using K = Kinded::Kind;

const NodeSupportOverride interpreterOverrides[] = {
    // Lowered into other kinds before the interpreter sees them.
    {K::ReluNodeKind, never()},
    {K::HardSwishNodeKind, never()},
    // A kernel of every float kind, which the catalogue leaves to lowering.
    {K::LeakyReluNodeKind, when({same({F32, F16, BF16, I8})})},
    // The argmax, index and label operands of these kernels are 64-bit only.
    {K::MaxPoolNodeKind,
     when({same({F32, F16, BF16, I8}, outs({1})), each(outs({1}), {I64I})})},
    {K::MaxPoolGradNodeKind,
     when({same({F32}, ins({3, 4})), each(ins({3, 4}), {I64I})})},
    {K::SoftMaxGradNodeKind,
     when({same({F32}, ins({1}) + outs({1})), each(ins({1}), {I64I})})},
    {K::CrossEntropyLossNodeKind,
     when({same({F32, F16, BF16}, ins({1})), each(ins({1}), {I64I})})},
    {K::SparseLengthsWeightedSumGradNodeKind,
     when({same({F32}, ins({2, 3}) + outs({2, 3})), each(ins({2}), {I64I}),
           each(ins({3}), {I32I})})},
    // No quantized softmax, no index32 selection.
    {K::SoftMaxNodeKind,
     when({same({F32, F16, BF16}, ins({1})), each(ins({1}), {I32I, I64I})})},
    {K::SelectNodeKind,
     when({same({F32, F16, BF16, I8}, ins({0})), each(ins({0}), {BOOL})})},
    // The kernel moves elements by their width.
    {K::SpaceToDepthNodeKind,
     when({same({F32, F16, BF16, I8, UI8, I32I, I64I})})},
    // The channelwise kernels take 8-bit and 16-bit data, filter and
    // result, with a bias of the data's width or of 32 bits.
    {K::ChannelwiseQuantizedConvolutionNodeKind,
     when({tied(ins({0, 1}) + outs({0}), {I8}), each(ins({2}), {I8, I32}),
           each(ins({3, 5}), {F32}), each(ins({4, 6}), {I32I}), orElse(),
           tied(ins({0, 1}) + outs({0}), {I16}), each(ins({2}), {I16, I32}),
           each(ins({3, 5}), {F32}), each(ins({4, 6}), {I32I})})},
    // Both results of one index kind.
    {K::NonMaxSuppressionNodeKind,
     when({each(ins({0, 1}), {F32}), tied(outs({0, 1}), {I32I, I64I})})},
};

} // namespace

bool Interpreter::isOpSupported(const NodeInfo &NI) const {
  static const NodeSupportTable table(NodeSupportTable::catalogue(),
                                      interpreterOverrides);
  return table.isSupported(NI);
}

// Kinds of the interpreter's kernel families without a kernel here: no node
// the interpreter supports becomes one of them.
#define TARQ_INTERPRETER_NO_KERNEL(CLASS)                                      \
  void BoundInterpreterFunction::fwd##CLASS(const CLASS *I) { noKernel(I); }
TARQ_INTERPRETER_NO_KERNEL(Convolution3DGradInst)
TARQ_INTERPRETER_NO_KERNEL(FusedRowwiseQuantizedSparseLengthsSumInst)
TARQ_INTERPRETER_NO_KERNEL(LookupTableInst)
#undef TARQ_INTERPRETER_NO_KERNEL

} // namespace tarq
