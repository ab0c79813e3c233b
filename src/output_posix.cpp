// Standard output and interrupts on POSIX: write(2), which a signal handler
// may call, and handlers for SIGINT, SIGTERM and SIGHUP that write out the
// completed lines before the process ends by the signal.

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "output_journal.h"
#include "progress.h"

namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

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

class DescriptorSink final : public OutputSink {
 public:
  explicit DescriptorSink(int fd) : fd_(fd), terminal_(isatty(fd) == 1) {}

  bool write(const char* bytes, std::size_t size) override {
    return writeAll(fd_, bytes, size);
  }

  bool interactive() const override { return terminal_; }

 private:
  int fd_;
  bool terminal_;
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

OutputJournal* interruptedJournal = nullptr;

void onInterrupt(int signal) { interruptedJournal->interrupt(signal); }

}  // namespace

OutputSink& standardOutput() {
  static DescriptorSink sink(STDOUT_FILENO);
  return sink;
}

StatusTerminal* statusTerminal() {
  static ErrorTerminal terminal;
  return isatty(STDERR_FILENO) == 1 ? &terminal : nullptr;
}

void installInterruptHandlers(OutputJournal& journal) {
  interruptedJournal = &journal;
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  for (int signal : kInterrupts) sigaddset(&action.sa_mask, signal);
  action.sa_flags = SA_RESTART;
  // A signal the caller chose to ignore (nohup) stays ignored.
  for (int signal : kInterrupts) {
    struct sigaction old {};
    sigaction(signal, nullptr, &old);
    if (old.sa_handler != SIG_IGN) sigaction(signal, &action, nullptr);
  }
}

void blockInterruptsInThisThread() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kInterrupts) sigaddset(&set, signal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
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
