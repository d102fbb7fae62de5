// The frame of the ONNX writer: construction, model set-up and output, the
// walk over a function, graph inputs, outputs, initializers and tensors, and
// the metadata of partitioned networks. The node writers live beside it.

#include "tarq/Exporter/ONNXModelWriter.h"

#include "ONNXWriterSupport.h"

#include "tarq/Importer/ProtobufLoader.h"
#include "tarq/Quantization/Base/Base.h"
#include "tarq/Support/ZipUtils.h"

#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/text_format.h"

#include "llvm/ADT/ScopeExit.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/Support/Casting.h"
#include "llvm/Support/raw_ostream.h"

#include <glog/logging.h>

#include <algorithm>
#include <charconv>
#include <queue>
#include <sstream>

namespace tarq {

using ErrorCode = ErrorValue::ErrorCode;

//===----------------------------------------------------------------------===//
// Doc-string items and types
//===----------------------------------------------------------------------===//

bool hasPaddedStrides(const Type &ty) {
  auto dims = ty.dims();
  auto strides = ty.strides();
  for (size_t i = dims.size(); i-- > 1;) {
    if (dim_t(strides[i] * dims[i]) != strides[i - 1]) {
      return true;
    }
  }
  return false;
}

namespace {

std::string stridesText(const Type &ty) {
  std::string text;
  for (dim_t s : ty.strides()) {
    if (!text.empty()) {
      text += ",";
    }
    text += strFormat("%u", unsigned(s));
  }
  return text;
}

/// The shortest decimal text that reads back as \p scale, bit for bit: a
/// fixed number of decimals would lose the bits of small scales, or all of
/// them.
std::string scaleText(float scale) {
  char text[32];
  const std::to_chars_result written =
      std::to_chars(text, text + sizeof(text), scale);
  CHECK(written.ec == std::errc()) << "scaleText: no room for a float";
  return std::string(text, written.ptr);
}

/// The type of a quantized value outside custom-operator mode, where the
/// ONNX data type alone loses the kind's scale and offset: the compact
/// form "kind:scale:offset".
std::string compactQuantTypeText(const Type &ty) {
  return strFormat("%s:%s:%d", ty.getElementName().str().c_str(),
                   scaleText(ty.getScale()).c_str(), ty.getOffset());
}

template <typename MessageT>
void addAttrToDocString(MessageT *msg, const std::string &key,
                        llvm::StringRef value) {
  *msg->mutable_doc_string() += "$" + key + ":" + value.str();
}

} // namespace

int32_t ONNXModelWriter::convertType(const Type &ty) {
  return onnxDataTypeOfElemKind(ty.getElementType());
}

void ONNXModelWriter::writeTensor(const Tensor &T, onnx::TensorProto *out,
                                  bool useTarqCustomOps, bool includeData) {
  const Type &ty = T.getType();
  out->set_data_type(convertType(ty));
  for (dim_t d : ty.dims()) {
    out->add_dims(int64_t(d));
  }
  if (includeData) {
    // A tensor without elements has no bytes; a padded one brings its
    // padding along.
    out->set_raw_data(T.getUnsafePtr(), ty.size() ? ty.getSizeInBytes() : 0);
  }
  if (useTarqCustomOps) {
    addAttrToDocString(out, elemKindSignifier, ty.getElementName());
    if (hasPaddedStrides(ty)) {
      addAttrToDocString(out, stridesSignifier, stridesText(ty));
    }
  }
  if (ty.isQuantizedType()) {
    if (useTarqCustomOps) {
      addAttrToDocString(out, qScaleSignifier, scaleText(ty.getScale()));
      addAttrToDocString(out, qOffsetSignifier,
                         strFormat("%d", ty.getOffset()));
    } else {
      out->set_doc_string(compactQuantTypeText(ty));
    }
  } else if (!useTarqCustomOps && ty.getElementType() == ElemKind::UInt8ITy) {
    // UINT8 values without a type text read back as ui8.
    out->set_doc_string(ty.getElementName().str());
  }
}

//===----------------------------------------------------------------------===//
// Construction
//===----------------------------------------------------------------------===//

ONNXModelWriter::ONNXModelWriter(
    const std::string &outputPath, Function &F, uint64_t irVersion,
    uint64_t opsetVersion, Error *errPtr, bool textMode, bool zipMode,
    bool useTarqCustomOps, bool includeConstantData,
    const llvm::StringMap<std::string> &extraMetadataProps,
    const ConstantFoldingRecordMap &constFoldRecord,
    const BackendSpecificNodeInfo &backendSpecificNodeInfo,
    std::string *outputStringPtr)
    : CommonOperatorWriter(outputPath, &F, errPtr, outputStringPtr == nullptr),
      irVersion_(irVersion), opsetVersion_(opsetVersion), zipMode_(zipMode),
      textMode_(textMode), includeConstantData_(includeConstantData),
      extraMetadataProps_(extraMetadataProps),
      useTarqCustomOps_(useTarqCustomOps), dagMode_(false),
      constFoldRecord_(constFoldRecord),
      backendSpecificNodeInfo_(backendSpecificNodeInfo),
      outputPath_(outputStringPtr ? "" : outputPath),
      outputStringPtr_(outputStringPtr) {
  runStep(errPtr, [&]() -> Error {
    RETURN_IF_ERR(checkZipOutput());
    if (!useTarqCustomOps_) {
      RETURN_IF_ERR(chooseStandardOpset(F));
    }
    setupNewProto();
    writeQuantizedRounding(F);
    RETURN_IF_ERR(writeFunction());
    return finalizeAndWriteProto(F.getName());
  });
}

namespace {

/// The DAG's nodes, each after all of its children, without the root.
std::vector<const runtime::DAGNode *>
collectNodesPostOrder(const runtime::DAGNode *root) {
  std::vector<const runtime::DAGNode *> order;
  std::unordered_set<const runtime::DAGNode *> visited;
  // An explicit stack: deep partition chains must not exhaust the call
  // stack. Each entry is a node and the index of its next child.
  std::vector<std::pair<const runtime::DAGNode *, size_t>> stack;
  visited.insert(root);
  stack.emplace_back(root, 0);
  while (!stack.empty()) {
    auto &top = stack.back();
    if (top.second < top.first->children.size()) {
      const runtime::DAGNode *child = top.first->children[top.second++];
      if (visited.insert(child).second) {
        stack.emplace_back(child, 0);
      }
      continue;
    }
    order.push_back(top.first);
    stack.pop_back();
  }
  order.pop_back();
  return order;
}

} // namespace

ONNXModelWriter::ONNXModelWriter(
    const std::string &outputPath, runtime::DAGListTy &dagList,
    uint64_t irVersion, uint64_t opsetVersion, Error *errPtr, bool textMode,
    bool zipMode, bool includeConstantData,
    const llvm::StringMap<std::string> &extraMetadataProps,
    const ConstantFoldingRecordMap &constFoldRecord,
    const BackendSpecificNodeInfo &backendSpecificNodeInfo,
    const LoadedPlaceholderNames *loadedPHNames,
    const std::map<std::string, Type> *staticPlaceholderTypes,
    std::string *outputStringPtr)
    : CommonOperatorWriter(outputPath, nullptr, errPtr,
                           outputStringPtr == nullptr),
      irVersion_(irVersion), opsetVersion_(opsetVersion), zipMode_(zipMode),
      textMode_(textMode), includeConstantData_(includeConstantData),
      extraMetadataProps_(extraMetadataProps), useTarqCustomOps_(true),
      dagMode_(true), constFoldRecord_(constFoldRecord),
      backendSpecificNodeInfo_(backendSpecificNodeInfo),
      outputPath_(outputStringPtr ? "" : outputPath),
      loadedPHNames_(loadedPHNames),
      staticPlaceholderTypes_(staticPlaceholderTypes),
      outputStringPtr_(outputStringPtr) {
  runStep(errPtr, [&]() -> Error {
    RETURN_IF_ERR(checkZipOutput());
    setupNewProto();
    RETURN_ERR_IF_NOT(dagList.size() == 1, "Expect only one DAG.");
    const runtime::DAG &dag = dagList.front();
    RETURN_ERR_IF_NOT(dag.root && dag.root->module,
                      "The DAG has no root with a module.");
    Module &M = *dag.root->module;
    std::vector<const runtime::DAGNode *> nodes =
        collectNodesPostOrder(dag.root.get());
    for (const runtime::DAGNode *node : nodes) {
      if (Function *PF = M.getFunction(node->name)) {
        dagFunctions_.insert(PF);
      }
    }
    // The partitions of one function share its rounding.
    if (!dagFunctions_.empty()) {
      writeQuantizedRounding(**dagFunctions_.begin());
    }
    RETURN_IF_ERR(writePartitionAndMetadataProps(M, nodes));
    return finalizeAndWriteProto(dag.root->name);
  });
}

ONNXModelWriter::~ONNXModelWriter() = default;

void ONNXModelWriter::setupNewProto() {
  model_.set_ir_version(int64_t(irVersion_));
  model_.set_producer_name(useTarqCustomOps_ ? tarqONNXWriterProducerName
                                             : "ONNXModelWriter");
  model_.add_opset_import()->set_version(int64_t(opsetVersion_));
  rootGraph_ = model_.mutable_graph();
  rootGraph_->set_name("tarq");
  currentGraph_ = rootGraph_;
  for (const auto &entry : extraMetadataProps_) {
    addMetadataProp(entry.getKey().str(), entry.getValue());
  }
}

//===----------------------------------------------------------------------===//
// Final order and output
//===----------------------------------------------------------------------===//

namespace {

/// Orders the nodes of \p graph so that every node follows the producers of
/// its inputs, keeping the present order wherever it already does: a node
/// waits only for the names that some node of the graph produces.
void sortTopologically(onnx::GraphProto &graph) {
  const int n = graph.node_size();
  llvm::StringMap<int> producer;
  for (int i = 0; i < n; ++i) {
    for (const std::string &out : graph.node(i).output()) {
      if (!out.empty()) {
        producer.try_emplace(out, i);
      }
    }
  }
  std::vector<std::vector<int>> consumers(n);
  std::vector<int> pending(n, 0);
  for (int i = 0; i < n; ++i) {
    for (const std::string &in : graph.node(i).input()) {
      auto it = producer.find(in);
      if (it != producer.end() && it->second != i) {
        consumers[it->second].push_back(i);
        ++pending[i];
      }
    }
  }
  std::priority_queue<int, std::vector<int>, std::greater<int>> ready;
  for (int i = 0; i < n; ++i) {
    if (!pending[i]) {
      ready.push(i);
    }
  }
  std::vector<int> order;
  order.reserve(n);
  while (!ready.empty()) {
    int i = ready.top();
    ready.pop();
    order.push_back(i);
    for (int c : consumers[i]) {
      if (--pending[c] == 0) {
        ready.push(c);
      }
    }
  }
  // Nodes on a cycle, which no graph of ours has, keep their place at the
  // end rather than vanish.
  for (int i = 0; i < n; ++i) {
    if (pending[i]) {
      order.push_back(i);
    }
  }
  google::protobuf::RepeatedPtrField<onnx::NodeProto> sorted;
  for (int i : order) {
    sorted.Add()->Swap(graph.mutable_node(i));
  }
  graph.mutable_node()->Swap(&sorted);
}

/// Renames each node of \p graph whose name an earlier node has, so that
/// every name is its node's own (runtimes refuse two nodes of one name): a
/// writer's helper node may meet a node of the function that has its name.
void uniquifyNodeNames(onnx::GraphProto &graph) {
  llvm::StringSet<> taken;
  for (const auto &node : graph.node()) {
    taken.insert(node.name());
  }
  llvm::StringSet<> seen;
  for (auto &node : *graph.mutable_node()) {
    if (node.name().empty() || seen.insert(node.name()).second) {
      continue;
    }
    std::string name;
    for (unsigned i = 1;; ++i) {
      name = node.name() + "__" + std::to_string(i);
      if (!taken.count(name)) {
        break;
      }
    }
    taken.insert(name);
    seen.insert(name);
    node.set_name(name);
  }
}

} // namespace

Error ONNXModelWriter::emitBufferedIO() {
  const size_t buffered = bufferedInputs_.size() + bufferedOutputs_.size();
  const bool mismatch = buffered != loadedPHNames_->size();
  if (mismatch) {
    LOG(ERROR) << "Number of buffered inputs and outputs " << buffered
               << " didn't match the number of loadedPHNames "
               << loadedPHNames_->size();
  }
  std::vector<const onnx::ValueInfoProto *> inputs(bufferedInputs_.size());
  std::vector<const onnx::ValueInfoProto *> outputs(bufferedOutputs_.size());
  for (const auto &entry : *loadedPHNames_) {
    const Placeholder *PH = entry.first;
    const uint32_t pos = entry.second.second;
    auto in = bufferedInputs_.find(PH);
    auto out = bufferedOutputs_.find(PH);
    std::vector<const onnx::ValueInfoProto *> *slots = nullptr;
    const onnx::ValueInfoProto *value = nullptr;
    if (in != bufferedInputs_.end()) {
      slots = &inputs;
      value = &in->second;
    } else if (out != bufferedOutputs_.end()) {
      slots = &outputs;
      value = &out->second;
    } else {
      return MAKE_ERR("PH must either be in inputs or outputs: " +
                      PH->getName().str());
    }
    RETURN_ERR_IF_NOT(pos < slots->size() && !(*slots)[pos],
                      strFormat("The loader position %u of %s is not a free "
                                "position among %zu",
                                unsigned(pos), PH->getName().str().c_str(),
                                slots->size()));
    (*slots)[pos] = value;
  }
  RETURN_ERR_IF_NOT(!mismatch, "Found some inputs/outputs that don't have "
                               "corresponding placeholders");
  for (const auto *value : inputs) {
    *rootGraph_->add_input() = *value;
  }
  for (const auto *value : outputs) {
    *rootGraph_->add_output() = *value;
  }
  return Error::success();
}

void ONNXModelWriter::orderIOAsModule() {
  // The module lists its placeholders in the order they were made, which
  // for a loaded model is the order of the model's inputs, then outputs.
  llvm::StringMap<size_t> position;
  size_t i = 0;
  for (const Placeholder *PH : function_->getParent()->getPlaceholders()) {
    position.try_emplace(PH->getName(), i++);
  }
  auto order = [&](google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>
                       *values) {
    std::vector<onnx::ValueInfoProto *> sorted(values->pointer_begin(),
                                               values->pointer_end());
    auto key = [&](const onnx::ValueInfoProto *v) {
      auto it = position.find(v->name());
      return it == position.end() ? i : it->second;
    };
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const onnx::ValueInfoProto *a,
                         const onnx::ValueInfoProto *b) {
                       return key(a) < key(b);
                     });
    google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> result;
    for (onnx::ValueInfoProto *v : sorted) {
      result.Add()->Swap(v);
    }
    values->Swap(&result);
  };
  order(rootGraph_->mutable_input());
  order(rootGraph_->mutable_output());
}

