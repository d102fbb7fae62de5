// The graph inputs, static placeholders, initializers and graph outputs of an
// ONNX model.

#include "ONNXModelLoaderSupport.h"

#include "glog/logging.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringSet.h"

#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace tarq {

using namespace onnx_loader;

//===----------------------------------------------------------------------===//
// Graph inputs and static placeholders
//===----------------------------------------------------------------------===//

namespace {

// Adds an input's name to the static set when its doc string marks it. The mark has two forms:
// with `useTarqCustomOps` it is an attribute inside the doc string whose value must be "1";
// otherwise the whole doc string must equal the signifier. The target is a set, so seeing the same
// input twice, as `checkInputs` and `collectStaticInputs` may do, changes nothing.
Error checkStaticPH(const onnx::ValueInfoProto &valueInfo,
                    std::unordered_set<std::string> &staticInputs,
                    bool useTarqCustomOps) {
  if (useTarqCustomOps) {
    std::string offline;
    // An error in reading the attribute ends the load here; it is not taken to mean "not static".
    ASSIGN_VALUE_OR_RETURN_ERR(
        offline, getAttrFromDocString(staticSignifier, valueInfo.doc_string()));
    if (offline == "1") {
      staticInputs.insert(valueInfo.name());
    }
    return Error::success();
  }
  if (valueInfo.has_doc_string() && valueInfo.doc_string() == staticSignifier) {
    staticInputs.insert(valueInfo.name());
  }
  return Error::success();
}

} // namespace

// Compares the types a caller gave with the graph inputs of the same names. A name the graph lacks
// is skipped, and without names there is nothing to compare. Only rank and dimensions are looked
// at, not the element type.
Error ONNXModelLoader::checkInputs(onnx::GraphProto &net,
                                   llvm::ArrayRef<const char *> tensorNames,
                                   llvm::ArrayRef<TypeRef> types) {
  if (tensorNames.empty()) {
    return Error::success();
  }
  // A mismatch ends the process instead of returning an Error. The loop below indexes `types` by
  // the position of the name, so both arrays must be equally long.
  CHECK_EQ(tensorNames.size(), types.size())
      << "checkInputs: one type per input name";
  // Holds a list of indices per name because a graph may list a name more than once; each such
  // input is then checked.
  std::unordered_map<std::string, std::vector<int>> inputsByName;
  for (int i = 0, e = net.input_size(); i < e; ++i) {
    inputsByName[net.input(i).name()].push_back(i);
  }
  for (size_t i = 0, e = tensorNames.size(); i < e; ++i) {
    // A null name is looked up as the empty string, since a std::string cannot be built from a
    // null pointer.
    auto it = inputsByName.find(tensorNames[i] ? tensorNames[i] : "");
    if (it == inputsByName.end()) {
      continue;
    }
    for (int idx : it->second) {
      const onnx::ValueInfoProto &in = net.input(idx);
      DimsVector dims;
      ASSIGN_VALUE_OR_RETURN_ERR(dims, getValueInfoShape(in));
      auto given = types[i]->dims();
      RETURN_ERR_IF_NOT(dims.size() == given.size(),
                        "Mismatch between input image and ONNX input shape",
                        ErrorValue::ErrorCode::UNKNOWN);
      // Starts at 1, so the first dimension may differ: a model input of 1x3x224x224 accepts a
      // given 8x3x224x224, while 8x3x200x224 fails at d = 2.
      for (size_t d = 1; d < dims.size(); ++d) {
        RETURN_ERR_IF_NOT(dims[d] == given[d],
                          "Mismatch between input image and ONNX input shape",
                          ErrorValue::ErrorCode::UNKNOWN);
      }
      RETURN_IF_ERR(checkStaticPH(in, staticInputNames_, useTarqCustomOps_));
    }
  }
  return Error::success();
}

// Covers every graph input, whether or not the caller named it. It has to run before
// `setupOrigStaticTypeMap` and `loadInputs`, which both consult `staticInputNames_`.
Error ONNXModelLoader::collectStaticInputs(onnx::GraphProto &net) {
  for (const auto &in : net.input()) {
    RETURN_IF_ERR(checkStaticPH(in, staticInputNames_, useTarqCustomOps_));
  }
  return Error::success();
}

