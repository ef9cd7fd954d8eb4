// System calls for the C library: one process, no file system; every file
// descriptor is the console, whose bytes go through __io_putchar (out) and
// __io_getchar (in).

#include <errno.h>
#include <sys/stat.h>

extern "C" {

__attribute__((weak)) int __io_putchar(int ch);
__attribute__((weak)) int __io_getchar(void);

int _getpid(void) { return 1; }

int _kill(int pid, int sig) {
  static_cast<void>(pid);
  static_cast<void>(sig);
  errno = EINVAL;
  return -1;
}

// End of the main thread: interrupts stay enabled, the handlers keep running.
void _exit(int status) {
  static_cast<void>(_kill(status, -1));
  for (;;) {
  }
}

__attribute__((weak)) int _read(int file, char* ptr, int len) {
  static_cast<void>(file);
  for (int DataIdx = 0; DataIdx < len; DataIdx++) {
    *ptr++ = static_cast<char>(__io_getchar());
  }
  return len;
}

__attribute__((weak)) int _write(int file, char* ptr, int len) {
  static_cast<void>(file);
  for (int DataIdx = 0; DataIdx < len; DataIdx++) {
    static_cast<void>(__io_putchar(static_cast<unsigned char>(*ptr++)));
  }
  return len;
}

int _close(int file) {
  static_cast<void>(file);
  return -1;
}

int _fstat(int file, struct stat* st) {
  static_cast<void>(file);
  st->st_mode = S_IFCHR;
  return 0;
}

int _isatty(int file) {
  static_cast<void>(file);
  return 1;
}

int _lseek(int file, int ptr, int dir) {
  static_cast<void>(file);
  static_cast<void>(ptr);
  static_cast<void>(dir);
  return 0;
}

}  // extern "C"
