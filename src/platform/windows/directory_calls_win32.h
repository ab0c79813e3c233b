// What both Windows layers call: the native calls on handles, the open
// directory a DirHandle stands for, names between the ANSI code page and
// UTF-16, a handle's absolute path, and Win32 codes from NTSTATUS.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>

#include "base/growable.h"
#include "base/path_rules.h"
#include "engine/directory_handle.h"
#include "platform/windows/found_entry.h"

extern "C" {
NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PVOID apcRoutine,
                                    PVOID apcContext, PIO_STATUS_BLOCK status,
                                    PVOID buffer, ULONG length,
                                    FILE_INFORMATION_CLASS informationClass,
                                    BOOLEAN returnSingleEntry,
                                    PUNICODE_STRING fileName, BOOLEAN restartScan);
NTSTATUS NTAPI NtClose(HANDLE handle);
}

namespace win32 {

constexpr NTSTATUS kNoMoreFiles = static_cast<NTSTATUS>(0x80000006);
constexpr NTSTATUS kNoSuchFile = static_cast<NTSTATUS>(0xC000000F);
constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kIsADirectory = static_cast<NTSTATUS>(0xC00000BA);
constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS kPathNotFound = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS kDeletePending = static_cast<NTSTATUS>(0xC0000056);
constexpr NTSTATUS kSharingViolation = static_cast<NTSTATUS>(0xC0000043);
constexpr NTSTATUS kNotImplemented = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS kInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);
constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS kNotSupported = static_cast<NTSTATUS>(0xC00000BB);
// FileDispositionInformationEx and its flags, which MinGW's headers lack.
constexpr auto kFileDispositionInformationEx = static_cast<FILE_INFORMATION_CLASS>(64);
constexpr ULONG kDispositionDelete = 0x1;
constexpr ULONG kDispositionPosixSemantics = 0x2;

constexpr ACCESS_MASK kListAccess =
    FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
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

