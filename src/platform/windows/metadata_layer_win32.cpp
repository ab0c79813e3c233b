// The restore log's and the restore's layer on Windows: what a removal
// loses (attributes, the four times, the security descriptor, a junk
// file's content) is read through a handle opened relative to the sweep's,
// and what is made again is made and given its metadata through handles,
// one component at a time, refusing reparse points.

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>

#include "journal/metadata_layer.h"
#include "platform/windows/directory_calls_win32.h"

namespace {

using namespace win32;

// Owner and group are set in one call and the DACL in another, so a failure of either is reported
// under its own name.
constexpr SECURITY_INFORMATION kOwnerAndGroup =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;

// The value is in 100-ns ticks, shifted by kUnixEpoch and scaled to nanoseconds. fileTimeOf
// reverses it, dropping any remainder below 100 ns: 1234 ns become 12 ticks.
std::int64_t nanosecondsOf(const LARGE_INTEGER& time) {
  return (time.QuadPart - kUnixEpoch) * 100;
}

LARGE_INTEGER fileTimeOf(std::int64_t nanoseconds) {
  LARGE_INTEGER time;
  time.QuadPart = nanoseconds / 100 + kUnixEpoch;
  return time;
}

// Every method works through the Win32 handle inside a DirHandle, reached by opened(...)->handle.
// adopt wraps a newly opened handle into an Opened, and close releases it.
class Win32MetadataLayer final : public MetadataLayer {
 public:
  Result describe(DirHandle dir, const char* name, bool file, Metadata& out) override {
    out.clear();
    HANDLE parent = opened(dir)->handle;
    // Without a name, the directory's own times and attributes are read through the handle already
    // open. With a name, the entry is opened relative to that handle.
    if (!name) return timesOf(parent, out);
    return describeAt(parent, name, file, nullptr, out);
  }