void ONNXModelWriter::typeValues() {
  // ONNX infers no type for an operator of another domain, nor for some
  // operators of the early opsets (Reshape before opset 5); every value
  // that stands for a result of the graph gets its type written, so that
  // the operators reading it are checked against it.
  llvm::StringMap<TypeRef> types;
  for (const Node &N : function_->getNodes()) {
    for (unsigned r = 0, e = N.getNumResults(); r < e; ++r) {
      types.try_emplace(inputName(N.getNthResult(r)), N.getType(r));
    }
  }
  llvm::StringSet<> typed;
  for (const auto &v : rootGraph_->input()) {
    typed.insert(v.name());
  }
  for (const auto &v : rootGraph_->output()) {
    typed.insert(v.name());
  }
  for (const auto &v : rootGraph_->value_info()) {
    typed.insert(v.name());
  }
  for (const auto &node : rootGraph_->node()) {
    for (const std::string &out : node.output()) {
      auto it = types.find(out);
      if (out.empty() || it == types.end() || !typed.insert(out).second) {
        continue;
      }
      onnx::ValueInfoProto *value = rootGraph_->add_value_info();
      value->set_name(out);
      auto *tensorType = value->mutable_type()->mutable_tensor_type();
      tensorType->set_elem_type(convertType(*it->second));
      auto *shape = tensorType->mutable_shape();
      for (dim_t d : it->second->dims()) {
        shape->add_dim()->set_dim_value(int64_t(d));
      }
    }
  }
}

