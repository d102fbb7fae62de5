// The profile file: a YAML stream of three documents, the tool version, the
// hash of the profiled graph and the profile records.

#include "tarq/Quantization/Serialization.h"

#include "tarq/Base/FloatText.h"
#include "tarq/Graph/LogVersion.h"
#include "tarq/Support/OutputFile.h"
#include "tarq/Support/YamlFile.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/YAMLTraits.h"
#include "llvm/Support/raw_ostream.h"

#include <cmath>
#include <cstdio>
#include <sys/stat.h>

namespace tarq {

namespace {

/// A float written with every decimal digit of "%.149f" (trailing zeros
/// dropped, one kept after the point): every float is a multiple of
/// 2^-149, so the text is its exact value and reads back to the same bits.
struct FloatWrapper {
  float value;
};

/// One count of a histogram, in the fewest digits that read back to the
/// same bits (appendFloatText).
struct HistogramCount {
  float value;
};

/// Reads the scalar \p text as a float; what is wrong with it, or nothing.
llvm::StringRef readFloatScalar(llvm::StringRef text, float &value) {
  switch (parseFloatText(text, value)) {
  case FloatTextResult::Value:
    return llvm::StringRef();
  case FloatTextResult::OutOfRange:
    return "beyond the range of a single-precision number";
  case FloatTextResult::NotANumber:
    break;
  }
  return "not a single-precision number";
}

struct VersionDocument {
  std::string *version;
};

/// A graph hash, written as "0x" and 16 upper-case hexadecimal digits.
struct GraphHash {
  uint64_t value;
};

struct HashDocument {
  GraphHash *hash;
};

/// What a profile file holds, read document by document.
struct ProfileFile;

/// Document \p index of a profile file.
struct ProfileDocument {
  ProfileFile *file;
  unsigned index;
};

struct ProfileFile {
  std::string version;
  GraphHash hash{0};
  std::vector<NodeProfilingInfo> infos;
  unsigned documents{0};
  std::vector<ProfileDocument> slots;
};

} // namespace
} // namespace tarq

LLVM_YAML_IS_SEQUENCE_VECTOR(tarq::NodeProfilingInfo)
LLVM_YAML_IS_FLOW_SEQUENCE_VECTOR(tarq::HistogramCount)

namespace llvm {
namespace yaml {

template <> struct ScalarTraits<tarq::FloatWrapper> {
  static void output(const tarq::FloatWrapper &f, void *, raw_ostream &os) {
    char buffer[200];
    snprintf(buffer, sizeof(buffer), "%.149f", double(f.value));
    // Drop trailing zeros, but keep the digit right after the point.
    size_t end = strlen(buffer);
    while (end > 1 && buffer[end - 1] == '0' && buffer[end - 2] != '.') {
      --end;
    }
    os << StringRef(buffer, end);
  }
  static StringRef input(StringRef scalar, void *, tarq::FloatWrapper &f) {
    // The whole scalar must be the number.
    return tarq::readFloatScalar(scalar, f.value);
  }
  static QuotingType mustQuote(StringRef) { return QuotingType::None; }
};

template <> struct ScalarTraits<tarq::HistogramCount> {
  static void output(const tarq::HistogramCount &c, void *, raw_ostream &os) {
    std::string text;
    tarq::appendFloatText(text, c.value);
    os << text;
  }
  static StringRef input(StringRef scalar, void *, tarq::HistogramCount &c) {
    return tarq::readFloatScalar(scalar, c.value);
  }
  static QuotingType mustQuote(StringRef) { return QuotingType::None; }
};

template <> struct ScalarTraits<tarq::GraphHash> {
  static void output(const tarq::GraphHash &h, void *, raw_ostream &os) {
    char buffer[24];
    snprintf(buffer, sizeof(buffer), "0x%016llX",
             static_cast<unsigned long long>(h.value));
    os << buffer;
  }
  static StringRef input(StringRef scalar, void *, tarq::GraphHash &h) {
    unsigned long long value;
    if (getAsUnsignedInteger(scalar, 0, value)) {
      return "not an unsigned 64-bit integer";
    }
    h.value = value;
    return StringRef();
  }
  static QuotingType mustQuote(StringRef) { return QuotingType::None; }
};

template <> struct MappingTraits<tarq::NodeProfilingInfo> {
  static void mapping(IO &io, tarq::NodeProfilingInfo &info) {
    tarq::TensorProfilingParams &p = info.tensorProfilingParams;
    io.mapRequired("NodeOutputName", info.nodeOutputName);
    tarq::FloatWrapper min{p.min}, max{p.max};
    io.mapRequired("Min", min);
    io.mapRequired("Max", max);
    p.min = min.value;
    p.max = max.value;
    std::vector<tarq::HistogramCount> histogram;
    histogram.reserve(p.histogram.size());
    for (float count : p.histogram) {
      histogram.push_back({count});
    }
    io.mapRequired("Histogram", histogram);
    p.histogram.resize(histogram.size());
    for (size_t i = 0; i < histogram.size(); ++i) {
      p.histogram[i] = histogram[i].value;
    }
  }
};

template <> struct MappingTraits<tarq::VersionDocument> {
  static void mapping(IO &io, tarq::VersionDocument &doc) {
    io.mapRequired("TarqToolsVersion", *doc.version);
  }
};

template <> struct MappingTraits<tarq::HashDocument> {
  static void mapping(IO &io, tarq::HashDocument &doc) {
    io.mapRequired("GraphPreLowerHash", *doc.hash);
  }
};

template <> struct DocumentListTraits<tarq::ProfileFile> {
  static size_t size(IO &, tarq::ProfileFile &file) {
    return file.slots.size();
  }
  static tarq::ProfileDocument &element(IO &, tarq::ProfileFile &file,
                                        size_t index) {
    if (index >= file.slots.size()) {
      file.slots.resize(index + 1);
    }
    file.slots[index] = {&file, unsigned(index)};
    return file.slots[index];
  }
};

} // namespace yaml
} // namespace llvm

