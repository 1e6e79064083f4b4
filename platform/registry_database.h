// The registry's database: one SQLite connection per process to the file
// that ZELIMGIO_REGISTRY names ($XDG_DATA_HOME/zelimgio/registry.db
// otherwise), its transactions, and every statement on its two tables:
//
// keys(id, parent, name): the tree; HKEY_CLASSES_ROOT is row 1.
// vals(id, key, name, type, data): values; `id` keeps the order of first writing.
//
// Names compare with NOCASE. Changes run in BEGIN IMMEDIATE transactions,
// which wait for other writers through the busy timeout instead of failing on
// a stale snapshot. All of it runs with the registry's mutex held: through
// Locked, Reading or an open transaction.
#pragma once

#include <zelimgio/registry.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/sqlite_library.h"

namespace zel::platform::regdb {

constexpr std::int64_t kRootId = 1;

// The registry's error for an SQLite result code.
LONG FromSqlite(int rc);

// The registry's order of names: compared folded to upper case, as the
// platform's registry does (so "_" sorts after letters).
int CompareFolded(std::string_view a, std::string_view b);

// Runs `f(db)` with the registry's mutex held and the connection open (its
// failure is the answer); an exception from `f` answers ERROR_NOT_ENOUGH_MEMORY.
template <class F>
LONG Locked(F&& f);
// Locked, in one read transaction unless the caller has one open; `f` only reads.
template <class F>
LONG Reading(F&& f);
// Runs `body()` as one change of the file: its own transaction, or a
// savepoint inside the caller's; rolled back when it fails. ERROR_ACCESS_DENIED
// when the file is open for reading only.
template <class F>
LONG Change(sqlite3* db, F&& body);

// The transactions that the registry's callers open, nested on one thread.
// Begin keeps the mutex locked until the matching End.
LONG BeginTransaction();
LONG EndTransaction(bool commit);
void SetBusyTimeout(DWORD milliseconds);
// Closes the connection unless a transaction is open.
void Close();
// The file the connection uses, or the one the next call will open.
std::string Path();
void FailWritesAfter(int count, LONG error);
// Why the last opening of the file was refused before SQLite saw it: the
// error and the file or folder at fault with its owner and mode (error
// ERROR_SUCCESS when it was not).
struct Refusal {
  LONG error = ERROR_SUCCESS;
  std::string path;
  std::uint32_t owner = 0, mode = 0;
};
Refusal LastRefusal();

// Keys.
LONG KeyExists(sqlite3* db, std::int64_t id);  // ERROR_KEY_DELETED when it is gone
// The child of `parent` named `name` into *id (0 when there is none).
LONG FindChild(sqlite3* db, std::int64_t parent, std::string_view name, std::int64_t* id);
// Follows `parts` from `id`; *found 0 when a part is missing.
LONG Walk(sqlite3* db, std::int64_t id, const std::vector<std::string_view>& parts,
          std::int64_t* found);
// The existing key `parts` below the existing key `base`, into *id.
LONG FindKey(sqlite3* db, std::int64_t base, const std::vector<std::string_view>& parts,
             std::int64_t* id);
LONG AddKey(sqlite3* db, std::int64_t parent, std::string_view name, std::int64_t* id);
LONG HasSubkeys(sqlite3* db, std::int64_t id, bool* any);
// Deletes the key `id` with everything below it; `keepTop` keeps the key itself.
LONG DeleteBelow(sqlite3* db, std::int64_t id, bool keepTop);
struct Child {
  std::string name;
  std::int64_t id;
};
// The subkeys of `parent`, unordered. The callers order them rather than
// SQLite, whose sort would open a temporary table (with a page cache of its
// own) for every call.
LONG Children(sqlite3* db, std::int64_t parent, std::vector<Child>* out);

// Values.
struct Value {
  DWORD type = 0;
  std::string data;
};
// Sets or replaces the value `name` of `key`; a replaced value keeps its place.
LONG SetValue(sqlite3* db, std::int64_t key, std::string_view name, DWORD type,
              std::string_view data);
// ERROR_FILE_NOT_FOUND when `key` has no value `name`.
LONG GetValue(sqlite3* db, std::int64_t key, std::string_view name, Value* value);
LONG DeleteValue(sqlite3* db, std::int64_t key, std::string_view name);
// The index-th value of `key` in the order of first writing; ERROR_NO_MORE_ITEMS past the last.
LONG ValueAt(sqlite3* db, std::int64_t key, DWORD index, std::string* name, Value* value);

namespace detail {
using Body = LONG (*)(void* context, sqlite3* db);
LONG RunLocked(Body body, void* context);
LONG RunReading(Body body, void* context);
LONG RunChange(sqlite3* db, Body body, void* context);
template <class F>
void* Context(F& f) {
  return const_cast<void*>(static_cast<const void*>(&f));
}
template <class F>
LONG Call(void* f, sqlite3* db) {
  return (*static_cast<F*>(f))(db);
}
template <class F>
LONG CallWithoutDb(void* f, sqlite3*) {
  return (*static_cast<F*>(f))();
}
}  // namespace detail

template <class F>
LONG Locked(F&& f) {
  return detail::RunLocked(&detail::Call<std::remove_reference_t<F>>, detail::Context(f));
}
template <class F>
LONG Reading(F&& f) {
  return detail::RunReading(&detail::Call<std::remove_reference_t<F>>, detail::Context(f));
}
template <class F>
LONG Change(sqlite3* db, F&& body) {
  return detail::RunChange(db, &detail::CallWithoutDb<std::remove_reference_t<F>>,
                           detail::Context(body));
}

}  // namespace zel::platform::regdb