Error ONNXModelWriter::finalizeAndWriteProto(llvm::StringRef archiveName) {
  // The walk appends consumers before producers.
  auto *nodes = currentGraph_->mutable_node();
  std::reverse(nodes->begin(), nodes->end());
  if (!useTarqCustomOps_) {
    // Writers append helper nodes (copies, layout transposes, constants)
    // around their operator; the order of data flow puts each in place.
    sortTopologically(*currentGraph_);
    uniquifyNodeNames(*currentGraph_);
    typeValues();
  }
  if (loadedPHNames_) {
    RETURN_IF_ERR(emitBufferedIO());
  } else if (function_) {
    orderIOAsModule();
  }
  if (usesCustomDomain_) {
    auto *opset = model_.add_opset_import();
    opset->set_domain(tarqCustomOpDomain);
    opset->set_version(1);
    if (!useTarqCustomOps_) {
      // The user hands on a file; a model written into a string is known
      // by its function.
      reportCustomDomainOperators(outputPath_.empty() ? archiveName
                                                      : outputPath_);
    }
  }
  return writeOutput(archiveName);
}

void ONNXModelWriter::reportCustomDomainOperators(llvm::StringRef name) const {
  // The checker accepts such a model, but only the system's importer runs
  // it: the user learns so before handing the file on. A folding record's
  // subgraph holds operators of its own.
  llvm::StringSet<> seen;
  std::vector<std::string> opTypes;
  std::vector<const onnx::GraphProto *> graphs{rootGraph_};
  while (!graphs.empty()) {
    const onnx::GraphProto *graph = graphs.back();
    graphs.pop_back();
    for (const auto &node : graph->node()) {
      if (node.domain() == tarqCustomOpDomain &&
          seen.insert(node.op_type()).second) {
        opTypes.push_back(node.op_type());
      }
      for (const auto &attr : node.attribute()) {
        if (attr.has_g()) {
          graphs.push_back(&attr.g());
        }
        for (const auto &g : attr.graphs()) {
          graphs.push_back(&g);
        }
      }
    }
  }
  std::sort(opTypes.begin(), opTypes.end());
  llvm::errs() << "WARNING: the ONNX model " << name
               << " holds operators that only tarq reads (domain "
               << tarqCustomOpDomain << "): " << llvm::join(opTypes, ", ")
               << "\n";
}

