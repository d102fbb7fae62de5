// Per-instruction kernel calls: data movement, gathers and scatters,
// reductions and selection, embeddings and sparse-lengths operations,
// detection and audio, tracing, instrumentation and debug printing.

#include "KernelCallSupport.h"

namespace tarq {

namespace {

// The element kind comes from movedKindOf rather than kindOf, as in the other calls here that copy
// elements without doing arithmetic on them. The shuffle goes along as an array with its own
// length.
void emitTranspose(KernelCall &k, const TransposeInst *T) {
  k.call("transpose", {movedKindOf(T->getDest())},
         {k.addr(T->getSrc()), k.addr(T->getDest()), k.dims(T->getSrc()),
          k.dims(T->getDest()), k.dimArr(T->getShuffle()),
          k.dimT(T->getShuffle().size())});
}

// The destination address comes first in this argument list, while emitExtractTensor puts the
// source first. Both addresses come from the same helper, so swapping them would still build and
// would copy the wrong way.
void emitInsertTensor(KernelCall &k, const InsertTensorInst *T) {
  Value *dest = T->getDest(), *src = T->getSrc();
  // The offsets pass through markArgAsUnspecialized, so this array is marked apart from the other
  // constant arguments. emitExtractTensor treats its offsets the same way.
  llvm::Value *offsets = k.gen.markArgAsUnspecialized(k.dimArr(T->getOffsets()));
  k.call("insert_tensor", {movedKindOf(dest)},
         {k.addr(dest), k.addr(src), offsets, k.dims(dest), k.dims(src),
          k.dimT(rankOf(dest)), k.dimT(rankOf(src)),
          k.dimT(T->getOffsets().size()), k.dimT(T->getCount()),
          k.dimT(T->getAxis())});
}

// The reverse copy of emitInsertTensor. It has no count or axis, so the two ranks and the number
// of offsets close the argument list.
void emitExtractTensor(KernelCall &k, const ExtractTensorInst *T) {
  Value *dest = T->getDest(), *src = T->getSrc();
  llvm::Value *offsets = k.gen.markArgAsUnspecialized(k.dimArr(T->getOffsets()));
  k.call("extract_tensor", {movedKindOf(dest)},
         {k.addr(src), k.addr(dest), offsets, k.dims(src), k.dims(dest),
          k.dimT(rankOf(src)), k.dimT(rankOf(dest)),
          k.dimT(T->getOffsets().size())});
}

// Splits the data at the batch dimensions into samples, and each sample into slices that one index
// selects. For data of 2x3x4 with one batch dimension, sampleSize is 3*4 = 12, sliceSize is 4 and
// numSamples is 24/12 = 2. With no batch dimension they are 24, 12 and 1.
void emitGather(KernelCall &k, const GatherInst *G) {
  Value *data = G->getData(), *indices = G->getIndices();
  const size_t n = rankOf(data);
  const size_t b = G->getBatchDims() & 0xff;
  // When the batch dimensions use up the whole rank, the product would cover no dimension, so a
  // size of 1 is used. The slice size below falls back the same way one dimension earlier.
  const uint32_t sampleSize = b < n ? dimProduct(data, b, n) : 1;
  const uint32_t sliceSize = b + 1 < n ? dimProduct(data, b + 1, n) : 1;
  // A dimension of length zero makes sampleSize zero. The test avoids dividing by it and passes
  // zero samples instead.
  const uint32_t numSamples = sampleSize ? countOf(data) / sampleSize : 0;
  // The index width is part of the kernel's base name, and only the data kind goes into the kind
  // list. Index kinds other than the two listed leave the name null and end in the error below,
  // with no call emitted.
  const char *name = kindOf(indices) == ElemKind::Int32ITy   ? "gather32"
                     : kindOf(indices) == ElemKind::Int64ITy ? "gather64"
                                                              : nullptr;
  if (!name) {
    k.gen.reportError("Gather needs index32 or index64 indices");
    return;
  }
  k.call(name, {movedKindOf(G->getDest())},
         {k.addr(G->getDest()), k.addr(data), k.addr(indices),
          k.dimT(countOf(indices)), k.dimT(sliceSize), k.dimT(numSamples),
          k.dimT(sampleSize)});
}

// Gathers slices addressed by index tuples, where the last dimension of the indices is the tuple
// length q. For float data of 2x3x4, indices of 2x5x1 and one batch dimension, q is 1, batchCount
// 2, inpSliceCount 3, outSliceCount 5 and sliceSize 4*4 = 16. The sizes are counted after the b
// batch dimensions, which data and indices share at the front.
void emitGatherND(KernelCall &k, const GatherNDInst *G) {
  Value *data = G->getData(), *indices = G->getIndices();
  const size_t n = rankOf(data), m = rankOf(indices);
  const size_t b = G->getBatchDims();
  const size_t q = m ? indices->dims()[m - 1] : 0;
  const uint32_t batchCount = dimProduct(data, 0, b);
  const uint32_t inpSliceCount = dimProduct(data, b, b + q);
  const uint32_t outSliceCount = m >= 1 ? dimProduct(indices, b, m - 1) : 1;
  // This size is in bytes, unlike the sliceSize of emitGather, which counts elements.
  const uint32_t sliceSize =
      Type::getElementSize(kindOf(data)) * dimProduct(data, b + q, n);
  // Row-major strides that turn an index tuple into one slice number. For data of 2x3x4 with q = 2
  // and no batch dimensions the array is {3, 1}, so the tuple (1, 2) selects slice 1*3 + 2 = 5.
  // The last entry stays 1.
  std::vector<dim_t> indicesDimProd(q, 1);
  // The loop runs from the innermost stride outwards, because each entry is built from the one
  // after it. The decrement in the condition makes the body see j from q-1 down to 1, so a q of 0
  // or 1 skips the body altogether.
  for (size_t j = q; j-- > 1;) {
    const dim_t dim = b + j < n ? data->dims()[b + j] : 1;
    indicesDimProd[j - 1] = dim * indicesDimProd[j];
  }
  k.call("gather_nd", {movedKindOf(data), kindOf(indices)},
         {k.addr(G->getDest()), k.addr(data), k.addr(indices),
          k.dimT(batchCount), k.dimT(inpSliceCount), k.dimT(outSliceCount),
          k.dimT(sliceSize), k.dimT(q), k.dimArr(indicesDimProd)});
}

void emitGatherRanges(KernelCall &k, const GatherRangesInst *G) {
  Value *ranges = G->getRanges();
  const char *name = kindOf(ranges) == ElemKind::Int32ITy   ? "gatherranges32"
                     : kindOf(ranges) == ElemKind::Int64ITy ? "gatherranges64"
                                                             : nullptr;
  // The rank is tested here because the call below reads the first two dimensions of the ranges.
  if (!name || rankOf(ranges) < 2) {
    k.gen.reportError("GatherRanges needs index32 or index64 ranges");
    return;
  }
  // The kernel checks the ranges against the data and the output.
  k.call(name, {movedKindOf(G->getOutput())},
         {k.addr(G->getOutput()), k.addr(G->getLengths()),
          k.addr(G->getData()), k.addr(ranges), k.dimT(ranges->dims()[0]),
          k.dimT(ranges->dims()[1]), k.dimT(countOf(G->getData())),
          k.dimT(countOf(G->getOutput()))});
}

// Passes the indices as a table of rows by columns. Indices of rank 1 count as one column, so a
// length of 5 is passed as 5 and 1, and indices without dimensions are passed as zero rows.
void emitScatterData(KernelCall &k, const ScatterDataInst *S) {
  Value *data = S->getData(), *indices = S->getIndices(),
        *slices = S->getSlices();
  std::vector<llvm::Value *> args = {
      k.addr(data),
      k.dims(data),
      k.addr(indices),
      k.addr(slices),
      k.dimT(indices->dims().empty() ? 0 : indices->dims()[0]),
      k.dimT(rankOf(indices) > 1 ? indices->dims()[1] : 1),
      k.dimT(rowSizeOf(slices)),
      k.i1(S->getCumulative())};
  // Data and slices may be quantized with different parameters, so both scale and offset pairs are
  // appended, data first. The quantized kernel therefore takes four more arguments than the plain
  // one, and their order is part of its signature.
  if (isQuantized(data)) {
    args.push_back(k.f32(scaleOf(data)));
    args.push_back(k.i32(offsetOf(data)));
    args.push_back(k.f32(scaleOf(slices)));
    args.push_back(k.i32(offsetOf(slices)));
  }
  k.call("scatterdata", {kindOf(data), kindOf(indices)}, args);
}

/// A resize of \p I's source by the kernel \p name of \p kind.
void emitResize(KernelCall &k, const Instruction *I, const char *name,
                ElemKind kind, llvm::ArrayRef<float> scale) {
  // Operands are taken by position, destination first and source second, so that both resize
  // instructions can share this code without a cast to their own class. The reductions and
  // emitArgMinMax rely on the same operand order.
  Value *dest = I->getOperand(0).first, *src = I->getOperand(1).first;
  k.call(
      name, {kind},
      {k.addr(dest), k.addr(src), k.f32Arr(scale), k.dims(src), k.dims(dest)});
}

/// The batch dimensions expanded to six and the same with the reduced axes
/// set to 1.
void reductionDims(const Value *batch, llvm::ArrayRef<unsigned> axes,
                   std::vector<dim_t> &batchDims,
                   std::vector<dim_t> &destDims) {
  // Missing dimensions are filled with 1 at the end, so an axis keeps its number. A batch of 2x3x4
  // reduced over axis 1 gives batchDims {2,3,4,1,1,1} and destDims {2,1,4,1,1,1}. Both arrays have
  // six entries whatever the rank, and their former contents are replaced.
  batchDims.assign(6, 1);
  for (size_t i = 0; i < batch->dims().size() && i < 6; ++i) {
    batchDims[i] = batch->dims()[i];
  }
  destDims = batchDims;
  for (unsigned axis : axes) {
    if (axis < 6) {
      destDims[axis] = 1;
    }
  }
}

// Sum and product share one argument list of destination, batch, element count, dimensions and
// axis. Only a sum over a quantized batch takes the longer list, since it must also convert from
// the batch's scale and offset to the destination's.
void emitReduceAddOrProd(KernelCall &k, const Instruction *I, bool isAdd,
                         unsigned axis) {
  Value *dest = I->getOperand(0).first, *batch = I->getOperand(1).first;
  std::vector<dim_t> batchDims, destDims;
  reductionDims(batch, {axis}, batchDims, destDims);
  if (isAdd && isQuantized(batch)) {
    std::vector<llvm::Value *> args = {
        k.addr(dest), k.addr(batch), k.dimArr(destDims), k.dimArr(batchDims),
        k.i32(offsetOf(dest)), k.i32(offsetOf(batch))};
    // The triple is appended to args in place, so this call has to stay between the offsets and
    // the axis. The ratio converts batch units to destination units: a batch scale of 0.5 and a
    // destination scale of 0.25 give 2.
    k.triple(args, scaleOf(batch) / scaleOf(dest));
    args.push_back(k.dimT(axis));
    args.push_back(k.rule());
    k.call("batchedreduceadd", {kindOf(dest)}, args);
    return;
  }
  k.call(isAdd ? "batchedreduceadd" : "batchedreduceprod", {kindOf(dest)},
         {k.addr(dest), k.addr(batch), k.dimT(countOf(dest)),
          k.dimArr(destDims), k.dimArr(batchDims), k.dimT(axis)});
}

// Unlike the sum and product, this accepts several axes at once. They reach the kernel only as the
// entries of 1 in destDims, since no axis is passed.
void emitReduceMinMax(KernelCall &k, const Instruction *I, const char *name,
                      llvm::ArrayRef<unsigned> axes) {
  Value *dest = I->getOperand(0).first, *batch = I->getOperand(1).first;
  std::vector<dim_t> batchDims, destDims;
  reductionDims(batch, axes, batchDims, destDims);
  llvm::Value *destAddr = k.addr(dest);
  llvm::Value *batchAddr = k.addr(batch);
  llvm::Value *destDimsArr = k.dimArr(destDims);
  llvm::Value *batchDimsArr = k.dimArr(batchDims);
  const ElemKind kind = kindOf(batch);
  // The result is one of the input values, so both sides must have the same kind, and only float
  // and the two index kinds are accepted. Others are reported with the kernel's name and both
  // element kinds, and no call is made.
  if (kind != kindOf(dest) ||
      (kind != ElemKind::FloatTy && kind != ElemKind::Int32ITy &&
       kind != ElemKind::Int64ITy)) {
    k.gen.reportError(std::string("Cannot get function for ") + name +
                      " of " + Type::getElementName(kind).str() + " into " +
                      Type::getElementName(kindOf(dest)).str());
    return;
  }
  k.call(name, {kind},
         {destAddr, batchAddr, k.sizeT(countOf(dest)), destDimsArr,
          batchDimsArr});
}

// The kernel variant depends on two kinds: that of the values compared and that of the positions
// written. The source address goes before the destination here.
void emitArgMinMax(KernelCall &k, const Instruction *I, const char *name,
                   unsigned axis) {
  Value *dest = I->getOperand(0).first, *src = I->getOperand(1).first;
  k.call(name, {kindOf(src), kindOf(dest)},
         {k.addr(src), k.addr(dest), k.dims(src), k.sizeT(rankOf(src)),
          k.sizeT(axis)});
}

// Emits the table lookups and segment operations driven by run-time indices and lengths. The
// tensor sizes are known when the code is generated but the index values are not, so the sizes go
// along as arguments. Argument orders differ between the kernels, and many neighbours are plain
// integers of one type, so a swap would not show up as a type error.
void emitSparse(KernelCall &k, const Instruction *I) {
  using K = Kinded::Kind;
  // The bounds the kernels check their run-time indices and lengths
  // against: the entries of Indices and the rows of Data.
  auto numIndices = [&](auto *S) { return k.dimT(countOf(S->getIndices())); };
  // A generic lambda, so it serves each instruction class that has getData. Data without
  // dimensions counts as zero rows.
  auto numRows = [&](auto *S) {
    Value *data = S->getData();
    return k.dimT(data->dims().empty() ? 0 : data->dims()[0]);
  };
  switch (I->getKind()) {
  case K::SparseLengthsSumInstKind: {
    auto *S = llvm::cast<SparseLengthsSumInst>(I);
    k.call("sparse_lengths_sum", {kindOf(S->getDest()), kindOf(S->getIndices())},
           {k.addr(S->getDest()), k.addr(S->getData()), k.addr(S->getIndices()),
            k.addr(S->getLengths()), k.dimT(S->getLengths()->dims()[0]),
            k.dimT(rowSizeOf(S->getData())), numIndices(S), numRows(S)});
    return;
  }
  case K::SparseLengthsWeightedSumInstKind: {
    auto *S = llvm::cast<SparseLengthsWeightedSumInst>(I);
    k.call("sparse_lengths_weighted_sum",
           {kindOf(S->getDest()), kindOf(S->getIndices())},
           {k.addr(S->getDest()), k.addr(S->getData()), k.addr(S->getWeights()),
            k.addr(S->getIndices()), k.addr(S->getLengths()),
            k.dimT(S->getLengths()->dims()[0]),
            k.dimT(rowSizeOf(S->getData())), numIndices(S), numRows(S)});
    return;
  }
  // The variant follows the kind of DestGrad, and the row width is taken from DataGrad, the tensor
  // that collects the gradient, rather than from Data.
  case K::SparseLengthsWeightedSumGradInstKind: {
    auto *S = llvm::cast<SparseLengthsWeightedSumGradInst>(I);
    k.call("sparse_lengths_weighted_sum_grad",
           {kindOf(S->getDestGrad()), kindOf(S->getIndices())},
           {k.addr(S->getDestGrad()), k.addr(S->getDataGrad()),
            k.addr(S->getWeightsGrad()), k.addr(S->getData()),
            k.addr(S->getWeights()), k.addr(S->getIndices()),
            k.addr(S->getLengths()), k.dimT(S->getLengths()->dims()[0]),
            k.dimT(rowSizeOf(S->getDataGrad())),
            k.dimT(4 * countOf(S->getDataGrad())), numIndices(S),
            numRows(S)});
    return;
  }
  // Scales and Offsets are separate operands here, and both go to the kernel between Data and
  // Weights.
  case K::RowwiseQuantizedSparseLengthsWeightedSumInstKind: {
    auto *S = llvm::cast<RowwiseQuantizedSparseLengthsWeightedSumInst>(I);
    k.call("rowwise_quantized_sparse_lengths_weighted_sum",
           {kindOf(S->getDest()), kindOf(S->getIndices())},
           {k.addr(S->getDest()), k.addr(S->getData()), k.addr(S->getScales()),
            k.addr(S->getOffsets()), k.addr(S->getWeights()),
            k.addr(S->getIndices()), k.addr(S->getLengths()),
            k.dimT(S->getLengths()->dims()[0]),
            k.dimT(rowSizeOf(S->getData())), numIndices(S), numRows(S)});
    return;
  }
  // A fused row carries its own scale and offset along with the quantized values, so it is wider
  // than a row of the result. Both row sizes are passed for that reason.
  case K::FusedRowwiseQuantizedSparseLengthsWeightedSumInstKind: {
    auto *S = llvm::cast<FusedRowwiseQuantizedSparseLengthsWeightedSumInst>(I);
    k.call("fused_rowwise_quantized_sparse_lengths_weighted_sum",
           {kindOf(S->getDest()), kindOf(S->getIndices())},
           {k.addr(S->getDest()), k.addr(S->getData()), k.addr(S->getWeights()),
            k.addr(S->getIndices()), k.addr(S->getLengths()),
            k.dimT(S->getLengths()->dims()[0]),
            k.dimT(rowSizeOf(S->getData())), k.dimT(rowSizeOf(S->getDest())),
            numIndices(S), numRows(S)});
    return;
  }
  // There are no indices here, so the number of data rows is the only bound passed. The variant
  // follows the kind of Data rather than Dest.
  case K::LengthsSumInstKind: {
    auto *S = llvm::cast<LengthsSumInst>(I);
    k.call("lengths_sum", {kindOf(S->getData())},
           {k.addr(S->getDest()), k.addr(S->getData()), k.addr(S->getLengths()),
            k.dimT(countOf(S->getDest())), k.dimT(countOf(S->getLengths())),
            k.dimT(rowSizeOf(S->getData())), numRows(S)});
    return;
  }
  case K::LengthsToRangesInstKind: {
    auto *S = llvm::cast<LengthsToRangesInst>(I);
    k.call("lengths_to_ranges", {kindOf(S->getDest())},
           {k.addr(S->getDest()), k.addr(S->getLengths()),
            k.dimT(S->getLengths()->dims()[0])});
    return;
  }
  case K::LengthsRangeFillInstKind: {
    auto *S = llvm::cast<LengthsRangeFillInst>(I);
    k.call("lengths_range_fill", {kindOf(S->getDest())},
           {k.addr(S->getLengths()), k.addr(S->getDest()),
            k.dimT(countOf(S->getLengths())), k.dimT(countOf(S->getDest()))});
    return;
  }
  // The padding index is built as a 64-bit constant and not through dimT, so that -1 stays a
  // 64-bit -1 whatever the width of dim_t. Weights of rank 1 are treated as rows of one element.
  case K::EmbeddingInstKind: {
    auto *E = llvm::cast<EmbeddingInst>(I);
    Value *weights = E->getWeights();
    k.call("embedding", {kindOf(E->getDest())},
           {k.addr(E->getDest()), k.addr(weights), k.addr(E->getIndices()),
            k.dims(E->getIndices()), k.dimT(rankOf(E->getIndices())),
            k.dimT(weights->dims()[0]),
            k.dimT(rankOf(weights) > 1 ? weights->dims()[1] : 1),
            llvm::ConstantInt::get(k.b.getInt64Ty(), uint64_t(E->getPadIdx())),
            k.i1(E->getScale()),
            k.i1(E->getSparse())});
    return;
  }
  // The offset count is the full length of Offsets. When HasEndOffset is set, the last entry ends
  // the final bag and starts none, so the flag is needed to tell the number of bags from that
  // length.
  case K::EmbeddingBagInstKind: {
    auto *E = llvm::cast<EmbeddingBagInst>(I);
    k.call("embedding_bag", {kindOf(E->getDest())},
           {k.addr(E->getDest()), k.addr(E->getData()), k.addr(E->getWeights()),
            k.addr(E->getIndices()), k.addr(E->getOffsets()),
            k.dimT(E->getOffsets()->dims()[0]),
            k.dimT(rowSizeOf(E->getData())),
            k.dimT(E->getIndices()->dims()[0]), k.i1(E->getHasEndOffset()),
            numRows(E)});
    return;
  }
  // The order differs from embedding_bag: the index count comes before the row size, and a second
  // row size for Dest follows, since fused data rows are wider than result rows.
  case K::EmbeddingBagByteRowwiseOffsetsInstKind: {
    auto *E = llvm::cast<EmbeddingBagByteRowwiseOffsetsInst>(I);
    k.call("embedding_bag_byte_rowwise_offsets", {kindOf(E->getDest())},
           {k.addr(E->getDest()), k.addr(E->getData()), k.addr(E->getWeights()),
            k.addr(E->getIndices()), k.addr(E->getOffsets()),
            k.dimT(E->getOffsets()->dims()[0]),
            k.dimT(E->getIndices()->dims()[0]),
            k.dimT(rowSizeOf(E->getData())), k.dimT(rowSizeOf(E->getDest())),
            k.i1(E->getHasEndOffset()), numRows(E)});
    return;
  }
  // A kind without a case emits nothing, and emitKernelCallsII still returns true for it. A kind
  // added to the sparse group there needs its own case here as well.
  default:
    return;
  }
}

/// The kernel writes one row of Indices per selection or padding of a batch
/// and maxOutputBoxesPerClass counts per batch: shapes that hold less are
/// refused here.
void emitNonMaxSuppression(KernelCall &k, const NonMaxSuppressionInst *N) {
  Value *boxes = N->getBoxes(), *scores = N->getScores(),
        *indices = N->getIndices();
  const bool v4 = N->getIsTFVersion4();
  const size_t rb = rankOf(boxes), rs = rankOf(scores), ri = rankOf(indices);
  // The count is widened through uint32_t, so a negative limit such as -1 becomes 4294967295 and
  // demands far more counts than a tensor would normally hold. With 64-bit values the product with
  // the batch count below does not wrap at 32 bits.
  const uint64_t perClass = uint32_t(N->getMaxOutputBoxesPerClass());
  // The rank tests come before the look at the last dimension, so back() is never called on an
  // empty shape. Outside version 4 a row of Indices needs at least three entries; version 4 has
  // lower rank limits and no such width test.
  if (rb < (v4 ? 2u : 3u) || rs < (v4 ? 1u : 3u) || ri < (v4 ? 1u : 2u) ||
      (!v4 && indices->dims().back() < 3)) {
    k.gen.reportError("NonMaxSuppression has too few dimensions in its "
                      "boxes, scores or indices");
    return;
  }
  // The batch is the third dimension from the end of the boxes, and version 4 has just one. Boxes
  // of 2x100x4 with a limit of 10 per class need 2*10 = 20 selection counts.
  const uint64_t batches = v4 ? 1 : boxes->dims()[rb - 3];
  if (uint64_t(countOf(N->getNumberOfSelectedIndices())) <
      batches * perClass) {
    k.gen.reportError("NonMaxSuppression needs " +
                      std::to_string(batches * perClass) +
                      " selection counts");
    return;
  }
  k.call("nms", {kindOf(indices)},
         {k.addr(indices), k.addr(N->getNumberOfSelectedIndices()),
          k.addr(boxes), k.dims(boxes), k.dimT(rb), k.addr(scores),
          k.dims(scores), k.dimT(rs), k.dims(indices), k.dimT(ri),
          k.i32(int32_t(N->getCenterPointBox())),
          k.i32(int32_t(N->getMaxOutputBoxesPerClass())),
          k.f32(N->getIouThreshold()), k.f32(N->getScoreThreshold()),
          k.i1(v4), k.addr(N->getScratch())});
}

// Fills a buffer describing the operands of the referenced instruction and passes it to the
// kernel. The buffer holds all addresses first and then all sizes, in the same order. Only the
// Before form writes it; the After form passes on whatever it holds, so a Before using the same
// buffer has to run first.
void emitInstrument(KernelCall &k, const InstrumentInst *In,
                    bool &hasInstrumentation) {
  const Instruction *R = In->getInstrRef();
  const unsigned inputs = R->getNumInputs();
  const unsigned outputs = R->getNumOutputs();
  llvm::IRBuilder<> &b = k.b;
  llvm::Value *info = k.ptr8(In->getOperandsInfo());
  llvm::Type *intTy = b.getIntNTy(k.gen.getLibjitIntWidth());
  llvm::Value *opAddr =
      b.CreatePointerCast(info, b.getInt8PtrTy()->getPointerTo());
  // The sizes begin after eight bytes per listed operand: two inputs and one output put them at
  // byte 24. The sizes themselves are stored with the width of libjit's int, so their spacing
  // differs from that of the addresses when that width is not 64 bits.
  llvm::Value *opSize = b.CreatePointerCast(
      b.CreateConstGEP1_32(b.getInt8Ty(), info, (inputs + outputs) * 8),
      intTy->getPointerTo());
  const bool before = In->getInstrumentKind() == InstrumentKind::Before;
  if (before) {
    // Inputs (in, inout) first, then outputs (inout, out); an inout operand
    // is listed in both parts.
    std::vector<const Value *> operands;
    // Together the two loops must list exactly inputs + outputs operands, or the addresses would
    // run into the sizes. With one out, one inout and one in operand, each loop adds two, which
    // makes four entries.
    for (const Operand &op : R->getOperands()) {
      if (op.second != OperandKind::Out) {
        operands.push_back(op.first);
      }
    }
    for (const Operand &op : R->getOperands()) {
      if (op.second != OperandKind::In) {
        operands.push_back(op.first);
      }
    }
    for (size_t j = 0; j < operands.size(); ++j) {
      b.CreateStore(k.ptr8(operands[j]),
                    b.CreateConstGEP1_32(b.getInt8PtrTy(), opAddr, unsigned(j)));
      b.CreateStore(
          k.intC(int64_t(operands[j]->getType()->getSizeInBytes())),
          b.CreateConstGEP1_32(intTy, opSize, unsigned(j)));
    }
  }
  k.call(before ? "instrument_before" : "instrument_after", {},
         {k.intC(In->getID()), k.intC(int64_t(R->getKind())), k.intC(inputs),
          k.intC(outputs), opAddr, opSize});
  // Set for both forms, through a reference to the generator's hasInstrumentation_ member.
  hasInstrumentation = true;
}

// Chooses a dump kernel by the format text. The raw formats share the kernels of bin and txt and
// differ only in the last argument, which carries the type text for the other two. Binary output
// is sized in bytes and text output in elements.
void emitDebugPrint(KernelCall &k, const DebugPrintInst *D) {
  Value *src = D->getSrc();
  const llvm::StringRef format = D->getFormat();
  // Kept in a named string because the StringRef made from it below only points at its characters,
  // which must live until the call has been emitted.
  const std::string typeText = src->getType()->toString();
  const uint64_t bytes = src->getType()->getSizeInBytes();
  if (format == "console") {
    // This kernel has no kind in its variant list, so the element kind is passed as a number at
    // run time. The text dump picks a variant by kind instead.
    k.call("dump_tensor_console", {},
           {k.ptr8(src), k.dims(src), k.dimT(rankOf(src)),
            k.dimT(unsigned(kindOf(src))), k.str(D->getName())});
  } else if (format == "bin" || format == "rawbin") {
    k.call("dump_tensor_bin", {},
           {k.ptr8(src), k.sizeT(bytes), k.str(D->getFileName()),
            k.str(format == "bin" ? llvm::StringRef(typeText) : "")});
  } else if (format == "txt" || format == "rawtxt") {
    k.call("dump_tensor_txt", {kindOf(src)},
           {k.ptr8(src), k.sizeT(countOf(src)), k.str(D->getFileName()),
            k.str(format == "txt" ? llvm::StringRef(typeText) : "")});
  } else {
    // An unknown format is reported and no call is emitted.
    k.gen.reportError("Invalid 'Format' attribute for DebugPrint instruction!");
  }
}

} // namespace

// Emits the kernel call for one instruction. The result says whether the kind belongs to this
// method, not whether a call was made: unsupported shapes or kinds are reported through
// reportError and still return true. False is returned only for kinds without a case here, and no
// kernel call is emitted for them.
bool LLVMIRGen::emitKernelCallsII(llvm::IRBuilder<> &builder,
                                  const Instruction *I) {
  KernelCall k(*this, builder, I);
  using K = Kinded::Kind;
  switch (I->getKind()) {
  case K::TransposeInstKind:
    emitTranspose(k, llvm::cast<TransposeInst>(I));
    return true;
  case K::InsertTensorInstKind:
    emitInsertTensor(k, llvm::cast<InsertTensorInst>(I));
    return true;
  case K::ExtractTensorInstKind:
    emitExtractTensor(k, llvm::cast<ExtractTensorInst>(I));
    return true;
  case K::GatherInstKind:
    emitGather(k, llvm::cast<GatherInst>(I));
    return true;
  case K::GatherNDInstKind:
    emitGatherND(k, llvm::cast<GatherNDInst>(I));
    return true;
  case K::GatherRangesInstKind:
    emitGatherRanges(k, llvm::cast<GatherRangesInst>(I));
    return true;
  case K::ScatterDataInstKind:
    emitScatterData(k, llvm::cast<ScatterDataInst>(I));
    return true;
  case K::SpaceToDepthInstKind: {
    auto *S = llvm::cast<SpaceToDepthInst>(I);
    k.call("space_to_depth", {movedKindOf(S->getSrc())},
           {k.addr(S->getSrc()), k.addr(S->getDest()),
            k.dimT(S->getBlockSize()), k.dims(S->getSrc()),
            k.dims(S->getDest())});
    return true;
  }
  case K::ResizeNearestInstKind:
    // Nearest neighbours are copies of the source's elements.
    emitResize(k, I, "resizenearest", movedKindOf(I->getOperand(1).first),
               llvm::cast<ResizeNearestInst>(I)->getScale());
    return true;
  case K::ResizeBilinearInstKind: {
    llvm::ArrayRef<float> scale = llvm::cast<ResizeBilinearInst>(I)->getScale();
    // The scale has one factor per dimension, with batch at 0 and channels at 3, and only the two
    // between may differ from 1. So {1,2,2,1} passes and {1,2,2,0.5} is refused. The length test
    // comes first because entries 0 and 3 are read; a list that is too short gets the batch
    // message.
    if (scale.size() < 4 || scale[0] != 1.0f) {
      reportError("Scaling batch not supported.");
      return true;
    }
    if (scale[3] != 1.0f) {
      reportError("Scaling channel not supported.");
      return true;
    }
    // Interpolation computes new values, so the variant follows the real element kind and not
    // movedKindOf as in the nearest case.
    emitResize(k, I, "resizebilinear", kindOf(I->getOperand(1).first), scale);
    return true;
  }
  case K::FlipInstKind: {
    auto *F = llvm::cast<FlipInst>(I);
    k.call("flip", {movedKindOf(F->getSrc())},
           {k.addr(F->getSrc()), k.addr(F->getDest()), k.dims(F->getSrc()),
            k.dimT(F->getAxis()), k.dimT(rankOf(F->getSrc()))});
    return true;
  }
  // The variant is named by the result kind first and the input kind second, in the same order as
  // the two addresses.
  case K::ConvertToInstKind: {
    auto *C = llvm::cast<ConvertToInst>(I);
    k.call("convertTo", {kindOf(C->getResult()), kindOf(C->getInput())},
           {k.addr(C->getResult()), k.addr(C->getInput()),
            k.dims(C->getResult()), k.dimT(rankOf(C->getResult()))});
    return true;
  }
  case K::BatchedReduceAddInstKind:
    emitReduceAddOrProd(k, I, /*isAdd=*/true,
                        llvm::cast<BatchedReduceAddInst>(I)->getAxis());
    return true;
  case K::BatchedReduceProdInstKind:
    emitReduceAddOrProd(k, I, /*isAdd=*/false,
                        llvm::cast<BatchedReduceProdInst>(I)->getAxis());
    return true;
  case K::BatchedReduceMaxInstKind:
    emitReduceMinMax(k, I, "reducemax",
                     llvm::cast<BatchedReduceMaxInst>(I)->getAxes());
    return true;
  case K::BatchedReduceMinInstKind:
    emitReduceMinMax(k, I, "reducemin",
                     llvm::cast<BatchedReduceMinInst>(I)->getAxes());
    return true;
  case K::ArgMaxInstKind:
    emitArgMinMax(k, I, "arg_max", llvm::cast<ArgMaxInst>(I)->getAxis());
    return true;
  case K::ArgMinInstKind:
    emitArgMinMax(k, I, "arg_min", llvm::cast<ArgMinInst>(I)->getAxis());
    return true;
  // The kernel gets the length of the last dimension and the total count, from which the number of
  // rows follows: an input of 6x4 passes 4 and 24, so six rows. An input without dimensions counts
  // as one row of one element.
  case K::TopKInstKind: {
    auto *T = llvm::cast<TopKInst>(I);
    Value *input = T->getInput();
    k.call("topk", {kindOf(input), kindOf(T->getIndices())},
           {k.addr(T->getValues()), k.addr(T->getIndices()), k.addr(input),
            k.addr(T->getScratch()), k.dimT(T->getK()),
            k.dimT(input->dims().empty() ? 1 : input->dims().back()),
            k.dimT(countOf(input))});
    return true;
  }
  case K::SparseLengthsSumInstKind:
  case K::SparseLengthsWeightedSumInstKind:
  case K::SparseLengthsWeightedSumGradInstKind:
  case K::RowwiseQuantizedSparseLengthsWeightedSumInstKind:
  case K::FusedRowwiseQuantizedSparseLengthsWeightedSumInstKind:
  case K::LengthsSumInstKind:
  case K::LengthsToRangesInstKind:
  case K::LengthsRangeFillInstKind:
  case K::EmbeddingInstKind:
  case K::EmbeddingBagInstKind:
  case K::EmbeddingBagByteRowwiseOffsetsInstKind:
    emitSparse(k, I);
    return true;
  case K::NonMaxSuppressionInstKind:
    emitNonMaxSuppression(k, llvm::cast<NonMaxSuppressionInst>(I));
    return true;
  case K::TFLiteDetectionPostProcessInstKind: {
    auto *T = llvm::cast<TFLiteDetectionPostProcessInst>(I);
    Value *boxes = T->getBoxes(), *scores = T->getScores();
    // The rank is tested before the third dimension of the scores is read. More classes than score
    // columns are refused, while fewer are allowed, which is why the column count and the class
    // count are passed separately.
    if (rankOf(scores) < 3 || T->getNumClasses() > scores->dims()[2]) {
      reportError("TFLiteDetectionPostProcess has more classes than its "
                  "scores have columns");
      return true;
    }
    // The four box scales are passed as reciprocals, so an XScale of 10 arrives as 0.1. They go in
    // the order X, Y, H, W, and as all are floats a swapped pair would compile without complaint.
    k.call("tflite_detection_post_process_f", {},
           {k.addr(boxes), k.addr(scores), k.addr(T->getAnchors()),
            k.addr(T->getDetectionBoxes()), k.addr(T->getDetectionClasses()),
            k.addr(T->getDetectionScores()), k.addr(T->getNumDetections()),
            k.addr(T->getScratch()),
            k.i32(rankOf(boxes) > 1 ? boxes->dims()[1] : 0),
            k.i32(rankOf(scores) > 2 ? scores->dims()[2] : 0),
            k.i32(T->getNumClasses()), k.i32(T->getMaxDetections()),
            k.i32(T->getMaxClassesPerDetection()),
            k.i32(T->getMaxDetectionsPerClass()), k.f32(T->getIouThreshold()),
            k.f32(T->getScoreThreshold()), k.f32(1.0f / T->getXScale()),
            k.f32(1.0f / T->getYScale()), k.f32(1.0f / T->getHScale()),
            k.f32(1.0f / T->getWScale()), k.i1(T->getRegularNMS())});
    return true;
  }
  // The window, the twiddle factors, the bit-reverse indices and the complex-to-real weights are
  // operands of the instruction, so their contents must be ready before this call runs. The two
  // scratch buffers come first in the argument list.
  case K::AudioSpectrogramInstKind: {
    auto *A = llvm::cast<AudioSpectrogramInst>(I);
    k.call("audio_spectrogram", {kindOf(A->getSpectrogram())},
           {k.addr(A->getWinOutScratch()), k.addr(A->getFftOutScratch()),
            k.addr(A->getSpectrogram()), k.addr(A->getInput()),
            k.addr(A->getWindow()), k.addr(A->getTwiddleFactors()),
            k.addr(A->getBitReverseIndices()),
            k.addr(A->getComplexToRealWeights()), k.dims(A->getSpectrogram()),
            k.dimT(countOf(A->getInput())), k.dimT(A->getWindowSize()),
            k.dimT(A->getWindowStride()), k.i1(A->getMagnitudeSquared())});
    return true;
  }
  // The mel weights, mel ranges and DCT matrix are also ready-made operands. As in the spectrogram
  // call, the scratch buffer precedes the result.
  case K::MFCCInstKind: {
    auto *M = llvm::cast<MFCCInst>(I);
    k.call("mfcc", {kindOf(M->getCoefficients())},
           {k.addr(M->getScratch()), k.addr(M->getCoefficients()),
            k.addr(M->getSpectrogram()), k.addr(M->getMelWeights()),
            k.addr(M->getMelRanges()), k.addr(M->getDctMat()),
            k.dims(M->getCoefficients()), k.dims(M->getSpectrogram()),
            k.dimT(M->getFilterBankCount())});
    return true;
  }
  case K::TraceEventInstKind: {
    auto *T = llvm::cast<TraceEventInst>(I);
    k.call("write_timestamp", {}, {k.addr(T->getData()), k.dimT(T->getIndex())});
    return true;
  }
  // ComputationInfo and Histogram are passed by address next to the input. Only the histogram's
  // dimensions go along, so the kernel is told nothing about the size of ComputationInfo.
  case K::QuantizationProfileInstKind: {
    auto *Q = llvm::cast<QuantizationProfileInst>(I);
    k.call("quantization_profile", {},
           {k.addr(Q->getInputTensor()), k.dimT(countOf(Q->getInputTensor())),
            k.addr(Q->getComputationInfo()), k.addr(Q->getHistogram()),
            k.dims(Q->getHistogram())});
    return true;
  }
  case K::InstrumentInstKind:
    emitInstrument(k, llvm::cast<InstrumentInst>(I), hasInstrumentation_);
    return true;
  case K::DebugPrintInstKind:
    emitDebugPrint(k, llvm::cast<DebugPrintInst>(I));
    return true;
  default:
    return false;
  }
}

} // namespace tarq
