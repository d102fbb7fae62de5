// The embedded kernel library: one bitcode module for the host, optimized
// for no particular target, with the width globals, names and signatures
// that code generation relies on.

#include "tarq/Backends/CPU/LibjitBitcode.h"

#include "llvm/Bitcode/BitcodeReader.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Operator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/MemoryBuffer.h"

#include "gtest/gtest.h"

namespace {

// Parses the embedded bytes anew for each test, so no test sees a module that another one has
// used. The tests then query the module by symbol name or walk its functions; none of them runs a
// kernel. A failed assertion in SetUp keeps the test body from running, so the bodies can use
// module_ without a check.
class LibjitBitcode : public testing::Test {
protected:
  void SetUp() override {
    llvm::StringRef bytes = tarq::getLibjitBitcode();
    // Bitcode opens with a four-byte magic number, so anything useful has to be longer.
    ASSERT_GT(bytes.size(), 4u);
    // The buffer refers to the embedded bytes without copying them, and false says that they need
    // no terminating zero. It may go out of scope after SetUp because parseBitcodeFile reads the
    // whole module at once.
    auto buffer = llvm::MemoryBuffer::getMemBuffer(bytes, "libjit.bc", false);
    auto module = llvm::parseBitcodeFile(buffer->getMemBufferRef(), context_);
    ASSERT_TRUE(bool(module)) << llvm::toString(module.takeError());
    module_ = std::move(*module);
  }

  // Declared before module_, so that it is destroyed after it: a module must not outlive its
  // context.
  llvm::LLVMContext context_;
  std::unique_ptr<llvm::Module> module_;
};

TEST_F(LibjitBitcode, TargetsTheHostTriple) {
  // The whole string is compared, so another spelling of the same platform fails as well.
  EXPECT_EQ(module_->getTargetTriple(), "x86_64-pc-linux-gnu");
}

TEST_F(LibjitBitcode, WidthGlobalsGiveSizeTAndInt) {
  // The width is carried by the type of each global, not by its value: size_t has 64 bits here,
  // while dim_t and int have 32.
  struct Case {
    const char *name;
    unsigned bits;
  } cases[] = {
      {"libjit_sizeTVar", 64}, {"libjit_dimTVar", 32}, {"libjit_intVar", 32}};
  for (const auto &c : cases) {
    // This lookup does not return globals with local linkage, so the null check also fails for one
    // that was made internal.
    llvm::GlobalVariable *g = module_->getGlobalVariable(c.name);
    ASSERT_NE(g, nullptr) << c.name;
    EXPECT_TRUE(g->hasInitializer()) << c.name;
    EXPECT_EQ(g->getValueType()->getIntegerBitWidth(), c.bits) << c.name;
  }
}

TEST_F(LibjitBitcode, ExternalFunctionsAreKernelsOptimizedForNoTarget) {
  // Optimized when the library was built, but no loop vectorized there: a
  // loop marked vectorized is left alone by code generation, which
  // vectorizes for the width of the target it compiles for.
  unsigned kernels = 0, loops = 0;
  // Declarations have no body to inspect. Functions that are defined but not external still go
  // through the attribute and loop checks; they are just not counted as kernels or held to the
  // name prefix.
  for (const llvm::Function &f : *module_) {
    if (f.isDeclaration())
      continue;
    EXPECT_FALSE(f.hasFnAttribute(llvm::Attribute::OptimizeNone))
        << f.getName().str();
    if (f.hasExternalLinkage()) {
      EXPECT_TRUE(f.getName().startswith("libjit_")) << f.getName().str();
      kernels++;
    }
    for (const llvm::Instruction &I : llvm::instructions(f)) {
      // Loop metadata hangs on the branch that closes a loop, so most instructions have none.
      llvm::MDNode *loop = I.getMetadata(llvm::LLVMContext::MD_loop);
      if (!loop)
        continue;
      loops++;
      for (const llvm::MDOperand &op : loop->operands()) {
        // The operands of a loop node vary: the first refers to the node itself, and others may be
        // source locations. Only a node that starts with a string is a named property; for the
        // rest name stays null and the check passes.
        auto *entry = llvm::dyn_cast_or_null<llvm::MDNode>(op.get());
        auto *name = entry && entry->getNumOperands()
                         ? llvm::dyn_cast<llvm::MDString>(entry->getOperand(0))
                         : nullptr;
        EXPECT_FALSE(name && name->getString().startswith(
                                 "llvm.loop.isvectorized"))
            << f.getName().str();
      }
    }
  }
  // These lower bounds keep the checks above from passing on an empty module or on one whose loops
  // carry no metadata.
  EXPECT_GT(kernels, 150u);
  EXPECT_GT(loops, 0u);
  // The library's own assertion hook, never a C library's.
  EXPECT_EQ(module_->getFunction("__assert_fail"), nullptr);
  // The lookup finds declarations too, so even a call to an outside assertion function would fail
  // here.
  EXPECT_EQ(module_->getFunction("__assert_func"), nullptr);
  ASSERT_NE(module_->getFunction("libjit_assert_failed"), nullptr);
}

TEST_F(LibjitBitcode, KernelsHaveTheSignaturesCodeGenerationCalls) {
  // Result width in bits (0 for void), parameter count, and the element type of
  // the pointer parameter checked (if any) with its bit width.
  struct Case {
    // Parameters are counted from 0. For example, libjit_element_add_kernel_i8 must return 8 bits
    // and take 13 parameters, of which number 1 points to 8-bit elements.
    const char *name;
    unsigned resultBits, params, pointerParam, pointeeBits;
  } cases[] = {
      {"libjit_element_add_kernel_f", 32, 4, 1, 32},
      {"libjit_element_cmp_lt_kernel_u", 8, 3, 1, 64},
      {"libjit_element_add_kernel_u", 64, 4, 1, 64},
      {"libjit_element_add_kernel_i8", 8, 13, 1, 8},
      {"libjit_element_modulo_kernel_sign_follow_i32", 32, 3, 2, 32},
      {"libjit_conv2d_f", 0, 16, 0, 32},
      {"libjit_conv2d_i8_i32", 0, 27, 3, 32},
      {"libjit_channelwise_quantized_conv2d_i8_i8", 0, 26, 3, 8},
      {"libjit_convDKKC8_f", 0, 18, 0, 32},
      {"libjit_matmul_f", 0, 6, 0, 32},
      {"libjit_fc_f", 0, 8, 0, 32},
      {"libjit_rowwise_quantized_fc_i8_i32", 0, 19, 3, 32},
      {"libjit_max_pool_argmax_f_u", 0, 8, 2, 64},
      {"libjit_max_pool_argmax_i8_i32", 0, 9, 2, 32},
      {"libjit_max_pool_argmax_grad_f_u", 32, 5, 2, 64},
      {"libjit_cross_entropy_loss_f_u", 32, 4, 2, 64},
      {"libjit_cross_entropy_loss_f_i32", 32, 4, 2, 32},
      {"libjit_topk_f_u", 0, 7, 1, 64},
      {"libjit_arg_max_i8_u", 0, 5, 1, 64},
      {"libjit_softmax_i8", 0, 8, 3, 32},
      {"libjit_transpose_u", 0, 6, 0, 64},
      {"libjit_insert_tensor_b", 0, 10, 0, 8},
      {"libjit_element_maxsplat_kernel_i8", 8, 4, 2, 8},
  };
  for (const auto &c : cases) {
    llvm::Function *f = module_->getFunction(c.name);
    ASSERT_NE(f, nullptr) << c.name;
    llvm::FunctionType *type = f->getFunctionType();
    if (c.resultBits == 0)
      EXPECT_TRUE(type->getReturnType()->isVoidTy()) << c.name;
    else
      EXPECT_EQ(type->getReturnType()->getPrimitiveSizeInBits(), c.resultBits)
          << c.name;
    // Has to stop the test on a mismatch, because the next line indexes the parameter list.
    ASSERT_EQ(type->getNumParams(), c.params) << c.name;
    llvm::Type *p = type->getParamType(c.pointerParam);
    ASSERT_TRUE(p->isPointerTy()) << c.name;
    // Relies on typed pointers, since an opaque pointer has no element type to ask for.
    llvm::Type *elem = p->getPointerElementType();
    // Only the size is compared, so float and a 32-bit integer count as equal here.
    EXPECT_EQ(elem->getPrimitiveSizeInBits(), c.pointeeBits) << c.name;
  }
}

TEST_F(LibjitBitcode, ProvidesTheTcmAddressKernelEveryCompileLooksUp) {
  llvm::Function *f = module_->getFunction("libjit_get_tcm_addr");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->getReturnType()->isPointerTy());
  // Asserted before parameter 0 is read, which would be out of range for a function without
  // parameters.
  ASSERT_EQ(f->arg_size(), 1u);
  EXPECT_EQ(f->getFunctionType()->getParamType(0)->getIntegerBitWidth(), 32u);
}

