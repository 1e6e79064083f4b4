/*
 * Looks up each listed SQLite call into one static table and publishes the table through g_sqlite
 * once it is complete, so callers see either no table or a full one.
 */
#include "platform/sqlite_library.h"

#include <type_traits>

#include "platform/loaded_library.h"

namespace zel::platform {

bool LoadSqlite() {
  if (g_sqlite) return true;
  LoadedLibrary library("libsqlite3.so.0");
  if (!library) return false;
  static SqliteCalls calls;
  bool complete = true;
#define ZEL_SQLITE_FIND(name)                                                               \
  calls.name = library.Find<std::remove_pointer_t<decltype(calls.name)>>("sqlite3_" #name); \
  complete = complete && calls.name;
  ZEL_SQLITE_CALLS(ZEL_SQLITE_FIND)
#undef ZEL_SQLITE_FIND
  if (!complete) return false;  // closed again
  // Keeps the library open past this scope; the table points into its code.
  library.release();
  g_sqlite = &calls;
  return true;
}

}  // namespace zel::platform
