#ifndef TARQ_TESTS_UNITTESTS_BUNDLETESTSUPPORT_H
#define TARQ_TESTS_UNITTESTS_BUNDLETESTSUPPORT_H

// What the bundle tests share: the system's tools found on the path and run
// with an argument vector, C programs built against a bundle, and the
// symbols an object file defines.

#include "tarq/LLVMIRCodeGen/CommandLine.h"

#include "KestrelTestSupport.h"

#include "llvm/Object/ObjectFile.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Program.h"

#include "gtest/gtest.h"

#include <set>
#include <string>
#include <vector>

namespace tarq {
namespace bundle_test {

using testing_support::ProgramResult;
using testing_support::ScratchDir;

/// The path of the program \p name on the search path ("" when missing).
inline std::string findTool(const std::string &name) {
  llvm::ErrorOr<std::string> path = llvm::sys::findProgramByName(name);
  return path ? *path : std::string();
}

/// Runs the tool \p name with \p args in \p dir.
inline ProgramResult runTool(const std::string &name,
                             const std::vector<std::string> &args,
                             const ScratchDir &dir) {
  const std::string path = findTool(name);
  if (path.empty()) {
    ADD_FAILURE() << name << " is not on the search path";
    return ProgramResult();
  }
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::runProgram(argv, dir);
}

/// Strict C99 (or, with \p cplusplus, C++11) without warnings.
inline std::vector<std::string> strictFlags(bool cplusplus = false) {
  return {cplusplus ? "-std=c++11" : "-std=c99", "-Wall", "-Wextra",
          "-pedantic", "-Werror"};
}

/// Compiles the C source \p source with the bundle folder \p includeDir on
/// the include path and links it with \p objects into \p program; the
/// compiler's messages when it fails.
inline ::testing::AssertionResult
buildProgram(const ScratchDir &dir, const std::string &source,
             const std::string &includeDir,
             const std::vector<std::string> &objects,
             const std::string &program) {
  std::vector<std::string> args = strictFlags();
  args.insert(args.end(), {"-I" + includeDir, source});
  args.insert(args.end(), objects.begin(), objects.end());
  // The bundle's code is made with the static relocation model (the
  // default), which a position-independent executable cannot hold.
  args.insert(args.end(), {"-no-pie", "-lm", "-o", program});
  ProgramResult r = runTool("cc", args, dir);
  if (r.exitCode != 0) {
    return ::testing::AssertionFailure() << "cc: " << r.out << r.err;
  }
  return ::testing::AssertionSuccess();
}

/// The name of a test case of one bundle API.
inline std::string
apiCaseName(const ::testing::TestParamInfo<BundleApiType> &info) {
  return info.param == BundleApiType::Static ? "Static" : "Dynamic";
}

/// The names of the global symbols that the object file \p path defines,
/// or ends with an error message.
inline std::set<std::string> definedGlobals(const std::string &path) {
  std::set<std::string> names;
  auto buffer = llvm::MemoryBuffer::getFile(path);
  if (!buffer) {
    ADD_FAILURE() << "cannot read " << path;
    return names;
  }
  auto object = llvm::object::ObjectFile::createObjectFile(**buffer);
  if (!object) {
    ADD_FAILURE() << path << " is no object file: "
                  << llvm::toString(object.takeError());
    return names;
  }
  for (const llvm::object::SymbolRef &symbol : (*object)->symbols()) {
    auto flags = symbol.getFlags();
    auto name = symbol.getName();
    if (!flags || !name) {
      llvm::consumeError(flags.takeError());
      llvm::consumeError(name.takeError());
      continue;
    }
    if ((*flags & llvm::object::SymbolRef::SF_Global) &&
        !(*flags & llvm::object::SymbolRef::SF_Undefined)) {
      names.insert(name->str());
    }
  }
  return names;
}

} // namespace bundle_test
} // namespace tarq

#endif // TARQ_TESTS_UNITTESTS_BUNDLETESTSUPPORT_H
