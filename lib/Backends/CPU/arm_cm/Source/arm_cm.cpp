// The kernel library's side of the Cortex-M support: the base addresses of
// the tightly coupled memories. Every CPU compile looks this kernel up, so
// it is part of every build of the library; the symbol it reads exists only
// in bundles built with TCM sizes (their application defines it), and only
// code that asks for a TCM calls it.

#include <stdint.h>

extern "C" {

/// The base address of each TCM, defined by the application of a bundle; a
/// weak reference, so that programs without TCMs link without it.
extern uint8_t *tarq_tcm_addr[] __attribute__((weak));

uint8_t *libjit_get_tcm_addr(int index) { return tarq_tcm_addr[index]; }

} // extern "C"
