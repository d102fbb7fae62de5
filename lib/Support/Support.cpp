#include "tarq/Support/Support.h"
#include "tarq/Support/Memory.h"
#include "tarq/Support/SpookyHash.h"
#include "tarq/Support/YamlFile.h"

#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/Debug.h"
#include "llvm/Support/Format.h"
#include "llvm/Support/JSON.h"
#include "llvm/Support/SourceMgr.h"
#include "llvm/Support/YAMLParser.h"

#include "glog/logging.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>

using namespace tarq;

namespace llvm {
namespace yaml {

template <> struct BlockScalarTraits<tarq::MultiLineStr> {
  static void output(const tarq::MultiLineStr &value, void *,
                     llvm::raw_ostream &os) {
    os << value.str;
  }
  static StringRef input(StringRef scalar, void *, tarq::MultiLineStr &value) {
    value.str = scalar.str();
    return StringRef();
  }
};

template <> struct MappingTraits<tarq::DeviceConfigHelper> {
  static void mapping(IO &io, tarq::DeviceConfigHelper &config) {
    io.mapRequired("name", config.name_);
    io.mapRequired("backendName", config.backendName_);
    io.mapRequired("parameters", config.parameters_);
  }
};

} // namespace yaml
} // namespace llvm

LLVM_YAML_IS_SEQUENCE_VECTOR(tarq::DeviceConfigHelper)
LLVM_YAML_IS_STRING_MAP(std::string)

namespace tarq {

void *alignedAlloc(size_t size, size_t align) {
  void *ptr = nullptr;
  int res = posix_memalign(&ptr, align, size);
  CHECK_EQ(res, 0) << "Memory allocation: posix_memalign failed with code "
                   << res << "! Possibly out of heap memory!";
  CHECK((size_t)ptr % align == 0) << "Memory allocation: Alignment failed!";
  return ptr;
}

void *tryAlignedAlloc(size_t size, size_t align) {
  void *ptr = nullptr;
  if (posix_memalign(&ptr, align, size ? size : 1) != 0) {
    return nullptr;
  }
  return ptr;
}

llvm::raw_ostream &outs() { return llvm::outs(); }
llvm::raw_ostream &errs() { return llvm::errs(); }
llvm::raw_ostream &dbgs() { return llvm::dbgs(); }

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, void *ptr) {
  if (!ptr) {
    return os << "0";
  }
  return os << "0x" << llvm::utohexstr(reinterpret_cast<uintptr_t>(ptr),
                                       /*LowerCase=*/true);
}

void report(const char *msg) {
  if (msg) {
    errs() << msg;
  }
}

namespace {
std::string vstrFormat(const char *format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int len = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (len <= 0) {
    return std::string();
  }
  std::vector<char> buffer(size_t(len) + 1, '\0');
  vsnprintf(buffer.data(), buffer.size(), format, args);
  return std::string(buffer.data(), size_t(len));
}
} // namespace

std::string strFormat(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string result = vstrFormat(format, args);
  va_end(args);
  return result;
}

const std::string &staticStrFormat(const char *format, ...) {
  // A deque never moves its elements when it grows.
  static std::deque<std::string> staticStrings;
  va_list args;
  va_start(args, format);
  staticStrings.push_back(vstrFormat(format, args));
  va_end(args);
  return staticStrings.back();
}

std::string separateString(const std::string &text, size_t length,
                           const std::string &separator) {
  CHECK_GE(length, 1u) << "separateString needs a chunk length of at least 1";
  std::string result;
  if (text.empty()) {
    return result;
  }
  size_t chunks = (length + text.size() - 1) / length;
  result.reserve(text.size() + (chunks - 1) * separator.size());
  for (size_t i = 0; i < chunks; ++i) {
    result.append(text, i * length, length);
    if (i + 1 < chunks) {
      result.append(separator);
    }
  }
  return result;
}

std::string separateString(llvm::StringRef text, size_t length,
                           const std::string &separator) {
  return separateString(text.str(), length, separator);
}

