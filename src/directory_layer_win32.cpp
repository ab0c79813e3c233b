// The directory layer on Windows: native handles. The top is opened by its
// path; every directory below it is opened relative to its parent's handle
// by its one-component name (NtCreateFile with a root directory), listed by
// handle (NtQueryDirectoryFile) and removed by handle (a delete
// disposition). No path text reaches the system below the top, so depth and
// path length are bounded by memory, not by MAX_PATH.
//
// Names are UTF-16 here and in the ANSI code page outside (UTF-8 where the
// manifest takes effect). Codes are Win32 codes.

#include <windows.h>
#include <winternl.h>

#include <cctype>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <new>

#include "directory_layer.h"
#include "found_entry.h"
#include "path_rules.h"

// The arguments reach the program as typed: "*" and "?" are not expanded
// against the names in the current directory.
extern "C" {
int _dowildcard = 0;

NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PVOID apcRoutine,
                                    PVOID apcContext, PIO_STATUS_BLOCK status,
                                    PVOID buffer, ULONG length,
                                    FILE_INFORMATION_CLASS informationClass,
                                    BOOLEAN returnSingleEntry,
                                    PUNICODE_STRING fileName, BOOLEAN restartScan);
NTSTATUS NTAPI NtClose(HANDLE handle);
}

namespace {

constexpr NTSTATUS kNoMoreFiles = static_cast<NTSTATUS>(0x80000006);
constexpr NTSTATUS kNoSuchFile = static_cast<NTSTATUS>(0xC000000F);
constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kIsADirectory = static_cast<NTSTATUS>(0xC00000BA);
constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022);

constexpr ACCESS_MASK kListAccess =
    FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ACCESS_MASK kDeleteAccess = DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ULONG kDirectoryOptions = FILE_DIRECTORY_FILE |
                                    FILE_SYNCHRONOUS_IO_NONALERT |
                                    FILE_OPEN_FOR_BACKUP_INTENT |
                                    FILE_OPEN_REPARSE_POINT;
constexpr ULONG kFileOptions = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT |
                               FILE_OPEN_FOR_BACKUP_INTENT | FILE_OPEN_REPARSE_POINT;
// Attributes of what is not a plain file: such an entry is never junk.
constexpr ULONG kNotPlain =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
// From 1601 to 1970, in the 100 ns units of Windows file times.
constexpr std::int64_t kUnixEpoch = 116444736000000000LL;
constexpr SECURITY_INFORMATION kOwnerAndGroup =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;

std::int64_t nanosecondsOf(const LARGE_INTEGER& time) {
  return (time.QuadPart - kUnixEpoch) * 100;
}

LARGE_INTEGER fileTimeOf(std::int64_t nanoseconds) {
  LARGE_INTEGER time;
  time.QuadPart = nanoseconds / 100 + kUnixEpoch;
  return time;
}

// An open directory, with what its listing said of each subdirectory: the
// file id it had then, to tell whether the name still leads to it when it
// is opened or removed.
struct OpenDirectory {
  HANDLE handle;
  std::uint64_t volume;
  Growable<char> names;  // NUL-terminated, in listing order
  Growable<std::uint64_t> ids;
  std::size_t nextName = 0;  // where the next lookup starts, as names go in order
  std::size_t nextIndex = 0;

  // The id the listing gave for `name`.
  bool find(const char* name, std::uint64_t& id) {
    for (int pass = 0; pass < 2; pass++) {
      std::size_t at = pass ? 0 : nextName, index = pass ? 0 : nextIndex;
      for (; at < names.size(); index++) {
        const char* here = names.data() + at;
        at += std::strlen(here) + 1;
        if (std::strcmp(here, name) == 0) {
          nextName = at;
          nextIndex = index + 1;
          id = ids[index];
          return true;
        }
      }
    }
    return false;
  }
};

OpenDirectory* opened(DirHandle handle) {
  return reinterpret_cast<OpenDirectory*>(handle);
}

// `text` in UTF-16, NUL-terminated, in `wide`.
bool toWide(const char* text, std::size_t length, Growable<wchar_t>& wide) {
  wide.truncate(0);
  int count = length == 0 ? 0
                          : MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length),
                                                nullptr, 0);
  wchar_t* out = wide.extend(static_cast<std::size_t>(count));
  if (!out) return false;
  if (count > 0) {
    MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), out, count);
  }
  return true;
}