Error ONNXModelWriter::checkZipOutput() const {
  if (!zipMode_ || !file_ || file_->os().supportsSeeking()) {
    return Error::success();
  }
  return MAKE_ERR(ErrorCode::MODEL_WRITER_INVALID_FILENAME,
                  "Can't write a zip archive to the output file " +
                      file_->getPath() +
                      ": it cannot seek (a pipe or a terminal), and the "
                      "archive's headers are rewritten after their records; "
                      "write the archive to a file");
}

Error ONNXModelWriter::writeOutput(llvm::StringRef archiveName) {
  if (zipMode_) {
    RETURN_ERR_IF_NOT(!outputStringPtr_, "OnnxModelWriter write to string for "
                                         "zip mode not supported");
    ZipWriter zip(&outputFile_, archiveName.str());
    const std::string count = strFormat("%zu\n", zipInitializers_.size());
    // Every record is stored, so that a reader can use it in place.
    RETURN_IF_ERR(zip.writeRecord("weights", count.data(), count.size(),
                                  /* compress */ false));
    for (size_t i = 0, e = zipInitializers_.size(); i < e; ++i) {
      std::string bytes;
      RETURN_ERR_IF_NOT(zipInitializers_[i].SerializeToString(&bytes),
                        "Can't write to the output file name",
                        ErrorCode::MODEL_WRITER_SERIALIZATION_ERROR);
      RETURN_IF_ERR(zip.writeRecord(strFormat("weight_%zu", i), bytes.data(),
                                    bytes.size(), /* compress */ false));
    }
    std::string modelBytes;
    const bool printed =
        textMode_ ? google::protobuf::TextFormat::PrintToString(model_,
                                                                &modelBytes)
                  : model_.SerializeToString(&modelBytes);
    RETURN_ERR_IF_NOT(printed, "Can't write to the output file name",
                      ErrorCode::MODEL_WRITER_SERIALIZATION_ERROR);
    RETURN_IF_ERR(zip.writeRecord("model", modelBytes.data(), modelBytes.size(),
                                  /* compress */ false));
    RETURN_IF_ERR(zip.writeEndOfFile());
    return commitOutput();
  }
  if (outputStringPtr_) {
    if (textMode_) {
      RETURN_ERR_IF_NOT(
          google::protobuf::TextFormat::PrintToString(model_, outputStringPtr_),
          "Error writing to string");
      return Error::success();
    }
    google::protobuf::io::StringOutputStream stream(outputStringPtr_);
    google::protobuf::io::CodedOutputStream coded(&stream);
    const bool ok = model_.SerializeToCodedStream(&coded) && !coded.HadError();
    RETURN_ERR_IF_NOT(ok, "Can't write to the output string",
                      ErrorCode::MODEL_WRITER_SERIALIZATION_ERROR);
    return Error::success();
  }
  return writeModel(model_, textMode_);
}

