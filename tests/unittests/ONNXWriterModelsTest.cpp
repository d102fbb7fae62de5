// Every committed model and operator model, loaded and written back: in
// custom-operator mode the very graph comes back; in standard-operator mode
// the ONNX checker (full check) accepts the model, and the system reads it
// back into a graph that computes the same on the interpreter.
//
// With TARQ_WRITER_MODELS_OUT set to a folder, the standard-mode models are
// left there under their own names, for tests/models/writer/check-ort.sh to
// run in ONNX Runtime.

#include "ONNXWriterTestSupport.h"

#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/ConstantFolding.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Path.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstdlib>
#include <fstream>

using namespace tarq;
using namespace tarq::writer_test;

namespace {

/// The committed models, as paths.
std::vector<std::string> committedModels() {
  std::vector<std::string> files;
  const std::string root = TARQ_TEST_MODELS_DIR;
  for (const std::string &dir : {root, root + "/operators"}) {
    std::error_code ec;
    for (llvm::sys::fs::directory_iterator it(dir, ec), end; it != end && !ec;
         it.increment(ec)) {
      if (llvm::StringRef(it->path()).endswith(".onnx")) {
        files.push_back(it->path());
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string stem(const std::string &path) {
  return llvm::sys::path::stem(path).str();
}

/// The model at \p path loaded into a new module, with its opset.
Expected<Loaded> loadFile(const std::string &path, uint64_t *opset) {
  Loaded loaded;
  loaded.F = loaded.M->createFunction("f");
  Error err = Error::empty();
  ONNXModelLoader loader(path, {}, {}, *loaded.F, &err);
  if (err) {
    return err;
  }
  *opset = loader.getOpsetVersion();
  return loaded;
}

/// The committed inputs beside the model at \p path, or "" when it has
/// none.
std::string committedInputs(const std::string &path) {
  llvm::SmallString<128> inputs(path);
  llvm::sys::path::replace_extension(inputs, ".inputs.pb");
  return llvm::sys::fs::exists(inputs) ? inputs.str().str() : "";
}

/// Binds every placeholder of \p loaded: the committed inputs of the model
/// at \p path where it has them (random values need not be valid for it,
/// such as boxes of a RoiAlign), values drawn with \p seed otherwise.
void bindModelInputs(const std::string &path, Loaded &loaded,
                     PlaceholderBindings &bindings, unsigned seed) {
  bindInputs(*loaded.M, *loaded.F, bindings, seed);
  const std::string inputs = committedInputs(path);
  if (!inputs.empty()) {
    Error err = fillPlaceholders(inputs, &bindings);
    ASSERT_FALSE(bool(err)) << inputs << ": " << errorText(std::move(err));
  }
}

/// Runs \p original and \p loaded, both of the model at \p path, on the
/// interpreter with the same inputs and expects the same outputs: bit for
/// bit when \p bitwise, else within the tolerance of closeOutputs.
void expectSameRuns(const std::string &path, Loaded &original, Loaded &loaded,
                    unsigned seed, bool bitwise) {
  PlaceholderBindings a, b;
  ASSERT_NO_FATAL_FAILURE(bindModelInputs(path, original, a, seed));
  ASSERT_NO_FATAL_FAILURE(bindModelInputs(path, loaded, b, seed));
  Function *runA = original.F->clone("runA");
  Function *runB = loaded.F->clone("runB");
  Error errA = runOnInterpreter(*runA, a);
  ASSERT_FALSE(bool(errA)) << errorText(std::move(errA));
  Error errB = runOnInterpreter(*runB, b);
  ASSERT_FALSE(bool(errB)) << errorText(std::move(errB));
  EXPECT_EQ(bitwise ? outputDifference(*runA, a, *runB, b)
                    : closeOutputs(*runA, a, *runB, b),
            "");
}

class CommittedModel : public ::testing::TestWithParam<std::string> {};

TEST_P(CommittedModel, CustomOperatorsGiveBackTheSameGraph) {
  uint64_t opset = 0;
  auto original = loadFile(GetParam(), &opset);
  ASSERT_TRUE(bool(original)) << errorText(original.takeError());
  auto bytes = writeCustom(*original->F);
  ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
  auto loaded = loadFromString(*bytes);
  ASSERT_TRUE(bool(loaded)) << errorText(loaded.takeError());
  EXPECT_EQ(original->F->getHash(), loaded->F->getHash());
  EXPECT_EQ(structuralDifference(*original->F, *loaded->F), "");
  expectSameRuns(GetParam(), *original, *loaded, 3, /* bitwise */ true);
}

TEST_P(CommittedModel, StandardOperatorsComputeTheSame) {
  uint64_t opset = 0;
  auto original = loadFile(GetParam(), &opset);
  ASSERT_TRUE(bool(original)) << errorText(original.takeError());
  auto bytes = writeStandard(*original->F, opset);
  ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
  const onnx::ModelProto model = parseModel(*bytes);
  EXPECT_EQ(model.producer_name(), "ONNXModelWriter");

  auto loaded = loadFromString(*bytes);
  ASSERT_TRUE(bool(loaded)) << errorText(loaded.takeError());
  expectSameRuns(GetParam(), *original, *loaded, 5, /* bitwise */ false);
}

/// The model folded with a record, as a network is folded before it is
/// serialized, written in either mode with the record, and read back with
/// folding at load (the loader's default): the record replays, and the
/// graph computes what the unfolded model does.
TEST_P(CommittedModel, FoldedWithARecordReadsBackInEitherMode) {
  for (bool custom : {true, false}) {
    SCOPED_TRACE(custom ? "custom operators" : "standard operators");
    Loaded original;
    original.F = original.M->createFunction("f");
    Error err = Error::empty();
    ONNXModelLoader loader(GetParam(), {}, {}, *original.F, &err,
                           /* zipMode */ false, /* perNodeOpts */ nullptr,
                           /* disableConstFoldInLoader */ true);
    if (err) {
      // Shapes computed from constants are read while the model loads.
      GTEST_SKIP() << "needs folding at load: " << errorText(std::move(err));
    }
    const uint64_t opset = loader.getOpsetVersion();
    Loaded folded;
    folded.F = original.F->clone("folded");
    CompilationContext cctx;
    auto record = constantFoldAndRecord(folded.F, cctx);
    ASSERT_TRUE(bool(record)) << errorText(record.takeError());
    std::string bytes;
    ONNXModelWriter writer("", *folded.F, 7, custom ? 13 : opset, &err,
                           /* textMode */ false, /* zipMode */ false, custom,
                           /* includeConstantData */ true, {}, *record, {},
                           &bytes);
    ASSERT_FALSE(bool(err)) << errorText(std::move(err));
    cleanupConstantFolding(*original.M, *record);
    original.M->eraseFunction(folded.F);
    folded.F = nullptr;
    auto loaded = loadFromString(bytes, /* foldWhileLoading */ true);
    ASSERT_TRUE(bool(loaded)) << errorText(loaded.takeError());
    expectSameRuns(GetParam(), original, *loaded, 7, /* bitwise */ false);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Models, CommittedModel, ::testing::ValuesIn(committedModels()),
    [](const ::testing::TestParamInfo<std::string> &info) {
      return stem(info.param);
    });

/// Every committed model written in standard-operator mode at its opset
/// passes the ONNX checker's full check. With TARQ_WRITER_MODELS_OUT set,
/// the written models are left in that folder.
TEST(CommittedModels, StandardOperatorsPassTheOnnxChecker) {
  const char *out = std::getenv("TARQ_WRITER_MODELS_OUT");
  if (out) {
    ASSERT_FALSE(llvm::sys::fs::create_directories(out));
  }
  for (const std::string &path : committedModels()) {
    SCOPED_TRACE(path);
    uint64_t opset = 0;
    auto original = loadFile(path, &opset);
    ASSERT_TRUE(bool(original)) << errorText(original.takeError());
    auto bytes = writeStandard(*original->F, opset);
    EXPECT_TRUE(bool(bytes)) << errorText(bytes.takeError());
    if (bytes && out) {
      std::ofstream(std::string(out) + "/" + stem(path) + ".onnx",
                    std::ios::binary)
          << *bytes;
    }
  }
}

} // namespace
