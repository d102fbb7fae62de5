/* Start-up of the bare-metal test programs on an emulated Cortex-M: the
 * vector table at address 0 (initial stack pointer, reset handler), and a
 * reset handler that enables the FPU before newlib's start-up code. */

#include <stdint.h>

extern void _start(void);
extern uint32_t __stack_top;

void tarq_reset_handler(void);
void tarq_fault_handler(void);

__attribute__((section(".vectors"), used)) const void *const
    tarq_vectors[16] = {
        &__stack_top,        (const void *)tarq_reset_handler,
        tarq_fault_handler,  tarq_fault_handler,
        tarq_fault_handler,  tarq_fault_handler,
        tarq_fault_handler,  0,
        0,                   0,
        0,                   tarq_fault_handler,
        tarq_fault_handler,  0,
        tarq_fault_handler,  tarq_fault_handler};

void tarq_reset_handler(void) {
  /* Full access to coprocessors 10 and 11, the FPU. */
  volatile uint32_t *cpacr = (volatile uint32_t *)0xE000ED88u;
  *cpacr |= 0xFu << 20;
  __asm__ volatile("dsb\n\tisb" ::: "memory");
  _start();
  for (;;) {
  }
}

/* A fault ends the emulation with status 3 through semihosting. */
void tarq_fault_handler(void) {
  static const uint32_t block[2] = {0x20026u /* ADP_Stopped_ApplicationExit */,
                                    3u};
  register uint32_t r0 __asm__("r0") = 0x20u; /* SYS_EXIT_EXTENDED */
  register const uint32_t *r1 __asm__("r1") = block;
  __asm__ volatile("bkpt 0xab" : : "r"(r0), "r"(r1) : "memory");
  for (;;) {
  }
}
