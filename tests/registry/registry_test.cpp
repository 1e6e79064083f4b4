/*
 * Drives the registry functions against a real file and pins names and order, value types,
 * deletion, refusals, transactions, the file's place, and sharing among threads and processes.
 * Most steps go through the short helpers; the functions are called directly where a size, a
 * handle or a disposition matters. The connection and ZELIMGIO_REGISTRY belong to the whole
 * process, so a test that changes the variable must close the connection for it to take effect,
 * and sets the path back at its end. Tests that fork close the connection first and learn the
 * child's result from its exit status or a pipe.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/test_hooks.h"
#include "registry/registry_helpers.h"

namespace {

using zeltest::GetString;
using zeltest::KeyExists;
using zeltest::SetString;
using zeltest::Subkeys;
using zeltest::ValueNames;

class Registry : public zeltest::RegistryTest {};

// The error constants are unsigned and the functions return LONG; the cast lets both sides of a
// comparison have one type.
constexpr LONG L(std::uint32_t e) { return static_cast<LONG>(e); }

TEST_F(Registry, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
  ASSERT_EQ(SetString("Alpha\\Beta", "Name", "one"), 0);
  zel::RegKey key;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "ALPHA\\beta", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, key.put(), &disposition),
            0);
  // Creating under another spelling must open the key that is there.
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  const char two[] = "two";
  ASSERT_EQ(RegSetValueExA(key.get(), "NAME", 0, REG_SZ, reinterpret_cast<const BYTE*>(two), 4), 0);
  EXPECT_EQ(GetString("alpha\\BETA", "name"), "two");
  // A single entry shows that writing through "ALPHA" made no second key beside "Alpha".
  EXPECT_EQ(Subkeys(""), std::vector<std::string>{"Alpha"});
  EXPECT_EQ(Subkeys("alpha"), std::vector<std::string>{"Beta"});
  EXPECT_EQ(ValueNames("Alpha\\Beta"), std::vector<std::string>{"Name"});
}

TEST_F(Registry, SubkeysEnumerateInAscendingOrderFoldedToUpperCase) {
  // Comparing raw bytes would give A, B1, C, _under, a2, b, {7A31}. Folding puts a2 before b, and
  // b before B1 because a prefix sorts first.
  for (const char* name : {"b", "_under", "C", "a2", "A", "{7A31}", "B1"})
    ASSERT_EQ(SetString(std::string("Root\\") + name, nullptr, "x"), 0);
  // Folded to upper case, '_' (0x5F) sorts after the letters and '{' after it.
  EXPECT_EQ(Subkeys("Root"),
            (std::vector<std::string>{"A", "a2", "b", "B1", "C", "_under", "{7A31}"}));

  zel::RegKey root;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Root", 0, KEY_READ, root.put()), 0);
  // Too small for "_under", the subkey at index 5.
  char small[3];
  DWORD size = sizeof small;
  EXPECT_EQ(RegEnumKeyExA(root.get(), 5, small, &size, nullptr, nullptr, nullptr, nullptr),
            L(ERROR_MORE_DATA));
  // On this error the size counts the zero, unlike the length that a successful call gives back.
  EXPECT_EQ(size, 7u);  // "_under" and its zero
  // The failed call left 7 here, more than the buffer holds, so the size must be set again.
  size = sizeof small;
  // Seven subkeys have the indexes 0 to 6, so 7 is the first one past the end.
  EXPECT_EQ(RegEnumKeyExA(root.get(), 7, small, &size, nullptr, nullptr, nullptr, nullptr),
            L(ERROR_NO_MORE_ITEMS));
}

TEST_F(Registry, ValuesEnumerateInTheOrderFirstWritten) {
  // Each value holds its own name as text, and the order written is not alphabetical, so sorting
  // would be noticed.
  for (const char* name : {"zeta", "", "alpha", "Mid"}) ASSERT_EQ(SetString("K", name, name), 0);
  ASSERT_EQ(SetString("K", "ZETA", "again"), 0);  // rewriting keeps its place
  EXPECT_EQ(ValueNames("K"), (std::vector<std::string>{"zeta", "", "alpha", "Mid"}));
  EXPECT_EQ(GetString("K", "zeta"), "again");
  EXPECT_EQ(GetString("K"), "");  // the default value, written with an empty name

  zel::RegKey key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "K", 0, KEY_ALL_ACCESS, key.put()), 0);
  EXPECT_EQ(RegDeleteValueA(key.get(), "Zeta"), 0);
  // The first delete used another spelling and must have removed this same value.
  EXPECT_EQ(RegDeleteValueA(key.get(), "zeta"), L(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(ValueNames("K"), (std::vector<std::string>{"", "alpha", "Mid"}));
}

TEST_F(Registry, StringNumberAndBinaryValuesReadBackAsWritten) {
  zel::RegKey key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "Types", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            key.put(), nullptr),
            0);
  // The bytes differ at the two ends and the top bit is set, so a swapped byte order or a lost
  // sign bit would show. The stored form is 01 00 00 C7.
  DWORD number = 0xC7000001u;
  // Zeros at the start and in the middle would cut the value short if it were handled as text.
  const BYTE binary[] = {0, 1, 2, 0, 255};
  const char text[] = "abc";
  ASSERT_EQ(RegSetValueExA(key.get(), "n", 0, REG_DWORD, reinterpret_cast<BYTE*>(&number), 4), 0);
  ASSERT_EQ(RegSetValueExA(key.get(), "b", 0, REG_BINARY, binary, sizeof binary), 0);
  // Null data is accepted with size 0, as an empty value. The last check of this test shows null
  // with a size of 4 being refused.
  ASSERT_EQ(RegSetValueExA(key.get(), "e", 0, REG_BINARY, nullptr, 0), 0);
  // A string is kept with one terminating zero whether or not the size counted it.
  ASSERT_EQ(RegSetValueExA(key.get(), "s", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 3), 0);

  struct Case {
    const char* name;
    DWORD type;
    std::vector<BYTE> bytes;
  };
  const Case cases[] = {
      {"n", REG_DWORD, {0x01, 0x00, 0x00, 0xC7}},
      {"b", REG_BINARY, {0, 1, 2, 0, 255}},
      {"e", REG_BINARY, {}},
      {"s", REG_SZ, {'a', 'b', 'c', 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD type = 0, size = 0;
    // Without a buffer the call answers only the type and the size.
    ASSERT_EQ(RegQueryValueExA(key.get(), c.name, nullptr, &type, nullptr, &size), 0);
    EXPECT_EQ(type, c.type);
    ASSERT_EQ(size, c.bytes.size());
    // The extra byte keeps the pointer from being null for the empty value, which would turn the
    // read into another size query. The 0xEE filling makes bytes that were not written stand out.
    std::vector<BYTE> got(size + 1, 0xEE);
    ASSERT_EQ(RegQueryValueExA(key.get(), c.name, nullptr, nullptr, got.data(), &size), 0);
    got.resize(size);
    EXPECT_EQ(got, c.bytes);
  }
  BYTE two[2];
  DWORD size = sizeof two;
  // A buffer of 2 for 5 bytes fails, and the size still tells how much is needed.
  EXPECT_EQ(RegQueryValueExA(key.get(), "b", nullptr, nullptr, two, &size), L(ERROR_MORE_DATA));
  EXPECT_EQ(size, 5u);

  // A number must have exactly 4 bytes.
  EXPECT_EQ(RegSetValueExA(key.get(), "n", 0, REG_DWORD, binary, 5), L(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RegSetValueExA(key.get(), "m", 0, 7 /* REG_MULTI_SZ */, binary, 5),
            L(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RegSetValueExA(key.get(), "x", 0, REG_BINARY, nullptr, 4), L(ERROR_INVALID_PARAMETER));
}

