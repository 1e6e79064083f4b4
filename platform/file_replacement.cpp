#include "platform/file_replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>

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

std::deque<std::string> Components(const std::string& path) {
  std::deque<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

// fs.protected_symlinks: a link in a sticky folder that anyone may write is
// followed only by its owner, or when the folder's owner made it.
bool Protected(const std::string& folder, const struct stat& link) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  if (!(st.st_mode & S_ISVTX) || !(st.st_mode & S_IWOTH)) return false;
  return link.st_uid != ::geteuid() && link.st_uid != st.st_uid;
}

constexpr char kMark[] = ".zelimg-";
constexpr std::size_t kUnique = 6;

// "PID-": the writer, for the cleanup of what a killed writer left.
std::string Writer() { return std::to_string(::getpid()) + "-"; }

std::size_t NameLimit(const std::string& folder) {
  long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? std::size_t(limit) : NAME_MAX;
}

// NAME shortened so that the temporary's name fits the folder's name limit;
// a cut never splits a UTF-8 sequence.
std::string TemporaryStem(std::size_t limit, const std::string& name) {
  // ".", the mark, the writer and the unique letters around NAME.
  const std::size_t added = 1 + sizeof kMark - 1 + Writer().size() + kUnique;
  std::size_t room = limit > added ? limit - added : 1;
  if (name.size() <= room) return name;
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

// The writer of a temporary named ".NAME.zelimg-PID-XXXXXX", or 0 for any
// other name.
pid_t WriterOf(const std::string& name) {
  if (name.size() < 2 || name[0] != '.') return 0;
  std::size_t mark = name.rfind(kMark);
  if (mark == std::string::npos || mark == 0) return 0;
  std::size_t at = mark + sizeof kMark - 1;
  std::size_t dash = name.find('-', at);
  if (dash == std::string::npos || dash == at || dash - at > 10) return 0;
  if (name.size() != dash + 1 + kUnique) return 0;
  std::uint64_t pid = 0;
  for (std::size_t i = at; i < dash; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    pid = pid * 10 + std::uint64_t(name[i] - '0');
  }
  for (std::size_t i = dash + 1; i < name.size(); ++i)
    if (!((name[i] >= 'a' && name[i] <= 'z') || (name[i] >= '0' && name[i] <= '9'))) return 0;
  return pid > 0 && pid <= INT_MAX ? pid_t(pid) : 0;
}

// Removes the temporaries in `folder` whose writers no longer run, once per
// folder and process. A writer that still runs (or cannot be told from one)
// keeps its file; names of any other pattern are never touched.
void RemoveAbandoned(const std::string& folder) {
  static std::mutex lock;
  static std::set<std::string> done;
  {
    std::lock_guard guard(lock);
    if (!done.insert(folder).second) return;
  }
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const int dfd = ::dirfd(dir);
  while (struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    const pid_t pid = WriterOf(name);
    if (pid == 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    ::unlinkat(dfd, name.c_str(), 0);
  }
  ::closedir(dir);
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Gives the unnamed file open on `fd` the name `to`; EEXIST when taken.
int LinkUnnamed(int fd, const std::string& to) {
  if (::linkat(AT_FDCWD, FdPath(fd).c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return 0;
  if (errno == EEXIST) return errno;
  // Without /proc: the descriptor itself, where the caller may (CAP_DAC_READ_SEARCH).
  if (::linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno;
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

// The walk realpath makes, one name at a time, so that each link is judged
// in the folder that holds it.
int ResolveFile(const std::string& path, std::string* out, std::string* refused) {
  if (path.empty()) return ENOENT;
  std::string done = "/";
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return errno;
    done = cwd;
  }
  std::deque<std::string> rest = Components(path);
  for (int hops = 0; !rest.empty();) {
    const std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      done = Folder(done);
      continue;
    }
    const std::string next = Join(done, part);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // Not there (yet): the rest as written.
      done = next;
      for (const std::string& p : rest) done = Join(done, p);
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      done = next;
      continue;
    }
    if (++hops > 40) return ELOOP;
    if (refused && Protected(done, st)) {
      *refused = next;
      return EACCES;
    }
    char to[PATH_MAX];
    ssize_t n = ::readlink(next.c_str(), to, sizeof to - 1);
    if (n < 0) return errno;
    to[n] = 0;
    std::deque<std::string> parts = Components(to);
    rest.insert(rest.begin(), parts.begin(), parts.end());
    if (to[0] == '/') done = "/";
  }
  *out = done;
  return 0;
}

FileReplacement::~FileReplacement() { Abandon(); }

int FileReplacement::Begin(const std::string& path, Naming naming) {
  Abandon();
  refused_.clear();
  if (int e = ResolveFile(path, &target_, &refused_)) return e;
  struct stat old {};
  const bool exists = ::stat(target_.c_str(), &old) == 0;
  replaces_ = exists;
  if (exists) {
    if (S_ISDIR(old.st_mode)) return EISDIR;
    if (!S_ISREG(old.st_mode)) return EACCES;
    // Write-protected: no write permission for anyone, a privileged caller included.
    if ((old.st_mode & 0222) == 0) return EACCES;
    if (::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) return errno;
  }
  const std::string folder = Folder(target_);
  const std::size_t limit = NameLimit(folder);
  // Said now, not after the content has been made for nothing.
  if (Base(target_).size() > limit) return ENAMETOOLONG;
  stem_ = Join(folder, "." + TemporaryStem(limit, Base(target_)) + kMark + Writer());
  RemoveAbandoned(folder);
  if (naming == Naming::kUnnamed) {
    // Any failure (a file system without O_TMPFILE, no /proc) falls back to
    // a name, which says its own errno if it fails too.
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0 && ::access(FdPath(fd_).c_str(), F_OK) != 0) CloseDescriptor();
    unnamed_ = fd_ >= 0;
  }
  for (int attempt = 0; fd_ < 0; ++attempt) {
    std::string name = stem_ + UniqueLetters();
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      temp_ = name;
    } else if (errno != EEXIST || attempt >= 100) {
      return errno;
    }
  }
  if (exists) {
    // Owner and group first: a change of owner clears the set-id bits. What
    // the caller may not give is left as it is, as sed -i leaves it.
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd_, old.st_uid, old.st_gid) != 0)
      (void)::fchown(fd_, uid_t(-1), old.st_gid);
    ::fchmod(fd_, old.st_mode & 07777);
  }
  return 0;
}

