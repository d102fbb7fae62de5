/*
 * Hands the command line to runKestrel and returns its exit code.
 */
#include "Kestrel.h"

int main(int argc, char **argv) { return tarq::runKestrel(argc, argv); }
