// The file layer the registry opens its database through: the system's
// default SQLite VFS, with one change to shared memory.
//
// In WAL mode SQLite keeps the wal-index in the -shm file and writes it
// through a shared mapping. It extends that file by writing one byte per
// 4 KiB page, which on a file system of smaller blocks leaves most of each
// page without a block: on a nearly full disk the first store into such a
// page raises SIGBUS and kills the host. Every region SQLite maps is faulted
// in writable here first (MADV_POPULATE_WRITE), which allocates its blocks or
// fails with an error; the failure reaches the caller as SQLITE_FULL and no
// byte of the region is ever stored to.
#pragma once

namespace zel::platform {

// The VFS's name for sqlite3_open_v2, registered on the first call (not as the
// default, so other SQLite users in the process are untouched); null if it
// cannot be registered, in which case SQLite's default is used. LoadSqlite
// must have answered true. The caller serialises the calls.
const char* RegistryVfs();

}  // namespace zel::platform
