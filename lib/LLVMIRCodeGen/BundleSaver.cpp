// The bundle writer: the entry functions, the symbol table and configuration
// record, the object file (in process or through external LLVM tools), the
// archive of prebuilt objects, the constant weights and the C header.

#include "tarq/LLVMIRCodeGen/BundleSaver.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/IR/IR.h"
#include "tarq/LLVMIRCodeGen/LLVMBackend.h"
#include "tarq/LLVMIRCodeGen/LLVMIRGen.h"
#include "tarq/Optimizer/IROptimizer/CommandLine.h"
#include "tarq/Quantization/Serialization.h"
#include "tarq/Support/OutputFile.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/StringExtras.h"
#include "llvm/ADT/Triple.h"
#include "llvm/Analysis/TargetLibraryInfo.h"
#include "llvm/Bitcode/BitcodeWriter.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/LegacyPassManager.h"
#include "llvm/IR/Module.h"
#include "llvm/Object/ArchiveWriter.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/Program.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/Target/TargetMachine.h"
#include "llvm/Transforms/Utils/Cloning.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>

namespace tarq {

using ErrorCode = ErrorValue::ErrorCode;

namespace {

/// Generated code of an entry lives under this prefix; the dot keeps it
/// apart from every legalized entry name.
constexpr const char *codeFunctionPrefix = "tarq.bundle.";

/// The bundle uses 64-byte alignment for all three areas.
constexpr uint64_t bundleAlignment = 64;

/// \p name for a line comment of the header: a line break or another
/// control character would end the comment early.
std::string forComment(llvm::StringRef name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      out += strFormat("\\x%02X", unsigned(c));
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string upperName(llvm::StringRef name) { return name.upper(); }

/// Keywords of C (up to C23) and of C++, which the header also serves.
constexpr const char *keywords[] = {
    "_Alignas", "_Alignof", "_Atomic", "_BitInt", "_Bool", "_Complex",
    "_Decimal128", "_Decimal32", "_Decimal64", "_Generic", "_Imaginary",
    "_Noreturn", "_Static_assert", "_Thread_local", "alignas", "alignof",
    "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
    "case", "catch", "char", "char16_t", "char32_t", "char8_t", "class",
    "co_await", "co_return", "co_yield", "compl", "concept", "const",
    "const_cast", "consteval", "constexpr", "constinit", "continue",
    "decltype", "default", "delete", "do", "double", "dynamic_cast", "else",
    "enum", "explicit", "export", "extern", "false", "float", "for",
    "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace",
    "new", "noexcept", "not", "not_eq", "nullptr", "operator", "or",
    "or_eq", "private", "protected", "public", "register",
    "reinterpret_cast", "requires", "restrict", "return", "short", "signed",
    "sizeof", "static", "static_assert", "static_cast", "struct", "switch",
    "template", "this", "thread_local", "throw", "true", "try", "typedef",
    "typeid", "typename", "typeof", "typeof_unqual", "union", "unsigned",
    "using", "virtual", "void", "volatile", "wchar_t", "while", "xor",
    "xor_eq"};

/// Whether C reserves \p name for its implementation in every scope: it
/// begins with two underscores or with an underscore and a capital letter
/// (the compilers' own keywords and macros, "__attribute__", "_Pragma",
/// "__LINE__", are of this form).
bool isReservedName(llvm::StringRef name) {
  return name.size() >= 2 && name[0] == '_' &&
         (name[1] == '_' || (name[1] >= 'A' && name[1] <= 'Z'));
}

const char *const reservedNamesRule =
    "C reserves names that begin with two underscores or with an underscore "
    "and a capital letter";

/// Macros without a leading underscore that GCC or clang predefine for some
/// target in their default (GNU) modes.
constexpr const char *predefinedMacros[] = {
    "AVR",  "MIPSEB", "MIPSEL",  "MSP430", "WIN32", "WIN64", "WINNT",
    "i386", "linux",  "mc68000", "mips",   "sparc", "sun",   "unix"};

/// The headers of the C standard library (up to C23), which a file of the
/// same name in the bundle's folder would hide from a program compiled with
/// that folder on its include path.
constexpr const char *standardHeaders[] = {
    "assert",    "complex",  "ctype",   "errno",     "fenv",   "float",
    "inttypes",  "iso646",   "limits",  "locale",    "math",   "setjmp",
    "signal",    "stdalign", "stdarg",  "stdatomic", "stdbit", "stdbool",
    "stdckdint", "stddef",   "stdint",  "stdio",     "stdlib", "stdnoreturn",
    "string",    "tgmath",   "threads", "time",      "uchar",  "wchar",
    "wctype"};

template <size_t N>
bool isOneOf(const char *const (&names)[N], llvm::StringRef name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

/// Whether <stdint.h>, which the header includes, defines \p name: its
/// types and the macros of their limits and constants.
bool isStdintName(llvm::StringRef name) {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all = {
        "intptr_t",    "uintptr_t",    "intmax_t",       "uintmax_t",
        "INTPTR_MIN",  "INTPTR_MAX",   "UINTPTR_MAX",    "INTMAX_MIN",
        "INTMAX_MAX",  "UINTMAX_MAX",  "INTMAX_C",       "UINTMAX_C",
        "PTRDIFF_MIN", "PTRDIFF_MAX",  "SIG_ATOMIC_MIN", "SIG_ATOMIC_MAX",
        "SIZE_MAX",    "WCHAR_MIN",    "WCHAR_MAX",      "WINT_MIN",
        "WINT_MAX",    "INTPTR_WIDTH", "UINTPTR_WIDTH",  "INTMAX_WIDTH",
        "UINTMAX_WIDTH", "PTRDIFF_WIDTH", "SIG_ATOMIC_WIDTH", "SIZE_WIDTH",
        "WCHAR_WIDTH", "WINT_WIDTH"};
    for (const char *bits : {"8", "16", "32", "64"}) {
      for (const char *family : {"", "_least", "_fast"}) {
        const std::string t = std::string(family) + bits;
        all.push_back("int" + t + "_t");
        all.push_back("uint" + t + "_t");
        const std::string m = llvm::StringRef(t).upper();
        for (const char *suffix : {"_MIN", "_MAX", "_WIDTH"}) {
          all.push_back("INT" + m + suffix);
        }
        all.push_back("UINT" + m + "_MAX");
        all.push_back("UINT" + m + "_WIDTH");
      }
      all.push_back(std::string("INT") + bits + "_C");
      all.push_back(std::string("UINT") + bits + "_C");
    }
    return all;
  }();
  return std::find(names.begin(), names.end(), name) != names.end();
}

/// What the C standard headers other than <stdint.h> (up to C23) define
/// besides functions, by header: their macros (function-like ones too,
/// and the library functions that glibc also defines as macros), types and
/// enumeration constants. A program that includes the header before a
/// bundle's cannot declare an entry function of such a name. A name that
/// several headers define is listed under one (NULL and size_t under
/// <stddef.h>, mbstate_t and WEOF under <wchar.h>).
constexpr struct {
  const char *header;
  const char *names;
} standardHeaderNames[] = {
    {"assert", "assert static_assert"},
    {"complex", "complex imaginary I CMPLX CMPLXF CMPLXL"},
    {"ctype", "isalnum isalpha isblank iscntrl isdigit isgraph islower "
              "isprint ispunct isspace isupper isxdigit tolower toupper"},
    {"errno", "errno EDOM EILSEQ ERANGE"},
    {"fenv", "fenv_t fexcept_t femode_t FE_DIVBYZERO FE_INEXACT FE_INVALID "
             "FE_OVERFLOW FE_UNDERFLOW FE_ALL_EXCEPT FE_DOWNWARD "
             "FE_TONEAREST FE_TOWARDZERO FE_UPWARD FE_DFL_ENV FE_DFL_MODE"},
    {"float",
     "DECIMAL_DIG FLT_EVAL_METHOD FLT_ROUNDS FLT_RADIX FLT_MANT_DIG "
     "DBL_MANT_DIG LDBL_MANT_DIG FLT_DECIMAL_DIG DBL_DECIMAL_DIG "
     "LDBL_DECIMAL_DIG FLT_DIG DBL_DIG LDBL_DIG FLT_MIN_EXP DBL_MIN_EXP "
     "LDBL_MIN_EXP FLT_MIN_10_EXP DBL_MIN_10_EXP LDBL_MIN_10_EXP FLT_MAX_EXP "
     "DBL_MAX_EXP LDBL_MAX_EXP FLT_MAX_10_EXP DBL_MAX_10_EXP LDBL_MAX_10_EXP "
     "FLT_MAX DBL_MAX LDBL_MAX FLT_NORM_MAX DBL_NORM_MAX LDBL_NORM_MAX "
     "FLT_EPSILON DBL_EPSILON LDBL_EPSILON FLT_MIN DBL_MIN LDBL_MIN "
     "FLT_TRUE_MIN DBL_TRUE_MIN LDBL_TRUE_MIN FLT_HAS_SUBNORM "
     "DBL_HAS_SUBNORM LDBL_HAS_SUBNORM FLT_SNAN DBL_SNAN LDBL_SNAN "
     "FLT_IS_IEC_60559 DBL_IS_IEC_60559 LDBL_IS_IEC_60559"},
    {"inttypes", "imaxdiv_t"},
    {"iso646", "and and_eq bitand bitor compl not not_eq or or_eq xor "
               "xor_eq"},
    {"limits", "CHAR_BIT CHAR_MAX CHAR_MIN SCHAR_MAX SCHAR_MIN UCHAR_MAX "
               "SHRT_MAX SHRT_MIN USHRT_MAX INT_MAX INT_MIN UINT_MAX "
               "LONG_MAX LONG_MIN ULONG_MAX LLONG_MAX LLONG_MIN ULLONG_MAX "
               "MB_LEN_MAX BOOL_MAX BOOL_WIDTH CHAR_WIDTH SCHAR_WIDTH "
               "UCHAR_WIDTH SHRT_WIDTH USHRT_WIDTH INT_WIDTH UINT_WIDTH "
               "LONG_WIDTH ULONG_WIDTH LLONG_WIDTH ULLONG_WIDTH "
               "BITINT_MAXWIDTH"},
    {"locale", "LC_ALL LC_COLLATE LC_CTYPE LC_MONETARY LC_NUMERIC "
               "LC_TIME"},
    {"math",
     "float_t double_t HUGE_VAL HUGE_VALF HUGE_VALL INFINITY NAN SNANF SNAN "
     "SNANL FP_INFINITE FP_NAN FP_NORMAL FP_SUBNORMAL FP_ZERO FP_FAST_FMA "
     "FP_FAST_FMAF FP_FAST_FMAL FP_ILOGB0 FP_ILOGBNAN FP_LLOGB0 FP_LLOGBNAN "
     "FP_INT_UPWARD FP_INT_DOWNWARD FP_INT_TOWARDZERO FP_INT_TONEARESTFROMZERO "
     "FP_INT_TONEAREST MATH_ERRNO MATH_ERREXCEPT math_errhandling fpclassify "
     "iscanonical isfinite isinf isnan isnormal signbit issignaling "
     "issubnormal iszero iseqsig isgreater isgreaterequal isless islessequal "
     "islessgreater isunordered"},
    {"setjmp", "setjmp jmp_buf"},
    {"signal", "sig_atomic_t SIG_DFL SIG_ERR SIG_IGN SIGABRT SIGFPE SIGILL "
               "SIGINT SIGSEGV SIGTERM"},
    {"stdalign", "alignas alignof"},
    {"stdarg", "va_arg va_copy va_end va_start va_list"},
    {"stdatomic", "kill_dependency memory_order ATOMIC_VAR_INIT "
                  "ATOMIC_FLAG_INIT"},
    {"stdbool", "bool true false"},
    {"stdckdint", "ckd_add ckd_sub ckd_mul"},
    {"stddef", "NULL offsetof unreachable ptrdiff_t size_t max_align_t "
               "wchar_t nullptr_t"},
    {"stdio", "BUFSIZ EOF FILENAME_MAX FOPEN_MAX L_tmpnam SEEK_CUR SEEK_END "
              "SEEK_SET TMP_MAX stderr stdin stdout FILE fpos_t"},
    {"stdlib", "EXIT_FAILURE EXIT_SUCCESS MB_CUR_MAX RAND_MAX div_t ldiv_t "
               "lldiv_t"},
    {"stdnoreturn", "noreturn"},
    // The type-generic macros.
    {"tgmath",
     "acos asin atan acosh asinh atanh cos sin tan cosh sinh tanh exp log pow "
     "sqrt fabs atan2 cbrt ceil copysign erf erfc exp2 expm1 fdim floor fma "
     "fmax fmin fmod frexp hypot ilogb ldexp lgamma llrint llround log10 "
     "log1p log2 logb lrint lround nearbyint nextafter nexttoward remainder "
     "remquo rint round scalbn scalbln tgamma trunc carg cimag conj cproj "
     "creal"},
    {"threads", "thread_local ONCE_FLAG_INIT TSS_DTOR_ITERATIONS once_flag "
                "thrd_start_t tss_dtor_t cnd_t mtx_t thrd_t tss_t"},
    {"time", "CLOCKS_PER_SEC TIME_UTC TIME_MONOTONIC TIME_ACTIVE "
             "TIME_THREAD_ACTIVE clock_t time_t"},
    {"uchar", "char8_t char16_t char32_t"},
    {"wchar", "WEOF wint_t mbstate_t"},
    {"wctype", "wctrans_t wctype_t"},
};

/// What may follow a reserved prefix.
enum class Follower { Upper, UpperOrDigit, Lower, LowerOrX };

/// The families of names that C reserves for the macros, types and
/// enumeration constants of a standard header, beyond the ones it lists
/// (glibc's <errno.h> and <signal.h> define dozens more, as the standard
/// lets them).
constexpr struct {
  const char *header;
  const char *prefix;
  Follower follower;
} reservedFamilies[] = {
    {"errno", "E", Follower::UpperOrDigit},
    {"fenv", "FE_", Follower::Upper},
    {"float", "FLT_", Follower::Upper},
    {"float", "DBL_", Follower::Upper},
    {"float", "LDBL_", Follower::Upper},
    {"float", "DEC32_", Follower::Upper},
    {"float", "DEC64_", Follower::Upper},
    {"float", "DEC128_", Follower::Upper},
    {"float", "DEC_", Follower::Upper},
    {"inttypes", "PRI", Follower::LowerOrX},
    {"inttypes", "SCN", Follower::LowerOrX},
    {"locale", "LC_", Follower::Upper},
    {"math", "FP_", Follower::Upper},
    {"math", "MATH_", Follower::Upper},
    {"signal", "SIG", Follower::Upper},
    {"signal", "SIG_", Follower::Upper},
    {"stdatomic", "ATOMIC_", Follower::Upper},
    {"stdatomic", "atomic_", Follower::Lower},
    {"stdatomic", "memory_order_", Follower::Lower},
    {"stdbit", "stdc_", Follower::Lower},
    {"threads", "cnd_", Follower::Lower},
    {"threads", "mtx_", Follower::Lower},
    {"threads", "thrd_", Follower::Lower},
    {"threads", "tss_", Follower::Lower},
    {"time", "TIME_", Follower::Upper},
};

bool follows(Follower follower, char c) {
  const bool upper = c >= 'A' && c <= 'Z';
  const bool lower = c >= 'a' && c <= 'z';
  switch (follower) {
  case Follower::Upper:
    return upper;
  case Follower::UpperOrDigit:
    return upper || (c >= '0' && c <= '9');
  case Follower::Lower:
    return lower;
  case Follower::LowerOrX:
    return lower || c == 'X';
  }
  return false;
}

/// The standard header (without ".h") that defines \p name, or null.
const char *standardHeaderDefining(llvm::StringRef name) {
  static const llvm::StringMap<const char *> names = [] {
    llvm::StringMap<const char *> all;
    for (const auto &entry : standardHeaderNames) {
      llvm::SmallVector<llvm::StringRef, 64> words;
      llvm::StringRef(entry.names).split(words, ' ', -1, /*KeepEmpty=*/false);
      for (llvm::StringRef word : words) {
        all.try_emplace(word, entry.header);
      }
    }
    return all;
  }();
  auto it = names.find(name);
  return it == names.end() ? nullptr : it->second;
}

/// The standard header (without ".h") for whose names C reserves names of
/// the form of \p name, or null.
const char *standardHeaderReserving(llvm::StringRef name) {
  for (const auto &family : reservedFamilies) {
    const llvm::StringRef prefix = family.prefix;
    if (name.size() > prefix.size() && name.startswith(prefix) &&
        follows(family.follower, name[prefix.size()])) {
      return family.header;
    }
  }
  return nullptr;
}

/// Names that the header declares or defines whatever the bundle: its
/// fixed macros, types and the functions an application may have to
/// define.
constexpr const char *fixedHeaderNames[] = {
    "_TARQ_BUNDLE_COMMON_DEFS", "TARQ_SUCCESS", "TARQ_MEM_ALIGN",
    "TARQ_GET_ADDR", "SymbolTableEntry", "BundleConfig",
    "tarq_mem_transfer_init", "tarq_mem_transfer_sync",
    "tarq_instrument_before", "tarq_instrument_after", "tarq_tcm_addr"};

/// Why the header cannot name a function or a variable \p name whatever
/// the bundle holds; empty when it can.
std::string whyNotAnIdentifier(llvm::StringRef name) {
  if (isOneOf(keywords, name)) {
    return "it is a keyword of C or C++";
  }
  if (isReservedName(name)) {
    return reservedNamesRule;
  }
  if (isOneOf(predefinedMacros, name)) {
    return "C compilers predefine it as a macro";
  }
  if (name == "main") {
    return "it is the name of the application's own main function";
  }
  if (isStdintName(name)) {
    return "<stdint.h>, which the bundle header includes, defines it";
  }
  if (const char *header = standardHeaderDefining(name)) {
    return std::string("the C standard header <") + header +
           ".h> defines it, and a program may include that before the "
           "bundle header";
  }
  if (const char *header = standardHeaderReserving(name)) {
    return std::string("C reserves names of its form for the C standard "
                       "header <") +
           header + ".h>";
  }
  if (isOneOf(fixedHeaderNames, name)) {
    return "the bundle header defines it for its own use";
  }
  return "";
}

/// An error unless \p name can name a bundle: its files and the prefix of
/// the names its header defines.
Error checkBundleName(llvm::StringRef name) {
  const auto refuse = [&](const std::string &why) {
    return MAKE_ERR(ErrorCode::COMPILE_CONTEXT_MALFORMED,
                    "Cannot use \"" + name.str() +
                        "\" as the name of a bundle: " + why);
  };
  if (isReservedName(name)) {
    return refuse(std::string("the names its header defines begin with "
                              "it, and ") +
                  reservedNamesRule);
  }
  if (isOneOf(standardHeaders, name)) {
    return refuse("its header " + name.str() +
                  ".h would hide the C standard header <" + name.str() +
                  ".h> from a program compiled with the bundle's folder on "
                  "its include path");
  }
  return Error::success();
}

/// Runs \p program with \p args (program name first); an error names the
/// tool, the command line and how it ended.
Error runTool(llvm::StringRef what, llvm::StringRef program,
              llvm::ArrayRef<std::string> args) {
  std::string commandLine = program.str();
  for (const std::string &arg : args) {
    commandLine += " " + arg;
  }
  std::string path = program.str();
  if (!program.contains('/')) {
    llvm::ErrorOr<std::string> found = llvm::sys::findProgramByName(program);
    if (!found) {
      return MAKE_ERR(ErrorCode::MODEL_WRITER_SERIALIZATION_ERROR,
                      "Error running external " + what.str() + ": " +
                          commandLine + " (" + program.str() +
                          " was not found: " + found.getError().message() +
                          ")");
    }
    path = *found;
  }
  std::vector<llvm::StringRef> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string message;
  bool failed = false;
  const int status = llvm::sys::ExecuteAndWait(path, argv, llvm::None, {}, 0,
                                               0, &message, &failed);
  if (failed) {
    return MAKE_ERR(ErrorCode::MODEL_WRITER_SERIALIZATION_ERROR,
                    "Error running external " + what.str() + ": " +
                        commandLine + " (it could not be run: " + message +
                        ")");
  }
  if (status != 0) {
    return MAKE_ERR(ErrorCode::MODEL_WRITER_SERIALIZATION_ERROR,
                    "Error running external " + what.str() + ": " +
                        commandLine +
                        (status > 0 ? " (exit status " +
                                          std::to_string(status) + ")"
                                    : " (it did not end normally: " + message +
                                          ")"));
  }
  return Error::success();
}

} // namespace

//===----------------------------------------------------------------------===//
// Construction and saving
//===----------------------------------------------------------------------===//

BundleSaver::BundleSaver(const LLVMBackend &llvmBackend,
                         llvm::StringRef outputDir, llvm::StringRef bundleName)
    : backend_(llvmBackend), outputDir_(outputDir.str()),
      irgen_(llvmBackend.createIRGen(nullptr, allocationsInfo_)),
      bundleAPI_(llvmBackend.getOptions().getBundleAPI()),
      options_(llvmBackend.getOptions()) {
  irgen_->setBundleName(bundleName.str());
  irgen_->setOutputDir(outputDir);
  irgen_->setObjectRegistry(llvmBackend.getObjectBuffers());
  options_.setCodeModel(options_.getBundleCodeModel());
}

BundleSaver::~BundleSaver() = default;

namespace {

/// The kernel library is bitcode for one target: code for another
/// architecture, or with another size_t width, is wrong code.
Error checkLibraryTarget(const llvm::Triple &library, unsigned librarySizeT,
                         const llvm::Triple &target, unsigned targetSizeT) {
  const auto family = [](const llvm::Triple &T) {
    return T.isARM() || T.isThumb() ? llvm::Triple::arm : T.getArch();
  };
  if (librarySizeT == targetSizeT &&
      (library.getArch() == llvm::Triple::UnknownArch ||
       family(library) == family(target))) {
    return Error::success();
  }
  return MAKE_ERR(ErrorCode::COMPILE_CONTEXT_MALFORMED,
                  "Cannot write a bundle for the target " + target.str() +
                      ": the kernel library of this build is for " +
                      library.str() + " (size_t of " +
                      std::to_string(librarySizeT) + " bits, the target's " +
                      std::to_string(targetSizeT) + ")");
}

} // namespace

Error BundleSaver::init() {
  RETURN_IF_ERR(checkBundleName(getBaseName()));
  RETURN_IF_ERR(irgen_->initTargetMachine(options_));
  RETURN_IF_ERR(irgen_->initCodeGen());
  return checkLibraryTarget(
      llvm::Triple(irgen_->getModule().getTargetTriple()),
      irgen_->getLibjitSizeTWidth(),
      irgen_->getTargetMachine().getTargetTriple(),
      irgen_->getTargetSizeTWidth());
}

std::string BundleSaver::getBaseName() const {
  const std::string &saved = irgen_->getSavedBundleName();
  return saved.empty() ? irgen_->getBundleName().str() : saved;
}

std::string BundleSaver::getPath(llvm::StringRef suffix) const {
  return outputDir_ + "/" + getBaseName() + suffix.str();
}

Error BundleSaver::checkEntryName(llvm::StringRef name) const {
  const auto refuse = [&](const std::string &why) {
    return MAKE_ERR(ErrorCode::COMPILE_CONTEXT_MALFORMED,
                    "Cannot use \"" + name.str() +
                        "\" as the name of a bundle entry function: " + why);
  };
  const std::string why = whyNotAnIdentifier(name);
  if (!why.empty()) {
    return refuse(why);
  }
  for (const SavedIRFunction &saved : savedIRFunctions_) {
    if (saved.entryName == name) {
      return refuse("Function definition of " + name.str() +
                    " already exists in the LLVM module (another entry of "
                    "the bundle has this name)");
    }
  }
  const llvm::Module &M = irgen_->getModule();
  if (const llvm::GlobalValue *GV = M.getNamedValue(name)) {
    return refuse(std::string("it is the name of a ") +
                  (llvm::isa<llvm::Function>(GV) ? "function" : "variable") +
                  " that the generated code " +
                  (GV->isDeclaration() ? "uses" : "defines"));
  }
  if (name == irgen_->getBundleName().str() + "_config") {
    return refuse("it is the name of the bundle's configuration record");
  }
  // The C library that the bundle and its application link with.
  llvm::TargetLibraryInfoImpl TLII(llvm::Triple(M.getTargetTriple()));
  llvm::LibFunc libFunc;
  if (TLII.getLibFunc(name, libFunc)) {
    return refuse("it is the name of a C library function");
  }
  // Names the module optimization keeps private to the module.
  llvm::LLVMContext scratchCtx;
  llvm::Module scratch("scratch", scratchCtx);
  auto *probe = llvm::Function::Create(
      llvm::FunctionType::get(llvm::Type::getVoidTy(scratchCtx), false),
      llvm::GlobalValue::ExternalLinkage, name, &scratch);
  if (!irgen_->preserveSymbol(*probe)) {
    return refuse("names of this form are reserved for the kernel library");
  }
  return Error::success();
}

Error BundleSaver::save(llvm::StringRef entryName, const IRFunction *F) {
  RETURN_ERR_IF_NOT(!produced_, "The bundle has been produced already");
  RETURN_ERR_IF_NOT(F, "No function to save into the bundle");
  irgen_->setMainEntryName(entryName.str());
  const std::string name = irgen_->getMainEntryName();
  RETURN_IF_ERR(checkEntryName(name));

  // Storage nodes of one name are one symbol of the layout: two different
  // nodes of one name (functions of different modules) would share bytes.
  std::vector<const Storage *> storage;
  for (const Placeholder *PH : F->findPlaceholders()) {
    storage.push_back(PH);
  }
  for (const Constant *C : F->findConstants()) {
    storage.push_back(C);
  }
  for (const Storage *S : storage) {
    auto known = storageByName_.try_emplace(S->getName(), S);
    if (known.first->second != S) {
      return MAKE_ERR(ErrorCode::COMPILE_CONTEXT_MALFORMED,
                      "Cannot save the function '" +
                          F->getGraph()->getName().str() +
                          "' into the bundle: its storage node '" +
                          S->getName().str() +
                          "' is not the one of that name that an earlier "
                          "entry uses (functions of one bundle must come "
                          "from one module)");
    }
  }

  irgen_->setIRFunction(F);
  savedIRFunctions_.push_back({name, F, nullptr});
  RETURN_IF_ERR(performBundleMemoryAllocation());
  irgen_->performCodeGen();
  RETURN_IF_ERR(irgen_->takeError());
  // The code of an entry never takes a name an entry or the kernel library
  // might need (a network saved as "main", for one).
  llvm::Function *code = irgen_->getLLVMFunction();
  code->setName(codeFunctionPrefix + name);
  savedIRFunctions_.back().llvmF = code;
  return Error::success();
}

Error BundleSaver::performBundleMemoryAllocation() {
  const IRFunction *F = savedIRFunctions_.back().savedF;
  // Activations and views are laid out function by function from the start
  // of the activations area; their names are the function's own and may
  // repeat in another function, so the symbols of the earlier functions'
  // go first.
  runtime::SymbolTableTy &symbols = allocationsInfo_.symbolTable_;
  for (auto it = symbols.begin(); it != symbols.end();) {
    const runtime::SymbolCategory category = it->second.symbolCategory;
    if (category == runtime::SymbolCategory::Constant ||
        category == runtime::SymbolCategory::Placeholder) {
      ++it;
    } else {
      it = symbols.erase(it);
    }
  }
  allocationsInfo_.numberValues(F);
  allocationsInfo_.allocateWeightVars(F);
  allocationsInfo_.allocateActivations(F);
  allocationsInfo_.allocateTensorViews(F);
  return allocationsInfo_.checkOffsetsFit();
}

//===----------------------------------------------------------------------===//
// Lookups
//===----------------------------------------------------------------------===//

const WeightVar *BundleSaver::getWeightForNode(const Storage *S) const {
  for (const SavedIRFunction &saved : savedIRFunctions_) {
    if (Value *W = saved.savedF->getWeightForNode(S)) {
      return llvm::cast<WeightVar>(W);
    }
  }
  return nullptr;
}

std::vector<const Placeholder *> BundleSaver::findPlaceholders() const {
  std::vector<const Placeholder *> result;
  llvm::DenseSet<const Placeholder *> seen;
  for (const SavedIRFunction &saved : savedIRFunctions_) {
    for (const Placeholder *PH : saved.savedF->findPlaceholders()) {
      if (seen.insert(PH).second) {
        result.push_back(PH);
      }
    }
  }
  return result;
}

std::vector<BundleSaver::WeightConstant>
BundleSaver::findConstantWeights() const {
  std::vector<WeightConstant> pairs;
  for (const SavedIRFunction &saved : savedIRFunctions_) {
    for (const Constant *C : saved.savedF->findConstants()) {
      pairs.emplace_back(
          llvm::cast<WeightVar>(saved.savedF->getWeightForNode(C)), C);
    }
  }
  const auto offsetOf = [&](const WeightConstant &p) -> uint64_t {
    auto it = allocationsInfo_.allocatedAddress_.find(p.first);
    return it == allocationsInfo_.allocatedAddress_.end() ? 0 : it->second;
  };
  std::stable_sort(pairs.begin(), pairs.end(),
                   [&](const WeightConstant &a, const WeightConstant &b) {
                     return offsetOf(a) < offsetOf(b);
                   });
  pairs.erase(std::unique(pairs.begin(), pairs.end(),
                          [&](const WeightConstant &a, const WeightConstant &b) {
                            return offsetOf(a) == offsetOf(b);
                          }),
              pairs.end());
  return pairs;
}

//===----------------------------------------------------------------------===//
// Entry functions, symbol table and configuration record
//===----------------------------------------------------------------------===//

Error BundleSaver::emitBundleEntryFunction(SavedIRFunction &savedF) {
  llvm::Module &M = irgen_->getModule();
  llvm::LLVMContext &ctx = irgen_->getLLVMContext();
  if (llvm::GlobalValue *existing = M.getNamedValue(savedF.entryName)) {
    return MAKE_ERR(ErrorCode::COMPILE_CONTEXT_MALFORMED,
                    "Function definition of " + savedF.entryName +
                        " already exists in the LLVM module (" +
                        (existing->isDeclaration() ? "declared" : "defined") +
                        " by the generated code)");
  }
  llvm::Type *int8PtrTy = llvm::Type::getInt8PtrTy(ctx);
  llvm::Type *resultTy = llvm::Type::getIntNTy(ctx, irgen_->getLibjitIntWidth());
  auto *FT = llvm::FunctionType::get(
      resultTy, {int8PtrTy, int8PtrTy, int8PtrTy}, false);
  auto *func = llvm::Function::Create(FT, llvm::Function::ExternalLinkage,
                                      savedF.entryName, &M);
  llvm::IRBuilder<> builder(llvm::BasicBlock::Create(ctx, "entry", func));
  llvm::Value *offsets = irgen_->emitConstOffsetsArray(builder, allocationsInfo_);
  llvm::Function *code = savedF.llvmF;
  llvm::Value *result = builder.CreateCall(
      code->getFunctionType(), code,
      {func->getArg(0), func->getArg(1), func->getArg(2), offsets});
  builder.CreateRet(result);
  code->setLinkage(llvm::GlobalValue::InternalLinkage);
  irgen_->generateFunctionDebugInfo(func);
  return Error::success();
}

void BundleSaver::emitSymbolTable() {
  llvm::Module &M = irgen_->getModule();
  llvm::LLVMContext &ctx = irgen_->getLLVMContext();
  llvm::Type *int8PtrTy = llvm::Type::getInt8PtrTy(ctx);
  llvm::Type *int64Ty = llvm::Type::getInt64Ty(ctx);
  llvm::Type *int8Ty = llvm::Type::getInt8Ty(ctx);
  llvm::StructType *entryTy =
      llvm::StructType::getTypeByName(ctx, "struct.SymbolTableEntry");
  if (!entryTy) {
    entryTy = llvm::StructType::get(ctx, {int8PtrTy, int64Ty, int64Ty, int8Ty});
  }
  llvm::IRBuilder<> builder(ctx);
  std::vector<llvm::Constant *> entries;
  for (const Placeholder *PH : findPlaceholders()) {
    const WeightVar *W = getWeightForNode(PH);
    auto addr = allocationsInfo_.allocatedAddress_.find(W);
    const uint64_t offset =
        addr == allocationsInfo_.allocatedAddress_.end() ? 0 : addr->second;
    llvm::Constant *name =
        builder.CreateGlobalStringPtr(W->getName(), ".str", 0, &M);
    entries.push_back(llvm::ConstantStruct::get(
        entryTy,
        {llvm::ConstantExpr::getPointerCast(name, entryTy->getElementType(0)),
         llvm::ConstantInt::get(int64Ty, offset),
         llvm::ConstantInt::get(int64Ty, W->getType()->size()),
         llvm::ConstantInt::get(int8Ty, 1)}));
  }
  auto *tableTy = llvm::ArrayType::get(entryTy, entries.size());
  new llvm::GlobalVariable(M, tableTy, /*isConstant=*/true,
                           llvm::GlobalValue::InternalLinkage,
                           llvm::ConstantArray::get(tableTy, entries),
                           irgen_->getBundleName().str() + "SymbolTable");
}

Error BundleSaver::emitBundleConfig() {
  llvm::Module &M = irgen_->getModule();
  llvm::LLVMContext &ctx = irgen_->getLLVMContext();
  const std::string bundleName = irgen_->getBundleName().str();
  const std::string tableName = bundleName + "SymbolTable";
  llvm::GlobalVariable *symbolTable = M.getGlobalVariable(tableName, true);
  RETURN_ERR_IF_NOT(symbolTable,
                    "Expected to find a symbol table for the AOT bundle with "
                    "name: " + tableName);
  llvm::Type *int64Ty = llvm::Type::getInt64Ty(ctx);
  auto *tableTy = llvm::cast<llvm::ArrayType>(symbolTable->getValueType());
  llvm::Type *entryPtrTy = tableTy->getElementType()->getPointerTo();
  const std::string configName = bundleName + "_config";
  llvm::GlobalVariable *config = M.getNamedGlobal(configName);
  if (!config) {
    auto *configTy = llvm::StructType::get(
        ctx, {int64Ty, int64Ty, int64Ty, int64Ty, int64Ty, entryPtrTy});
    config = new llvm::GlobalVariable(M, configTy, /*isConstant=*/true,
                                      llvm::GlobalValue::ExternalLinkage,
                                      nullptr, configName);
  }
  if (config->hasInitializer()) {
    return MAKE_ERR(ErrorCode::COMPILE_CONTEXT_MALFORMED,
                    "Bundle config has already been initialized: " +
                        configName);
  }
  auto *configTy = llvm::dyn_cast<llvm::StructType>(config->getValueType());
  RETURN_ERR_IF_NOT(configTy && configTy->getNumElements() == 6,
                    "The bundle configuration record " + configName +
                        " has a type of its own in the generated code");
  const uint64_t values[] = {
      allocationsInfo_.constantWeightVarsMemSize_,
      allocationsInfo_.mutableWeightVarsMemSize_,
      allocationsInfo_.activationsMemSize_, bundleAlignment,
      uint64_t(findPlaceholders().size())};
  std::vector<llvm::Constant *> fields;
  for (unsigned i = 0; i < 5; ++i) {
    fields.push_back(llvm::ConstantInt::get(configTy->getElementType(i),
                                            values[i]));
  }
  fields.push_back(llvm::ConstantExpr::getPointerCast(
      symbolTable, configTy->getElementType(5)));
  config->setInitializer(llvm::ConstantStruct::get(configTy, fields));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// The object file and the archive
//===----------------------------------------------------------------------===//

Error BundleSaver::emitObject(llvm::raw_pwrite_stream &object,
                              llvm::raw_pwrite_stream *assembly) {
  llvm::Module &M = irgen_->getModule();
  llvm::TargetMachine &TM = irgen_->getTargetMachine();
  const auto emit = [&](llvm::Module &module, llvm::raw_pwrite_stream &os,
                        llvm::CodeGenFileType type,
                        llvm::StringRef what) -> Error {
    // The printer flushes into the stream when the passes are destroyed.
    llvm::legacy::PassManager PM;
    if (TM.addPassesToEmitFile(PM, os, nullptr, type,
                               /*DisableVerify=*/true)) {
      return MAKE_ERR(ErrorCode::MODEL_WRITER_SERIALIZATION_ERROR,
                      "The target " + TM.getTargetTriple().str() +
                          " cannot write the " + what.str() +
                          " file of the bundle");
    }
    PM.run(module);
    return Error::success();
  };
  if (assembly) {
    // Code generation changes the module it runs on: the assembly text is
    // made from a copy, so that the object is made from the module as
    // optimized.
    std::unique_ptr<llvm::Module> copy = llvm::CloneModule(M);
    RETURN_IF_ERR(emit(*copy, *assembly, llvm::CGFT_AssemblyFile, "assembly"));
  }
  return emit(M, object, llvm::CGFT_ObjectFile, "object");
}

Error BundleSaver::compileWithExternalTools(const Files &files) {
  llvm::WriteBitcodeToFile(irgen_->getModule(), files.bitcode->os());
  RETURN_IF_ERR(files.bitcode->close());
  // The tools write the other files by their names.
  for (OutputFile *file : {files.object, files.optimized, files.assembly}) {
    if (file) {
      RETURN_IF_ERR(file->close());
    }
  }
  const std::vector<std::string> compilerOpts(llvmCompilerOptions.begin(),
                                              llvmCompilerOptions.end());
  const auto compile = [&](const OutputFile &input, llvm::StringRef fileType,
                           const OutputFile &output) {
    std::vector<std::string> args = compilerOpts;
    args.insert(args.end(), {input.getTempPath(), "-filetype=" + fileType.str(),
                             "-o", output.getTempPath()});
    return runTool("LLVM compiler", llvmCompiler, args);
  };
  if (!files.optimized) {
    return compile(*files.bitcode, "obj", *files.object);
  }
  RETURN_IF_ERR(runTool("opt compiler", llvmOpt,
                        {files.bitcode->getTempPath(), "-O3", "-o",
                         files.optimized->getTempPath()}));
  if (files.assembly) {
    RETURN_IF_ERR(compile(*files.optimized, "asm", *files.assembly));
  }
  return compile(*files.optimized, "obj", *files.object);
}

Error BundleSaver::createBundleArchive(
    OutputFile &object, llvm::ArrayRef<llvm::MemoryBufferRef> objectRegistry,
    llvm::ArrayRef<std::string> bundleObjects) {
  if (bundleObjects.empty()) {
    return Error::success();
  }
  RETURN_IF_ERR(object.close());
  const auto archiveError = [&](llvm::Error err) {
    return MAKE_ERR(ErrorCode::MODEL_WRITER_SERIALIZATION_ERROR,
                    "Could not add extra objects to bundle " +
                        object.getPath() + ": " +
                        llvm::toString(std::move(err)));
  };
  std::vector<llvm::NewArchiveMember> members;
  llvm::Expected<llvm::NewArchiveMember> member =
      llvm::NewArchiveMember::getFile(object.getTempPath(),
                                      /*Deterministic=*/true);
  if (!member) {
    return archiveError(member.takeError());
  }
  // The member is named by the file, not by the path it was read from.
  member->MemberName = llvm::sys::path::filename(object.getPath());
  members.push_back(std::move(*member));
  for (const std::string &name : bundleObjects) {
    const bool known = std::any_of(
        members.begin(), members.end(),
        [&](const llvm::NewArchiveMember &m) { return m.MemberName == name; });
    if (known) {
      continue;
    }
    auto entry = std::find_if(objectRegistry.begin(), objectRegistry.end(),
                              [&](const llvm::MemoryBufferRef &buffer) {
                                return buffer.getBufferIdentifier() == name;
                              });
    if (entry == objectRegistry.end()) {
      std::string message = "Object '" + name +
                            "' is not registered in Tarq and cannot be "
                            "archived into the bundle. The following objects "
                            "are available for archiving:\n";
      for (const llvm::MemoryBufferRef &buffer : objectRegistry) {
        message += "  - " + buffer.getBufferIdentifier().str() + "\n";
      }
      return MAKE_ERR(ErrorCode::COMPILE_CONTEXT_MALFORMED, message);
    }
    members.emplace_back(*entry);
  }
  // The archive takes the object's place under the object's name.
  if (llvm::Error err = llvm::writeArchive(
          object.getTempPath(), members, /*WriteSymtab=*/true,
          llvm::object::Archive::K_GNU, /*Deterministic=*/true,
          /*Thin=*/false)) {
    return archiveError(std::move(err));
  }
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Producing the bundle
//===----------------------------------------------------------------------===//

std::vector<BundleSaver::FileSpec> BundleSaver::getFileSpecs() const {
  std::vector<FileSpec> specs;
  // The object file keeps its name when it becomes an archive.
  specs.push_back({&Files::object, ".o", "object", false});
  // The external tools write assembly text only from optimized bitcode.
  if (llvmSaveAsm && (llvmCompiler.empty() || !llvmOpt.empty())) {
    specs.push_back({&Files::assembly, ".s", "assembly", true});
  }
  if (!llvmCompiler.empty()) {
    specs.push_back({&Files::bitcode, ".bc", "bitcode", false});
    if (!llvmOpt.empty()) {
      specs.push_back(
          {&Files::optimized, ".opt.bc", "optimized bitcode", false});
    }
  }
  specs.push_back({&Files::weights, ".weights.bin", "weights", false});
  specs.push_back({&Files::header, ".h", "header", true});
  if (bundleAPI_ == BundleApiType::Static) {
    specs.push_back({&Files::weightsText, ".weights.txt", "text weights", true});
  }
  return specs;
}

OutputFileMessage BundleSaver::describeFile(const FileSpec &spec) const {
  const std::string path = getPath(spec.suffix);
  return describeOutputFile("the " + std::string(spec.what) +
                                " file of the bundle",
                            path);
}

Error BundleSaver::checkFiles() const {
  for (const FileSpec &spec : getFileSpecs()) {
    const std::string why = OutputFileSet::whyNotAMember(getPath(spec.suffix));
    if (!why.empty()) {
      return MAKE_ERR(ErrorCode::MODEL_WRITER_INVALID_FILENAME,
                      describeFile(spec)(false, why));
    }
  }
  return Error::success();
}

Expected<BundleSaver::Files> BundleSaver::openFiles(OutputFileSet &set) const {
  Files files;
  for (const FileSpec &spec : getFileSpecs()) {
    ASSIGN_VALUE_OR_RETURN_ERR(
        files.*spec.member,
        set.add(getPath(spec.suffix), describeFile(spec), spec.text));
  }
  return files;
}

Error BundleSaver::produceBundle() {
  RETURN_ERR_IF_NOT(!produced_, "The bundle has been produced already");
  produced_ = true;
  // A header that would not compile is refused before any file is written.
  RETURN_IF_ERR(checkHeaderNames());
  // The files written so far go with the set as the exception leaves.
  try {
    return writeBundle();
  } catch (const std::bad_alloc &) {
    return MAKE_ERR(ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY,
                    "Could not write the bundle \"" +
                        irgen_->getBundleName().str() + "\" into " +
                        outputDir_ + ": out of memory");
  }
}

Error BundleSaver::writeBundle() {
  // Every path is checked before the code is finished; the files, and the
  // staging folder that holds them until they are moved into place, are
  // made only once their bytes are ready, so that an interrupted compile
  // leaves nothing behind.
  RETURN_IF_ERR(checkFiles());
  for (SavedIRFunction &saved : savedIRFunctions_) {
    RETURN_IF_ERR(emitBundleEntryFunction(saved));
  }
  irgen_->finishCodeGen();
  RETURN_IF_ERR(irgen_->takeError());
  irgen_->setIRFunction(nullptr);
  if (bundleAPI_ == BundleApiType::Dynamic) {
    emitSymbolTable();
    RETURN_IF_ERR(emitBundleConfig());
  }
  OutputFileSet set;
  Files files;
  if (llvmCompiler.empty()) {
    llvm::SmallVector<char, 0> object;
    llvm::SmallVector<char, 0> assembly;
    llvm::raw_svector_ostream objectOS(object);
    llvm::raw_svector_ostream assemblyOS(assembly);
    const bool withAssembly = llvmSaveAsm;
    RETURN_IF_ERR(emitObject(objectOS, withAssembly ? &assemblyOS : nullptr));
    ASSIGN_VALUE_OR_RETURN_ERR(files, openFiles(set));
    files.object->os() << objectOS.str();
    RETURN_IF_ERR(files.object->close());
    if (files.assembly) {
      files.assembly->os() << assemblyOS.str();
    }
  } else {
    ASSIGN_VALUE_OR_RETURN_ERR(files, openFiles(set));
    RETURN_IF_ERR(compileWithExternalTools(files));
  }
  RETURN_IF_ERR(createBundleArchive(*files.object, irgen_->getObjectRegistry(),
                                    irgen_->getBundleObjects()));
  saveWeights(files.weights->os());
  saveHeader(files.header->os());
  if (files.weightsText) {
    saveWeightsText(files.weightsText->os());
  }
  return set.commit();
}

//===----------------------------------------------------------------------===//
// Weights
//===----------------------------------------------------------------------===//

void BundleSaver::forEachWeightsRange(
    llvm::function_ref<void(llvm::ArrayRef<uint8_t>)> take) const {
  static const uint8_t zeros[4096] = {};
  const auto takeZeros = [&](uint64_t count) {
    while (count) {
      const size_t n = size_t(std::min<uint64_t>(count, sizeof(zeros)));
      take(llvm::ArrayRef<uint8_t>(zeros, n));
      count -= n;
    }
  };
  const uint64_t areaSize = allocationsInfo_.constantWeightVarsMemSize_;
  // The end of the bytes given so far.
  uint64_t next = 0;
  for (const WeightConstant &pair : findConstantWeights()) {
    const WeightVar *W = pair.first;
    const Constant *C = pair.second;
    auto addr = allocationsInfo_.allocatedAddress_.find(W);
    CHECK(addr != allocationsInfo_.allocatedAddress_.end())
        << "The constant " << C->getName().str() << " has no offset";
    const uint64_t offset = addr->second;
    const uint64_t size = W->getType()->getSizeInBytes();
    // A constant at the offset of one given before is the same one, seen
    // by another function.
    if (offset < next || size == 0) {
      continue;
    }
    const Tensor &payload = C->getPayload();
    CHECK(payload.getSizeInBytes() >= size && offset + size <= areaSize)
        << "The constant " << C->getName().str() << " does not fit its place";
    takeZeros(offset - next);
    take(llvm::ArrayRef<uint8_t>(
        reinterpret_cast<const uint8_t *>(payload.getUnsafePtr()),
        size_t(size)));
    next = offset + size;
  }
  takeZeros(areaSize - std::min(next, areaSize));
}

void BundleSaver::saveWeights(llvm::raw_ostream &os) const {
  forEachWeightsRange([&](llvm::ArrayRef<uint8_t> bytes) {
    os.write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  });
}

namespace {

/// Writes bytes as C array elements, " 0X%02X," each, with a line break
/// after every 20th byte, through a buffer of its own.
class WeightsTextWriter {
public:
  explicit WeightsTextWriter(llvm::raw_ostream &os) : os_(os) {}
  ~WeightsTextWriter() { flush(); }

  void write(llvm::ArrayRef<uint8_t> bytes) {
    static const char digits[] = "0123456789ABCDEF";
    for (uint8_t byte : bytes) {
      if (used_ + elementSize + 1 > sizeof(buffer_)) {
        flush();
      }
      char *out = buffer_ + used_;
      out[0] = ' ';
      out[1] = '0';
      out[2] = 'X';
      out[3] = digits[byte >> 4];
      out[4] = digits[byte & 15];
      out[5] = ',';
      used_ += elementSize;
      if (++inLine_ == elementsPerLine) {
        buffer_[used_++] = '\n';
        inLine_ = 0;
      }
    }
  }

  /// The line break after the last byte.
  void finish() {
    flush();
    os_ << '\n';
  }

private:
  static constexpr size_t elementSize = 6;
  static constexpr unsigned elementsPerLine = 20;

  void flush() {
    os_.write(buffer_, used_);
    used_ = 0;
  }

  llvm::raw_ostream &os_;
  char buffer_[16384];
  size_t used_{0};
  unsigned inLine_{0};
};

} // namespace

std::string BundleSaver::getWeightsText(llvm::ArrayRef<uint8_t> bytes) {
  std::string text;
  {
    llvm::raw_string_ostream os(text);
    WeightsTextWriter writer(os);
    writer.write(bytes);
    writer.finish();
  }
  return text;
}

void BundleSaver::saveWeightsText(llvm::raw_ostream &os) const {
  WeightsTextWriter writer(os);
  forEachWeightsRange(
      [&](llvm::ArrayRef<uint8_t> bytes) { writer.write(bytes); });
  writer.finish();
}

//===----------------------------------------------------------------------===//
// The header
//===----------------------------------------------------------------------===//

namespace {

const char *const separatorLine =
    "// ---------------------------------------------------------------\n";

/// The type definitions of the dynamic API. Each is a typedef, so that C
/// code names the types without "struct", as C++ code does.
const char *const dynamicApiDefinitions = R"(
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
)";

const char *const staticApiDefinitions = R"(
// Memory alignment definition with given alignment size
// for static allocation of memory.
#define TARQ_MEM_ALIGN(size)  __attribute__((aligned(size)))

// Macro function to get the absolute address of a
// placeholder using the base address of the mutable
// weight buffer and placeholder offset definition.
#define TARQ_GET_ADDR(mutableBaseAddr, placeholderOff)  (((uint8_t*)(mutableBaseAddr)) + placeholderOff)
)";

/// The lines that describe one weight in the model information.
std::string describeWeight(const WeightVar *W, uint64_t offset) {
  TypeRef T = W->getType();
  return "//\n"
         "//   Name: \"" +
         forComment(W->getName()) +
         "\"\n"
         "//   Type: " +
         forComment(T->toString()) + "\n" +
         strFormat("//   Size: %u (elements)\n", unsigned(T->size())) +
         strFormat("//   Size: %zu (bytes)\n", size_t(T->getSizeInBytes())) +
         strFormat("//   Offset: %lu (bytes)\n", (unsigned long)offset);
}

} // namespace

std::string BundleSaver::getOffsetMacroName(const Placeholder *PH) const {
  return legalizeName(getWeightForNode(PH)->getName());
}

std::string BundleSaver::getFilesNote() const {
  const std::string base = getBaseName();
  std::string note =
      "// The \"constantWeight\" buffer holds the bytes of " + base +
      ".weights.bin";
  if (bundleAPI_ == BundleApiType::Static) {
    note += "\n// (" + base + ".weights.txt lists them as C array elements)";
  }
  note += "; the\n"
          "// application writes the inputs into \"mutableWeight\" and reads "
          "the\n"
          "// outputs there; \"activations\" needs no initial contents.\n";
  if (options_.getRelocModel() == llvm::Reloc::PIC_) {
    note += "// The code of " + base + ".o is position independent.\n";
  } else {
    note += "// The code of " + base +
            ".o is built for a static (non-PIE) executable;\n"
            "// write the bundle with -relocation-model=pic for a PIE or a "
            "shared object.\n";
  }
  return note;
}

std::string BundleSaver::getHeaderText() const {
  const std::string name = irgen_->getBundleName().str();
  const std::string upper = upperName(name);
  const AllocationsInfo &info = allocationsInfo_;
  const auto offsetOf = [&](const Value *W) -> uint64_t {
    auto it = info.allocatedAddress_.find(W);
    return it == info.allocatedAddress_.end() ? 0 : it->second;
  };
  const std::vector<const Placeholder *> placeholders = findPlaceholders();

  std::string modelInfo =
      "// Model name: \"" + name + "\"\n" +
      strFormat("// Total data size: %lu (bytes)\n",
                (unsigned long)(info.constantWeightVarsMemSize_ +
                                info.mutableWeightVarsMemSize_ +
                                info.activationsMemSize_)) +
      strFormat("// Activations allocation efficiency: %.4f\n",
                double(info.activationsAllocator_.getAllocationEfficiency())) +
      "// Placeholders:\n";
  for (const Placeholder *PH : placeholders) {
    const WeightVar *W = getWeightForNode(PH);
    modelInfo += describeWeight(W, offsetOf(W));
  }
  if (bundleAPIVerbose) {
    modelInfo += "//\n// Constants:\n";
    for (const WeightConstant &pair : findConstantWeights()) {
      modelInfo += describeWeight(pair.first, offsetOf(pair.first));
    }
  }
  modelInfo += "//";

  std::string api = "\n";
  if (bundleAPI_ == BundleApiType::Static) {
    api += "// Placeholder address offsets within mutable buffer (bytes).\n";
    size_t longest = 0;
    for (const Placeholder *PH : placeholders) {
      longest = std::max(longest, getOffsetMacroName(PH).size());
    }
    for (const Placeholder *PH : placeholders) {
      const std::string macro = getOffsetMacroName(PH);
      api += "#define " + upper + "_" + macro +
             std::string(longest - macro.size(), ' ') + "  " +
             std::to_string(offsetOf(getWeightForNode(PH))) + "\n";
    }
    api += "\n";
    api += "// Memory sizes (bytes).\n";
    api += strFormat("#define %s_CONSTANT_MEM_SIZE     %lu\n", upper.c_str(),
                     (unsigned long)info.constantWeightVarsMemSize_);
    api += strFormat("#define %s_MUTABLE_MEM_SIZE      %lu\n", upper.c_str(),
                     (unsigned long)info.mutableWeightVarsMemSize_);
    api += strFormat("#define %s_ACTIVATIONS_MEM_SIZE  %lu\n", upper.c_str(),
                     (unsigned long)info.activationsMemSize_);
    api += "\n";
    api += "// Memory alignment (bytes).\n";
    api += strFormat("#define %s_MEM_ALIGN  %d\n", upper.c_str(),
                     int(bundleAlignment));
    api += "\n";
  } else {
    api += "// Bundle memory configuration (memory layout).\n";
    api += "extern BundleConfig " + name + "_config;\n\n";
  }
  for (const SavedIRFunction &saved : savedIRFunctions_) {
    api += "// Bundle entry point (inference function). Returns 0\n"
           "// for correct execution or some error code otherwise.\n"
           "int " +
           saved.entryName +
           "(uint8_t *constantWeight, uint8_t *mutableWeight, uint8_t "
           "*activations);\n";
  }
  if (constPrefetchOpt) {
    api += "\n"
           "// Function to initialize memory transfer for constant prefetch "
           "(must be defined by user).\n"
           "void tarq_mem_transfer_init(void *dest, void *src, int32_t size, "
           "int32_t id);\n"
           "\n"
           "// Function to synchronize memory transfer for constant prefetch "
           "(must be defined by user).\n"
           "void tarq_mem_transfer_sync(int32_t id);\n";
  }
  api += irgen_->getBundleHeaderExtra();

  std::string text;
  text += "// Bundle API auto-generated header file. Do not edit!\n";
  text += "// Tarq Tools version: " + getProfileToolsVersion() + "\n";
  text += "\n";
  text += "#ifndef _TARQ_BUNDLE_" + upper + "_H\n";
  text += "#define _TARQ_BUNDLE_" + upper + "_H\n";
  text += "\n";
  text += "#include <stdint.h>\n";
  text += "\n";
  text += separatorLine;
  text += "//                       Common definitions\n";
  text += separatorLine;
  text += "#ifndef _TARQ_BUNDLE_COMMON_DEFS\n";
  text += "#define _TARQ_BUNDLE_COMMON_DEFS\n";
  text += "\n";
  text += "// Tarq bundle error code for correct execution.\n";
  text += "#define TARQ_SUCCESS 0\n";
  text += bundleAPI_ == BundleApiType::Static ? staticApiDefinitions
                                              : dynamicApiDefinitions;
  text += "#endif\n";
  text += "\n";
  text += separatorLine;
  text += "//                          Bundle API\n";
  text += separatorLine;
  text += modelInfo + "\n";
  text += "// NOTE: Placeholders are allocated within the \"mutableWeight\"\n";
  text += "// buffer and are identified using an offset relative to base.\n";
  text += getFilesNote();
  text += separatorLine;
  text += "#ifdef __cplusplus\n";
  text += "extern \"C\" {\n";
  text += "#endif\n";
  text += api + "\n";
  text += "#ifdef __cplusplus\n";
  text += "}\n";
  text += "#endif\n";
  text += "#endif\n";
  return text;
}

Error BundleSaver::checkHeaderNames() const {
  const std::string name = irgen_->getBundleName().str();
  const std::string upper = upperName(name);
  const std::string bundle = "bundle \"" + name + "\"";
  // Every name the header defines or declares, with what it stands for.
  std::vector<std::pair<std::string, std::string>> names;
  for (const char *fixed : fixedHeaderNames) {
    names.push_back({fixed, "a definition of every bundle header"});
  }
  names.push_back(
      {"_TARQ_BUNDLE_" + upper + "_H", "the include guard of " + bundle});
  if (bundleAPI_ == BundleApiType::Static) {
    for (const Placeholder *PH : findPlaceholders()) {
      names.push_back({upper + "_" + getOffsetMacroName(PH),
                       "the offset of the placeholder '" +
                           PH->getName().str() + "'"});
    }
    names.push_back(
        {upper + "_CONSTANT_MEM_SIZE", "the constant memory size of " + bundle});
    names.push_back(
        {upper + "_MUTABLE_MEM_SIZE", "the mutable memory size of " + bundle});
    names.push_back({upper + "_ACTIVATIONS_MEM_SIZE",
                     "the activations memory size of " + bundle});
    names.push_back(
        {upper + "_MEM_ALIGN", "the memory alignment of " + bundle});
  } else {
    names.push_back({name + "_config", "the configuration record of " + bundle});
  }
  for (const SavedIRFunction &saved : savedIRFunctions_) {
    names.push_back({saved.entryName, "the entry function " + saved.entryName});
  }
  const auto refuse = [&](const std::string &why) {
    return MAKE_ERR(ErrorCode::COMPILE_CONTEXT_MALFORMED,
                    "Cannot write the header of " + bundle + ": " + why);
  };
  llvm::StringMap<size_t> first;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string &n = names[i].first;
    if (isStdintName(n)) {
      return refuse("its name " + n + " for " + names[i].second +
                    " is defined by <stdint.h>, which the header includes");
    }
    if (const char *header = standardHeaderDefining(n)) {
      return refuse("its name " + n + " for " + names[i].second +
                    " is defined by the C standard header <" + header +
                    ".h>, which a program may include before it");
    }
    auto known = first.try_emplace(n, i);
    if (!known.second) {
      return refuse("it would define " + n + " twice, as " +
                    names[known.first->second].second + " and as " +
                    names[i].second);
    }
  }
  return Error::success();
}

void BundleSaver::saveHeader(llvm::raw_ostream &os) const {
  os << getHeaderText();
}

} // namespace tarq