std::string escapeDottyString(const std::string &text) {
  static const char hexDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (llvm::isPrint(c) && c != '"' && c != '<' && c != '>' && c != '\\') {
      out += char(c);
      continue;
    }
    out += '\\';
    switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
      out += char(c);
      break;
    case '\t':
      out += 't';
      break;
    case '\n':
      // dot's left-justified line break.
      out += 'l';
      break;
    case '\r':
      out += 'r';
      break;
    default:
      out += 'x';
      out += hexDigits[c >> 4];
      out += hexDigits[c & 0xF];
      break;
    }
  }
  return out;
}

/// Writes \p text as the inside of a JSON string: quotes, backslashes and
/// control characters escaped, invalid UTF-8 replaced, so that any name
/// keeps the file readable.
void writeJSONStringContents(llvm::raw_ostream &os, llvm::StringRef text) {
  std::string fixed;
  if (!llvm::json::isUTF8(text)) {
    fixed = llvm::json::fixUTF8(text);
    text = fixed;
  }
  size_t clean = 0;
  for (size_t i = 0, e = text.size(); i < e; ++i) {
    unsigned char c = text[i];
    if (c >= 0x20 && c != '"' && c != '\\') {
      continue;
    }
    os << text.slice(clean, i);
    clean = i + 1;
    switch (c) {
    case '"':
      os << "\\\"";
      break;
    case '\\':
      os << "\\\\";
      break;
    case '\b':
      os << "\\b";
      break;
    case '\f':
      os << "\\f";
      break;
    case '\n':
      os << "\\n";
      break;
    case '\r':
      os << "\\r";
      break;
    case '\t':
      os << "\\t";
      break;
    default:
      os << llvm::format("\\u%04x", c);
      break;
    }
  }
  os << text.substr(clean);
}

std::string legalizeName(llvm::StringRef name, size_t maxLength) {
  std::string legal;
  legal.reserve(name.size() + 1);
  for (char c : name) {
    legal += (llvm::isAlpha(c) || llvm::isDigit(c)) ? c : '_';
  }
  if (legal.empty() || llvm::isDigit(legal[0])) {
    legal.insert(legal.begin(), 'A');
  }
  if (maxLength == 0 || legal.size() <= maxLength) {
    return legal;
  }
  uint64_t hash1 = 0, hash2 = 0;
  SpookyHashV2::Hash128(legal.data(), legal.size(), &hash1, &hash2);
  std::string suffix = strFormat("_trunc_%lu", (unsigned long)hash1);
  // A limit too short for the whole suffix keeps its start: the leading
  // "_" keeps it an identifier, and the hash's first digits tell names
  // apart as far as they fit.
  if (suffix.size() >= maxLength) {
    return suffix.substr(0, maxLength);
  }
  return legal.substr(0, maxLength - suffix.size()) + suffix;
}

const char *getDotFileNodeColor(size_t index) {
  static const char *colorNames[] = {
      "AliceBlue",      "CadetBlue1",    "Coral",          "DarkOliveGreen1",
      "DarkSeaGreen1",  "GhostWhite",    "Khaki1",         "LavenderBlush1",
      "LemonChiffon1",  "LightSkyBlue",  "MistyRose1",     "MistyRose2",
      "PaleTurquoise2", "PeachPuff1",    "PowderBlue",     "Salmon",
      "Thistle1",       "Thistle3",      "Wheat1",         "Yellow2"};
  constexpr size_t numColors = sizeof(colorNames) / sizeof(colorNames[0]);
  return colorNames[index % numColors];
}

Expected<int> getIntFromStr(llvm::StringRef input) {
  std::string text = input.str();
  const char *begin = text.c_str();
  char *end = nullptr;
  errno = 0;
  long value = strtol(begin, &end, 10);
  if (end == begin || *end != '\0') {
    RETURN_ERR("Integer was not properly specified: " + text);
  }
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    RETURN_ERR("Integer was not properly specified: " + text +
               " (out of range)");
  }
  return static_cast<int>(value);
}

Expected<float> getFloatFromStr(llvm::StringRef input) {
  std::string text = input.str();
  const char *begin = text.c_str();
  char *end = nullptr;
  double value = strtod(begin, &end);
  if (end == begin || *end != '\0') {
    RETURN_ERR("Floating point number was not properly specified: " + text);
  }
  return static_cast<float>(value);
}

