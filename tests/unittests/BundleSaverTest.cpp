// The bundle writer's files on small graphs: the header (whole, for both
// APIs, compiled as C99 and as C++), the binary and text weights against
// the constants they hold, entry names that would clash, bundles of two
// entries, archives of prebuilt objects, the external LLVM tools, and the
// errors of bundles that cannot be written.

#include "tarq/Backends/Backends.h"
#include "tarq/Backends/CPU/CPUBackend.h"
#include "tarq/Backends/IRGeneration.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/LLVMIRCodeGen/BundleSaver.h"
#include "tarq/LLVMIRCodeGen/CommandLine.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"

#include "BundleTestSupport.h"
#include "LLVMTestSupport.h"
#include "OutputPathTestSupport.h"
#include "ProtobufWireTestSupport.h"

#include "llvm/ADT/StringExtras.h"
#include "llvm/Object/Archive.h"
#include "llvm/Support/FileSystem.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::bundle_test;
using tarq::llvm_test::ScopedOption;
using tarq::testing_support::messageOf;
using tarq::testing_support::folderEntries;
using tarq::testing_support::readBytes;
using tarq::testing_support::WatchedFifo;

using tarq::testing_support::addProtoVarint;
using tarq::testing_support::protoFieldHead;

namespace {

/// Writes \p values into the payload of \p C, one per element.
void setPayload(Constant *C, const std::vector<float> &values) {
  auto H = C->getPayloadMutable().getHandle<float>();
  ASSERT_EQ(H.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    H.raw(i) = values[i];
  }
}

/// out = a * w + bbb over four floats, with w = 1, 2, 3, 4: the
/// placeholders' names have one and three characters.
Function *tinyFunction(Module &M, llvm::StringRef name = "tiny") {
  Function *F = M.createFunction(name);
  auto *a = M.createPlaceholder(ElemKind::FloatTy, {4}, "a", false);
  auto *bbb = M.createPlaceholder(ElemKind::FloatTy, {4}, "bbb", false);
  Constant *w = M.createConstant(ElemKind::FloatTy, {4}, "w");
  setPayload(w, {1, 2, 3, 4});
  Node *mul = F->createMul("mul", a, w);
  F->createSave("save", F->createAdd("add", mul, bbb),
                M.createPlaceholder(ElemKind::FloatTy, {4}, "out", false));
  return F;
}

/// Optimizes the entries' functions for \p B and writes their bundle.
Error writeBundle(const Backend &B, const std::vector<BundleEntry> &entries,
                  const std::string &dir, const std::string &name) {
  for (const BundleEntry &entry : entries) {
    CompilationContext cctx;
    RETURN_IF_ERR(optimizeFunction(entry.func, B, cctx));
  }
  return B.saveFunctions(entries, dir, name);
}

/// Writes the tiny function's bundle "tiny" into \p dir with the CPU
/// backend: the error message, or "success".
std::string writeTinyBundle(const std::string &dir) {
  Module M;
  CPUBackend B;
  return messageOf(writeBundle(B, {{"tiny", tinyFunction(M)}}, dir, "tiny"));
}

/// The header with its version line (which names the build) taken out.
std::string headerWithoutVersion(const std::string &path) {
  std::string text = readBytes(path);
  const size_t start = text.find("// Tarq Tools version: ");
  if (start != std::string::npos) {
    text.erase(start, text.find('\n', start) + 1 - start);
  }
  return text;
}

/// The bundle API for a scope; backends made in it take it.
std::unique_ptr<ScopedOption> useAPI(BundleApiType api) {
  return std::make_unique<ScopedOption>(
      "bundle-api", api == BundleApiType::Static ? "static" : "dynamic");
}

//===----------------------------------------------------------------------===//
// The header
//===----------------------------------------------------------------------===//

const char *const staticHeader = R"(// Bundle API auto-generated header file. Do not edit!

#ifndef _TARQ_BUNDLE_TINY_H
#define _TARQ_BUNDLE_TINY_H

#include <stdint.h>

// ---------------------------------------------------------------
//                       Common definitions
// ---------------------------------------------------------------
#ifndef _TARQ_BUNDLE_COMMON_DEFS
#define _TARQ_BUNDLE_COMMON_DEFS

// Tarq bundle error code for correct execution.
#define TARQ_SUCCESS 0

// Memory alignment definition with given alignment size
// for static allocation of memory.
#define TARQ_MEM_ALIGN(size)  __attribute__((aligned(size)))

// Macro function to get the absolute address of a
// placeholder using the base address of the mutable
// weight buffer and placeholder offset definition.
#define TARQ_GET_ADDR(mutableBaseAddr, placeholderOff)  (((uint8_t*)(mutableBaseAddr)) + placeholderOff)
#endif

// ---------------------------------------------------------------
//                          Bundle API
// ---------------------------------------------------------------
@MODEL@
// NOTE: Placeholders are allocated within the "mutableWeight"
// buffer and are identified using an offset relative to base.
// The "constantWeight" buffer holds the bytes of tiny.weights.bin
// (tiny.weights.txt lists them as C array elements); the
// application writes the inputs into "mutableWeight" and reads the
// outputs there; "activations" needs no initial contents.
// The code of tiny.o is built for a static (non-PIE) executable;
// write the bundle with -relocation-model=pic for a PIE or a shared object.
// ---------------------------------------------------------------
#ifdef __cplusplus
extern "C" {
#endif

// Placeholder address offsets within mutable buffer (bytes).
#define TINY_a    0
#define TINY_bbb  64
#define TINY_out  128

// Memory sizes (bytes).
#define TINY_CONSTANT_MEM_SIZE     64
#define TINY_MUTABLE_MEM_SIZE      192
#define TINY_ACTIVATIONS_MEM_SIZE  0

// Memory alignment (bytes).
#define TINY_MEM_ALIGN  64

// Bundle entry point (inference function). Returns 0
// for correct execution or some error code otherwise.
int tiny(uint8_t *constantWeight, uint8_t *mutableWeight, uint8_t *activations);

#ifdef __cplusplus
}
#endif
#endif
)";

const char *const dynamicHeader = R"(// Bundle API auto-generated header file. Do not edit!

#ifndef _TARQ_BUNDLE_TINY_H
#define _TARQ_BUNDLE_TINY_H

#include <stdint.h>

// ---------------------------------------------------------------
//                       Common definitions
// ---------------------------------------------------------------
#ifndef _TARQ_BUNDLE_COMMON_DEFS
#define _TARQ_BUNDLE_COMMON_DEFS

// Tarq bundle error code for correct execution.
#define TARQ_SUCCESS 0

// Type describing a symbol table entry of a generated bundle.
typedef struct SymbolTableEntry {
  // Name of a variable.
  const char *name;
  // Offset of the variable inside the memory area.
  uint64_t offset;
  // The number of elements inside this variable.
  uint64_t size;
  // Variable kind: 1 if it is a mutable variable, 0 otherwise.
  char kind;
} SymbolTableEntry;

// Type describing the config of a generated bundle.
typedef struct BundleConfig {
  // Size of the constant weight variables memory area.
  uint64_t constantWeightVarsMemSize;
  // Size of the mutable weight variables memory area.
  uint64_t mutableWeightVarsMemSize;
  // Size of the activations memory area.
  uint64_t activationsMemSize;
  // Alignment to be used for weights and activations.
  uint64_t alignment;
  // Number of symbols in the symbol table.
  uint64_t numSymbols;
  // Symbol table.
  const SymbolTableEntry *symbolTable;
} BundleConfig;
#endif

// ---------------------------------------------------------------
//                          Bundle API
// ---------------------------------------------------------------
@MODEL@
// NOTE: Placeholders are allocated within the "mutableWeight"
// buffer and are identified using an offset relative to base.
// The "constantWeight" buffer holds the bytes of tiny.weights.bin; the
// application writes the inputs into "mutableWeight" and reads the
// outputs there; "activations" needs no initial contents.
// The code of tiny.o is built for a static (non-PIE) executable;
// write the bundle with -relocation-model=pic for a PIE or a shared object.
// ---------------------------------------------------------------
#ifdef __cplusplus
extern "C" {
#endif

// Bundle memory configuration (memory layout).
extern BundleConfig tiny_config;

// Bundle entry point (inference function). Returns 0
// for correct execution or some error code otherwise.
int tiny(uint8_t *constantWeight, uint8_t *mutableWeight, uint8_t *activations);

#ifdef __cplusplus
}
#endif
#endif
)";

/// The model information of the tiny bundle: a, bbb and out, 16 bytes
/// each, 64 apart.
const char *const tinyModel = R"(// Model name: "tiny"
// Total data size: 256 (bytes)
// Activations allocation efficiency: 0.0000
// Placeholders:
//
//   Name: "a"
//   Type: float<4>
//   Size: 4 (elements)
//   Size: 16 (bytes)
//   Offset: 0 (bytes)
//
//   Name: "bbb"
//   Type: float<4>
//   Size: 4 (elements)
//   Size: 16 (bytes)
//   Offset: 64 (bytes)
//
//   Name: "out"
//   Type: float<4>
//   Size: 4 (elements)
//   Size: 16 (bytes)
//   Offset: 128 (bytes)
//)";

