// System calls for the C library: one process, no file system; every file
// descriptor is the console, whose bytes go through __io_putchar (out) and
// __io_getchar (in).

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

// The system calls stay in the image even where nothing in it calls them
// (the link keeps them as roots), so every descriptor operation is there.
#define SYSCALL __attribute__((used))

extern "C" {

__attribute__((weak)) int __io_putchar(int ch);
__attribute__((weak)) int __io_getchar(void);

SYSCALL int _getpid(void) { return 1; }

SYSCALL int _kill(int pid, int sig) {
  static_cast<void>(pid);
  static_cast<void>(sig);
  errno = EINVAL;
  return -1;
}

// End of the main thread: interrupts stay enabled, the handlers keep running.
SYSCALL void _exit(int status) {
  static_cast<void>(_kill(status, -1));
  for (;;) {
  }
}

SYSCALL __attribute__((weak)) int _read(int file, char* ptr, int len) {
  static_cast<void>(file);
  for (int DataIdx = 0; DataIdx < len; DataIdx++) {
    *ptr++ = static_cast<char>(__io_getchar());
  }
  return len;
}

SYSCALL __attribute__((weak)) int _write(int file, char* ptr, int len) {
  static_cast<void>(file);
  for (int DataIdx = 0; DataIdx < len; DataIdx++) {
    static_cast<void>(__io_putchar(static_cast<unsigned char>(*ptr++)));
  }
  return len;
}

SYSCALL int _close(int file) {
  static_cast<void>(file);
  return -1;
}

SYSCALL int _fstat(int file, struct stat* st) {
  static_cast<void>(file);
  st->st_mode = S_IFCHR;
  return 0;
}

SYSCALL int _isatty(int file) {
  static_cast<void>(file);
  return 1;
}

SYSCALL int _lseek(int file, int ptr, int dir) {
  static_cast<void>(file);
  static_cast<void>(ptr);
  static_cast<void>(dir);
  return 0;
}

// The C library's assertion report, written without the heap or the
// standard streams: when an assertion fails because the heap is exhausted
// (the floating-point conversion's working storage), setting up stderr would
// need the heap too and fail on its own. The line is the library's own text,
// sent straight to descriptor 2, before abort() ends the main thread in
// _exit.
namespace {
int append(char* buf, int pos, int cap, const char* s) {
  while (s != nullptr && *s != '\0' && pos < cap) {
    buf[pos++] = *s++;
  }
  return pos;
}

int append_decimal(char* buf, int pos, int cap, int value) {
  char digits[12];
  int n = 0;
  unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10u);
    v /= 10u;
  } while (v != 0u && n < 11);
  if (value < 0 && pos < cap) {
    buf[pos++] = '-';
  }
  while (n > 0 && pos < cap) {
    buf[pos++] = digits[--n];
  }
  return pos;
}
}  // namespace

void __assert_func(const char* file, int line, const char* func, const char* failedexpr) {
  char buf[256];
  constexpr int cap = static_cast<int>(sizeof buf) - 1;  // room kept for the newline
  int n = append(buf, 0, cap, "assertion \"");
  n = append(buf, n, cap, failedexpr);
  n = append(buf, n, cap, "\" failed: file \"");
  n = append(buf, n, cap, file);
  n = append(buf, n, cap, "\", line ");
  n = append_decimal(buf, n, cap, line);
  if (func != nullptr) {
    n = append(buf, n, cap, ", function: ");
    n = append(buf, n, cap, func);
  }
  buf[n++] = '\n';
  static_cast<void>(_write(2, buf, n));
  abort();
}

}  // extern "C"
