/* Fault injection for the black-box tests, loaded with LD_PRELOAD.
 *
 *   PELLOR_FAULT_CALLS  comma list of call families to watch: open, read, write,
 *                       fsync, rename, link, unlink, mkdir, opendir, readdir
 *                       (default: all)
 *   PELLOR_FAULT_N      the Nth watched call (1-based) fails; 0 or unset: none;
 *                       a comma list ("5,6") fails each of those calls
 *   PELLOR_FAULT_ERRNO  EIO (default), ENOSPC, EACCES, EPERM or a number
 *   PELLOR_FAULT_SIGNAL a signal number: the Nth call does not fail, the
 *                       process gets this signal just before it is made
 *   PELLOR_FAULT_PATH   only calls whose path (or the path the descriptor was
 *                       opened with) contains this text are watched
 *   PELLOR_FAULT_COUNT  file that receives the number of watched calls at exit
 *   PELLOR_FAULT_TRACE  file that receives one line per watched call:
 *                       "<n> <family> <path> <result>"
 *   PELLOR_FAKE_TIME    Unix seconds: the wall clock (clock_gettime with
 *                       CLOCK_REALTIME, gettimeofday, time) reads this instant,
 *                       so date cases need no waiting; unset: the real clock
 *
 * Each family covers glibc's variants (open64, openat, the _chk forms, fopen,
 * remove, renameat2, ...), because a program reaches the kernel through any of
 * them. A sweep runs a command once to count the watched calls, then once for
 * every N: the harness makes single faults repeatable. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { F_OPEN = 1, F_READ = 2, F_WRITE = 4, F_FSYNC = 8, F_RENAME = 16, F_LINK = 32, F_UNLINK = 64,
       F_MKDIR = 128, F_READDIR = 256, F_OPENDIR = 512 };

static const struct { const char* name; int bit; } kFamilies[] = {
    {"open", F_OPEN},     {"read", F_READ}, {"write", F_WRITE},   {"fsync", F_FSYNC},
    {"rename", F_RENAME}, {"link", F_LINK}, {"unlink", F_UNLINK}, {"mkdir", F_MKDIR},
    {"readdir", F_READDIR}, {"opendir", F_OPENDIR},
};

#define MAX_FDS 4096

static int g_ready;
static int g_families = ~0;
#define MAX_FAIL_POINTS 8
static unsigned long g_fail_at[MAX_FAIL_POINTS];
static int g_errno = EIO;
static int g_signal;
static const char* g_path_filter;
static const char* g_count_file;
static int g_trace_fd = -1;
static int g_fake_time_set;
static time_t g_fake_time;
static unsigned long g_count;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static char* g_fd_paths[MAX_FDS];
static __thread int t_inside;  /* our own calls are not watched */