TEST_F(Registry, DeletingKeysAndTrees) {
  ASSERT_EQ(SetString("T\\A\\B", "v", "1"), 0);
  ASSERT_EQ(SetString("T\\C", "v", "2"), 0);
  ASSERT_EQ(SetString("T", "v", "3"), 0);
  zel::RegKey b;
  // Opened before its key is deleted, to see what a handle answers once the key is gone.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "T\\A\\B", 0, KEY_ALL_ACCESS, b.put()), 0);

  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "T\\A"), L(ERROR_ACCESS_DENIED));  // has a subkey
  // Unlike RegDeleteKeyA just above, this takes the subkeys along, and it finds the key under
  // another spelling.
  EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "t\\a"), 0);
  EXPECT_FALSE(KeyExists("T\\A"));
  EXPECT_EQ(RegSetValueExA(b.get(), "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2),
            L(ERROR_KEY_DELETED));
  EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "T\\A"), L(ERROR_FILE_NOT_FOUND));

  // Without a subkey name the tree's contents go and the key stays.
  zel::RegKey t;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "T", 0, KEY_ALL_ACCESS, t.put()), 0);
  EXPECT_EQ(RegDeleteTreeA(t.get(), nullptr), 0);
  EXPECT_TRUE(KeyExists("T"));
  EXPECT_TRUE(Subkeys("T").empty());
  EXPECT_TRUE(ValueNames("T").empty());
  // Succeeds now because T has no subkeys left.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "T"), 0);
  EXPECT_TRUE(Subkeys("").empty());
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, ""), L(ERROR_ACCESS_DENIED));  // the root stays
}

