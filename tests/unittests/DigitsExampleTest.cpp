// The example digit classifier of examples/digits: the model loads, its
// images and NumPy copies read to the tensor it was trained on, and the
// committed PyTorch reference is consistent with its labels.

#include "tarq/Base/Image.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Importer/ONNXModelLoader.h"

#include "InputTestSupport.h"

#include "gtest/gtest.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::testing_support;

namespace {

std::string examplePath(const std::string &name) {
  return std::string(TARQ_EXAMPLES_DIR) + "/digits/" + name;
}

// List position becomes batch row: img_00.png lands in row 0, which the NumPy comparison relies
// on. The fixed "img_0" prefix gives two-digit names only while i stays below 10.
std::vector<std::string> imageFiles() {
  std::vector<std::string> files;
  for (int i = 0; i < 10; ++i) {
    files.push_back(examplePath(
        "images/img_0" + std::to_string(i) + ".png"));
  }
  return files;
}

/// One line of reference.txt: PyTorch's result for one image.
struct Reference {
  std::string file;
  unsigned label = 0;
  std::vector<float> logits, probabilities;
};

// Blank lines and lines starting with # are skipped. Each remaining line is split at whitespace
// into a file name, a label, ten logits and ten probabilities, in that order.
std::vector<Reference> readReference() {
  std::ifstream f(examplePath("reference.txt"));
  std::vector<Reference> refs;
  for (std::string line; std::getline(f, line);) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream ss(line);
    Reference r;
    ss >> r.file >> r.label;
    r.logits.resize(10);
    r.probabilities.resize(10);
    for (float &v : r.logits) {
      ss >> v;
    }
    for (float &v : r.probabilities) {
      ss >> v;
    }
    // Once an extraction fails the stream stays failed, so this one check covers every field
    // above. A short or malformed line fails the test, yet its record is still kept. Extra fields
    // at the end go unnoticed.
    EXPECT_TRUE(bool(ss)) << line;
    refs.push_back(r);
  }
  return refs;
}

TEST(DigitsExample, ModelLoadsAndVerifies) {
  // The same model file must load for either batch size, with the output's first dimension
  // following the input type. Each pass builds a fresh module.
  for (dim_t batch : {1u, 10u}) {
    Module M;
    Function *F = M.createFunction("main");
    Type inputTy(ElemKind::FloatTy, {batch, 1, 8, 8});
    const char *names[] = {"input"};
    TypeRef types[] = {&inputTy};
    Error err = Error::empty();
    ONNXModelLoader loader(examplePath("digits.onnx"), names, types, *F,
                           &err);
    // Loading problems arrive through err, so it has to be checked before the loader is asked for
    // an output.
    ASSERT_EQ(messageOf(std::move(err)), "success");
    auto output = loader.getOutputByName("output");
    ASSERT_TRUE(bool(output));
    EXPECT_EQ((*output)->getType(0)->dims(),
              llvm::ArrayRef<dim_t>({batch, 10}));
    EXPECT_TRUE(F->verify());
  }
}

TEST(DigitsExample, ModelIsSmall) {
  EXPECT_LT(readBytes(examplePath("digits.onnx")).size(), 300u * 1024);
}

TEST(DigitsExample, ImagesAndNumpyCopiesGiveOneTensor) {
  initImageCmdArgVars();
  // The options the README's command line gives: -image-mode=0to1 with the
  // default NCHW layout.
  Tensor images;
  ASSERT_EQ(messageOf(loadImagesAndPreprocess(
                {imageFiles()}, {&images}, {ImageNormalizationMode::k0to1})),
            "success");
  ASSERT_EQ(images.dims(), llvm::ArrayRef<dim_t>({10, 1, 8, 8}));
  auto H = images.getHandle<float>();
  float hi = 0.f;
  for (size_t i = 0; i < images.size(); ++i) {
    EXPECT_GE(H.raw(i), 0.f);
    EXPECT_LE(H.raw(i), 1.f);
    hi = std::max(hi, H.raw(i));
  }
  // The bounds alone would also accept an all-black tensor or one scaled by too large a divisor.
  // Requiring an exact 1 shows that the full range is used.
  EXPECT_EQ(hi, 1.f);

  initImageCmdArgVars();
  Tensor numpy;
  // Both .npy files belong to one input, so they are stacked into a batch of 2.
  ASSERT_EQ(messageOf(loadImagesAndPreprocess(
                {{examplePath("images/img_00.npy"),
                  examplePath("images/img_01.npy")}},
                {&numpy}, {ImageNormalizationMode::k0to1})),
            "success");
  ASSERT_EQ(numpy.dims(), llvm::ArrayRef<dim_t>({2, 1, 8, 8}));
  auto N = numpy.getHandle<float>();
  // Batch is the outermost dimension, so the 2 x 64 = 128 NumPy values line up with the first 128
  // raw values of the PNG tensor, which are images 0 and 1.
  for (size_t i = 0; i < numpy.size(); ++i) {
    EXPECT_EQ(N.raw(i), H.raw(i)) << i;
  }
  initImageCmdArgVars();
}

TEST(DigitsExample, ReferenceIsConsistentWithItsLabels) {
  const std::vector<Reference> refs = readReference();
  ASSERT_EQ(refs.size(), 10u);
  std::ifstream labelsFile(examplePath("labels.txt"));
  std::string labels;
  std::getline(labelsFile, labels);
  std::string fromRefs;
  for (size_t i = 0; i < refs.size(); ++i) {
    const Reference &r = refs[i];
    EXPECT_EQ(r.file, "img_0" + std::to_string(i) + ".png");
    // The comma goes before every label but the first, so labels 3, 1, 4 would give "3,1,4", the
    // form compared with the first line of labels.txt.
    fromRefs += (i ? "," : "") + std::to_string(r.label);
    // The probabilities are the softmax of the logits, and the most likely
    // digit is the true one.
    double sum = 0;
    for (float l : r.logits) {
      sum += std::exp(double(l));
    }
    size_t best = 0;
    for (size_t k = 0; k < 10; ++k) {
      EXPECT_NEAR(r.probabilities[k], std::exp(double(r.logits[k])) / sum,
                  1e-6)
          << r.file << " " << k;
      // The strict comparison keeps the lower digit on a tie.
      if (r.probabilities[k] > r.probabilities[best]) {
        best = k;
      }
    }
    EXPECT_EQ(best, r.label) << r.file;
  }
  EXPECT_EQ(fromRefs, labels);
}

} // namespace
