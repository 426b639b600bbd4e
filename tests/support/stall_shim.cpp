// Preloaded into the real binary by the stall tests: a sound library whose initialise never
// returns (TESS_SHIM_HANG_PA), a disk whose every flush takes TESS_SHIM_FSYNC_MS, and one whose
// renames onto a name ending in TESS_SHIM_RENAME_TO take TESS_SHIM_RENAME_MS (a journal busy
// with somebody else's flush holds a rename like that).
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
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

int rename(const char* from, const char* to) {
  const char* ms = getenv("TESS_SHIM_RENAME_MS");
  const char* tail = getenv("TESS_SHIM_RENAME_TO");
  const size_t n = tail ? strlen(tail) : 0, len = strlen(to);
  if (ms && len >= n && strcmp(to + len - n, tail ? tail : "") == 0) usleep(static_cast<useconds_t>(atoi(ms)) * 1000);
  int (*real)(const char*, const char*) =
      reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
  return real(from, to);
}

}  // extern "C"
