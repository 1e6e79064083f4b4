// The registry's database (registry_database.h): the connection and how it is
// opened, the transactions, and the statements on the keys and vals tables.
#include "platform/registry_database.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/registry_read.h"
#include "platform/sqlite_vfs.h"

namespace zel::platform::regdb {

using detail::Body;

namespace {

constexpr int kApplicationId = 0x5A454C52;  // "ZELR"
constexpr int kSchemaVersion = 1;

struct State {
  std::recursive_mutex mutex;
  sqlite3* db = nullptr;
  pid_t pid = 0;
  std::string path;
  bool readOnly = false;  // the file or its folder cannot be written here
  bool unsaved = false;   // a commit of this connection may be only in the log
  bool exitHook = false;
  int depth = 0;    // open transactions of `owner`
  int reading = 0;  // open read scopes of the thread that holds `mutex`
  std::thread::id owner;
  DWORD busyTimeout = 10000;
  int failAfter = -1;
  LONG failError = 0;
  Refusal refusal;  // of the last opening
  // Prepared statements of `db` not in use, by the address of their SQL text.
  std::vector<std::pair<const char*, sqlite3_stmt*>> statements;
};

// Never destroyed: hosts may touch the registry from their own exit handlers.
State& S() {
  static State* s = new State;
  return *s;
}

}  // namespace

LONG FromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_BUSY;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_CANTOPEN: return ERROR_CANTOPEN;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_ERROR:  // a table missing: not our database
    case SQLITE_SCHEMA: return ERROR_BADDB;
    default: return ERROR_REGISTRY_IO_FAILED;
  }
}

namespace {

int FoldUpper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

// The ZELCASE collation.
int CompareUpper(void*, int n1, const void* p1, int n2, const void* p2) {
  auto* a = static_cast<const unsigned char*>(p1);
  auto* b = static_cast<const unsigned char*>(p2);
  int n = std::min(n1, n2);
  for (int i = 0; i < n; ++i) {
    int d = FoldUpper(a[i]) - FoldUpper(b[i]);
    if (d) return d;
  }
  return n1 - n2;
}

// One prepared statement. Statements of the shared connection are kept for
// reuse (the callers hold the registry's mutex); others are finalised.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : sql_(sql) {
    State& s = S();
    cached_ = db == s.db;
    if (cached_) {
      for (auto it = s.statements.begin(); it != s.statements.end(); ++it)
        if (it->first == sql) {
          s_ = it->second;
          s.statements.erase(it);
          rc_ = SQLITE_OK;
          return;
        }
    }
    rc_ = Sql().prepare_v3(db, sql, -1, cached_ ? SQLITE_PREPARE_PERSISTENT : 0, &s_, nullptr);
  }
  ~Stmt() {
    if (!s_) return;
    State& s = S();
    if (cached_ && s.statements.size() < 64) {
      Sql().reset(s_);
      Sql().clear_bindings(s_);
      try {
        s.statements.emplace_back(sql_, s_);
        return;
      } catch (...) {
      }
    }
    Sql().finalize(s_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int i, std::int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = Sql().bind_int64(s_, i, v);
    return *this;
  }
  Stmt& Bind(int i, std::string_view text) {
    if (rc_ == SQLITE_OK)
      rc_ = Sql().bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindBlob(int i, const void* data, std::size_t size) {
    if (rc_ == SQLITE_OK)
      rc_ = size ? Sql().bind_blob(s_, i, data, static_cast<int>(size), SQLITE_TRANSIENT)
                 : Sql().bind_zeroblob(s_, i, 0);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or a failure code.
  int Step() {
    if (rc_ != SQLITE_OK && rc_ != SQLITE_ROW) return rc_;
    rc_ = Sql().step(s_);
    return rc_;
  }
  // Runs a statement without result rows.
  LONG Run() {
    int rc = Step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? ERROR_SUCCESS : FromSqlite(rc);
  }
  std::int64_t Int(int col) const { return Sql().column_int64(s_, col); }
  std::string_view Text(int col) const {
    auto* p = reinterpret_cast<const char*>(Sql().column_text(s_, col));
    return p ? std::string_view(p, static_cast<std::size_t>(Sql().column_bytes(s_, col)))
             : std::string_view();
  }
  std::string_view Blob(int col) const {
    auto* p = static_cast<const char*>(Sql().column_blob(s_, col));
    return p ? std::string_view(p, static_cast<std::size_t>(Sql().column_bytes(s_, col)))
             : std::string_view();
  }

 private:
  const char* sql_;
  sqlite3_stmt* s_ = nullptr;
  int rc_;
  bool cached_ = false;
};

LONG Exec(sqlite3* db, const char* sql) {
  return FromSqlite(Sql().exec(db, sql, nullptr, nullptr, nullptr));
}

// `*named` tells whether ZELIMGIO_REGISTRY named the file.
std::string RegistryPath(bool* named = nullptr) {
  if (named) *named = false;
  if (const char* p = std::getenv("ZELIMGIO_REGISTRY"); p && *p) {
    if (named) *named = true;
    return p;
  }
  std::string base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::string(h) + "/.local/share";
  } else {
    return {};
  }
  return base + "/zelimgio/registry.db";
}

// Creates the missing folders above the file, so a first run needs no set-up.
void MakeParents(const std::string& path) {
  for (std::size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') {
      std::string dir = path.substr(0, i);
      if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

LONG Refuse(LONG error, const std::string& path, const struct stat& st, Refusal* refusal) {
  *refusal = {error, path, static_cast<std::uint32_t>(st.st_uid),
              static_cast<std::uint32_t>(st.st_mode)};
  return error;
}

// The registry names the modules that hosts load, so it is trusted only as
// far as its file and every folder above it: each must belong to this user or
// root, and others must not be able to write it. A folder that others can
// write is accepted with the sticky bit (as /tmp): there no one renames or
// removes another's entries.
LONG CheckTrusted(const std::string& path, const struct stat& st, Refusal* refusal) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return Refuse(ERROR_INVALID_OWNER, path, st, refusal);
  if ((st.st_mode & S_IWOTH) && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)))
    return Refuse(ERROR_INVALID_ACL, path, st, refusal);
  return ERROR_SUCCESS;
}

