// Preloaded into a program (LD_PRELOAD, as the pcscd test does with pcscd):
// the process gets one inotify instance, and every later inotify_init1 or
// inotify_init fails with EMFILE, as for a user who has used up their
// instances meanwhile. The reader driver's event thread then sets its watch
// up once, and cannot set it up again after the first change it reads.
#include <dlfcn.h>
#include <errno.h>

#include <atomic>

namespace {

std::atomic<int> gInstances{0};

}  // namespace

extern "C" __attribute__((visibility("default"))) int inotify_init1(int flags) {
  if (gInstances.fetch_add(1) > 0) {
    errno = EMFILE;
    return -1;
  }
  using Real = int (*)(int);
  const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "inotify_init1"));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(flags);
}

extern "C" __attribute__((visibility("default"))) int inotify_init() { return inotify_init1(0); }
