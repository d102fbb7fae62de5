/* Runs the bundle "net" (static API) over the inputs of inputs.h and prints
 * the bits of every output value, one line per input, and on a Cortex-M
 * the SysTick ticks each run took. Built for the host by the system C
 * compiler and for the emulated Cortex-M7 with newlib; the test compares
 * the lines. */

#include "net.h"

#include "inputs.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

TARQ_MEM_ALIGN(NET_MEM_ALIGN)
static uint8_t constantWeight[NET_CONSTANT_MEM_SIZE + 1] = {
#include "net.weights.txt"
    0};
TARQ_MEM_ALIGN(NET_MEM_ALIGN)
static uint8_t mutableWeight[NET_MUTABLE_MEM_SIZE];
TARQ_MEM_ALIGN(NET_MEM_ALIGN)
static uint8_t activations[NET_ACTIVATIONS_MEM_SIZE + 1];

/* The tightly coupled memory the bundle may copy weights and scratch
 * into; ordinary memory here, aligned as the kernels need. */
static uint64_t tcm0[(TEST_TCM_BYTES + 7) / 8];
uint8_t *tarq_tcm_addr[] = {(uint8_t *)tcm0};

#if defined(__ARM_ARCH) && __ARM_ARCH_PROFILE == 'M'
#define SYST_CSR (*(volatile uint32_t *)0xE000E010u)
#define SYST_RVR (*(volatile uint32_t *)0xE000E014u)
#define SYST_CVR (*(volatile uint32_t *)0xE000E018u)
static void startTicks(void) {
  SYST_RVR = 0xFFFFFFu;
  SYST_CVR = 0;
  SYST_CSR = 5u; /* enabled, processor clock, no interrupt */
}
static uint32_t ticks(void) { return SYST_CVR; }
#define HAVE_TICKS 1
#else
#define HAVE_TICKS 0
#endif

int main(void) {
  float *input = (float *)TARQ_GET_ADDR(mutableWeight, NET_input);
  const uint32_t *output =
      (const uint32_t *)TARQ_GET_ADDR(mutableWeight, NET_output);
  int i, k;
#if HAVE_TICKS
  startTicks();
#endif
  for (i = 0; i < NUM_INPUTS; ++i) {
    int status;
#if HAVE_TICKS
    uint32_t before, after;
#endif
    memcpy(input, inputBits[i], sizeof(inputBits[i]));
#if HAVE_TICKS
    before = ticks();
#endif
    status = net(constantWeight, mutableWeight, activations);
#if HAVE_TICKS
    after = ticks();
    printf("ticks %lu\n", (unsigned long)((before - after) & 0xFFFFFFu));
#endif
    if (status != TARQ_SUCCESS) {
      printf("failed %d\n", status);
      return 1;
    }
    printf("out");
    for (k = 0; k < NUM_OUTPUTS; ++k) {
      printf(" %08lx", (unsigned long)output[k]);
    }
    printf("\n");
  }
  return 0;
}
