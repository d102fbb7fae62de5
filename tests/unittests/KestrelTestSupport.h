#ifndef TARQ_TESTS_KESTRELTESTSUPPORT_H
#define TARQ_TESTS_KESTRELTESTSUPPORT_H

// What the loader and kestrel tests share: running a program with an
// argument vector, grey PNG files, and small ONNX models that the test
// backend can run (Relu only).

#include "AddressSpaceTestSupport.h"
#include "InputTestSupport.h"

#include "onnx/onnx_pb.h"
#include "png.h"

#include "gtest/gtest.h"

#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <sys/resource.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace tarq {
namespace testing_support {

/// How a program ended and what it printed.
struct ProgramResult {
  int exitCode = -1;
  /// The signal that ended it, 0 when it exited.
  int signal = 0;
  std::string out;
  std::string err;
};

/// Waits for \p pid and returns its status; a program still running after
/// \p seconds is killed, so that a hang fails its test instead of holding
/// the whole run.
inline int waitOrKill(pid_t pid, unsigned seconds = 600) {
  int status = 0;
  for (unsigned ms = 0;; ms += 10) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || done < 0) {
      return status;
    }
    if (ms >= seconds * 1000u) {
      ADD_FAILURE() << "killed after " << seconds << " s";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return status;
    }
    usleep(10000);
  }
}

/// Waits for the program \p pid, as waitOrKill does, and takes what it
/// wrote into \p outPath and \p errPath.
inline ProgramResult finishProgram(pid_t pid, const std::string &outPath,
                                   const std::string &errPath,
                                   unsigned seconds = 600) {
  ProgramResult result;
  const int status = waitOrKill(pid, seconds);
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  result.out = readBytes(outPath);
  result.err = readBytes(errPath);
  return result;
}

/// Runs \p argv (argv[0] is the program path) with \p stdinText on its
/// standard input, in \p dir, and waits for it. With \p addressSpace not
/// 0, the program gets at most that many bytes of address space (as under
/// "ulimit -v"), so that its large allocations fail.
inline ProgramResult runProgram(const std::vector<std::string> &argv,
                                const ScratchDir &dir,
                                const std::string &stdinText = "",
                                uint64_t addressSpace = 0) {
  const std::string outPath = dir.path(".stdout");
  const std::string errPath = dir.path(".stderr");
  const std::string inPath = dir.write(".stdin", stdinText);
  if (addressSpace) {
    std::vector<char *> args;
    for (const std::string &arg : argv) {
      args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    ProgramResult result;
    pid_t pid = fork();
    EXPECT_GE(pid, 0) << "cannot fork for " << argv[0];
    if (pid < 0) {
      return result;
    }
    if (pid == 0) {
      // Only calls that are safe between fork and exec.
      struct rlimit limit = {rlim_t(addressSpace), rlim_t(addressSpace)};
      int in = open(inPath.c_str(), O_RDONLY);
      int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (setrlimit(RLIMIT_AS, &limit) != 0 || in < 0 || out < 0 || err < 0 ||
          dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
        _exit(126);
      }
      execve(args[0], args.data(), environ);
      _exit(127);
    }
    return finishProgram(pid, outPath, errPath);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char *> args;
  for (const std::string &arg : argv) {
    args.push_back(const_cast<char *>(arg.c_str()));
  }
  args.push_back(nullptr);
  ProgramResult result;
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
  if (rc != 0) {
    return result;
  }
  return finishProgram(pid, outPath, errPath);
}

/// A test name made of the words of \p what: "an empty list" gives
/// "AnEmptyList".
inline std::string caseName(const std::string &what) {
  std::string name;
  bool upper = true;
  for (char c : what) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      upper = true;
      continue;
    }
    name += upper ? char(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return name;
}

/// The lines of \p text, without their line breaks.
inline std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

/// Writes an 8-bit grey PNG of \p width x \p height with \p pixels (row by
/// row) and returns its path.
inline std::string writeGreyPng(const ScratchDir &dir, const std::string &name,
                                unsigned width, unsigned height,
                                const std::vector<uint8_t> &pixels) {
  const std::string path = dir.path(name);
  FILE *fp = std::fopen(path.c_str(), "wb");
  EXPECT_TRUE(fp) << path;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    ADD_FAILURE() << "libpng failed writing " << path;
    png_destroy_write_struct(&png, &info);
    std::fclose(fp);
    return path;
  }
  png_init_io(png, fp);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (unsigned y = 0; y < height; y++) {
    png_write_row(png, const_cast<png_bytep>(&pixels[y * width]));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(fp);
  return path;
}

/// Adds a float tensor value named \p name of \p dims to \p values.
inline void addFloatValue(
    google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> *values,
    const std::string &name, const std::vector<int64_t> &dims) {
  onnx::ValueInfoProto *value = values->Add();
  value->set_name(name);
  auto *tensorType = value->mutable_type()->mutable_tensor_type();
  tensorType->set_elem_type(onnx::TensorProto::FLOAT);
  for (int64_t d : dims) {
    tensorType->mutable_shape()->add_dim()->set_dim_value(d);
  }
}

/// Writes an ONNX model whose outputs are Relu of its float input "x" of
/// \p dims: one output per name in \p outputs.
inline std::string writeReluModel(const ScratchDir &dir,
                                  const std::string &name,
                                  const std::vector<int64_t> &dims,
                                  const std::vector<std::string> &outputs = {
                                      "y"}) {
  onnx::ModelProto model;
  model.set_ir_version(7);
  model.add_opset_import()->set_version(13);
  onnx::GraphProto *graph = model.mutable_graph();
  graph->set_name("relu");
  for (const std::string &output : outputs) {
    onnx::NodeProto *node = graph->add_node();
    node->set_op_type("Relu");
    node->add_input("x");
    node->add_output(output);
    addFloatValue(graph->mutable_output(), output, dims);
  }
  addFloatValue(graph->mutable_input(), "x", dims);
  return dir.write(name, model.SerializeAsString());
}

} // namespace testing_support
} // namespace tarq

#endif // TARQ_TESTS_KESTRELTESTSUPPORT_H
