// The ONNX importer: its options, the reading of model files in binary,
// text and zip form, construction and the order of one load.

#include "ONNXModelLoaderSupport.h"
#include "ONNXQuantizedChains.h"

#include "tarq/Support/ZipUtils.h"

#include "glog/logging.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/tokenizer.h"
#include "google/protobuf/io/zero_copy_stream_impl.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/wire_format_lite.h"
#include "llvm/ADT/Optional.h"
#include "llvm/ADT/STLFunctionalExtras.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarq {

using namespace onnx_loader;

//===----------------------------------------------------------------------===//
// Options
//===----------------------------------------------------------------------===//

llvm::cl::OptionCategory onnxModelLoaderCat("ONNX Model Loader Options");

std::vector<std::string> onnxDefineSymbol;

namespace {

/// \p lines joined; the first \p numPadded are padded with blanks to
/// \p width and every line but the last is followed by a line break (the
/// last too when \p breakAfterLast).
std::string joinHelpLines(llvm::ArrayRef<const char *> lines, size_t width,
                          size_t numPadded, bool breakAfterLast) {
  std::string text;
  for (size_t i = 0, e = lines.size(); i < e; ++i) {
    std::string line = lines[i];
    if (i < numPadded && line.size() < width) {
      line.append(width - line.size(), ' ');
    }
    text += line;
    if (i + 1 < e || breakAfterLast) {
      text += "\n";
    }
  }
  return text;
}

const std::string &defineSymbolHelp() {
  static const std::string text = joinHelpLines(
      {"Define (replace) the undefined symbols from the tensor descriptions",
       "in the ONNX model with actual integer sizes. The undefined symbols",
       "are marked in the proto description with the 'dim_param' field. For",
       "example, if the model contains a tensor with the size described as",
       "'None' x 3 x 224 x 224, the symbol 'None' can be replaced with an",
       "actual integer size (for example 1) by using the following command",
       "line option:", "    -onnx-define-symbol=None,1",
       "Multiple symbols can be defined using this option, for example:",
       "    -onnx-define-symbol=<symbol_name1>,<symbol_value1>",
       "    -onnx-define-symbol=<symbol_name2>,<symbol_value2>",
       "    .................................................."},
      67, 11, true);
  return text;
}

const std::string &exportRnnStatesHelp() {
  static const std::string text = joinHelpLines(
      {"Option to export the states of the ONNX RNN operators (for example",
       "RNN, GRU, LSTM) as graph placeholders regardless of whether the",
       "states are explicitly set or not in the graph. The placeholders are",
       "also providing an automatic way for tracking the RNN states since",
       "the states are updated automatically with the new RNN states after",
       "each inference. Default is false."},
      67, 5, false);
  return text;
}

llvm::cl::list<std::string, std::vector<std::string>> onnxDefineSymbolOpt(
    "onnx-define-symbol", llvm::cl::location(onnxDefineSymbol),
    llvm::cl::ZeroOrMore, llvm::cl::value_desc("name,value"),
    llvm::cl::desc(defineSymbolHelp()), llvm::cl::cat(onnxModelLoaderCat));

} // namespace

llvm::cl::opt<bool>
    onnxExportRnnStatesOpt("onnx-export-rnn-states",
                           llvm::cl::desc(exportRnnStatesHelp()),
                           llvm::cl::Optional, llvm::cl::init(false),
                           llvm::cl::cat(onnxModelLoaderCat));

llvm::cl::opt<unsigned> loopUnrollLimit(
    "loop-unroll-limit",
    llvm::cl::desc("Maximum unrollable iterations for the Loop operator"),
    llvm::cl::Optional, llvm::cl::init(20), llvm::cl::cat(onnxModelLoaderCat));

llvm::cl::opt<unsigned> rawDataLeftInFileBytes(
    "onnx-raw-data-in-file-bytes",
    llvm::cl::desc("Initializers of a binary ONNX model file whose raw data "
                   "holds at least this many bytes are read from the file "
                   "into their tensors, not into the parsed model"),
    llvm::cl::Optional, llvm::cl::init(1u << 20), llvm::cl::Hidden,
    llvm::cl::cat(onnxModelLoaderCat));

void setOnnxDefineSymbol(const std::vector<std::string> &lst) {
  onnxDefineSymbol = lst;
}

//===----------------------------------------------------------------------===//
// Shared names
//===----------------------------------------------------------------------===//

namespace runtime {
std::string getPartitionIdPrefix(int idx) {
  return "partition_" + std::to_string(idx) + "_";
}
std::string getLogicalDeviceSignfier(int idx) {
  return "logicalDevice_" + std::to_string(idx);
}
std::string getBackendSpecificOptKeySignifier(int idx) {
  return "backendSpecificOpts_key_" + std::to_string(idx);
}
std::string getBackendSpecificOptValSignifier(int idx) {
  return "backendSpecificOpts_val_" + std::to_string(idx);
}
} // namespace runtime

std::string getTypeAttrID(unsigned idx, const std::string &name, bool isInput,
                          const std::string &prefix) {
  return prefix + (isInput ? "i" : "o") + std::to_string(idx) + "_" + name;
}

//===----------------------------------------------------------------------===//
// Model reading
//===----------------------------------------------------------------------===//

namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

