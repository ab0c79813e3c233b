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

#include <atomic>
#include <cctype>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <new>

#include "base/path_rules.h"
#include "engine/directory_layer.h"
#include "platform/windows/directory_calls_win32.h"
#include "rules/repository_shape.h"

// The arguments reach the program as typed: "*" and "?" are not expanded
// against the names in the current directory.
extern "C" {
int _dowildcard = 0;
}

namespace {

using namespace win32;

constexpr ACCESS_MASK kDeleteAccess = DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr Result kOutsideTree{Outcome::outsideTree, ERROR_DIRECTORY};

class Win32DirectoryLayer final : public DirectoryLayer {
 public:
  Opened openTop(const char* path) override {
    HANDLE handle;
    bool touches;
    Result result = openForListing(
        [&](ACCESS_MASK access) { return openPath(path, access, handle); }, handle, touches);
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
    Opened top = adopt(handle, info.dwVolumeSerialNumber);
    if (top.result.ok()) opened(top.handle)->touches = touches;
    return top;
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
    bool touches;
    NTSTATUS status = openForListing(
        [&](ACCESS_MASK access) { return openRelative(dir->handle, name, access, handle); },
        handle, touches);
    if (status == kNotADirectory) return Opened{kNoHandle, kOutsideTree};
    if (!NT_SUCCESS(status)) return Opened{kNoHandle, failedOrGone(status)};
    std::uint64_t id;
    if (!isDirectoryOfTheTree(handle, id) || id != listed) {
      NtClose(handle);
      return Opened{kNoHandle, kOutsideTree};
    }
    Opened child = adopt(handle, dir->volume);
    if (child.result.ok()) opened(child.handle)->touches = touches;
    return child;
  }

  // Ancestors stay open (openBudget), so the sweep never asks for this.
  Opened openParent(DirHandle) override {
    return Opened{kNoHandle, failed(ERROR_NOT_SUPPORTED)};
  }

  bool identify(DirHandle dir, DirectoryId& id) override {
    return identifyHandle(opened(dir)->handle, id);
  }

  // The file id, which every client of a share sees alike; no birth time.
  bool identityOf(DirHandle dir, Identity& identity) override {
    std::uint64_t id;
    if (!fileIdOf(opened(dir)->handle, id)) return false;
    identity = Identity{id, 0};
    return true;
  }

  // Name by name, each opened relative to the one before and refused where
  // openChild refuses it (a reparse point: a link, a junction, another
  // volume's mount), so that nothing on the way leads out of the tree.
  Opened openBeneath(DirHandle top, const char* below, Identity& identity) override {
    OpenDirectory* dir = opened(top);
    HANDLE at = dir->handle;
    bool touches = false;
    std::uint64_t id = 0;
    Result result = Result{Outcome::failed, ERROR_INVALID_NAME};
    for (const char* next = below; *next;) {
      std::size_t length = std::strcspn(next, "\\/");
      HANDLE handle = INVALID_HANDLE_VALUE;
      result = openNameBeneath(at, next, length, handle, touches, id);
      if (at != dir->handle) NtClose(at);
      if (!result.ok()) return Opened{kNoHandle, result};
      at = handle;
      next += length;
      next += std::strspn(next, "\\/");
    }
    if (!result.ok()) return Opened{kNoHandle, result};
    identity = Identity{id, 0};
    Opened child = adopt(at, dir->volume);
    if (child.result.ok()) opened(child.handle)->touches = touches;
    return child;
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

  bool listingTouches(DirHandle dir) override { return opened(dir)->touches; }

  void close(DirHandle handle) override { closeDirectory(handle); }

  Result removeTop(const char* path, const DirectoryId* swept, bool dryRun,
                   Changed* parentBefore) override {
    Growable<char> parent, name;
    if (DWORD error = splitNamed(path, parent, name)) return failed(error);
    HANDLE handle;
    bool touches;
    Result result = openForListing(
        [&](ACCESS_MASK access) { return openPath(parent.data(), access, handle); }, handle,
        touches);
    if (!result.ok()) return goneIfSwept(result, swept);
    if (parentBefore) changeOf(handle, *parentBefore);
    result = listedAsSubdirectory(handle, name.data());
    if (result.ok()) {
      result = removeEntry(handle, name.data(), swept ? &swept->inode : nullptr, dryRun);
    }
    CloseHandle(handle);
    return goneIfSwept(result, swept);
  }

  // Every refusal a preview can tell is told of the entry itself.
  Result refusalIn(DirHandle) override { return Result{}; }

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
    status = markForDeletion(handle);
    NtClose(handle);
    return NT_SUCCESS(status) ? Result{} : failedStatus(status);
  }

