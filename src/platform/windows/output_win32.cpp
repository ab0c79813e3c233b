// Standard output on Windows. A console gets UTF-16 through WriteConsoleW,
// so that names outside the console's code page show as they are; output
// that is redirected stays bytes in the ANSI code page, with CR LF line
// ends. Ctrl+C ends the process in the platform's default way, but during
// a restore, which stops between two entries (interrupts.h).

#include <windows.h>

#include <cerrno>

#include "base/growable.h"
#include "base/interrupts.h"
#include "output/output_journal.h"
#include "output/progress.h"

namespace {

// Converts from the ANSI code page into `wide`, kept between calls.
bool writeConsoleText(HANDLE console, Growable<wchar_t>& wide, const char* bytes,
                      std::size_t size) {
  int count = MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(size), nullptr, 0);
  wide.truncate(0);
  wchar_t* text = wide.extend(static_cast<std::size_t>(count));
  if (!text) return false;
  MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(size), text, count);
  DWORD written;
  return WriteConsoleW(console, text, static_cast<DWORD>(count), &written, nullptr) != 0;
}

class StandardSink final : public OutputSink {
 public:
  explicit StandardSink(DWORD which) : handle_(GetStdHandle(which)) {
    DWORD mode;
    console_ = GetConsoleMode(handle_, &mode) != 0;
  }

  long write(const char* bytes, std::size_t size) override {
    bool done = console_ ? writeConsoleText(handle_, wide_, bytes, size)
                         : writeFile(bytes, size);
    return done ? static_cast<long>(size) : -1;
  }

  // No handler stops a write here: Ctrl+C ends the process outright.
  bool waitWritable(int, const volatile std::sig_atomic_t*) override { return true; }

  std::size_t atomicSize() const override { return 0; }

  bool interactive() const override { return console_; }

  // A process has one console: standard output shows where standard error
  // does when both are it.
  bool onStatusTerminal() const override {
    DWORD mode;
    return console_ && GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
  }

 private:
  bool writeFile(const char* bytes, std::size_t size) {
    char chunk[4096];
    std::size_t used = 0;
    for (std::size_t i = 0; i < size; i++) {
      if (bytes[i] == '\n') chunk[used++] = '\r';
      chunk[used++] = bytes[i];
      if (used >= sizeof chunk - 1 && !flushChunk(chunk, used)) return false;
    }
    return flushChunk(chunk, used);
  }

  bool flushChunk(const char* chunk, std::size_t& used) {
    for (std::size_t done = 0; done < used;) {
      DWORD written;
      if (!WriteFile(handle_, chunk + done, static_cast<DWORD>(used - done),
                     &written, nullptr) ||
          written == 0) {
        return false;
      }
      done += written;
    }
    used = 0;
    return true;
  }

  HANDLE handle_;
  bool console_;
  Growable<wchar_t> wide_;
};

class ConsoleErrorTerminal final : public StatusTerminal {
 public:
  explicit ConsoleErrorTerminal(HANDLE handle) : handle_(handle) {}

  int width() override {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(handle_, &info)) {
      return info.srWindow.Right - info.srWindow.Left + 1;
    }
    return 80;
  }

  void write(const char* bytes, std::size_t size) override {
    writeConsoleText(handle_, wide_, bytes, size);
  }

 private:
  HANDLE handle_;
  Growable<wchar_t> wide_;
};

}  // namespace

StatusTerminal* statusTerminal() {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode;
  if (!GetConsoleMode(handle, &mode)) return nullptr;
  static ConsoleErrorTerminal terminal(handle);
  return &terminal;
}

// The Windows program reads no --output (its standard output is the
// user's console or file, with no launcher between).
OutputSink* fileOutput(const char*, int& error) {
  error = ENOSYS;
  return nullptr;
}

OutputSink& standardOutput() {
  static StandardSink sink(STD_OUTPUT_HANDLE);
  return sink;
}

OutputSink& standardError() {
  static StandardSink sink(STD_ERROR_HANDLE);
  return sink;
}

namespace {

// Runs on a thread of its own, which the system starts for the event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  int signal = event == CTRL_C_EVENT ? SIGINT : event == CTRL_BREAK_EVENT ? SIGBREAK : SIGTERM;
  interruptFromConsole(signal);
  return FALSE;
}

}  // namespace

void installInterruptHandlers() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

void blockInterruptsInThisThread() { leaveInterruptsToTheMainThread(); }

void endBySignal(int signal) { ExitProcess(128 + static_cast<UINT>(signal)); }