// The folders from the root down to `folder` (absolute). One that cannot be
// looked at ends the walk: opening the file fails there.
LONG CheckFolders(const std::string& folder, Refusal* refusal) {
  for (std::size_t end = 1; end <= folder.size(); ++end) {
    if (end < folder.size() && folder[end] != '/') continue;
    const std::string part = folder.substr(0, end);
    struct stat st;
    if (::stat(part.c_str(), &st) != 0) return ERROR_SUCCESS;
    if (LONG r = CheckTrusted(part, st, refusal)) return r;
  }
  return ERROR_SUCCESS;
}

// Checks the place of the registry file before SQLite opens it. Anything but
// a regular file (a device, a pipe, a folder) is refused: SQLite would make
// its journal beside it, and a pipe could block for ever; a missing file is
// made by SQLite, as a regular file. The folders are checked as named and as
// they resolve through symbolic links, and so are the file and the journal
// and log beside it, whose pages SQLite takes into the file.
LONG CheckPlace(const std::string& named, bool mustHaveFolder, Refusal* refusal) {
  std::string path = named;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return ERROR_CANTOPEN;
    path = std::string(cwd) + "/" + path;
  }
  const std::string folder = FolderOf(path);
  struct stat st;
  if (mustHaveFolder && ::stat(folder.c_str(), &st) != 0 && errno == ENOENT) {
    *refusal = {ERROR_PATH_NOT_FOUND, folder, 0, 0};
    return ERROR_PATH_NOT_FOUND;
  }
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return Refuse(ERROR_BAD_FILE_TYPE, path, st, refusal);
  if (LONG r = CheckFolders(folder, refusal)) return r;
  char real[PATH_MAX];
  if (::realpath(folder.c_str(), real))
    if (LONG r = CheckFolders(real, refusal)) return r;
  if (!exists) return ERROR_SUCCESS;
  if (::realpath(path.c_str(), real))
    if (LONG r = CheckFolders(FolderOf(real), refusal)) return r;
  if (LONG r = CheckTrusted(path, st, refusal)) return r;
  for (const char* beside : {"-journal", "-wal"})
    if (::stat((path + beside).c_str(), &st) == 0)
      if (LONG r = CheckTrusted(path + beside, st, refusal)) return r;
  return ERROR_SUCCESS;
}