#define REAL(ret, name, args) \
  static ret(*real_##name) args; \
  if (!real_##name) real_##name = (ret(*) args)dlsym(RTLD_NEXT, #name)

static int parse_errno(const char* s) {
  if (!s || !*s) return EIO;
  if (!strcmp(s, "EIO")) return EIO;
  if (!strcmp(s, "ENOSPC")) return ENOSPC;
  if (!strcmp(s, "EACCES")) return EACCES;
  if (!strcmp(s, "EPERM")) return EPERM;
  return atoi(s);
}

static void write_count(void) {
  if (!g_count_file) return;
  t_inside = 1;
  FILE* f = fopen(g_count_file, "w");
  if (f) {
    fprintf(f, "%lu\n", g_count);
    fclose(f);
  }
}

__attribute__((constructor)) static void setup(void) {
  t_inside = 1;
  const char* calls = getenv("PELLOR_FAULT_CALLS");
  if (calls && *calls) {
    g_families = 0;
    for (size_t i = 0; i < sizeof kFamilies / sizeof kFamilies[0]; i++) {
      const char* p = calls;
      size_t n = strlen(kFamilies[i].name);
      while ((p = strstr(p, kFamilies[i].name)) != NULL) {
        if ((p == calls || p[-1] == ',') && (p[n] == ',' || p[n] == 0)) g_families |= kFamilies[i].bit;
        p += n;
      }
    }
  }
  const char* n = getenv("PELLOR_FAULT_N");
  for (int i = 0; n && *n && i < MAX_FAIL_POINTS; i++) {
    char* end;
    g_fail_at[i] = strtoul(n, &end, 10);
    n = *end == ',' ? end + 1 : NULL;
  }
  g_errno = parse_errno(getenv("PELLOR_FAULT_ERRNO"));
  const char* sig = getenv("PELLOR_FAULT_SIGNAL");
  if (sig && *sig) g_signal = atoi(sig);
  g_path_filter = getenv("PELLOR_FAULT_PATH");
  if (g_path_filter && !*g_path_filter) g_path_filter = NULL;
  g_count_file = getenv("PELLOR_FAULT_COUNT");
  const char* trace = getenv("PELLOR_FAULT_TRACE");
  if (trace && *trace) {
    REAL(int, open, (const char*, int, ...));
    g_trace_fd = real_open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  const char* fake = getenv("PELLOR_FAKE_TIME");
  if (fake && *fake) {
    g_fake_time = (time_t)strtoll(fake, NULL, 10);
    g_fake_time_set = 1;
  }
  atexit(write_count);
  g_ready = 1;
  t_inside = 0;
}

static const char* fd_path(int fd) {
  return (fd >= 0 && fd < MAX_FDS && g_fd_paths[fd]) ? g_fd_paths[fd] : "";
}

/* The path a call names in full: a name relative to a folder descriptor, or
 * one through /proc/self/fd/<n>, is given as the path that folder was opened
 * with, so a filter on the folder's path sees the files written into it. */
static const char* full_path(int dirfd, const char* path, char* buf, size_t size) {
  if (!path || !g_ready) return path;
  static const char kFdFolder[] = "/proc/self/fd/";
  const char* rest = NULL;
  int fd = -1;
  if (strncmp(path, kFdFolder, sizeof kFdFolder - 1) == 0) {
    char* end = NULL;
    long n = strtol(path + sizeof kFdFolder - 1, &end, 10);
    if (end != path + sizeof kFdFolder - 1 && n >= 0 && n < MAX_FDS) {
      fd = (int)n;
      rest = *end == '/' ? end + 1 : end;
    }
  } else if (path[0] != '/' && dirfd >= 0) {
    fd = dirfd;
    rest = path;
  }
  if (fd < 0) return path;
  pthread_mutex_lock(&g_lock);
  const char* folder = fd_path(fd);
  size_t len = strlen(folder);
  snprintf(buf, size, "%s%s%s", folder, (len == 0 || folder[len - 1] == '/' || !*rest) ? "" : "/", rest);
  pthread_mutex_unlock(&g_lock);
  return buf;
}

static void remember_fd(int fd, const char* path) {
  if (fd < 0 || fd >= MAX_FDS || !g_ready) return;
  char* copy = path ? strdup(path) : NULL;
  pthread_mutex_lock(&g_lock);
  free(g_fd_paths[fd]);
  g_fd_paths[fd] = copy;
  pthread_mutex_unlock(&g_lock);
}

static void trace(unsigned long n, const char* family, const char* path, const char* result) {
  if (g_trace_fd < 0) return;
  char line[4400];
  int len = snprintf(line, sizeof line, "%lu %s %s %s\n", n, family, path, result);
  if (len > (int)sizeof line - 1) len = (int)sizeof line - 1;
  REAL(ssize_t, write, (int, const void*, size_t));
  (void)!real_write(g_trace_fd, line, (size_t)len);
}

/* Whether this call fails; counts it when watched. `path` may be NULL for a
 * descriptor call, whose remembered path is used instead. */
static int should_fail(int family, const char* name, const char* path, int fd) {
  if (!g_ready || t_inside || !(g_families & family)) return 0;
  char path_copy[4096];
  if (!path) {
    pthread_mutex_lock(&g_lock);
    snprintf(path_copy, sizeof path_copy, "%s", fd_path(fd));
    pthread_mutex_unlock(&g_lock);
    path = path_copy;
  } else {
    path = full_path(fd, path, path_copy, sizeof path_copy);
  }
  if (g_path_filter && !strstr(path, g_path_filter)) return 0;
  unsigned long n = __atomic_add_fetch(&g_count, 1, __ATOMIC_SEQ_CST);
  int fail = 0;
  for (int i = 0; i < MAX_FAIL_POINTS; i++)
    if (g_fail_at[i] != 0 && n == g_fail_at[i]) fail = 1;
  t_inside = 1;
  trace(n, name, path, fail ? (g_signal ? "SIGNAL" : "FAULT") : "ok");
  t_inside = 0;
  if (fail && g_signal) {
    raise(g_signal);
    return 0;
  }
  return fail;
}

static int get_mode(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

#define OPEN_LIKE(name, real_args, call_args, path_expr, dir_expr)           \
  int name real_args {                                                      \
    va_list ap;                                                             \
    va_start(ap, flags);                                                    \
    int mode = get_mode(flags, ap);                                         \
    va_end(ap);                                                             \
    char full[4096];                                                        \
    const char* named = full_path(dir_expr, path_expr, full, sizeof full);  \
    if (should_fail(F_OPEN, "open", named, -1)) {                           \
      errno = g_errno;                                                      \
      return -1;                                                            \
    }                                                                       \
    REAL(int, name, real_args);                                             \
    int fd = real_##name call_args;                                         \
    if (fd >= 0) remember_fd(fd, named);                                    \
    return fd;                                                              \
  }

OPEN_LIKE(open, (const char* path, int flags, ...), (path, flags, mode), path, -1)
OPEN_LIKE(open64, (const char* path, int flags, ...), (path, flags, mode), path, -1)
OPEN_LIKE(openat, (int dirfd, const char* path, int flags, ...), (dirfd, path, flags, mode), path, dirfd)
OPEN_LIKE(openat64, (int dirfd, const char* path, int flags, ...), (dirfd, path, flags, mode), path, dirfd)

#define OPEN_CHK(name, real_args, call_args, path_expr) \
  int name real_args {                                  \
    if (should_fail(F_OPEN, "open", path_expr, -1)) {   \
      errno = g_errno;                                  \
      return -1;                                        \
    }                                                   \
    REAL(int, name, real_args);                         \
    int fd = real_##name call_args;                     \
    if (fd >= 0) remember_fd(fd, path_expr);            \
    return fd;                                          \
  }

OPEN_CHK(__open_2, (const char* path, int flags), (path, flags), path)
OPEN_CHK(__open64_2, (const char* path, int flags), (path, flags), path)
OPEN_CHK(__openat_2, (int dirfd, const char* path, int flags), (dirfd, path, flags), path)
OPEN_CHK(__openat64_2, (int dirfd, const char* path, int flags), (dirfd, path, flags), path)
OPEN_CHK(creat, (const char* path, mode_t mode), (path, mode), path)
OPEN_CHK(creat64, (const char* path, mode_t mode), (path, mode), path)

#define FOPEN_LIKE(name)                                  \
  FILE* name(const char* path, const char* mode) {        \
    if (should_fail(F_OPEN, "open", path, -1)) {          \
      errno = g_errno;                                    \
      return NULL;                                        \
    }                                                     \
    REAL(FILE*, name, (const char*, const char*));        \
    FILE* f = real_##name(path, mode);                    \
    if (f) remember_fd(fileno(f), path);                  \
    return f;                                             \
  }

FOPEN_LIKE(fopen)
FOPEN_LIKE(fopen64)

int close(int fd) {
  remember_fd(fd, NULL);
  REAL(int, close, (int));
  return real_close(fd);
}

int dup2(int from, int to) {
  REAL(int, dup2, (int, int));
  int r = real_dup2(from, to);
  if (r >= 0) {
    pthread_mutex_lock(&g_lock);
    char* copy = (from >= 0 && from < MAX_FDS && g_fd_paths[from]) ? strdup(g_fd_paths[from]) : NULL;
    pthread_mutex_unlock(&g_lock);
    remember_fd(r, copy);
    free(copy);
  }
  return r;
}

#define FD_CALL(family, fname, ret, name, real_args, call_args) \
  ret name real_args {                                        \
    if (should_fail(family, fname, NULL, fd)) {               \
      errno = g_errno;                                        \
      return -1;                                              \
    }                                                         \
    REAL(ret, name, real_args);                               \
    return real_##name call_args;                             \
  }

FD_CALL(F_READ, "read", ssize_t, read, (int fd, void* buf, size_t n), (fd, buf, n))
FD_CALL(F_READ, "read", ssize_t, __read_chk, (int fd, void* buf, size_t n, size_t len), (fd, buf, n, len))
FD_CALL(F_READ, "read", ssize_t, pread, (int fd, void* buf, size_t n, off_t off), (fd, buf, n, off))
FD_CALL(F_READ, "read", ssize_t, pread64, (int fd, void* buf, size_t n, off_t off), (fd, buf, n, off))
FD_CALL(F_READ, "read", ssize_t, readv, (int fd, const struct iovec* v, int c), (fd, v, c))
FD_CALL(F_WRITE, "write", ssize_t, write, (int fd, const void* buf, size_t n), (fd, buf, n))
FD_CALL(F_WRITE, "write", ssize_t, pwrite, (int fd, const void* buf, size_t n, off_t off), (fd, buf, n, off))
FD_CALL(F_WRITE, "write", ssize_t, pwrite64, (int fd, const void* buf, size_t n, off_t off), (fd, buf, n, off))
FD_CALL(F_WRITE, "write", ssize_t, writev, (int fd, const struct iovec* v, int c), (fd, v, c))
FD_CALL(F_FSYNC, "fsync", int, fsync, (int fd), (fd))
FD_CALL(F_FSYNC, "fsync", int, fdatasync, (int fd), (fd))

#define PATH_CALL(family, fname, name, real_args, call_args, path_expr) \
  int name real_args {                                                \
    if (should_fail(family, fname, path_expr, -1)) {                  \
      errno = g_errno;                                                \
      return -1;                                                      \
    }                                                                 \
    REAL(int, name, real_args);                                       \
    return real_##name call_args;                                     \
  }

PATH_CALL(F_RENAME, "rename", rename, (const char* a, const char* b), (a, b), b)
PATH_CALL(F_RENAME, "rename", renameat, (int da, const char* a, int db, const char* b), (da, a, db, b), b)
PATH_CALL(F_RENAME, "rename", renameat2, (int da, const char* a, int db, const char* b, unsigned f),
          (da, a, db, b, f), b)
PATH_CALL(F_LINK, "link", link, (const char* a, const char* b), (a, b), b)
PATH_CALL(F_LINK, "link", linkat, (int da, const char* a, int db, const char* b, int f), (da, a, db, b, f), b)
PATH_CALL(F_UNLINK, "unlink", unlink, (const char* p), (p), p)
PATH_CALL(F_UNLINK, "unlink", unlinkat, (int d, const char* p, int f), (d, p, f), p)
PATH_CALL(F_UNLINK, "unlink", remove, (const char* p), (p), p)
PATH_CALL(F_UNLINK, "unlink", rmdir, (const char* p), (p), p)
PATH_CALL(F_MKDIR, "mkdir", mkdir, (const char* p, mode_t m), (p, m), p)
int mkdirat(int d, const char* p, mode_t m) {
  char full[4096];
  if (should_fail(F_MKDIR, "mkdir", full_path(d, p, full, sizeof full), -1)) {
    errno = g_errno;
    return -1;
  }
  REAL(int, mkdirat, (int, const char*, mode_t));
  return real_mkdirat(d, p, m);
}

/* The fake wall clock; the monotonic clocks keep running. */
int clock_gettime(clockid_t id, struct timespec* ts) {
  if (g_fake_time_set && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
    ts->tv_sec = g_fake_time;
    ts->tv_nsec = 0;
    return 0;
  }
  REAL(int, clock_gettime, (clockid_t, struct timespec*));
  return real_clock_gettime(id, ts);
}

int gettimeofday(struct timeval* tv, void* tz) {
  if (g_fake_time_set) {
    tv->tv_sec = g_fake_time;
    tv->tv_usec = 0;
    return 0;
  }
  REAL(int, gettimeofday, (struct timeval*, void*));
  return real_gettimeofday(tv, tz);
}

time_t time(time_t* out) {
  if (g_fake_time_set) {
    if (out) *out = g_fake_time;
    return g_fake_time;
  }
  REAL(time_t, time, (time_t*));
  return real_time(out);
}

/* readdir: the folder's path is remembered under the listing's descriptor. A failed
 * call consumes the entry it would have returned, as a damaged folder block loses
 * its entries, and the listing goes on with the next call. */
#include <dirent.h>

/* A family of its own: glibc opens the folder internally, out of sight of the open
 * family, so sweeps over that family count the same calls as before. */
#define OPENDIR_LIKE(name, real_args, call_args, path_expr)  \
  DIR* name real_args {                                      \
    if (should_fail(F_OPENDIR, "opendir", path_expr, -1)) {  \
      errno = g_errno;                                       \
      return NULL;                                           \
    }                                                        \
    REAL(DIR*, name, real_args);                             \
    DIR* d = real_##name call_args;                         \
    if (d) remember_fd(dirfd(d), path_expr);                \
    return d;                                               \
  }

OPENDIR_LIKE(opendir, (const char* path), (path), path)

#define READDIR_LIKE(type, name)                              \
  type* name(DIR* d) {                                        \
    REAL(type*, name, (DIR*));                                \
    if (should_fail(F_READDIR, "readdir", NULL, dirfd(d))) {  \
      type* lost = real_##name(d);                            \
      if (lost) {                                             \
        errno = g_errno;                                      \
        return NULL;                                          \
      }                                                       \
      return NULL;                                            \
    }                                                         \
    return real_##name(d);                                    \
  }

READDIR_LIKE(struct dirent, readdir)
READDIR_LIKE(struct dirent64, readdir64)

int closedir(DIR* d) {
  remember_fd(dirfd(d), NULL);
  REAL(int, closedir, (DIR*));
  return real_closedir(d);
}
