// Interpreter kernels: 2-D, 3-D, transposed and channelwise-quantized
// convolutions and the convolution gradient. Each member resolves its
// operands to the run's tensors and hands them with its members to the
// convolution kernels, which choose their instance by element kind once per
// instruction.

#include "InterpreterKernelSupport.h"

#include "ConvolutionKernels.h"

namespace tarq {

namespace {

/// Ends the run at \p I when a kernel failed.
void reportIfFailed(BoundInterpreterFunction &bound, const Instruction *I,
                    Error err) {
  if (err) {
    bound.reportError(I, takeErrorValue(std::move(err))->getMessage());
  }
}

/// The name of \p act as the graph prints it.
std::string activationName(FusedActivation act) {
  std::string name;
  llvm::raw_string_ostream os(name);
  os << act;
  return os.str();
}

/// The clip a fused activation asks for: none, or CLIP's two bounds. Any
/// other fused activation ends the run rather than being dropped.
bool fusedClip(BoundInterpreterFunction &bound, const ConvolutionInst *I,
               interpreter::ConvClip &clip) {
  const FusedActivation act = I->getFusedActivation();
  llvm::ArrayRef<float> args = I->getFusedActivationArgs();
  if (act == FusedActivation::NONE) {
    return true;
  }
  if (act != FusedActivation::CLIP || args.size() != 2) {
    bound.reportError(I, "the interpreter runs no fused " +
                             activationName(act) + " activation with " +
                             std::to_string(args.size()) + " argument(s)");
    return false;
  }
  clip.on = true;
  clip.lo = args[0];
  clip.hi = args[1];
  return true;
}

} // namespace

void BoundInterpreterFunction::fwdConvolutionInst(const ConvolutionInst *I) {
  interpreter::ConvClip clip;
  if (!fusedClip(*this, I, clip)) {
    return;
  }
  reportIfFailed(
      *this, I,
      interpreter::convolutionInst(
          getTensor(I->getSrc()), getTensor(I->getDest()),
          getTensor(I->getFilter()), getTensor(I->getBias()), I->getKernels(),
          I->getStrides(), I->getPads(), I->getGroup(), I->getDilation(),
          clip, halfRule()));
}

void BoundInterpreterFunction::fwdConvolution3DInst(
    const Convolution3DInst *I) {
  reportIfFailed(*this, I,
                 interpreter::convolution3DInst(
                     getTensor(I->getSrc()), getTensor(I->getDest()),
                     getTensor(I->getFilter()), getTensor(I->getBias()),
                     I->getKernels(), I->getStrides(), I->getPads(),
                     I->getGroup(), halfRule()));
}

void BoundInterpreterFunction::fwdConvTransposeInst(
    const ConvTransposeInst *I) {
  reportIfFailed(
      *this, I,
      interpreter::convTransposeInst(
          getTensor(I->getSrc()), getTensor(I->getDest()),
          getTensor(I->getFilter()), getTensor(I->getBias()), I->getKernels(),
          I->getStrides(), I->getPads(), I->getGroup(), I->getDilation()));
}

void BoundInterpreterFunction::fwdChannelwiseQuantizedConvolutionInst(
    const ChannelwiseQuantizedConvolutionInst *I) {
  if (I->getFusedActivation() != FusedActivation::NONE) {
    reportError(I, "the interpreter runs no fused " +
                       activationName(I->getFusedActivation()) +
                       " activation on a channelwise-quantized convolution");
    return;
  }
  reportIfFailed(
      *this, I,
      interpreter::channelwiseQuantizedConvolutionInst(
          getTensor(I->getDest()), getTensor(I->getSrc()),
          getTensor(I->getFilter()), getTensor(I->getBias()),
          getTensor(I->getFilterScales()), getTensor(I->getFilterOffsets()),
          getTensor(I->getBiasScales()), getTensor(I->getBiasOffsets()),
          I->getKernels(), I->getStrides(), I->getPads(), I->getGroup(),
          I->getDilation(), halfRule()));
}

void BoundInterpreterFunction::fwdConvolutionGradInst(
    const ConvolutionGradInst *I) {
  reportIfFailed(
      *this, I,
      interpreter::convolutionGradInst(
          getTensor(I->getSrc()), getTensor(I->getFilter()),
          getTensor(I->getDestGrad()), getTensor(I->getSrcGrad()),
          getTensor(I->getFilterGrad()), getTensor(I->getBiasGrad()),
          I->getKernels(), I->getStrides(), I->getPads(), I->getGroup(),
          I->getDilation()));
}

} // namespace tarq