// Reads an integer pragma; the statement is finished before returning, so no
// read stays open across the transactions that follow.
bool ReadPragma(sqlite3* db, const char* sql, std::int64_t* value, LONG* error) {
  Stmt q(db, sql);
  int rc = q.Step();
  if (rc != SQLITE_ROW) {
    *error = rc == SQLITE_DONE ? ERROR_BADDB : FromSqlite(rc);
    return false;
  }
  *value = q.Int(0);
  return true;
}

// What the file holds, found by reading alone so that a file of another
// program is left exactly as it is (no journal-mode change, no log files).
enum class Content { kOurs, kEmpty };

// Empty is a file without a mark of any program: no application id, no user
// version, no tables, and no page beyond the first (as dropped tables leave).
LONG CheckContent(sqlite3* db, Content* content) {
  std::int64_t app = 0, version = 0, tables = 0, pages = 0;
  LONG r = ERROR_SUCCESS;
  if (!ReadPragma(db, "PRAGMA application_id", &app, &r)) return r;
  if (!ReadPragma(db, "PRAGMA user_version", &version, &r)) return r;
  if (app == 0) {
    if (!ReadPragma(db, "SELECT count(*) FROM sqlite_master", &tables, &r)) return r;
    if (!ReadPragma(db, "PRAGMA page_count", &pages, &r)) return r;
    // Marks without our id: another program's, unless another process set
    // the file up (tables and id in one commit) between the reads.
    const bool marked = tables != 0 || pages > 1 || version != 0;
    if (marked && !ReadPragma(db, "PRAGMA application_id", &app, &r)) return r;
    if (marked && app == kApplicationId && !ReadPragma(db, "PRAGMA user_version", &version, &r))
      return r;
  }
  if (app == kApplicationId && version == kSchemaVersion) {
    *content = Content::kOurs;
    return ERROR_SUCCESS;
  }
  if (app != 0 || version != 0 || tables != 0 || pages > 1) return ERROR_BADDB;
  *content = Content::kEmpty;
  return ERROR_SUCCESS;
}

// Sets up an empty file, unless another process did while we waited for the lock.
LONG InitSchema(sqlite3* db) {
  LONG r;
  if ((r = Exec(db, "BEGIN IMMEDIATE"))) return r;
  Content content = Content::kEmpty;
  r = CheckContent(db, &content);
  if (r == ERROR_SUCCESS && content == Content::kEmpty) {
    r = Exec(db,
             "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
             " name TEXT NOT NULL COLLATE NOCASE, UNIQUE(parent, name));"
             "CREATE TABLE vals(id INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL,"
             " name TEXT NOT NULL COLLATE NOCASE, type INTEGER NOT NULL, data BLOB NOT NULL,"
             " UNIQUE(key, name));"
             "INSERT INTO keys(id, parent, name) VALUES(1, 0, '');"
             "PRAGMA application_id = 1514490962;"
             "PRAGMA user_version = 1;");
  }
  if (r == ERROR_SUCCESS) r = Exec(db, "COMMIT");
  if (r != ERROR_SUCCESS) Exec(db, "ROLLBACK");
  return r;
}
static_assert(kApplicationId == 1514490962);

// After each commit its pages are copied from the log into the file, so that
// the file alone (a copy, a backup) holds the whole registry. The copy never
// waits: what another process's reader still needs stays in the log, and a
// later commit or the end of the process copies it. Every process that opens
// the file reads the whole log first, and across processes SQLite would let it
// grow to 1000 pages (4 MB, a few ms at each start): after a commit that
// leaves kLogFrames or more, the log is emptied too.
constexpr int kLogFrames = 64;

