// Preloaded into the real binary by the stall tests: a sound library whose initialise never
// returns (TESS_SHIM_HANG_PA) and a disk whose every flush takes TESS_SHIM_FSYNC_MS.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" {

int Pa_Initialize() {
  if (getenv("TESS_SHIM_HANG_PA"))
    for (;;) pause();
  int (*real)(void) = reinterpret_cast<int (*)()>(dlsym(RTLD_NEXT, "Pa_Initialize"));
  return real ? real() : -10000;
}

static void slow_disk() {
  const char* ms = getenv("TESS_SHIM_FSYNC_MS");
  if (ms) usleep(static_cast<useconds_t>(atoi(ms)) * 1000);
}

int fsync(int fd) {
  slow_disk();
  int (*real)(int) = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

int fdatasync(int fd) {
  slow_disk();
  int (*real)(int) = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  return real(fd);
}

int syncfs(int fd) {
  slow_disk();
  int (*real)(int) = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "syncfs"));
  return real(fd);
}

}  // extern "C"