//===----------------------------------------------------------------------===//
// The walk over a function
//===----------------------------------------------------------------------===//

namespace {

/// Refuses the quantization parameters of \p N's result types that the
/// importer refuses, so that every type the writer writes reads back: a
/// scale that is no finite positive float or has no finite reciprocal (a
/// subnormal one), an offset outside the kind's integers. A dummy scale
/// carries an index as its offset.
Error checkWrittenQuantParams(const Node &N) {
  for (unsigned r = 0, e = N.getNumResults(); r < e; ++r) {
    const Type &ty = *N.getType(r);
    const ElemKind kind = ty.getElementType();
    if (!ty.isQuantizedType() || isFusedQuantizedElemKind(kind)) {
      continue;
    }
    std::string subject =
        std::string(N.getKindName()) + " " + N.getName().str();
    if (e > 1) {
      subject = strFormat("result %u of ", r) + subject;
    }
    Error err =
        ty.getScale() == dummyQuantScale
            ? quantization::checkQuantizationScale(ty.getScale(), subject)
            : quantization::checkQuantizationParams(kind, ty.getScale(),
                                                    ty.getOffset(), subject);
    if (err) {
      return MAKE_ERR("The ONNX writer cannot write a type that would not "
                      "read back: " +
                      takeErrorValue(std::move(err))->getMessage());
    }
  }
  return Error::success();
}

} // namespace

Error ONNXModelWriter::writeFunction() {
  // Constants first, then every node after all of its users.
  std::vector<const Node *> order;
  std::unordered_set<const Node *> visited;
  const Function &F = *function_;
  for (const Constant *C : F.findConstants()) {
    order.push_back(C);
    visited.insert(C);
  }
  std::vector<const Node *> stack;
  for (const Node &N : F.getNodes()) {
    if (N.hasUsers()) {
      continue;
    }
    stack.push_back(&N);
    while (!stack.empty()) {
      const Node *top = stack.back();
      stack.pop_back();
      if (visited.count(top)) {
        continue;
      }
      if (llvm::isa<Placeholder>(top)) {
        visited.insert(top);
        order.push_back(top);
        continue;
      }
      bool pushed = false;
      for (const NodeUse &use : top->getUsers()) {
        const Node *user = use.getUser();
        // Users in other functions are written with their own function.
        if (user->getParent() == function_ && !visited.count(user)) {
          stack.push_back(user);
          pushed = true;
        }
      }
      if (pushed) {
        continue;
      }
      visited.insert(top);
      order.push_back(top);
      for (unsigned i = 0, e = top->getNumInputs(); i < e; ++i) {
        const Node *in = top->getNthInput(i).getNode();
        if (in && !visited.count(in)) {
          stack.push_back(in);
        }
      }
      if (top->hasPredicate()) {
        const Node *pred = top->getPredicate().getNode();
        if (!visited.count(pred)) {
          stack.push_back(pred);
        }
      }
    }
  }

  for (const Node *N : order) {
    if (!writtenNodes_.count(N)) {
      RETURN_IF_ERR(checkWrittenQuantParams(*N));
    }
  }
  for (const Node *N : order) {
    if (writtenNodes_.count(N)) {
      continue;
    }
    if (N->isStorage()) {
      RETURN_IF_ERR(writeStorageNode(N));
      continue;
    }
    if (const auto *SN = llvm::dyn_cast<SaveNode>(N)) {
      RETURN_IF_ERR(writeSaveNode(SN));
      continue;
    }
    if (useTarqCustomOps_) {
      RETURN_IF_ERR(writeTarqCustomOperator(N, *currentGraph_));
    } else {
      const int firstOp = currentGraph_->node_size();
      RETURN_IF_ERR(writeOperator(N, *currentGraph_));
      recordKindOperators(N, firstOp);
    }
    writtenNodes_.insert(N);
  }
  return Error::success();
}

