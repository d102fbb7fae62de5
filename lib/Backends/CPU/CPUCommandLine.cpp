/*
 * Defines the command-line options, held in globals, that turn on HiFi code and give the TCM sizes
 * for CPU code generation.
 */
#include "tarq/Backends/CPU/CPUBackend.h"

namespace tarq {

llvm::cl::opt<bool> useHIFI("use-hifi",
                            llvm::cl::desc("Use HIFI-NN firmware for Kelvane A."),
                            llvm::cl::init(false),
                            llvm::cl::cat(getLLVMTargetCat()));

llvm::cl::opt<bool>
    useFUSION("use-fusion",
              llvm::cl::desc("Use HIFI-NN firmware for Kelvane B."),
              llvm::cl::init(false), llvm::cl::cat(getLLVMTargetCat()));

// The order matters: -tcm-size=10,20 makes memory 0 of 10 bytes and memory 1 of 20.
llvm::cl::list<unsigned> tcmSizes(
    "tcm-size",
    llvm::cl::desc("List of sizes (in bytes) for the TCM memories to use."),
    llvm::cl::value_desc("unsigned"), llvm::cl::ZeroOrMore,
    llvm::cl::CommaSeparated, llvm::cl::cat(getLLVMTargetCat()));

} // namespace tarq
