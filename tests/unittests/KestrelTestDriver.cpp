// kestrel with the runtime's test backend ("Test") linked in, so that the
// command-line tests can run small models end to end on any build.
//
// A test may have the model file change before the run's first read of it:
// TARQ_TEST_MODEL_CHANGE=rename:<file> renames <file> over the model's
// path; rewrite:<file> writes <file>'s bytes over the model's in place and
// gives the model file a time of its own.

#include "Kestrel.h"

#include "tarq/Importer/ONNXModelLoader.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void installModelChange() {
  const char *request = std::getenv("TARQ_TEST_MODEL_CHANGE");
  if (!request) {
    return;
  }
  const std::string text = request;
  const size_t colon = text.find(':');
  const std::string how = text.substr(0, colon);
  const std::string from =
      colon == std::string::npos ? "" : text.substr(colon + 1);
  auto done = std::make_shared<std::atomic<bool>>(false);
  tarq::setModelFileReadHookForTesting(
      [how, from, done](const tarq::OpenModelFile &file, tarq::ModelFileRead) {
        if (done->exchange(true)) {
          return;
        }
        bool changed = false;
        if (how == "rename") {
          changed = ::rename(from.c_str(), file.path().c_str()) == 0;
        } else if (how == "rewrite") {
          std::ifstream in(from, std::ios::binary);
          const std::string bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
          const int fd = ::open(file.path().c_str(), O_WRONLY);
          const struct timespec times[2] = {{1000, 0}, {1000, 0}};
          changed = fd >= 0 &&
                    ::pwrite(fd, bytes.data(), bytes.size(), 0) ==
                        ssize_t(bytes.size()) &&
                    ::futimens(fd, times) == 0;
          if (fd >= 0) {
            ::close(fd);
          }
        }
        if (!changed) {
          std::fprintf(stderr, "cannot change the model file as asked\n");
          std::_Exit(99);
        }
      });
}

} // namespace

int main(int argc, char **argv) {
  installModelChange();
  return tarq::runKestrel(argc, argv);
}
