// The Caffe2 importer: reading the two NetDefs, the order of a load, the
// described inputs, partitioned and in-memory models, loader-side folding
// and the operator dispatch.

#include "tarq/Importer/Caffe2ModelLoader.h"

#include "Caffe2OperatorSupport.h"

#include "tarq/Support/Support.h"

#include "glog/logging.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/tokenizer.h"
#include "google/protobuf/io/zero_copy_stream_impl.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/wire_format_lite.h"
#include "llvm/ADT/STLFunctionalExtras.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringSet.h"


#include <algorithm>
#include <climits>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <unordered_map>

namespace tarq {

using namespace caffe2_operators;

//===----------------------------------------------------------------------===//
// Helpers the operator families share
//===----------------------------------------------------------------------===//

namespace caffe2_operators {

// A missing "order" argument counts as "NCHW". A present one is returned as written, unchecked, so
// callers such as getChannel and hasChannelsLast reject unknown values themselves.
Expected<std::string> getOrder(const ArgumentMap &dict) {
  if (const caffe2::Argument *arg = findArg(dict, "order")) {
    std::string order;
    ASSIGN_VALUE_OR_RETURN_ERR(order, loadStringValue(arg));
    return order;
  }
  return std::string("NCHW");
}

// Gives the index of the channel dimension in a four-dimensional shape: 3 for NHWC, 1 for NCHW and
// so also 1 when no order is given. The comparison is exact, so "nhwc" in lower case is an error.
Expected<unsigned> getChannel(const ArgumentMap &dict) {
  std::string order;
  ASSIGN_VALUE_OR_RETURN_ERR(order, getOrder(dict));
  if (order == "NHWC") {
    return 3u;
  }
  if (order == "NCHW") {
    return 1u;
  }
  return MAKE_ERR(ErrorCode::UNKNOWN, "Invalid order field");
}

// Reads a height and width pair from the first spelling found: the plain name, then the "_h" and
// "_w" pair, then the plural list, then the default. With base "kernel", kernel=3 gives {3, 3},
// while kernel_h=3 with kernel_w=5 gives {3, 5}. The plain name wins even when the others are
// present too.
Expected<std::vector<unsigned>> getSizeHW(const ArgumentMap &dict,
                                          const std::string &base,
                                          unsigned defaultValue) {
  auto readOne = [](const caffe2::Argument *arg) -> Expected<unsigned> {
    int32_t v;
    ASSIGN_VALUE_OR_RETURN_ERR(v, loadIntValue(arg));
    // The sign is tested before the conversion, because -1 would otherwise turn into 4294967295
    // and pass as a huge size.
    if (v < 0) {
      return detail::makeIntRangeError(arg->name(), v, "unsigned");
    }
    return unsigned(v);
  };
  if (const caffe2::Argument *arg = findArg(dict, base)) {
    unsigned v;
    ASSIGN_VALUE_OR_RETURN_ERR(v, readOne(arg));
    return std::vector<unsigned>{v, v};
  }
  const caffe2::Argument *h = findArg(dict, base + "_h");
  const caffe2::Argument *w = findArg(dict, base + "_w");
  // The pair counts only when both sides are present; otherwise the search goes on to the plural
  // form and the default.
  if (h && w) {
    unsigned vh, vw;
    ASSIGN_VALUE_OR_RETURN_ERR(vh, readOne(h));
    ASSIGN_VALUE_OR_RETURN_ERR(vw, readOne(w));
    return std::vector<unsigned>{vh, vw};
  }
  if (const caffe2::Argument *arg = findArg(dict, base + "s")) {
    return getShape<unsigned>(arg, false);
  }
  return std::vector<unsigned>{defaultValue, defaultValue};
}

// Pads come back in the order top, left, bottom, right. A single "pad" is used for all four sides
// and takes precedence over "pad_t" and its companions, which in turn take precedence over the
// "pads" list. With none of them the result is four zeros.
Expected<std::vector<unsigned>> getPads(const ArgumentMap &dict) {
  auto readOne = [](const caffe2::Argument *arg) -> Expected<unsigned> {
    int32_t v;
    ASSIGN_VALUE_OR_RETURN_ERR(v, loadIntValue(arg));
    if (v < 0) {
      return detail::makeIntRangeError(arg->name(), v, "unsigned");
    }
    return unsigned(v);
  };
  if (const caffe2::Argument *arg = findArg(dict, "pad")) {
    unsigned p;
    ASSIGN_VALUE_OR_RETURN_ERR(p, readOne(arg));
    return std::vector<unsigned>{p, p, p, p};
  }
  // Finding "pad_t" selects the per-side form, and from then on the other three sides are
  // mandatory: a missing one is an error, not a zero.
  if (const caffe2::Argument *arg = findArg(dict, "pad_t")) {
    std::vector<unsigned> pads(4);
    ASSIGN_VALUE_OR_RETURN_ERR(pads[0], readOne(arg));
    // The array order fixes the result order, since names[i] fills slot i + 1 behind the top pad.
    // For pad_t=1, pad_l=2, pad_b=3, pad_r=4 the result is {1, 2, 3, 4}.
    const char *names[] = {"pad_l", "pad_b", "pad_r"};
    for (int i = 0; i < 3; ++i) {
      const caffe2::Argument *side = findArg(dict, names[i]);
      RETURN_ERR_IF_NOT(side, ErrorCode::UNKNOWN,
                        std::string("missing ") + names[i]);
      ASSIGN_VALUE_OR_RETURN_ERR(pads[i + 1], readOne(side));
    }
    return pads;
  }
  if (const caffe2::Argument *arg = findArg(dict, "pads")) {
    return getShape<unsigned>(arg, false);
  }
  return std::vector<unsigned>{0, 0, 0, 0};
}

// The default stands in only for an absent argument. One that is present but fails to load as an
// integer gives the error, so a malformed model is not silently read with the default. getFloatOr
// follows the same rule.
Expected<int32_t> getIntOr(const ArgumentMap &dict, const std::string &name,
                           int32_t defaultValue) {
  if (const caffe2::Argument *arg = findArg(dict, name)) {
    return loadIntValue(arg);
  }
  return defaultValue;
}

Expected<float> getFloatOr(const ArgumentMap &dict, const std::string &name,
                           float defaultValue) {
  if (const caffe2::Argument *arg = findArg(dict, name)) {
    return loadFloatValue(arg);
  }
  return defaultValue;
}

// Multiplies the dimensions in 64 bits and returns false as soon as a product does not fit, in
// which case count must not be used. {2, 3, 4} gives 24, and an empty shape gives 1, the size of a
// scalar. {2^32, 2^32} returns false. Overflow is judged step by step, so a zero dimension after
// the overflow does not change the answer.
bool elementCount(llvm::ArrayRef<dim_t> dims, uint64_t &count) {
  count = 1;
  for (dim_t d : dims) {
    if (__builtin_mul_overflow(count, uint64_t(d), &count)) {
      return false;
    }
  }
  return true;
}

} // namespace caffe2_operators

//===----------------------------------------------------------------------===//
// Shared checks
//===----------------------------------------------------------------------===//

Error Caffe2ModelLoader::checkInputs(const caffe2::OperatorDef &op,
                                     int count) const {
  // This is a lower bound only; extra inputs pass. The upper bound, where a type has one, is
  // tested by checkInputCount before the operator's loader runs.
  RETURN_ERR_IF_NOT(
      op.input_size() >= count, ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
      opErrMsg(op, strFormat("%s takes at least %d inputs, but the operator "
                             "has %d.",
                             op.type().c_str(), count, op.input_size())));
  return Error::success();
}

Error Caffe2ModelLoader::checkOutputs(const caffe2::OperatorDef &op,
                                      int count) const {
  RETURN_ERR_IF_NOT(
      op.output_size() >= count, ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
      opErrMsg(op, strFormat("%s has %d outputs, fewer than the %d it "
                             "produces.",
                             op.type().c_str(), op.output_size(), count)));
  return Error::success();
}

Error Caffe2ModelLoader::checkRank(const caffe2::OperatorDef &op,
                                   NodeValue value, size_t rank,
                                   const char *what) const {
  RETURN_ERR_IF_NOT(
      value.dims().size() == rank, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, strFormat("The %s must have %zu dimensions, but has %zu.",
                             what, rank, value.dims().size())));
  return Error::success();
}

