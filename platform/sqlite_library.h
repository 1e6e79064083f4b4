// SQLite, loaded by its run-time name (libsqlite3.so.0) with the first call
// that needs it, so that a process that never reaches the registry starts
// without it. Only its header is used at build time.
#pragma once

#include <sqlite3.h>

namespace zel::platform {

// The SQLite calls the platform makes. (clang-format moves this list on each
// run, so it is left as written.)
// clang-format off
#define ZEL_SQLITE_CALLS(X)                                                                   \
  X(open_v2)                                                                                  \
  X(close) X(close_v2) X(exec) X(extended_result_codes) X(busy_timeout) X(create_collation)   \
      X(prepare_v3) X(step) X(reset) X(clear_bindings) X(finalize) X(bind_int64) X(bind_text) \
          X(bind_blob) X(bind_zeroblob) X(column_int64) X(column_text) X(column_bytes)        \
              X(column_blob) X(last_insert_rowid) X(changes) X(wal_checkpoint_v2) X(wal_hook)    \
                  X(vfs_find) X(vfs_register)
// clang-format on

struct SqliteCalls {
// NOLINTNEXTLINE(bugprone-macro-parentheses): the argument is a name being declared
#define ZEL_SQLITE_FIELD(name) decltype(&::sqlite3_##name) name = nullptr;
  ZEL_SQLITE_CALLS(ZEL_SQLITE_FIELD)
#undef ZEL_SQLITE_FIELD
};

// Set by LoadSqlite once every call is found.
inline const SqliteCalls* g_sqlite = nullptr;

// Loads SQLite unless it is loaded: false when the library or one of its calls
// cannot be found (a later call tries again). Once loaded it stays loaded for
// the life of the process, since hosts may reach the registry from their exit
// handlers. The caller serialises the calls (the registry holds its mutex).
bool LoadSqlite();

// The calls, once LoadSqlite has answered true.
inline const SqliteCalls& Sql() { return *g_sqlite; }

}  // namespace zel::platform
