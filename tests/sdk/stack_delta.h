/*
 * x86 only: calls a function with zero arguments pushed on the stack the way
 * a __stdcall caller pushes them, and answers how far the stack pointer is,
 * once the function has returned, from where it was before the pushes: 0
 * when the function removed exactly its arguments. Plain C, for the C++
 * tests and for the C consumer alike.
 */
#ifndef SDSC_TESTS_SDK_STACK_DELTA_H
#define SDSC_TESTS_SDK_STACK_DELTA_H

#include <stdint.h>

#if defined(__i386__) || defined(_M_IX86)
static inline int32_t StackDeltaOfCall(void (*function)(void), uint32_t words, uint32_t* result) {
  int32_t delta = 0;
  uint32_t answer = 0;
  __asm__ volatile(
      "movl %%esp, %%esi\n\t"
      "movl %[words], %%ecx\n\t"
      "1:\n\t"
      "pushl $0\n\t"
      "loop 1b\n\t"
      "call *%[function]\n\t"
      "movl %%esp, %[delta]\n\t"
      "subl %%esi, %[delta]\n\t"
      "movl %%esi, %%esp\n\t"
      : [delta] "=&r"(delta), "=a"(answer)
      : [function] "r"(function), [words] "r"(words)
      : "ecx", "edx", "esi", "memory", "cc");
  *result = answer;
  return delta;
}
#endif

#endif /* SDSC_TESTS_SDK_STACK_DELTA_H */