std::string withModel(const char *frame, const std::string &model) {
  std::string text = frame;
  text.replace(text.find("@MODEL@"), 7, model);
  return text;
}

class BundleHeader : public ::testing::TestWithParam<BundleApiType> {};

TEST_P(BundleHeader, IsTheWholeExpectedText) {
  auto api = useAPI(GetParam());
  ScratchDir dir;
  ASSERT_EQ(writeTinyBundle(dir.path("")), "success");
  EXPECT_EQ(headerWithoutVersion(dir.path("tiny.h")),
            withModel(GetParam() == BundleApiType::Static ? staticHeader
                                                          : dynamicHeader,
                      tinyModel));
  EXPECT_EQ(llvm::sys::fs::exists(dir.path("tiny.weights.txt")),
            GetParam() == BundleApiType::Static);
}

TEST_P(BundleHeader, CompilesAsC99AndAsCxxBesideAnotherBundlesHeader) {
  auto api = useAPI(GetParam());
  ScratchDir dir;
  ASSERT_EQ(writeTinyBundle(dir.path("")), "success");
  Module other;
  CPUBackend B;
  ASSERT_EQ(messageOf(writeBundle(B, {{"other", tinyFunction(other)}},
                                  dir.path(""), "other")),
            "success");
  // Every name the header gives is used, so that a wrong type or a
  // missing declaration fails to compile.
  const std::string uses =
      GetParam() == BundleApiType::Static
          ? "static uint8_t mutableWeight[TINY_MUTABLE_MEM_SIZE + "
            "OTHER_MUTABLE_MEM_SIZE] TARQ_MEM_ALIGN(TINY_MEM_ALIGN);\n"
            "int run(uint8_t *c, uint8_t *a) {\n"
            "  uint8_t *in = TARQ_GET_ADDR(mutableWeight, TINY_bbb);\n"
            "  return in != mutableWeight && tiny(c, mutableWeight, a) == "
            "TARQ_SUCCESS && other(c, mutableWeight, a) == TARQ_SUCCESS;\n"
            "}\n"
          : "uint64_t total(void) {\n"
            "  const BundleConfig *config = &tiny_config;\n"
            "  const SymbolTableEntry *entry = &other_config.symbolTable[0];\n"
            "  return config->constantWeightVarsMemSize + entry->offset + "
            "entry->size + (uint64_t)entry->kind + (uint64_t)(entry->name[0]);\n"
            "}\n"
            "int run(uint8_t *c, uint8_t *m, uint8_t *a) {\n"
            "  return tiny(c, m, a) == TARQ_SUCCESS && other(c, m, a) == "
            "TARQ_SUCCESS;\n"
            "}\n";
  const std::string source = dir.write(
      "uses.c", "#include \"tiny.h\"\n#include \"other.h\"\n" + uses);
  for (bool cplusplus : {false, true}) {
    std::vector<std::string> args = strictFlags(cplusplus);
    args.insert(args.end(), {"-fsyntax-only", "-I" + dir.path(""), "-x",
                             cplusplus ? "c++" : "c", source});
    ProgramResult r = runTool(cplusplus ? "c++" : "cc", args, dir);
    EXPECT_EQ(r.exitCode, 0) << (cplusplus ? "C++: " : "C: ") << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(BothAPIs, BundleHeader,
                         ::testing::Values(BundleApiType::Static,
                                           BundleApiType::Dynamic),
                         apiCaseName);

//===----------------------------------------------------------------------===//
// Weights
//===----------------------------------------------------------------------===//

/// The names and offsets of the verbose header's constants section.
std::map<std::string, uint64_t> constantOffsets(const std::string &header) {
  std::map<std::string, uint64_t> offsets;
  const size_t section = header.find("// Constants:");
  EXPECT_NE(section, std::string::npos);
  const std::regex entry("//   Name: \"([^\"]*)\"\n(?://.*\n){3}//   Offset: "
                         "([0-9]+) \\(bytes\\)");
  const std::string tail = header.substr(section);
  for (std::sregex_iterator it(tail.begin(), tail.end(), entry), end;
       it != end; ++it) {
    offsets[(*it)[1]] = std::stoull((*it)[2]);
  }
  return offsets;
}

/// The bytes that a text weights file lists.
std::string bytesOfText(const std::string &text) {
  std::string bytes;
  const std::regex element(" 0X([0-9A-F]{2}),");
  for (std::sregex_iterator it(text.begin(), text.end(), element), end;
       it != end; ++it) {
    bytes += char(std::stoi((*it)[1], nullptr, 16));
  }
  return bytes;
}

TEST(BundleWeights, AreTheImageOfTheConstantArea) {
  ScopedOption verbose("bundle-api-verbose", "true");
  auto api = useAPI(BundleApiType::Static);
  ScratchDir dir;
  Module M;
  Function *F = M.createFunction("f");
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {1, 3}, "x", false);
  // Sizes that leave gaps before the next 64-byte boundary.
  Constant *weights = M.createConstant(ElemKind::FloatTy, {3, 5}, "weights");
  Constant *bias = M.createConstant(ElemKind::FloatTy, {5}, "bias");
  for (unsigned i = 0; i < 15; ++i) {
    weights->getPayloadMutable().getHandle<float>().raw(i) = 0.25f * i - 1.0f;
  }
  setPayload(bias, {-3, 1.5, 7, 1e-3, 2e9});
  F->createSave("save", F->createFullyConnected("fc", x, weights, bias));
  CPUBackend B;
  ASSERT_EQ(messageOf(writeBundle(B, {{"f", F}}, dir.path(""), "f")),
            "success");

  const std::string header = readBytes(dir.path("f.h"));
  const std::string image = readBytes(dir.path("f.weights.bin"));
  std::smatch size;
  ASSERT_TRUE(std::regex_search(
      header, size, std::regex("#define F_CONSTANT_MEM_SIZE +([0-9]+)")));
  ASSERT_EQ(image.size(), std::stoull(size[1]));

  // Every constant the program kept lies at its offset, and every other
  // byte is zero.
  std::string expected(image.size(), '\0');
  size_t found = 0;
  for (const auto &entry : constantOffsets(header)) {
    const Constant *C = M.getConstantByName(entry.first);
    ASSERT_TRUE(C) << entry.first;
    const Tensor &payload = C->getPayload();
    ASSERT_LE(entry.second + payload.getSizeInBytes(), image.size());
    EXPECT_EQ(image.substr(entry.second, payload.getSizeInBytes()),
              std::string(payload.getUnsafePtr(), payload.getSizeInBytes()))
        << entry.first;
    expected.replace(entry.second, payload.getSizeInBytes(),
                     payload.getUnsafePtr(), payload.getSizeInBytes());
    ++found;
  }
  EXPECT_GE(found, 2u);
  EXPECT_EQ(image, expected);
  EXPECT_EQ(bytesOfText(readBytes(dir.path("f.weights.txt"))), image);
}

struct TextCase {
  const char *what;
  std::vector<uint8_t> bytes;
  std::string text;
};

TEST(BundleWeights, TextHasTwentyBytesALineAndAFinalLineBreak) {
  const std::string twenty =
      " 0X00, 0X01, 0X02, 0X03, 0X04, 0X05, 0X06, 0X07, 0X08, 0X09, 0X0A, "
      "0X0B, 0X0C, 0X0D, 0X0E, 0X0F, 0X10, 0X11, 0X12, 0X13,\n";
  std::vector<uint8_t> first21(21);
  for (unsigned i = 0; i < 21; ++i) {
    first21[i] = uint8_t(i);
  }
  const std::vector<uint8_t> first20(first21.begin(), first21.begin() + 20);
  const TextCase cases[] = {
      {"no weights", {}, "\n"},
      {"one byte", {0xAB}, " 0XAB,\n"},
      {"three bytes", {0x00, 0x7F, 0xFF}, " 0X00, 0X7F, 0XFF,\n"},
      {"one full line", first20, twenty + "\n"},
      {"a line and one byte", first21, twenty + " 0X14,\n"},
  };
  for (const TextCase &c : cases) {
    EXPECT_EQ(BundleSaver::getWeightsText(c.bytes), c.text) << c.what;
  }
}

//===----------------------------------------------------------------------===//
// Entries
//===----------------------------------------------------------------------===//

TEST(BundleEntries, TwoFunctionsShareOneLayoutAndTheirConstant) {
  ScopedOption verbose("bundle-api-verbose", "true");
  auto api = useAPI(BundleApiType::Dynamic);
  ScratchDir dir;
  Module M;
  Constant *w = M.createConstant(ElemKind::FloatTy, {4}, "w");
  setPayload(w, {1, 2, 3, 4});
  std::vector<BundleEntry> entries;
  for (const char *name : {"first", "second"}) {
    Function *F = M.createFunction(name);
    auto *in = M.createPlaceholder(ElemKind::FloatTy, {4},
                                   std::string(name) + "_in", false);
    F->createSave("save", F->createMul("mul", in, w));
    entries.push_back({name, F});
  }
  CPUBackend B;
  ASSERT_EQ(messageOf(writeBundle(B, entries, dir.path(""), "pair")),
            "success");
  const std::string header = readBytes(dir.path("pair.h"));
  // w once, in the one constant area of both entries.
  EXPECT_EQ(constantOffsets(header), (std::map<std::string, uint64_t>{{"w", 0}}));
  EXPECT_EQ(readBytes(dir.path("pair.weights.bin")).size(), 64u);
  for (const char *name : {"first", "second"}) {
    EXPECT_NE(header.find(std::string("int ") + name +
                          "(uint8_t *constantWeight, uint8_t *mutableWeight, "
                          "uint8_t *activations);"),
              std::string::npos)
        << name;
  }
  EXPECT_EQ(definedGlobals(dir.path("pair.o")),
            (std::set<std::string>{"first", "second", "pair_config"}));
}

//===----------------------------------------------------------------------===//
// Names of the header
//===----------------------------------------------------------------------===//

/// out = in + in for each of \p placeholders (named as given), one entry.
Function *namedPlaceholders(Module &M, const std::vector<std::string> &names) {
  Function *F = M.createFunction("f");
  for (const std::string &name : names) {
    auto *in = M.createPlaceholder(ElemKind::FloatTy, {4}, name, false);
    F->createSave("save_" + name, F->createAdd("add", in, in));
  }
  return F;
}

struct NameCase {
  const char *what;
  BundleApiType api;
  /// The bundle's name and its entry's.
  std::string bundle, entry;
  /// The placeholders of the function (the tiny function's when empty).
  std::vector<std::string> placeholders;
  /// The parts of the error message; none for a name that is accepted.
  std::vector<std::string> message;
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.what; }

constexpr BundleApiType S = BundleApiType::Static, D = BundleApiType::Dynamic;

const NameCase refusedNames[] = {
    {"C keyword int", S, "tiny", "int", {}, {"\"int\"", "keyword"}},
    {"C keyword static", S, "tiny", "static", {}, {"\"static\"", "keyword"}},
    {"C keyword while", D, "tiny", "while", {}, {"\"while\"", "keyword"}},
    {"C keyword _Bool", S, "tiny", "_Bool", {}, {"\"_Bool\"", "keyword"}},
    {"C++ keyword class", S, "tiny", "class", {}, {"\"class\"", "keyword"}},
    {"C++ keyword new", D, "tiny", "new", {}, {"\"new\"", "keyword"}},
    {"the application's main", S, "tiny", "main", {}, {"\"main\"", "main"}},
    {"a network named main", S, "main", "main", {}, {"\"main\"", "main"}},
    {"a type of stdint.h", S, "tiny", "uint8_t", {}, {"\"uint8_t\"",
                                                       "<stdint.h>"}},
    {"a macro of stdint.h", D, "tiny", "INT8_MAX", {}, {"\"INT8_MAX\"",
                                                         "<stdint.h>"}},
    {"the address macro", S, "tiny", "TARQ_GET_ADDR", {},
     {"\"TARQ_GET_ADDR\"", "defines it for its own use"}},
    {"the alignment macro", S, "tiny", "TARQ_MEM_ALIGN", {},
     {"\"TARQ_MEM_ALIGN\"", "defines it for its own use"}},
    {"the success code", D, "tiny", "TARQ_SUCCESS", {},
     {"\"TARQ_SUCCESS\"", "defines it for its own use"}},
    {"the configuration type", D, "tiny", "BundleConfig", {},
     {"\"BundleConfig\"", "defines it for its own use"}},
    {"the TCM address array", S, "tiny", "tarq_tcm_addr", {},
     {"\"tarq_tcm_addr\"", "defines it for its own use"}},
    {"the bundle's alignment macro", S, "digits", "DIGITS_MEM_ALIGN", {},
     {"bundle \"digits\"", "DIGITS_MEM_ALIGN twice",
      "the memory alignment of bundle \"digits\"",
      "the entry function DIGITS_MEM_ALIGN"}},
    {"the bundle's size macro", S, "tiny", "TINY_CONSTANT_MEM_SIZE", {},
     {"TINY_CONSTANT_MEM_SIZE twice"}},
    {"a placeholder's offset macro", S, "tiny", "TINY_bbb", {},
     {"TINY_bbb twice", "the offset of the placeholder 'bbb'"}},
    {"the include guard", D, "tiny", "_TARQ_BUNDLE_TINY_H", {},
     {"\"_TARQ_BUNDLE_TINY_H\"", "C reserves names"}},
    {"a bundle whose memory macros are the common ones", S, "TARQ", "run", {},
     {"bundle \"TARQ\"", "TARQ_MEM_ALIGN twice",
      "a definition of every bundle header",
      "the memory alignment of bundle \"TARQ\""}},
    {"a placeholder named as the bundle's alignment", S, "tiny", "run",
     {"a", "MEM_ALIGN"},
     {"TINY_MEM_ALIGN twice", "the offset of the placeholder 'MEM_ALIGN'"}},
    {"a placeholder macro of stdint.h", S, "SIZE", "run", {"MAX"},
     {"SIZE_MAX", "<stdint.h>"}},
    // Names C reserves for its compilers' keywords and macros.
    {"the attribute keyword", S, "tiny", "__attribute__", {},
     {"\"__attribute__\"", "C reserves names"}},
    {"the pragma operator", D, "tiny", "_Pragma", {},
     {"\"_Pragma\"", "C reserves names"}},
    {"the line macro", S, "tiny", "__LINE__", {},
     {"\"__LINE__\"", "C reserves names"}},
    {"the function name", D, "tiny", "__func__", {},
     {"\"__func__\"", "C reserves names"}},
    {"the 128-bit integer type", S, "tiny", "__int128", {},
     {"\"__int128\"", "C reserves names"}},
    {"the restrict keyword of C++ compilers", S, "tiny", "__restrict", {},
     {"\"__restrict\"", "C reserves names"}},
    {"an underscore and a capital", D, "tiny", "_Run", {},
     {"\"_Run\"", "C reserves names"}},
    // Macros that compilers predefine in their GNU modes.
    {"the macro unix", S, "tiny", "unix", {}, {"\"unix\"", "predefine"}},
    {"the macro linux", D, "tiny", "linux", {}, {"\"linux\"", "predefine"}},
    {"the macro i386", S, "tiny", "i386", {}, {"\"i386\"", "predefine"}},
    {"a network named unix, its entry too", S, "unix", "unix", {},
     {"\"unix\"", "predefine"}},
    // Bundles whose names begin the header's names with a reserved prefix.
    {"a network named __attribute__", S, "__attribute__", "run", {},
     {"\"__attribute__\" as the name of a bundle", "C reserves names"}},
    {"a network named _Pragma", D, "_Pragma", "run", {},
     {"\"_Pragma\" as the name of a bundle", "C reserves names"}},
    // Bundles whose header would hide a standard header.
    {"a network named stdint", S, "stdint", "run", {},
     {"\"stdint\" as the name of a bundle", "stdint.h would hide",
      "<stdint.h>"}},
    {"a network named math", D, "math", "run", {},
     {"\"math\" as the name of a bundle", "<math.h>"}},
    {"a network named string", S, "string", "run", {}, {"<string.h>"}},
    {"a network named assert", D, "assert", "run", {}, {"<assert.h>"}},
    {"a network named stdnoreturn", S, "stdnoreturn", "run", {},
     {"<stdnoreturn.h>"}},
    {"a network named wctype", S, "wctype", "run", {}, {"<wctype.h>"}},
};

const NameCase acceptedNames[] = {
    {"an entry that begins with an underscore", S, "tiny", "_run", {}, {}},
    {"an entry with a keyword's letters in another case", S, "tiny", "Int",
     {}, {}},
    {"an entry that contains main", D, "tiny", "main_", {}, {}},
    {"an entry named like a type of stdint.h without _t", S, "tiny", "uint8",
     {}, {}},
    {"an entry with the common prefix", S, "tiny", "TARQ_run", {}, {}},
    {"an entry with the bundle's prefix", S, "tiny", "TINY_run", {}, {}},
    {"a network named after a keyword", S, "int", "run", {}, {}},
    {"a network named after a keyword, dynamic", D, "static", "run", {}, {}},
    {"a network named main with its own entry", D, "main", "infer", {}, {}},
    {"a one-letter entry", D, "x", "y", {}, {}},
    {"an entry with a predefined macro's letters in another case", S, "tiny",
     "Unix", {}, {}},
    {"an entry that begins with a predefined macro", D, "tiny", "linux_run",
     {}, {}},
    {"an entry with an underscore and a digit", S, "tiny", "_1run", {}, {}},
    {"a network named after a predefined macro with its own entry", D, "unix",
     "run", {}, {}},
    {"a network named like a standard header with a suffix", S, "stdint2",
     "run", {}, {}},
    {"a network named like a standard header with a prefix", D, "mymath",
     "run", {}, {}},
};

/// Writes the bundle of a case into \p dir.
Error writeNamedBundle(const NameCase &c, const ScratchDir &dir) {
  auto api = useAPI(c.api);
  Module M;
  Function *F = c.placeholders.empty() ? tinyFunction(M)
                                       : namedPlaceholders(M, c.placeholders);
  CPUBackend B;
  return writeBundle(B, {{c.entry, F}}, dir.path(""), c.bundle);
}

class RefusedBundleNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(RefusedBundleNames, AreErrorsBeforeAnyFileIsWritten) {
  const NameCase &c = GetParam();
  ScratchDir dir;
  const std::string message = messageOf(writeNamedBundle(c, dir));
  for (const std::string &part : c.message) {
    EXPECT_NE(message.find(part), std::string::npos) << message;
  }
  std::error_code EC;
  EXPECT_EQ(llvm::sys::fs::directory_iterator(dir.path(""), EC),
            llvm::sys::fs::directory_iterator())
      << "a refused bundle left files";
}

class AcceptedBundleNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(AcceptedBundleNames, GiveAHeaderAProgramCompilesAndLinks) {
  const NameCase &c = GetParam();
  ScratchDir dir;
  ASSERT_EQ(messageOf(writeNamedBundle(c, dir)), "success");
  const std::string program =
      "#include \"" + c.bundle + ".h\"\n"
      "static uint8_t weights[1], mutableArea[1024], activations[64];\n"
      "int main(void) {\n"
      "  return " + c.entry +
      "(weights, mutableArea, activations) == TARQ_SUCCESS ? 0 : 1;\n"
      "}\n";
  const std::string source = dir.write("use.c", program);
  EXPECT_TRUE(buildProgram(dir, source, dir.path(""),
                           {dir.path(c.bundle + ".o")}, dir.path("use")));
  // In the compiler's GNU mode too, where it predefines "unix" and "linux".
  ProgramResult gnu = runTool(
      "cc", {"-std=gnu11", "-Wall", "-Wextra", "-Werror", "-fsyntax-only",
             "-I" + dir.path(""), source},
      dir);
  EXPECT_EQ(gnu.exitCode, 0) << gnu.out << gnu.err;
}

std::string nameCaseName(const ::testing::TestParamInfo<NameCase> &info) {
  std::string name;
  for (char ch : std::string(info.param.what)) {
    name += llvm::isAlnum(ch) ? ch : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedBundleNames,
                         ::testing::ValuesIn(refusedNames), nameCaseName);
INSTANTIATE_TEST_SUITE_P(Table, AcceptedBundleNames,
                         ::testing::ValuesIn(acceptedNames), nameCaseName);

TEST(BundleHeaderNotes, SayWhichExecutableTheObjectIsBuiltFor) {
  auto api = useAPI(BundleApiType::Static);
  for (bool pic : {false, true}) {
    SCOPED_TRACE(pic ? "pic" : "static");
    ScopedOption reloc("relocation-model", pic ? "pic" : "static");
    ScratchDir dir;
    ASSERT_EQ(writeTinyBundle(dir.path("")), "success");
    const std::string header = readBytes(dir.path("tiny.h"));
    const std::string note =
        pic ? "// The code of tiny.o is position independent.\n"
            : "// The code of tiny.o is built for a static (non-PIE) "
              "executable;\n";
    EXPECT_NE(header.find(note), std::string::npos) << header;
    // What the note says holds: the position-independent object goes
    // into a position-independent executable.
    if (pic) {
      const std::string source = dir.write(
          "use.c", "#include \"tiny.h\"\n"
                   "static uint8_t c[TINY_CONSTANT_MEM_SIZE] "
                   "TARQ_MEM_ALIGN(TINY_MEM_ALIGN);\n"
                   "static uint8_t m[TINY_MUTABLE_MEM_SIZE] "
                   "TARQ_MEM_ALIGN(TINY_MEM_ALIGN);\n"
                   "int main(void) { return tiny(c, m, 0); }\n");
      std::vector<std::string> args = strictFlags();
      args.insert(args.end(), {"-I" + dir.path(""), "-fPIE", "-pie", source,
                               dir.path("tiny.o"), "-o", dir.path("use")});
      ProgramResult built = runTool("cc", args, dir);
      ASSERT_EQ(built.exitCode, 0) << built.err;
      ProgramResult ran = testing_support::runProgram({dir.path("use")}, dir);
      EXPECT_EQ(ran.exitCode, 0) << ran.err;
    }
  }
}

//===----------------------------------------------------------------------===//
// Errors
//===----------------------------------------------------------------------===//

struct ErrorCase {
  const char *what;
  /// Writes a bundle into the given folder.
  std::function<Error(const ScratchDir &)> write;
  /// Texts that the error message holds.
  std::vector<std::string> message;
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.what; }

class BundleErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(BundleErrors, AreErrorsThatSayWhy) {
  ScratchDir dir;
  const std::string message = messageOf(GetParam().write(dir));
  for (const std::string &part : GetParam().message) {
    EXPECT_NE(message.find(part), std::string::npos) << message;
  }
}

/// Writes the tiny function's bundle "tiny" with the entry \p entry.
ErrorCase entryCase(const char *what, const char *entry,
                    std::vector<std::string> message) {
  return {what,
          [entry](const ScratchDir &dir) {
            Module M;
            CPUBackend B;
            return writeBundle(B, {{entry, tinyFunction(M)}}, dir.path(""),
                               "tiny");
          },
          std::move(message)};
}

/// Writes the tiny bundle with the options \p options set.
ErrorCase optionCase(const char *what,
                     std::vector<std::pair<std::string, std::string>> options,
                     std::vector<std::string> message) {
  return {what,
          [options](const ScratchDir &dir) {
            std::vector<std::unique_ptr<ScopedOption>> scoped;
            for (const auto &option : options) {
              scoped.push_back(
                  std::make_unique<ScopedOption>(option.first, option.second));
            }
            Module M;
            CPUBackend B;
            return writeBundle(B, {{"tiny", tinyFunction(M)}}, dir.path(""),
                               "tiny");
          },
          std::move(message)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BundleErrors,
    ::testing::Values(
        entryCase("entry named after a function the kernels call", "printf",
                  {"\"printf\"", "a function that the generated code uses"}),
        entryCase("entry named after a C library function", "memcpy",
                  {"\"memcpy\"", "C library function"}),
        entryCase("entry named after a kernel", "libjit_element_add_kernel_f",
                  {"\"libjit_element_add_kernel_f\"",
                   "a function that the generated code defines"}),
        entryCase("entry with the kernels' prefix", "libjit_mine",
                  {"libjit_mine", "reserved for the kernel library"}),
        entryCase("entry named as the configuration record", "tiny_config",
                  {"tiny_config", "configuration record"}),
        ErrorCase{"two entries of one name",
                  [](const ScratchDir &dir) {
                    Module M;
                    Function *F = tinyFunction(M, "f");
                    Function *G = tinyFunction(M, "g");
                    CPUBackend B;
                    return writeBundle(B, {{"same", F}, {"same", G}},
                                       dir.path(""), "tiny");
                  },
                  {"Function definition of same already exists"}},
        ErrorCase{"functions of two modules with a placeholder each of one "
                  "name",
                  [](const ScratchDir &dir) {
                    Module M, N;
                    CPUBackend B;
                    return writeBundle(B,
                                       {{"f", tinyFunction(M, "f")},
                                        {"g", tinyFunction(N, "g")}},
                                       dir.path(""), "tiny");
                  },
                  {"'a'", "must come from one module"}},
        ErrorCase{"a folder that cannot be written",
                  [](const ScratchDir &dir) {
                    const std::string file = dir.write("file", "");
                    Module M;
                    CPUBackend B;
                    return writeBundle(B, {{"tiny", tinyFunction(M)}},
                                       file + "/sub", "tiny");
                  },
                  {"Could not open the object file of the bundle: ",
                   "/file/sub/tiny.o"}},
        ErrorCase{"a backend without bundles",
                  [](const ScratchDir &dir) {
                    Module M;
                    std::unique_ptr<Backend> B(createBackend("Interpreter"));
                    return writeBundle(*B, {{"tiny", tinyFunction(M)}},
                                       dir.path(""), "tiny");
                  },
                  {"Saving a bundle is not supported by the Interpreter "
                   "backend"}},
        optionCase("a 64-bit target of another architecture",
                   {{"target", "aarch64-unknown-linux-gnu"}},
                   {"Cannot write a bundle for the target "
                    "aarch64-unknown-linux-gnu: the kernel library of this "
                    "build is for "}),
        // 32-bit Arm Cortex-M targets have their own library; this one not.
        optionCase("a 32-bit target", {{"target", "i686-pc-linux-gnu"}},
                   {"Cannot write a bundle for the target "
                    "i686-pc-linux-gnu", "the target's 32)"}),
        optionCase("an object that is not registered",
                   {{"bundle-objects", "nope.o"}},
                   {"Object 'nope.o' is not registered",
                    "available for archiving:\n"}),
        optionCase("an external compiler that is missing",
                   {{"llvm-compiler", "no-such-llc"}},
                   {"Error running external LLVM compiler: no-such-llc ",
                    "tiny.bc -filetype=obj -o ", "no-such-llc was not found"}),
        optionCase("an external compiler that fails",
                   {{"llvm-compiler", "false"}},
                   {"Error running external LLVM compiler: false ",
                    "(exit status 1)"}),
        optionCase("an external optimizer that fails",
                   {{"llvm-compiler", "llc-14"}, {"llvm-opt", "false"}},
                   {"Error running external opt compiler: false ",
                    "tiny.bc -O3 -o ", "tiny.opt.bc (exit status 1)"})),
    [](const ::testing::TestParamInfo<ErrorCase> &info) {
      std::string name;
      for (char c : std::string(info.param.what)) {
        name += llvm::isAlnum(c) ? c : '_';
      }
      return name;
    });

//===----------------------------------------------------------------------===//
// Archives of prebuilt objects
//===----------------------------------------------------------------------===//

/// The CPU backend with a registry of objects built in the test.
class RegistryBackend : public CPUBackend {
public:
  llvm::ArrayRef<llvm::MemoryBufferRef> getObjectBuffers() const override {
    return refs;
  }
  /// Compiles \p source in \p dir and registers it as \p name.
  void add(const ScratchDir &dir, const std::string &name,
           const std::string &source) {
    const std::string c = dir.write(name + ".c", source);
    ProgramResult r =
        runTool("cc", {"-c", "-O2", c, "-o", dir.path(name)}, dir);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    contents.push_back(std::make_unique<std::string>(readBytes(dir.path(name))));
    names.push_back(std::make_unique<std::string>(name));
    refs.emplace_back(*contents.back(), *names.back());
  }

  std::vector<std::unique_ptr<std::string>> contents, names;
  std::vector<llvm::MemoryBufferRef> refs;
};

/// The member names of the archive \p path, in order.
std::vector<std::string> membersOf(const std::string &path) {
  std::vector<std::string> names;
  auto buffer = llvm::MemoryBuffer::getFile(path);
  EXPECT_TRUE(bool(buffer)) << path;
  auto archive = llvm::object::Archive::create((*buffer)->getMemBufferRef());
  if (!archive) {
    ADD_FAILURE() << path << " is no archive: "
                  << llvm::toString(archive.takeError());
    return names;
  }
  llvm::Error err = llvm::Error::success();
  for (const llvm::object::Archive::Child &child : (*archive)->children(err)) {
    auto name = child.getName();
    auto bytes = child.getBuffer();
    if (!name || !bytes) {
      llvm::consumeError(name.takeError());
      llvm::consumeError(bytes.takeError());
      continue;
    }
    // Every member is machine code, the bundle's own included.
    auto object = llvm::object::ObjectFile::createObjectFile(
        llvm::MemoryBufferRef(*bytes, *name));
    EXPECT_TRUE(bool(object)) << name->str() << " is no object file";
    if (!object) {
      llvm::consumeError(object.takeError());
    }
    names.push_back(name->str());
  }
  EXPECT_FALSE(bool(err));
  llvm::consumeError(std::move(err));
  return names;
}

class BundleArchive : public ::testing::TestWithParam<bool> {};

TEST_P(BundleArchive, HoldsTheObjectAndEachNamedObjectOnceAndLinks) {
  const bool external = GetParam();
  auto api = useAPI(BundleApiType::Static);
  // Each occurrence is one list element, as a comma-separated value is.
  ScopedOption object1("bundle-objects", "one.o");
  ScopedOption object2("bundle-objects", "one.o");
  ScopedOption object3("bundle-objects", "two.o");
  std::unique_ptr<ScopedOption> compiler;
  if (external) {
    compiler = std::make_unique<ScopedOption>("llvm-compiler", "llc-14");
  }
  ScratchDir dir;
  RegistryBackend B;
  B.add(dir, "one.o", "int extra_one(void) { return 1; }\n");
  B.add(dir, "two.o", "int extra_two(void) { return 2; }\n");
  Module M;
  ASSERT_EQ(messageOf(writeBundle(B, {{"tiny", tinyFunction(M)}},
                                  dir.path(""), "tiny")),
            "success");
  EXPECT_EQ(membersOf(dir.path("tiny.o")),
            (std::vector<std::string>{"tiny.o", "one.o", "two.o"}));

  // The program reaches the network and a prebuilt object through it.
  const std::string source = dir.write(
      "main.c",
      "#include \"tiny.h\"\n"
      "int extra_two(void);\n"
      "TARQ_MEM_ALIGN(64) static uint8_t c[TINY_CONSTANT_MEM_SIZE] = {\n"
      "#include \"tiny.weights.txt\"\n"
      "};\n"
      "TARQ_MEM_ALIGN(64) static uint8_t m[TINY_MUTABLE_MEM_SIZE];\n"
      "TARQ_MEM_ALIGN(64) static uint8_t a[TINY_ACTIVATIONS_MEM_SIZE + 1];\n"
      "int main(void) {\n"
      "  float *x = (float *)TARQ_GET_ADDR(m, TINY_a);\n"
      "  float *y = (float *)TARQ_GET_ADDR(m, TINY_bbb);\n"
      "  float *out = (float *)TARQ_GET_ADDR(m, TINY_out);\n"
      "  int i;\n"
      "  for (i = 0; i < 4; ++i) {\n"
      "    x[i] = (float)i;\n"
      "    y[i] = 0.5f;\n"
      "  }\n"
      "  if (tiny(c, m, a) != TARQ_SUCCESS) {\n"
      "    return 1;\n"
      "  }\n"
      "  /* out = x * (1, 2, 3, 4) + 0.5 */\n"
      "  return out[0] == 0.5f && out[1] == 2.5f && out[2] == 6.5f &&\n"
      "                 out[3] == 12.5f && extra_two() == 2 ? 0 : 3;\n"
      "}\n");
  ASSERT_TRUE(buildProgram(dir, source, dir.path(""), {dir.path("tiny.o")},
                           dir.path("run")));
  EXPECT_EQ(testing_support::runProgram({dir.path("run")}, dir).exitCode, 0);
}

TEST(BundleObject, DefinesTheSharedKernelsThatTheJITTakesPrebuilt) {
  // A DKKC8 convolution for the host, whose JIT calls the prebuilt kernel
  // where it can: the bundle's object carries its own copy all the same,
  // specialized for the layer.
  ScratchDir dir;
  Module M;
  Function *F = M.createFunction("net");
  F->createSave("out", llvm_test::createDKKC8Conv(M, F));
  CPUBackend B;
  ASSERT_EQ(messageOf(writeBundle(B, {{"net", F}}, dir.path(""), "net")),
            "success");
  auto buffer = llvm::MemoryBuffer::getFile(dir.path("net.o"));
  ASSERT_TRUE(bool(buffer));
  auto object =
      llvm::object::ObjectFile::createObjectFile((*buffer)->getMemBufferRef());
  ASSERT_TRUE(bool(object)) << llvm::toString(object.takeError());
  bool defined = false;
  std::vector<std::string> undefined;
  for (const llvm::object::SymbolRef &sym : (*object)->symbols()) {
    auto name = sym.getName();
    auto flags = sym.getFlags();
    ASSERT_TRUE(name && flags);
    if (*flags & llvm::object::SymbolRef::SF_Undefined) {
      if (name->startswith("libjit_") || name->startswith("tarq_x86_64")) {
        undefined.push_back(name->str());
      }
    } else if (name->startswith("libjit_convDKKC8_f")) {
      defined = true;
    }
  }
  EXPECT_TRUE(defined);
  EXPECT_EQ(undefined, std::vector<std::string>());
}

TEST(BundleArchive, AnUnregisteredObjectListsTheRegisteredOnes) {
  ScopedOption objects("bundle-objects", "three.o");
  ScratchDir dir;
  RegistryBackend B;
  B.add(dir, "one.o", "int extra_one(void) { return 1; }\n");
  B.add(dir, "two.o", "int extra_two(void) { return 2; }\n");
  Module M;
  EXPECT_EQ(messageOf(writeBundle(B, {{"tiny", tinyFunction(M)}},
                                  dir.path(""), "tiny")),
            "Object 'three.o' is not registered in Tarq and cannot be "
            "archived into the bundle. The following objects are available "
            "for archiving:\n  - one.o\n  - two.o\n");
}

INSTANTIATE_TEST_SUITE_P(InProcessAndExternal, BundleArchive,
                         ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "ExternalCompiler"
                                             : "InProcess";
                         });

//===----------------------------------------------------------------------===//
// The files of each way to make the object
//===----------------------------------------------------------------------===//

struct FilesCase {
  const char *what;
  std::vector<std::pair<std::string, std::string>> options;
  std::set<std::string> files;
};

void PrintTo(const FilesCase &c, std::ostream *os) { *os << c.what; }

class BundleFiles : public ::testing::TestWithParam<FilesCase> {};

TEST_P(BundleFiles, AreTheOnesItsOptionsAskFor) {
  std::vector<std::unique_ptr<ScopedOption>> scoped;
  for (const auto &option : GetParam().options) {
    scoped.push_back(std::make_unique<ScopedOption>(option.first, option.second));
  }
  ScratchDir dir;
  ASSERT_EQ(writeTinyBundle(dir.path("")), "success");
  std::set<std::string> files;
  std::error_code EC;
  for (llvm::sys::fs::directory_iterator it(dir.path(""), EC), end;
       it != end && !EC; it.increment(EC)) {
    const std::string name = llvm::sys::path::filename(it->path()).str();
    if (name[0] != '.') {
      files.insert(name);
    }
  }
  EXPECT_EQ(files, GetParam().files);
  // The object file is machine code for the host, defining the entry (and
  // the configuration record of the dynamic API).
  std::set<std::string> globals{"tiny"};
  if (!GetParam().files.count("tiny.weights.txt")) {
    globals.insert("tiny_config");
  }
  EXPECT_EQ(definedGlobals(dir.path("tiny.o")), globals);
  if (GetParam().files.count("tiny.s")) {
    EXPECT_NE(readBytes(dir.path("tiny.s")).find("tiny:"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, BundleFiles,
    ::testing::Values(
        FilesCase{"in process",
                  {},
                  {"tiny.o", "tiny.h", "tiny.weights.bin", "tiny.weights.txt"}},
        FilesCase{"in process with assembly",
                  {{"llvm-save-asm", "true"}, {"bundle-api", "dynamic"}},
                  {"tiny.o", "tiny.s", "tiny.h", "tiny.weights.bin"}},
        FilesCase{"external compiler",
                  {{"llvm-compiler", "llc-14"}, {"llvm-save-asm", "true"}},
                  {"tiny.bc", "tiny.o", "tiny.h", "tiny.weights.bin",
                   "tiny.weights.txt"}},
        FilesCase{"external optimizer and compiler with assembly",
                  {{"llvm-compiler", "llc-14"},
                   {"llvm-compiler-opt", "-O2"},
                   {"llvm-opt", "opt-14"},
                   {"llvm-save-asm", "true"}},
                  {"tiny.bc", "tiny.opt.bc", "tiny.o", "tiny.s", "tiny.h",
                   "tiny.weights.bin", "tiny.weights.txt"}}),
    [](const ::testing::TestParamInfo<FilesCase> &info) {
      std::string name;
      for (char c : std::string(info.param.what)) {
        name += llvm::isAlnum(c) ? c : '_';
      }
      return name;
    });

//===----------------------------------------------------------------------===//
// Files that cannot be written
//===----------------------------------------------------------------------===//

struct UnwritableCase {
  const char *what;
  /// The bundle's name.
  std::string bundle;
  /// Puts what is in the way into the bundle's folder; a FIFO it makes is
  /// watched.
  std::function<std::unique_ptr<WatchedFifo>(const ScratchDir &)> prepare;
  /// The text the message ends with; "$DIR" is the bundle's folder.
  std::string message;
};

void PrintTo(const UnwritableCase &c, std::ostream *os) { *os << c.what; }

class UnwritableBundleFiles : public ::testing::TestWithParam<UnwritableCase> {
};

TEST_P(UnwritableBundleFiles, AreErrorsThatNameTheFileAndLeaveTheFolder) {
  const UnwritableCase &c = GetParam();
  auto api = useAPI(BundleApiType::Static);
  ScratchDir dir;
  std::unique_ptr<WatchedFifo> fifo = c.prepare(dir);
  const auto before = folderEntries(dir.path(""));
  Module M;
  CPUBackend B;
  const std::string message = messageOf(
      writeBundle(B, {{"run", tinyFunction(M)}}, dir.path(""), c.bundle));
  std::string expected = c.message;
  expected.replace(expected.find("$DIR"), 4, dir.path(""));
  EXPECT_TRUE(llvm::StringRef(message).endswith(expected))
      << message << "\ndoes not end with\n"
      << expected;
  EXPECT_EQ(folderEntries(dir.path("")), before);
  if (fifo) {
    EXPECT_FALSE(fifo->wasOpened());
    EXPECT_TRUE(fifo->isStillAFifo());
  }
}

/// What lies in the way at \p name in the folder.
std::function<std::unique_ptr<WatchedFifo>(const ScratchDir &)>
fifoAt(const std::string &name) {
  return [name](const ScratchDir &dir) {
    return std::make_unique<WatchedFifo>(dir.path(name));
  };
}

const std::string longName(250, 'n');

INSTANTIATE_TEST_SUITE_P(
    Table, UnwritableBundleFiles,
    ::testing::Values(
        UnwritableCase{"the header path is a directory", "tiny",
                       [](const ScratchDir &dir) {
                         llvm::sys::fs::create_directory(dir.path("tiny.h"));
                         return nullptr;
                       },
                       "Could not open the header file of the bundle: "
                       "$DIR/tiny.h (it is a directory, not a regular file)"},
        UnwritableCase{"a read-only weights file", "tiny",
                       [](const ScratchDir &dir) {
                         const std::string path =
                             dir.write("tiny.weights.bin", "old");
                         ::chmod(path.c_str(), 0444);
                         return nullptr;
                       },
                       "Could not open the weights file of the bundle: "
                       "$DIR/tiny.weights.bin (it is a read-only file)"},
        // Its object file's name fits the file system, its weights file's
        // does not.
        UnwritableCase{"a 250-character name", longName,
                       [](const ScratchDir &) { return nullptr; },
                       "Could not open the weights file of the bundle: "
                       "$DIR/" +
                           longName + ".weights.bin (File name too long)"},
        UnwritableCase{"a FIFO as the object file", "tiny", fifoAt("tiny.o"),
                       "Could not open the object file of the bundle: "
                       "$DIR/tiny.o (it is a FIFO, not a regular file)"},
        UnwritableCase{"a FIFO as the text weights file", "tiny",
                       fifoAt("tiny.weights.txt"),
                       "Could not open the text weights file of the bundle: "
                       "$DIR/tiny.weights.txt (it is a FIFO, not a regular "
                       "file)"}),
    [](const ::testing::TestParamInfo<UnwritableCase> &info) {
      std::string name;
      for (char c : std::string(info.param.what)) {
        name += llvm::isAlnum(c) ? c : '_';
      }
      return name;
    });

struct LinkCase {
  /// The bundle file that is a link.
  const char *file;
  std::vector<std::pair<std::string, std::string>> options;
};

void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.file; }

class BundleFileLinks : public ::testing::TestWithParam<LinkCase> {};

TEST_P(BundleFileLinks, AreReplacedAndTheirTargetsLeftAlone) {
  std::vector<std::unique_ptr<ScopedOption>> scoped;
  for (const auto &option : GetParam().options) {
    scoped.push_back(
        std::make_unique<ScopedOption>(option.first, option.second));
  }
  const std::string file = GetParam().file;
  ScratchDir dir, elsewhere;
  const std::string target = elsewhere.write("target", "keep");
  ASSERT_FALSE(llvm::sys::fs::create_link(target, dir.path(file)));
  ASSERT_EQ(writeTinyBundle(dir.path("")), "success");
  EXPECT_EQ(readBytes(target), "keep");
  const auto entries = folderEntries(dir.path(""));
  ASSERT_TRUE(entries.count(file)) << file;
  EXPECT_NE(entries.at(file), "link");
  EXPECT_FALSE(entries.at(file).empty());
  for (const auto &entry : entries) {
    EXPECT_NE(entry.first[0], '.') << "left behind: " << entry.first;
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachFile, BundleFileLinks,
    ::testing::Values(
        LinkCase{"tiny.o", {}}, LinkCase{"tiny.h", {}},
        LinkCase{"tiny.weights.bin", {}}, LinkCase{"tiny.weights.txt", {}},
        LinkCase{"tiny.s", {{"llvm-save-asm", "true"}}},
        LinkCase{"tiny.bc", {{"llvm-compiler", "llc-14"}}},
        LinkCase{"tiny.opt.bc",
                 {{"llvm-compiler", "llc-14"}, {"llvm-opt", "opt-14"}}}),
    [](const ::testing::TestParamInfo<LinkCase> &info) {
      std::string name;
      for (char c : std::string(info.param.file)) {
        name += llvm::isAlnum(c) ? c : '_';
      }
      return name;
    });

//===----------------------------------------------------------------------===//
// Bundles without the memory to write them
//===----------------------------------------------------------------------===//

/// A bundle writer that runs out of memory in the header, after the object
/// and the weights are written.
class OutOfMemorySaver : public BundleSaver {
public:
  using BundleSaver::BundleSaver;

protected:
  void saveHeader(llvm::raw_ostream &os) const override {
    os << "// Bundle API";
    throw std::bad_alloc();
  }
};

class OutOfMemoryBackend : public CPUBackend {
public:
  Expected<std::unique_ptr<BundleSaver>>
  createBundleSaver(llvm::StringRef outputDir,
                    llvm::StringRef bundleName) const override {
    auto saver = std::make_unique<OutOfMemorySaver>(*this, outputDir,
                                                    bundleName);
    RETURN_IF_ERR(saver->init());
    return Expected<std::unique_ptr<BundleSaver>>(std::move(saver));
  }
};

TEST(BundleOutOfMemory, IsAnErrorAndLeavesTheFolderAsItWas) {
  for (bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "over an earlier bundle" : "in an empty folder");
    ScratchDir dir;
    if (earlier) {
      Module M;
      CPUBackend B;
      ASSERT_EQ(messageOf(writeBundle(B,
                                      {{"tiny", namedPlaceholders(M, {"x"})}},
                                      dir.path(""), "tiny")),
                "success");
    }
    const auto before = folderEntries(dir.path(""));
    Module M;
    OutOfMemoryBackend B;
    EXPECT_EQ(messageOf(writeBundle(B, {{"tiny", tinyFunction(M)}},
                                    dir.path(""), "tiny")),
              "Could not write the bundle \"tiny\" into " + dir.path("") +
                  ": out of memory");
    EXPECT_EQ(folderEntries(dir.path("")), before);
  }
}

/// 16384 x 16384 floats, 1 GiB.
constexpr uint64_t gigabyteWeights = 16384ull * 16384;

/// Writes the Caffe2 model "bigc" into \p dir: y = data x w + b with the
/// 1 GiB of w, all 0.25, made by its init net, so that no large file is
/// written. FCTransposed takes w as it is laid out, without a transposed
/// copy. Returns the paths of the predict and init nets.
std::pair<std::string, std::string>
writeGigabyteModel(const ScratchDir &dir) {
  return {dir.write("bigc_predict.pbtxt",
                    "name: \"bigc\"\n"
                    "op { type: \"FCTransposed\" input: \"data\" input: \"w\" "
                    "input: \"b\" output: \"y\" }\n"
                    "external_input: \"data\"\n"
                    "external_input: \"w\"\n"
                    "external_input: \"b\"\n"
                    "external_output: \"y\"\n"),
          dir.write("bigc_init.pbtxt",
                    "name: \"bigc_init\"\n"
                    "op { type: \"UniformFill\" output: \"w\" "
                    "arg { name: \"shape\" ints: 16384 ints: 16384 } "
                    "arg { name: \"min\" f: 0.25 } "
                    "arg { name: \"max\" f: 0.25 } }\n"
                    "op { type: \"ConstantFill\" output: \"b\" "
                    "arg { name: \"shape\" ints: 16384 } "
                    "arg { name: \"value\" f: 0.5 } }\n")};
}

/// Writes the ONNX model "bigo.onnx" into \p dir: y = data x w, w the
/// initializer of 16384 x 16384 floats of 0.25 in raw data, streamed out
/// after the rest of the model (a second graph field merges into the
/// first). Returns its path.
std::string writeGigabyteOnnxModel(const ScratchDir &dir) {
  // ModelProto: ir_version (1), graph (7), opset_import (8). GraphProto:
  // node (1), name (2), initializer (5), input (11), output (12).
  auto valueInfo = [](const std::string &name) {
    // ValueInfoProto: name (1), type (2) of a TypeProto tensor_type (1):
    // elem_type 1 (float) and the shape [1, 16384].
    std::string dim1, dim2, shape, tensor, type, info;
    addProtoVarint(dim1, 1 << 3);
    addProtoVarint(dim1, 1);
    addProtoVarint(dim2, 1 << 3);
    addProtoVarint(dim2, 16384);
    shape = protoFieldHead(1, dim1.size()) + dim1 +
            protoFieldHead(1, dim2.size()) + dim2;
    addProtoVarint(tensor, 1 << 3);
    addProtoVarint(tensor, 1);
    tensor += protoFieldHead(2, shape.size()) + shape;
    type = protoFieldHead(1, tensor.size()) + tensor;
    info = protoFieldHead(1, name.size()) + name +
           protoFieldHead(2, type.size()) + type;
    return info;
  };
  // NodeProto: input (1), output (2), op_type (4).
  const std::string node = protoFieldHead(1, 4) + "data" +
                           protoFieldHead(1, 1) + "w" + protoFieldHead(2, 1) +
                           "y" + protoFieldHead(4, 6) + "MatMul";
  const std::string in = valueInfo("data"), out = valueInfo("y");
  const std::string graph =
      protoFieldHead(1, node.size()) + node + protoFieldHead(2, 4) + "bigo" +
      protoFieldHead(11, in.size()) + in + protoFieldHead(12, out.size()) + out;
  std::string opset;
  addProtoVarint(opset, 2 << 3);
  addProtoVarint(opset, 13);
  std::string model;
  addProtoVarint(model, 1 << 3);
  addProtoVarint(model, 7);
  model += protoFieldHead(7, graph.size()) + graph +
           protoFieldHead(8, opset.size()) + opset;
  // TensorProto: dims (1), data_type (2), name (8), raw_data (9).
  const uint64_t bytes = gigabyteWeights * sizeof(float);
  std::string tensor;
  for (int i = 0; i < 2; ++i) {
    addProtoVarint(tensor, 1 << 3);
    addProtoVarint(tensor, 16384);
  }
  addProtoVarint(tensor, 2 << 3);
  addProtoVarint(tensor, 1);
  tensor += protoFieldHead(8, 1) + "w" + protoFieldHead(9, bytes);
  const std::string initializer =
      protoFieldHead(5, tensor.size() + bytes) + tensor;
  model += protoFieldHead(7, initializer.size() + bytes) + initializer;
  const std::string path = dir.path("bigo.onnx");
  std::ofstream file(path, std::ios::binary);
  file << model;
  const float quarter = 0.25f;
  std::string values;
  for (int i = 0; i < (1 << 18); ++i) {
    values.append(reinterpret_cast<const char *>(&quarter), sizeof(float));
  }
  for (uint64_t left = gigabyteWeights; left; left -= 1 << 18) {
    file.write(values.data(), std::streamsize(values.size()));
  }
  EXPECT_TRUE(file.good());
  return path;
}

/// How many 32-bit words of the file \p path are the float 0.25.
uint64_t countQuarters(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint32_t> words(1 << 18);
  uint64_t count = 0;
  while (in) {
    in.read(reinterpret_cast<char *>(words.data()),
            std::streamsize(words.size() * sizeof(uint32_t)));
    const size_t n = size_t(in.gcount()) / sizeof(uint32_t);
    count += uint64_t(std::count(words.begin(), words.begin() + n,
                                 uint32_t(0x3E800000)));
  }
  return count;
}

/// A model of a GiB of weights, as kestrel writes its bundle.
struct LimitedBundleCase {
  const char *name;
  /// The model's files, written into the folder.
  std::function<std::vector<std::string>(const ScratchDir &)> model;
  /// The address space of kestrel's run in KiB, as "ulimit -v" takes it:
  /// room for the model's weights once, not twice. The process maps about
  /// 600 MB besides: its libraries, and a stack and a malloc arena for each
  /// of its threads.
  uint64_t limitKiB;
};

void PrintTo(const LimitedBundleCase &c, std::ostream *os) { *os << c.name; }

std::vector<std::string> caffe2Model(const ScratchDir &dir) {
  const auto files = writeGigabyteModel(dir);
  return {files.first, files.second};
}

std::vector<std::string> onnxModel(const ScratchDir &dir) {
  return {writeGigabyteOnnxModel(dir)};
}

class BundleInLimitedAddressSpace
    : public ::testing::TestWithParam<LimitedBundleCase> {};

TEST_P(BundleInLimitedAddressSpace, HoldsEveryWeightWithoutASecondCopy) {
  if (testing_support::builtWithAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address "
                    "space than the limited run has";
  }
  ScratchDir dir;
  std::vector<std::string> args = {TARQ_KESTREL};
  for (const std::string &file : GetParam().model(dir)) {
    args.push_back("-m");
    args.push_back(file);
  }
  const std::string out = dir.path("out");
  for (const char *arg : {"-model-input=data,float,[1,16384]", "-backend=CPU",
                          "-bundle-api=dynamic", "-network-name=big"}) {
    args.push_back(arg);
  }
  args.push_back("-emit-bundle=" + out);
  ProgramResult r =
      testing_support::runProgram(args, dir, "", GetParam().limitKiB * 1024);
  ASSERT_EQ(r.signal, 0) << r.err;
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::set<std::string> names;
  std::error_code EC;
  for (llvm::sys::fs::directory_iterator it(out, EC), end; !EC && it != end;
       it.increment(EC)) {
    names.insert(llvm::sys::path::filename(it->path()).str());
  }
  EXPECT_EQ(names,
            (std::set<std::string>{"big.h", "big.o", "big.weights.bin"}));
  EXPECT_EQ(countQuarters(out + "/big.weights.bin"), gigabyteWeights);
}

INSTANTIATE_TEST_SUITE_P(
    UlimitV, BundleInLimitedAddressSpace,
    ::testing::Values(
        LimitedBundleCase{"Caffe2FCTransposed1800000KiB", caffe2Model, 1800000},
        LimitedBundleCase{"Caffe2FCTransposed2000000KiB", caffe2Model, 2000000},
        // The reader takes the initializer's raw data from the file into
        // its tensor, without holding the model's bytes of it beside.
        LimitedBundleCase{"OnnxMatMul1800000KiB", onnxModel, 1800000}),
    [](const ::testing::TestParamInfo<LimitedBundleCase> &info) {
      return std::string(info.param.name);
    });

//===----------------------------------------------------------------------===//
// Names of the C standard headers
//===----------------------------------------------------------------------===//

/// The headers of the C standard library up to C23; those the system's
/// compiler lacks are left out where they are used.
const char *const standardHeaderList[] = {
    "assert",    "complex",  "ctype",   "errno",     "fenv",   "float",
    "inttypes",  "iso646",   "limits",  "locale",    "math",   "setjmp",
    "signal",    "stdalign", "stdarg",  "stdatomic", "stdbit", "stdbool",
    "stdckdint", "stddef",   "stdint",  "stdio",     "stdlib", "stdnoreturn",
    "string",    "tgmath",   "threads", "time",      "uchar",  "wchar",
    "wctype"};

/// The names of the macros that the system's C compiler defines in strict
/// C17 after \p source, without its own predefined ones and those that C
/// reserves for itself; nothing when \p source does not compile.
std::set<std::string> macrosAfter(const ScratchDir &dir,
                                  const std::string &source) {
  const auto macros = [&](const std::string &text) {
    std::set<std::string> names;
    ProgramResult r = runTool(
        "cc", {"-std=c17", "-dM", "-E", dir.write("macros.c", text)}, dir);
    if (r.exitCode != 0) {
      return names;
    }
    for (const std::string &line : testing_support::linesOf(r.out)) {
      llvm::StringRef name = llvm::StringRef(line).drop_front(
          std::min<size_t>(line.size(), strlen("#define ")));
      name = name.take_until([](char c) { return c == ' ' || c == '('; });
      if (!name.empty() && name[0] != '_') {
        names.insert(name.str());
      }
    }
    return names;
  };
  std::set<std::string> all = macros(source);
  for (const std::string &own : macros("")) {
    all.erase(own);
  }
  return all;
}

TEST(StandardHeaderNames, EveryMacroOfTheSystemsHeadersIsRefusedAsAnEntry) {
  ScratchDir dir;
  Module M;
  Function *F = tinyFunction(M);
  CPUBackend B;
  CompilationContext cctx;
  ASSERT_EQ(messageOf(optimizeFunction(F, B, cctx)), "success");
  auto IR = tryGenerateAndOptimizeIR(F, B, false);
  ASSERT_TRUE(bool(IR)) << messageOf(IR.takeError());
  auto saver = B.createBundleSaver(dir.path(""), "tiny");
  ASSERT_TRUE(bool(saver)) << messageOf(saver.takeError());
  size_t checked = 0;
  for (const char *header : standardHeaderList) {
    for (const std::string &name : macrosAfter(
             dir, std::string("#include <") + header + ".h>\n")) {
      const std::string message =
          messageOf((*saver)->save(name, IR->get()));
      EXPECT_TRUE(llvm::StringRef(message).startswith(
          "Cannot use \"" + name + "\" as the name of a bundle entry "
          "function: "))
          << "<" << header << ".h> defines " << name << ": " << message;
      if (message == "success") {
        // The function is in that writer now: the next name needs another.
        saver = B.createBundleSaver(dir.path(""), "tiny");
        ASSERT_TRUE(bool(saver)) << messageOf(saver.takeError());
      }
      ++checked;
    }
  }
  // glibc's headers define several hundred.
  EXPECT_GT(checked, 500u);
}

const NameCase standardNameCases[] = {
    {"NULL", S, "tiny", "NULL", {}, {"\"NULL\"", "<stddef.h> defines it"}},
    {"offsetof", D, "tiny", "offsetof", {}, {"<stddef.h> defines it"}},
    {"errno", S, "tiny", "errno", {}, {"<errno.h> defines it"}},
    {"assert", D, "tiny", "assert", {}, {"<assert.h> defines it"}},
    {"a type of stddef.h", S, "tiny", "size_t", {}, {"<stddef.h> defines it"}},
    {"a stream of stdio.h", S, "tiny", "stdin", {}, {"<stdio.h> defines it"}},
    {"a macro of stdarg.h", D, "tiny", "va_start", {}, {"<stdarg.h>"}},
    {"an error number", S, "tiny", "EINTR", {},
     {"C reserves names of its form", "<errno.h>"}},
    {"a signal", D, "tiny", "SIGUSR1", {}, {"<signal.h>"}},
    {"a locale category", S, "tiny", "LC_PAPER", {}, {"<locale.h>"}},
    {"a format macro", S, "tiny", "PRIdLEAST8", {}, {"<inttypes.h>"}},
    {"an atomic operation", D, "tiny", "atomic_flag_clear", {},
     {"<stdatomic.h>"}},
    {"a thread result", S, "tiny", "thrd_success", {}, {"<threads.h>"}},
    {"a placeholder macro of limits.h", S, "char", "run", {"BIT"},
     {"CHAR_BIT", "<limits.h>"}},
    {"a placeholder macro of locale.h", S, "lc", "run", {"ALL"},
     {"LC_ALL", "<locale.h>"}},
};

const NameCase acceptedNearStandardNames[] = {
    {"an E and a lower-case letter", S, "tiny", "Encode", {}, {}},
    {"a signal prefix in lower case", D, "tiny", "sigmoid", {}, {}},
    {"a network named sig", S, "sig", "run", {}, {}},
    {"a network named fe", S, "fe", "infer", {}, {}},
    {"a network named lc", D, "lc", "run", {}, {}},
    {"a network named after a limit without its suffix", S, "char", "run",
     {"BITS"}, {}},
};

class RefusedStandardNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(RefusedStandardNames, AreErrorsThatNameTheHeader) {
  const NameCase &c = GetParam();
  ScratchDir dir;
  const std::string message = messageOf(writeNamedBundle(c, dir));
  EXPECT_NE(message, "success");
  for (const std::string &part : c.message) {
    EXPECT_NE(message.find(part), std::string::npos) << message;
  }
  EXPECT_EQ(folderEntries(dir.path("")),
            (std::map<std::string, std::string>{}));
}

class AcceptedNearStandardNames : public ::testing::TestWithParam<NameCase> {
};

TEST_P(AcceptedNearStandardNames, GiveAHeaderThatCompilesAfterEachHeader) {
  const NameCase &c = GetParam();
  ScratchDir dir;
  ASSERT_EQ(messageOf(writeNamedBundle(c, dir)), "success");
  std::string includes;
  for (const char *header : standardHeaderList) {
    const std::string line = std::string("#include <") + header + ".h>\n";
    if (runTool("cc", {"-std=c17", "-E", dir.write("probe.c", line)}, dir)
            .exitCode == 0) {
      includes += line;
    }
  }
  const std::string source = dir.write(
      "use.c", includes + "#include \"" + c.bundle + ".h\"\n" +
                   "int use(uint8_t *c, uint8_t *m, uint8_t *a) {\n"
                   "  return " +
                   c.entry + "(c, m, a) == TARQ_SUCCESS;\n}\n");
  for (const char *standard : {"-std=c17", "-std=gnu17"}) {
    ProgramResult r = runTool("cc",
                              {standard, "-Wall", "-Wextra", "-Werror",
                               "-pedantic", "-fsyntax-only",
                               "-I" + dir.path(""), source},
                              dir);
    EXPECT_EQ(r.exitCode, 0) << standard << ": " << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedStandardNames,
                         ::testing::ValuesIn(standardNameCases), nameCaseName);
INSTANTIATE_TEST_SUITE_P(Table, AcceptedNearStandardNames,
                         ::testing::ValuesIn(acceptedNearStandardNames),
                         nameCaseName);


} // namespace