Error Caffe2ModelLoader::checkShape(const caffe2::OperatorDef &op,
                                    ElemKind kind,
                                    llvm::ArrayRef<dim_t> dims) const {
  // checkTypeShape decides whether a tensor of this kind and shape can exist; its error is
  // replaced here by one that also names the operator.
  Error err = checkTypeShape(kind, dims);
  if (!err) {
    return Error::success();
  }
  // The message is copied out first, because the next statement consumes the error and its value
  // with it.
  const std::string why = err.peekErrorValue()->getMessage();
  ERR_TO_BOOL(std::move(err), /* log */ false);
  return MAKE_ERR(ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                  opErrMsg(op, "The result is no tensor: " + why));
}

Expected<NodeValue> Caffe2ModelLoader::inputAt(const caffe2::OperatorDef &op,
                                               int n) {
  // Asking for input n needs n + 1 inputs, so inputAt(op, 2) fails on an operator with two inputs,
  // before op.input(n) is read out of range.
  RETURN_IF_ERR(checkInputs(op, n + 1));
  return getNodeValueByName(op.input(n));
}

Error Caffe2ModelLoader::registerOutput(const caffe2::OperatorDef &op,
                                        NodeValue value) {
  RETURN_IF_ERR(checkOutputs(op));
  // Assignment, not insertion: an operator that writes to the name of an earlier value rebinds it,
  // and operators loaded later see the new value. This makes in-place operators work, and it makes
  // the order of the operators in the NetDef significant.
  namedValues_[op.output(0)] = value;
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Reading NetDefs
//===----------------------------------------------------------------------===//

namespace {

/// Parses the binary form from \p stream, with protobuf's size limit lifted
/// to the largest message it can read.
Expected<caffe2::NetDef>
parseBinary(google::protobuf::io::ZeroCopyInputStream &stream,
            const std::string &failure) {
  google::protobuf::io::CodedInputStream coded(&stream);
  coded.SetTotalBytesLimit(INT_MAX);
  caffe2::NetDef net;
  // Both tests are needed. The parser can stop early at a stray end-group tag and still report
  // success; ConsumedEntireMessage is true only when the stop was the real end of the input.
  RETURN_ERR_IF_NOT(net.ParseFromCodedStream(&coded) &&
                        coded.ConsumedEntireMessage(),
                    failure, ErrorCode::UNKNOWN);
  return net;
}

using google::protobuf::io::CodedInputStream;
using google::protobuf::internal::WireFormatLite;

/// The first output of the operator of the NetDef in \p stream whose bytes
/// hold the offset \p reached, and the bytes it takes; empty when there is
/// none. Reads the wire form without keeping any of it but the name.
std::pair<std::string, int64_t>
operatorAt(google::protobuf::io::ZeroCopyInputStream &stream,
           int64_t reached) {
  // Field numbers: NetDef's op, OperatorDef's output.
  constexpr int opField = 2, outputField = 2;
  CodedInputStream in(&stream);
  in.SetTotalBytesLimit(INT_MAX);
  // ReadTag returns 0 at the end of the input or on a bad tag, which ends the scan. Fields other
  // than an operator are skipped without being stored, as this runs just after memory ran out.
  while (uint32_t tag = in.ReadTag()) {
    uint32_t length;
    if (WireFormatLite::GetTagFieldNumber(tag) != opField ||
        WireFormatLite::GetTagWireType(tag) !=
            WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      if (!WireFormatLite::SkipField(&in, tag)) {
        break;
      }
      continue;
    }
    if (!in.ReadVarint32(&length)) {
      break;
    }
    // The position is taken after the tag and the length, so begin is the first byte of the
    // operator's own content and begin + length the first byte behind it.
    const int64_t begin = in.CurrentPosition();
    // Both ends count as inside. For begin 10 and length 100, the offsets 10 to 110 match. Offset
    // 110 goes to this operator, not the next one, whose content starts later because its own tag
    // and length come first.
    if (reached < begin || reached > begin + int64_t(length)) {
      if (!in.Skip(int(length))) {
        break;
      }
      continue;
    }
    // The limit makes ReadTag return 0 at the end of this operator, so the inner loop cannot run
    // on into the next one. It is never popped, since both ways out of that loop leave the
    // function without reading more.
    in.PushLimit(int(length));
    while (uint32_t inner = in.ReadTag()) {
      uint32_t size;
      if (WireFormatLite::GetTagFieldNumber(inner) == outputField &&
          WireFormatLite::GetTagWireType(inner) ==
              WireFormatLite::WIRETYPE_LENGTH_DELIMITED &&
          in.ReadVarint32(&size) && size <= 4096) {
        std::string name;
        if (in.ReadString(&name, int(size))) {
          // The size reported is that of the whole operator, not of the name or the tensor data
          // alone.
          return {name, int64_t(length)};
        }
        break;
      }
      if (!WireFormatLite::SkipField(&in, inner)) {
        break;
      }
    }
    break;
  }
  return {};
}

/// parseBinary, where memory that runs out on the way is an error naming
/// the tensor whose operator was being read, which \p again (a fresh
/// stream over the same bytes) finds, and \p what, the source of the bytes.
Expected<caffe2::NetDef> parseBinaryNamingWhatDoesNotFit(
    google::protobuf::io::ZeroCopyInputStream &stream,
    const std::string &failure,
    llvm::function_ref<
        std::unique_ptr<google::protobuf::io::ZeroCopyInputStream>()>
        again,
    const std::string &what) {
  int64_t reached;
  // Only std::bad_alloc is handled here. A parse that fails for another reason returns its error
  // from inside the try block, so reached is set exactly when the code below it runs.
  try {
    return parseBinary(stream, failure);
  } catch (const std::bad_alloc &) {
    // By now the parser's own reader and the half-built NetDef have been destroyed, which frees
    // their memory. The underlying stream belongs to the caller and still knows how many bytes
    // were taken from it.
    reached = stream.ByteCount();
  }
  // The first stream is already partly read, and offsets have to be counted from the first byte,
  // so the search needs a new one. A null result, such as from a file that no longer opens, only
  // costs the operator's name in the message.
  std::unique_ptr<google::protobuf::io::ZeroCopyInputStream> fresh = again();
  std::pair<std::string, int64_t> op;
  if (fresh) {
    op = operatorAt(*fresh, reached);
  }
  const std::string noMemory =
      "Cannot hold the model as it is read: out of memory";
  if (op.first.empty()) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY,
                    noMemory + " in " + what);
  }
  return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY,
                  strFormat("%s for the operator of tensor %s, %lld bytes of "
                            "%s",
                            noMemory.c_str(), op.first.c_str(),
                            (long long)op.second, what.c_str()));
}