TEST_F(LibjitBitcode, FloatKernelsAreRelaxedButQuantizeDividesExactly) {
  // The float kernels carry the relaxed flags; the quantize kernels divide
  // by the scale exactly, as the interpreter does.
  unsigned relaxed = 0;
  // One instruction with both flags is enough. The isa test comes first because the flag queries
  // are valid only on floating-point operations.
  for (llvm::Instruction &I :
       llvm::instructions(module_->getFunction("libjit_element_add_kernel_f")))
    if (llvm::isa<llvm::FPMathOperator>(I) && I.hasAllowReassoc() &&
        I.hasAllowContract())
      relaxed++;
  EXPECT_GT(relaxed, 0u);
  for (const char *name : {"libjit_element_quantize_kernel_i8",
                           "libjit_element_quantize_kernel_i16",
                           "libjit_element_quantize_kernel_i32"}) {
    // Exactly one division must remain. If it had been turned into a multiplication by the
    // reciprocal, the count would be 0 and the flag checks in the loop would have nothing to look
    // at.
    unsigned divisions = 0;
    for (llvm::Instruction &I : llvm::instructions(module_->getFunction(name)))
      if (I.getOpcode() == llvm::Instruction::FDiv) {
        divisions++;
        // This flag would let code generation replace x / scale by x * (1 / scale), which rounds
        // twice and can end on a neighbouring code.
        EXPECT_FALSE(I.hasAllowReciprocal()) << name;
        EXPECT_FALSE(I.hasAllowReassoc()) << name;
      }
    EXPECT_EQ(divisions, 1u) << name;
  }
}

} // namespace