namespace {

/// Walks the YAML nodes below a document's root, refusing what LLVM's YAML
/// reader cannot be handed. Nothing is built; the parser reads lazily, so
/// the walk stops where the first refusal is found.
class YamlWalker {
public:
  YamlWalker(llvm::StringRef text, llvm::StringRef fileName)
      : text_(text), fileName_(fileName) {}

  Error walk(llvm::yaml::Node *node, unsigned depth) {
    // A document whose root did not parse has none; the stream reports why.
    if (!node) {
      return Error::success();
    }
    if (auto *alias = llvm::dyn_cast<llvm::yaml::AliasNode>(node)) {
      // The name points into the text; the node's own range starts at the
      // token after it.
      return refuse(alias->getName().data(),
                    "the alias *" + alias->getName().str() +
                        " is not supported");
    }
    const bool collection = llvm::isa<llvm::yaml::SequenceNode>(node) ||
                            llvm::isa<llvm::yaml::MappingNode>(node);
    if (collection && depth >= maxDepth) {
      return refuse(node->getSourceRange().Start.getPointer(),
                    strFormat("collections are nested more than %u deep",
                              maxDepth));
    }
    if (auto *seq = llvm::dyn_cast<llvm::yaml::SequenceNode>(node)) {
      for (llvm::yaml::Node &entry : *seq) {
        RETURN_IF_ERR(walk(&entry, depth + 1));
      }
    } else if (auto *map = llvm::dyn_cast<llvm::yaml::MappingNode>(node)) {
      for (llvm::yaml::KeyValueNode &entry : *map) {
        RETURN_IF_ERR(walk(entry.getKey(), depth + 1));
        RETURN_IF_ERR(walk(entry.getValue(), depth + 1));
      }
    }
    return Error::success();
  }

private:
  static constexpr unsigned maxDepth = 64;

  /// An error at \p where, with its line when \p where lies in the text (a
  /// collection's range need not: the parser may leave it unset).
  Error refuse(const char *where, const std::string &why) const {
    const auto at = reinterpret_cast<uintptr_t>(where);
    if (at < reinterpret_cast<uintptr_t>(text_.begin()) ||
        at > reinterpret_cast<uintptr_t>(text_.end())) {
      return MAKE_ERR(strFormat("Malformed YAML file %s: %s",
                                fileName_.str().c_str(), why.c_str()));
    }
    const size_t line =
        1 + llvm::StringRef(text_.begin(), where - text_.begin()).count('\n');
    return MAKE_ERR(strFormat("Malformed YAML file %s: line %zu: %s",
                              fileName_.str().c_str(), line, why.c_str()));
  }

  llvm::StringRef text_;
  llvm::StringRef fileName_;
};

} // namespace

Error detail::checkYamlIsWalkable(llvm::StringRef text,
                                  llvm::StringRef fileName) {
  llvm::SourceMgr sm;
  YamlDiagnostics diags;
  sm.setDiagHandler(&YamlDiagnostics::handler, &diags);
  llvm::yaml::Stream stream(text, sm, /* ShowColors */ false);
  YamlWalker walker(text, fileName);
  for (llvm::yaml::Document &doc : stream) {
    RETURN_IF_ERR(walker.walk(doc.getRoot(), 0));
    if (stream.failed()) {
      break;
    }
  }
  RETURN_ERR_IF_NOT(!stream.failed(),
                    "Malformed YAML file " + fileName.str() + ": " +
                        (diags.text.empty() ? std::string("broken syntax")
                                            : diags.text));
  return Error::success();
}

Expected<std::vector<DeviceConfigHelper>>
deserializeDeviceConfigFromYaml(llvm::StringRef fileName) {
  std::vector<DeviceConfigHelper> configs;
  RETURN_IF_ERR(readYamlFile(fileName, configs));
  return configs;
}

Expected<std::map<std::string, std::string>>
deserializeStrStrMapFromYaml(llvm::StringRef fileName) {
  std::map<std::string, std::string> map;
  RETURN_IF_ERR(readYamlFile(fileName, map));
  return map;
}

} // namespace tarq
