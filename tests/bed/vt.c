// Loaded into the display manager alone: the machine has no virtual
// terminals, yet LightDM tells which display is in front by asking the
// kernel's VTs (VT_GETSTATE on /dev/tty0) and switches with VT_ACTIVATE.
// Without an answer it takes every display that stops for the one in front
// and starts a greeter in place of the session it just returned to. Here
// /dev/tty0 opens as /dev/null and remembers the last VT it was asked to
// activate; logind does the real switching, as LightDM also asks it to.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/vt.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

enum { kMaxFd = 4096 };
static unsigned char ours[kMaxFd];
static unsigned short active = 1;

// The processes the display manager starts (X servers, sessions) get none of it.
__attribute__((constructor)) static void only_here(void) { unsetenv("LD_PRELOAD"); }

static int stand_in(int fd) {
  if (fd >= 0 && fd < kMaxFd) ours[fd] = 1;
  return fd;
}

static int is_tty0(const char* path) { return path && strcmp(path, "/dev/tty0") == 0; }

// The mode an open's flags say follows them.
#define MODE_ARG(flags)                                                         \
  ({                                                                            \
    va_list ap;                                                                 \
    va_start(ap, flags);                                                        \
    mode_t m = ((flags) & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0; \
    va_end(ap);                                                                 \
    m;                                                                          \
  })
#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static int opened(int (*real)(const char*, int, ...), const char* path, int flags, mode_t mode) {
  if (is_tty0(path)) return stand_in(real("/dev/null", O_RDONLY | O_CLOEXEC));
  return real(path, flags, mode);
}

int open(const char* path, int flags, ...) { return opened(NEXT(open), path, flags, MODE_ARG(flags)); }
int open64(const char* path, int flags, ...) { return opened(NEXT(open64), path, flags, MODE_ARG(flags)); }

int openat(int dir, const char* path, int flags, ...) {
  const mode_t mode = MODE_ARG(flags);
  if (is_tty0(path)) return opened(NEXT(open), path, flags, mode);
  return NEXT(openat)(dir, path, flags, mode);
}

int close(int fd) {
  if (fd >= 0 && fd < kMaxFd) ours[fd] = 0;
  return NEXT(close)(fd);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (fd < 0 || fd >= kMaxFd || !ours[fd]) return NEXT(ioctl)(fd, request, arg);
  switch (request) {
    case VT_GETSTATE: {
      struct vt_stat* st = arg;
      st->v_active = active;
      st->v_signal = 0;
      st->v_state = (unsigned short)((active < 16 ? 1u << active : 0) | 1u << 1);
      return 0;
    }
    case VT_ACTIVATE:
      if ((uintptr_t)arg < 1 || (uintptr_t)arg > 63) break;
      active = (unsigned short)(uintptr_t)arg;
      return 0;
    case VT_WAITACTIVE:
      return 0;
  }
  errno = ENOTTY;
  return -1;
}
