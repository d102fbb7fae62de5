#ifndef TARQ_BACKENDS_CPU_LIBJITBITCODE_H
#define TARQ_BACKENDS_CPU_LIBJITBITCODE_H

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"

namespace tarq {

/// The host's kernel library as one LLVM bitcode module (the bytes of
/// `libjit_bc`), built into the program by the target TarqLibjit. Code
/// generation parses it for every module it compiles.
llvm::StringRef getLibjitBitcode();

/// The host's kernel library built for 512-bit vectors (AVX-512; target
/// TarqLibjitAVX512): its float kernels work on 16 floats at a time and its
/// DKKC8 filters come in blocks of 16 output channels.
llvm::StringRef getLibjitAVX512Bitcode();

/// The two host libraries for targets with VNNI at their width (AVX-VNNI
/// for 256-bit vectors, AVX512-VNNI for 512; targets TarqLibjitVNNI and
/// TarqLibjitAVX512VNNI): their int8 multiply-add kernels sum in vpdpwssd,
/// to the same results.
llvm::StringRef getLibjitVNNIBitcode();
llvm::StringRef getLibjitAVX512VNNIBitcode();

/// The kernel library for 32-bit Arm Cortex-M targets (target
/// TarqLibjitArm); empty when the build had no Arm C library headers.
llvm::StringRef getLibjitArmBitcode();

/// The prebuilt Cortex-M kernel objects (target TarqArmCMObjects).
llvm::StringRef getArmCM7Object();
llvm::StringRef getArmCM4Object();
llvm::StringRef getArmCM33Object();

/// The kernels that generated code calls unspecialized (one out-of-line
/// copy serves every call), by name.
llvm::ArrayRef<llvm::StringRef> getSharedKernelNames();

/// A shared kernel compiled when tarq was built: its name in the library
/// and the address of the copy.
struct PrebuiltKernel {
  llvm::StringRef name;
  const void *address;
};

/// The shared kernels of the host library for \p vectorBits, compiled
/// for the x86 CPU \p cpu with \p features added ("+avxvnni", or empty;
/// target TarqLibjitPrebuilt): right for a JIT target with every feature of
/// that level, vectors as wide and the library of the same VNNI.
struct PrebuiltKernelLevel {
  llvm::StringRef cpu;
  llvm::StringRef features;
  unsigned vectorBits;
  llvm::ArrayRef<PrebuiltKernel> kernels;
};
llvm::ArrayRef<PrebuiltKernelLevel> getPrebuiltKernelLevels();

} // namespace tarq

#endif // TARQ_BACKENDS_CPU_LIBJITBITCODE_H