// Appends `wide` in the ANSI code page, NUL-terminated, to `out`.
bool appendAnsi(const wchar_t* wide, std::size_t length, Growable<char>& out) {
  int count = WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(length),
                                  nullptr, 0, nullptr, nullptr);
  char* text = out.extend(static_cast<std::size_t>(count) + 1);
  if (!text) return false;
  WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(length), text, count,
                      nullptr, nullptr);
  return true;
}

// Whether a listing's entry is a directory of the tree: not a link, junction
// or mount point, told by the reparse tag the listing gives in EaSize.
bool listsSubdirectory(const FILE_ID_BOTH_DIR_INFORMATION& entry) {
  unsigned long tag =
      (entry.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? entry.EaSize : 0;
  return classifyFoundEntry(entry.FileAttributes, tag) == FoundEntry::subdirectory;
}

UNICODE_STRING countedString(Growable<wchar_t>& wide) {
  UNICODE_STRING text;
  text.Buffer = wide.data();
  text.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  return text;
}

bool fileIdOf(HANDLE handle, std::uint64_t& id) {
  IO_STATUS_BLOCK io;
  FILE_INTERNAL_INFORMATION internal;
  if (!NT_SUCCESS(NtQueryInformationFile(handle, &io, &internal, sizeof internal,
                                         FileInternalInformation))) {
    return false;
  }
  id = static_cast<std::uint64_t>(internal.IndexNumber.QuadPart);
  return true;
}

Result failed(DWORD code) {
  int error = static_cast<int>(code);
  return Result{code == ERROR_TOO_MANY_OPEN_FILES || code == ERROR_NO_SYSTEM_RESOURCES
                    ? Outcome::outOfHandles
                    : Outcome::failed,
                error};
}

Result failedStatus(NTSTATUS status) { return failed(RtlNtStatusToDosError(status)); }

constexpr Result kOutsideTree{Outcome::outsideTree, ERROR_DIRECTORY};

class Win32DirectoryLayer final : public DirectoryLayer {
 public:
  Opened openTop(const char* path) override {
    HANDLE handle;
    Result result = openPath(path, kListAccess, handle);
    if (!result.ok()) {
      // As a directory search reports it: the directory's path is not found.
      if (result.error == ERROR_FILE_NOT_FOUND) result.error = ERROR_PATH_NOT_FOUND;
      return Opened{kNoHandle, result};
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) {
      result = failed(GetLastError());
      CloseHandle(handle);
      return Opened{kNoHandle, result};
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      CloseHandle(handle);
      return Opened{kNoHandle, failed(ERROR_DIRECTORY)};
    }
    return adopt(handle, info.dwVolumeSerialNumber);
  }

  bool isSystemRoot(const DirectoryId& id) override {
    if (!rootKnown_) {
      wchar_t windows[MAX_PATH];
      UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH);
      if (length < 3 || length >= MAX_PATH) return false;
      windows[3] = L'\0';  // "C:\"
      HANDLE root = CreateFileW(windows, FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (root == INVALID_HANDLE_VALUE) return false;
      bool known = identifyHandle(root, root_);
      CloseHandle(root);
      if (!known) return false;
      rootKnown_ = true;
    }
    return id == root_;
  }

  // The handle itself is checked after opening: a directory that became a
  // link, a junction or another directory since the listing stands, like a
  // link, and nothing is said of it.
  Opened openChild(DirHandle parent, const char* name) override {
    OpenDirectory* dir = opened(parent);
    std::uint64_t listed;
    if (!dir->find(name, listed)) return Opened{kNoHandle, kOutsideTree};
    HANDLE handle;
    NTSTATUS status = openRelative(dir->handle, name, kListAccess, handle);
    if (status == kNotADirectory) return Opened{kNoHandle, kOutsideTree};
    if (!NT_SUCCESS(status)) return Opened{kNoHandle, failedStatus(status)};
    std::uint64_t id;
    if (!isDirectoryOfTheTree(handle, id) || id != listed) {
      NtClose(handle);
      return Opened{kNoHandle, kOutsideTree};
    }
    return adopt(handle, dir->volume);
  }

  // Ancestors stay open (openBudget), so the sweep never asks for this.
  Opened openParent(DirHandle) override {
    return Opened{kNoHandle, failed(ERROR_NOT_SUPPORTED)};
  }

  bool identify(DirHandle dir, DirectoryId& id) override {
    return identifyHandle(opened(dir)->handle, id);
  }

  Result list(DirHandle handle, Listing& listing) override {
    OpenDirectory* dir = opened(handle);
    for (;;) {
      IO_STATUS_BLOCK io;
      NTSTATUS status = NtQueryDirectoryFile(
          dir->handle, nullptr, nullptr, nullptr, &io, buffer_, sizeof buffer_,
          FileIdBothDirectoryInformation, FALSE, nullptr, FALSE);
      if (status == kNoMoreFiles || status == kNoSuchFile) return Result{};
      if (!NT_SUCCESS(status)) return failedStatus(status);
      for (ULONG at = 0;;) {
        auto* entry = reinterpret_cast<FILE_ID_BOTH_DIR_INFORMATION*>(buffer_ + at);
        if (!take(*entry, *dir, listing)) {
          return Result{Outcome::noMemory, ERROR_NOT_ENOUGH_MEMORY};
        }
        if (entry->NextEntryOffset == 0) break;
        at += entry->NextEntryOffset;
      }
    }
  }

  void close(DirHandle handle) override {
    OpenDirectory* dir = opened(handle);
    NtClose(dir->handle);
    delete dir;
  }

  Result removeTop(const char* path, const DirectoryId* swept, bool dryRun,
                   Changed* parentBefore) override {
    std::size_t end = std::strlen(path);
    while (end > 0 && isSeparator(path[end - 1])) end--;
    std::size_t start = end;
    while (start > 0 && !isSeparator(path[start - 1]) && path[start - 1] != ':') start--;
    if (start == end) return failed(ERROR_ACCESS_DENIED);  // a drive's root
    Growable<char> parent;
    Growable<char> name;
    bool ok = start == 0 ? parent.append(".", 1) : parent.append(path, start);
    if (!ok || !name.append(path + start, end - start)) {
      return failed(ERROR_NOT_ENOUGH_MEMORY);
    }
    HANDLE handle;
    Result result = openPath(parent.data(), kListAccess, handle);
    if (!result.ok()) return result;
    if (parentBefore) changeOf(handle, *parentBefore);
    result = listedAsSubdirectory(handle, name.data());
    if (result.ok()) {
      result = removeEntry(handle, name.data(), swept ? &swept->inode : nullptr, dryRun);
    }
    CloseHandle(handle);
    return result;
  }

  Result removeChild(DirHandle parent, const char* name, bool dryRun) override {
    OpenDirectory* dir = opened(parent);
    std::uint64_t listed;
    if (!dir->find(name, listed)) return failed(ERROR_DIRECTORY);
    Result result = removeEntry(dir->handle, name, &listed, dryRun);
    return result.outcome == Outcome::moved ? failed(ERROR_DIRECTORY) : result;
  }

  // Only a small plain file is ever removed as junk: what is under the name
  // now is looked at through the handle that would delete it.
  Result removeFile(DirHandle dir, const char* name, bool dryRun) override {
    HANDLE handle;
    NTSTATUS status = openRelative(opened(dir)->handle, name,
                                   DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                   kFileOptions, handle);
    if (status == kNameNotFound || status == kIsADirectory) {
      return Result{Outcome::outsideTree, 0};
    }
    if (!NT_SUCCESS(status)) return failedStatus(status);
    IO_STATUS_BLOCK io;
    FILE_STANDARD_INFORMATION standard;
    FILE_ATTRIBUTE_TAG_INFORMATION tag;
    bool junk = NT_SUCCESS(NtQueryInformationFile(handle, &io, &standard, sizeof standard,
                                                  FileStandardInformation)) &&
                NT_SUCCESS(NtQueryInformationFile(handle, &io, &tag, sizeof tag,
                                                  FileAttributeTagInformation)) &&
                !(tag.FileAttributes & kNotPlain) &&
                standard.EndOfFile.QuadPart <= kMostJunkBytes;
    if (!junk) {
      NtClose(handle);
      return Result{Outcome::outsideTree, 0};
    }
    if (dryRun) {
      bool readOnly = onReadOnlyVolume(handle);
      NtClose(handle);
      return readOnly ? failed(ERROR_WRITE_PROTECT) : Result{};
    }
    FILE_DISPOSITION_INFORMATION disposition{TRUE};
    status = NtSetInformationFile(handle, &io, &disposition, sizeof disposition,
                                  FileDispositionInformation);
    NtClose(handle);
    return NT_SUCCESS(status) ? Result{} : failedStatus(status);
  }

  bool lastChange(DirHandle dir, Changed& changed) override {
    return changeOf(opened(dir)->handle, changed);
  }

  // Windows has no small per-process limit on handles.
  int openBudget(int) override { return 1 << 30; }

  bool isRemote(DirHandle handle) override {
    FILE_REMOTE_PROTOCOL_INFO protocol;
    return GetFileInformationByHandleEx(opened(handle)->handle, FileRemoteProtocolInfo,
                                        &protocol, sizeof protocol) != 0;
  }

  Result describe(DirHandle dir, const char* name, bool file, Metadata& out) override {
    out.clear();
    HANDLE parent = opened(dir)->handle;
    if (!name) return timesOf(parent, out);
    return describeAt(parent, name, file, nullptr, out);
  }

  Result describeTop(const char* path, const DirectoryId* swept, Metadata& out,
                     Metadata& parent, Growable<char>& absolute) override {
    Growable<char> above, name;
    if (!splitTop(path, above, name)) return failed(ERROR_ACCESS_DENIED);
    HANDLE handle;
    Result result = openPath(above.data(), kListAccess, handle);
    if (!result.ok()) return result;
    out.clear();
    parent.clear();
    result = listedAsSubdirectory(handle, name.data());
    if (result.ok()) {
      result = describeAt(handle, name.data(), false, swept ? &swept->inode : nullptr, out);
    }
    if (result.ok()) result = timesOf(handle, parent);
    if (result.ok()) {
      int error = finalPath(handle, absolute);
      if (!error && absolute.size() > 0 && absolute[absolute.size() - 1] != '\\' &&
          !absolute.push('\\')) {
        error = ERROR_NOT_ENOUGH_MEMORY;
      }
      if (!error && !absolute.append(name.data(), name.size())) error = ERROR_NOT_ENOUGH_MEMORY;
      if (error) result = failed(static_cast<DWORD>(error));
    }
    CloseHandle(handle);
    return result;
  }

  // "C:\dir" from "\\?\C:\dir"; a network path keeps its "\\?\UNC\".
  int absolutePath(DirHandle dir, Growable<char>& out) override {
    if (dir == kNoHandle) return ERROR_INVALID_HANDLE;
    return finalPath(opened(dir)->handle, out);
  }

  static int finalPath(HANDLE handle, Growable<char>& out) {
    DWORD length = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
    if (length == 0) return static_cast<int>(GetLastError());
    Growable<wchar_t> wide;
    if (!wide.extend(length)) return ERROR_NOT_ENOUGH_MEMORY;
    length = GetFinalPathNameByHandleW(handle, wide.data(), length, FILE_NAME_NORMALIZED);
    if (length == 0) return static_cast<int>(GetLastError());
    const wchar_t* text = wide.data();
    if (length >= 6 && std::wcsncmp(text, L"\\\\?\\", 4) == 0 && text[5] == L':') {
      text += 4;
      length -= 4;
    }
    out.truncate(0);
    if (!appendAnsi(text, length, out)) return ERROR_NOT_ENOUGH_MEMORY;
    out.truncate(out.size() - 1);  // appendAnsi's NUL
    return 0;
  }

  // A path absolutePath gave ("C:\a", "\\?\UNC\..."), taken as it stands.
  EntryKind kindOf(const char* path) override {
    Growable<char> full;
    bool drive = std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
    if ((drive && !full.append("\\\\?\\", 4)) || !full.append(path, std::strlen(path)) ||
        !toWide(full.data(), full.size(), wide_)) {
      return EntryKind::none;
    }
    DWORD attributes = GetFileAttributesW(wide_.data());
    if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::none;
    bool plainDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                          !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    return plainDirectory ? EntryKind::directory : EntryKind::other;
  }

  // "C:\" alone: the restore's paths are the log's, which absolutePath wrote.
  Opened openRoot(const char* path, std::size_t& rootLength) override {
    rootLength = 0;
    if (!std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' ||
        !isSeparator(path[2])) {
      return Opened{kNoHandle, failed(ERROR_INVALID_NAME)};
    }
    rootLength = 3;
    char root[4] = {path[0], ':', '\\', '\0'};
    HANDLE handle;
    Result result = openPath(root, kListAccess, handle);
    if (!result.ok()) return Opened{kNoHandle, result};
    return adopt(handle, 0);
  }

  // A step never goes through a link, junction or mount point: such an
  // entry is refused like a file.
  Opened openStep(DirHandle parent, const char* name) override {
    HANDLE handle;
    NTSTATUS status = openRelative(opened(parent)->handle, name,
                                   kListAccess | FILE_WRITE_ATTRIBUTES, handle);
    if (status == kAccessDenied) {
      status = openRelative(opened(parent)->handle, name, kListAccess, handle);
    }
    if (!NT_SUCCESS(status)) return Opened{kNoHandle, failedStatus(status)};
    std::uint64_t id;
    if (!isDirectoryOfTheTree(handle, id)) {
      NtClose(handle);
      return Opened{kNoHandle, failed(ERROR_CANT_ACCESS_FILE)};
    }
    return adopt(handle, 0);
  }

  Opened makeDirectory(DirHandle parent, const char* name) override {
    HANDLE handle;
    NTSTATUS status = create(opened(parent)->handle, name, kListAccess | kGiveAccess,
                             kDirectoryOptions, handle);
    if (!NT_SUCCESS(status)) return Opened{kNoHandle, failedStatus(status)};
    return adopt(handle, 0);
  }

  void give(DirHandle dir, const Metadata& from, Shortfall& shortfall) override {
    giveHandle(opened(dir)->handle, from, shortfall);
  }

  void giveTimes(DirHandle dir, const Metadata& from, Shortfall& shortfall) override {
    giveTimesHandle(opened(dir)->handle, from, shortfall);
  }

  Result makeFile(DirHandle dir, const char* name, const Metadata& from,
                  Shortfall& shortfall) override {
    HANDLE handle;
    NTSTATUS status = create(opened(dir)->handle, name,
                             FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | kGiveAccess,
                             FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, handle);
    if (!NT_SUCCESS(status)) return failedStatus(status);
    DWORD written = 0;
    if (from.content.size() > 0 &&
        (!WriteFile(handle, from.content.data(), static_cast<DWORD>(from.content.size()),
                    &written, nullptr) ||
         written != from.content.size())) {
      shortfall.lacks("content", nullptr, static_cast<int>(GetLastError()));
    }
    giveHandle(handle, from, shortfall);
    NtClose(handle);
    return Result{};
  }

 private:
  static bool isSeparator(char c) { return c == '\\' || c == '/'; }

  static constexpr ACCESS_MASK kGiveAccess =
      FILE_WRITE_ATTRIBUTES | WRITE_DAC | WRITE_OWNER | READ_CONTROL | SYNCHRONIZE;

  // "a\b" is "b" in "a"; "b" is "b" in "."; a drive's root has no parent.
  static bool splitTop(const char* path, Growable<char>& parent, Growable<char>& name) {
    std::size_t end = std::strlen(path);
    while (end > 0 && isSeparator(path[end - 1])) end--;
    std::size_t start = end;
    while (start > 0 && !isSeparator(path[start - 1]) && path[start - 1] != ':') start--;
    if (start == end) return false;
    return (start == 0 ? parent.append(".", 1) : parent.append(path, start)) &&
           name.append(path + start, end - start);
  }

  static Result timesOf(HANDLE handle, Metadata& out) {
    IO_STATUS_BLOCK io;
    FILE_BASIC_INFORMATION basic;
    NTSTATUS status =
        NtQueryInformationFile(handle, &io, &basic, sizeof basic, FileBasicInformation);
    if (!NT_SUCCESS(status)) return failedStatus(status);
    out.created = nanosecondsOf(basic.CreationTime);
    out.accessed = nanosecondsOf(basic.LastAccessTime);
    out.modified = nanosecondsOf(basic.LastWriteTime);
    out.changed = nanosecondsOf(basic.ChangeTime);
    out.attributes = basic.FileAttributes;
    out.has |= Metadata::kTimes | Metadata::kMoreTimes;
    return Result{};
  }

  // Entry `name` of `parent`, through one handle: its attributes, its four
  // times, its security descriptor (owner, group, DACL) and, of a file, its
  // content. With `expected`, only while it is still that directory.
  Result describeAt(HANDLE parent, const char* name, bool file,
                    const std::uint64_t* expected, Metadata& out) {
    HANDLE handle;
    ACCESS_MASK access =
        FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE | (file ? FILE_READ_DATA : 0);
    NTSTATUS status =
        openRelative(parent, name, access, file ? kFileOptions : kDirectoryOptions, handle);
    if (file && (status == kNameNotFound || status == kIsADirectory)) {
      return Result{Outcome::outsideTree, 0};
    }
    if (!NT_SUCCESS(status)) return failedStatus(status);
    Result result = describeHandle(handle, file, expected, out);
    NtClose(handle);
    return result;
  }

  static Result describeHandle(HANDLE handle, bool file, const std::uint64_t* expected,
                               Metadata& out) {
    std::uint64_t id;
    if (!file && !isDirectoryOfTheTree(handle, id)) return failed(ERROR_DIRECTORY);
    if (!file && expected && id != *expected) return Result{Outcome::moved, 0};
    Result result = timesOf(handle, out);
    if (!result.ok()) return result;
    if (file && (out.attributes & kNotPlain)) return Result{Outcome::outsideTree, 0};
    out.has |= Metadata::kAttributes;
    DWORD needed = 0;
    SECURITY_INFORMATION wanted = kOwnerAndGroup | DACL_SECURITY_INFORMATION;
    GetKernelObjectSecurity(handle, wanted, nullptr, 0, &needed);
    if (needed > 0 && out.security.extend(needed) &&
        GetKernelObjectSecurity(handle, wanted, out.security.data(), needed, &needed)) {
      out.has |= Metadata::kSecurity;
    } else {
      out.security.truncate(0);
    }
    if (file) {
      char buffer[65536];
      DWORD got;
      while (ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        if (out.content.size() + got > kMostJunkBytes) return Result{Outcome::outsideTree, 0};
        if (!out.content.append(buffer, got)) return failed(ERROR_NOT_ENOUGH_MEMORY);
      }
      out.has |= Metadata::kContent;
    }
    return Result{};
  }

  // Owner and group, the DACL, the attributes, then the times.
  static void giveHandle(HANDLE handle, const Metadata& from, Shortfall& shortfall) {
    if (from.has & Metadata::kSecurity) {
      auto* descriptor = const_cast<char*>(from.security.data());
      if (!SetKernelObjectSecurity(handle, kOwnerAndGroup, descriptor)) {
        shortfall.lacks("owner", nullptr, static_cast<int>(GetLastError()));
      }
      if (!SetKernelObjectSecurity(handle, DACL_SECURITY_INFORMATION, descriptor)) {
        shortfall.lacks("dacl", nullptr, static_cast<int>(GetLastError()));
      }
    }
    if (from.has & Metadata::kAttributes) {
      FILE_BASIC_INFORMATION basic{};
      basic.FileAttributes = from.attributes;
      IO_STATUS_BLOCK io;
      NTSTATUS status =
          NtSetInformationFile(handle, &io, &basic, sizeof basic, FileBasicInformation);
      if (!NT_SUCCESS(status)) {
        shortfall.lacks("attributes", nullptr, static_cast<int>(RtlNtStatusToDosError(status)));
      }
    }
    giveTimesHandle(handle, from, shortfall);
  }

  static void giveTimesHandle(HANDLE handle, const Metadata& from, Shortfall& shortfall) {
    if (!(from.has & Metadata::kTimes)) return;
    FILE_BASIC_INFORMATION basic{};
    basic.LastAccessTime = fileTimeOf(from.accessed);
    basic.LastWriteTime = fileTimeOf(from.modified);
    if (from.has & Metadata::kMoreTimes) {
      basic.CreationTime = fileTimeOf(from.created);
      basic.ChangeTime = fileTimeOf(from.changed);
    }
    IO_STATUS_BLOCK io;
    NTSTATUS status =
        NtSetInformationFile(handle, &io, &basic, sizeof basic, FileBasicInformation);
    if (!NT_SUCCESS(status)) {
      shortfall.lacks("times", nullptr, static_cast<int>(RtlNtStatusToDosError(status)));
    }
  }

  NTSTATUS create(HANDLE parent, const char* name, ACCESS_MASK access, ULONG options,
                  HANDLE& handle) {
    if (!toWide(name, std::strlen(name), wide_)) return STATUS_NO_MEMORY;
    UNICODE_STRING text = countedString(wide_);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, parent, nullptr);
    IO_STATUS_BLOCK io;
    return NtCreateFile(&handle, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                        kShareAll, FILE_CREATE, options, nullptr, 0);
  }


  static Opened adopt(HANDLE handle, std::uint64_t volume) {
    auto* dir = new (std::nothrow) OpenDirectory{handle, volume, {}, {}};
    if (!dir) {
      CloseHandle(handle);
      return Opened{kNoHandle, failed(ERROR_NOT_ENOUGH_MEMORY)};
    }
    return Opened{reinterpret_cast<DirHandle>(dir), Result{}};
  }

  static bool changeOf(HANDLE handle, Changed& changed) {
    IO_STATUS_BLOCK io;
    FILE_BASIC_INFORMATION basic;
    if (!identifyHandle(handle, changed.id) ||
        !NT_SUCCESS(NtQueryInformationFile(handle, &io, &basic, sizeof basic,
                                           FileBasicInformation))) {
      return false;
    }
    std::int64_t latest = basic.CreationTime.QuadPart;
    for (const LARGE_INTEGER& time : {basic.LastWriteTime, basic.ChangeTime}) {
      if (time.QuadPart > latest) latest = time.QuadPart;
    }
    changed.at = (latest - kUnixEpoch) * 100;
    return true;
  }

  static bool identifyHandle(HANDLE handle, DirectoryId& id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return false;
    id = DirectoryId{info.dwVolumeSerialNumber,
                     (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) |
                         info.nFileIndexLow};
    return true;
  }

  // One entry of a listing: "." and ".." are passed over, a subdirectory's
  // name and id are kept, anything else makes the directory stand.
  bool take(const FILE_ID_BOTH_DIR_INFORMATION& entry, OpenDirectory& dir,
            Listing& listing) {
    const wchar_t* name = entry.FileName;
    std::size_t length = entry.FileNameLength / sizeof(wchar_t);
    if (name[0] == L'.' && (length == 1 || (length == 2 && name[1] == L'.'))) {
      return true;
    }
    bool subdirectory = listsSubdirectory(entry);
    listing.repository |= repositoryMark(name, length, subdirectory, true);
    if (!subdirectory) {
      if (!listing.junk || (entry.FileAttributes & kNotPlain) ||
          entry.EndOfFile.QuadPart > kMostJunkBytes) {
        listing.holdsOther = true;
        return true;
      }
      ansi_.truncate(0);
      if (!appendAnsi(name, length, ansi_)) return false;
      if (!listing.junk->matches(ansi_.data())) {
        listing.holdsOther = true;
        return true;
      }
      return listing.junkNames->append(ansi_.data(), std::strlen(ansi_.data()) + 1);
    }
    std::size_t start = listing.subdirectories.size();
    if (!appendAnsi(name, length, listing.subdirectories)) return false;
    const char* ansi = listing.subdirectories.data() + start;
    return dir.names.append(ansi, std::strlen(ansi) + 1) &&
           dir.ids.push(static_cast<std::uint64_t>(entry.FileId.QuadPart));
  }

  // Whether the parent's listing shows `name` as a directory of the tree. A
  // link named on the command line is followed into but never removed, and
  // Wine opens a link's target even when asked for the link itself.
  Result listedAsSubdirectory(HANDLE parent, const char* name) {
    if (!toWide(name, std::strlen(name), wide_)) return failed(ERROR_NOT_ENOUGH_MEMORY);
    UNICODE_STRING mask = countedString(wide_);
    IO_STATUS_BLOCK io;
    NTSTATUS status = NtQueryDirectoryFile(parent, nullptr, nullptr, nullptr, &io,
                                           buffer_, sizeof buffer_,
                                           FileIdBothDirectoryInformation, TRUE,
                                           &mask, TRUE);
    if (status == kNoMoreFiles || status == kNoSuchFile) {
      return failed(ERROR_FILE_NOT_FOUND);
    }
    if (!NT_SUCCESS(status)) return failedStatus(status);
    if (!listsSubdirectory(*reinterpret_cast<FILE_ID_BOTH_DIR_INFORMATION*>(buffer_))) {
      return failed(ERROR_DIRECTORY);
    }
    return Result{};
  }

  // Whether the handle holds a directory of this tree (not a link, junction
  // or mount point), and its file id.
  static bool isDirectoryOfTheTree(HANDLE handle, std::uint64_t& id) {
    IO_STATUS_BLOCK io;
    FILE_ATTRIBUTE_TAG_INFORMATION tag;
    if (!NT_SUCCESS(NtQueryInformationFile(handle, &io, &tag, sizeof tag,
                                           FileAttributeTagInformation)) ||
        !fileIdOf(handle, id)) {
      return false;
    }
    unsigned long reparseTag =
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? tag.ReparseTag : 0;
    return classifyFoundEntry(tag.FileAttributes, reparseTag) == FoundEntry::subdirectory;
  }

  // Whether the volume that holds `handle` can't be written.
  static bool onReadOnlyVolume(HANDLE handle) {
    DWORD flags = 0;
    return GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags,
                                         nullptr, 0) &&
           (flags & FILE_READ_ONLY_VOLUME);
  }

  // Removes `name` in `parent` if it is still the directory with file id
  // `expected` (any directory of the tree when null). The directory goes
  // when the handle that carries the delete disposition is closed; Wine can
  // accept the disposition and keep the directory, so its going is checked.
  // A preview tells what the handle can: no right to delete it (opening
  // for deletion is refused), a volume that can't be written.
  Result removeEntry(HANDLE parent, const char* name, const std::uint64_t* expected,
                     bool dryRun) {
    HANDLE handle;
    NTSTATUS status = openRelative(parent, name, kDeleteAccess, handle);
    if (!NT_SUCCESS(status)) return failedStatus(status);
    std::uint64_t id;
    if (!isDirectoryOfTheTree(handle, id)) {
      NtClose(handle);
      return failed(ERROR_DIRECTORY);
    }
    if (expected && id != *expected) {
      NtClose(handle);
      return Result{Outcome::moved, 0};
    }
    if (dryRun) {
      bool readOnly = onReadOnlyVolume(handle);
      NtClose(handle);
      return readOnly ? failed(ERROR_WRITE_PROTECT) : Result{};
    }
    IO_STATUS_BLOCK io;
    FILE_DISPOSITION_INFORMATION disposition{TRUE};
    status = NtSetInformationFile(handle, &io, &disposition, sizeof disposition,
                                  FileDispositionInformation);
    NtClose(handle);
    if (!NT_SUCCESS(status)) return failedStatus(status);
    if (stillThere(parent, name, id)) return failed(ERROR_FILENAME_EXCED_RANGE);
    return Result{};
  }

  bool stillThere(HANDLE parent, const char* name, std::uint64_t id) {
    HANDLE handle;
    if (!NT_SUCCESS(openRelative(parent, name, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                 handle))) {
      return false;
    }
    std::uint64_t found;
    bool same = fileIdOf(handle, found) && found == id;
    NtClose(handle);
    return same;
  }

  NTSTATUS openRelative(HANDLE parent, const char* name, ACCESS_MASK access,
                        HANDLE& handle) {
    return openRelative(parent, name, access, kDirectoryOptions, handle);
  }

  NTSTATUS openRelative(HANDLE parent, const char* name, ACCESS_MASK access,
                        ULONG options, HANDLE& handle) {
    if (!toWide(name, std::strlen(name), wide_)) return STATUS_NO_MEMORY;
    UNICODE_STRING text = countedString(wide_);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, parent,
                               nullptr);
    IO_STATUS_BLOCK io;
    return NtCreateFile(&handle, access, &attributes, &io, nullptr, 0, kShareAll,
                        FILE_OPEN, options, nullptr, 0);
  }

  // A path named on the command line, links followed as given.
  Result openPath(const char* path, ACCESS_MASK access, HANDLE& handle) {
    if (!toWide(path, std::strlen(path), wide_)) return failed(ERROR_NOT_ENOUGH_MEMORY);
    handle = CreateFileW(wide_.data(), access, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failed(GetLastError());
    return Result{};
  }

  bool rootKnown_ = false;
  DirectoryId root_;
  // Scratch for names, one for each thread: the restore log reads entries
  // through one layer from every thread that removes.
  static inline thread_local Growable<wchar_t> wide_;
  static inline thread_local Growable<char> ansi_;
  alignas(8) char buffer_[65536];
};

}  // namespace

DirectoryLayer& platformDirectoryLayer() {
  static Win32DirectoryLayer layer;
  return layer;
}

// An open directory's records of its listing are used by one thread at a
// time: the one whose walk holds it.
DirectoryLayer* newPlatformDirectoryLayer() { return new (std::nothrow) Win32DirectoryLayer; }

bool appendUtf8(const char* text, std::size_t length, Growable<char>& out) {
  Growable<wchar_t> wide;
  if (!toWide(text, length, wide)) return false;
  int count = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                  nullptr, 0, nullptr, nullptr);
  char* utf8 = out.extend(static_cast<std::size_t>(count));
  if (!utf8) return false;
  if (count > 0) {
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8,
                        count, nullptr, nullptr);
  }
  return true;
}