void Checkpoint(sqlite3* db, int mode) {
  State& s = S();
  int log = 0, copied = 0;
  Sql().busy_timeout(db, 0);
  int rc = Sql().wal_checkpoint_v2(db, nullptr, mode, &log, &copied);
  Sql().busy_timeout(db, static_cast<int>(std::min<DWORD>(s.busyTimeout, 0x7FFFFFFF)));
  s.unsaved = rc != SQLITE_OK || copied < log;
}

int AfterCommit(void*, sqlite3* db, const char*, int frames) {
  Checkpoint(db, frames < kLogFrames ? SQLITE_CHECKPOINT_PASSIVE : SQLITE_CHECKPOINT_TRUNCATE);
  return SQLITE_OK;
}

// At the end of the process, the commits whose copy gave way to a reader.
void CheckpointAtExit() {
  State& s = S();
  std::unique_lock lock(s.mutex, std::try_to_lock);
  if (!lock.owns_lock() || !s.db || s.pid != getpid() || !s.unsaved || s.depth || s.reading) return;
  Checkpoint(s.db, SQLITE_CHECKPOINT_PASSIVE);
}

// Whether `path` is an SQLite database already in WAL mode (header bytes 18
// and 19), so that opening it need not set the journal mode again.
bool InWalMode(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char header[20];
  const bool read = ::pread(fd, header, sizeof header, 0) == ssize_t(sizeof header);
  ::close(fd);
  return read && std::memcmp(header, "SQLite format 3", 16) == 0 && header[18] == 2 &&
         header[19] == 2;
}

// How this process can open the file.
enum class Access {
  kReadWrite,
  kReadOnly,   // the file cannot be written: SQLite reads it, using or making the log files
  kImmutable,  // nor can the log files be made beside it: the file is read as it stands
};

bool Writable(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

Access ChooseAccess(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Access::kReadWrite;  // to be created
  const bool file = Writable(path);
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  // A file in WAL mode is read through its -wal and -shm files, which SQLite
  // makes when they are missing.
  const bool logs = Writable(folder) || (::stat((path + "-wal").c_str(), &st) == 0 &&
                                         ::stat((path + "-shm").c_str(), &st) == 0);
  if (logs) return file ? Access::kReadWrite : Access::kReadOnly;
  // The logs cannot be made here. Every commit is copied into the file, so it
  // is read as it stands, without logs or locks (SQLite's "immutable"); a
  // change made meanwhile by someone with the folder's rights is seen once
  // the connection is opened again.
  return InWalMode(path) ? Access::kImmutable : Access::kReadOnly;
}

// The file as an SQLite URI, for the open options that only a URI carries.
std::string FileUri(const std::string& path, const char* query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~", c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri + "?" + query;
}

// The connection, opened on first use. Caller holds the mutex.
LONG Db(sqlite3** out) {
  State& s = S();
  if (s.db && s.pid != getpid()) {
    // Inherited across fork: the parent's connection must not be used here.
    s.db = nullptr;
    s.depth = 0;
    s.reading = 0;
    s.statements.clear();
  }
  if (!s.db) {
    if (!LoadSqlite()) return ERROR_MOD_NOT_FOUND;
    bool named = false;
    std::string path = RegistryPath(&named);
    if (path.empty()) return ERROR_CANTOPEN;
    // The default file's folders are made on first use; a folder that the
    // variable names is the user's to make (a mistyped one is not made).
    if (!named) MakeParents(path);
    s.refusal = {};
    if (LONG r = CheckPlace(path, named, &s.refusal)) return r;
    const Access access = ChooseAccess(path);
    const char* vfs = RegistryVfs();
    sqlite3* db = nullptr;
    int rc = access == Access::kReadWrite
                 ? Sql().open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs)
             : access == Access::kReadOnly
                 ? Sql().open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, vfs)
                 : Sql().open_v2(FileUri(path, "immutable=1").c_str(), &db,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, vfs);
    if (rc != SQLITE_OK) {
      Sql().close(db);
      return rc == SQLITE_NOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_CANTOPEN;
    }
    Sql().extended_result_codes(db, 1);
    Sql().busy_timeout(db, static_cast<int>(std::min<DWORD>(s.busyTimeout, 0x7FFFFFFF)));
    Sql().create_collation(db, "ZELCASE", SQLITE_UTF8, nullptr, CompareUpper);
    Sql().wal_hook(db, AfterCommit, nullptr);
    // What the file holds is read before anything is changed: a file that is
    // not ours stays as it was. An empty file is switched to WAL and set up; a
    // file of ours is in WAL mode already. Processes opening a fresh file
    // together can meet in the switch to WAL or the set-up, where SQLite
    // answers busy at once to avoid a deadlock rather than waiting: retry
    // those within the busy timeout.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.busyTimeout);
    const bool wal = InWalMode(path);
    const bool readOnly = access != Access::kReadWrite;
    LONG r;
    for (int attempt = 0;; ++attempt) {
      Content content = Content::kOurs;
      r = CheckContent(db, &content);
      if (r == ERROR_SUCCESS && content == Content::kEmpty && readOnly) r = ERROR_ACCESS_DENIED;
      if (r == ERROR_SUCCESS && !wal && !readOnly) r = Exec(db, "PRAGMA journal_mode=WAL");
      if (r == ERROR_SUCCESS && !readOnly) r = Exec(db, "PRAGMA synchronous=NORMAL");
      if (r == ERROR_SUCCESS && content == Content::kEmpty) r = InitSchema(db);
      if (r != ERROR_BUSY || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + attempt % 10));
    }
    if (r != ERROR_SUCCESS) {
      Sql().close(db);
      return r;
    }
    s.db = db;
    s.pid = getpid();
    s.path = path;
    s.readOnly = readOnly;
    s.unsaved = false;
    if (!readOnly && !s.exitHook) s.exitHook = std::atexit(CheckpointAtExit) == 0;
  }
  *out = s.db;
  return ERROR_SUCCESS;
}

