/*
 * Takes new content for a file through Begin, Write and Commit, each reporting 0 or an errno
 * value. Begin resolves the path, checks the file already there and opens a temporary beside it;
 * Commit syncs as asked, closes and renames. A non-empty temp_ marks a temporary still waiting,
 * even after its descriptor is closed, and Abandon, which the destructor and a failed Commit also
 * call, removes it.
 */
#include "platform/file_replacement.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace zel {

namespace {

// The folder part stays usable as a path: "a.txt" gives ".", "/a.txt" gives "/", and "/x/a.txt"
// gives "/x".
std::string Folder(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Base(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Join(const std::string& folder, const std::string& name) {
  return (folder == "/" ? folder : folder + "/") + name;
}

bool RealPath(const std::string& path, std::string* out) {
  // With a null buffer realpath allocates the result, which is freed here after the copy; on
  // failure *out is left untouched.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return false;
  *out = real;
  std::free(real);
  return true;
}

constexpr char kMark[] = ".zelimg-";
// The mark is 8 characters, so kAdded comes to 1 + 8 + 6 = 15; a folder limit of 255 leaves 240
// bytes for NAME.
constexpr std::size_t kUnique = 6;
// ".", the mark and the unique letters around NAME.
constexpr std::size_t kAdded = 1 + sizeof kMark - 1 + kUnique;

std::size_t NameLimit(const std::string& folder) {
  long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? std::size_t(limit) : NAME_MAX;
}

// NAME shortened so that the temporary's name fits the folder's name limit;
// a cut never splits a UTF-8 sequence.
std::string TemporaryStem(std::size_t limit, const std::string& name) {
  std::size_t room = limit > kAdded ? limit - kAdded : 1;
  if (name.size() <= room) return name;
  // name[cut] is the first byte dropped. While it is a continuation byte (10xxxxxx) the cut moves
  // back to that character's lead byte, so the whole character goes.
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

std::string UniqueLetters() {
  static std::atomic<std::uint64_t> counter{0};
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The counter separates calls made within one clock reading, the process id separates processes.
  // A clash is still possible, and Begin's O_EXCL catches it.
  std::uint64_t x = (std::uint64_t(::getpid()) << 32) ^ std::uint64_t(now.tv_nsec) ^
                    (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (std::size_t i = 0; i < kUnique; ++i, x /= 36) s += kLetters[x % 36];
  return s;
}

int WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write that takes nothing would otherwise repeat forever.
    if (n == 0) return ENOSPC;
    p += n;
    size -= std::size_t(n);
  }
  return 0;
}

int SyncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return errno;
  int e = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

// rename that leaves an existing target alone; link and unlink where the
// file system has no such rename.
int RenameKeeping(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL and ENOSYS mean that the flag or the call is not supported; other errors, EEXIST among
  // them, are final. link also refuses an existing target, so the fallback keeps the same promise.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

int ResolveFile(const std::string& path, std::string* out) {
  std::string p = path;
  // The bound ends a cycle: with a -> b -> a realpath keeps failing and each hop only swaps the
  // names, until ELOOP.
  for (int hop = 0; hop < 40; ++hop) {
    if (RealPath(p, out)) return 0;
    struct stat st {};
    // Not a link, or nothing there: only the folder can be resolved, and the last name is kept as
    // given.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      std::string folder;
      *out = RealPath(Folder(p), &folder) ? Join(folder, Base(p)) : p;
      return 0;
    }
    // A link that names nothing yet: the name it holds is followed by hand.
    char to[PATH_MAX];
    ssize_t n = ::readlink(p.c_str(), to, sizeof to - 1);
    if (n < 0) return errno;
    to[n] = 0;
    // A relative link counts from the link's own folder: /tmp/l holding "new.txt" becomes
    // /tmp/new.txt.
    p = to[0] == '/' ? std::string(to) : Join(Folder(p), to);
  }
  return ELOOP;
}

FileReplacement::~FileReplacement() { Abandon(); }

int FileReplacement::Begin(const std::string& path) {
  // A second Begin drops the temporary of the first, so one object holds at most one.
  Abandon();
  if (int e = ResolveFile(path, &target_)) return e;
  struct stat old {};
  const bool exists = ::stat(target_.c_str(), &old) == 0;
  replaces_ = exists;
  if (exists) {
    if (S_ISDIR(old.st_mode)) return EISDIR;
    if (!S_ISREG(old.st_mode)) return EACCES;
    // Write-protected: no write permission for anyone, a privileged caller included.
    if ((old.st_mode & 0222) == 0) return EACCES;
    // The rename needs write permission on the folder only, so the file's own permission has to be
    // asked for here, with the effective ids.
    if (::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) return errno;
  }
  const std::string folder = Folder(target_);
  const std::size_t limit = NameLimit(folder);
  // Said now, not after the content has been made for nothing.
  if (Base(target_).size() > limit) return ENAMETOOLONG;
  const std::string stem = Join(folder, "." + TemporaryStem(limit, Base(target_)) + kMark);
  for (int attempt = 0; fd_ < 0; ++attempt) {
    std::string name = stem + UniqueLetters();
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      // Recorded only once the file was created here, so Abandon cannot unlink a file that
      // somebody else made under that name.
      temp_ = name;
    } else if (errno != EEXIST || attempt >= 100) {
      return errno;
    }
  }
  // The mode given to open is cut by the umask; fchmod sets the old file's bits exactly.
  if (exists) ::fchmod(fd_, old.st_mode & 07777);
  return 0;
}

int FileReplacement::Write(const void* data, std::size_t size) {
  return fd_ < 0 ? EBADF : WriteAll(fd_, data, size);
}

int FileReplacement::CloseDescriptor() {
  if (fd_ < 0) return 0;
  int e = ::close(fd_) == 0 ? 0 : errno;
  // Cleared even when close fails, so the number, which may soon belong to another file, is not
  // closed twice.
  fd_ = -1;
  return e;
}

int FileReplacement::Commit(Sync sync, bool keepExisting) {
  if (temp_.empty()) return EBADF;
  int e = 0;
  if (fd_ >= 0) {
    if (sync != Sync::kNone && ::fsync(fd_) != 0) e = errno;
    // The descriptor is closed even after a failed fsync, and the earlier error is the one
    // reported.
    if (int closed = CloseDescriptor(); !e) e = closed;
  } else if (sync != Sync::kNone) {
    // The content was written by name after CloseDescriptor, so the sync opens the temporary
    // again.
    e = SyncPath(temp_, 0);
  }
  if (!e) {
    if (keepExisting)
      e = RenameKeeping(temp_, target_);
    else if (::rename(temp_.c_str(), target_.c_str()) != 0)
      e = errno;
  }
  if (e) {
    Abandon();
    return e;
  }
  // The temporary's name is gone after the rename; clearing it leaves the destructor nothing to
  // unlink.
  temp_.clear();
  // The rename itself reaches the disk with the folder; a folder that
  // cannot be synced leaves the file in place all the same.
  if (sync == Sync::kContentAndFolder) SyncPath(Folder(target_), O_DIRECTORY);
  return 0;
}

void FileReplacement::Abandon() {
  CloseDescriptor();
  replaces_ = false;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

int ReplaceFileWith(const std::string& path, const void* data, std::size_t size, Sync sync) {
  FileReplacement replacement;
  if (int e = replacement.Begin(path)) return e;
  // An early return destroys the object, which removes the partly written temporary.
  if (int e = replacement.Write(data, size)) return e;
  return replacement.Commit(sync);
}

}  // namespace zel