TEST_F(Registry, RefusesBadHandlesPathsAndAccess) {
  zel::RegKey key;
  EXPECT_EQ(RegOpenKeyExA(nullptr, "x", 0, KEY_READ, key.put()), L(ERROR_INVALID_HANDLE));
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "missing", 0, KEY_READ, key.put()),
            L(ERROR_FILE_NOT_FOUND));
  // A failed open leaves no handle behind.
  EXPECT_FALSE(key);
  // Each path has an empty part: in the middle, at the start or at the end.
  for (const char* bad : {"a\\\\b", "\\a", "a\\"})
    EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, bad, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              key.put(), nullptr),
              L(ERROR_BAD_PATHNAME))
        << bad;
  // One character more than the 255 that a key's name may have.
  std::string longName(256, 'n');
  EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, longName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, key.put(), nullptr),
            L(ERROR_INVALID_PARAMETER));
  ASSERT_EQ(SetString("ReadOnly", nullptr, "x"), 0);
  // Access belongs to the handle: the write below is refused although SetString has just written
  // the same key.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "ReadOnly", 0, KEY_READ, key.put()), 0);
  EXPECT_EQ(RegSetValueExA(key.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("y"), 2),
            L(ERROR_ACCESS_DENIED));
  EXPECT_EQ(GetString("ReadOnly"), "x");
}

TEST_F(Registry, DefaultValueOfASubkeyReadsEmptyWhenUnset) {
  ASSERT_EQ(SetString("P\\Set", nullptr, "text"), 0);
  ASSERT_EQ(SetString("P\\Unset", "other", "v"), 0);
  char buffer[16];
  LONG size = sizeof buffer;
  ASSERT_EQ(RegQueryValueA(HKEY_CLASSES_ROOT, "P\\Set", buffer, &size), 0);
  EXPECT_STREQ(buffer, "text");
  // Four characters and the zero.
  EXPECT_EQ(size, 5);
  size = sizeof buffer;
  // The key exists and only its default value is unset, so this succeeds with an empty text. The
  // missing key at the end of the test is an error.
  ASSERT_EQ(RegQueryValueA(HKEY_CLASSES_ROOT, "P\\Unset", buffer, &size), 0);
  EXPECT_STREQ(buffer, "");
  size = 2;
  EXPECT_EQ(RegQueryValueA(HKEY_CLASSES_ROOT, "P\\Set", buffer, &size), L(ERROR_MORE_DATA));
  size = sizeof buffer;
  EXPECT_EQ(RegQueryValueA(HKEY_CLASSES_ROOT, "P\\None", buffer, &size), L(ERROR_FILE_NOT_FOUND));
}

TEST_F(Registry, TransactionsCommitOrRollBackAsOne) {
  // Transactions nest. The inner one is rolled back and takes Tx\B with it; the outer one commits
  // and keeps Tx\A.
  ASSERT_EQ(ZelRegBeginTransaction(), 0);
  ASSERT_EQ(SetString("Tx\\A", nullptr, "a"), 0);
  ASSERT_EQ(ZelRegBeginTransaction(), 0);
  ASSERT_EQ(SetString("Tx\\B", nullptr, "b"), 0);
  ASSERT_EQ(ZelRegEndTransaction(false), 0);  // the inner part only
  ASSERT_EQ(ZelRegEndTransaction(true), 0);
  EXPECT_EQ(Subkeys("Tx"), std::vector<std::string>{"A"});
  {
    // Ends with the block. Abandon makes that end a rollback, where it would otherwise commit.
    zel::RegTransaction tx;
    ASSERT_EQ(tx.Status(), 0);
    ASSERT_EQ(SetString("Tx\\C", nullptr, "c"), 0);
    tx.Abandon();
  }
  EXPECT_EQ(Subkeys("Tx"), std::vector<std::string>{"A"});
  EXPECT_EQ(ZelRegEndTransaction(true), L(ERROR_INVALID_PARAMETER));  // none open
}