// Fills the caller's map with the types that the dummy nodes carry for static inputs. A null map
// means that no caller wants them, and the dummy nodes are then not examined here.
Error ONNXModelLoader::setupOrigStaticTypeMap(onnx::GraphProto &net) {
  if (!staticTypeMap_) {
    return Error::success();
  }
  for (const auto &node : net.node()) {
    if (node.op_type() != staticPHDummyNodeName) {
      continue;
    }
    RETURN_ERR_IF_NOT(staticInputNames_.count(node.name()),
                      "Expected static input for " + node.name(),
                      ErrorValue::ErrorCode::UNKNOWN);
    ArgumentMap dict = loadArgumentMap(node);
    TypeRef T;
    ASSIGN_VALUE_OR_RETURN_ERR(T, loadTypeFromAttributes(0, dict));
    // Stores a copy of the type. `emplace` keeps the first entry when two dummy nodes share a
    // name.
    staticTypeMap_->emplace(node.name(), *T);
  }
  // Each name added above is a known static input, so for a map that started empty, equal sizes
  // mean that every static input got a type. Three static inputs with two dummy nodes fail as "2
  // vs. 3". Entries the map held beforehand count too.
  RETURN_ERR_IF_NOT(
      staticTypeMap_->size() == staticInputNames_.size(),
      strFormat("Expected to find types for all static Placeholders. %lu vs. "
                "%lu",
                (unsigned long)staticTypeMap_->size(),
                (unsigned long)staticInputNames_.size()),
      ErrorValue::ErrorCode::UNKNOWN);
  return Error::success();
}

// Gives each graph input that is not already a constant its storage: a matching placeholder of the
// existing module, a constant of zeros when placeholders are not wanted, or a new placeholder.
Error ONNXModelLoader::loadInputs(onnx::GraphProto &net,
                                  bool loadInputsAsPlaceholdersForOnnx) {
  // Existing placeholders by name, gathered once.
  llvm::StringMap<Placeholder *> existing;
  if (existingModuleMode_) {
    for (Placeholder *PH : module_.getPlaceholders()) {
      existing.try_emplace(PH->getName(), PH);
    }
  }
  for (const auto &in : net.input()) {
    // An ONNX graph may list its initializers among its inputs. `loadInitializers` must have run
    // by now, or such a weight would get an input placeholder of its own.
    if (getConstantByNameOrNull(in.name())) {
      continue;
    }
    Type ty;
    ASSIGN_VALUE_OR_RETURN_ERR(ty, getTensorType(in));
    // For a type with the dummy scale, the offset is the key to the real parameters, so it is read
    // before being overwritten. From here on `ty` carries the updated values, and the comparison
    // with existing storage uses those.
    if (replaceDummyTQPs_ && ty.isQuantizedType() &&
        ty.getScale() == dummyQuantScale) {
      TensorQuantizationParams updated;
      ASSIGN_VALUE_OR_RETURN_ERR(updated, getUpdatedTQP(ty.getOffset()));
      ty.scale_ = updated.scale;
      ty.offset_ = updated.offset;
    }
    std::pair<bool, std::string> trainableLayout;
    ASSIGN_VALUE_OR_RETURN_ERR(trainableLayout,
                               getTrainableLayoutPairFromDocString(
                                   in.doc_string(), useTarqCustomOps_));
    const bool trainable = trainableLayout.first;
    const std::string &layout = trainableLayout.second;
    RETURN_IF_ERR(checkLayoutRank(layout, ty.dims().size(),
                                  "the input " + in.name()));

    if (existingModuleMode_) {
      RETURN_ERR_IF_NOT(
          loadInputsAsPlaceholdersForOnnx,
          "Must load inputs as Placeholders when using existing Module.",
          ErrorValue::ErrorCode::UNKNOWN);
      // `lookup` yields null for an unknown name. The input then falls through to the code that
      // creates a new placeholder, so an existing module need not hold every input.
      if (Placeholder *PH = existing.lookup(in.name())) {
        if (ty.isFusedQuantizedType()) {
          // Has to precede the verification, which compares the placeholder's type with `ty`.
          RETURN_IF_ERR(setFusedTy(PH, module_.uniqueType(ty)));
        }
        RETURN_IF_ERR(
            verifyPreexistingStorage(PH, in.name(), ty, layout, trainable));
        namedValues_[in.name()] = PH->getOutput();
        // Skips the rest of the loop body: a reused placeholder is not entered in
        // `inputPlaceholders_` or `unscaledQuantizedInputs_`.
        continue;
      }
    } else if (!loadInputsAsPlaceholdersForOnnx) {
      Tensor T;
      RETURN_IF_ERR(T.tryReset(ty, "input " + in.name()));
      if (ty.isFusedQuantizedType()) {
        // Rows of zero codes with a zero scale and offset: every element
        // is 0, whatever the shape.
        std::memset(T.getUnsafePtr(), 0, T.getSizeInBytes());
      } else {
        T.zero();
      }
      RETURN_IF_ERR(createAndRegisterConstant(in.name(), std::move(T), "*"));
      continue;
    }

    // Reached only for placeholders about to be created; reused ones and zero constants have left
    // the iteration already. Fused quantized types pass.
    RETURN_ERR_IF_NOT(!clipQuantRangeToFP16_ || !ty.isQuantizedType() ||
                          ty.isFusedQuantizedType(),
                      "Do not support clipQuantRangeToFP16 with unfused "
                      "quantized input Placeholders: " +
                          in.name(),
                      ErrorValue::ErrorCode::UNKNOWN);
    Placeholder *PH;
    ASSIGN_VALUE_OR_RETURN_ERR(
        PH, createAndRegisterPlaceholder(in.name(), module_.uniqueType(ty),
                                         staticInputNames_.count(in.name()),
                                         trainable, layout));
    // The key is the loader name from the doc string, or the input's own name when there is none.
    // Two inputs that arrive at the same key fail the load.
    const std::string key =
        getAttrOr(loaderNameSignifier, in.doc_string(), in.name());
    RETURN_ERR_IF_NOT(inputPlaceholders_.try_emplace(key, PH).second,
                      "Already had input placeholder by name " + key,
                      ErrorValue::ErrorCode::UNKNOWN);
    // Tests `ty` after any dummy parameters were replaced, and compares exactly: an Int8QTy input
    // of scale 1 and offset 0 is recorded, one of scale 0.5 is not.
    if ((ty.getElementType() == ElemKind::Int8QTy ||
         ty.getElementType() == ElemKind::UInt8QTy) &&
        ty.getScale() == 1.0f && ty.getOffset() == 0 && !useTarqCustomOps_) {
      unscaledQuantizedInputs_.insert(PH);
    }
  }
  return Error::success();
}

