// The conversion of ONNX nodes: the operator dispatch, the walk over a
// graph's nodes and the broadcasting hooks of the common loaders.

#include "ONNXModelLoaderSupport.h"

#include "tarq/Graph/VerifierHelper.h"

#include "glog/logging.h"
#include "llvm/ADT/StringMap.h"

#include <algorithm>

namespace tarq {

using namespace onnx_loader;

//===----------------------------------------------------------------------===//
// Operator dispatch and network loading
//===----------------------------------------------------------------------===//

std::string ONNXModelLoader::opErrMsg(const onnx::NodeProto &op,
                                      const std::string &errMsg) const {
  // The casts make both version arguments match %d whatever width the members have, since a
  // variadic call converts nothing by itself. For a node named conv1 with opset 9, IR version 4
  // and the message "bad", the text is " [Operator-'conv1', opset_version-9, ir_version-4] : bad
  // ", with a blank at each end.
  return strFormat(" [Operator-'%s', opset_version-%d, ir_version-%d] : %s ",
                   loadOperatorName(op).c_str(), int32_t(opsetVersion_),
                   int32_t(irVersion_), errMsg.c_str());
}

// From opset 7 on the answer is true and the attribute is not looked at. Before that, broadcasting
// has to be asked for: at opset 6, broadcast=1 gives true, while broadcast=0 or a missing
// attribute gives false. An attribute that cannot be read as an integer is an error, not false.
Expected<bool> ONNXModelLoader::getBroadcast(const ArgumentMap &dict) {
  if (opsetVersion_ >= 7) {
    return true;
  }
  const onnx::AttributeProto *arg = findAttribute(dict, "broadcast");
  if (!arg) {
    return false;
  }
  int32_t broadcast;
  ASSIGN_VALUE_OR_RETURN_ERR(broadcast, loadIntValue(arg));
  return broadcast == 1;
}

// Broadcasting in both directions depends on the opset as well as on the operator: "Add" gives
// false at opset 6 and true at opset 7. The names are compared exactly, including case, so a new
// operator that broadcasts this way has to be added to the list.
bool ONNXModelLoader::hasMultidirectionalBroadcast(
    const llvm::StringRef typeName) {
  if (opsetVersion_ < 7) {
    return false;
  }
  return typeName == "Add" || typeName == "Sub" || typeName == "Mul" ||
         typeName == "Div" || typeName == "Max" || typeName == "Min" ||
         typeName == "Pow" || typeName == "Sum" || typeName == "Xor" ||
         typeName == "Or" || typeName == "Less" || typeName == "Mean" ||
         typeName == "Equal" || typeName == "Greater" ||
         // Operators that came with multidirectional broadcasting.
         typeName == "LessOrEqual" || typeName == "GreaterOrEqual" ||
         typeName == "Mod";
}

// Binds the values to the graph's inputs by position: values[0] goes to the name of input 0, and
// so on. A name that is already bound is rebound to the new value.
Error ONNXModelLoader::assignGraphInputs(const onnx::GraphProto &graph,
                                         llvm::ArrayRef<NodeValue> values) {
  // The counts are compared before anything is bound, so a mismatch leaves namedValues_ as it was,
  // and graph.input(i) below stays within range.
  RETURN_ERR_IF_NOT(size_t(graph.input_size()) == values.size(),
                    "Input size mismatch.", ErrorValue::ErrorCode::UNKNOWN);
  for (size_t i = 0, e = values.size(); i < e; ++i) {
    namedValues_[graph.input(int(i)).name()] = values[i];
  }
  return Error::success();
}

Expected<bool>
ONNXModelLoader::isQuantizedWithOutParams(const onnx::NodeProto &op,
                                          const ArgumentMap &dict) {
  // input(0) may only be read if the node has an input, so a malformed node is refused here with
  // an error.
  RETURN_ERR_IF_NOT(op.input_size() > 0,
                    opErrMsg(op, "The operator has no inputs."),
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNodeValueByName(op.input(0)));
  // All three conditions must hold. A quantized input with out_scale but no out_offset gives
  // false, and the node then goes to the ordinary loader.
  return isQuantizedElemKind(in.getElementType()) && dict.count("out_scale") &&
         dict.count("out_offset");
}

// Maps an operator's type name to the function that loads it. The handlers capture nothing and
// receive the loader as an argument, so one table serves every loader instance. Most rows come
// from the macro, which gives each handler the same signature; the casts to void silence warnings
// in rows that do not use T or A.
const llvm::StringMap<ONNXModelLoader::OperatorHandler> &
ONNXModelLoader::operatorTable() {
  using Self = ONNXModelLoader;
  // A row passes the loader what it takes of the type name T and the
  // argument map A.
#define TARQ_ONNX_OP(NAME, CALL)                                               \
  {                                                                            \
    NAME,                                                                      \
        [](Self &L, llvm::StringRef T, const onnx::NodeProto &op,              \
           ArgumentMap &A) -> Error {                                          \
          (void)T;                                                             \
          (void)A;                                                             \
          return L.CALL;                                                       \
        }                                                                      \
  }
  // Conv and the pools of quantized data that state their output's
  // parameters have loaders of their own.
  const OperatorHandler loadAnyPool = [](Self &L, llvm::StringRef T,
                                         const onnx::NodeProto &op,
                                         ArgumentMap &A) -> Error {
    // ASSIGN_VALUE_OR_RETURN_ERR returns from the enclosing function, which here is the lambda. A
    // failed check thus becomes the handler's own Error, and no pool is loaded.
    bool quantized;
    ASSIGN_VALUE_OR_RETURN_ERR(quantized, L.isQuantizedWithOutParams(op, A));
    // Both pool names share this handler, so T is passed on to tell the loaders which one the node
    // has.
    return quantized ? L.loadTensorwiseQuantizedPool(op, A, T)
                     : L.loadPool(op, A, T);
  };
  // Built on the first call and kept for the rest of the program, so the reference returned below
  // stays valid and later lookups do not rebuild the map.
  static const llvm::StringMap<OperatorHandler> table = {
      // Neural-network operators.
      {"Conv",
       [](Self &L, llvm::StringRef, const onnx::NodeProto &op,
          ArgumentMap &A) -> Error {
         // Conv makes the same choice as the pools, but its loaders take no type name, so it
         // cannot reuse loadAnyPool.
         bool quantized;
         ASSIGN_VALUE_OR_RETURN_ERR(quantized,
                                    L.isQuantizedWithOutParams(op, A));
         return quantized ? L.loadTensorwiseQuantizedConvolution(op, A)
                          : L.loadConv(op, A);
       }},
      {"MaxPool", loadAnyPool},
      {"AveragePool", loadAnyPool},
      TARQ_ONNX_OP("GlobalAveragePool", loadGlobalAveragePool(op, A)),
      TARQ_ONNX_OP("BatchNormalization", loadBatchNormalization(op, A)),
      TARQ_ONNX_OP("InstanceNormalization", loadInstanceNormalization(op, A)),
      TARQ_ONNX_OP("LayerNormalization", loadLayerNormalization(op, A)),
      TARQ_ONNX_OP("FCTransposed", loadFCTransposed(op, A)),
      TARQ_ONNX_OP("Gemm", loadGemm(op, A)),
      TARQ_ONNX_OP("MatMul", loadMatMul(op, A)),
      TARQ_ONNX_OP("ChannelwiseQuantizedConvolution",
                   loadChannelwiseQuantizedConvolution(op, A)),
      TARQ_ONNX_OP("ConvTranspose", loadConvTranspose(op, A)),
      TARQ_ONNX_OP("Upsample", loadUpsample(op, A)),
      TARQ_ONNX_OP("Resize", loadResize(op, A)),
      // Tensor operators.
      TARQ_ONNX_OP("Constant", loadConstant(op, A)),
      TARQ_ONNX_OP("ConstantOfShape",
                   loadConstantOfShape(op, A, /* isSplat */ false)),
      TARQ_ONNX_OP("Splat", loadSplat(op, A)),
      TARQ_ONNX_OP("Squeeze", loadSqueeze(op, A)),
      TARQ_ONNX_OP("Unsqueeze", loadUnsqueeze(op, A)),
      TARQ_ONNX_OP("Concat", loadConcat(op, A)),
      TARQ_ONNX_OP("Softmax", loadSoftmax(op, A)),
      TARQ_ONNX_OP("LogSoftmax", loadLogSoftmax(op, A)),
      TARQ_ONNX_OP("ArgMin", loadArgMinMax(op, A, /* isMin */ true)),
      TARQ_ONNX_OP("ArgMax", loadArgMinMax(op, A, /* isMin */ false)),
      TARQ_ONNX_OP("ReduceL2", loadReduceL2(op, A)),
      TARQ_ONNX_OP("CumSum", loadCumSum(op, A)),
      TARQ_ONNX_OP("GatherElements", loadGatherElements(op, A)),
      TARQ_ONNX_OP("TopK", loadTopK(op, A)),
      // Shape operators.
      TARQ_ONNX_OP("Range", loadRange(op, A)),
      TARQ_ONNX_OP("Slice", loadSlice(op, A)),
      TARQ_ONNX_OP("InsertTensor", loadInsertTensor(op, A)),
      TARQ_ONNX_OP("Flip", loadFlip(op, A)),
      TARQ_ONNX_OP("Pad", loadPad(op, A)),
      TARQ_ONNX_OP("Tile", loadTile(op, A)),
      TARQ_ONNX_OP("Expand", loadExpand(op, A)),
      TARQ_ONNX_OP("DepthToSpace", loadDepthToSpace(op, A)),
      TARQ_ONNX_OP("SpaceToDepth", loadSpaceToDepth(op, A)),
      TARQ_ONNX_OP("NonZero", loadNonZero(op, A)),
      TARQ_ONNX_OP("Transpose", loadTranspose(op, A, "perm")),
      TARQ_ONNX_OP("ReduceSumSquare", loadReduceOp(T, op, A)),
      // Elementwise operators.
      TARQ_ONNX_OP("Sin", loadTrigonometricOps(T, op, A)),
      TARQ_ONNX_OP("Cos", loadTrigonometricOps(T, op, A)),
      TARQ_ONNX_OP("PRelu", loadPRelu(op, A)),
      TARQ_ONNX_OP("Erf", loadErf(op, A)),
      TARQ_ONNX_OP("Asin", loadAsin(op, A)),
      TARQ_ONNX_OP("Acos", loadAcos(op, A)),
      TARQ_ONNX_OP("Atan", loadAtan(op, A)),
      TARQ_ONNX_OP("Sign", loadSign(op, A)),
      TARQ_ONNX_OP("Round", loadRound(op, A)),
      TARQ_ONNX_OP("IsNaN", loadIsNaN(op, A)),
      TARQ_ONNX_OP("HardSwish", loadHardSwish(op, A)),
      TARQ_ONNX_OP("Softplus", loadSoftplus(op, A)),
      TARQ_ONNX_OP("HardSigmoid", loadHardSigmoid(op, A)),
      TARQ_ONNX_OP("LeakyRelu", loadLeakyRelu(op, A)),
      TARQ_ONNX_OP("Clip", loadClip(op, A)),
      TARQ_ONNX_OP("Equal", loadCmpEQ(op, A)),
      TARQ_ONNX_OP("CmpLTE", loadCmpLTE(op, A)),
      TARQ_ONNX_OP("LessOrEqual", loadCmpLTE(op, A)),
      TARQ_ONNX_OP("Greater", loadGreater(op, A)),
      TARQ_ONNX_OP("GreaterOrEqual", loadGreaterOrEqual(op, A)),
      TARQ_ONNX_OP("Mod", loadMod(op, A)),
      TARQ_ONNX_OP("Mean", loadMean(op, A)),
      TARQ_ONNX_OP("Select", loadSelect(op, A)),
      TARQ_ONNX_OP("Where", loadWhere(op, A)),
      // Quantization and conversion operators.
      TARQ_ONNX_OP("Quantize", loadQuantize(op, A)),
      TARQ_ONNX_OP("QuantizeLinear", loadQuantizeLinear(op, A)),
      TARQ_ONNX_OP("Dequantize", loadDequantize(op, A)),
      TARQ_ONNX_OP("DequantizeLinear", loadDequantize(op, A)),
      TARQ_ONNX_OP("RescaleQuantized", loadRescaleQuantized(op, A)),
      TARQ_ONNX_OP("Cast", loadCast(op, A)),
      TARQ_ONNX_OP("ConvertTo", loadConvertTo(op, A)),
      // Operators named after the system's own node kinds.
      TARQ_ONNX_OP("RowwiseQuantizedSparseLengthsWeightedSum",
                   loadRowwiseQuantizedSparseLengthsWeightedSum(op, A)),
      TARQ_ONNX_OP("FusedRowwiseQuantizedSparseLengthsWeightedSum",
                   loadFusedRowwiseQuantizedSparseLengthsWeightedSum(op, A)),
      TARQ_ONNX_OP("FusedRowwiseQuantizedSparseLengthsSum",
                   loadFusedRowwiseQuantizedSparseLengthsSum(op, A)),
      TARQ_ONNX_OP("FullyConnected", loadFullyConnected(op, A)),
      TARQ_ONNX_OP("RowwiseQuantizedFullyConnected",
                   loadRowwiseQuantizedFullyConnected(op, A)),
      TARQ_ONNX_OP("Regression", loadRegression(op, A)),
      TARQ_ONNX_OP("BatchedAdd", loadBatchedAdd(op, A)),
      TARQ_ONNX_OP("ScatterAssign", loadScatterAssign(op, A)),
      TARQ_ONNX_OP("ScatterND", loadScatterAssign(op, A)),
      TARQ_ONNX_OP("ScatterData", loadScatterData(op, A)),
      TARQ_ONNX_OP("IntLookupTable", loadIntLookupTable(op, A)),
      TARQ_ONNX_OP("LengthsRangeFill", loadLengthsRangeFill(op, A)),
      TARQ_ONNX_OP("Modulo", loadModulo(op, A)),
      TARQ_ONNX_OP("ChannelShuffle", loadChannelShuffle(op, A)),
      // Recurrent and control-flow operators.
      TARQ_ONNX_OP("RNN", loadRNN(op, A)),
      TARQ_ONNX_OP("GRU", loadGRU(op, A)),
      TARQ_ONNX_OP("LSTM", loadLSTM(op, A)),
      TARQ_ONNX_OP("Loop", loadLoop(op, A)),
      TARQ_ONNX_OP("If", loadIf(op, A)),
      // Detection and audio operators.
      TARQ_ONNX_OP("NonMaxSuppression",
                   loadNonMaxSuppression(op, A, /* isV4 */ false)),
      TARQ_ONNX_OP("NonMaxSuppressionV4",
                   loadNonMaxSuppression(op, A, /* isV4 */ true)),
      TARQ_ONNX_OP("RoiAlign", loadROIAlign(op, A)),
      TARQ_ONNX_OP("AdaptiveAvgPool", loadAdaptiveAvgPool(op, A)),
      TARQ_ONNX_OP("AudioSpectrogram", loadAudioSpectrogram(op, A)),
      TARQ_ONNX_OP("MFCC", loadMFCC(op, A)),
  };
#undef TARQ_ONNX_OP
  return table;
}

// Lists the names of the common loaders together with those of the table, the same two sources
// that loadOperator falls back on in turn.
std::vector<std::string> ONNXModelLoader::operatorTypes() {
  std::vector<std::string> names = commonOperatorTypes();
  for (const auto &entry : operatorTable()) {
    names.push_back(entry.getKey().str());
  }
  // A StringMap iterates in hash order, so sorting is what gives callers a stable list. Sorting
  // does not merge equal names.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

/// Whether an operator carries the type attributes of the custom-operator
/// encoding, which every node with an operand or a result has.
bool hasCustomOperatorRecord(const ONNXModelLoader::ArgumentMap &dict) {
  // Index 0 is enough on either side: a node without inputs is recognized by its first result, and
  // a node without results by its first input.
  return dict.count(getTypeAttrID(0, elemKindSignifier, /* isInput */ false)) ||
         dict.count(getTypeAttrID(0, elemKindSignifier, /* isInput */ true));
}

} // namespace

// Builds the attribute map and hands it on by reference. The map lives only for this call, so a
// loader must not keep pointers to its entries.
Error ONNXModelLoader::loadOperator(const onnx::NodeProto &op) {
  ArgumentMap dict = loadArgumentMap(op);
  return loadOperator(op, dict);
}

// Tries the readers in a fixed order: the custom-operator encoding, the record in the system's own
// domain, the common loaders, and last the operator table. The first that accepts the node ends
// the search, so changing the order changes which reader handles a name known to several.
Error ONNXModelLoader::loadOperator(const onnx::NodeProto &op,
                                    ArgumentMap &dict) {
  const std::string &typeName = op.op_type();
  // Opset 1's "consumed_inputs" only told which inputs a backend may
  // overwrite in place; it never changes a result.
  (void)dict.count("consumed_inputs");
  // A node's name is optional in ONNX, so only a name that is present is registered.
  if (!op.name().empty()) {
    module_.registerOriginalName(op.name());
  }

  // Models of the writer's standard-operator mode carry the system's own
  // kinds that ONNX lacks in the same encoding.
  if (useTarqCustomOps_ || llvm::StringRef(typeName).startswith("Tarq_")) {
    Node *N;
    ASSIGN_VALUE_OR_RETURN_ERR(N, tryLoadTarqCustomOp(typeName, op, dict));
    // The attempt has three outcomes: an error was already returned above, a node means the
    // operator is done, and null means that this reader does not handle it, so the search goes on.
    if (N) {
      // Without a map to fill, the per-node options are skipped and the node alone is the result.
      if (!perNodeOpts_) {
        return Error::success();
      }
      for (const auto &entry : dict) {
        llvm::StringRef attrName(entry.first);
        // Splits at the first underscore only, so the rest of the key may contain more of them: a
        // key of the form signifier_A_b gives the option name A_b.
        auto parts = attrName.split('_');
        if (parts.first != runtime::nodeOptSignifier) {
          continue;
        }
        // A key may hold no strings: the writer writes such keys too.
        const onnx::AttributeProto *arg = entry.second;
        // Indexing creates the entry when it is missing, so an option without strings is still
        // recorded, with an empty list. The options are grouped by the function that owns the
        // node, then by the node.
        auto &opts = (*perNodeOpts_)[N->getParent()][N][parts.second];
        opts.insert(opts.end(), arg->strings().begin(), arg->strings().end());
      }
      return Error::success();
    }
  }
  // Standard-operator mode writes the system's kinds that ONNX lacks in
  // its domain under the kind's name, with the record of the encoding: the
  // record rebuilds the very node. Models without it keep their readers.
  if (op.domain() == tarqCustomOpDomain && hasCustomOperatorRecord(dict)) {
    // The domain already marks the kind as the system's own, so the node carries the bare name,
    // and the prefix is put back for the reader: a type Foo is looked up as Tarq_Foo. Null again
    // means that the search goes on.
    Node *N;
    ASSIGN_VALUE_OR_RETURN_ERR(
        N, tryLoadTarqCustomOp(std::string("Tarq_") + typeName, op, dict));
    if (N) {
      return Error::success();
    }
  }
  if (useTarqCustomOps_) {
    // These records make no node, so they count as loaded. loadNetwork passes over them itself;
    // this covers calls that reach loadOperator another way.
    if (typeName == constFoldSubgraphNodeName ||
        typeName == staticPHDummyNodeName) {
      return Error::success();
    }
    // In custom-operator mode only Identity may go on to the readers below. Any other type that
    // the custom reader did not accept is refused here, even if a common loader or the table knows
    // its name.
    if (typeName != "Identity") {
      Error err = MAKE_ERR("Failed to load operator " + typeName + " .",
                           ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR);
      err.appendToReturnStack(__FILE__, __LINE__,
                              "in the node " + loadOperatorName(op));
      return err;
    }
  }

  bool loaded;
  // The common loaders come before the table, so a name that both know is handled by the common
  // one. False means not recognized, whereas a recognized operator that cannot be loaded returns
  // its error here.
  ASSIGN_VALUE_OR_RETURN_ERR(loaded, tryLoadCommonOperator(typeName, op, dict));
  if (loaded) {
    return Error::success();
  }
  const auto &table = operatorTable();
  auto it = table.find(typeName);
  if (it == table.end()) {
    return MAKE_ERR("Failed to load operator " + typeName + " .",
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR);
  }
  // The typeName argument reaches the handler as T, which lets one loader serve several rows, as
  // loadTrigonometricOps does for Sin and Cos.
  return it->second(*this, typeName, op, dict);
}

// Loads the nodes in the order in which they are stored. ONNX requires that order to be
// topological, so the inputs of a node are bound before the node is reached. The first error ends
// the walk, and nodes already created stay in the function.
Error ONNXModelLoader::loadNetwork(onnx::GraphProto &net,
                                   bool isConstFoldSubgraph) {
  for (const auto &op : net.node()) {
    // Records of the writer, read with the initializers and the inputs.
    if (op.op_type() == staticPHDummyNodeName ||
        op.op_type() == constFoldSubgraphNodeName) {
      continue;
    }
    // In a partitioned model each node names the function it belongs to. A constant-folding
    // subgraph is exempt and stays in the function that is already set.
    if (!partitionFunctions_.empty() && !isConstFoldSubgraph &&
        op.op_type() != constFoldSubgraphNodeName) {
      const onnx::AttributeProto *partitionArg = nullptr;
      // The attribute map is not built until loadOperator runs, so the name is searched for
      // directly.
      for (const auto &arg : op.attribute()) {
        if (arg.name() == "partitionName") {
          partitionArg = &arg;
          break;
        }
      }
      RETURN_ERR_IF_NOT(partitionArg,
                        "partitionName not found for " + op.name(),
                        ErrorValue::ErrorCode::UNKNOWN);
      std::string partition;
      ASSIGN_VALUE_OR_RETURN_ERR(partition, loadStringValue(partitionArg));
      auto it = partitionFunctions_.find(partition);
      RETURN_ERR_IF_NOT(it != partitionFunctions_.end(),
                        "Did not find partition with name " + partition,
                        ErrorValue::ErrorCode::UNKNOWN);
      // The switch has to come before folding, loading and the choice of last below, because they
      // all work on the current function_. It stays in force after the node, and after the walk
      // function_ is the partition of the last node that named one.
      function_ = it->second;
    }
    RETURN_ERR_IF_NOT(function_, "Internal Tarq error; Graph was not valid.",
                      ErrorValue::ErrorCode::UNKNOWN);

    if (constantFoldLoaderOps_) {
      // A failed fold is not fatal: its error is taken and logged, the reason is noted, and the
      // node is loaded as usual. Only a result of true skips loading; false also falls through to
      // loadOperator.
      auto folded = foldOperator(op);
      if (!folded) {
        std::unique_ptr<ErrorValue> why = takeErrorValue(folded.takeError());
        VLOG(1) << "Issue while trying to ConstantFold "
                << loadOperatorName(op) << ": " << why->getMessage();
        noteNotFolded(op, &why->getMessage());
      } else if (*folded) {
        continue;
      } else {
        noteNotFolded(op);
      }
    } else if (!isConstFoldSubgraph) {
      // A recorded subgraph is folded whole; elsewhere folding was turned
      // off, which is the cause to name.
      noteNotFolded(op);
    }
    // Has to be read before loadOperator runs: it marks the end of the old nodes, so that
    // verifyLoadedNodes can tell which ones this operator added. Null stands for a function that
    // had no nodes yet.
    const Node *last =
        function_->getNodes().empty() ? nullptr : &function_->getNodes().back();
    if (Error err = loadOperator(op)) {
      // The loaders of single operators do not always say which node
      // they refuse: the error's trace does.
      err.appendToReturnStack(__FILE__, __LINE__,
                              "while loading the node " +
                                  loadOperatorName(op) + " of type " +
                                  op.op_type());
      return err;
    }
    // Checking after each operator lets the error name the ONNX node at fault, which a check of
    // the finished function could not do as directly.
    RETURN_IF_ERR(verifyLoadedNodes(op, last));
  }
  return Error::success();
}

// Checks the nodes that follow last in the function's list, which relies on new nodes being
// appended. If the list held A and B before the operator and holds A, B, C and D after it, last is
// B, and C and D are checked. An operator that added no node passes.
Error ONNXModelLoader::verifyLoadedNodes(const onnx::NodeProto &op,
                                         const Node *last) {
  const NodesList &nodes = function_->getNodes();
  auto it = last ? std::next(NodesList::const_iterator(last)) : nodes.begin();
  for (; it != nodes.end(); ++it) {
    const Node &N = *it;
    // An empty tensor ends the function's verification before any rule.
    auto empty = [](llvm::ArrayRef<dim_t> dims) {
      // One zero extent is enough to leave a tensor without elements: 3 x 0 x 5 is empty. A scalar
      // has no dims, so it does not count as empty.
      return std::find(dims.begin(), dims.end(), 0u) != dims.end();
    };
    bool complete = true;
    for (unsigned i = 0, e = N.getNumInputs(); i < e; ++i) {
      NodeValue in = N.getNthInput(i);
      // An unconnected input is only remembered here, so the remaining inputs and the results are
      // still checked. The condition below tests the node first, because dims() may only be asked
      // of a connected input.
      complete &= in.getNode() != nullptr;
      RETURN_ERR_IF_NOT(
          !in.getNode() || !empty(in.dims()),
          ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
          opErrMsg(op, strFormat("The node %s (%s) reads the tensor %s of no "
                                 "elements; tensors without elements are not "
                                 "supported.",
                                 N.getName().str().c_str(), N.getKindName(),
                                 in.getType()->toString().c_str())));
    }
    for (unsigned r = 0, e = N.getNumResults(); r < e; ++r) {
      RETURN_ERR_IF_NOT(
          !empty(N.dims(r)), ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
          opErrMsg(op, strFormat("The node %s (%s) makes the tensor %s of no "
                                 "elements; tensors without elements are not "
                                 "supported.",
                                 N.getName().str().c_str(), N.getKindName(),
                                 N.getType(r)->toString().c_str())));
    }
    // The function's verification reports a node without an input.
    if (!complete) {
      // The skip comes after both checks for empty tensors, so a node with a missing input is
      // still refused if one of its other tensors is empty.
      continue;
    }
    VerifyFailures failures(3);
    // The failures are collected rather than only logged, so that the text of the broken rules can
    // go into the returned error.
    bool valid = N.verifyInParent(nullptr, &failures);
    if (!valid) {
      std::string why;
      for (const std::string &line : failures.lines) {
        // The separator goes before every line but the first, so two failures read "a; b".
        why += (why.empty() ? "" : "; ") + line;
      }
      // If verification failed without leaving any text, the node's debug description takes its
      // place, so the message still says which node was refused.
      return MAKE_ERR(ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR,
                      opErrMsg(op, "The operator makes a node that fails "
                                   "verification: " +
                                       (why.empty() ? N.getDebugDesc() : why)));
    }
  }
  return Error::success();
}

} // namespace tarq
