/*
 * Opens the controlling terminal in raw mode and supplies the read, write and size functions of a
 * TermOps. Its descriptor, saved modes, wake pipe and former signal handlers live in the global
 * g_tty, because a signal handler gets no object to work on. Tty::open fills that state before it
 * installs the handler that uses it, and Tty::close takes the handlers away before it closes the
 * pipe. An fd of -1 marks that no Tty is open, which set_tty_mode and emergency_restore check
 * first.
 */
#include "brisel_repl/src/term/tty.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace brisel::repl::term {
namespace {

// What a signal handler needs; set while a Tty is open.
struct TtyState {
  std::atomic<int> fd{-1};
  struct termios saved {};
  struct termios raw {};
  int wake_read = -1, wake_write = -1;
  struct sigaction old_winch {}, old_term {};
};
TtyState g_tty;

// Resets the style, shows the cursor and ends bracketed paste. Writers pass sizeof - 1 to leave
// out the terminating NUL.
constexpr char kRestoreText[] = "\x1b[0m\x1b[?25h\x1b[?2004l";

std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Continues after partial writes and gives up silently on an error, since a signal handler has
// nobody to report it to.
void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void on_winch(int) {
  // The interrupted code may be about to look at errno, so the handler leaves it as it was.
  int saved = errno;
  char b = 1;
  // The pipe does not block. When it is full the byte is lost, but the bytes already in it wake
  // the reader just as well.
  [[maybe_unused]] ssize_t r = ::write(g_tty.wake_write, &b, 1);
  errno = saved;
}

void on_term(int sig) {
  emergency_restore();
  // The handler before ours decides what SIGTERM does; the signal is
  // blocked until this handler returns and then delivered to it.
  sigaction(sig, &g_tty.old_term, nullptr);
  raise(sig);
}

Result<ReadResult, std::string> tty_read(void*, char* buf, std::size_t cap, int timeout_ms) {
  pollfd fds[2] = {{g_tty.fd.load(), POLLIN, 0}, {g_tty.wake_read, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;  // SIGWINCH: its byte is in the pipe now
      return unexpected(os_error("poll"));
    }
    if (n == 0) return ReadResult{};
    // A resize goes before input; keys that came at the same time stay in the terminal's queue for
    // the next call.
    if (fds[1].revents & POLLIN) {
      char drain[64];
      // The read end is non-blocking, so the loop ends once the pipe is empty. Several SIGWINCH in
      // a row thus become one resize.
      while (::read(g_tty.wake_read, drain, sizeof drain) > 0) {
      }
      return ReadResult{0, true};
    }
    // A hang-up or error is read as well: the read then returns 0 or fails, and the caller gets an
    // error instead of poll reporting the same state forever.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::read(fds[0].fd, buf, cap);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r < 0) return unexpected(os_error("read"));
      if (r == 0) return unexpected(std::string("the terminal was closed"));
      return ReadResult{static_cast<std::size_t>(r), false};
    }
  }
}

Result<void, std::string> tty_write(void*, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    ssize_t w = ::write(g_tty.fd.load(), p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return unexpected(os_error("write"));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

Result<Size, std::string> tty_size(void*) {
  winsize ws{};
  if (ioctl(g_tty.fd.load(), TIOCGWINSZ, &ws) < 0) return unexpected(os_error("terminal size"));
  return Size{ws.ws_col, ws.ws_row};
}

}  // namespace

void emergency_restore() {
  int fd = g_tty.fd.load();
  if (fd < 0) return;
  write_all(fd, kRestoreText, sizeof kRestoreText - 1);
  tcsetattr(fd, TCSAFLUSH, &g_tty.saved);
}

bool set_tty_mode(TtyMode mode) {
  const int fd = g_tty.fd.load();
  if (fd < 0) return false;
  // Changes are made on a copy, so the saved and raw modes in g_tty stay as open() stored them.
  struct termios t = mode == TtyMode::Cooked ? g_tty.saved : g_tty.raw;
  if (mode == TtyMode::Signals) {
    t.c_lflag |= ISIG;
    // ISIG turns on the quit and suspend characters together with Ctrl-C, so these are disabled
    // one by one.
    t.c_cc[VQUIT] = _POSIX_VDISABLE;
    t.c_cc[VSUSP] = _POSIX_VDISABLE;
#ifdef VDSUSP
    t.c_cc[VDSUSP] = _POSIX_VDISABLE;
#endif
  }
  // TCSANOW keeps input that was typed but not read yet, unlike the TCSAFLUSH used on opening and
  // closing.
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

Result<std::unique_ptr<Tty>, std::string> Tty::open() {
  if (g_tty.fd.load() >= 0) return unexpected(std::string("the terminal is already in use"));
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return unexpected(os_error("/dev/tty"));
  struct termios saved {};
  if (tcgetattr(fd, &saved) < 0) {
    auto err = os_error("tcgetattr");
    ::close(fd);
    return unexpected(err);
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) < 0) {
    auto err = os_error("pipe");
    ::close(fd);
    return unexpected(err);
  }
  g_tty.saved = saved;
  g_tty.wake_read = pipe_fds[0];
  g_tty.wake_write = pipe_fds[1];

  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_winch;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &sa, &g_tty.old_winch);
  sa.sa_handler = on_term;
  sa.sa_flags = 0;
  // Stored before the SIGTERM handler is installed: emergency_restore does nothing while the
  // descriptor is -1.
  g_tty.fd.store(fd);
  sigaction(SIGTERM, &sa, &g_tty.old_term);

  struct termios raw = saved;
  cfmakeraw(&raw);
  // A read returns as soon as one byte is there, with no timer of its own; poll does the timing.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  g_tty.raw = raw;
  // From here on close() can undo all the steps above, so a failure to enter raw mode goes through
  // it.
  std::unique_ptr<Tty> tty(new Tty());
  tty->fd_ = fd;
  tty->open_ = true;
  if (tcsetattr(fd, TCSAFLUSH, &raw) < 0) {
    auto err = os_error("tcsetattr");
    (void)tty->close();
    return unexpected(err);
  }
  return tty;
}

Result<void, std::string> Tty::close() {
  if (!open_) return {};
  // Cleared first, so that a second call, such as the destructor's after an explicit close(), does
  // nothing.
  open_ = false;
  sigaction(SIGTERM, &g_tty.old_term, nullptr);
  sigaction(SIGWINCH, &g_tty.old_winch, nullptr);
  write_all(fd_, kRestoreText, sizeof kRestoreText - 1);
  Result<void, std::string> result;
  // A failure here is kept for the return value, and the descriptors are still closed.
  if (tcsetattr(fd_, TCSAFLUSH, &g_tty.saved) < 0) result = unexpected(os_error("tcsetattr"));
  g_tty.fd.store(-1);
  ::close(g_tty.wake_read);
  ::close(g_tty.wake_write);
  g_tty.wake_read = g_tty.wake_write = -1;
  ::close(fd_);
  fd_ = -1;
  return result;
}

Tty::~Tty() { (void)close(); }

// The three functions work on g_tty and ignore the self pointer.
TermOps Tty::ops() { return TermOps{this, tty_read, tty_write, tty_size}; }

}  // namespace brisel::repl::term