// Fills the ordered name lists, each of them completely or not at all: if only two of three inputs
// carry a loader name, the input list ends up empty, so a position never refers to a shortened
// list. It needs `staticInputNames_`, hence the call after `loadModel`.
void ONNXModelLoader::setupPositionalIO(const onnx::GraphProto &graph) {
  auto collect =
      [](const google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> &values,
         const std::unordered_set<std::string> *skip,
         std::vector<std::string> &out) {
        for (const auto &value : values) {
          // Comes before the name is read, so that a static input without a loader name does not
          // empty the list.
          if (skip && skip->count(value.name())) {
            continue;
          }
          auto name =
              getAttrFromDocString(loaderNameSignifier, value.doc_string());
          if (!name) {
            // A missing name is an ordinary case here, but the error must still be consumed, so it
            // is dropped without logging.
            ERR_TO_VOID(name.takeError(), /* log */ false);
            out.clear();
            return;
          }
          out.push_back(std::move(*name));
        }
      };
  collect(graph.input(), &staticInputNames_, orderedInputNames_);
  collect(graph.output(), nullptr, orderedOutputNames_);
}

// Lists the inputs that a caller has to supply, in graph order. Results are appended to the two
// vectors, which are not cleared first; after an error they may hold the inputs handled so far.
Error ONNXModelLoader::getInputsNamesAndTypes(
    std::vector<std::string> &inTensorNames, std::vector<Type> &inTypes,
    const std::string &filename, const std::string *inputStringPtr,
    std::shared_ptr<const OpenModelFile> file) {
  // The initializers' data is not read: only their names count here.
  std::vector<RawDataInFile> unread;
  onnx::ModelProto MP;
  ASSIGN_VALUE_OR_RETURN_ERR(
      MP, loadProto(filename, false, inputStringPtr, &unread, std::move(file)));
  const onnx::GraphProto &graph = MP.graph();
  const bool useTarqCustomOps =
      MP.producer_name() == tarqONNXWriterProducerName;
  // Each initializer takes away the first remaining input of its name.
  std::unordered_map<std::string, unsigned> initializerCount;
  for (const auto &init : graph.initializer()) {
    ++initializerCount[init.name()];
  }
  for (const auto &in : graph.input()) {
    auto it = initializerCount.find(in.name());
    // With inputs x, w, w and a single initializer w, the first w uses up the count and is
    // dropped, while x and the second w are reported.
    if (it != initializerCount.end() && it->second > 0) {
      --it->second;
      continue;
    }
    // The load's own reading of the input: a caller passes these types
    // back to a load.
    Type T;
    ASSIGN_VALUE_OR_RETURN_ERR(T, readValueInfoType(in, useTarqCustomOps));
    inTensorNames.push_back(in.name());
    inTypes.push_back(T);
  }
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Initializers and pre-existing storage
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::loadInitializers(onnx::GraphProto &net) {
  // `rawDataInFile_` is indexed by the initializers of one graph only, which is recognised by its
  // address. For another graph the same index would pick the data of an unrelated initializer.
  const bool dataInFile = &net == rawDataGraph_;
  for (int i = 0, e = net.initializer_size(); i < e; ++i) {
    const onnx::TensorProto &in = net.initializer(i);
    // Raw data that the reader left in the file goes straight into the
    // tensor: the model's bytes are never held beside it.
    const RawDataInFile *raw = nullptr;
    // A zero length marks an initializer whose data is in the parsed message itself.
    if (dataInFile && size_t(i) < rawDataInFile_.size() &&
        rawDataInFile_[size_t(i)].length) {
      raw = &rawDataInFile_[size_t(i)];
    }
    Constant *replayed;
    // Null means that nothing was replayed for this initializer, and its value is then taken from
    // the message, the file or the module.
    ASSIGN_VALUE_OR_RETURN_ERR(replayed, replaySerializedConstFold(in, net));
    std::string layout = "*";
    if (useTarqCustomOps_) {
      ASSIGN_VALUE_OR_RETURN_ERR(
          layout, getAttrFromDocString(layoutSignifier, in.doc_string()));
    }
    Constant *C = replayed;
    if (!C) {
      // In a new module the tensor becomes a constant and the iteration ends here. The code
      // further down serves replayed constants in either mode and constants that the existing
      // module holds.
      if (!existingModuleMode_) {
        Tensor T;
        RETURN_IF_ERR(loadTensor(in, &T, useTarqCustomOps_, raw));
        RETURN_IF_ERR(checkLayoutRank(layout, T.dims().size(),
                                      "the initializer " + in.name()));
        RETURN_IF_ERR(
            createAndRegisterConstant(in.name(), std::move(T), layout));
        continue;
      }
      // Weights given as descriptors are registered under their names; the
      // module's list is searched only for others.
      C = getConstantByNameOrNull(in.name());
      if (!C) {
        C = module_.getConstantByName(in.name());
      }
    }
    Type declared;
    ASSIGN_VALUE_OR_RETURN_ERR(declared, getTensorType(in));
    RETURN_IF_ERR(checkLayoutRank(layout, declared.dims().size(),
                                  "the initializer " + in.name()));
    // A replayed constant keeps the type it was computed with and is only verified against the
    // declared one.
    if (C && !replayed && declared.isFusedQuantizedType()) {
      RETURN_IF_ERR(setFusedTy(C, module_.uniqueType(declared)));
    }
    // `C` may still be null when the module has no such constant. This call reports that by name,
    // and so must stay ahead of the dereference below.
    RETURN_IF_ERR(verifyPreexistingStorage(C, in.name(), declared, layout,
                                           /* trainable */ false));
    namedValues_[in.name()] = C->getOutput();
  }
  return Error::success();
}

// Checks that storage found in the module, or replayed, agrees with what the model declares. The
// null test comes first because everything after it dereferences `S`.
Error ONNXModelLoader::verifyPreexistingStorage(const Storage *S,
                                                const std::string &name,
                                                const Type &T,
                                                const std::string &layout,
                                                bool trainable) {
  RETURN_ERR_IF_NOT(S, "Storage did not exist in Module: " + name,
                    ErrorValue::ErrorCode::UNKNOWN);
  // Existing storage is expected to have the real parameters already, so a dummy type is
  // translated before comparing. `T` is const, hence the changed copy.
  if (replaceDummyTQPs_ && T.isQuantizedType() &&
      T.getScale() == dummyQuantScale) {
    TensorQuantizationParams updated;
    ASSIGN_VALUE_OR_RETURN_ERR(updated, getUpdatedTQP(T.getOffset()));
    Type wanted = T;
    wanted.scale_ = updated.scale;
    wanted.offset_ = updated.offset;
    RETURN_ERR_IF_NOT(S->getType(0)->isEqual(wanted),
                      "Incorrect type for quant param updated existing  " +
                          S->getDebugDesc() + " Expected type " +
                          wanted.toString(),
                      ErrorValue::ErrorCode::UNKNOWN);
  } else {
    RETURN_ERR_IF_NOT(S->getType(0)->isEqual(T),
                      "Incorrect type for existing  " + S->getDebugDesc() +
                          " Expected type " + T.toString(),
                      ErrorValue::ErrorCode::UNKNOWN);
  }
  // Trainability exists only for placeholders; for a constant the argument is ignored.
  if (const auto *PH = llvm::dyn_cast<Placeholder>(S)) {
    RETURN_ERR_IF_NOT(PH->isTrainable() == trainable,
                      "Incorrect trainability for existing Storage " + name,
                      ErrorValue::ErrorCode::UNKNOWN);
  }
  RETURN_ERR_IF_NOT(S->getLayout() == layout,
                    "Incorrect layout for existing Storage " + name,
                    ErrorValue::ErrorCode::UNKNOWN);
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Graph outputs
//===----------------------------------------------------------------------===//

void ONNXModelLoader::NameHolders::note(const Node *N) {
  // Before the sets are built there is nothing to keep current: `freeOutputName` gathers them from
  // the module, which by then holds this node as well. Afterwards each new node must be noted.
  if (!built) {
    return;
  }
  if (llvm::isa<Placeholder>(N)) {
    placeholders.insert(N->getName());
  } else {
    nodes.insert(N->getName());
  }
}

// Tries to make an output's name available before its placeholder is created, so that the
// placeholder gets the name without a suffix.
void ONNXModelLoader::freeOutputName(const onnx::GraphProto &net,
                                     llvm::StringRef name,
                                     NameHolders &holders) {
  const std::string legal = legalizeName(name);
  NameTable &storageNames = module_.getStorageNames();
  NameTable &nodeNames = module_.getNodeNames();
  // The common case: neither table knows the name, and the walk over the whole module is avoided.
  if (!storageNames.contains(legal) && !nodeNames.contains(legal)) {
    return;
  }
  // Gathered on the first name that the module has used.
  if (!holders.built) {
    for (Constant *C : module_.getConstants()) {
      holders.constants.try_emplace(C->getName(), C);
    }
    for (Placeholder *PH : module_.getPlaceholders()) {
      holders.placeholders.insert(PH->getName());
    }
    for (Function *F : module_.getFunctions()) {
      for (const Node &N : F->getNodes()) {
        holders.nodes.insert(N.getName());
      }
    }
    // These are the names as the graph spells them, which is why they are later looked up with
    // `name` and not with `legal`.
    for (const auto &init : net.initializer()) {
      holders.initializers.insert(init.name());
    }
    holders.built = true;
  }
  // A placeholder or a node of the name keeps it; the output's placeholder
  // then takes a suffix.
  if (holders.placeholders.count(legal) || holders.nodes.count(legal)) {
    return;
  }
  // A constant of the name came from folding, from a loader that computes
  // its result, or is an initializer saved as an output: it takes another
  // name, so that the output keeps its own. Constants of a module loaded
  // into keep theirs.
  if (Constant *C = holders.constants.lookup(legal)) {
    if (existingModuleMode_ && holders.initializers.count(name)) {
      return;
    }
    // The rename comes before the tables are cleared of the name, so `uniqueName` still sees it as
    // taken and picks another.
    C->setName(Module::uniqueName(legal, nodeNames, storageNames,
                                  module_.getOriginalNames()));
    holders.constants.erase(legal);
    // Re-entered under its new name, so that a later output wanting that name finds the constant.
    holders.constants.try_emplace(C->getName(), C);
  }
  // Nothing holds the name now: what held it before was erased, such as
  // the nodes and constants of a folding attempt.
  storageNames.names.erase(legal);
  // Both tables are cleared, since an entry left in either one would still mark the name as used.
  nodeNames.names.erase(legal);
}

// Gives each graph output a placeholder and a SaveNode that writes its value there. It runs after
// `loadNetwork`, because the values are looked up by the names that loading the operators
// registered.
Error ONNXModelLoader::setOutputNodes(onnx::GraphProto &net) {
  RETURN_ERR_IF_NOT(net.output_size() > 0,
                    "Net output size must be greater than 0",
                    ErrorValue::ErrorCode::UNKNOWN);
  RETURN_ERR_IF_NOT(function_, "Internal Tarq error; Graph was not valid.",
                    ErrorValue::ErrorCode::UNKNOWN);
  // Placeholders of the module by name, kept up to date below.
  llvm::StringMap<Placeholder *> placeholders;
  for (Placeholder *PH : module_.getPlaceholders()) {
    placeholders.try_emplace(PH->getName(), PH);
  }
  NameHolders holders;
  for (const auto &out : net.output()) {
    NodeValue value;
    ASSIGN_VALUE_OR_RETURN_ERR(value, getNodeValueByName(out.name()));
    RETURN_ERR_IF_NOT(value.getType()->size() > 0,
                      strFormat("The output %s of type %s holds no element; "
                                "a graph cannot save an empty tensor.",
                                out.name().c_str(),
                                value.getType()->toString().c_str()),
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);
    RETURN_IF_ERR(checkFusedRows(*value.getType(), "The output " + out.name()));
    auto saveName = getAttrFromDocString(saveNameSignifier, out.doc_string());
    const bool hasSaveName = bool(saveName);
    if (!hasSaveName) {
      // An output without a save name is normal; the error is consumed, and `saveName` must not be
      // dereferenced after this.
      ERR_TO_VOID(saveName.takeError(), /* log */ false);
    }
    std::pair<bool, std::string> trainableLayout;
    ASSIGN_VALUE_OR_RETURN_ERR(trainableLayout,
                               getTrainableLayoutPairFromDocString(
                                   out.doc_string(), useTarqCustomOps_));
    RETURN_IF_ERR(checkLayoutRank(trainableLayout.second, value.dims().size(),
                                  "the output " + out.name()));

    // The map also holds placeholders created earlier in this loop. In a new module, an output
    // that repeats the name of an input placeholder or of an earlier output is therefore rejected.
    Placeholder *PH = placeholders.lookup(out.name());
    if (PH) {
      RETURN_ERR_IF_NOT(existingModuleMode_,
                        "Found pre-existing PH by name " + out.name(),
                        ErrorValue::ErrorCode::UNKNOWN);
      RETURN_IF_ERR(verifyPreexistingStorage(PH, out.name(), *value.getType(),
                                             trainableLayout.second,
                                             trainableLayout.first));
    } else {
      // Must come directly before the creation, which takes whatever name is free at that moment.
      freeOutputName(net, out.name(), holders);
      PH = module_.createPlaceholder(value.getType(), out.name(),
                                     trainableLayout.first,
                                     trainableLayout.second);
      // Entered under the name the module actually gave, which may carry a suffix.
      placeholders.try_emplace(PH->getName(), PH);
      holders.note(PH);
    }
    // A save name from the doc string is used exactly as written, without a suffix.
    SaveNode *save = hasSaveName ? function_->createSave(*saveName, value, PH,
                                                         /* skipSuffix */ true)
                                 : function_->createSave(out.name(), value, PH);
    // Lets `freeOutputName` see that this node holds its name when a later output asks for the
    // same one.
    holders.note(save);
    const std::string key =
        getAttrOr(loaderNameSignifier, out.doc_string(), out.name());
    RETURN_ERR_IF_NOT(outputPlaceholders_.try_emplace(key, PH).second,
                      "Already had output placeholder by name " + key,
                      ErrorValue::ErrorCode::UNKNOWN);
  }
  return Error::success();
}

} // namespace tarq