TEST_F(Registry, FailingWritesHookStopsChangesAndKeepsEarlierOnes) {
  // The two allowed changes are creating F and writing "one". Opening F again is no change, so
  // writing "two" is the third and fails.
  ZelRegFailWritesAfter(2, L(ERROR_DISK_FULL));
  EXPECT_EQ(SetString("F", "one", "1"), 0);  // creating F is the first change
  EXPECT_EQ(SetString("F", "two", "2"), L(ERROR_DISK_FULL));
  EXPECT_EQ(ValueNames("F"), std::vector<std::string>{"one"});
  ZelRegFailWritesAfter(-1, 0);
  EXPECT_EQ(SetString("F", "two", "2"), 0);
}

TEST_F(Registry, KeepsItsContentsAcrossConnections) {
  ASSERT_EQ(SetString("Kept\\Sub", "v", "value"), 0);
  // The next read has to open the file again, so it sees what was stored and nothing held by the
  // old connection.
  ZelRegClose();
  EXPECT_EQ(GetString("KEPT\\sub", "V"), "value");
  char path[4096];
  ASSERT_EQ(ZelRegGetPath(path, sizeof path), 0);
  EXPECT_EQ(path, RegistryFile());
}

// The log is moved into the file and emptied as it grows, so that a process
// opening the registry has little to read through first. Without that, these
// changes leave more than 1.5 MB of log.
TEST_F(Registry, TheLogStaysShort) {
  // SQLite keeps its write-ahead log beside the file and normally removes it when the last
  // connection closes, so it is measured while the connection is open.
  const std::string log = RegistryFile() + "-wal";
  constexpr std::uintmax_t kBound = 512 * 1024;  // 64 frames and one change
  // Each of the first forty writes commits separately and logs whole pages, so the log grows much
  // faster than the values themselves.
  const std::string value(3000, 'x');
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(SetString("Log\\Single" + std::to_string(i), "v", value), 0);
    ASSERT_LE(std::filesystem::file_size(log), kBound) << i;
  }
  {
    zel::RegTransaction tx;
    ASSERT_EQ(tx.Status(), 0);
    for (int i = 0; i < 20; ++i)
      ASSERT_EQ(SetString("Log\\Together" + std::to_string(i), "v", value), 0);
    ASSERT_EQ(SetString("Log", "last", "kept"), 0);
  }
  // Measured after the block, since changes not yet committed cannot be moved into the file.
  EXPECT_LE(std::filesystem::file_size(log), kBound);
  ZelRegClose();
  // Forty single keys and twenty written together; "last" is a value of Log, not a subkey.
  EXPECT_EQ(Subkeys("Log").size(), 60u);
  EXPECT_EQ(GetString("Log", "last"), "kept");
}

TEST_F(Registry, DefaultFileLivesUnderTheUsersDataFolder) {
  std::string home = zeltest::TempPath("home-" + std::to_string(::getpid()));
  std::string xdg = zeltest::TempPath("xdg-" + std::to_string(::getpid()));
  // Only this folder is made here. The ones below it, and the whole XDG path, are left to the
  // registry, which creates them for its default file but not for a named one.
  std::filesystem::create_directories(home);
  const char* oldHome = std::getenv("HOME");
  // Copied, because changing the environment may invalidate the pointer that getenv gave.
  std::string savedHome = oldHome ? oldHome : "";
  const char* oldXdg = std::getenv("XDG_DATA_HOME");
  std::string savedXdg = oldXdg ? oldXdg : "";
  ::unsetenv("ZELIMGIO_REGISTRY");
  ::setenv("HOME", home.c_str(), 1);

  ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  ZelRegClose();
  EXPECT_EQ(SetString("X", nullptr, "x"), 0);
  // With both variables set, XDG_DATA_HOME wins over HOME.
  EXPECT_TRUE(std::filesystem::exists(xdg + "/zelimgio/registry.db"));

  ::unsetenv("XDG_DATA_HOME");
  ZelRegClose();
  EXPECT_EQ(SetString("H", nullptr, "h"), 0);
  EXPECT_TRUE(std::filesystem::exists(home + "/.local/share/zelimgio/registry.db"));
  EXPECT_FALSE(KeyExists("X"));  // another file

  ZelRegClose();
  if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
  if (oldXdg) ::setenv("XDG_DATA_HOME", savedXdg.c_str(), 1);
  ::setenv("ZELIMGIO_REGISTRY", RegistryFile().c_str(), 1);
}

