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
  cm_run_all(&buffers, report);
  printf("done\n");
  return 0;
}
