/*
 * sdsc-with-syscall-filter NUMBERS PROGRAM ARGS...: runs PROGRAM under a
 * seccomp filter that allows only the system calls NUMBERS names (decimal
 * numbers of the native architecture, separated by commas) and kills the
 * process with SIGSYS on any other call, or on a call of another
 * architecture's ABI: the way systemd runs a service with an allow-list
 * SystemCallFilter= and SystemCallArchitectures=native. Every child inherits
 * the filter. Sets no_new_privs first, so it needs no capability. Exit code
 * 77 where the filter cannot be set (an architecture it does not know, a
 * kernel without seccomp filters), 2 on bad arguments.
 *
 * Plain C, so that it builds where only a C compiler is installed.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#if defined(__x86_64__)
#define NATIVE_ARCHITECTURE AUDIT_ARCH_X86_64
/* x32 calls come in on the x86-64 architecture with this bit set. */
#define FOREIGN_CALL_BIT 0x40000000u
#elif defined(__aarch64__)
#define NATIVE_ARCHITECTURE AUDIT_ARCH_AARCH64
#elif defined(__i386__)
#define NATIVE_ARCHITECTURE AUDIT_ARCH_I386
#else
#define NATIVE_ARCHITECTURE 0
#endif

/* A filter's longest program is 4096 instructions: two per allowed call and
 * a few around them. */
enum { kMaxCalls = 2000 };

static struct sock_filter Statement(unsigned short code, unsigned int k) {
  struct sock_filter s = {code, 0, 0, k};
  return s;
}
static struct sock_filter Jump(unsigned int k, unsigned char whenEqual, unsigned char otherwise) {
  struct sock_filter s = {BPF_JMP | BPF_JEQ | BPF_K, whenEqual, otherwise, k};
  return s;
}

/* The numbers of NUMBERS into calls; their count, or -1 on a malformed list. */
static int ParseNumbers(const char* text, unsigned int* calls) {
  int count = 0;
  const char* at = text;
  while (*at != '\0') {
    char* end = NULL;
    errno = 0;
    unsigned long number = strtoul(at, &end, 10);
    if (end == at || errno != 0 || number > 0xffffffffu || (*end != ',' && *end != '\0')) return -1;
    if (count == kMaxCalls) return -1;
    calls[count++] = (unsigned int)number;
    at = *end == ',' ? end + 1 : end;
  }
  return count;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s NUMBERS PROGRAM ARGS...\n", argv[0]);
    return 2;
  }
  if (NATIVE_ARCHITECTURE == 0) {
    fprintf(stderr, "%s: no seccomp filter for this architecture\n", argv[0]);
    return 77;
  }
  static unsigned int calls[kMaxCalls];
  int count = ParseNumbers(argv[1], calls);
  if (count <= 0) {
    fprintf(stderr, "%s: NUMBERS is a comma-separated list of system call numbers\n", argv[0]);
    return 2;
  }
  static struct sock_filter program[2 * kMaxCalls + 8];
  unsigned short n = 0;
  program[n++] = Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch));
  program[n++] = Jump(NATIVE_ARCHITECTURE, 1, 0);
  program[n++] = Statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
  program[n++] = Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
#ifdef FOREIGN_CALL_BIT
  program[n++] = Statement(BPF_JMP | BPF_JSET | BPF_K, FOREIGN_CALL_BIT);
  program[n - 1].jt = 0;
  program[n - 1].jf = 1;
  program[n++] = Statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
#endif
  /* Each allowed call: allowed when equal, else on to the next. */
  for (int i = 0; i < count; ++i) {
    program[n++] = Jump(calls[i], 0, 1);
    program[n++] = Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  }
  program[n++] = Statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
  struct sock_fprog filter = {n, program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    fprintf(stderr, "%s: cannot set the seccomp filter: %s\n", argv[0], strerror(errno));
    return 77;
  }
  execvp(argv[2], argv + 2);
  fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[2], strerror(errno));
  return 127;
}
