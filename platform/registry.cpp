// The registry: keys and values in one SQLite database shared by processes.
//
// keys(id, parent, name): the tree; HKEY_CLASSES_ROOT is row 1.
// vals(id, key, name, type, data): values; `id` keeps the order of first writing.
// Names compare with NOCASE; enumeration sorts by ZELCASE, which folds to upper
// case first as the platform's registry does (so "_" sorts after letters).
// Changes run in BEGIN IMMEDIATE transactions, which wait for other writers
// through the busy timeout instead of failing on a stale snapshot.
// SQLite itself is loaded with the first call that needs the file, so that a
// process that never reaches the registry starts without it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zelimgio/registry.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/registry_read.h"

struct ZelRegKey {
  static constexpr std::uint32_t kMagic = 0x5A52454Bu;
  std::uint32_t magic = kMagic;
  std::int64_t id;
  REGSAM access;
};

namespace {

// The SQLite calls the registry makes, found in libsqlite3 when it is loaded.
#define ZEL_SQLITE_CALLS(X)                                                                    \
  X(open_v2) X(close) X(close_v2) X(exec) X(extended_result_codes) X(busy_timeout)             \
  X(create_collation) X(prepare_v3) X(step) X(reset) X(clear_bindings) X(finalize)             \
  X(bind_int64) X(bind_text) X(bind_blob) X(bind_zeroblob) X(column_int64) X(column_text)      \
  X(column_bytes) X(column_blob) X(last_insert_rowid) X(changes) X(wal_checkpoint_v2) X(wal_hook)

struct SqliteCalls {
#define ZEL_SQLITE_FIELD(name) decltype(&::sqlite3_##name) name = nullptr;
  ZEL_SQLITE_CALLS(ZEL_SQLITE_FIELD)
#undef ZEL_SQLITE_FIELD
};

// Set once SQLite is loaded, before the first connection opens: every call
// below that reaches it has a connection.
const SqliteCalls* g_sqlite = nullptr;
const SqliteCalls& Sql() { return *g_sqlite; }

// Loads SQLite by its run-time name; null when it cannot be loaded. It stays
// loaded. Called with the registry's mutex held.
const SqliteCalls* LoadSqlite() {
  static SqliteCalls calls;
  void* library = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!library) return nullptr;
  bool complete = true;
#define ZEL_SQLITE_FIND(name)                                                              \
  calls.name = reinterpret_cast<decltype(calls.name)>(::dlsym(library, "sqlite3_" #name)); \
  complete = complete && calls.name;
  ZEL_SQLITE_CALLS(ZEL_SQLITE_FIND)
#undef ZEL_SQLITE_FIND
  return complete ? &calls : nullptr;
}

#undef ZEL_SQLITE_CALLS

constexpr std::int64_t kRootId = 1;
constexpr int kApplicationId = 0x5A454C52;  // "ZELR"
constexpr int kSchemaVersion = 1;
constexpr std::size_t kMaxKeyName = 255;
constexpr std::size_t kMaxValueName = 16383;
constexpr DWORD kMaxValueSize = 1u << 20;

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
  // Prepared statements of `db` not in use, by the address of their SQL text.
  std::vector<std::pair<const char*, sqlite3_stmt*>> statements;
};

// Never destroyed: hosts may touch the registry from their own exit handlers.
State& S() {
  static State* s = new State;
  return *s;
}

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

int FoldUpper(unsigned char c) {
  return c >= 'a' && c <= 'z' ? c - 32 : c;
}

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

std::string RegistryPath() {
  if (const char* p = std::getenv("ZELIMGIO_REGISTRY"); p && *p) return p;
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

LONG CheckContent(sqlite3* db, Content* content) {
  std::int64_t app = 0, version = 0, tables = 0;
  LONG r = ERROR_SUCCESS;
  if (!ReadPragma(db, "PRAGMA application_id", &app, &r)) return r;
  if (!ReadPragma(db, "PRAGMA user_version", &version, &r)) return r;
  if (app == 0) {
    if (!ReadPragma(db, "SELECT count(*) FROM sqlite_master", &tables, &r)) return r;
    // Tables without our id: another program's, unless another process set
    // the file up (tables and id in one commit) between the two reads.
    if (tables != 0 && !ReadPragma(db, "PRAGMA application_id", &app, &r)) return r;
    if (tables != 0 && app == kApplicationId &&
        !ReadPragma(db, "PRAGMA user_version", &version, &r))
      return r;
  }
  if (app == kApplicationId && version == kSchemaVersion) {
    *content = Content::kOurs;
    return ERROR_SUCCESS;
  }
  if (app != 0 || tables != 0) return ERROR_BADDB;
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
  if (!lock.owns_lock() || !s.db || s.pid != getpid() || !s.unsaved || s.depth || s.reading)
    return;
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
  const std::string folder =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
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
    if (!g_sqlite && !(g_sqlite = LoadSqlite())) return ERROR_MOD_NOT_FOUND;
    std::string path = RegistryPath();
    if (path.empty()) return ERROR_CANTOPEN;
    MakeParents(path);
    const Access access = ChooseAccess(path);
    sqlite3* db = nullptr;
    int rc = access == Access::kReadWrite
                 ? Sql().open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 nullptr)
             : access == Access::kReadOnly
                 ? Sql().open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr)
                 : Sql().open_v2(FileUri(path, "immutable=1").c_str(), &db,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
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

struct Resolved {
  std::int64_t id;
  REGSAM access;
};

LONG Resolve(HKEY key, Resolved* r) {
  if (key == HKEY_CLASSES_ROOT) {
    *r = {kRootId, KEY_ALL_ACCESS};
    return ERROR_SUCCESS;
  }
  if (!key || key->magic != ZelRegKey::kMagic) return ERROR_INVALID_HANDLE;
  *r = {key->id, key->access};
  return ERROR_SUCCESS;
}

// Splits "a\b\c" into its parts; empty parts or over-long names are refused.
LONG SplitPath(const char* subKey, std::vector<std::string_view>* parts) {
  if (!subKey) return ERROR_SUCCESS;
  std::string_view rest(subKey);
  if (rest.empty()) return ERROR_SUCCESS;
  while (true) {
    std::size_t cut = rest.find('\\');
    std::string_view part = rest.substr(0, cut);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (part.size() > kMaxKeyName) return ERROR_INVALID_PARAMETER;
    parts->push_back(part);
    if (cut == std::string_view::npos) return ERROR_SUCCESS;
    rest.remove_prefix(cut + 1);
  }
}

LONG KeyExists(sqlite3* db, std::int64_t id) {
  Stmt q(db, "SELECT 1 FROM keys WHERE id = ?1");
  int rc = q.Bind(1, id).Step();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : FromSqlite(rc);
}

// The child of `parent` named `name` into *id (0 when there is none).
LONG FindChild(sqlite3* db, std::int64_t parent, std::string_view name, std::int64_t* id) {
  Stmt q(db, "SELECT id FROM keys WHERE parent = ?1 AND name = ?2");
  int rc = q.Bind(1, parent).Bind(2, name).Step();
  *id = rc == SQLITE_ROW ? q.Int(0) : 0;
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc);
}

// Follows `parts` from `id`; *found 0 when a part is missing.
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

// The existing key `parts` below the existing key `base`, into *id.
LONG FindKey(sqlite3* db, std::int64_t base, const std::vector<std::string_view>& parts,
             std::int64_t* id) {
  if (LONG r = KeyExists(db, base)) return r;
  if (LONG r = Walk(db, base, parts, id)) return r;
  return *id ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// Runs `body` as one change of the file: its own transaction, or a savepoint
// inside the caller's.
template <class Body>
LONG Change(sqlite3* db, Body&& body) {
  State& s = S();
  if (s.readOnly) return ERROR_ACCESS_DENIED;
  if (s.failAfter == 0) return s.failError;
  bool outer = s.depth > 0;
  if (LONG r = Exec(db, outer ? "SAVEPOINT change" : "BEGIN IMMEDIATE")) return r;
  LONG r = body();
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

HKEY NewHandle(std::int64_t id, REGSAM access) {
  auto* k = new (std::nothrow) ZelRegKey;
  if (!k) return nullptr;
  k->id = id;
  k->access = access;
  return k;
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

template <class F>
LONG Locked(F&& f) {
  State& s = S();
  std::lock_guard guard(s.mutex);
  sqlite3* db;
  if (LONG r = Db(&db)) return r;
  try {
    return f(db);
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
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

// Locked, in one read transaction; `f` only reads.
template <class F>
LONG Reading(F&& f) {
  return Locked([&](sqlite3* db) -> LONG {
    ReadTransaction read(db);
    if (LONG r = read.Status()) return r;
    return f(db);
  });
}

struct Child {
  std::string name;
  std::int64_t id;
};

// The subkeys of `parent`, unordered. The callers order them rather than
// SQLite, whose sort would open a temporary table (with a page cache of its
// own) for every call.
LONG Children(sqlite3* db, std::int64_t parent, std::vector<Child>* out) {
  Stmt q(db, "SELECT name, id FROM keys WHERE parent = ?1");
  q.Bind(1, parent);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) out->push_back({std::string(q.Text(0)), q.Int(1)});
  return rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc);
}

// Ascending ZELCASE order of the names; names that fold alike (which a key's
// subkeys never do) by age.
bool InRegistryOrder(const Child& a, const Child& b) {
  int order = CompareUpper(nullptr, static_cast<int>(a.name.size()), a.name.data(),
                           static_cast<int>(b.name.size()), b.name.data());
  return order ? order < 0 : a.id < b.id;
}

// Copies `text` into a caller's buffer of `*size` characters (zero included);
// *size becomes the length without the zero.
LONG CopyName(std::string_view text, char* out, DWORD* size) {
  if (!out || !size) return ERROR_INVALID_PARAMETER;
  if (text.size() + 1 > *size) {
    *size = static_cast<DWORD>(text.size() + 1);
    return ERROR_MORE_DATA;
  }
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = 0;
  *size = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

LONG CopyData(std::string_view data, BYTE* out, DWORD* size) {
  if (out && !size) return ERROR_INVALID_PARAMETER;
  if (!size) return ERROR_SUCCESS;
  DWORD need = static_cast<DWORD>(data.size());
  if (out && *size < need) {
    *size = need;
    return ERROR_MORE_DATA;
  }
  if (out && need) std::memcpy(out, data.data(), need);
  *size = need;
  return ERROR_SUCCESS;
}

}  // namespace

ZEL_API LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD, char*, DWORD, REGSAM access,
                             void*, HKEY* result, DWORD* disposition) {
  if (!result || !subKey) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Resolved base;
  if (LONG r = Resolve(key, &base)) return r;
  std::vector<std::string_view> parts;
  if (LONG r = SplitPath(subKey, &parts)) return r;
  return Locked([&](sqlite3* db) -> LONG {
    if (LONG r = KeyExists(db, base.id)) return r;
    std::int64_t id;
    if (LONG r = Walk(db, base.id, parts, &id)) return r;
    bool created = false;
    if (!id) {
      LONG r = Change(db, [&]() -> LONG {
        // Walk again inside the transaction: another process may have added parts.
        if (LONG w = KeyExists(db, base.id)) return w;
        std::int64_t at = base.id;
        for (std::string_view part : parts) {
          std::int64_t next;
          if (LONG f = FindChild(db, at, part, &next)) return f;
          if (!next) {
            Stmt ins(db, "INSERT INTO keys(parent, name) VALUES(?1, ?2)");
            if (LONG i = ins.Bind(1, at).Bind(2, part).Run()) return i;
            next = Sql().last_insert_rowid(db);
            created = true;
          }
          at = next;
        }
        id = at;
        return ERROR_SUCCESS;
      });
      if (r) return r;
    }
    HKEY h = NewHandle(id, access);
    if (!h) return ERROR_NOT_ENOUGH_MEMORY;
    *result = h;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  });
}

ZEL_API LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD, REGSAM access, HKEY* result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Resolved base;
  if (LONG r = Resolve(key, &base)) return r;
  std::vector<std::string_view> parts;
  if (LONG r = SplitPath(subKey, &parts)) return r;
  return Reading([&](sqlite3* db) -> LONG {
    std::int64_t id;
    if (LONG r = FindKey(db, base.id, parts, &id)) return r;
    HKEY h = NewHandle(id, access);
    if (!h) return ERROR_NOT_ENOUGH_MEMORY;
    *result = h;
    return ERROR_SUCCESS;
  });
}

ZEL_API LONG RegCloseKey(HKEY key) {
  if (key == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
  if (!key || key->magic != ZelRegKey::kMagic) return ERROR_INVALID_HANDLE;
  key->magic = 0;
  delete key;
  return ERROR_SUCCESS;
}

ZEL_API LONG RegDeleteKeyA(HKEY key, const char* subKey) {
  if (!subKey) return ERROR_INVALID_PARAMETER;
  Resolved base;
  if (LONG r = Resolve(key, &base)) return r;
  std::vector<std::string_view> parts;
  if (LONG r = SplitPath(subKey, &parts)) return r;
  return Locked([&](sqlite3* db) -> LONG {
    return Change(db, [&]() -> LONG {
      std::int64_t id;
      if (LONG r = FindKey(db, base.id, parts, &id)) return r;
      if (id == kRootId) return ERROR_ACCESS_DENIED;
      Stmt kids(db, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
      int rc = kids.Bind(1, id).Step();
      if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
      if (rc != SQLITE_DONE) return FromSqlite(rc);
      return DeleteBelow(db, id, false);
    });
  });
}

ZEL_API LONG RegDeleteTreeA(HKEY key, const char* subKey) {
  Resolved base;
  if (LONG r = Resolve(key, &base)) return r;
  std::vector<std::string_view> parts;
  if (LONG r = SplitPath(subKey, &parts)) return r;
  return Locked([&](sqlite3* db) -> LONG {
    return Change(db, [&]() -> LONG {
      std::int64_t id;
      if (LONG r = FindKey(db, base.id, parts, &id)) return r;
      bool keepTop = !subKey || id == kRootId;
      if (id == kRootId && subKey && *subKey) return ERROR_ACCESS_DENIED;
      return DeleteBelow(db, id, keepTop);
    });
  });
}

ZEL_API LONG RegSetValueExA(HKEY key, const char* name, DWORD, DWORD type, const BYTE* data,
                            DWORD size) {
  Resolved base;
  if (LONG r = Resolve(key, &base)) return r;
  if (!(base.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  std::string_view valueName = name ? name : "";
  if (valueName.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
  if ((!data && size) || size > kMaxValueSize) return ERROR_INVALID_PARAMETER;
  std::string_view bytes(reinterpret_cast<const char*>(data), data ? size : 0);
  std::string text;
  switch (type) {
    case REG_SZ:
      // Stored with exactly one terminating zero, whatever the caller counted.
      text.assign(bytes.substr(0, bytes.find('\0')));
      text.push_back('\0');
      bytes = text;
      break;
    case REG_DWORD:
      if (size != 4) return ERROR_INVALID_PARAMETER;
      break;
    case REG_BINARY: break;
    default: return ERROR_INVALID_PARAMETER;
  }
  return Locked([&](sqlite3* db) -> LONG {
    return Change(db, [&]() -> LONG {
      if (LONG r = KeyExists(db, base.id)) return r;
      Stmt up(db,
              "INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
              "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data");
      return up.Bind(1, base.id)
          .Bind(2, valueName)
          .Bind(3, std::int64_t{type})
          .BindBlob(4, bytes.data(), bytes.size())
          .Run();
    });
  });
}

ZEL_API LONG RegQueryValueExA(HKEY key, const char* name, DWORD*, DWORD* type, BYTE* data,
                              DWORD* size) {
  Resolved base;
  if (LONG r = Resolve(key, &base)) return r;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  std::string_view valueName = name ? name : "";
  return Reading([&](sqlite3* db) -> LONG {
    if (LONG r = KeyExists(db, base.id)) return r;
    Stmt q(db, "SELECT type, data FROM vals WHERE key = ?1 AND name = ?2");
    int rc = q.Bind(1, base.id).Bind(2, valueName).Step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    if (type) *type = static_cast<DWORD>(q.Int(0));
    return CopyData(q.Blob(1), data, size);
  });
}

namespace {

// RegQueryValueA's work, in the caller's read transaction: the subkey, then
// its default value as a string.
LONG QueryDefaultValue(sqlite3* db, std::int64_t base, const std::vector<std::string_view>& parts,
                       char* data, LONG* size) {
  std::int64_t id;
  if (LONG r = FindKey(db, base, parts, &id)) return r;
  Stmt q(db, "SELECT type, data FROM vals WHERE key = ?1 AND name = ?2");
  int rc = q.Bind(1, id).Bind(2, std::string_view("")).Step();  // the unnamed value
  if (rc == SQLITE_DONE) {
    // A key without a default value reads as the empty string.
    if (size && data && *size < 1) {
      *size = 1;
      return ERROR_MORE_DATA;
    }
    if (data) data[0] = 0;
    if (size) *size = 1;
    return ERROR_SUCCESS;
  }
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  if (q.Int(0) != REG_SZ) return ERROR_BADKEY;
  if (!size) return ERROR_SUCCESS;
  DWORD capacity = *size < 0 ? 0 : static_cast<DWORD>(*size);
  LONG r = CopyData(q.Blob(1), reinterpret_cast<BYTE*>(data), &capacity);
  *size = static_cast<LONG>(capacity);
  return r;
}

}  // namespace

ZEL_API LONG RegQueryValueA(HKEY key, const char* subKey, char* data, LONG* size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  Resolved base;
  if (LONG r = Resolve(key, &base)) return r;
  std::vector<std::string_view> parts;
  if (LONG r = SplitPath(subKey, &parts)) return r;
  return Reading(
      [&](sqlite3* db) { return QueryDefaultValue(db, base.id, parts, data, size); });
}

ZEL_API LONG RegDeleteValueA(HKEY key, const char* name) {
  Resolved base;
  if (LONG r = Resolve(key, &base)) return r;
  if (!(base.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  std::string_view valueName = name ? name : "";
  return Locked([&](sqlite3* db) -> LONG {
    return Change(db, [&]() -> LONG {
      if (LONG r = KeyExists(db, base.id)) return r;
      Stmt d(db, "DELETE FROM vals WHERE key = ?1 AND name = ?2");
      if (LONG r = d.Bind(1, base.id).Bind(2, valueName).Run()) return r;
      return Sql().changes(db) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
  });
}

ZEL_API LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD*,
                           char* keyClass, DWORD* classSize, void*) {
  Resolved base;
  if (LONG r = Resolve(key, &base)) return r;
  if (!name || !nameSize) return ERROR_INVALID_PARAMETER;
  return Reading([&](sqlite3* db) -> LONG {
    if (LONG r = KeyExists(db, base.id)) return r;
    std::vector<Child> children;
    if (LONG r = Children(db, base.id, &children)) return r;
    if (index >= children.size()) return ERROR_NO_MORE_ITEMS;
    auto nth = children.begin() + index;
    std::nth_element(children.begin(), nth, children.end(), InRegistryOrder);
    if (keyClass && classSize && *classSize) keyClass[0] = 0;
    if (classSize) *classSize = 0;
    return CopyName(nth->name, name, nameSize);
  });
}

ZEL_API LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD*, DWORD* type,
                           BYTE* data, DWORD* dataSize) {
  Resolved base;
  if (LONG r = Resolve(key, &base)) return r;
  if (!name || !nameSize || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
  return Reading([&](sqlite3* db) -> LONG {
    if (LONG r = KeyExists(db, base.id)) return r;
    // The index-th value in the order of first writing (ascending id), found
    // here for the reason given at Children.
    std::vector<std::int64_t> ids;
    Stmt all(db, "SELECT id FROM vals WHERE key = ?1");
    all.Bind(1, base.id);
    int rc;
    while ((rc = all.Step()) == SQLITE_ROW) ids.push_back(all.Int(0));
    if (rc != SQLITE_DONE) return FromSqlite(rc);
    if (index >= ids.size()) return ERROR_NO_MORE_ITEMS;
    std::nth_element(ids.begin(), ids.begin() + index, ids.end());
    Stmt q(db, "SELECT name, type, data FROM vals WHERE id = ?1");
    rc = q.Bind(1, ids[index]).Step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    if (type) *type = static_cast<DWORD>(q.Int(1));
    LONG r = CopyName(q.Text(0), name, nameSize);
    LONG d = CopyData(q.Blob(2), data, dataSize);
    return r ? r : d;
  });
}

ZEL_API LONG ZelRegBeginTransaction() {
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

ZEL_API LONG ZelRegEndTransaction(BOOL commit) {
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

ZEL_API void ZelRegSetBusyTimeout(DWORD milliseconds) {
  State& s = S();
  std::lock_guard guard(s.mutex);
  s.busyTimeout = milliseconds;
  if (s.db) Sql().busy_timeout(s.db, static_cast<int>(std::min<DWORD>(milliseconds, 0x7FFFFFFF)));
}

ZEL_API void ZelRegClose() {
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

ZEL_API LONG ZelRegGetPath(char* path, DWORD size) {
  State& s = S();
  std::lock_guard guard(s.mutex);
  std::string p = s.db ? s.path : RegistryPath();
  if (p.empty()) return ERROR_CANTOPEN;
  DWORD n = size;
  return CopyName(p, path, &n);
}

ZEL_API void ZelRegFailWritesAfter(int count, LONG error) {
  State& s = S();
  std::lock_guard guard(s.mutex);
  s.failAfter = count < 0 ? -1 : count;
  s.failError = error;
}

namespace zel::platform {

LONG RegistrySubkeys(HKEY key, const char* subKey, std::vector<std::string>* names) {
  names->clear();
  Resolved base;
  if (LONG r = Resolve(key, &base)) return r;
  std::vector<std::string_view> parts;
  if (LONG r = SplitPath(subKey, &parts)) return r;
  return Reading([&](sqlite3* db) -> LONG {
    std::int64_t id;
    if (LONG r = FindKey(db, base.id, parts, &id)) return r;
    std::vector<Child> children;
    if (LONG r = Children(db, id, &children)) return r;
    std::sort(children.begin(), children.end(), InRegistryOrder);
    names->reserve(children.size());
    for (Child& c : children) names->push_back(std::move(c.name));
    return ERROR_SUCCESS;
  });
}

LONG InOneRegistryRead(const std::function<LONG()>& body) {
  State& s = S();
  std::lock_guard guard(s.mutex);
  sqlite3* db;
  if (LONG r = Db(&db)) return r;
  ReadTransaction read(db);
  if (LONG r = read.Status()) return r;
  return body();
}

}  // namespace zel::platform