TEST_F(Registry, AFileThatIsNotARegistryIsLeftUntouched) {
  // Without SQLite's header this is no database. Reading and writing must both refuse it and leave
  // every byte as it was.
  const std::vector<std::uint8_t> garbage(5000, 'G');
  zeltest::WriteFile(RegistryFile(), garbage);
  zel::RegKey key;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "x", 0, KEY_READ, key.put()), L(ERROR_BADDB));
  EXPECT_EQ(SetString("x", nullptr, "x"), L(ERROR_BADDB));
  EXPECT_EQ(zeltest::ReadFile(RegistryFile()), garbage);
}

// A mistyped ZELIMGIO_REGISTRY makes no tree of folders.
TEST_F(Registry, AMissingFolderOfANamedFileIsAnError) {
  // Three levels of folders are missing: ".d", "a" and "b".
  std::string nested = RegistryFile() + ".d/a/b/registry.db";
  ::setenv("ZELIMGIO_REGISTRY", nested.c_str(), 1);
  ZelRegClose();
  EXPECT_EQ(SetString("x", nullptr, "x"), L(ERROR_PATH_NOT_FOUND));
  char folder[4096] = {};
  EXPECT_EQ(ZelRegGetRefusal(folder, sizeof folder, nullptr, nullptr), L(ERROR_PATH_NOT_FOUND));
  // The folder reported is the one that should hold the file, not the topmost one missing.
  EXPECT_EQ(folder, RegistryFile() + ".d/a/b");
  EXPECT_FALSE(std::filesystem::exists(RegistryFile() + ".d"));
  ZelRegClose();
  ::setenv("ZELIMGIO_REGISTRY", RegistryFile().c_str(), 1);
}

TEST_F(Registry, AFileThatCannotBeCreatedFailsCleanly) {
  std::string blocker = RegistryFile() + ".file";
  zeltest::WriteFile(blocker, {1});
  // The parent exists but is no folder, so the result is ERROR_CANTOPEN and not the
  // ERROR_PATH_NOT_FOUND of a missing one.
  std::string inside = blocker + "/registry.db";  // a folder that is a file
  ::setenv("ZELIMGIO_REGISTRY", inside.c_str(), 1);
  ZelRegClose();
  EXPECT_EQ(SetString("x", nullptr, "x"), L(ERROR_CANTOPEN));
  ::setenv("ZELIMGIO_REGISTRY", RegistryFile().c_str(), 1);
}