int FileReplacement::Write(const void* data, std::size_t size) {
  return fd_ < 0 ? EBADF : WriteAll(fd_, data, size);
}

int FileReplacement::Name() {
  for (int attempt = 0;; ++attempt) {
    std::string name = stem_ + UniqueLetters();
    int e = LinkUnnamed(fd_, name);
    if (e == 0) {
      temp_ = name;
      unnamed_ = false;
      return 0;
    }
    if (e != EEXIST || attempt >= 100) return e;
  }
}

int FileReplacement::CloseDescriptor() {
  if (fd_ < 0) return 0;
  int e = unnamed_ ? Name() : 0;
  if (::close(fd_) != 0 && !e) e = errno;
  fd_ = -1;
  unnamed_ = false;
  return e;
}

int FileReplacement::Commit(Sync sync, bool keepExisting) {
  if (temp_.empty() && !unnamed_) return EBADF;
  int e = 0;
  if (fd_ >= 0) {
    if (sync != Sync::kNone && ::fsync(fd_) != 0) e = errno;
  } else if (sync != Sync::kNone) {
    e = SyncPath(temp_, 0);
  }
  if (!e && unnamed_) {
    // Where no file is in the way the link alone puts it in place, and
    // refuses (EEXIST) a target that came meanwhile; over a file, a name of
    // its own and at once the rename: a kill between the two leaves that
    // name, which a later run removes.
    e = keepExisting || !replaces_ ? LinkUnnamed(fd_, target_) : EEXIST;
    if (e == EEXIST && !keepExisting) {
      e = Name();
      if (!e && ::rename(temp_.c_str(), target_.c_str()) != 0) e = errno;
      if (!e) temp_.clear();
    }
  } else if (!e) {
    e = CloseDescriptor();
    if (!e && keepExisting)
      e = RenameKeeping(temp_, target_);
    else if (!e && ::rename(temp_.c_str(), target_.c_str()) != 0)
      e = errno;
    if (!e) temp_.clear();
  }
  if (e) {
    Abandon();
    return e;
  }
  unnamed_ = false;
  CloseDescriptor();
  temp_.clear();
  // The rename itself reaches the disk with the folder; a folder that
  // cannot be synced leaves the file in place all the same.
  if (sync == Sync::kContentAndFolder) SyncPath(Folder(target_), O_DIRECTORY);
  return 0;
}

void FileReplacement::Abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  unnamed_ = false;
  replaces_ = false;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

int ReplaceFileWith(const std::string& path, const void* data, std::size_t size, Sync sync) {
  FileReplacement replacement;
  if (int e = replacement.Begin(path, Naming::kUnnamed)) return e;
  if (int e = replacement.Write(data, size)) return e;
  return replacement.Commit(sync);
}

}  // namespace zel
