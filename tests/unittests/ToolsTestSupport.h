#ifndef TARQ_TESTS_TOOLSTESTSUPPORT_H
#define TARQ_TESTS_TOOLSTESTSUPPORT_H

// What the tests of harrier and osprey share: the committed digit
// classifier with its example images and raw tensor files, the three
// programs run as processes, and profile files read back.

#include "KestrelTestSupport.h"

#include "tarq/Quantization/Serialization.h"

#include "llvm/ADT/StringRef.h"

#include "gtest/gtest.h"

#include <string>
#include <vector>

namespace tarq {
namespace testing_support {

/// The committed digit classifier and its data.
struct Digits {
  static std::string dir() {
    return std::string(TARQ_EXAMPLES_DIR) + "/digits";
  }
  static std::string model() { return dir() + "/digits.onnx"; }
  static std::string images() { return dir() + "/images"; }
  static std::string image(unsigned i) {
    return images() + "/img_0" + std::to_string(i) + ".png";
  }
  static std::string rawbinDir() { return dir() + "/tensors/rawbin"; }
  static std::string rawbinList() { return dir() + "/tensors/rawbin.lst"; }
  static std::string rawtxtDir() { return dir() + "/tensors/rawtxt"; }
  static std::string rawbin(unsigned i) {
    return rawbinDir() + "/img_0" + std::to_string(i) + ".bin";
  }
  static std::string labelledList() { return dir() + "/dataset.txt"; }
  static constexpr unsigned numImages = 10;
  /// The true digit of each image, which the float network gives.
  static std::vector<unsigned> labels() {
    return {2, 0, 4, 9, 1, 6, 7, 8, 5, 3};
  }
};

/// Expects the run to have ended with status 1 and exactly one line on
/// standard error, "ERROR: " and a text that contains \p fragment.
inline void expectUserError(const ProgramResult &r, const std::string &fragment,
                            const std::string &what) {
  EXPECT_EQ(r.signal, 0) << what << "\n" << r.err;
  EXPECT_EQ(r.exitCode, 1) << what << "\n" << r.err;
  const std::vector<std::string> lines = linesOf(r.err);
  ASSERT_EQ(lines.size(), 1u) << what << "\n" << r.err;
  EXPECT_TRUE(llvm::StringRef(lines[0]).startswith("ERROR: ")) << what << "\n"
                                                               << r.err;
  EXPECT_NE(lines[0].find(fragment), std::string::npos)
      << what << ": " << lines[0] << "\nlacks: " << fragment;
}

/// A profile file read back.
struct Profile {
  uint64_t hash = 0;
  std::vector<NodeProfilingInfo> infos;
};

inline Profile readProfile(const std::string &path) {
  Profile profile;
  auto exists =
      deserializeProfilingInfosFromYaml(path, profile.hash, profile.infos);
  EXPECT_TRUE(exists && *exists)
      << path << ": " << messageOf(exists.takeError());
  return profile;
}

inline void writeProfile(const std::string &path, const Profile &profile) {
  EXPECT_EQ(messageOf(serializeProfilingInfosToYaml(path, profile.hash,
                                                    profile.infos)),
            "success");
}

/// Runs harrier on the digit classifier with \p args after the model.
inline ProgramResult runHarrier(const std::vector<std::string> &args,
                                const ScratchDir &dir) {
  std::vector<std::string> argv = {TARQ_HARRIER, "-m", Digits::model()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, dir);
}

/// Records the digit classifier's profile over the ten raw binary tensors
/// into \p dir and returns its path.
inline std::string
recordDigitsProfile(const ScratchDir &dir, const std::string &name,
                    const std::vector<std::string> &extra = {}) {
  const std::string path = dir.path(name);
  std::vector<std::string> args = {"-dump-profile=" + path,
                                   "-input-dataset=input,rawbin,file," +
                                       Digits::rawbinList() + "," +
                                       Digits::rawbinDir()};
  args.insert(args.end(), extra.begin(), extra.end());
  ProgramResult r = runHarrier(args, dir);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return path;
}

} // namespace testing_support
} // namespace tarq

#endif // TARQ_TESTS_TOOLSTESTSUPPORT_H
