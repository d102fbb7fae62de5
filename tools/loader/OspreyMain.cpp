#include "Osprey.h"
#include "Loader.h"

#include "tarq/Backends/Interpreter/InterpreterFolding.h"

int main(int argc, char **argv) {
  // Models fold their constant operators on the interpreter while loading.
  tarq::registerFoldingRunner();
  return tarq::exitWhenOutOfMemory(
      [&] { return tarq::runOsprey(argc, argv); });
}
