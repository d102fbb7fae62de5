/* Runs the kernel cases of KernelCases.h on the emulated Cortex-M7 and
 * prints one line per case ("<family> <case> <variant> <hash>") over
 * semihosting; the host test prints the same lines from the host's build
 * of the kernels and compares. */

#include "KernelCases.h"

#include <stdio.h>

static cm_buffers buffers;

static void report(const char *name, int32_t a, int32_t b, uint32_t hash) {
  printf("%s %ld %ld %08lx\n", name, (long)a, (long)b, (unsigned long)hash);
}

int main(void) {
  for (int v = 0; v < CM_NUM_CONV_VARIANTS; ++v) {
    for (int32_t i = 0; i < CM_NUM_CONV_CASES; ++i) {
      cm_run_conv(&buffers, v, i);
      report("conv", v, i, cm_conv_hash(&buffers, v));
    }
  }
  for (int32_t i = 0; i < CM_NUM_POOL_CASES; ++i) {
    cm_run_pool(&buffers, i);
    report("maxpool", i, 0, cm_hash(buffers.out, (size_t)buffers.outElems));
  }
  cm_run_elementwise(&buffers, report);
  printf("done\n");
  return 0;
}
