// Standard output and interrupts on POSIX: write(2), which a signal handler
// may call, and handlers for every signal that would end the process and
// can be caught, which write out the completed lines before the process
// ends by the signal.

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include "base/interrupts.h"
#include "output/output_journal.h"
#include "output/progress.h"

namespace {

// The signals whose default action ends the process, but for the faults
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT), which a
// handler can't return from safely. The real-time signals are added below.
constexpr int kInterrupts[] = {SIGHUP,  SIGINT,  SIGQUIT,  SIGTERM, SIGPIPE,
                               SIGUSR1, SIGUSR2, SIGALRM,  SIGVTALRM, SIGPROF,
                               SIGXCPU, SIGXFSZ, SIGPOLL,  SIGPWR,  SIGSTKFLT};

const sigset_t& interrupts() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    for (int signal : kInterrupts) sigaddset(&s, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; signal++) sigaddset(&s, signal);
    return s;
  }();
  return set;
}

long long nowMilliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Safe in a signal handler: write(2) and nothing else.
bool writeAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t done = ::write(fd, bytes, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    bytes += done;
    size -= static_cast<std::size_t>(done);
  }
  return true;
}

// Whether `fd` is the terminal standard error is: the same device.
bool onErrorTerminal(int fd) {
  struct stat st, error;
  return isatty(fd) == 1 && isatty(STDERR_FILENO) == 1 && fstat(fd, &st) == 0 &&
         fstat(STDERR_FILENO, &error) == 0 && st.st_rdev == error.st_rdev;
}

// A pipe, a socket or a terminal can block a write for as long as nobody
// reads; a file can't.
bool mayBlock(int fd) {
  struct stat st;
  return fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ||
         S_ISCHR(st.st_mode);
}

class DescriptorSink final : public OutputSink {
 public:
  explicit DescriptorSink(int fd)
      : fd_(fd), terminal_(isatty(fd) == 1), onStatusTerminal_(onErrorTerminal(fd)),
        mayBlock_(mayBlock(fd)) {}

  long write(const char* bytes, std::size_t size) override {
    for (;;) {
      ssize_t done = ::write(fd_, bytes, size);
      if (done < 0 && errno == EINTR) continue;
      return done <= 0 ? -1 : static_cast<long>(done);
    }
  }

  // The interrupts are blocked but while ppoll waits, so that one that
  // comes just before the wait still ends it.
  bool waitWritable(int milliseconds, const volatile std::sig_atomic_t* stop) override {
    struct pollfd out {fd_, POLLOUT, 0};
    if (!mayBlock_ || poll(&out, 1, 0) != 0) return true;
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &interrupts(), &old);
    long long deadline = nowMilliseconds() + milliseconds;
    bool ready = false;
    for (;;) {
      if (stop && *stop) break;
      struct timespec left {};
      if (milliseconds >= 0) {
        long long remaining = deadline - nowMilliseconds();
        if (remaining <= 0) break;
        left.tv_sec = remaining / 1000;
        left.tv_nsec = (remaining % 1000) * 1000000;
      }
      int got = ppoll(&out, 1, milliseconds >= 0 ? &left : nullptr, &old);
      if (got == 0) break;
      if (got > 0 || errno != EINTR) {  // an error is for the write to tell
        ready = true;
        break;
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ready;
  }

  std::size_t atomicSize() const override { return mayBlock_ ? PIPE_BUF : 0; }

  bool interactive() const override { return terminal_; }

  bool onStatusTerminal() const override { return onStatusTerminal_; }

 private:
  int fd_;
  bool terminal_;
  bool onStatusTerminal_;
  bool mayBlock_;
};

class ErrorTerminal final : public StatusTerminal {
 public:
  int width() override {
    struct winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
      return size.ws_col;
    }
    return 80;
  }

  void write(const char* bytes, std::size_t size) override {
    writeAll(STDERR_FILENO, bytes, size);
  }
};

void onInterrupt(int signal) { interruptRun(signal); }

std::optional<DescriptorSink> namedOutput;

}  // namespace

OutputSink* fileOutput(const char* path, int& error) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  return &namedOutput.emplace(fd);
}

OutputSink& standardOutput() {
  static DescriptorSink sink(STDOUT_FILENO);
  return sink;
}

OutputSink& standardError() {
  static DescriptorSink sink(STDERR_FILENO);
  return sink;
}

StatusTerminal* statusTerminal() {
  static ErrorTerminal terminal;
  return isatty(STDERR_FILENO) == 1 ? &terminal : nullptr;
}

void installInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  action.sa_mask = interrupts();
  action.sa_flags = SA_RESTART;
  // A signal the caller chose to ignore (nohup) stays ignored.
  for (int signal = 1; signal < NSIG; signal++) {
    if (sigismember(&interrupts(), signal) != 1) continue;
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) != 0) continue;
    if (old.sa_handler != SIG_IGN) sigaction(signal, &action, nullptr);
  }
}

void blockInterruptsInThisThread() {
  pthread_sigmask(SIG_BLOCK, &interrupts(), nullptr);
  leaveInterruptsToTheMainThread();
}

void endBySignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  _exit(128 + signal);
}
