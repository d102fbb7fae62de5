#ifndef TARQ_FUZZ_CAFFE2MODELLOAD_H
#define TARQ_FUZZ_CAFFE2MODELLOAD_H

#include "FuzzCommon.h"

#include "tarq/Backends/Interpreter/InterpreterFolding.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Importer/Caffe2ModelLoader.h"

#include "google/protobuf/stubs/logging.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace tarq {
namespace fuzz {

/// Silences protobuf's own log: the binary parser reports every string
/// field that is no UTF-8, which most mutated inputs have.
inline void quietProtobufLogs() {
  google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char *, int, const std::string &) {
      });
}

/// Where one input holds the weights network after the network description.
constexpr const char *caffe2PairSeparator = "\n#--init--#\n";

/// Loads a Caffe2 pair from the bytes of one fuzz input, written to two
/// files of the form \p suffix selects, through the tools' constructor with
/// an error pointer: whatever the nets hold must end in a loaded function or
/// an Error. The network's external inputs that the weights do not make are
/// given types: names beginning with "i" or "l" index vectors, the others
/// float images.
inline void loadCaffe2Pair(const uint8_t *data, size_t size,
                           const std::string &suffix) {
  static ScratchFile predictFile(".predict" + suffix);
  static ScratchFile initFile(".init" + suffix);
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  const size_t split = bytes.find(caffe2PairSeparator);
  const std::string predict = bytes.substr(0, split);
  const std::string init =
      split == std::string::npos
          ? std::string()
          : bytes.substr(split + std::string(caffe2PairSeparator).size());
  if (!predictFile.write(reinterpret_cast<const uint8_t *>(predict.data()),
                         predict.size()) ||
      !initFile.write(reinterpret_cast<const uint8_t *>(init.data()),
                      init.size())) {
    return;
  }
  auto predictNet = Caffe2ModelLoader::loadProtoFile(predictFile.path());
  auto initNet = Caffe2ModelLoader::loadProtoFile(initFile.path());
  if (!predictNet || !initNet) {
    ERR_TO_VOID(predictNet.takeError(), /* log */ false);
    ERR_TO_VOID(initNet.takeError(), /* log */ false);
    return;
  }
  std::unordered_set<std::string> weights;
  for (const auto &op : initNet->op()) {
    weights.insert(op.output().begin(), op.output().end());
  }
  static const Type image(ElemKind::FloatTy, {1, 2, 4, 4});
  static const Type index(ElemKind::Int32ITy, {4});
  static const Type index64(ElemKind::Int64ITy, {4});
  std::vector<const char *> names;
  std::vector<TypeRef> types;
  std::unordered_set<std::string> seen;
  for (const std::string &name : predictNet->external_input()) {
    if (weights.count(name) || !seen.insert(name).second || names.size() > 8) {
      continue;
    }
    names.push_back(name.c_str());
    types.push_back(name[0] == 'l' ? &index
                                   : name[0] == 'i' ? &index64 : &image);
  }
  Module mod;
  Function *F = mod.createFunction("main");
  Error err = Error::empty();
  // Inputs of odd length also clip quantized weights to the float16 range,
  // which requantizes them.
  Caffe2ModelLoader loader(predictFile.path(), initFile.path(), names, types,
                           *F, &err, /* originNameToTQPMap */ nullptr,
                           /* loadUniquedDummyQParams */ false,
                           /* zeroScaleFP16Clip */ false,
                           /* clipQuantRangeToFP16 */ (size & 1) != 0);
  ERR_TO_VOID(std::move(err), /* log */ false);
}

} // namespace fuzz
} // namespace tarq

#endif // TARQ_FUZZ_CAFFE2MODELLOAD_H