/// Prints the diagnostics of the protobuf text parser to the log.
class TextErrorCollector : public google::protobuf::io::ErrorCollector {
public:
  explicit TextErrorCollector(std::string fileName)
      : fileName_(std::move(fileName)) {}
  void AddError(int line, google::protobuf::io::ColumnNumber column,
                const std::string &message) override {
    // Protobuf counts lines and columns from zero, so an error at (0, 0) is logged as [1, 1], the
    // way editors show it.
    LOG(ERROR) << strFormat("Caffe2 text parsing error in %s at [%d, %d]: ",
                            fileName_.c_str(), line + 1, int(column) + 1)
               << message;
  }

private:
  std::string fileName_;
};

// The details of a syntax error go only to the log, through the collector; the returned error
// carries the caller's general text. The parser keeps a pointer to the collector, which therefore
// has to live until the parse is done.
Error parseText(const std::string &text, caffe2::NetDef &net,
                const std::string &what, const std::string &failure) {
  TextErrorCollector errors(what);
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  RETURN_ERR_IF_NOT(parser.ParseFromString(text, &net), failure,
                    ErrorCode::UNKNOWN);
  return Error::success();
}

} // namespace

// The form is chosen by the file name and not by its content: a name that contains ".pbtxt" is
// read as text, any other as binary. Both the network and the weights of the file constructors
// come through here.
Expected<caffe2::NetDef>
Caffe2ModelLoader::loadProtoFile(const std::string &filename) {
  std::ifstream ff(filename, std::ios::in | std::ios::binary);
  RETURN_ERR_IF_NOT(ff,
                    strFormat("Can't find the model or network files for "
                              "%s",
                              filename.c_str()),
                    ErrorCode::UNKNOWN);
  // The same text for both files, followed by the name of the one that
  // does not parse.
  const bool text = filename.find(".pbtxt") != std::string::npos;
  const std::string failure =
      strFormat("Failed to parse the network descriptor. The file %s is not "
                "a NetDef in protobuf %s form.",
                filename.c_str(), text ? "text" : "binary");
  if (text) {
    std::ostringstream text;
    text << ff.rdbuf();
    RETURN_ERR_IF_NOT(!ff.bad(),
                      strFormat("Can't read the network file %s",
                                filename.c_str()),
                      ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
    caffe2::NetDef net;
    RETURN_IF_ERR(parseText(text.str(), net, filename, failure));
    return net;
  }
  google::protobuf::io::IstreamInputStream stream(&ff);
  // Declared outside the lambda because the stream the lambda returns only points to it. As a
  // local of the lambda it would be gone before operatorAt reads from it.
  std::ifstream reread;
  return parseBinaryNamingWhatDoesNotFit(
      stream, failure,
      [&]() -> std::unique_ptr<google::protobuf::io::ZeroCopyInputStream> {
        reread.open(filename, std::ios::in | std::ios::binary);
        if (!reread) {
          return nullptr;
        }
        return std::make_unique<google::protobuf::io::IstreamInputStream>(
            &reread);
      },
      "the network " + filename);
}

Expected<caffe2::NetDef> Caffe2ModelLoader::loadProto(const void *bytes,
                                                      size_t size) {
  // The wire format counts in signed 32 bits.
  RETURN_ERR_IF_NOT(size <= size_t(INT_MAX),
                    strFormat("Failed to parse NetDef: %zu bytes is more than "
                              "the 2147483647 bytes supported",
                              size),
                    ErrorCode::UNKNOWN);
  // A null pointer is accepted only with size 0, which parses as an empty NetDef. As a network
  // that still fails later, in loadNetwork, for having no external outputs.
  RETURN_ERR_IF_NOT(bytes || size == 0, "Failed to parse NetDef: no bytes",
                    ErrorCode::UNKNOWN);
  // Blocks of a MiB, so that the bytes handed out tell how far a parse got.
  constexpr int blockSize = 1 << 20;
  google::protobuf::io::ArrayInputStream stream(bytes, int(size), blockSize);
  return parseBinaryNamingWhatDoesNotFit(
      stream, "Failed to parse NetDef",
      [&] {
        return std::make_unique<google::protobuf::io::ArrayInputStream>(
            bytes, int(size));
      },
      "the network bytes");
}

//===----------------------------------------------------------------------===//
// Loading
//===----------------------------------------------------------------------===//

void Caffe2ModelLoader::reportResult(llvm::function_ref<Error()> load,
                                     Error *errPtr) {
  // Common end of the constructors that may be called without an error slot. With a slot, the
  // outcome is stored there, success included, and the caller decides. Without one, a failed load
  // ends the process. The wrapper turns memory running out anywhere in the load into an ordinary
  // error.
  Error err = errorWhenOutOfMemory(
      "Cannot hold the model as it is read: out of memory", load);
  if (errPtr) {
    *errPtr = std::move(err);
    return;
  }
  EXIT_ON_ERR(std::move(err));
}

// The weights network is a list of operators as well, but they go to loadWeight and not through
// the operator dispatch. The first failure stops the load, leaving the weights before it in place.
Error Caffe2ModelLoader::loadWeightsFromNet(caffe2::NetDef &net) {
  for (const auto &op : net.op()) {
    RETURN_IF_ERR(loadWeight(op));
  }
  return Error::success();
}

// Runs in three steps: reserve the output names, load the operators in file order, then create one
// placeholder and one save per external output. Weights and described inputs must be registered
// already, since operators look up their inputs by name.
Error Caffe2ModelLoader::loadNetwork(caffe2::NetDef &net) {
  // Output names are reserved first, so that no node or storage takes the
  // name its output placeholder will have.
  std::vector<std::string> legalNames;
  llvm::StringSet<> reserved;
  for (const std::string &name : net.external_output()) {
    std::string legal = legalizeName(name);
    // Only names that this call really added are remembered as reserved. A name the module already
    // held belongs to some other storage and must not be released below. legalNames still gets an
    // entry for each output, so that its indices match those of external_output.
    if (module_.getStorageNames().names.insert(legal).second) {
      reserved.insert(legal);
    }
    legalNames.push_back(std::move(legal));
  }

  for (const auto &op : net.op()) {
    // In a partitioned model each operator names its partition through its device option, and
    // function_ is switched before the operator is folded or loaded. An operator without a node
    // name looks up the empty string, so it fails unless a partition has that name.
    if (!partitionFunctions_.empty()) {
      const std::string &partition = op.device_option().node_name();
      auto it = partitionFunctions_.find(partition);
      RETURN_ERR_IF_NOT(
          it != partitionFunctions_.end(),
          strFormat("Did not find partition with name %s", partition.c_str()),
          ErrorCode::UNKNOWN);
      function_ = it->second;
    }
    RETURN_ERR_IF_NOT(function_, "Internal Tarq error; Graph was not valid.");
    if (constantFoldLoaderOps_) {
      auto folded = foldOperator(op);
      // Folding has three outcomes. An error is taken, logged and noted, and the operator is then
      // loaded as a normal node, so a failed fold does not fail the load. True means that the
      // result is already registered and nothing is left to load. False means that the operator
      // was not folded and is loaded as usual.
      if (!folded) {
        std::unique_ptr<ErrorValue> why = takeErrorValue(folded.takeError());
        VLOG(1) << "Error while trying to ConstantFold " << loadOperatorName(op)
                << ": " << why->logToString();
        noteNotFolded(op, &why->getMessage());
      } else if (*folded) {
        continue;
      } else {
        noteNotFolded(op);
      }
    } else {
      noteNotFolded(op);
    }
    RETURN_IF_ERR(loadOperator(op));
  }

  // Without outputs nothing would be saved and the loaded graph would have no visible result, so
  // such a network is refused.
  RETURN_ERR_IF_NOT(net.external_output_size() > 0,
                    "Network needs external outputs defined.",
                    ErrorCode::UNKNOWN);
  RETURN_ERR_IF_NOT(function_, "Internal Tarq error; Graph was not valid.");
  for (int i = 0; i < net.external_output_size(); ++i) {
    const std::string &name = net.external_output(i);
    NodeValue value;
    ASSIGN_VALUE_OR_RETURN_ERR(value,
                               getNodeValueByName(name, /* other F */ true));
    // The reserved name is released just before the placeholder takes it.
    if (reserved.erase(legalNames[i])) {
      module_.getStorageNames().names.erase(legalNames[i]);
    }
    Placeholder *PH = module_.createPlaceholder(
        module_.uniqueType(*value.getType()), legalNames[i],
        /* isTrainable */ false, "*");
    Node *N = value.getNode();
    // The save goes into the function that computes the value, which matters when partitions have
    // separate functions. Storage, or a node without a parent, has no such function, so the save
    // goes into function_, the one used last.
    Function *F = N->isStorage() || !N->getParent() ? function_
                                                    : N->getParent();
    F->createSave(name, value, PH);
    // The key is the name as the model spells it, not the legalized one, so callers can look
    // outputs up by their original names.
    outputPlaceholders_[name] = PH;
  }
  return Error::success();
}

Expected<bool> Caffe2ModelLoader::foldOperator(const caffe2::OperatorDef &op) {
  // The base class does the folding and uses this factory to get a second loader that works on the
  // function it passes in.
  return foldOperatorInLoader(op, [](Function *F) -> std::unique_ptr<Base> {
    return std::make_unique<Caffe2ModelLoader>(*F, nullptr);
  });
}

template <typename TensorProtoType>
Error Caffe2ModelLoader::loadInputsWithTensorProtoType(
    const StringSet &initializers, const TensorProtoType &in) {
  const std::string &name = in.name();
  // A name that already has a constant or a static placeholder got it from the weights, and must
  // not become an input as well. This is why the weights have to be loaded before the described
  // inputs.
  if (getConstantByNameOrNull(name) || getStaticPlaceholderByNameOrNull(name)) {
    return Error::success();
  }
  LoadWeightResult loaded;
  ASSIGN_VALUE_OR_RETURN_ERR(loaded, createAndSetTensorType(in));
  // Scales and offsets come as a pair, so the code below may test one of them and then use both.
  RETURN_ERR_IF_NOT(
      bool(loaded.offsets) == bool(loaded.scales),
      "For tensors with separate qparams, both scales and offsets must be "
      "loaded");
  // An initializer gets its data from a weight descriptor of the same name,
  // which was loaded first; described alone it would have no values.
  RETURN_ERR_IF_NOT(!initializers.count(name),
                    strFormat("The initializer %s has no weight that fills "
                              "it",
                              name.c_str()),
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  const Type &T = loaded.type;
  RETURN_ERR_IF_NOT(
      !(clipQuantRangeToFP16_ && T.isQuantizedType() &&
        !T.isFusedQuantizedType()),
      "Do not support clipQuantRangeToFP16 with unfused quantized input "
      "Placeholders: " +
          name);
  // Creates a public, non-static placeholder and records it under its model name. An input with
  // separate quantization parameters takes three of them: "x", "x_loaded_offsets" and
  // "x_loaded_scales".
  auto addInput = [&](const std::string &inputName, const Type &ty) -> Error {
    Placeholder *PH;
    ASSIGN_VALUE_OR_RETURN_ERR(
        PH, createAndRegisterPlaceholder(inputName, module_.uniqueType(ty),
                                         /* isStatic */ false,
                                         /* isTrainable */ false, "*"));
    inputPlaceholders_.try_emplace(inputName, PH);
    return Error::success();
  };
  RETURN_IF_ERR(addInput(name, T));
  if (loaded.offsets) {
    RETURN_IF_ERR(addInput(strFormat("%s_loaded_offsets", name.c_str()),
                           loaded.offsets->getType()));
    RETURN_IF_ERR(addInput(strFormat("%s_loaded_scales", name.c_str()),
                           loaded.scales->getType()));
  }
  return Error::success();
}

// Turns the shape descriptions stored in the network's own arguments into input placeholders:
// plain tensors from one argument, quantized ones from the other. Either may be absent. The
// pointers refer into net and are used only within this call.
Error Caffe2ModelLoader::loadInputs(const caffe2::NetDef &net,
                                    const StringSet &initializers) {
  const caffe2::Argument *shapeInfo = nullptr, *qshapeInfo = nullptr;
  for (const auto &arg : net.arg()) {
    if (arg.name() == "input_shape_info") {
      shapeInfo = &arg;
    } else if (arg.name() == "input_qshape_info") {
      qshapeInfo = &arg;
    }
    if (shapeInfo && qshapeInfo) {
      break;
    }
  }
  if (shapeInfo) {
    for (const auto &in : shapeInfo->tensors()) {
      RETURN_IF_ERR(loadInputsWithTensorProtoType(initializers, in));
    }
  }
  if (qshapeInfo) {
    for (const auto &in : qshapeInfo->qtensors()) {
      RETURN_IF_ERR(loadInputsWithTensorProtoType(initializers, in));
    }
  }
  return Error::success();
}

namespace {
/// The network's arguments by name, the later of two equal names winning.
ArgumentMap netArguments(const caffe2::NetDef &net) {
  // The map holds pointers into net and copies nothing, so it is valid only while net lives and is
  // not changed.
  ArgumentMap dict;
  for (const auto &arg : net.arg()) {
    dict[arg.name()] = &arg;
  }
  return dict;
}

Caffe2ModelLoader::StringSet initializerNames(const caffe2::NetDef &net) {
  Caffe2ModelLoader::StringSet names;
  ArgumentMap dict = netArguments(net);
  if (const caffe2::Argument *arg = findArg(dict, "initializers")) {
    names.insert(arg->strings().begin(), arg->strings().end());
  }
  return names;
}
} // namespace

Error Caffe2ModelLoader::initWithModule(caffe2::NetDef &networkDef,
                                        llvm::StringRef funName,
                                        runtime::PrePartitionedConfig *PPC) {
  // Both maps are filled while the functions are created, and get an entry for each function even
  // when its partition lists no devices or options. The clean-up below relies on this: the keys of
  // deviceIDs are all the functions created here.
  std::unordered_map<Function *, std::vector<uint64_t>> deviceIDs;
  std::unordered_map<Function *, std::map<std::string, std::string>>
      backendOpts;
  if (networkDef.partition_info_size() == 0) {
    function_ = module_.createFunction(funName);
  } else {
    for (const auto &partition : networkDef.partition_info()) {
      // With funName "net", the partition "p0" becomes the function "net_p0". If two entries share
      // a partition name, the later function replaces the earlier one in partitionFunctions_.
      Function *PF =
          module_.createFunction(funName.str() + "_" + partition.name());
      partitionFunctions_[partition.name()] = PF;
      auto &ids = deviceIDs[PF];
      // For example, the id -1 becomes 18446744073709551615 and not 4294967295, the value a
      // conversion without sign extension would give.
      for (int32_t id : partition.device_id()) {
        // Widened with its sign, as the partitioner reads 64-bit ids.
        ids.push_back(uint64_t(int64_t(id)));
      }
      auto &opts = backendOpts[PF];
      for (const auto &options : partition.backend_options()) {
        for (const auto &entry : options.option()) {
          // The backend name is put before the key, so that options of several backends can share
          // one map: backend "B" with key "k" gives "B_k". A repeated key keeps its last value.
          opts[options.backend_name() + "_" + entry.key()] = entry.val();
        }
      }
    }
  }

  // The functions have to exist before this call, as loading an operator looks its partition up in
  // partitionFunctions_.
  RETURN_IF_ERR(loadNetwork(networkDef));

  // The configuration is needed and written only for a partitioned model. Without partitions PPC
  // may be null, and if given it stays as it was.
  if (!partitionFunctions_.empty()) {
    RETURN_ERR_IF_NOT(
        PPC, "Partitioned model but no config to store meta information in.",
        ErrorCode::UNKNOWN);
    PPC->funcName = funName.str();
    PPC->funcs.reserve(partitionFunctions_.size());
    PPC->logicalIDs.reserve(partitionFunctions_.size());
    // Functions named twice in partition_info are bound once; the others
    // have no binding and are erased like the empty ones.
    llvm::SmallPtrSet<Function *, 8> bound;
    for (auto &entry : partitionFunctions_) {
      bound.insert(entry.second);
    }
    for (auto &entry : deviceIDs) {
      if (!bound.count(entry.first)) {
        module_.eraseFunction(entry.first);
      }
    }
    for (auto &entry : partitionFunctions_) {
      Function *PF = entry.second;
      // A partition that no operator or save was placed in gives no entry in the configuration.
      // Only the module drops the function here; the map being iterated stays unchanged until it
      // is cleared after the loop.
      if (PF->getNodes().empty()) {
        module_.eraseFunction(PF);
        continue;
      }
      PF->orderNodes();
      // The vectors of the configuration are parallel: index i in each of them describes the
      // function funcs[i]. Whatever is added for one function must be added to all of them in the
      // same pass.
      PPC->funcs.push_back(PF);
      PPC->logicalIDs.push_back(deviceIDs[PF]);
      PPC->backendSpecificOpts.push_back(backendOpts[PF]);
      PPC->replicationCounts.push_back(1);
      PPC->backendHints.push_back(BackendHints());
      RETURN_IF_ERR(PF->verifyOrError());
    }
    // Nothing reads the map afterwards; erased functions must not stay in
    // it.
    partitionFunctions_.clear();
  }
  // Runs after the whole network is loaded, because until then a constant without users may still
  // be needed by a later operator.
  deleteUnusedConstants();
  RETURN_IF_ERR(verifyDummyQParams());
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Constructors
//===----------------------------------------------------------------------===//

Caffe2ModelLoader::Caffe2ModelLoader(
    const std::string &netDescFilename, const std::string &netWeightFilename,
    llvm::ArrayRef<const char *> names, llvm::ArrayRef<TypeRef> types,
    Function &F, Error *errPtr, OriginNameToTQPMap *originNameToTQPMap,
    bool loadUniquedDummyQParams, bool zeroScaleFP16Clip,
    bool clipQuantRangeToFP16)
    : Base(names, types, &F, errPtr, /* loadIntoExistingModule */ false,
           originNameToTQPMap, loadUniquedDummyQParams,
           /* replaceDummyTQPs */ false, zeroScaleFP16Clip,
           clipQuantRangeToFP16) {
  // The base constructor may already have failed and stored its error. Loading on would work on an
  // incomplete loader, and reportResult would overwrite that first error.
  if (errPtr && *errPtr) {
    return;
  }
  auto setup = [&]() -> Error {
    caffe2::NetDef networkDef, weightsDef;
    // Both files are parsed before anything is loaded, so an unreadable weights file is reported
    // before weights or operators are added. Then the weights go first, since the operators refer
    // to them by name.
    ASSIGN_VALUE_OR_RETURN_ERR(networkDef, loadProtoFile(netDescFilename));
    ASSIGN_VALUE_OR_RETURN_ERR(weightsDef, loadProtoFile(netWeightFilename));
    RETURN_IF_ERR(loadWeightsFromNet(weightsDef));
    RETURN_IF_ERR(loadNetwork(networkDef));
    function_->orderNodes();
    RETURN_IF_ERR(function_->verifyOrError());
    deleteUnusedConstants();
    RETURN_IF_ERR(verifyDummyQParams());
    return Error::success();
  };
  reportResult(setup, errPtr);
}

Caffe2ModelLoader::Caffe2ModelLoader(const std::string &netDescFilename,
                                     const std::string &netWeightFilename,
                                     llvm::ArrayRef<const char *> names,
                                     llvm::ArrayRef<TypeRef> types,
                                     Module &mod, llvm::StringRef funName,
                                     runtime::PrePartitionedConfig *PPC,
                                     Error *errPtr)
    : Base(names, types, mod, errPtr) {
  if (errPtr && *errPtr) {
    return;
  }
  auto setup = [&]() -> Error {
    caffe2::NetDef networkDef, weightsDef;
    ASSIGN_VALUE_OR_RETURN_ERR(networkDef, loadProtoFile(netDescFilename));
    ASSIGN_VALUE_OR_RETURN_ERR(weightsDef, loadProtoFile(netWeightFilename));
    RETURN_IF_ERR(loadWeightsFromNet(weightsDef));
    return initWithModule(networkDef, funName, PPC);
  };
  reportResult(setup, errPtr);
}

Caffe2ModelLoader::Caffe2ModelLoader(
    const std::string &modelStr, uint32_t weightsCount,
    const onnxTensorDescriptorV1 *weightDescriptors, Module &mod,
    Error *errPtr, OriginNameToTQPMap *originNameToTQPMap,
    bool clipQuantRangeToFP16)
    : Base({}, {}, mod, errPtr, /* loadIntoExistingModule */ false,
           originNameToTQPMap, /* loadUniquedDummyQParams */ false,
           /* replaceDummyTQPs */ false, /* zeroScaleFP16Clip */ false,
           clipQuantRangeToFP16) {
  // This constructor has no fallback that ends the process on a failed load, so the slot is
  // mandatory and is written unconditionally at the end.
  CHECK(errPtr) << "The text constructor needs an error slot";
  if (*errPtr) {
    return;
  }
  constantFoldLoaderOps_ = false;
  auto setup = [&]() -> Error {
    caffe2::NetDef networkDef;
    RETURN_IF_ERR(parseText(modelStr, networkDef, "a model string",
                            "Error loading model from string"));
    // The order of these steps matters: the initializer names are read first, then the weights are
    // loaded, then the inputs. loadInputs uses the names to tell a real input from an initializer
    // whose weight was not supplied.
    const StringSet initializers = initializerNames(networkDef);
    RETURN_IF_ERR(loadWeights(weightsCount, weightDescriptors));
    RETURN_IF_ERR(loadInputs(networkDef, initializers));
    // The partition description of such a model is not kept.
    runtime::PrePartitionedConfig dummyPPC;
    return initWithModule(networkDef, "dummy", &dummyPPC);
  };
  *errPtr = setup();
}

Caffe2ModelLoader::Caffe2ModelLoader(
    const void *model, uint32_t modelSize, uint32_t weightsCount,
    const onnxTensorDescriptorV1 *weightDescriptors, Module &mod,
    llvm::StringRef funName, runtime::PrePartitionedConfig *PPC,
    Error *errPtr, bool constFoldInLoader,
    OriginNameToTQPMap *originNameToTQPMap, bool loadUniquedDummyQParams,
    bool zeroScaleFP16Clip, bool clipQuantRangeToFP16)
    : Base({}, {}, mod, errPtr, /* loadIntoExistingModule */ false,
           originNameToTQPMap, loadUniquedDummyQParams,
           /* replaceDummyTQPs */ false, zeroScaleFP16Clip,
           clipQuantRangeToFP16) {
  if (errPtr && *errPtr) {
    return;
  }
  constantFoldLoaderOps_ = constFoldInLoader;
  auto setup = [&]() -> Error {
    caffe2::NetDef networkDef;
    ASSIGN_VALUE_OR_RETURN_ERR(networkDef, loadProto(model, modelSize));
    const StringSet initializers = initializerNames(networkDef);
    RETURN_IF_ERR(loadWeights(weightsCount, weightDescriptors));
    RETURN_IF_ERR(loadInputs(networkDef, initializers));
    // External inputs include the weights, so those are filtered out by name to leave the real
    // inputs in network order. With external inputs "data" and "w" and a weight descriptor "w",
    // orderedInputNames_ gets just "data".
    StringSet weightNames;
    for (uint32_t i = 0; i < weightsCount; ++i) {
      weightNames.insert(weightDescriptors[i].name);
    }
    for (const std::string &name : networkDef.external_input()) {
      if (!weightNames.count(name)) {
        orderedInputNames_.push_back(name);
      }
    }
    for (const std::string &name : networkDef.external_output()) {
      orderedOutputNames_.push_back(name);
    }
    return initWithModule(networkDef, funName, PPC);
  };
  reportResult(setup, errPtr);
}

Caffe2ModelLoader::Caffe2ModelLoader(Function &F, Error *errPtr)
    : Base({}, {}, &F, errPtr) {
  deleteUnusedConstants();
}

//===----------------------------------------------------------------------===//
// Broadcast hooks and the operator dispatch
//===----------------------------------------------------------------------===//

Expected<bool> Caffe2ModelLoader::getBroadcast(const ArgumentMap &dict) {
  const caffe2::Argument *arg = findArg(dict, "broadcast");
  if (!arg) {
    return false;
  }
  int32_t value;
  ASSIGN_VALUE_OR_RETURN_ERR(value, loadIntValue(arg));
  // Only the value 1 turns broadcasting on; an absent argument, 0 or any other number leaves it
  // off.
  return value == 1;
}

bool Caffe2ModelLoader::hasMultidirectionalBroadcast(const llvm::StringRef) {
  // The answer is the same for every operator type, whatever name is passed.
  return false;
}

Expected<bool> Caffe2ModelLoader::hasChannelsLast(const caffe2::OperatorDef &op,
                                                  const ArgumentMap &dict) {
  std::string order;
  ASSIGN_VALUE_OR_RETURN_ERR(order, getOrder(dict));
  RETURN_ERR_IF_NOT(order == "NCHW" || order == "NHWC", ErrorCode::UNKNOWN,
                    opErrMsg(op, "Invalid order field"));
  return order == "NHWC";
}

const llvm::StringMap<Caffe2ModelLoader::OperatorHandler> &
Caffe2ModelLoader::operatorTable() {
  static const llvm::StringMap<OperatorHandler> table = [] {
    llvm::StringMap<OperatorHandler> t;
    auto add = [&t](llvm::StringRef name, OperatorHandler handler) {
      // try_emplace does not replace an existing entry, so without this check a second row for a
      // type would be dropped unnoticed.
      CHECK(t.try_emplace(name, handler).second)
          << "The Caffe2 operator type " << name.str()
          << " is listed twice";
    };
#define TARQ_CAFFE2_MEMBER(Family, Member, Name, Inputs)                       \
  add(Name, [](Caffe2ModelLoader &L, const caffe2::OperatorDef &op,           \
               ArgumentMap &A) -> Error {                                      \
    return L.loadMember(Caffe2ModelLoader::Family##Op::Member, op, A);         \
  });
// A fill type whose InNetwork is false gets no handler here, although inputCountTable still lists
// its input count. If the common operators do not handle it either, loadOperator reports it as
// unsupported.
#define TARQ_CAFFE2_FILL(Member, Name, InNetwork, Inputs)                      \
  if (InNetwork) {                                                             \
    add(Name, [](Caffe2ModelLoader &L, const caffe2::OperatorDef &op,         \
                 ArgumentMap &A) -> Error {                                    \
      return L.loadMember(Caffe2ModelLoader::FillOp::Member, op, A);           \
    });                                                                        \
  }
#define TARQ_CAFFE2_SINGLE(Name, Loader, Inputs)                               \
  add(Name, [](Caffe2ModelLoader &L, const caffe2::OperatorDef &op,           \
               ArgumentMap &A) -> Error { return L.Loader(op, A); });
#include "tarq/Importer/Caffe2Operators.def"
    return t;
  }();
  return table;
}

namespace {
/// The input counts of every type of Caffe2Operators.def, made once. A type
/// listed twice, or a common row for a type the common table does not
/// convert, is a fault of the table. A common type without a row has its
/// count left to its loader (the tests name it).
const llvm::StringMap<Caffe2InputCount> &inputCountTable() {
  static const llvm::StringMap<Caffe2InputCount> table = [] {
    using namespace caffe2_inputs;
    const std::vector<std::string> common =
        Caffe2ModelLoader::commonOperatorTypes();
    llvm::StringMap<Caffe2InputCount> t;
    auto add = [&t](llvm::StringRef name, Caffe2InputCount count) {
      CHECK(t.try_emplace(name, count).second)
          << "The Caffe2 operator type " << name.str()
          << " has two input counts";
    };
    auto addCommon = [&](llvm::StringRef name, Caffe2InputCount count) {
      CHECK(std::count(common.begin(), common.end(), name.str()))
          << "The Caffe2 operator type " << name.str()
          << " is not one of the common table";
      add(name, count);
    };
#define TARQ_CAFFE2_MEMBER(Family, Member, Name, Inputs) add(Name, Inputs);
#define TARQ_CAFFE2_SINGLE(Name, Loader, Inputs) add(Name, Inputs);
#define TARQ_CAFFE2_FILL(Member, Name, InNetwork, Inputs) add(Name, Inputs);
#define TARQ_CAFFE2_COMMON(Name, Inputs) addCommon(Name, Inputs);
#include "tarq/Importer/Caffe2Operators.def"
    return t;
  }();
  return table;
}
} // namespace

// None means that the table has no row for the type. checkInputCount lets such operators pass, so
// an unknown type is reported as unsupported by loadOperator and not as having a wrong count.
llvm::Optional<Caffe2InputCount>
Caffe2ModelLoader::inputCountOf(llvm::StringRef type) {
  auto it = inputCountTable().find(type);
  if (it == inputCountTable().end()) {
    return llvm::None;
  }
  return it->second;
}

Error Caffe2ModelLoader::checkInputCount(const caffe2::OperatorDef &op) const {
  llvm::Optional<Caffe2InputCount> count = inputCountOf(op.type());
  // A count marked as worded is not enforced here, which leaves the check to the operator's
  // loader.
  if (!count || count->worded) {
    return Error::success();
  }
  const int n = op.input_size();
  RETURN_ERR_IF_NOT(
      n >= count->min, ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
      opErrMsg(op, strFormat("%s takes at least %d inputs, but the operator "
                             "has %d.",
                             op.type().c_str(), count->min, n)));
  RETURN_ERR_IF_NOT(
      count->max < 0 || n <= count->max,
      ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
      opErrMsg(op, strFormat("%s takes at most %d inputs, but the operator "
                             "has %d.",
                             op.type().c_str(), count->max, n)));
  return Error::success();
}

std::vector<std::string> Caffe2ModelLoader::operatorTypes() {
  std::vector<std::string> names;
  for (const auto &entry : operatorTable()) {
    names.push_back(entry.getKey().str());
  }
  // StringMap iterates in hash order, so sorting is what makes the list stable. It holds the types
  // of operatorTable only, not those handled by the common loader.
  std::sort(names.begin(), names.end());
  return names;
}

// Loads one operator into function_. Its type is offered to the common loader first, so the Caffe2
// table is consulted only for types that loader does not take.
Error Caffe2ModelLoader::loadOperator(const caffe2::OperatorDef &op) {
  ArgumentMap dict;
  for (const auto &arg : op.arg()) {
    // The entries point into op, so the map must not outlive it. Of two arguments with the same
    // name the later one wins.
    dict[arg.name()] = &arg;
  }
  const std::string &typeName = op.type();
  if (!op.name().empty()) {
    module_.registerOriginalName(op.name());
  }
  // Comes before either kind of loader, so that a wrong number of inputs is reported uniformly and
  // before any node is created for the operator.
  RETURN_IF_ERR(checkInputCount(op));
  bool loaded;
  ASSIGN_VALUE_OR_RETURN_ERR(loaded, tryLoadCommonOperator(typeName, op, dict));
  if (loaded) {
    return Error::success();
  }

  auto it = operatorTable().find(typeName);
  if (it == operatorTable().end()) {
    return MAKE_ERR(unexpectedNodeErrorMessage(op, "Unsupported operator."),
                    ErrorCode::UNKNOWN);
  }
  return it->second(*this, op, dict);
}

} // namespace tarq