namespace tarq {
namespace {

/// The documents differ in shape, so each is read by its position.
void yamlize(llvm::yaml::IO &io, ProfileDocument &doc, bool,
             llvm::yaml::EmptyContext &ctx) {
  ProfileFile &file = *doc.file;
  file.documents = std::max(file.documents, doc.index + 1);
  switch (doc.index) {
  case 0: {
    VersionDocument version{&file.version};
    llvm::yaml::yamlize(io, version, true, ctx);
    return;
  }
  case 1: {
    HashDocument hash{&file.hash};
    llvm::yaml::yamlize(io, hash, true, ctx);
    return;
  }
  case 2:
    llvm::yaml::yamlize(io, file.infos, true, ctx);
    return;
  default:
    io.setError("a profile holds three documents, this one a fourth");
  }
}

std::string readingError(llvm::StringRef fileName, const std::string &why) {
  return strFormat("Error reading YAML file '%s'! Verify that the YAML file "
                   "was generated with the current version (%s) of the Tarq "
                   "tools! %s",
                   fileName.str().c_str(), getProfileToolsVersion().c_str(),
                   why.c_str());
}

/// Why the bounds of \p info are no range, or nothing when they are one.
/// Whether the range gives usable scales depends on the precision and the
/// schema it is quantized with, which the reader does not know: the
/// quantization checks that (checkProfileScales).
std::string unusableProfile(const NodeProfilingInfo &info) {
  const float min = info.min(), max = info.max();
  if (!std::isfinite(min) || !std::isfinite(max)) {
    return strFormat("min %g and max %g must be finite", double(min),
                     double(max));
  }
  if (!(min <= max)) {
    return strFormat("min %g is not at most max %g", double(min),
                     double(max));
  }
  return "";
}

} // namespace

const std::string &getProfileToolsVersion() {
  static const std::string version =
      std::string(TARQ_LOG_COMMIT_DATE) + " (" + TARQ_LOG_COMMIT_HASH +
      ") (tarq neural network compiler)";
  return version;
}

Error serializeProfilingInfosToYaml(
    llvm::StringRef fileName, uint64_t graphPreLowerHash,
    const std::vector<NodeProfilingInfo> &profilingInfos) {
  // The profile goes into place whole: a failed write leaves the file
  // that was there, and a FIFO or a device is never opened.
  const std::string name = fileName.str();
  std::unique_ptr<OutputFile> file;
  ASSIGN_VALUE_OR_RETURN_ERR(
      file, OutputFile::create(
                fileName,
                [name](bool writing, llvm::StringRef reason) {
                  return std::string(writing ? "Error writing"
                                             : "Error opening") +
                         " YAML file '" + name + "'! " + reason.str();
                },
                /*text=*/true));
  llvm::raw_ostream &os = file->os();
  // Each document is closed by its own "..." line.
  {
    std::string version = getProfileToolsVersion();
    VersionDocument doc{&version};
    llvm::yaml::Output yout(os);
    yout << doc;
  }
  {
    GraphHash hash{graphPreLowerHash};
    HashDocument doc{&hash};
    llvm::yaml::Output yout(os);
    yout << doc;
  }
  {
    std::vector<NodeProfilingInfo> records = profilingInfos;
    llvm::yaml::Output yout(os);
    yout << records;
  }
  return file->commit();
}

Expected<bool>
deserializeProfilingInfosFromYaml(llvm::StringRef fileName,
                                  uint64_t &graphPreLowerHash,
                                  std::vector<NodeProfilingInfo> &profilingInfos) {
  if (!llvm::sys::fs::exists(fileName)) {
    return false;
  }
  // A FIFO or a device would hold the read until a writer came, and could
  // not be read again by the next loader of the run.
  struct stat st;
  if (::stat(fileName.str().c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    RETURN_ERR(strFormat("Cannot read the profile file '%s': it is %s, not "
                         "a regular file",
                         fileName.str().c_str(), describeFileKind(st.st_mode)));
  }
  ProfileFile file;
  if (Error err = readYamlFile(fileName, file)) {
    RETURN_ERR(readingError(fileName, ERR_TO_STRING(std::move(err), false)));
  }
  static const char *const documentNames[] = {
      "the tool version", "the graph hash", "the profile records"};
  RETURN_ERR_IF_NOT(file.documents == 3,
                    readingError(fileName,
                                 strFormat("The file ends before %s (document "
                                           "%u of 3).",
                                           documentNames[std::min(
                                               file.documents, 2u)],
                                           file.documents + 1)));
  for (const NodeProfilingInfo &info : file.infos) {
    const std::string why = unusableProfile(info);
    RETURN_ERR_IF_NOT(why.empty(),
                      strFormat("Bad profile for node %s in '%s': %s",
                                info.nodeOutputName.c_str(),
                                fileName.str().c_str(), why.c_str()));
  }
  graphPreLowerHash = file.hash.value;
  profilingInfos.insert(profilingInfos.end(), file.infos.begin(),
                        file.infos.end());
  return true;
}

} // namespace tarq