// A path named, in the parent it is opened in and its name there: "a\b"
// is "b" in "a\"; "b" is "b" in "."; "C:b" is "b" in "C:". 0, or
// ERROR_ACCESS_DENIED for a drive's root (it has no parent), or
// ERROR_NOT_ENOUGH_MEMORY.
inline DWORD splitNamed(const char* path, Growable<char>& parent, Growable<char>& name) {
  NameSpan last = lastName(path, std::strlen(path));
  if (last.start == last.end) return ERROR_ACCESS_DENIED;
  bool split = (last.start == 0 ? parent.append(".", 1) : parent.append(path, last.start)) &&
               name.append(path + last.start, last.end - last.start);
  return split ? 0 : ERROR_NOT_ENOUGH_MEMORY;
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
  bool touches = false;  // listing it sets its last access time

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

inline OpenDirectory* opened(DirHandle handle) {
  return reinterpret_cast<OpenDirectory*>(handle);
}

// `text` in UTF-16, NUL-terminated, in `wide`.
inline bool toWide(const char* text, std::size_t length, Growable<wchar_t>& wide) {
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
inline bool appendAnsi(const wchar_t* wide, std::size_t length, Growable<char>& out) {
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
inline bool listsSubdirectory(const FILE_ID_BOTH_DIR_INFORMATION& entry) {
  unsigned long tag =
      (entry.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? entry.EaSize : 0;
  return classifyFoundEntry(entry.FileAttributes, tag) == FoundEntry::subdirectory;
}

inline UNICODE_STRING countedString(Growable<wchar_t>& wide) {
  UNICODE_STRING text;
  text.Buffer = wide.data();
  text.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  return text;
}

inline bool fileIdOf(HANDLE handle, std::uint64_t& id) {
  IO_STATUS_BLOCK io;
  FILE_INTERNAL_INFORMATION internal;
  if (!NT_SUCCESS(NtQueryInformationFile(handle, &io, &internal, sizeof internal,
                                         FileInternalInformation))) {
    return false;
  }
  id = static_cast<std::uint64_t>(internal.IndexNumber.QuadPart);
  return true;
}

inline Result failed(DWORD code) {
  int error = static_cast<int>(code);
  return Result{code == ERROR_TOO_MANY_OPEN_FILES || code == ERROR_NO_SYSTEM_RESOURCES
                    ? Outcome::outOfHandles
                    : Outcome::failed,
                error};
}

inline Result failedStatus(NTSTATUS status) { return failed(RtlNtStatusToDosError(status)); }

// The result of a call on an entry a listing named: not found, or being
// deleted (its name stays until its last handle is closed), says that
// another process removed it first.
inline Result failedOrGone(NTSTATUS status) {
  if (status == kNameNotFound || status == kPathNotFound || status == kDeletePending) {
    return Result{Outcome::gone, static_cast<int>(RtlNtStatusToDosError(status))};
  }
  return failedStatus(status);
}

// The same for a path named once it was swept: not there any more.
inline Result goneIfSwept(Result result, bool swept) {
  if (swept && result.outcome == Outcome::failed &&
      (result.error == ERROR_FILE_NOT_FOUND || result.error == ERROR_PATH_NOT_FOUND ||
       result.error == ERROR_DELETE_PENDING)) {
    result.outcome = Outcome::gone;
  }
  return result;
}

inline bool succeeded(NTSTATUS status) { return NT_SUCCESS(status); }
inline bool succeeded(const Result& result) { return result.ok(); }

// Scratch for a name in UTF-16, one for each thread.
inline Growable<wchar_t>& wideScratch() {
  static thread_local Growable<wchar_t> wide;
  return wide;
}

// Closes what adopt() made.
inline void closeDirectory(DirHandle handle) {
  OpenDirectory* dir = opened(handle);
  NtClose(dir->handle);
  delete dir;
}

inline Opened adopt(HANDLE handle, std::uint64_t volume) {
  auto* dir = new (std::nothrow) OpenDirectory{handle, volume, {}, {}};
  if (!dir) {
    CloseHandle(handle);
    return Opened{kNoHandle, failed(ERROR_NOT_ENOUGH_MEMORY)};
  }
  return Opened{reinterpret_cast<DirHandle>(dir), Result{}};
}

// The reparse tag of what the handle holds, 0 when it is no reparse point.
inline unsigned long reparseTagOf(HANDLE handle) {
  IO_STATUS_BLOCK io;
  FILE_ATTRIBUTE_TAG_INFORMATION tag;
  if (!NT_SUCCESS(NtQueryInformationFile(handle, &io, &tag, sizeof tag,
                                         FileAttributeTagInformation))) {
    return 0;
  }
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? tag.ReparseTag : 0;
}

// Whether the handle holds a directory of this tree (not a link, junction
// or mount point), and its file id.
inline bool isDirectoryOfTheTree(HANDLE handle, std::uint64_t& id) {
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

// `name` in `parent`, opened or made as `disposition` says (FILE_OPEN,
// FILE_CREATE), shared with other handles as `share` allows.
inline NTSTATUS createRelative(HANDLE parent, const char* name, ACCESS_MASK access,
                               ULONG fileAttributes, ULONG disposition, ULONG options,
                               HANDLE& handle, ULONG share = kShareAll) {
  Growable<wchar_t>& wide = wideScratch();
  if (!toWide(name, std::strlen(name), wide)) return STATUS_NO_MEMORY;
  UNICODE_STRING text = countedString(wide);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, parent, nullptr);
  IO_STATUS_BLOCK io;
  return NtCreateFile(&handle, access, &attributes, &io, nullptr, fileAttributes, share,
                      disposition, options, nullptr, 0);
}

inline NTSTATUS openRelative(HANDLE parent, const char* name, ACCESS_MASK access,
                             ULONG options, HANDLE& handle) {
  return createRelative(parent, name, access, 0, FILE_OPEN, options, handle);
}

inline NTSTATUS openRelative(HANDLE parent, const char* name, ACCESS_MASK access,
                             HANDLE& handle) {
  return openRelative(parent, name, access, kDirectoryOptions, handle);
}

// A path named on the command line, links followed as given.
inline Result openPath(const char* path, ACCESS_MASK access, HANDLE& handle) {
  Growable<wchar_t>& wide = wideScratch();
  if (!toWide(path, std::strlen(path), wide)) return failed(ERROR_NOT_ENOUGH_MEMORY);
  handle = CreateFileW(wide.data(), access, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return failed(GetLastError());
  return Result{};
}

// Asks that what is done through `handle` leave its last access time as it
// is (-1 for that time): a listing then leaves no trace on a directory the
// sweep keeps. The handle needs FILE_WRITE_ATTRIBUTES.
inline bool keepAccessTime(HANDLE handle) {
  FILE_BASIC_INFORMATION basic{};
  basic.LastAccessTime.QuadPart = -1;
  IO_STATUS_BLOCK io;
  return NT_SUCCESS(
      NtSetInformationFile(handle, &io, &basic, sizeof basic, FileBasicInformation));
}

// A directory about to be listed, opened by `open(access)` so that the
// listing leaves its last access time alone; where the right to ask that
// (FILE_WRITE_ATTRIBUTES) is refused, opened again without it, and
// `touches` says so.
template <typename Open>
auto openForListing(Open open, HANDLE& handle, bool& touches) {
  auto status = open(kListAccess | FILE_WRITE_ATTRIBUTES);
  touches = false;
  if (succeeded(status)) {
    touches = !keepAccessTime(handle);
    return status;
  }
  touches = true;
  return open(kListAccess);
}

// Whether the parent's listing shows `name` as a directory of the tree. A
// link named on the command line is followed into but never removed, and
// Wine opens a link's target even when asked for the link itself.
inline Result listedAsSubdirectory(HANDLE parent, const char* name) {
  Growable<wchar_t>& wide = wideScratch();
  if (!toWide(name, std::strlen(name), wide)) return failed(ERROR_NOT_ENOUGH_MEMORY);
  UNICODE_STRING mask = countedString(wide);
  IO_STATUS_BLOCK io;
  // One entry, whose name is one component.
  alignas(8) char buffer[4096];
  NTSTATUS status = NtQueryDirectoryFile(parent, nullptr, nullptr, nullptr, &io, buffer,
                                         sizeof buffer, FileIdBothDirectoryInformation, TRUE,
                                         &mask, TRUE);
  if (status == kNoMoreFiles || status == kNoSuchFile) {
    return failed(ERROR_FILE_NOT_FOUND);
  }
  if (!NT_SUCCESS(status)) return failedStatus(status);
  if (!listsSubdirectory(*reinterpret_cast<FILE_ID_BOTH_DIR_INFORMATION*>(buffer))) {
    return failed(ERROR_DIRECTORY);
  }
  return Result{};
}

// The absolute path of what `handle` holds, as the system resolves it:
// "C:\dir" from "\\?\C:\dir"; a network path keeps its "\\?\UNC\". 0, or
// the Win32 code.
inline int finalPath(HANDLE handle, Growable<char>& out) {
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

}  // namespace win32
