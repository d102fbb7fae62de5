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

} // namespace

void BoundInterpreterFunction::fwdConvolutionInst(const ConvolutionInst *I) {
  reportIfFailed(
      *this, I,
      interpreter::convolutionInst(
          getTensor(I->getSrc()), getTensor(I->getDest()),
          getTensor(I->getFilter()), getTensor(I->getBias()), I->getKernels(),
          I->getStrides(), I->getPads(), I->getGroup(), I->getDilation()));
}

void BoundInterpreterFunction::fwdConvolution3DInst(
    const Convolution3DInst *I) {
  reportIfFailed(*this, I,
                 interpreter::convolution3DInst(
                     getTensor(I->getSrc()), getTensor(I->getDest()),
                     getTensor(I->getFilter()), getTensor(I->getBias()),
                     I->getKernels(), I->getStrides(), I->getPads(),
                     I->getGroup()));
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
  reportIfFailed(
      *this, I,
      interpreter::channelwiseQuantizedConvolutionInst(
          getTensor(I->getDest()), getTensor(I->getSrc()),
          getTensor(I->getFilter()), getTensor(I->getBias()),
          getTensor(I->getFilterScales()), getTensor(I->getFilterOffsets()),
          getTensor(I->getBiasScales()), getTensor(I->getBiasOffsets()),
          I->getKernels(), I->getStrides(), I->getPads(), I->getGroup(),
          I->getDilation()));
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
