// Storages in compound files: round trips, modes, sharing, damaged files,
// failed commits, and a check by an independent reader.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zelimgio/storage.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "storage/storage_helpers.h"
#include "support/test_support.h"

namespace {

using zeltest::Bytes;
using zeltest::GetStream;
using zeltest::Names;
using zeltest::PutStream;
using zeltest::ReadFile;
using zeltest::TempPath;
using zeltest::WriteFile;

// No STGM_DIRECT appears because that flag is zero: a mode without STGM_TRANSACTED is direct. The
// direct writer here takes exclusive sharing, since a direct read-write open with
// STGM_SHARE_DENY_WRITE is refused, as RootModesAndMissingFiles checks.
constexpr DWORD kDirect = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kTransacted = STGM_TRANSACTED | STGM_READWRITE | STGM_SHARE_DENY_WRITE;
constexpr DWORD kReadOnly = STGM_READ | STGM_SHARE_DENY_WRITE;
constexpr CLSID kRootClass = {
    0x8E1F3A02, 0x5B7C, 0x4D21, {0x9A, 0x6E, 0x0C, 0x3B, 0x5D, 0x77, 0x10, 0xEE}};
constexpr CLSID kSubClass = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
// One short of the 31 UTF-16 units that a compound-file directory entry can hold beside its
// terminator.
const char16_t* const kLongName = u"8E1F3A02-5B7C-4D21-9A6E-0C3B5D";  // 30 characters
// The last character lies outside the 16-bit range and takes a surrogate pair, so the name is 8
// characters but 9 UTF-16 units. The unit count decides its place in the listing order.
const char16_t* const kWideName = u"\u00e9t\u00e9 \u65e5\u672c \U0001F600";

// The i / 97 term keeps the data from repeating every 256 bytes. Without it each 512-byte sector
// would be alike and a misplaced one would go unnoticed. With seed 1, byte 0 is 17 and byte 512 is
// 17 + 5 = 22.
std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t((i * 131 + seed * 17 + i / 97) & 0xFF);
  return v;
}

// A file with small and large streams, a wide name, a substorage, classes.
void WriteSample(const std::string& path) {
  // The ASSERT macros return from this function only, so it must stay void, and a caller goes on
  // after a failure here.
  ComPtr<IStorage> root;
  ASSERT_EQ(ZelCreateFileStorage(path.c_str(), kDirect | STGM_CREATE, root.put()), S_OK);
  ASSERT_EQ(root->SetClass(kRootClass), S_OK);
  PutStream(root.get(), kLongName, Pattern(32, 1));
  PutStream(root.get(), u"empty", {});
  // 70000 bytes fill 137 sectors of 512 bytes, more than the 128 that one sector of the allocation
  // table can map, so the table itself needs a second sector.
  PutStream(root.get(), u"large", Pattern(70000, 2));  // beyond the small-stream cut-off
  PutStream(root.get(), kWideName, Bytes("wide"));
  ComPtr<IStorage> sub;
  ASSERT_EQ(root->CreateStorage(u"sub", kDirect, 0, 0, sub.put()), S_OK);
  ASSERT_EQ(sub->SetClass(kSubClass), S_OK);
  PutStream(sub.get(), u"inner", Pattern(5000, 3));
  // The substorage is released first, so nothing is open below the root when it commits.
  sub.reset();
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
}