Error ONNXModelWriter::writeStorageNode(const Node *N) {
  if (const auto *C = llvm::dyn_cast<Constant>(N)) {
    const SaveNode *SN = nullptr;
    auto record = constFoldRecord_.find(const_cast<Constant *>(C));
    if (record != constFoldRecord_.end()) {
      SN = record->second;
      RETURN_IF_ERR(writeConstantFoldingSubgraph(C, SN));
    }
    onnx::TensorProto *init = addInitializer(*rootGraph_);
    if (SN) {
      // The reader takes the value from the subgraph's output of this
      // number; the saved node's own result number would make the results
      // of two nodes one.
      auto number = foldResultNumbers_.find(SN->getPlaceholder());
      RETURN_ERR_IF_NOT(number != foldResultNumbers_.end(),
                        "The folding subgraph " +
                            SN->getParent()->getName().str() +
                            " has no output for the constant " +
                            C->getName().str(),
                        ErrorCode::MODEL_WRITER_SERIALIZATION_ERROR);
      auto *name = init->add_external_data();
      name->set_key("ConstFoldNodeName");
      name->set_value(SN->getParent()->getName().str());
      auto *resNo = init->add_external_data();
      resNo->set_key("ConstFoldResNo");
      resNo->set_value(strFormat("%u", number->second));
    }
    init->set_name(C->getName().str());
    writeTensor(C->getPayload(), init, useTarqCustomOps_,
                includeConstantData_);
    if (useTarqCustomOps_) {
      addAttrToDocString(init, layoutSignifier, C->getLayout());
    }
    writtenNodes_.insert(N);
    return Error::success();
  }
  const auto *PH = llvm::cast<Placeholder>(N);
  if (!isInput(PH, *function_) || isIntermediatePHForDAG(PH)) {
    return Error::success();
  }
  onnx::ValueInfoProto *value;
  ASSIGN_VALUE_OR_RETURN_ERR(value, createProtoForIO(PH, /* isInput */ true));
  (void)value;
  writtenNodes_.insert(N);
  return Error::success();
}

Error ONNXModelWriter::writeSaveNode(const SaveNode *SN) {
  const Placeholder *PH = SN->getPlaceholder();
  NodeValue input = SN->getInput();
  if (useTarqCustomOps_) {
    onnx::NodeProto *proto = currentGraph_->add_node();
    proto->set_op_type("Identity");
    proto->set_name(SN->getName().str());
    proto->add_input(input.generateNodeOutputName(true));
    proto->add_output(PH->getName().str());
    addTypeAttributes(proto, *input.getType(), 0, /* isInput */ true);
    addTypeAttributes(proto, *SN->getOutput().getType(), 1,
                      /* isInput */ false);
    if (dagMode_ && !isWritingConstFoldSubgraph()) {
      addValueAttribute(proto, "partitionName", function_->getName().str());
      if (isIntermediatePHForDAG(PH)) {
        addValueAttribute(proto, "isIntermediateOutputForDAG", unsigned(1));
        return Error::success();
      }
    }
  } else if (input.getNode()->isStorage()) {
    // No operator writes the saved value under the placeholder's name: a
    // copy does.
    onnx::NodeProto *proto = currentGraph_->add_node();
    proto->set_op_type("Identity");
    proto->set_name(SN->getName().str());
    proto->add_input(input.getNode()->getName().str());
    proto->add_output(PH->getName().str());
  }
  onnx::ValueInfoProto *value;
  ASSIGN_VALUE_OR_RETURN_ERR(value, createProtoForIO(PH, /* isInput */ false));
  addAttrToDocString(value, saveNameSignifier, SN->getName());
  writtenNodes_.insert(SN);
  return Error::success();
}

