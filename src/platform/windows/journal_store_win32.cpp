// The journal store on Windows: %LOCALAPPDATA%\dustr, in the user's own
// profile. The directory is held open without sharing its deletion, so
// that no one renames it or puts something else in its place while the
// store works; a reparse point (a link or a junction) in its place, or in
// a journal's, is refused, and no file is reached through one.

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <cstring>

#include "base/messages.h"
#include "journal/journal_store.h"

namespace {

// Converts to the ANSI code page in two calls: the first asks for the byte count, the second fills
// a string of that size. A failed or empty conversion yields an empty string.
std::string narrow(const std::wstring& wide) {
  int count = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                                  nullptr, 0, nullptr, nullptr);
  std::string text(count > 0 ? static_cast<std::size_t>(count) : 0, '\0');
  if (count > 0) {
    WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), text.data(),
                        count, nullptr, nullptr);
  }
  return text;
}

// The reverse of narrow, made by the same two-call pattern. An empty result comes from empty input
// or from a failure.
std::wstring widen(const std::string& text) {
  int count = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                  nullptr, 0);
  std::wstring wide(count > 0 ? static_cast<std::size_t>(count) : 0, L'\0');
  if (count > 0) {
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        count);
  }
  return wide;
}

// Returns true when the handle's information can't be read, as well as for a reparse point or a
// directory. A failed query thus counts as a refusal, so openFile never hands out a handle it
// could not check.
bool isLinkOrDirectory(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  return !GetFileInformationByHandle(file, &info) ||
         (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
}

// Holds the store directory open in dir_, its wide path in path_ for building journal paths, and a
// narrow copy in where_ for messages. open sets all three. list, create, read, append and remove
// build their paths from path_.
class Win32JournalStore final : public JournalStore {
 public:
  // dir_ stays open for the store's whole life to keep the directory from being deleted or
  // renamed; this is the only place it is released.
  ~Win32JournalStore() override {
    if (dir_ != INVALID_HANDLE_VALUE) CloseHandle(dir_);
  }

  Opening open(bool make, std::string& why) override {
    // Once dir_ is held, later calls return opened at once without reading the environment again.
    // With make false, a directory that does not exist gives missing rather than refused.
    if (dir_ != INVALID_HANDLE_VALUE) return Opening::opened;
    const wchar_t* base = _wgetenv(L"LOCALAPPDATA");
    if (!base || !*base) {
      why = text::kJournalNoLocalAppData;
      return Opening::refused;
    }
    path_ = base;
    if (path_.back() != L'\\' && path_.back() != L'/') path_ += L'\\';
    path_ += L"dustr";
    where_ = narrow(path_);
    // ERROR_ALREADY_EXISTS counts as success, so a directory left by an earlier run is reused.
    // Whatever stands at the path is only checked after it is opened, below.
    if (make && !CreateDirectoryW(path_.c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
      why = where_ + ": " + explain(static_cast<int>(GetLastError()));
      return Opening::refused;
    }
    // FILE_SHARE_DELETE is left out, so nobody can delete or rename the directory while it is
    // held. FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory.
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction as itself, so the attribute check
    // below sees it.
    dir_ = CreateFileW(path_.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (dir_ == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        return Opening::missing;
      }
      why = where_ + ": " + explain(static_cast<int>(error));
      return Opening::refused;
    }
    BY_HANDLE_FILE_INFORMATION info;
    // Refuses a reparse point, a non-directory, or an entry whose attributes can't be read. The
    // handle is closed and dir_ reset, so a later open starts over.
    if (!GetFileInformationByHandle(dir_, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      char said[1024];
      // kJournalLink is a format taking the path and one more string, which is left empty here.
      std::snprintf(said, sizeof said, text::kJournalLink, where_.c_str(), "");
      why = said;
      CloseHandle(dir_);
      dir_ = INVALID_HANDLE_VALUE;
      return Opening::refused;
    }
    return Opening::opened;
  }

  const std::string& where() const override { return where_; }

  // Finds run-*.jsonl by the system's wildcard match, then keeps only names that isJournalName
  // accepts and that are neither directories nor reparse points. When nothing matches, the result
  // is success with out unchanged, though error is still set to ERROR_FILE_NOT_FOUND. Any other
  // failure to start the search returns false.
  bool list(std::vector<JournalFile>& out, int& error) override {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW((path_ + L"\\run-*.jsonl").c_str(), FindExInfoBasic,
                                     &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
      error = static_cast<int>(GetLastError());
      return error == ERROR_FILE_NOT_FOUND;
    }
    do {
      std::string name = narrow(found.cFileName);
      if (!isJournalName(name.c_str()) ||
          (found.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        continue;
      }
      // The size comes from two 32-bit halves: high 1 and low 5 give 4294967301 bytes.
      std::uint64_t bytes = (std::uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow;
      out.push_back(JournalFile{name, bytes});
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return true;
  }

  bool create(const char* time, std::string& name, std::intptr_t& handle,
              std::string& why) override {
    // The name is built from the time and this process's id, so two processes starting in the same
    // instant still get different names.
    name = journalName(time, GetCurrentProcessId());
    return createNamed(name, handle, why);
  }

  // Held open without sharing its deletion while the run writes: a run
  // that prunes can't remove it.
  bool createNamed(const std::string& name, std::intptr_t& handle, std::string& why) override {
    if (!isJournalName(name.c_str())) {
      why = where_ + ": " + explain(ERROR_INVALID_NAME);
      return false;
    }
    // CREATE_NEW fails rather than overwrite a journal of the same name. Sharing only reading
    // keeps other writers and deleters out while the handle lives, and the handle is the caller's
    // to close.
    HANDLE file = CreateFileW(pathOf(name.c_str()).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      why = where_ + ": " + explain(static_cast<int>(GetLastError()));
      return false;
    }
    handle = reinterpret_cast<std::intptr_t>(file);
    return true;
  }

  // Returns the system's message for a Win32 error, with its trailing newlines, spaces and full
  // stops stripped and the code in front: error 5 gives "[5] Access is denied". A code with no
  // message gives just "[n]".
  std::string explain(int error) const override {
    char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(error), 0, text, sizeof text,
                                  nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == ' ' || text[length - 1] == '.')) {
      length--;
    }
    char code[32];
    std::snprintf(code, sizeof code, length ? "[%d] " : "[%d]", error);
    std::string said = code;
    said.append(text, length);
    return said;
  }

  std::FILE* read(const char* name, int& error) override {
    HANDLE file = openFile(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, error);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    // The handle becomes a CRT descriptor and then a stream. Once _open_osfhandle succeeds, the
    // descriptor owns the handle, so on an _fdopen failure _close releases it. CloseHandle is used
    // only when no descriptor was made.
    int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_RDONLY | _O_BINARY);
    std::FILE* stream = fd >= 0 ? _fdopen(fd, "rb") : nullptr;
    if (!stream) {
      // Both conversion failures are reported as ERROR_NOT_ENOUGH_MEMORY, whatever the CRT's own
      // reason.
      error = ERROR_NOT_ENOUGH_MEMORY;
      if (fd >= 0) {
        _close(fd);
      } else {
        CloseHandle(file);
      }
    }
    return stream;
  }

  int append(const char* name, std::intptr_t& handle) override {
    int error = 0;
    // Returns 0 with the handle set on success, else the Win32 error with handle untouched. The
    // handle is the caller's to close.
    HANDLE file = openFile(name, GENERIC_WRITE, FILE_SHARE_READ, error);
    if (file == INVALID_HANDLE_VALUE) return error;
    handle = reinterpret_cast<std::intptr_t>(file);
    return 0;
  }

  // Opened for deletion sharing nothing: a journal a run still holds open
  // is refused (a sharing violation) and stays.
  int remove(const char* name) override {
    int error = 0;
    HANDLE file = openFile(name, DELETE, 0, error);
    if (file == INVALID_HANDLE_VALUE) return error;
    // Marks the file for deletion, which happens when this handle closes. The open shared nothing,
    // so no other handle to the file can exist at that moment.
    FILE_DISPOSITION_INFO disposition = {TRUE};
    if (!SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                    sizeof disposition)) {
      error = static_cast<int>(GetLastError());
    }
    CloseHandle(file);
    return error;
  }

 private:
  std::wstring pathOf(const char* name) const { return path_ + L"\\" + widen(name); }

  // A journal by its name, if it is a file and no reparse point.
  HANDLE openFile(const char* name, DWORD access, DWORD share, int& error) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link as itself, so isLinkOrDirectory can refuse it
    // instead of the link being followed. FILE_READ_ATTRIBUTES is added so that check can read the
    // attributes whatever access the caller asked for.
    HANDLE file = CreateFileW(pathOf(name).c_str(), access | FILE_READ_ATTRIBUTES, share,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      error = static_cast<int>(GetLastError());
      return file;
    }
    if (isLinkOrDirectory(file)) {
      CloseHandle(file);
      // Every refused entry reports ERROR_CANT_ACCESS_FILE, whatever kind it turned out to be.
      error = ERROR_CANT_ACCESS_FILE;
      return INVALID_HANDLE_VALUE;
    }
    return file;
  }

  HANDLE dir_ = INVALID_HANDLE_VALUE;
  std::wstring path_;
  std::string where_;
};

}  // namespace

// There is one store per process, built on first use; its directory handle stays open until static
// destruction.
JournalStore& platformJournalStore() {
  static Win32JournalStore store;
  return store;
}