// Must match WriteSample item for item: the lengths and seeds given to Pattern are repeated here,
// and a change in one needs the same change in the other.
void ExpectSample(IStorage* root) {
  STATSTG stat;
  ASSERT_EQ(root->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_TRUE(stat.clsid == kRootClass);
  // Elements are listed in compound-file order, shorter names first and equal lengths by
  // upper-cased letters. The lengths here are 3, 5, 5, 9 and 30 units, which is not the order in
  // which WriteSample made them.
  EXPECT_EQ(Names(root),
            (std::vector<std::u16string>{u"sub", u"empty", u"large", kWideName, kLongName}));
  EXPECT_EQ(GetStream(root, kLongName), Pattern(32, 1));
  // Looked up in capitals on purpose: element names match without regard to case.
  EXPECT_EQ(GetStream(root, u"EMPTY"), std::vector<std::uint8_t>{});
  EXPECT_EQ(GetStream(root, u"large"), Pattern(70000, 2));
  EXPECT_EQ(GetStream(root, kWideName), Bytes("wide"));
  ComPtr<IStorage> sub;
  // Read access is all that is asked for, because some callers pass a root that was itself opened
  // for reading only.
  ASSERT_EQ(
      root->OpenStorage(u"sub", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, sub.put()),
      S_OK);
  // STATFLAG_DEFAULT makes Stat allocate the name, which the caller must free. The root's Stat
  // above passes STATFLAG_NONAME and so has nothing to free.
  ASSERT_EQ(sub->Stat(&stat, STATFLAG_DEFAULT), S_OK);
  EXPECT_EQ(std::u16string(stat.pwcsName), u"sub");
  CoTaskMemFree(stat.pwcsName);
  EXPECT_TRUE(stat.clsid == kSubClass);
  EXPECT_EQ(GetStream(sub.get(), u"inner"), Pattern(5000, 3));
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  // A directory iterator gives no fixed order, so the names are sorted to make the result
  // comparable with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// Empties the folder first, so that leftovers of an earlier run cannot upset a listing by FilesIn
// or make mkfifo and symlink fail on a name that exists.
std::string FreshDir(const std::string& name) {
  std::string dir = TempPath(name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(FileStorageTest, DataSurvivesCloseAndReopen) {
  std::string path = TempPath("sample.stg");
  WriteSample(path);
  for (DWORD mode : {kDirect, kTransacted, kReadOnly, DWORD(STGM_READ | STGM_SHARE_EXCLUSIVE)}) {
    // Declared inside the loop so that each root is released before the next open. The first mode
    // is exclusive and would otherwise get the second one refused.
    ComPtr<IStorage> root;
    ASSERT_EQ(ZelOpenFileStorage(path.c_str(), mode, root.put()), S_OK) << std::hex << mode;
    ExpectSample(root.get());
  }
  EXPECT_EQ(ZelIsStorageFile(path.c_str()), S_OK);

  // The same bytes load into a memory storage.
  auto bytes = ReadFile(path);
  ComPtr<IStorage> memory;
  ASSERT_EQ(ZelOpenMemoryStorage(bytes.data(), bytes.size(), kTransacted, memory.put()), S_OK);
  ExpectSample(memory.get());

  // The root of a file is named by its path.
  ComPtr<IStorage> root;
  ASSERT_EQ(ZelOpenFileStorage(path.c_str(), kReadOnly, root.put()), S_OK);
  STATSTG stat;
  ASSERT_EQ(root->Stat(&stat, STATFLAG_DEFAULT), S_OK);
  std::u16string name(stat.pwcsName);
  CoTaskMemFree(stat.pwcsName);
  // The expected name is the canonical path, with links and dots resolved. Each 16-bit unit is
  // narrowed to one char, so the comparison holds only for a temporary path in plain ASCII.
  EXPECT_EQ(std::string(name.begin(), name.end()), std::filesystem::canonical(path).string());
}

// The inner blocks matter: each closing brace releases a root, and the next block opens the file
// to see what that release left on disk.
TEST(FileStorageTest, DirectWritesOnCommitOrReleaseTransactedOnlyOnCommit) {
  std::string path = TempPath("modes.stg");
  {
    ComPtr<IStorage> root;
    ASSERT_EQ(ZelCreateFileStorage(path.c_str(), kDirect | STGM_CREATE, root.put()), S_OK);
    EXPECT_EQ(ZelIsStorageFile(path.c_str()), S_OK);  // direct creation writes at once
    PutStream(root.get(), u"kept", Bytes("released without commit"));
  }
  {
    ComPtr<IStorage> root;
    ASSERT_EQ(ZelOpenFileStorage(path.c_str(), kTransacted, root.put()), S_OK);
    EXPECT_EQ(GetStream(root.get(), u"kept"), Bytes("released without commit"));
    // Taken after the open and compared after the release, so it also shows that a transacted
    // session with no commit does not touch the file at all.
    auto before = ReadFile(path);
    PutStream(root.get(), u"dropped", Bytes("never committed"));
    ASSERT_EQ(root->DestroyElement(u"kept"), S_OK);

    // Revert returns to the last commit and reverts what was open.
    ComPtr<IStream> open;
    // Held across the Revert below. Its element was never committed, so the stream loses its
    // backing and must answer STG_E_REVERTED.
    ASSERT_EQ(root->OpenStream(u"dropped", nullptr, kDirect, 0, open.put()), S_OK);
    ASSERT_EQ(root->Revert(), S_OK);
    EXPECT_EQ(open->Write("x", 1, nullptr), STG_E_REVERTED);
    EXPECT_EQ(Names(root.get()), std::vector<std::u16string>{u"kept"});
    // A change made after Revert is pending like any other, so the release on the next line has to
    // drop it too.
    PutStream(root.get(), u"dropped", Bytes("again"));
    root.reset();
    EXPECT_EQ(ReadFile(path), before);
  }
  {
    ComPtr<IStorage> root;
    ASSERT_EQ(ZelOpenFileStorage(path.c_str(), kTransacted, root.put()), S_OK);
    PutStream(root.get(), u"committed", Bytes("yes"));
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    // Comes after the last commit and is lost on release, which is why the listing below has only
    // "kept" and "committed".
    PutStream(root.get(), u"after", Bytes("no"));
  }
  ComPtr<IStorage> root;
  ASSERT_EQ(ZelOpenFileStorage(path.c_str(), kReadOnly, root.put()), S_OK);
  EXPECT_EQ(Names(root.get()), (std::vector<std::u16string>{u"kept", u"committed"}));

  // A transacted creation leaves an existing file alone until it commits.
  auto before = ReadFile(path);
  // The read-only root denies writing, so it has to go before the file can be created anew.
  root.reset();
  ASSERT_EQ(ZelCreateFileStorage(path.c_str(), kTransacted | STGM_CREATE, root.put()), S_OK);
  EXPECT_EQ(ReadFile(path), before);
  // Nothing was added, so this commit replaces the file and its two streams with an empty storage.
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  root.reset();
  ASSERT_EQ(ZelOpenFileStorage(path.c_str(), kReadOnly, root.put()), S_OK);
  EXPECT_EQ(Names(root.get()), std::vector<std::u16string>{});
}

TEST(FileStorageTest, RootModesAndMissingFiles) {
  std::string path = TempPath("root-modes.stg");
  WriteSample(path);
  // Each mode is paired with the result of opening an existing, sound file. The entry with kDirect
  // | 3 sets both low access bits, which is none of read, write or read-write.
  struct Case {
    DWORD mode;
    HRESULT open;
  } cases[] = {
      {kDirect, S_OK},
      {kTransacted, S_OK},
      {STGM_TRANSACTED | STGM_READWRITE | STGM_SHARE_DENY_NONE, S_OK},
      {STGM_READ | STGM_SHARE_DENY_WRITE, S_OK},
      {STGM_READWRITE | STGM_SHARE_DENY_WRITE, STG_E_INVALIDFLAG},  // direct writers are exclusive
      {STGM_READ | STGM_SHARE_DENY_NONE, STG_E_INVALIDFLAG},
      {kDirect | STGM_CREATE, STG_E_INVALIDFLAG},
      {kDirect | 3, STG_E_INVALIDFLAG},
      {kDirect | STGM_DELETEONRELEASE, STG_E_INVALIDFUNCTION},
      {kDirect | STGM_SIMPLE, STG_E_INVALIDFUNCTION},
  };
  for (const Case& c : cases) {
    ComPtr<IStorage> root;
    EXPECT_EQ(ZelOpenFileStorage(path.c_str(), c.mode, root.put()), c.open) << std::hex << c.mode;
    // A refused open must leave the pointer null, and a successful one must set it.
    EXPECT_EQ(bool(root), c.open == S_OK);
  }
  ComPtr<IStorage> root;
  // Without STGM_CREATE an existing file is not replaced, and this is reported as its own error.
  EXPECT_EQ(ZelCreateFileStorage(path.c_str(), kDirect, root.put()), STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(ZelCreateFileStorage(path.c_str(), kReadOnly | STGM_CREATE, root.put()),
            STG_E_INVALIDFLAG);
  EXPECT_EQ(ZelOpenFileStorage(TempPath("missing.stg").c_str(), kDirect, root.put()),
            STG_E_FILENOTFOUND);
  // A missing folder is told apart from a missing file, which gives STG_E_FILENOTFOUND above.
  EXPECT_EQ(ZelCreateFileStorage(TempPath("no/such/dir.stg").c_str(), kDirect, root.put()),
            STG_E_PATHNOTFOUND);
  EXPECT_EQ(ZelOpenFileStorage(TempPath("").c_str(), kReadOnly, root.put()), STG_E_ACCESSDENIED);
  EXPECT_EQ(ZelOpenFileStorage(nullptr, kReadOnly, root.put()), STG_E_INVALIDPOINTER);
  EXPECT_EQ(ZelOpenFileStorage(path.c_str(), kReadOnly, nullptr), STG_E_INVALIDPOINTER);
  EXPECT_EQ(ZelIsStorageFile(TempPath("missing.stg").c_str()), STG_E_FILENOTFOUND);
}

// A pipe or a device is never opened in a way that waits: refused at once.
// Run in a child that an alarm ends, so a blocking open fails the test.
TEST(FileStorageTest, SpecialFilesAreRefusedWithoutBlocking) {
  std::string dir = FreshDir("special");
  std::string fifo = dir + "/settings.stg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // If a call blocks, SIGALRM kills the child after 20 seconds, which is not an exit with code 0,
  // so the expectation fails. The && chain stops at the first wrong answer and exits with 1. _exit
  // leaves without running the exit handlers inherited from the test process.
  EXPECT_EXIT(
      {
        alarm(20);
        ComPtr<IStorage> root;
        bool refused =
            ZelOpenFileStorage(fifo.c_str(), kTransacted, root.put()) == STG_E_ACCESSDENIED &&
            ZelOpenFileStorage("/dev/zero", kReadOnly, root.put()) == STG_E_ACCESSDENIED &&
            ZelIsStorageFile(fifo.c_str()) == S_FALSE &&
            ZelCreateFileStorage(fifo.c_str(), kDirect | STGM_CREATE, root.put()) ==
                STG_E_ACCESSDENIED;
        _exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The child worked on the same file system, so the parent can check that the refused creation
  // did not replace the pipe with a regular file.
  struct stat st;
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(FileStorageTest, ShareModesWithinTheProcess) {
  std::string path = TempPath("shared.stg");
  WriteSample(path);
  ComPtr<IStorage> first, second;
  ASSERT_EQ(ZelOpenFileStorage(path.c_str(), kDirect, first.put()), S_OK);
  EXPECT_EQ(ZelOpenFileStorage(path.c_str(), kReadOnly, second.put()), STG_E_SHAREVIOLATION);
  // The same file by another spelling of its path.
  std::string other = TempPath("./shared.stg");
  EXPECT_EQ(ZelOpenFileStorage(other.c_str(), kReadOnly, second.put()), STG_E_SHAREVIOLATION);
  // Creation obeys the same sharing rule: STGM_CREATE does not let a caller replace a file that
  // another root holds exclusively.
  EXPECT_EQ(ZelCreateFileStorage(path.c_str(), kDirect | STGM_CREATE, second.put()),
            STG_E_SHAREVIOLATION);
  first.reset();

  // Readers that deny writing share with each other, not with a writer.
  ASSERT_EQ(ZelOpenFileStorage(path.c_str(), kReadOnly, first.put()), S_OK);
  EXPECT_EQ(ZelOpenFileStorage(path.c_str(), kReadOnly, second.put()), S_OK);
  ComPtr<IStorage> third;
  // This open wants to write, while both readers deny writing to others.
  EXPECT_EQ(ZelOpenFileStorage(path.c_str(), kTransacted, third.put()), STG_E_SHAREVIOLATION);
  first.reset();
  second.reset();
  constexpr DWORD kOpenShared = STGM_TRANSACTED | STGM_READWRITE | STGM_SHARE_DENY_NONE;
  // Two writers may share the file when both are transacted and deny nothing.
  // CommitOnlyIfCurrentAndLinksFollowed shows how their commits meet.
  ASSERT_EQ(ZelOpenFileStorage(path.c_str(), kOpenShared, first.put()), S_OK);
  EXPECT_EQ(ZelOpenFileStorage(path.c_str(), kOpenShared, second.put()), S_OK);
}

TEST(FileStorageTest, NestingUpToTheLimitRoundTrips) {
  std::string path = TempPath("deep.stg");
  {
    ComPtr<IStorage> root;
    ASSERT_EQ(ZelCreateFileStorage(path.c_str(), kDirect | STGM_CREATE, root.put()), S_OK);
    // Holds a reference to every level, since releasing a storage would revert the ones opened
    // below it. The limit is inclusive: kZelStorageDepthMax storages fit below the root and the
    // next one is refused.
    std::vector<ComPtr<IStorage>> chain{root};
    for (int level = 1; level <= kZelStorageDepthMax; ++level) {
      ComPtr<IStorage> sub;
      ASSERT_EQ(chain.back()->CreateStorage(u"level", kDirect, 0, 0, sub.put()), S_OK) << level;
      chain.push_back(sub);
    }
    ComPtr<IStorage> tooDeep;
    EXPECT_EQ(chain.back()->CreateStorage(u"level", kDirect, 0, 0, tooDeep.put()),
              STG_E_ACCESSDENIED);
    PutStream(chain.back().get(), u"bottom", Bytes("deep"));
    // Drops all the substorages before the commit. The root lives on through its own pointer.
    chain.clear();
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }
  // Released, a root reverts what is open below it: the chain is held.
  std::vector<ComPtr<IStorage>> chain(1);
  // The vector starts with one null pointer, which this open fills as level 0.
  ASSERT_EQ(ZelOpenFileStorage(path.c_str(), kReadOnly, chain[0].put()), S_OK);
  for (int level = 1; level <= kZelStorageDepthMax; ++level) {
    ComPtr<IStorage> sub;
    ASSERT_EQ(chain.back()->OpenStorage(u"level", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE,
                                        nullptr, 0, sub.put()),
              S_OK);
    chain.push_back(sub);
  }
  EXPECT_EQ(GetStream(chain.back().get(), u"bottom"), Bytes("deep"));
}

// Every failure to open is one of the two damage codes, never a crash; a
// file that opens must give back what was written.
void ExpectCleanOutcome(const std::vector<std::uint8_t>& bytes, const std::string& what,
                        bool mustFail) {
  // Works from memory, so that thousands of damaged copies need no files.
  ComPtr<IStorage> root;
  HRESULT hr = ZelOpenMemoryStorage(bytes.data(), bytes.size(), kReadOnly, root.put());
  if (SUCCEEDED(hr)) {
    // The caller sets mustFail when the cut removes more than the last sector. A cut within the
    // last 512 bytes may touch only padding, so either outcome is accepted there.
    EXPECT_FALSE(mustFail) << what;
    ComPtr<IEnumSTATSTG> e;  // walk it: every element must read
    ASSERT_EQ(root->EnumElements(0, nullptr, 0, e.put()), S_OK);
    STATSTG s;
    while (e->Next(1, &s, nullptr) == S_OK) {
      if (s.type == STGTY_STREAM) {
        // The size promised by the directory entry must equal the number of bytes the stream
        // delivers, so a sector chain that ends early cannot pass as a shorter stream.
        EXPECT_EQ(GetStream(root.get(), s.pwcsName).size(), s.cbSize);
      }
      CoTaskMemFree(s.pwcsName);
    }
    return;
  }
  EXPECT_FALSE(root);
  EXPECT_TRUE(hr == STG_E_INVALIDHEADER || hr == STG_E_DOCFILECORRUPT)
      << what << std::hex << " " << hr;
}

TEST(FileStorageTest, DamagedFilesFailCleanly) {
  std::string path = TempPath("damage.stg");
  WriteSample(path);
  const auto good = ReadFile(path);
  // The signature decides the error code. Seven of its bytes are not enough to call the input a
  // storage and give STG_E_INVALIDHEADER; all eight with nothing usable behind them give
  // STG_E_DOCFILECORRUPT.
  const std::vector<std::uint8_t> signature(good.begin(), good.begin() + 8);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    HRESULT expected;
  };
  std::vector<Case> cases = {
      {"empty", {}, STG_E_INVALIDHEADER},
      {"text", Bytes("quality=95\n"), STG_E_INVALIDHEADER},
      {"seven signature bytes", {good.begin(), good.begin() + 7}, STG_E_INVALIDHEADER},
      {"signature only", signature, STG_E_DOCFILECORRUPT},
      {"header only", {good.begin(), good.begin() + 512}, STG_E_DOCFILECORRUPT},
      {"half",
       {good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2)},
       STG_E_DOCFILECORRUPT},
      {"one sector short", {good.begin(), good.end() - 512}, STG_E_DOCFILECORRUPT},
  };
  // A name that no storage could make ("a/b") is a damaged entry too.
  {
    std::string named = TempPath("slash.stg");
    ComPtr<IStorage> root;
    ASSERT_EQ(ZelCreateFileStorage(named.c_str(), kDirect | STGM_CREATE, root.put()), S_OK);
    // Written with an underscore first and patched in the bytes afterwards, because the storage
    // calls would not make the name with a slash.
    PutStream(root.get(), u"a_b", Bytes("x"));
    // The release writes the direct storage out, so it has to come before the file is read.
    root.reset();
    auto bytes = ReadFile(named);
    // The name as stored: three little-endian UTF-16 units and a zero unit. The terminator keeps
    // the search from matching the start of a longer name.
    const std::uint8_t name[] = {'a', 0, '_', 0, 'b', 0, 0, 0};
    auto at = std::search(bytes.begin(), bytes.end(), std::begin(name), std::end(name));
    ASSERT_NE(at, bytes.end());
    // Offset 2 is the low byte of the second unit, the underscore.
    at[2] = '/';
    cases.push_back({"name with a slash", bytes, STG_E_DOCFILECORRUPT});
  }
  for (const Case& c : cases) {
    std::string file = TempPath(std::string("damaged-") + c.name);
    WriteFile(file, c.bytes);
    ComPtr<IStorage> root;
    EXPECT_EQ(ZelOpenFileStorage(file.c_str(), kReadOnly, root.put()), c.expected) << c.name;
    EXPECT_FALSE(root);
  }

  // Truncated anywhere: a cut into the data never opens.
  for (std::size_t size = 0; size < good.size(); size += 61)
    ExpectCleanOutcome({good.begin(), good.begin() + std::ptrdiff_t(size)},
                       "truncated to " + std::to_string(size), size < good.size() - 512);

  // Random damage: bytes, sector numbers that end, free or loop chains, and
  // whole 512-byte sectors swapped. Most of it falls on the header, the
  // allocation tables and the directory, which come first in these files.
  std::mt19937 random(20261223);
  // The generator has a fixed seed and its sequence is set by the C++ standard, so the round
  // number in a failure message is enough to repeat the damage. Adding or removing a call to
  // random() changes all later rounds.
  for (int round = 0; round < 3000; ++round) {
    auto bytes = good;
    int hits = 1 + int(random() % 8);
    for (int i = 0; i < hits; ++i) {
      // About two hits in three land in the first 2048 bytes, the rest anywhere in the file.
      std::size_t at = random() % 3 ? random() % 2048 : random() % bytes.size();
      switch (random() % 3) {
        case 0: bytes[at] = std::uint8_t(random()); break;
        case 1: {
          const std::uint32_t values[] = {
              0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD, 0, 1, 0x7FFFFFFF, std::uint32_t(random() % 200)};
          std::uint32_t v = values[random() % 7];
          // Rounds down to a four-byte boundary, where sector numbers sit: 2047 becomes 2044. It
          // also keeps the copy below inside the buffer when the hit is on the file's last bytes.
          at &= ~std::size_t(3);
          std::memcpy(&bytes[at], &v, 4);
          break;
        }
        default: {
          std::size_t a = random() % (bytes.size() / 512) * 512,
                      b = random() % (bytes.size() / 512) * 512;
          std::swap_ranges(bytes.begin() + std::ptrdiff_t(a),
                           bytes.begin() + std::ptrdiff_t(a + 512),
                           bytes.begin() + std::ptrdiff_t(b));
        }
      }
    }
    // Damage may fall on stream contents or unused space and leave a file that still opens, so
    // failure is not demanded.
    ExpectCleanOutcome(bytes, "round " + std::to_string(round), false);
  }
}

// A write that fails leaves the stored file as it was, and no temporary file.
TEST(FileStorageTest, FailedCommitLeavesThePreviousFile) {
  std::string dir = FreshDir("commit");
  std::string path = dir + "/settings.stg";
  {
    ComPtr<IStorage> root;
    ASSERT_EQ(ZelCreateFileStorage(path.c_str(), kDirect, root.put()), S_OK);
    PutStream(root.get(), kLongName, Pattern(32, 9));
  }
  const auto before = ReadFile(path);

  // Files may grow no larger than 16 KiB: the write of a bigger file fails.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error that the commit can report.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered. The hard one stays, so an unprivileged process can raise the
  // limit again afterwards.
  small.rlim_cur = 16 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  for (DWORD mode : {kDirect, kTransacted}) {
    ComPtr<IStorage> root;
    ASSERT_EQ(ZelOpenFileStorage(path.c_str(), mode, root.put()), S_OK);
    PutStream(root.get(), kLongName, Pattern(100000, 10));
    EXPECT_EQ(root->Commit(STGC_DEFAULT), STG_E_MEDIUMFULL);
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"settings.stg"});
    // The changes are still there to be saved again, or dropped.
    ASSERT_EQ(root->DestroyElement(kLongName), S_OK);
    PutStream(root.get(), kLongName, Pattern(40, 11));
    EXPECT_EQ(root->Commit(STGC_DEFAULT), S_OK) << std::hex << mode;
    // Puts back the first contents, because the second mode compares the file with the same
    // "before" bytes. This relies on equal contents being written as equal files.
    PutStream(root.get(), kLongName, Pattern(32, 9));
    EXPECT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }
  {
    // Released with a failing direct write: the old file stays.
    ComPtr<IStorage> root;
    ASSERT_EQ(ZelOpenFileStorage(path.c_str(), kDirect, root.put()), S_OK);
    // The block's end releases the root. Release returns no storage error, so the failed write
    // shows only in the file and folder checked below.
    PutStream(root.get(), u"big", Pattern(100000, 12));
  }
  EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"settings.stg"});

  // The limit is restored before the handler, so that no write can meet the low limit while the
  // signal is deadly again.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);
  ComPtr<IStorage> root;
  ASSERT_EQ(ZelOpenFileStorage(path.c_str(), kReadOnly, root.put()), S_OK);
  EXPECT_EQ(Names(root.get()), std::vector<std::u16string>{kLongName});
  EXPECT_EQ(GetStream(root.get(), kLongName), Pattern(32, 9));
  root.reset();

  // The folder gone: the commit fails and says so.
  ASSERT_EQ(ZelOpenFileStorage(path.c_str(), kTransacted, root.put()), S_OK);
  PutStream(root.get(), u"x", Bytes("x"));
  // Must be the last step, as it deletes the folder that the whole test works in.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(root->Commit(STGC_DEFAULT), STG_E_PATHNOTFOUND);
}

TEST(FileStorageTest, CommitOnlyIfCurrentAndLinksFollowed) {
  std::string dir = FreshDir("current");
  std::string path = dir + "/settings.stg";
  WriteSample(path);
  ComPtr<IStorage> first, second;
  constexpr DWORD kShared = STGM_TRANSACTED | STGM_READWRITE | STGM_SHARE_DENY_NONE;
  ASSERT_EQ(ZelOpenFileStorage(path.c_str(), kShared, first.put()), S_OK);
  ASSERT_EQ(ZelOpenFileStorage(path.c_str(), kShared, second.put()), S_OK);
  PutStream(first.get(), u"first", Bytes("1"));
  PutStream(second.get(), u"second", Bytes("2"));
  ASSERT_EQ(first->Commit(STGC_ONLYIFCURRENT), S_OK);
  const auto afterFirst = ReadFile(path);
  // This root was opened before the first one committed, so the file is no longer the one it read.
  // The refusal must leave the first writer's bytes in place.
  EXPECT_EQ(second->Commit(STGC_ONLYIFCURRENT), STG_E_NOTCURRENT);
  EXPECT_EQ(ReadFile(path), afterFirst);
  EXPECT_EQ(second->Commit(STGC_DEFAULT), S_OK);  // last writer wins when it insists
  // Both shared roots must go before the file is opened exclusively through the link.
  first.reset();
  second.reset();

  // A link to the file stays a link: the file it points to is replaced.
  std::string link = dir + "/link.stg";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  ComPtr<IStorage> root;
  ASSERT_EQ(ZelOpenFileStorage(link.c_str(), kDirect, root.put()), S_OK);
  PutStream(root.get(), u"through link", Bytes("l"));
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  root.reset();
  struct stat st;
  // lstat describes the link itself, where stat would follow it and report the regular file behind
  // it.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(ZelOpenFileStorage(path.c_str(), kReadOnly, root.put()), S_OK);
  EXPECT_EQ(GetStream(root.get(), u"through link"), Bytes("l"));
}

// Python's olefile, an independent reader of compound files, sees the streams
// and bytes written here.
TEST(FileStorageTest, ReadableByAnotherReader) {
  // The second check runs an import, since Python may be present without the module.
  if (access("/usr/bin/python3", X_OK) != 0 ||
      std::system("/usr/bin/python3 -c 'import olefile' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-olefile is not installed";
  std::string path = TempPath("olefile.stg");
  WriteSample(path);
  std::string script = TempPath("read.py");
  std::string text =
      "import hashlib, olefile, sys\n"
      "o = olefile.OleFileIO(sys.argv[1])\n"
      "print(o.root.clsid)\n"
      "for p in sorted(o.listdir(streams=True, storages=False)):\n"
      "    d = o.openstream(p).read()\n"
      "    print('/'.join(p), len(d), hashlib.sha1(d).hexdigest()[:12])\n"
      "print(o.getclsid('sub'))\n";
  WriteFile(script, Bytes(text));
  // Output to a pipe may otherwise use an encoding that cannot hold the wide name.
  std::string command = "PYTHONIOENCODING=utf-8 /usr/bin/python3 " + script + " " + path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_TRUE(pipe);
  std::string out;
  char buffer[256];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // The loop above reads to the end of the output first, so the script is not cut off in the
  // middle of a write. A nonzero status means that the script itself failed.
  ASSERT_EQ(pclose(pipe), 0) << out;

  // Hashes the expected bytes with a separate tool and keeps 12 digits, as the script does. The
  // thirteenth char stays zero and ends the string. The calls share one input file, which works
  // because each finishes before the next begins.
  auto sha = [](const std::vector<std::uint8_t>& d) {
    std::string file = TempPath("sha-input");
    WriteFile(file, d);
    FILE* p = popen(("sha1sum " + file).c_str(), "r");
    char hex[13] = {};
    EXPECT_EQ(fread(hex, 1, 12, p), 12u);
    pclose(p);
    return std::string(hex);
  };
  // Lines follow Python's sort by code point: "8", "e", "l", "s", then the accented letter. This
  // differs from the storage's own order by length, so ExpectSample's list cannot be reused here.
  std::string expected =
      "8E1F3A02-5B7C-4D21-9A6E-0C3B5D7710EE\n"
      "8E1F3A02-5B7C-4D21-9A6E-0C3B5D 32 " +
      sha(Pattern(32, 1)) +
      "\n"
      "empty 0 " +
      sha({}) +
      "\n"
      "large 70000 " +
      sha(Pattern(70000, 2)) +
      "\n"
      "sub/inner 5000 " +
      sha(Pattern(5000, 3)) +
      "\n"
      "\u00e9t\u00e9 \u65e5\u672c \U0001F600 4 " +
      sha(Bytes("wide")) +
      "\n"
      "01020304-0506-0708-090A-0B0C0D0E0F10\n";
  EXPECT_EQ(out, expected);
}

}  // namespace

// libgsf 1.14 loses a few directory entries when it gives up on some damaged
// directories; the leak is its own and bounded by the file's size.
extern "C" const char* __lsan_default_suppressions() { return "leak:libgsf-1.so\n"; }