  // Describes the top swept entry by its path. Its parent is opened by path, and the entry must be
  // listed there as a subdirectory. The entry is then described, but only while its id still
  // matches swept->inode. Last come the parent's times, and absolute gets the parent's final path
  // plus the entry's name.
  Result describeTop(const char* path, const DirectoryId* swept, Metadata& out,
                     Metadata& parent, Growable<char>& absolute) override {
    Growable<char> above, name;
    if (DWORD error = splitNamed(path, above, name)) return failed(error);
    HANDLE handle;
    bool touches;
    Result result = openForListing(
        [&](ACCESS_MASK access) { return openPath(above.data(), access, handle); }, handle,
        touches);
    if (!result.ok()) return goneIfSwept(result, swept);
    out.clear();
    parent.clear();
    result = listedAsSubdirectory(handle, name.data());
    result = goneIfSwept(result, swept);
    if (result.ok()) {
      result = describeAt(handle, name.data(), false, swept ? &swept->inode : nullptr, out);
      // Without a swept directory to compare against, an entry that is gone is a plain failure
      // rather than gone.
      if (!swept && result.outcome == Outcome::gone) result.outcome = Outcome::failed;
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
    // Reached on every path once the parent was opened, whatever the result.
    CloseHandle(handle);
    return result;
  }

  int absolutePath(DirHandle dir, Growable<char>& out) override {
    // kNoHandle is checked first, so opened() is never called on it.
    if (dir == kNoHandle) return ERROR_INVALID_HANDLE;
    return finalPath(opened(dir)->handle, out);
  }

  // "C:\" alone: the restore's paths are the log's, which absolutePath wrote.
  Opened openRoot(const char* path, std::size_t& rootLength) override {
    // Only a drive-letter path is accepted: "C:\x" gives the root "C:\" and rootLength 3, while
    // "C:x" gives ERROR_INVALID_NAME with rootLength 0.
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

  // A step never goes through a link or a junction: such an entry is
  // refused like a file. A volume mounted in a folder is crossed, as the
  // removal crossed it. Every step must lead to the very path it names,
  // which a junction or a link would not (and Wine, which opens what a
  // Unix link leads to when asked for the link itself, shows them so).
  Opened openStep(DirHandle parent, const char* name) override {
    HANDLE above = opened(parent)->handle;
    HANDLE handle;
    // The first open does not follow a reparse point. Only a mount point's tag earns a second open
    // with FILE_OPEN_REPARSE_POINT removed, which crosses into the mounted volume; any other tag
    // is refused.
    NTSTATUS status = openStepHandle(above, name, kDirectoryOptions, handle);
    if (!NT_SUCCESS(status)) return Opened{kNoHandle, failedStatus(status)};
    std::uint64_t id;
    if (!isDirectoryOfTheTree(handle, id)) {
      bool mounted = reparseTagOf(handle) == IO_REPARSE_TAG_MOUNT_POINT;
      NtClose(handle);
      if (!mounted) return Opened{kNoHandle, failed(ERROR_CANT_ACCESS_FILE)};
      status = openStepHandle(above, name, kDirectoryOptions & ~FILE_OPEN_REPARSE_POINT, handle);
      if (!NT_SUCCESS(status)) return Opened{kNoHandle, failedStatus(status)};
      if (!isDirectoryOfTheTree(handle, id)) {
        NtClose(handle);
        return Opened{kNoHandle, failed(ERROR_CANT_ACCESS_FILE)};
      }
    }
    // Whatever was opened, its final path must equal the parent's final path plus this name, or
    // the step is refused and the handle closed.
    if (!leadsInPlace(above, name, handle)) {
      NtClose(handle);
      return Opened{kNoHandle, failed(ERROR_CANT_ACCESS_FILE)};
    }
    return adopt(handle, 0);
  }

  Result lookUp(DirHandle parent, const char* name) override {
    HANDLE handle;
    // Tells only whether the name can be opened as any kind of entry, a link as itself; the handle
    // is closed at once.
    NTSTATUS status = openRelative(opened(parent)->handle, name,
                                   FILE_READ_ATTRIBUTES | SYNCHRONIZE, kAnyOptions, handle);
    if (!NT_SUCCESS(status)) return failedStatus(status);
    NtClose(handle);
    return Result{};
  }

  Opened makeDirectory(DirHandle parent, const char* name) override {
    HANDLE handle;
    // create uses FILE_CREATE, so an existing name fails instead of being opened. The new handle
    // carries the access needed both to give metadata and to delete the directory.
    NTSTATUS status = create(opened(parent)->handle, name, kListAccess | kGiveAccess | DELETE,
                             kDirectoryOptions, handle);
    if (!NT_SUCCESS(status)) return Opened{kNoHandle, failedStatus(status)};
    return adopt(handle, 0);
  }

  // As a step is taken: no link or junction, and leading to its own path.
  Opened openEmpty(DirHandle parent, const char* name) override {
    HANDLE above = opened(parent)->handle;
    HANDLE handle;
    NTSTATUS status = openRelative(above, name, kListAccess | kGiveAccess | DELETE,
                                   kDirectoryOptions, handle);
    if (!NT_SUCCESS(status)) return Opened{kNoHandle, failedStatus(status)};
    std::uint64_t id;
    // The directory is refused unless it is a directory of the tree and in place. Only then does
    // emptyOrWhy decide, and any nonzero answer closes the handle.
    DWORD error = !isDirectoryOfTheTree(handle, id) || !leadsInPlace(above, name, handle)
                      ? ERROR_CANT_ACCESS_FILE
                      : emptyOrWhy(handle);
    if (error) {
      NtClose(handle);
      return Opened{kNoHandle, failed(error)};
    }
    return adopt(handle, 0);
  }

  void give(DirHandle dir, const Metadata& from, Shortfall& shortfall) override {
    giveHandle(opened(dir)->handle, from, shortfall);
  }

  void giveTimes(DirHandle dir, const Metadata& from, Shortfall& shortfall) override {
    giveTimesHandle(opened(dir)->handle, from, shortfall);
  }

  Opened makeFile(DirHandle dir, const char* name, const Metadata& from,
                  Shortfall& shortfall) override {
    HANDLE handle;
    NTSTATUS status = create(opened(dir)->handle, name,
                             FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | kGiveAccess | DELETE,
                             FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, handle);
    if (!NT_SUCCESS(status)) return Opened{kNoHandle, failedStatus(status)};
    DWORD written = 0;
    // A failed or short write of the saved content is recorded as a shortfall, not a failure. The
    // metadata is still given afterwards, so the times set last are the saved ones.
    if (from.content.size() > 0 &&
        (!WriteFile(handle, from.content.data(), static_cast<DWORD>(from.content.size()),
                    &written, nullptr) ||
         written != from.content.size())) {
      shortfall.lacks("content", nullptr, static_cast<int>(GetLastError()));
    }
    giveHandle(handle, from, shortfall);
    return adopt(handle, 0);
  }

  // By the handle made, to a name in the handle of its parent; an entry
  // already there is not replaced.
  Result rename(DirHandle parent, DirHandle entry, const char*, const char* to) override {
    Growable<wchar_t> wide;
    Growable<char> buffer;
    if (!toWide(to, std::strlen(to), wide)) return failed(ERROR_NOT_ENOUGH_MEMORY);
    std::size_t nameBytes = wide.size() * sizeof(wchar_t);
    // No smaller than the structure, however short the name.
    std::size_t size = std::max(offsetof(FILE_RENAME_INFORMATION, FileName) + nameBytes,
                                sizeof(FILE_RENAME_INFORMATION));
    if (!buffer.extend(size)) return failed(ERROR_NOT_ENOUGH_MEMORY);
    auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    rename->ReplaceIfExists = FALSE;
    // RootDirectory makes the new name relative to the parent's handle, so the target is resolved
    // without any path.
    rename->RootDirectory = opened(parent)->handle;
    // The length is in bytes, not characters: a name of 5 characters is 10 bytes.
    rename->FileNameLength = static_cast<ULONG>(nameBytes);
    std::memcpy(rename->FileName, wide.data(), nameBytes);
    IO_STATUS_BLOCK io;
    NTSTATUS status = NtSetInformationFile(opened(entry)->handle, &io, rename,
                                           static_cast<ULONG>(size), FileRenameInformation);
    return NT_SUCCESS(status) ? Result{} : failedStatus(status);
  }

  Result discard(DirHandle parent, const char* name, bool directory) override {
    HANDLE handle;
    // The entry is opened as itself, and of the kind the caller names, so an entry of the other
    // kind fails to open instead of being deleted. The deletion takes effect when the handle is
    // closed.
    ULONG options = kAnyOptions | (directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE);
    NTSTATUS status =
        openRelative(opened(parent)->handle, name, DELETE | SYNCHRONIZE, options, handle);
    if (!NT_SUCCESS(status)) return failedStatus(status);
    FILE_DISPOSITION_INFORMATION disposition{TRUE};
    IO_STATUS_BLOCK io;
    status = NtSetInformationFile(handle, &io, &disposition, sizeof disposition,
                                  FileDispositionInformation);
    NtClose(handle);
    return NT_SUCCESS(status) ? Result{} : failedStatus(status);
  }

  void close(DirHandle dir) override { closeDirectory(dir); }

 private:
  // WRITE_OWNER is needed for owner and group, WRITE_DAC for the DACL, and FILE_WRITE_ATTRIBUTES
  // for the attributes and times.
  static constexpr ACCESS_MASK kGiveAccess =
      FILE_WRITE_ATTRIBUTES | WRITE_DAC | WRITE_OWNER | READ_CONTROL | SYNCHRONIZE;
  // An entry of any kind, a link or a junction as itself.
  static constexpr ULONG kAnyOptions =
      FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT;

  // 0 when the directory holds nothing but "." and "..", else
  // ERROR_DIR_NOT_EMPTY or why it can't be listed.
  static DWORD emptyOrWhy(HANDLE handle) {
    alignas(8) char buffer[4096];
    // restart is TRUE only for the first query, so each later call continues after the last
    // buffer. The loop ends at kNoMoreFiles or at the first name that is not a dot entry.
    for (BOOLEAN restart = TRUE;; restart = FALSE) {
      IO_STATUS_BLOCK io;
      NTSTATUS status = NtQueryDirectoryFile(handle, nullptr, nullptr, nullptr, &io, buffer,
                                             sizeof buffer, FileNamesInformation, FALSE,
                                             nullptr, restart);
      if (status == kNoMoreFiles) return 0;
      if (!NT_SUCCESS(status)) return RtlNtStatusToDosError(status);
      for (ULONG at = 0;;) {
        auto* entry = reinterpret_cast<FILE_NAMES_INFORMATION*>(buffer + at);
        ULONG length = entry->FileNameLength / sizeof(WCHAR);
        // Only "." and ".." are skipped: ".x" or "..a" count as contents.
        bool dots = entry->FileName[0] == L'.' &&
                    (length == 1 || (length == 2 && entry->FileName[1] == L'.'));
        if (!dots) return ERROR_DIR_NOT_EMPTY;
        if (entry->NextEntryOffset == 0) break;
        at += entry->NextEntryOffset;
      }
    }
  }

  // Opened to be given its metadata where that is allowed, else to be
  // read.
  static NTSTATUS openStepHandle(HANDLE parent, const char* name, ULONG options,
                                 HANDLE& handle) {
    NTSTATUS status =
        openRelative(parent, name, kListAccess | FILE_WRITE_ATTRIBUTES, options, handle);
    // When FILE_WRITE_ATTRIBUTES is denied, the step is opened for listing alone, and metadata
    // can't be given through that handle. Any other error is returned as it is.
    if (status != kAccessDenied) return status;
    return openRelative(parent, name, kListAccess, options, handle);
  }

  // Whether `handle`, opened through entry `name` of `parent`, resolves to
  // that entry's own path: the system's names for both, compared as the
  // system compares names.
  static bool leadsInPlace(HANDLE parent, const char* name, HANDLE handle) {
    Growable<char> expected, reached;
    if (finalPath(parent, expected) != 0 || finalPath(handle, reached) != 0) return false;
    if ((expected.size() == 0 || expected[expected.size() - 1] != '\\') &&
        !expected.push('\\')) {
      return false;
    }
    Growable<wchar_t> a, b;
    if (!expected.append(name, std::strlen(name)) ||
        !toWide(expected.data(), expected.size(), a) ||
        !toWide(reached.data(), reached.size(), b)) {
      return false;
    }
    // Compared ignoring case: C:\A\b matches c:\a\B.
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
  }

  static Result timesOf(HANDLE handle, Metadata& out) {
    IO_STATUS_BLOCK io;
    FILE_BASIC_INFORMATION basic;
    // All four times and the attributes come from one query, so all three time flags are set
    // together.
    NTSTATUS status =
        NtQueryInformationFile(handle, &io, &basic, sizeof basic, FileBasicInformation);
    if (!NT_SUCCESS(status)) return failedStatus(status);
    out.created = nanosecondsOf(basic.CreationTime);
    out.accessed = nanosecondsOf(basic.LastAccessTime);
    out.modified = nanosecondsOf(basic.LastWriteTime);
    out.changed = nanosecondsOf(basic.ChangeTime);
    out.attributes = basic.FileAttributes;
    out.has |= Metadata::kTimes | Metadata::kMoreTimes | Metadata::kStatusChange;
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
    // For a file, a name that is gone or is now a directory is reported as outsideTree rather than
    // as a failure.
    if (file && (status == kNameNotFound || status == kIsADirectory)) {
      return Result{Outcome::outsideTree, 0};
    }
    if (!NT_SUCCESS(status)) return failedOrGone(status);
    Result result = describeHandle(handle, file, expected, out);
    NtClose(handle);
    return result;
  }

  static Result describeHandle(HANDLE handle, bool file, const std::uint64_t* expected,
                               Metadata& out) {
    std::uint64_t id;
    // A directory must still be a directory of the tree. With an expected id that no longer
    // matches, the result is moved, so a directory put in its place under the same name is not
    // described.
    if (!file && !isDirectoryOfTheTree(handle, id)) return failed(ERROR_DIRECTORY);
    if (!file && expected && id != *expected) return Result{Outcome::moved, 0};
    Result result = timesOf(handle, out);
    if (!result.ok()) return result;
    // A file with any kNotPlain attribute is outsideTree, checked before its descriptor or content
    // is read.
    if (file && (out.attributes & kNotPlain)) return Result{Outcome::outsideTree, 0};
    out.has |= Metadata::kAttributes;
    DWORD needed = 0;
    SECURITY_INFORMATION wanted = kOwnerAndGroup | DACL_SECURITY_INFORMATION;
    // The first call only asks for the size needed. If the descriptor can't be read, kSecurity
    // stays unset and security is emptied, rather than the description failing.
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
      // Reads 64 KiB at a time until a read returns nothing. A file growing past kMostJunkBytes
      // ends the description as outsideTree.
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
      // const_cast only because SetKernelObjectSecurity takes a non-const descriptor; the
      // descriptor is not changed.
      auto* descriptor = const_cast<char*>(from.security.data());
      if (!SetKernelObjectSecurity(handle, kOwnerAndGroup, descriptor)) {
        shortfall.lacks("owner", nullptr, static_cast<int>(GetLastError()));
      }
      if (!SetKernelObjectSecurity(handle, DACL_SECURITY_INFORMATION, descriptor)) {
        shortfall.lacks("dacl", nullptr, static_cast<int>(GetLastError()));
      }
    }
    if (from.has & Metadata::kAttributes) {
      // Times left zero in FILE_BASIC_INFORMATION are not changed, so this call sets only the
      // attributes; the times follow in giveTimesHandle.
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
    // A zero time is left as it is, so creation and change times are set only when saved. Access
    // and write times are set whenever kTimes is present.
    FILE_BASIC_INFORMATION basic{};
    basic.LastAccessTime = fileTimeOf(from.accessed);
    basic.LastWriteTime = fileTimeOf(from.modified);
    if (from.has & Metadata::kMoreTimes) basic.CreationTime = fileTimeOf(from.created);
    if (from.has & Metadata::kStatusChange) basic.ChangeTime = fileTimeOf(from.changed);
    IO_STATUS_BLOCK io;
    NTSTATUS status =
        NtSetInformationFile(handle, &io, &basic, sizeof basic, FileBasicInformation);
    if (!NT_SUCCESS(status)) {
      shortfall.lacks("times", nullptr, static_cast<int>(RtlNtStatusToDosError(status)));
    }
  }

  NTSTATUS create(HANDLE parent, const char* name, ACCESS_MASK access, ULONG options,
                  HANDLE& handle) {
    // FILE_CREATE fails when the name exists, never opening or replacing what is there.
    return createRelative(parent, name, access, FILE_ATTRIBUTE_NORMAL, FILE_CREATE, options,
                          handle);
  }

};

}  // namespace

// There is one layer per process, made on first use.
MetadataLayer& platformMetadataLayer() {
  static Win32MetadataLayer layer;
  return layer;
}
