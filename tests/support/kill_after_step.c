// Preloaded (LD_PRELOAD) into the program under test: kills it with SIGKILL right after
// its Nth step on disk, so a test can stop it between any two steps of a road and look
// at what the next start makes of it. A step is a successful call that changes what is
// at a watched path: an open for writing, a rename (either name), an unlink, a rmdir or
// a mkdir. Calls at other paths are not counted; all threads count together.
//
// Environment:
//   TOVALMIE_KILL_AFTER_STEP  N, the step after which the program dies (1 = the first)
//   TOVALMIE_KILL_STEP_PATHS  the watched path prefixes, separated by '|'
//   TOVALMIE_KILL_STEP_STOP   when set, the program is stopped (SIGSTOP) instead, with
//                             its files and locks held, for a test to act meanwhile
// Before it dies it prints "killed after step N: {call} {path}" on standard error
// ("stopped after step N: ..." when stopped).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static long kill_step(void) {
  static long step = -1;
  if (step < 0) {
    const char* text = getenv("TOVALMIE_KILL_AFTER_STEP");
    step = text != NULL ? atol(text) : 0;
  }
  return step;
}

// `path` as seen from `dirfd`, absolute when it can be made so.
static void absolute_path(int dirfd, const char* path, char* out, size_t size) {
  if (path[0] == '/' || dirfd == AT_FDCWD) {
    if (path[0] == '/' || getcwd(out, size) == NULL) {
      snprintf(out, size, "%s", path);
      return;
    }
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    const ssize_t n = readlink(link, out, size - 1);
    if (n < 0) {
      snprintf(out, size, "%s", path);
      return;
    }
    out[n] = '\0';
  }
  const size_t used = strlen(out);
  snprintf(out + used, size - used, "/%s", path);
}

static int watched(const char* path) {
  const char* list = getenv("TOVALMIE_KILL_STEP_PATHS");
  if (list == NULL) return 0;
  for (const char* start = list; *start != '\0';) {
    const char* end = strchr(start, '|');
    const size_t length = end != NULL ? (size_t)(end - start) : strlen(start);
    if (length > 0 && strncmp(path, start, length) == 0) return 1;
    if (end == NULL) break;
    start = end + 1;
  }
  return 0;
}

// Counts a successful call at a watched path; dies when it was the chosen step.
static void step_done(const char* call, int dirfd, const char* path, int result) {
  static long steps = 0;
  if (result < 0 || kill_step() <= 0 || path == NULL) return;
  char full[PATH_MAX + 256];
  absolute_path(dirfd, path, full, sizeof full);
  if (!watched(full)) return;
  const long step = __atomic_add_fetch(&steps, 1, __ATOMIC_SEQ_CST);
  if (step != kill_step()) return;
  const int stop = getenv("TOVALMIE_KILL_STEP_STOP") != NULL;
  dprintf(2, "%s after step %ld: %s %s\n", stop ? "stopped" : "killed", step, call, full);
  kill(getpid(), stop ? SIGSTOP : SIGKILL);
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static int writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

static mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? va_arg(args, mode_t) : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  const int fd = NEXT(open)(path, flags, mode);
  if (writes(flags)) step_done("open", AT_FDCWD, path, fd);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  const int fd = NEXT(open64)(path, flags, mode);
  if (writes(flags)) step_done("open", AT_FDCWD, path, fd);
  return fd;
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  const int fd = NEXT(openat)(dirfd, path, flags, mode);
  if (writes(flags)) step_done("open", dirfd, path, fd);
  return fd;
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  const int fd = NEXT(openat64)(dirfd, path, flags, mode);
  if (writes(flags)) step_done("open", dirfd, path, fd);
  return fd;
}

// A rename counts when either name is watched: the one it names afterwards is shown.
static void rename_done(int from_dir, const char* from, int to_dir, const char* to, int result) {
  char full[PATH_MAX + 256];
  absolute_path(from_dir, from, full, sizeof full);
  step_done("rename", watched(full) ? from_dir : to_dir, watched(full) ? from : to, result);
}

int rename(const char* from, const char* to) {
  const int result = NEXT(rename)(from, to);
  rename_done(AT_FDCWD, from, AT_FDCWD, to, result);
  return result;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  const int result = NEXT(renameat)(from_dir, from, to_dir, to);
  rename_done(from_dir, from, to_dir, to, result);
  return result;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  const int result = NEXT(renameat2)(from_dir, from, to_dir, to, flags);
  rename_done(from_dir, from, to_dir, to, result);
  return result;
}

int unlink(const char* path) {
  const int result = NEXT(unlink)(path);
  step_done("unlink", AT_FDCWD, path, result);
  return result;
}

int unlinkat(int dirfd, const char* path, int flags) {
  const int result = NEXT(unlinkat)(dirfd, path, flags);
  step_done("unlink", dirfd, path, result);
  return result;
}

int remove(const char* path) {
  const int result = NEXT(remove)(path);
  step_done("remove", AT_FDCWD, path, result);
  return result;
}

int rmdir(const char* path) {
  const int result = NEXT(rmdir)(path);
  step_done("rmdir", AT_FDCWD, path, result);
  return result;
}

int mkdir(const char* path, mode_t mode) {
  const int result = NEXT(mkdir)(path, mode);
  step_done("mkdir", AT_FDCWD, path, result);
  return result;
}