/// An initializer as the wire form of a model places it: its name, the
/// bytes of its largest data field and the span of the model's bytes that
/// it takes.
struct InitializerSpan {
  std::string name;
  uint64_t dataBytes = 0;
  int64_t begin = 0, end = 0;
};

/// Reads the name and data size of the TensorProto that \p in is limited
/// to. False when the bytes are not a TensorProto.
bool scanTensor(CodedInputStream &in, InitializerSpan &span) {
  // Field numbers of TensorProto: the name and the fields that hold data.
  constexpr int nameField = 8;
  constexpr int dataFields[] = {4, 5, 6, 7, 9, 10, 11};
  while (uint32_t tag = in.ReadTag()) {
    const int field = WireFormatLite::GetTagFieldNumber(tag);
    if (WireFormatLite::GetTagWireType(tag) !=
        WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      if (!WireFormatLite::SkipField(&in, tag)) {
        return false;
      }
      continue;
    }
    uint32_t length;
    if (!in.ReadVarint32(&length)) {
      return false;
    }
    if (field == nameField && length <= 4096) {
      if (!in.ReadString(&span.name, int(length))) {
        return false;
      }
      continue;
    }
    if (std::find(std::begin(dataFields), std::end(dataFields), field) !=
        std::end(dataFields)) {
      span.dataBytes = std::max<uint64_t>(span.dataBytes, length);
    }
    if (!in.Skip(int(length))) {
      return false;
    }
  }
  return true;
}

/// The initializer of the model in \p stream whose bytes hold the offset
/// \p reached, or none. Reads the wire form without keeping any of it but
/// names.
llvm::Optional<InitializerSpan>
initializerAt(google::protobuf::io::ZeroCopyInputStream &stream,
              int64_t reached) {
  // Field numbers: ModelProto's graph, GraphProto's initializer.
  constexpr int graphField = 7, initializerField = 5;
  CodedInputStream in(&stream);
  in.SetTotalBytesLimit(INT_MAX);
  auto enter = [&](int wanted, auto &&inside) {
    while (uint32_t tag = in.ReadTag()) {
      if (WireFormatLite::GetTagFieldNumber(tag) != wanted ||
          WireFormatLite::GetTagWireType(tag) !=
              WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
        if (!WireFormatLite::SkipField(&in, tag)) {
          return false;
        }
        continue;
      }
      uint32_t length;
      if (!in.ReadVarint32(&length)) {
        return false;
      }
      const int64_t begin = in.CurrentPosition();
      const CodedInputStream::Limit limit = in.PushLimit(int(length));
      const bool found = inside(begin, begin + int64_t(length));
      if (found) {
        return true;
      }
      if (!in.ConsumedEntireMessage()) {
        in.Skip(in.BytesUntilLimit());
      }
      in.PopLimit(limit);
    }
    return false;
  };
  InitializerSpan span;
  const bool found = enter(graphField, [&](int64_t, int64_t) {
    return enter(initializerField, [&](int64_t begin, int64_t end) {
      if (reached < begin || reached > end) {
        return false;
      }
      span.begin = begin;
      span.end = end;
      return scanTensor(in, span);
    });
  });
  if (!found || span.name.empty()) {
    return llvm::None;
  }
  return span;
}

/// Parses \p stream as loadProto does; memory that runs out on the way is
/// an error naming the initializer that was being read, which \p again (a
/// fresh stream over the same bytes) finds, and \p what, the source of the
/// bytes.
Expected<onnx::ModelProto> parseNamingWhatDoesNotFit(
    google::protobuf::io::ZeroCopyInputStream &stream,
    llvm::function_ref<
        std::unique_ptr<google::protobuf::io::ZeroCopyInputStream>()>
        again,
    const std::string &what) {
  int64_t reached;
  try {
    return ONNXModelLoader::loadProto(stream);
  } catch (const std::bad_alloc &) {
    reached = stream.ByteCount();
  }
  std::unique_ptr<google::protobuf::io::ZeroCopyInputStream> fresh = again();
  llvm::Optional<InitializerSpan> span;
  if (fresh) {
    span = initializerAt(*fresh, reached);
  }
  if (!span) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY,
                    "Cannot hold " + what + " as it is read: out of memory");
  }
  return MAKE_ERR(
      ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY,
      strFormat("Cannot allocate the %llu bytes of initializer %s of %s as it "
                "is read: out of memory",
                (unsigned long long)span->dataBytes, span->name.c_str(),
                what.c_str()));
}

} // namespace

