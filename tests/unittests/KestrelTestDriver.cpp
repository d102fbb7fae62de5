// kestrel with the runtime's test backend ("Test") linked in, so that the
// command-line tests can run small models end to end on any build.

#include "Kestrel.h"

int main(int argc, char **argv) { return tarq::runKestrel(argc, argv); }