// Runs `body` in `n` child processes and waits for all; true when each
// exited with 0.
template <class Body>
bool InChildren(int n, Body body) {
  ZelRegClose();  // a connection never crosses fork
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    // _exit ends the child at once, without running the exit handlers it inherited from the test
    // program.
    if (pid == 0) ::_exit(body(i) ? 0 : 1);
    children.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // `ok` is combined after the wait, so every child is waited for even when an earlier one
    // failed.
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

TEST_F(Registry, ConcurrentProcessesWritingKeepEveryChange) {
  constexpr int kProcesses = 6, kKeys = 40;
  ASSERT_TRUE(InChildren(kProcesses, [](int child) {
    for (int k = 0; k < kKeys; ++k) {
      std::string path = "Shared\\P" + std::to_string(child) + "\\K" + std::to_string(k);
      // The value names its writer and key: child 3 writes 3017 for key 17. Keys stay below 1000,
      // so no two values are alike.
      if (LONG e = SetString(path, "v", std::to_string(child * 1000 + k))) {
        std::fprintf(stderr, "child %d, key %d: error %ld\n", child, k, static_cast<long>(e));
        return false;
      }
      // All children write to this one key, each under its own value name, so a lost update would
      // show as a missing name.
      if (SetString("Shared\\Common", ("c" + std::to_string(child)).c_str(), "x")) return false;
      // After every tenth key, deletes a tree that does not exist. Even among the other writers
      // the answer must be "not found" and not a busy error.
      if (k % 10 == 9 && RegDeleteTreeA(HKEY_CLASSES_ROOT, (path + "\\none").c_str()) !=
                             static_cast<LONG>(ERROR_FILE_NOT_FOUND))
        return false;
    }
    return true;
  }));
  // One subkey for each child, and Common.
  EXPECT_EQ(Subkeys("Shared").size(), kProcesses + 1u);
  for (int child = 0; child < kProcesses; ++child) {
    std::string base = "Shared\\P" + std::to_string(child);
    ASSERT_EQ(Subkeys(base).size(), static_cast<std::size_t>(kKeys));
    EXPECT_EQ(GetString(base + "\\K17", "v"), std::to_string(child * 1000 + 17));
  }
  EXPECT_EQ(ValueNames("Shared\\Common").size(), static_cast<std::size_t>(kProcesses));
}

TEST_F(Registry, ConcurrentThreadsShareTheConnection) {
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the elements are read after all threads are
  // joined, so no lock is needed.
  std::vector<LONG> failures(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &failures] {
      for (int k = 0; k < 25; ++k) {
        std::string path = "Threads\\T" + std::to_string(t) + "\\K" + std::to_string(k);
        if (LONG r = SetString(path, "v", "x")) failures[t] = r;
        // Only the first thread does this, at k = 0, 5, 10, 15 and 20, which makes the five values
        // counted at the end. Its transactions must not disturb what the other threads write over
        // the same connection.
        if (t == 0 && k % 5 == 0) {
          zel::RegTransaction tx;
          if (tx.Status() || SetString("Threads\\Tx", std::to_string(k).c_str(), "x"))
            failures[t] = 1;
        }
        // A thread must see its own writes at once: k + 1 keys after round k.
        if (Subkeys("Threads\\T" + std::to_string(t)).size() != static_cast<std::size_t>(k + 1))
          failures[t] = 2;
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<LONG>(4, 0));
  // The four threads' keys and Tx.
  EXPECT_EQ(Subkeys("Threads").size(), 5u);
  EXPECT_EQ(ValueNames("Threads\\Tx").size(), 5u);
}

// A child process that holds the registry's write lock until released.
struct LockHolder {
  // The child reports through `ready` and then blocks on `release` until the parent writes to it.
  int ready[2] = {-1, -1}, release[2] = {-1, -1};
  pid_t pid = -1;
  bool Start() {
    if (::pipe(ready) || ::pipe(release)) return false;
    // Closed before the fork, so that the child opens a connection of its own.
    ZelRegClose();
    pid = ::fork();
    if (pid == 0) {
      // The transaction stays open while the child waits for the parent, and that is what keeps
      // the lock held.
      bool ok = ZelRegBeginTransaction() == 0 && SetString("Held", nullptr, "child") == 0;
      char c = ok ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release[0], &c, 1);
      ok = ok && ZelRegEndTransaction(true) == 0;
      ::_exit(ok ? 0 : 1);
    }
    char c = 0;
    // True only after the child has reported that it holds the lock, so the caller needs no delay
    // before testing against it.
    return pid > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
  }
  // True when the child committed and ended well.
  bool Finish() {
    if (pid <= 0) return false;
    char c = 'x';
    (void)!::write(release[1], &c, 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Tells the destructor that the child has been waited for, so it does not signal a process id
    // that may since belong to another process.
    pid = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // When a failed ASSERT skips Finish, the child is still waiting on its pipe; it is killed and
  // waited for here.
  ~LockHolder() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (int fd : {ready[0], ready[1], release[0], release[1]})
      if (fd >= 0) ::close(fd);
  }
};

TEST_F(Registry, ConcurrentLockHeldPastTheTimeoutGivesBusyThenClears) {
  LockHolder holder;
  ASSERT_TRUE(holder.Start());
  // Far below the 10000 that TearDown sets, so the blocked write gives up soon.
  ZelRegSetBusyTimeout(200);
  EXPECT_EQ(SetString("Parent", nullptr, "p"), L(ERROR_BUSY));
  EXPECT_FALSE(KeyExists("Held"));  // readers see the last committed state
  EXPECT_TRUE(holder.Finish());
  // The same write goes through once the child has committed, so the busy result left the
  // connection usable.
  EXPECT_EQ(SetString("Parent", nullptr, "p"), 0);
  EXPECT_EQ(GetString("Held"), "child");
}

}  // namespace