Expected<onnx::ModelProto>
ONNXModelLoader::loadProto(google::protobuf::io::ZeroCopyInputStream &iStream) {
  google::protobuf::io::CodedInputStream codedStream(&iStream);
  // Models larger than the library's default limit parse too.
  codedStream.SetTotalBytesLimit(INT_MAX);
  onnx::ModelProto MP;
  RETURN_ERR_IF_NOT(MP.ParseFromCodedStream(&codedStream),
                    "Failed to parse ModelProto",
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  return MP;
}

Expected<onnx::ModelProto> ONNXModelLoader::loadProto(const void *onnxModel,
                                                      size_t onnxModelSize) {
  RETURN_ERR_IF_NOT(onnxModelSize <= size_t(INT_MAX),
                    strFormat("Failed to parse ModelProto: a model of %zu "
                              "bytes is larger than the 2147483647 bytes "
                              "supported",
                              onnxModelSize),
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  RETURN_ERR_IF_NOT(onnxModel || onnxModelSize == 0,
                    "Failed to parse ModelProto: no model bytes",
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  // Blocks of a MiB, so that the bytes handed out tell how far a parse got.
  constexpr int blockSize = 1 << 20;
  google::protobuf::io::ArrayInputStream arrayStream(
      onnxModel, int(onnxModelSize), blockSize);
  return parseNamingWhatDoesNotFit(
      arrayStream,
      [&] {
        return std::make_unique<google::protobuf::io::ArrayInputStream>(
            onnxModel, int(onnxModelSize));
      },
      "the model bytes");
}

namespace {

/// Prints the diagnostics of the protobuf text parser.
class OnnxTxtErrCollector : public google::protobuf::io::ErrorCollector {
public:
  void AddError(int line, google::protobuf::io::ColumnNumber column,
                const std::string &message) override {
    llvm::errs() << strFormat("ONNX parsing error at [%d, %d]: ", line,
                              int(column))
                 << message << "\n";
  }
  void AddWarning(int line, google::protobuf::io::ColumnNumber column,
                  const std::string &message) override {
    llvm::errs() << strFormat("ONNX parsing warning at [%d, %d]: ", line,
                              int(column))
                 << message << "\n";
  }
};

Error parseTextModel(const std::string &text, onnx::ModelProto &MP) {
  OnnxTxtErrCollector errorCollector;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errorCollector);
  RETURN_ERR_IF_NOT(parser.ParseFromString(text, &MP),
                    "Failed to parse ModelProto",
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  return Error::success();
}

/// A record of a zipped model; a missing or unreadable one is an invalid
/// model.
Expected<std::string> readZipRecord(ZipReader &zip, const std::string &name,
                                    const std::string &fileName) {
  auto record = zip.getRecord(name);
  if (!record) {
    const std::string why = ERR_TO_STRING(record.takeError());
    return MAKE_ERR(strFormat("Cannot read the record %s of the zipped model "
                              "%s: %s",
                              name.c_str(), fileName.c_str(), why.c_str()),
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  }
  return std::move(*record);
}

Expected<onnx::ModelProto> loadZipProto(const std::string &filename) {
  auto opened = ZipReader::open(filename);
  if (!opened) {
    const std::string why = ERR_TO_STRING(opened.takeError());
    return MAKE_ERR(strFormat("Cannot open the zipped model %s: %s",
                              filename.c_str(), why.c_str()),
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  }
  ZipReader &zip = **opened;
  onnx::ModelProto MP;
  {
    std::string model;
    ASSIGN_VALUE_OR_RETURN_ERR(model, readZipRecord(zip, "model", filename));
    if (!MP.ParseFromString(model)) {
      MP.Clear();
      RETURN_IF_ERR(parseTextModel(model, MP));
    }
  }
  std::string weights;
  ASSIGN_VALUE_OR_RETURN_ERR(weights, readZipRecord(zip, "weights", filename));
  // The leading decimal number; text without one counts as no weights.
  const long long numWeights = std::strtoll(weights.c_str(), nullptr, 10);
  onnx::GraphProto *graph = MP.mutable_graph();
  for (long long i = 0; i < numWeights && i <= INT32_MAX; ++i) {
    const std::string name = "weight_" + std::to_string(i);
    std::string record;
    ASSIGN_VALUE_OR_RETURN_ERR(record, readZipRecord(zip, name, filename));
    RETURN_ERR_IF_NOT(graph->add_initializer()->ParseFromString(record),
                      strFormat("Failed to parse the TensorProto of the "
                                "record %s of the zipped model %s",
                                name.c_str(), filename.c_str()),
                      ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  }
  return MP;
}

} // namespace

namespace {

/// Refuses a parsed model that holds nothing of a model: protobuf reads an
/// empty file, and many text files, as a message without fields, which is
/// no model at all (every ONNX model states its ir_version).
Error checkReadableModel(const onnx::ModelProto &MP, const std::string &what) {
  RETURN_ERR_IF_NOT(MP.has_ir_version(),
                    what + " is not a readable ONNX model.",
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  return Error::success();
}

/// Fields of at least this many bytes other than raw data left in the file
/// (data of other forms, a constant operator's tensor) make the model one
/// that is parsed whole.
constexpr uint32_t largestCopiedField = 64u << 20;

void addVarint(std::string &out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) {
    out.push_back(char(v | 0x80));
  }
  out.push_back(char(v));
}

// The whole parse reads the wire form more strictly than CodedInputStream
// does: a field that it refuses, read here and copied re-encoded, would be
// accepted. These take what it takes.

/// The next tag of \p in, 0 at the end of the message, its limit or a
/// zero tag (ConsumedEntireMessage tells which); none for a tag of more
/// than 5 bytes.
llvm::Optional<uint32_t> readTag(CodedInputStream &in) {
  const int before = in.CurrentPosition();
  const uint32_t tag = in.ReadTag();
  if (in.CurrentPosition() - before > 5) {
    return llvm::None;
  }
  return tag;
}

/// Reads the length of a length-delimited field into \p length: at most 5
/// bytes and at most INT_MAX less protobuf's 16 bytes of slop.
bool readLength(CodedInputStream &in, uint32_t &length) {
  const int before = in.CurrentPosition();
  uint64_t value;
  if (!in.ReadVarint64(&value) || in.CurrentPosition() - before > 5 ||
      value > uint64_t(INT_MAX - 16)) {
    return false;
  }
  length = uint32_t(value);
  return true;
}

/// Appends to \p out the field of \p tag, read on from \p in. False when
/// the bytes are no field.
bool copyField(CodedInputStream &in, uint32_t tag, std::string &out) {
  addVarint(out, tag);
  // Fixed-width values are copied as their bytes stand.
  auto copyBytes = [&](int size) {
    std::string bytes;
    if (!in.ReadString(&bytes, size)) {
      return false;
    }
    out += bytes;
    return true;
  };
  switch (WireFormatLite::GetTagWireType(tag)) {
  case WireFormatLite::WIRETYPE_VARINT: {
    uint64_t v;
    if (!in.ReadVarint64(&v)) {
      return false;
    }
    addVarint(out, v);
    return true;
  }
  case WireFormatLite::WIRETYPE_FIXED64:
    return copyBytes(8);
  case WireFormatLite::WIRETYPE_FIXED32:
    return copyBytes(4);
  case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
    uint32_t length;
    std::string bytes;
    if (!readLength(in, length) || length >= largestCopiedField ||
        !in.ReadString(&bytes, int(length))) {
      return false;
    }
    addVarint(out, length);
    out += bytes;
    return true;
  }
  default:
    // ONNX has no groups.
    return false;
  }
}

/// Reads the fields of the message that \p in is limited to: those of
/// \p field are each given to \p inside, with \p in limited to the one
/// field and its length, and the others are copied into \p rest. False
/// when the bytes are no message.
template <typename Inside>
bool splitMessage(CodedInputStream &in, int field, std::string &rest,
                  Inside &&inside) {
  while (true) {
    const llvm::Optional<uint32_t> tag = readTag(in);
    if (!tag) {
      return false;
    }
    if (!*tag) {
      break;
    }
    if (WireFormatLite::GetTagFieldNumber(*tag) != field ||
        WireFormatLite::GetTagWireType(*tag) !=
            WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      if (!copyField(in, *tag, rest)) {
        return false;
      }
      continue;
    }
    // A limit never reaches past the one around it: a field longer than
    // the message that holds it would end with that message.
    uint32_t length;
    if (!readLength(in, length) ||
        (in.BytesUntilLimit() >= 0 && int(length) > in.BytesUntilLimit())) {
      return false;
    }
    const CodedInputStream::Limit limit = in.PushLimit(int(length));
    // A field whose length runs past the end of the file ends at the end
    // of the file, which is no end of the field.
    if (!inside(length) || !in.ConsumedEntireMessage() ||
        in.BytesUntilLimit() != 0) {
      return false;
    }
    in.PopLimit(limit);
  }
  return in.ConsumedEntireMessage();
}

/// Merges the fields \p bytes into \p message, which the whole parse
/// reads \p depth messages deep: as deep as it may nest there.
bool mergeAtDepth(google::protobuf::MessageLite &message,
                  const std::string &bytes, int depth) {
  CodedInputStream in(reinterpret_cast<const uint8_t *>(bytes.data()),
                      int(bytes.size()));
  in.SetRecursionLimit(CodedInputStream::GetDefaultRecursionLimit() - depth);
  return message.MergeFromCodedStream(&in) && in.ConsumedEntireMessage();
}

/// The bytes of a regular model file from its start, read by position:
/// the descriptor's offset is left alone, so that loads sharing one open
/// file do not disturb each other. What it skips is not read.
class PositionalFileStream final
    : public google::protobuf::io::CopyingInputStream {
public:
  explicit PositionalFileStream(const OpenModelFile &file) : file_(file) {}

  int Read(void *buffer, int size) override {
    beforeModelFileRead(file_, ModelFileRead::Model);
    while (true) {
      const ssize_t got = ::pread(file_.fd(), buffer, size_t(size), off_t(at_));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got > 0) {
        at_ += uint64_t(got);
      }
      return int(got);
    }
  }

  int Skip(int count) override {
    // The file as opened ends the skip; a file whose size changed since is
    // refused after the read.
    const uint64_t left = file_.size() > at_ ? file_.size() - at_ : 0;
    const int skipped = int(std::min<uint64_t>(uint64_t(count), left));
    at_ += uint64_t(skipped);
    return skipped;
  }

private:
  const OpenModelFile &file_;
  uint64_t at_{0};
};

/// A zero-copy stream of \p file from its start, in blocks of \p block
/// bytes (the library's default when negative).
std::unique_ptr<google::protobuf::io::ZeroCopyInputStream>
positionalStream(const OpenModelFile &file, int block = -1) {
  auto adaptor =
      std::make_unique<google::protobuf::io::CopyingInputStreamAdaptor>(
          new PositionalFileStream(file), block);
  adaptor->SetOwnsCopyingStream(true);
  return adaptor;
}

/// The binary model in the regular file \p file, named \p filename, with the
/// raw data of each large initializer of its graph left in the file:
/// \p rawInFile tells, for each initializer of the graph in order, where
/// its data lies. None when the file is no model that parses so; the
/// whole parse then says why.
llvm::Optional<onnx::ModelProto>
readLeavingRawData(const std::shared_ptr<const OpenModelFile> &file,
                   const std::string &filename,
                   std::vector<RawDataInFile> &rawInFile) {
  // Field numbers: ModelProto's graph, GraphProto's initializer and
  // TensorProto's raw data.
  constexpr int graphField = 7, initializerField = 5, rawDataField = 9;
  std::unique_ptr<google::protobuf::io::ZeroCopyInputStream> stream =
      positionalStream(*file, 1 << 20);
  CodedInputStream in(stream.get());
  in.SetTotalBytesLimit(INT_MAX);
  // Raw data of at least this many bytes stays in the file; none is ever
  // as large as a field that makes the model one parsed whole.
  const uint32_t leftInFile = std::min<uint32_t>(
      std::max(1u, unsigned(rawDataLeftInFileBytes)), largestCopiedField);
  std::vector<RawDataInFile> spans;
  onnx::ModelProto MP;
  // Each initializer is parsed as it is read, without a copy of its bytes;
  // the other fields of the graph and the model, small, are copied and
  // parsed after it. Repeated fields keep their order, and the graph's
  // fields merge as protobuf merges a message given more than once.
  auto readInitializer = [&](onnx::GraphProto &graph, uint32_t length) {
    onnx::TensorProto &tensor = *graph.add_initializer();
    if (length < leftInFile) {
      spans.emplace_back();
      return tensor.MergeFromCodedStream(&in);
    }
    // The last raw data field is the one the message holds.
    RawDataInFile span;
    std::string kept;
    while (true) {
      const llvm::Optional<uint32_t> tag = readTag(in);
      if (!tag) {
        return false;
      }
      if (!*tag) {
        break;
      }
      uint32_t size;
      if (WireFormatLite::GetTagFieldNumber(*tag) != rawDataField ||
          WireFormatLite::GetTagWireType(*tag) !=
              WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
        if (!copyField(in, *tag, kept)) {
          return false;
        }
        continue;
      }
      if (!readLength(in, size)) {
        return false;
      }
      if (size < leftInFile) {
        std::string bytes;
        if (!in.ReadString(&bytes, int(size))) {
          return false;
        }
        addVarint(kept, *tag);
        addVarint(kept, size);
        kept += bytes;
        span = RawDataInFile();
        continue;
      }
      span = {filename, uint64_t(in.CurrentPosition()), size, file};
      if (!in.Skip(int(size))) {
        return false;
      }
    }
    if (!in.ConsumedEntireMessage()) {
      return false;
    }
    if (span.length) {
      // An empty raw data field keeps the data's presence in the message.
      addVarint(kept, uint32_t(rawDataField) << 3 |
                          WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
      addVarint(kept, 0);
    }
    spans.push_back(std::move(span));
    return tensor.MergeFromString(kept);
  };
  std::string modelRest;
  const bool read = splitMessage(in, graphField, modelRest, [&](uint32_t) {
    onnx::GraphProto &graph = *MP.mutable_graph();
    std::string graphRest;
    return splitMessage(in, initializerField, graphRest,
                        [&](uint32_t length) {
                          return readInitializer(graph, length);
                        }) &&
           mergeAtDepth(graph, graphRest, 1);
  });
  if (!read || !MP.MergeFromString(modelRest)) {
    return llvm::None;
  }
  rawInFile = std::move(spans);
  return MP;
}

/// Reads into \p MP the raw data of the initializers that \p rawInFile
/// left in its file, each into a buffer of exactly its size.
Error readRawDataIntoModel(onnx::ModelProto &MP,
                           const std::vector<RawDataInFile> &rawInFile,
                           const std::string &filename) {
  for (size_t i = 0; i < rawInFile.size(); ++i) {
    const RawDataInFile &raw = rawInFile[i];
    if (!raw.length) {
      continue;
    }
    // The graph is asked for only here: a model without one stays so.
    onnx::TensorProto &init = *MP.mutable_graph()->mutable_initializer(int(i));
    std::string *data = init.mutable_raw_data();
    RETURN_IF_ERR(errorWhenOutOfMemory(
        strFormat("Cannot allocate the %llu bytes of initializer %s of the "
                  "model %s as it is read: out of memory",
                  (unsigned long long)raw.length, init.name().c_str(),
                  filename.c_str()),
        [&] {
          data->resize(size_t(raw.length));
          return Error::success();
        }));
    RETURN_IF_ERR(readRawDataInFile(raw, &(*data)[0]));
  }
  return Error::success();
}

/// Reads the whole of \p file into \p bytes, by position when it is a
/// regular file; false with errno when a read fails. More than INT_MAX
/// bytes are never a model: the read stops one byte past them, for the
/// parse to refuse.
bool readWhole(const OpenModelFile &file, std::string &bytes) {
  char block[1 << 16];
  while (bytes.size() <= size_t(INT_MAX)) {
    beforeModelFileRead(file, ModelFileRead::Model);
    const ssize_t got =
        file.isRegular()
            ? ::pread(file.fd(), block, sizeof(block), off_t(bytes.size()))
            : ::read(file.fd(), block, sizeof(block));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      break;
    }
    bytes.append(block, size_t(got));
  }
  return true;
}

Expected<onnx::ModelProto>
readModelFile(const std::string &filename, bool zipMode,
              const std::string *inputStringPtr,
              std::vector<RawDataInFile> *rawInFile,
              std::shared_ptr<const OpenModelFile> file) {
  if (zipMode) {
    RETURN_ERR_IF_NOT(
        !inputStringPtr,
        "OnnxModelLoader load from string for zip mode not supported",
        ErrorValue::ErrorCode::UNKNOWN);
    return loadZipProto(filename);
  }
  const bool textForm = filename.find(".onnxtxt") != std::string::npos;
  if (inputStringPtr) {
    if (textForm) {
      onnx::ModelProto MP;
      RETURN_IF_ERR(parseTextModel(*inputStringPtr, MP));
      return MP;
    }
    // The bytes are read in place.
    return ONNXModelLoader::loadProto(inputStringPtr->data(),
                                      inputStringPtr->size());
  }
  // The path is opened once, unless the caller holds it open already:
  // every byte of the load, the raw data left in the file included, comes
  // through this descriptor, whatever the path names meanwhile.
  if (!file) {
    ASSIGN_VALUE_OR_RETURN_ERR(file, OpenModelFile::open(filename));
  }
  // A pipe or a device reads only once, and the text parser works on a
  // string: such bytes are held and parsed from memory.
  if (textForm || !file->isRegular()) {
    std::string bytes;
    if (!readWhole(*file, bytes)) {
      return MAKE_ERR(strFormat("Cannot read the model %s: %s",
                                filename.c_str(), std::strerror(errno)),
                      ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
    }
    RETURN_IF_ERR(file->checkUnchangedAfterReading());
    return readModelFile(filename, false, &bytes, nullptr, nullptr);
  }
  // The large raw data of a regular file is read where it lies, without
  // the model's bytes of it held beside the tensors; the file's bytes are
  // read at most once more for the other fields.
  std::vector<RawDataInFile> spans;
  llvm::Optional<onnx::ModelProto> MP;
  const std::string noMemory =
      "Cannot hold the model " + filename + " as it is read: out of memory";
  RETURN_IF_ERR(errorWhenOutOfMemory(noMemory, [&] {
    MP = readLeavingRawData(file, filename, spans);
    return Error::success();
  }));
  if (MP) {
    if (rawInFile) {
      *rawInFile = std::move(spans);
    } else {
      RETURN_IF_ERR(readRawDataIntoModel(*MP, spans, filename));
    }
    // Raw data still left in the file is checked again once it is read.
    RETURN_IF_ERR(file->checkUnchangedAfterReading());
    return std::move(*MP);
  }
  // The whole parse, of the same open file, says why.
  auto fromStart = [&] { return positionalStream(*file); };
  std::unique_ptr<google::protobuf::io::ZeroCopyInputStream> stream =
      fromStart();
  return parseNamingWhatDoesNotFit(*stream, fromStart, "the model " + filename);
}

} // namespace

Expected<onnx::ModelProto>
ONNXModelLoader::loadProto(const std::string &filename, bool zipMode,
                           const std::string *inputStringPtr,
                           std::vector<RawDataInFile> *rawInFile,
                           std::shared_ptr<const OpenModelFile> file) {
  if (rawInFile) {
    rawInFile->clear();
  }
  onnx::ModelProto MP;
  ASSIGN_VALUE_OR_RETURN_ERR(MP,
                             readModelFile(filename, zipMode, inputStringPtr,
                                           rawInFile, std::move(file)));
  RETURN_IF_ERR(checkReadableModel(
      MP, inputStringPtr ? "The model bytes given for " + filename
                         : "The file " + filename));
  return MP;
}

//===----------------------------------------------------------------------===//
// Construction
//===----------------------------------------------------------------------===//

void ONNXModelLoader::reportResult(llvm::function_ref<Error()> load,
                                   Error *errPtr) {
  Error err = errorWhenOutOfMemory(
      "Cannot hold the model as it is read: out of memory", load);
  if (errPtr) {
    *errPtr = std::move(err);
    return;
  }
  EXIT_ON_ERR(std::move(err));
}

ONNXModelLoader::ONNXModelLoader(const std::string &modelDescFilename,
                                 llvm::ArrayRef<const char *> tensorNames,
                                 llvm::ArrayRef<TypeRef> types, Function &F,
                                 Error *errPtr, bool zipMode,
                                 BackendSpecificNodeInfo *perNodeOpts,
                                 bool disableConstFoldInLoader,
                                 bool loadIntoExistingModule,
                                 TensorLayoutCommon *layouts,
                                 const std::string *inputStringPtr,
                                 std::shared_ptr<const OpenModelFile> file)
    : Base(tensorNames, types, &F, errPtr, loadIntoExistingModule),
      perNodeOpts_(perNodeOpts) {
  if (errPtr && *errPtr) {
    return;
  }
  if (disableConstFoldInLoader) {
    constantFoldLoaderOps_ = false;
  }
  auto load = [&]() -> Error {
    onnx::ModelProto modelDef;
    ASSIGN_VALUE_OR_RETURN_ERR(modelDef, loadProto(modelDescFilename, zipMode,
                                                   inputStringPtr,
                                                   &rawDataInFile_, file));
    RETURN_IF_ERR(loadModel(modelDef, tensorNames, types, layouts,
                            /* loadInputsAsPlaceholdersForOnnx */ true));
    return Error::success();
  };
  reportResult(load, errPtr);
}

ONNXModelLoader::ONNXModelLoader(
    const std::string &modelDescFilename,
    llvm::ArrayRef<const char *> tensorNames, llvm::ArrayRef<TypeRef> types,
    Module &mod, llvm::StringRef funName, runtime::PrePartitionedConfig *PPC,
    Error *errPtr, bool zipMode, BackendSpecificNodeInfo *perNodeOpts,
    bool loadIntoExistingModule, bool disableConstFoldInLoader,
    TensorLayoutCommon *layouts, const std::string *inputStringPtr,
    std::shared_ptr<const OpenModelFile> file)
    : Base(tensorNames, types, mod, errPtr, loadIntoExistingModule),
      perNodeOpts_(perNodeOpts) {
  if (errPtr && *errPtr) {
    return;
  }
  if (disableConstFoldInLoader) {
    constantFoldLoaderOps_ = false;
  }
  auto load = [&]() -> Error {
    onnx::ModelProto modelDef;
    ASSIGN_VALUE_OR_RETURN_ERR(modelDef, loadProto(modelDescFilename, zipMode,
                                                   inputStringPtr,
                                                   &rawDataInFile_, file));
    RETURN_IF_ERR(setupModuleFunction(modelDef, funName, PPC));
    RETURN_IF_ERR(loadModel(modelDef, tensorNames, types, layouts,
                            /* loadInputsAsPlaceholdersForOnnx */ true));
    return Error::success();
  };
  reportResult(load, errPtr);
}

ONNXModelLoader::ONNXModelLoader(Function &F, Error *errPtr)
    : Base({}, {}, &F, errPtr, /* loadIntoExistingModule */ false) {}

ONNXModelLoader::ONNXModelLoader(
    const void *model, uint32_t modelSize, uint32_t weightsCount,
    const onnxTensorDescriptorV1 *weightDescriptors, Function &F,
    bool loadInputsAsPlaceholdersForOnnx, Error *errPtr, bool constFoldInLoader,
    BackendSpecificNodeInfo *perNodeOpts)
    : Base({}, {}, &F, errPtr, /* loadIntoExistingModule */ true),
      perNodeOpts_(perNodeOpts) {
  if (errPtr && *errPtr) {
    return;
  }
  constantFoldLoaderOps_ = constFoldInLoader;
  auto load = [&]() -> Error {
    onnx::ModelProto modelDef;
    ASSIGN_VALUE_OR_RETURN_ERR(modelDef, loadProto(model, modelSize));
    RETURN_IF_ERR(loadWeights(weightsCount, weightDescriptors));
    RETURN_IF_ERR(
        loadModel(modelDef, {}, {}, nullptr, loadInputsAsPlaceholdersForOnnx));
    return Error::success();
  };
  reportResult(load, errPtr);
}

ONNXModelLoader::ONNXModelLoader(
    const void *model, uint32_t modelSize, uint32_t weightsCount,
    const onnxTensorDescriptorV1 *weightDescriptors, Module &mod,
    llvm::StringRef funName, runtime::PrePartitionedConfig *PPC,
    bool loadInputsAsPlaceholdersForOnnx, Error *errPtr, bool constFoldInLoader,
    BackendSpecificNodeInfo *perNodeOpts,
    std::map<std::string, Type> *staticPlaceholderTypes, bool replaceDummyTQPs,
    bool clipQuantRangeToFP16)
    : Base({}, {}, mod, errPtr, /* loadIntoExistingModule */ true,
           /* originNameToTQPMap */ nullptr,
           /* loadUniquedDummyQParams */ false, replaceDummyTQPs,
           /* replaceZeroScaleFP16 */ false, clipQuantRangeToFP16),
      perNodeOpts_(perNodeOpts), staticTypeMap_(staticPlaceholderTypes) {
  if (errPtr && *errPtr) {
    return;
  }
  constantFoldLoaderOps_ = constFoldInLoader;
  auto load = [&]() -> Error {
    onnx::ModelProto modelDef;
    ASSIGN_VALUE_OR_RETURN_ERR(modelDef, loadProto(model, modelSize));
    if (replaceDummyTQPs_) {
      for (const auto &entry : modelDef.metadata_props()) {
        if (entry.key() == clipQuantRangeToFP16Key && entry.value() == "1") {
          LOG(INFO) << "ONNXModelLoader found enabled " << entry.key();
          clipQuantRangeToFP16_ = true;
          break;
        }
      }
      RETURN_IF_ERR(
          setupUpdatedTQPMap(modelDef, weightsCount, weightDescriptors));
    }
    RETURN_IF_ERR(loadWeights(weightsCount, weightDescriptors));
    RETURN_IF_ERR(setupModuleFunction(modelDef, funName, PPC));
    RETURN_IF_ERR(
        loadModel(modelDef, {}, {}, nullptr, loadInputsAsPlaceholdersForOnnx));
    if (loadInputsAsPlaceholdersForOnnx) {
      setupPositionalIO(modelDef.graph());
    }
    return Error::success();
  };
  reportResult(load, errPtr);
}

ONNXModelLoader::~ONNXModelLoader() = default;

//===----------------------------------------------------------------------===//
// Loading a model
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::setVersion(const onnx::ModelProto &MP) {
  irVersion_ = uint64_t(MP.ir_version());
  opsetVersion_ = 0;
  RETURN_IF_ERR(checkReadableModel(MP, "The model"));
  // A negative ir_version is as unsupported as a small one.
  RETURN_ERR_IF_NOT(
      MP.ir_version() >= 3,
      "This ONNX model with ir_version < 3 is too old to be supported.",
      ErrorCode::MODEL_LOADER_UNSUPPORTED_ONNX_VERSION);
  for (const auto &imp : MP.opset_import()) {
    if (!imp.has_domain() || imp.domain().empty()) {
      RETURN_ERR_IF_NOT(imp.version() > 0,
                        "The opset of this ONNX model is not supported.",
                        ErrorValue::ErrorCode::UNKNOWN);
      opsetVersion_ = uint64_t(imp.version());
      return Error::success();
    }
  }
  return MAKE_ERR("The opset of this ONNX model is not supported.",
                  ErrorValue::ErrorCode::UNKNOWN);
}

namespace {

/// Whether \p graph, or a graph an attribute of one of its nodes holds,
/// quantizes or dequantizes with ONNX's operators.
bool hasONNXQuantization(const onnx::GraphProto &graph) {
  for (const onnx::NodeProto &op : graph.node()) {
    if (op.op_type() == "QuantizeLinear" ||
        op.op_type() == "DequantizeLinear") {
      return true;
    }
    for (const onnx::AttributeProto &attr : op.attribute()) {
      if (attr.has_g() && hasONNXQuantization(attr.g())) {
        return true;
      }
      for (const onnx::GraphProto &g : attr.graphs()) {
        if (hasONNXQuantization(g)) {
          return true;
        }
      }
    }
  }
  return false;
}

} // namespace

QuantizedRounding
ONNXModelLoader::quantizedRoundingOf(const onnx::ModelProto &model) const {
  // A model this system wrote keeps the rounding of the graph it came from.
  for (const auto &entry : model.metadata_props()) {
    QuantizedRounding written;
    if (entry.key() == quantizedRoundingMetadataKey &&
        parseQuantizedRounding(entry.value(), written)) {
      return written;
    }
  }
  // A model of ONNX's quantization operators rounds as QuantizeLinear does;
  // one of this system's own quantized nodes as they were written.
  const onnx::GraphProto &graph = model.graph();
  if (!useTarqCustomOps_ && hasONNXQuantization(graph)) {
    return QuantizedRounding::ONNX;
  }
  return QuantizedRounding::Native;
}

Error ONNXModelLoader::loadModel(onnx::ModelProto &modelDef,
                                 llvm::ArrayRef<const char *> tensorNames,
                                 llvm::ArrayRef<TypeRef> types,
                                 TensorLayoutCommon *layouts,
                                 bool loadInputsAsPlaceholdersForOnnx) {
  useTarqCustomOps_ = modelDef.producer_name() == tarqONNXWriterProducerName;
  RETURN_IF_ERR(setVersion(modelDef));
  // The graph is read in place: copying it would copy every weight.
  onnx::GraphProto &graph = *modelDef.mutable_graph();
  const QuantizedRounding rounding = quantizedRoundingOf(modelDef);
  if (function_) {
    function_->setQuantizedRounding(rounding);
  }
  for (const auto &entry : partitionFunctions_) {
    entry.second->setQuantizedRounding(rounding);
  }
  rawDataGraph_ = rawDataInFile_.empty() ? nullptr : &graph;
  RETURN_IF_ERR(checkInputs(graph, tensorNames, types));
  RETURN_IF_ERR(collectStaticInputs(graph));
  RETURN_IF_ERR(setupOrigStaticTypeMap(graph));
  RETURN_IF_ERR(loadInitializers(graph));
  // The last read of the file: what it read must be the file as parsed.
  for (const RawDataInFile &raw : rawDataInFile_) {
    if (raw.file) {
      RETURN_IF_ERR(raw.file->checkUnchangedAfterReading());
      break;
    }
  }
  if (tensorNames.empty() && types.empty()) {
    RETURN_IF_ERR(loadInputs(graph, loadInputsAsPlaceholdersForOnnx));
  }
  RETURN_IF_ERR(loadNetwork(graph, /* isConstFoldSubgraph */ false));
  RETURN_IF_ERR(setOutputNodes(graph));
  // Quantization tools write quantized operators as float ones between
  // QuantizeLinear and DequantizeLinear nodes.
  if (partitionFunctions_.empty() && function_) {
    fuseQuantizedChains(
        *function_,
        foldedDequantizations(graph, [this](llvm::StringRef name) {
          return getConstantByNameOrNull(name);
        }));
  }

  // A failed verification says which node broke which rule.
  if (partitionFunctions_.empty()) {
    RETURN_ERR_IF_NOT(function_, "Internal Tarq error; Graph was not valid.",
                      ErrorValue::ErrorCode::UNKNOWN);
    RETURN_IF_ERR(function_->verifyOrError(layouts));
  } else {
    for (const auto &entry : partitionFunctions_) {
      RETURN_IF_ERR(entry.second->verifyOrError(layouts));
    }
  }
  // The replay functions go first, so that constants only they used are
  // unused now and go too.
  deleteConstFoldFunctions();
  deleteUnusedConstants();
  RETURN_IF_ERR(verifyDummyQParams());
  rawDataGraph_ = nullptr;
  rawDataInFile_.clear();
  return Error::success();
}

} // namespace tarq