Error ONNXModelWriter::writeConstantFoldingSubgraph(const Constant *C,
                                                    const SaveNode *SN) {
  Function *G = SN->getParent();
  if (!writtenFoldFunctions_.insert(G).second) {
    return Error::success();
  }
  onnx::NodeProto *proto = currentGraph_->add_node();
  proto->set_op_type(constFoldSubgraphNodeName);
  proto->set_name(G->getName().str());
  if (!useTarqCustomOps_) {
    // No runtime but the system's reads the record.
    setCustomDomain(proto);
  }
  onnx::AttributeProto *attr = proto->add_attribute();
  attr->set_name("ConstFoldSubgraph");
  attr->set_type(onnx::AttributeProto::GRAPH);
  onnx::GraphProto *subgraph = attr->mutable_g();

  onnx::GraphProto *savedGraph = currentGraph_;
  Function *savedFunction = function_;
  auto restore = llvm::make_scope_exit([&] {
    currentGraph_ = savedGraph;
    function_ = savedFunction;
  });
  currentGraph_ = subgraph;
  function_ = G;
  RETURN_IF_ERR(writeFunction());
  llvm::StringMap<unsigned> outputNumbers;
  for (int i = 0, e = subgraph->output_size(); i < e; ++i) {
    outputNumbers.try_emplace(subgraph->output(i).name(), unsigned(i));
  }
  for (const Node &N : G->getNodes()) {
    const auto *save = llvm::dyn_cast<SaveNode>(&N);
    if (!save || !save->getPlaceholder()) {
      continue;
    }
    auto it = outputNumbers.find(save->getPlaceholder()->getName());
    if (it != outputNumbers.end()) {
      foldResultNumbers_[save->getPlaceholder()] = it->second;
    }
  }
  proto->add_output(C->getName().str());
  addTypeAttributes(proto, *SN->getOutput().getType(), 1,
                    /* isInput */ false);
  auto *nodes = subgraph->mutable_node();
  std::reverse(nodes->begin(), nodes->end());
  if (!useTarqCustomOps_) {
    // The replay loads the nodes in order: each helper node goes before
    // the operators that read it, as in the root graph.
    sortTopologically(*subgraph);
    uniquifyNodeNames(*subgraph);
  }
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Graph inputs, outputs and initializers
//===----------------------------------------------------------------------===//

Expected<onnx::ValueInfoProto *>
ONNXModelWriter::createProtoForIO(const Placeholder *PH, bool isInput) {
  onnx::ValueInfoProto *value;
  if (loadedPHNames_ && currentGraph_ == rootGraph_ && !PH->isStatic()) {
    value = isInput ? &bufferedInputs_[PH] : &bufferedOutputs_[PH];
  } else {
    value = isInput ? currentGraph_->add_input() : currentGraph_->add_output();
  }
  value->set_name(PH->getName().str());
  const Type &ty = *PH->getType(0);
  auto *tensorType = value->mutable_type()->mutable_tensor_type();
  tensorType->set_elem_type(convertType(ty));
  auto *shape = tensorType->mutable_shape();
  for (dim_t d : ty.dims()) {
    shape->add_dim()->set_dim_value(int64_t(d));
  }
  if (!useTarqCustomOps_) {
    // The reader takes a quantized graph value's type from this text, and
    // that of a kind the ONNX type alone does not give it; any items (the
    // save name) follow it.
    ElemKind readAs;
    if (ty.isQuantizedType()) {
      value->set_doc_string(compactQuantTypeText(ty));
    } else if (!ERR_TO_BOOL(onnxTensorDataTypeToElemKind(convertType(ty),
                                                         &readAs),
                            /* log */ false) &&
               readAs != ty.getElementType()) {
      value->set_doc_string(ty.getElementName().str());
    }
    return value;
  }

  if (hasPaddedStrides(ty)) {
    addAttrToDocString(value, stridesSignifier, stridesText(ty));
  }
  addAttrToDocString(value, staticSignifier,
                     strFormat("%d", int(PH->isStatic())));
  addAttrToDocString(value, trainableSignifier,
                     strFormat("%d", int(PH->isTrainable())));
  addAttrToDocString(value, layoutSignifier, PH->getLayout());
  addAttrToDocString(value, elemKindSignifier, ty.getElementName());

  if (loadedPHNames_ && !PH->isStatic() && currentGraph_ == rootGraph_ &&
      !isIntermediatePHForDAG(PH)) {
    auto it = loadedPHNames_->find(PH);
    RETURN_ERR_IF_NOT(it != loadedPHNames_->end(),
                      "Did not find associated loader name for " +
                          PH->getName().str() + " while writing Function " +
                          function_->getName().str());
    addAttrToDocString(value, loaderNameSignifier, it->second.first);
  }
  if (staticPlaceholderTypes_ && PH->isStatic()) {
    auto it = staticPlaceholderTypes_->find(PH->getName().str());
    RETURN_ERR_IF_NOT(it != staticPlaceholderTypes_->end(),
                      "Did not find associated type for static PH " +
                          PH->getName().str() + " while writing Function " +
                          function_->getName().str());
    onnx::NodeProto *dummy = currentGraph_->add_node();
    dummy->set_op_type(staticPHDummyNodeName);
    dummy->set_name(PH->getName().str());
    addTypeAttributes(dummy, it->second, 0, /* isInput */ false);
  }
  if (ty.isQuantizedType()) {
    addAttrToDocString(value, qScaleSignifier, scaleText(ty.getScale()));
    addAttrToDocString(value, qOffsetSignifier,
                       strFormat("%d", ty.getOffset()));
  }
  return value;
}

onnx::TensorProto *ONNXModelWriter::addInitializer(onnx::GraphProto &graph) {
  if (zipMode_) {
    zipInitializers_.emplace_back();
    return &zipInitializers_.back();
  }
  // A constant-folding subgraph is replayed from its nodes alone: the
  // tensors its operators read are looked up among the root's initializers.
  if (isWritingConstFoldSubgraph()) {
    return rootGraph_->add_initializer();
  }
  return graph.add_initializer();
}

bool ONNXModelWriter::isIntermediatePHForDAG(const Placeholder *PH) const {
  if (!dagMode_) {
    return false;
  }
  bool read = false, written = false;
  for (const NodeUse &use : PH->getUsers()) {
    const Function *F = use.getUser()->getParent();
    if (!F || !dagFunctions_.count(F)) {
      continue;
    }
    read = read || isInput(PH, *F);
    written = written || isOutput(PH, *F);
  }
  return read && written;
}

//===----------------------------------------------------------------------===//
// Partitions and metadata
//===----------------------------------------------------------------------===//

void ONNXModelWriter::addMetadataProp(const std::string &key,
                                      const std::string &value) {
  auto *prop = model_.add_metadata_props();
  prop->set_key(key);
  prop->set_value(value);
}

void ONNXModelWriter::writeQuantizedRounding(const Function &F) {
  // A reader takes a model of standard operators with quantized values for
  // one of ONNX's quantization: a graph of this system's own rule says so.
  // Any other is written as it always was.
  bool quantized = false;
  if (F.getQuantizedRounding() == QuantizedRounding::Native &&
      !useTarqCustomOps_) {
    for (const Node &N : F.getNodes()) {
      for (unsigned i = 0, e = N.getNumResults(); i < e && !quantized; ++i) {
        quantized = N.getNthResult(i).getType()->isQuantizedType();
      }
      if (quantized) {
        break;
      }
    }
  }
  if (F.getQuantizedRounding() != QuantizedRounding::Native || quantized) {
    addMetadataProp(quantizedRoundingMetadataKey,
                    getQuantizedRoundingName(F.getQuantizedRounding()).str());
  }
}

Error ONNXModelWriter::writePartitionAndMetadataProps(
    Module &M, llvm::ArrayRef<const runtime::DAGNode *> nodes) {
  addMetadataProp(runtime::numPartitionsSignifier,
                  strFormat("%lu", (unsigned long)nodes.size()));
  for (size_t i = 0, e = nodes.size(); i < e; ++i) {
    const runtime::DAGNode *node = nodes[i];
    Function *PF = M.getFunction(node->name);
    RETURN_ERR_IF_NOT(PF, "Function was not valid from DAGList");
    function_ = PF;
    RETURN_IF_ERR(writeFunction());

    const std::string prefix = runtime::getPartitionIdPrefix(int(i));
    auto add = [&](const std::string &key, const std::string &value) {
      addMetadataProp(prefix + key, value);
    };
    add(runtime::nameSignifier, node->name);
    add(runtime::numLogicalDevicesSignifier,
        strFormat("%lu", (unsigned long)node->logicalDevices.size()));
    for (size_t j = 0, je = node->logicalDevices.size(); j < je; ++j) {
      add(runtime::getLogicalDeviceSignfier(int(j)),
          strFormat("%lu", (unsigned long)node->logicalDevices[j]));
    }
    add(runtime::backendNameSignifier, node->backendName);
    add(runtime::sizeSignifier, strFormat("%lu", (unsigned long)node->size));
    add(runtime::executionUnitsSignifier,
        strFormat("%u", node->backendHints.executionUnits));
    add(runtime::numBackendSpecificOptsSignifier,
        strFormat("%lu", (unsigned long)node->backendSpecificOpts.size()));
    int j = 0;
    for (const auto &opt : node->backendSpecificOpts) {
      add(runtime::getBackendSpecificOptKeySignifier(j), opt.first);
      add(runtime::getBackendSpecificOptValSignifier(j), opt.second);
      ++j;
    }
    add(runtime::replicationCountSignifier,
        strFormat("%u", node->replicationCount));
  }
  return Error::success();
}

Error ONNXModelWriter::insertLoaderNameUniqueOffsetMetadata(
    llvm::StringMap<std::string> &metadata, const OriginNameToTQPMap &offsets) {
  RETURN_ERR_IF_NOT(!metadata.count("OriginNameToTQPMap"),
                    "Already had OriginNameToTQPMap");
  std::string text;
  for (const auto &entry : offsets) {
    text += entry.first + "@" + strFormat("%d", entry.second.offset) + "@@";
  }
  metadata.try_emplace(originNameToUniqueOffsetMappingSignifier,
                       std::move(text));
  return Error::success();
}

} // namespace tarq