// A read transaction, unless the caller has one open: the steps of a call
// (the key checks, the walk, the value) see one state of the file, and the
// file's locks are taken once for all of them rather than for each step.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db) : db_(db) {
    State& s = S();
    if (s.depth || s.reading) return;
    Stmt begin(db, "BEGIN");
    status_ = begin.Run();
    open_ = status_ == ERROR_SUCCESS;
    if (open_) ++s.reading;
  }
  ~ReadTransaction() {
    if (!open_) return;
    --S().reading;
    Stmt commit(db_, "COMMIT");
    if (commit.Run()) Exec(db_, "ROLLBACK");
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  LONG Status() const { return status_; }

 private:
  sqlite3* db_;
  LONG status_ = ERROR_SUCCESS;
  bool open_ = false;
};

}  // namespace

int CompareFolded(std::string_view a, std::string_view b) {
  return CompareUpper(nullptr, static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()),
                      b.data());
}

namespace detail {

LONG RunLocked(Body body, void* context) {
  State& s = S();
  std::lock_guard guard(s.mutex);
  sqlite3* db;
  if (LONG r = Db(&db)) return r;
  try {
    return body(context, db);
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LONG RunReading(Body body, void* context) {
  struct Read {
    Body body;
    void* context;
  } read{body, context};
  return RunLocked(
      [](void* c, sqlite3* db) -> LONG {
        auto* r = static_cast<Read*>(c);
        ReadTransaction transaction(db);
        if (LONG status = transaction.Status()) return status;
        return r->body(r->context, db);
      },
      &read);
}

LONG RunChange(sqlite3* db, Body body, void* context) {
  State& s = S();
  if (s.readOnly) return ERROR_ACCESS_DENIED;
  if (s.failAfter == 0) return s.failError;
  bool outer = s.depth > 0;
  if (LONG r = Exec(db, outer ? "SAVEPOINT change" : "BEGIN IMMEDIATE")) return r;
  LONG r;
  try {
    r = body(context, db);
  } catch (...) {
    r = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (r == ERROR_SUCCESS) r = Exec(db, outer ? "RELEASE change" : "COMMIT");
  if (r != ERROR_SUCCESS) {
    if (outer) {
      Exec(db, "ROLLBACK TO change");
      Exec(db, "RELEASE change");
    } else {
      Exec(db, "ROLLBACK");
    }
  } else if (s.failAfter > 0) {
    --s.failAfter;
  }
  return r;
}

}  // namespace detail

LONG BeginTransaction() {
  State& s = S();
  s.mutex.lock();
  sqlite3* db;
  LONG r = Db(&db);
  if (r == ERROR_SUCCESS) r = Exec(db, s.depth ? "SAVEPOINT outer" : "BEGIN IMMEDIATE");
  if (r != ERROR_SUCCESS) {
    s.mutex.unlock();
    return r;
  }
  ++s.depth;
  s.owner = std::this_thread::get_id();
  return ERROR_SUCCESS;  // the mutex stays locked until the matching End
}

LONG EndTransaction(bool commit) {
  State& s = S();
  if (s.depth == 0 || s.owner != std::this_thread::get_id()) return ERROR_INVALID_PARAMETER;
  LONG r;
  if (--s.depth) {
    r = commit ? Exec(s.db, "RELEASE outer") : Exec(s.db, "ROLLBACK TO outer");
    if (!commit || r) Exec(s.db, "RELEASE outer");
  } else {
    r = commit ? Exec(s.db, "COMMIT") : Exec(s.db, "ROLLBACK");
    if (commit && r) Exec(s.db, "ROLLBACK");
    s.owner = {};
  }
  s.mutex.unlock();
  return r;
}

void SetBusyTimeout(DWORD milliseconds) {
  State& s = S();
  std::lock_guard guard(s.mutex);
  s.busyTimeout = milliseconds;
  if (s.db) Sql().busy_timeout(s.db, static_cast<int>(std::min<DWORD>(milliseconds, 0x7FFFFFFF)));
}

void Close() {
  State& s = S();
  std::lock_guard guard(s.mutex);
  if (s.depth) return;
  if (s.db && s.pid == getpid()) {
    for (auto& [sql, statement] : s.statements) Sql().finalize(statement);
    Sql().close_v2(s.db);
  }
  s.statements.clear();
  s.db = nullptr;
}

std::string Path() {
  State& s = S();
  std::lock_guard guard(s.mutex);
  return s.db ? s.path : RegistryPath();
}

Refusal LastRefusal() {
  State& s = S();
  std::lock_guard guard(s.mutex);
  return s.refusal;
}

void FailWritesAfter(int count, LONG error) {
  State& s = S();
  std::lock_guard guard(s.mutex);
  s.failAfter = count < 0 ? -1 : count;
  s.failError = error;
}

LONG KeyExists(sqlite3* db, std::int64_t id) {
  Stmt q(db, "SELECT 1 FROM keys WHERE id = ?1");
  int rc = q.Bind(1, id).Step();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : FromSqlite(rc);
}

LONG FindChild(sqlite3* db, std::int64_t parent, std::string_view name, std::int64_t* id) {
  Stmt q(db, "SELECT id FROM keys WHERE parent = ?1 AND name = ?2");
  int rc = q.Bind(1, parent).Bind(2, name).Step();
  *id = rc == SQLITE_ROW ? q.Int(0) : 0;
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc);
}

LONG Walk(sqlite3* db, std::int64_t id, const std::vector<std::string_view>& parts,
          std::int64_t* found) {
  for (std::string_view part : parts) {
    std::int64_t next;
    if (LONG r = FindChild(db, id, part, &next)) return r;
    if (!next) {
      *found = 0;
      return ERROR_SUCCESS;
    }
    id = next;
  }
  *found = id;
  return ERROR_SUCCESS;
}

LONG FindKey(sqlite3* db, std::int64_t base, const std::vector<std::string_view>& parts,
             std::int64_t* id) {
  if (LONG r = KeyExists(db, base)) return r;
  if (LONG r = Walk(db, base, parts, id)) return r;
  return *id ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

#define ZEL_SUBTREE                                                                            \
  "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = " \
  "t.id) "
constexpr const char* kDeleteTreeValues = ZEL_SUBTREE "DELETE FROM vals WHERE key IN t";
constexpr const char* kDeleteTreeKeys = ZEL_SUBTREE "DELETE FROM keys WHERE id IN t AND id <> ?2";
#undef ZEL_SUBTREE

LONG DeleteBelow(sqlite3* db, std::int64_t id, bool keepTop) {
  Stmt v(db, kDeleteTreeValues);
  if (LONG r = v.Bind(1, id).Run()) return r;
  Stmt k(db, kDeleteTreeKeys);
  return k.Bind(1, id).Bind(2, keepTop ? id : std::int64_t{0}).Run();
}

LONG AddKey(sqlite3* db, std::int64_t parent, std::string_view name, std::int64_t* id) {
  Stmt ins(db, "INSERT INTO keys(parent, name) VALUES(?1, ?2)");
  if (LONG r = ins.Bind(1, parent).Bind(2, name).Run()) return r;
  *id = Sql().last_insert_rowid(db);
  return ERROR_SUCCESS;
}

LONG HasSubkeys(sqlite3* db, std::int64_t id, bool* any) {
  Stmt kids(db, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
  int rc = kids.Bind(1, id).Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return FromSqlite(rc);
  *any = rc == SQLITE_ROW;
  return ERROR_SUCCESS;
}

LONG Children(sqlite3* db, std::int64_t parent, std::vector<Child>* out) {
  Stmt q(db, "SELECT name, id FROM keys WHERE parent = ?1");
  q.Bind(1, parent);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) out->push_back({std::string(q.Text(0)), q.Int(1)});
  return rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc);
}

LONG SetValue(sqlite3* db, std::int64_t key, std::string_view name, DWORD type,
              std::string_view data) {
  Stmt up(db,
          "INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
          "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data");
  return up.Bind(1, key)
      .Bind(2, name)
      .Bind(3, std::int64_t{type})
      .BindBlob(4, data.data(), data.size())
      .Run();
}

LONG GetValue(sqlite3* db, std::int64_t key, std::string_view name, Value* value) {
  Stmt q(db, "SELECT type, data FROM vals WHERE key = ?1 AND name = ?2");
  int rc = q.Bind(1, key).Bind(2, name).Step();
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  value->type = static_cast<DWORD>(q.Int(0));
  value->data.assign(q.Blob(1));
  return ERROR_SUCCESS;
}

LONG DeleteValue(sqlite3* db, std::int64_t key, std::string_view name) {
  Stmt d(db, "DELETE FROM vals WHERE key = ?1 AND name = ?2");
  if (LONG r = d.Bind(1, key).Bind(2, name).Run()) return r;
  return Sql().changes(db) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LONG ValueAt(sqlite3* db, std::int64_t key, DWORD index, std::string* name, Value* value) {
  // The ids found here and the index-th chosen by us, for the reason given at Children.
  std::vector<std::int64_t> ids;
  Stmt all(db, "SELECT id FROM vals WHERE key = ?1");
  all.Bind(1, key);
  int rc;
  while ((rc = all.Step()) == SQLITE_ROW) ids.push_back(all.Int(0));
  if (rc != SQLITE_DONE) return FromSqlite(rc);
  if (index >= ids.size()) return ERROR_NO_MORE_ITEMS;
  std::nth_element(ids.begin(), ids.begin() + index, ids.end());
  Stmt q(db, "SELECT name, type, data FROM vals WHERE id = ?1");
  rc = q.Bind(1, ids[index]).Step();
  if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  name->assign(q.Text(0));
  value->type = static_cast<DWORD>(q.Int(1));
  value->data.assign(q.Blob(2));
  return ERROR_SUCCESS;
}

}  // namespace zel::platform::regdb

namespace zel::platform {

LONG InOneRegistryRead(const std::function<LONG()>& body) {
  regdb::State& s = regdb::S();
  std::lock_guard guard(s.mutex);
  sqlite3* db;
  if (LONG r = regdb::Db(&db)) return r;
  regdb::ReadTransaction read(db);
  if (LONG r = read.Status()) return r;
  return body();
}

}  // namespace zel::platform