  bool lastChange(DirHandle dir, Changed& changed) override {
    return changeOf(opened(dir)->handle, changed);
  }

  // Windows has no small per-process limit on handles.
  int openBudget(int) override { return 1 << 30; }

  int absolutePath(DirHandle dir, Growable<char>& out) override {
    if (dir == kNoHandle) return ERROR_INVALID_HANDLE;
    return finalPath(opened(dir)->handle, out);
  }

  // A path absolutePath gave ("C:\a", "\\?\UNC\..."), taken as it stands.
  EntryKind kindOf(const char* path) override {
    Growable<char> full;
    Growable<wchar_t>& wide = wideScratch();
    bool drive = std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
    if ((drive && !full.append("\\\\?\\", 4)) || !full.append(path, std::strlen(path)) ||
        !toWide(full.data(), full.size(), wide)) {
      return EntryKind::none;
    }
    DWORD attributes = GetFileAttributesW(wide.data());
    if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::none;
    bool plainDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                          !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    return plainDirectory ? EntryKind::directory : EntryKind::other;
  }

 private:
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

  // The name next[0, length) in `at`, opened if it is a directory of the
  // tree, with its file id.
  static Result openNameBeneath(HANDLE at, const char* next, std::size_t length,
                                HANDLE& handle, bool& touches, std::uint64_t& id) {
    Growable<char> name;
    if (!name.append(next, length)) return failed(ERROR_NOT_ENOUGH_MEMORY);
    if (length == 0 || std::strcmp(name.data(), ".") == 0 || std::strcmp(name.data(), "..") == 0) {
      return kOutsideTree;
    }
    NTSTATUS status = openForListing(
        [&](ACCESS_MASK access) { return openRelative(at, name.data(), access, handle); },
        handle, touches);
    if (status == kNotADirectory) return kOutsideTree;
    if (!NT_SUCCESS(status)) return failedOrGone(status);
    if (!isDirectoryOfTheTree(handle, id)) {
      NtClose(handle);
      return kOutsideTree;
    }
    return Result{};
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
    if (!NT_SUCCESS(status)) return failedOrGone(status);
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
    status = markForDeletion(handle);
    NtClose(handle);
    if (!NT_SUCCESS(status)) return failedStatus(status);
    if (stillThere(parent, name, id)) return failed(ERROR_FILENAME_EXCED_RANGE);
    return Result{};
  }

  // Whether directory `id` is still `name` in `parent` once its delete
  // disposition was set. Where another process holds it open, it goes when
  // that one closes it: Windows refuses to open it meanwhile, Wine keeps it
  // in sight but can't open it alone.
  // Where the system has it (Windows 10 1709 on, NTFS), the name goes at
  // once, even while another process holds the entry open, as on Linux:
  // so runs that meet don't keep each other's directories from going.
  // Elsewhere (Wine among them) it goes once the last handle is closed.
  static NTSTATUS markForDeletion(HANDLE handle) {
    static std::atomic<bool> unixWayMissing{false};
    IO_STATUS_BLOCK io;
    if (!unixWayMissing.load(std::memory_order_relaxed)) {
      ULONG flags = kDispositionDelete | kDispositionPosixSemantics;
      NTSTATUS status = NtSetInformationFile(handle, &io, &flags, sizeof flags,
                                             kFileDispositionInformationEx);
      if (status != kNotImplemented && status != kInvalidInfoClass &&
          status != kInvalidParameter && status != kNotSupported) {
        return status;
      }
      if (status != kInvalidParameter) unixWayMissing.store(true, std::memory_order_relaxed);
    }
    FILE_DISPOSITION_INFORMATION disposition{TRUE};
    return NtSetInformationFile(handle, &io, &disposition, sizeof disposition,
                                FileDispositionInformation);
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
    if (!same) return false;
    NTSTATUS alone = createRelative(parent, name, FILE_LIST_DIRECTORY | SYNCHRONIZE, 0,
                                    FILE_OPEN, kDirectoryOptions, handle, 0);
    if (alone == kSharingViolation) return false;
    if (NT_SUCCESS(alone)) NtClose(handle);
    return true;
  }

  bool rootKnown_ = false;
  DirectoryId root_;
  // Scratch for names, one for each thread.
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
