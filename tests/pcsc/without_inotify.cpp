// sdsc-without-inotify PROGRAM ARGS...: runs PROGRAM where the kernel
// refuses inotify, as it does to a user who has used up their inotify
// instances: inotify_init and inotify_init1 fail with EMFILE, and
// inotify_add_watch with ENOSPC (a seccomp filter, which every child
// inherits). The pcscd test starts pcscd through it, so that the reader
// driver's event thread cannot watch the port directory. Exit code 77 where
// the filter cannot be set (an architecture it does not know).
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArchitecture = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr unsigned kArchitecture = AUDIT_ARCH_I386;
#else
constexpr unsigned kArchitecture = 0;
#endif

constexpr sock_filter Load(unsigned offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }
constexpr sock_filter Return(unsigned value) { return BPF_STMT(BPF_RET | BPF_K, value); }
// Returns `value` when the loaded word is `number`, else goes on.
constexpr sock_filter SkipUnless(unsigned number) { return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PROGRAM ARGS...\n", argv[0]);
    return 2;
  }
  if (kArchitecture == 0) {
    fprintf(stderr, "%s: no seccomp filter for this architecture\n", argv[0]);
    return 77;
  }
  sock_filter filter[] = {
      Load(offsetof(seccomp_data, arch)), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
      Return(SECCOMP_RET_ALLOW),          Load(offsetof(seccomp_data, nr)),
#ifdef __NR_inotify_init
      SkipUnless(__NR_inotify_init),      Return(SECCOMP_RET_ERRNO | EMFILE),
#endif
      SkipUnless(__NR_inotify_init1),     Return(SECCOMP_RET_ERRNO | EMFILE),
      SkipUnless(__NR_inotify_add_watch), Return(SECCOMP_RET_ERRNO | ENOSPC),
      Return(SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    fprintf(stderr, "%s: cannot set the seccomp filter: %s\n", argv[0], strerror(errno));
    return 77;
  }
  execvp(argv[1], argv + 1);
  fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[1], strerror(errno));
  return 127;
}
