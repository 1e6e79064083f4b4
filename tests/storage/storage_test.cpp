// Storage and stream semantics, on memory storages (files: file_test.cpp).
#include <gtest/gtest.h>
#include <zelimgio/storage.h>

#include <string>
#include <thread>
#include <vector>

#include "storage/storage_helpers.h"

namespace {

using zeltest::Bytes;
using zeltest::GetStream;
using zeltest::Names;
using zeltest::PutStream;

constexpr DWORD kOpenRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;  // how the export query opens
constexpr DWORD kCreateW = STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE;  // and replaces

// Makes an empty storage for one test. EXPECT is used because ASSERT cannot leave a function that
// returns a value.
ComPtr<IStorage> Memory() {
  ComPtr<IStorage> s;
  EXPECT_EQ(ZelCreateMemoryStorage(s.put()), S_OK);
  return s;
}

// Takes one stream through its life: missing, made, replaced, read in pieces, extended and cut.
// Each step relies on the contents the step before left behind.
TEST(StorageTest, CreateOpenOverwriteStreams) {
  auto root = Memory();
  ComPtr<IStream> stream;
  EXPECT_EQ(root->OpenStream(u"settings", nullptr, kOpenRW, 0, stream.put()), STG_E_FILENOTFOUND);
  EXPECT_FALSE(stream);

  PutStream(root.get(), u"settings", Bytes("first contents, longer"));
  EXPECT_EQ(GetStream(root.get(), u"settings"), Bytes("first contents, longer"));

  // Without STGM_CREATE an existing stream stays; with it, it is replaced whole.
  EXPECT_EQ(root->CreateStream(u"settings", STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, stream.put()),
            STG_E_FILEALREADYEXISTS);
  // The shorter text shows that nothing of the longer first contents remains behind it.
  PutStream(root.get(), u"settings", Bytes("second"));
  EXPECT_EQ(GetStream(root.get(), u"settings"), Bytes("second"));

  // A short read delivers what there is and answers S_FALSE.
  ASSERT_EQ(root->OpenStream(u"settings", nullptr, kOpenRW, 0, stream.put()), S_OK);
  char buffer[32] = {};
  // Starts at a value no read here can give, so a count that was not written would show.
  ULONG read = 99;
  EXPECT_EQ(stream->Read(buffer, 4, &read), S_OK);
  EXPECT_EQ(read, 4u);
  // "second" has 6 bytes and the first read took 4, so 2 are left, "nd". At the very end the
  // answer is again S_FALSE, with a count of 0, not an error.
  EXPECT_EQ(stream->Read(buffer, sizeof buffer, &read), S_FALSE);
  EXPECT_EQ(read, 2u);
  EXPECT_EQ(std::string(buffer, 2), "nd");
  EXPECT_EQ(stream->Read(buffer, sizeof buffer, &read), S_FALSE);
  EXPECT_EQ(read, 0u);

  // Writing past the end fills the gap with zeros; SetSize cuts and grows.
  ASSERT_EQ(stream->Seek(10, STREAM_SEEK_SET, nullptr), S_OK);
  // The position moves from 6 to 10, so bytes 6 to 9 become the gap and the mark lands at 10: 11
  // bytes in all. The expected string needs its explicit length, or it would end at the first
  // zero.
  ASSERT_EQ(stream->Write("!", 1, nullptr), S_OK);
  // The stream is open exclusively; without this release GetStream could not open it and would
  // return its '?' marker.
  stream.reset();
  EXPECT_EQ(GetStream(root.get(), u"settings"), Bytes(std::string("second\0\0\0\0!", 11)));

  STATSTG stat;
  ASSERT_EQ(root->OpenStream(u"settings", nullptr, kOpenRW, 0, stream.put()), S_OK);
  ASSERT_EQ(stream->SetSize(3), S_OK);
  // STATFLAG_DEFAULT asks for the name as well, which the caller then has to free.
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_DEFAULT), S_OK);
  EXPECT_EQ(std::u16string(stat.pwcsName), u"settings");
  EXPECT_EQ(stat.type, STGTY_STREAM);
  EXPECT_EQ(stat.cbSize, 3u);
  EXPECT_EQ(stat.grfMode, kOpenRW);
  CoTaskMemFree(stat.pwcsName);
}

// Checks which names a storage takes, by length, by forbidden character and by well-formed UTF-16,
// then how two names are compared. Length counts UTF-16 units, so a surrogate pair takes two of
// the 31.
TEST(StorageTest, NamesUpToThirtyOneCharactersAnyCase) {
  auto root = Memory();
  struct Case {
    const char16_t* name;
    HRESULT expected;
  } cases[] = {
      {u"8E1F3A02-5B7C-4D21-9A6E-0C3B5D", S_OK},   // a class identifier cut to 30
      {u"0123456789012345678901234567890", S_OK},  // 31, the most a compound file holds
      {u"01234567890123456789012345678901", STG_E_INVALIDNAME},  // 32
      {u"", STG_E_INVALIDNAME},
      {u"a/b", STG_E_INVALIDNAME},
      {u"a\\b", STG_E_INVALIDNAME},
      {u"a:b", STG_E_INVALIDNAME},
      {u"a!b", STG_E_INVALIDNAME},
      {u"\u00e9t\u00e9 \u65e5\u672c \U0001F600", S_OK},  // wide, with a surrogate pair
      {u"\x0005SummaryInformation", S_OK},               // control characters are allowed
      {u"bad \xD800 half", STG_E_INVALIDNAME},           // an unpaired surrogate
  };
  for (const Case& c : cases) {
    ComPtr<IStream> stream;
    EXPECT_EQ(root->CreateStream(c.name, kCreateW, 0, 0, stream.put()), c.expected)
        << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    // A refused call must leave the pointer empty, and a successful one must fill it.
    EXPECT_EQ(bool(stream), SUCCEEDED(c.expected));
  }
  ComPtr<IStream> stream;
  EXPECT_EQ(root->CreateStream(nullptr, kCreateW, 0, 0, stream.put()), STG_E_INVALIDPOINTER);

  // Names compare without regard to case and keep the case they were made with.
  PutStream(root.get(), u"MixedCase\u00c9", Bytes("x"));
  // Case folding reaches beyond ASCII: U+00C9 in the stored name is found through U+00E9.
  EXPECT_EQ(GetStream(root.get(), u"mixedcase\u00e9"), Bytes("x"));
  ASSERT_EQ(
      root->CreateStream(u"MIXEDCASE\u00c9", STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, stream.put()),
      STG_E_FILEALREADYEXISTS);
  auto names = Names(root.get());
  // The refused creation neither added a second entry nor changed the stored spelling.
  EXPECT_EQ(std::count(names.begin(), names.end(), u"MixedCase\u00c9"), 1);
}

// Runs each mode through opening and creating. Modes that are malformed or lack exclusive sharing
// answer STG_E_INVALIDFLAG, while transacted and delete-on-release elements answer
// STG_E_INVALIDFUNCTION.
TEST(StorageTest, ElementModesRefusedOrAllowed) {
  auto root = Memory();
  PutStream(root.get(), u"s", Bytes("abc"));
  // The create column holds for the mode with STGM_CREATE added, as the loop does. That flag is
  // what makes the third row fail to open yet succeed in creating. Access value 3 is none of read,
  // write or read-write, and 0x50 is none of the sharing modes.
  struct Case {
    DWORD mode;
    HRESULT open, create;
  } cases[] = {
      {kOpenRW, S_OK, S_OK},
      {STGM_READ | STGM_SHARE_EXCLUSIVE, S_OK, S_OK},
      {kCreateW, STG_E_INVALIDFLAG, S_OK},
      {STGM_READWRITE | STGM_SHARE_DENY_WRITE, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
      {STGM_READWRITE | STGM_SHARE_DENY_NONE, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
      {STGM_READWRITE, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},  // no sharing mode
      {3 | STGM_SHARE_EXCLUSIVE, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
      {kOpenRW | 0x80000000u, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
      {kOpenRW | 0x50, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
      {kOpenRW | STGM_TRANSACTED, STG_E_INVALIDFUNCTION, STG_E_INVALIDFUNCTION},
      {kOpenRW | STGM_DELETEONRELEASE, STG_E_INVALIDFUNCTION, STG_E_INVALIDFUNCTION},
  };
  for (const Case& c : cases) {
    ComPtr<IStream> stream;
    EXPECT_EQ(root->OpenStream(u"s", nullptr, c.mode, 0, stream.put()), c.open)
        << std::hex << c.mode;
    // Lets go of "s" before the pointer is used again. "new" is made afresh in later rounds, which
    // works because the previous round's stream was released at the end of its scope and
    // STGM_CREATE replaces it.
    stream.reset();
    EXPECT_EQ(root->CreateStream(u"new", c.mode | STGM_CREATE, 0, 0, stream.put()), c.create)
        << std::hex << c.mode;
  }
  ComPtr<IStream> stream;
  int dummy;
  // The reserved arguments must be null or zero, even when the name and mode are good.
  EXPECT_EQ(root->OpenStream(u"s", &dummy, kOpenRW, 0, stream.put()), STG_E_INVALIDPARAMETER);
  EXPECT_EQ(root->OpenStream(u"s", nullptr, kOpenRW, 1, stream.put()), STG_E_INVALIDPARAMETER);
  EXPECT_EQ(root->CreateStream(u"s", kCreateW, 1, 0, stream.put()), STG_E_INVALIDPARAMETER);
  EXPECT_EQ(root->OpenStream(u"s", nullptr, kOpenRW, 0, nullptr), STG_E_INVALIDPOINTER);
}

// An element has one opener at a time, and what may be done through it is bounded by its own mode
// and by that of the storage above it.
TEST(StorageTest, ElementsOpenExclusivelyAndWithinTheirAccess) {
  auto root = Memory();
  PutStream(root.get(), u"s", Bytes("abc"));
  ComPtr<IStream> first, second;
  ASSERT_EQ(root->OpenStream(u"s", nullptr, kOpenRW, 0, first.put()), S_OK);
  EXPECT_EQ(root->OpenStream(u"s", nullptr, kOpenRW, 0, second.put()), STG_E_ACCESSDENIED);
  // STGM_CREATE does not get round the exclusive opening: a stream in use is neither replaced nor
  // renamed.
  EXPECT_EQ(root->CreateStream(u"s", kCreateW, 0, 0, second.put()), STG_E_ACCESSDENIED);
  EXPECT_EQ(root->RenameElement(u"s", u"t"), STG_E_ACCESSDENIED);
  first.reset();
  EXPECT_EQ(root->OpenStream(u"s", nullptr, kOpenRW, 0, second.put()), S_OK);
  second.reset();

  // A read-only stream refuses writes, a write-only one reads.
  ASSERT_EQ(root->OpenStream(u"s", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, first.put()),
            S_OK);
  EXPECT_EQ(first->Write("x", 1, nullptr), STG_E_ACCESSDENIED);
  EXPECT_EQ(first->SetSize(0), STG_E_ACCESSDENIED);
  first.reset();
  ASSERT_EQ(root->OpenStream(u"s", nullptr, STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, first.put()),
            S_OK);
  char c;
  EXPECT_EQ(first->Read(&c, 1, nullptr), STG_E_ACCESSDENIED);
  first.reset();

  // Below a read-only storage nothing opens for writing or changes.
  ComPtr<IStorage> sub, readOnly;
  ASSERT_EQ(root->CreateStorage(u"sub", kOpenRW, 0, 0, sub.put()), S_OK);
  PutStream(sub.get(), u"inner", Bytes("in"));
  // The substorage is held exclusively too, so it must be released before it can be opened again
  // for reading.
  sub.reset();
  ASSERT_EQ(root->OpenStorage(u"sub", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                              readOnly.put()),
            S_OK);
  EXPECT_EQ(readOnly->OpenStream(u"inner", nullptr, kOpenRW, 0, first.put()), STG_E_ACCESSDENIED);
  EXPECT_EQ(readOnly->CreateStream(u"other", kCreateW, 0, 0, first.put()), STG_E_ACCESSDENIED);
  EXPECT_EQ(readOnly->DestroyElement(u"inner"), STG_E_ACCESSDENIED);
  EXPECT_EQ(readOnly->RenameElement(u"inner", u"x"), STG_E_ACCESSDENIED);
  // The interface identifier serves just as some GUID to set; the refusal is about the access, not
  // the value.
  EXPECT_EQ(readOnly->SetClass(IidOf<IStream>()), STG_E_ACCESSDENIED);
  // Reading still works below the read-only storage, and the refused calls left the contents as
  // they were.
  EXPECT_EQ(GetStream(readOnly.get(), u"inner"), Bytes("in"));
  // A stream is not a storage, nor the other way round.
  EXPECT_EQ(root->OpenStorage(u"s", nullptr, kOpenRW, nullptr, 0, sub.put()), STG_E_FILENOTFOUND);
  EXPECT_EQ(root->OpenStream(u"sub", nullptr, kOpenRW, 0, first.put()), STG_E_FILENOTFOUND);
  EXPECT_EQ(root->OpenStorage(u"sub", nullptr, kOpenRW | STGM_TRANSACTED, nullptr, 0, sub.put()),
            STG_E_INVALIDFUNCTION);
}

// Covers open streams whose element disappears beneath them: the stream object stays callable but
// answers STG_E_REVERTED.
TEST(StorageTest, DestroyRenameAndReleasedRootRevertOpenElements) {
  auto root = Memory();
  PutStream(root.get(), u"a", Bytes("A"));
  PutStream(root.get(), u"b", Bytes("B"));
  ComPtr<IStream> open;
  ASSERT_EQ(root->OpenStream(u"a", nullptr, kOpenRW, 0, open.put()), S_OK);
  // Destroying succeeds although the stream is open, unlike renaming or replacing, which an open
  // stream blocks.
  EXPECT_EQ(root->DestroyElement(u"a"), S_OK);
  char c;
  EXPECT_EQ(open->Read(&c, 1, nullptr), STG_E_REVERTED);
  EXPECT_EQ(open->Write("x", 1, nullptr), STG_E_REVERTED);
  EXPECT_EQ(root->DestroyElement(u"a"), STG_E_FILENOTFOUND);

  // The name is free again after the destruction, and the new name is stored as "A" though it is
  // found as "a".
  EXPECT_EQ(root->RenameElement(u"b", u"A"), S_OK);
  EXPECT_EQ(GetStream(root.get(), u"a"), Bytes("B"));
  PutStream(root.get(), u"c", Bytes("C"));
  // The target name is compared without case, so "a" collides with the "A" made above and both
  // elements stay.
  EXPECT_EQ(root->RenameElement(u"c", u"a"), STG_E_ACCESSDENIED);
  EXPECT_EQ(root->RenameElement(u"missing", u"x"), STG_E_FILENOTFOUND);
  EXPECT_EQ(Names(root.get()), (std::vector<std::u16string>{u"A", u"c"}));

  ASSERT_EQ(root->OpenStream(u"c", nullptr, kOpenRW, 0, open.put()), S_OK);
  // Releasing the last reference to the root reverts the stream still open below it; holding the
  // stream does not keep the storage alive.
  root.reset();
  EXPECT_EQ(open->Write("x", 1, nullptr), STG_E_REVERTED);
}

TEST(StorageTest, StreamCopyCloneAndSeek) {
  auto root = Memory();
  std::vector<std::uint8_t> big(200000);
  // The first term repeats every 256 bytes; the second adds one for each 251 bytes, so a block
  // copied from the wrong 256-byte offset would not match.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7 + i / 251);
  PutStream(root.get(), u"big", big);

  // A copy between two streams of the same storage takes its lock in turns.
  ComPtr<IStream> from, to;
  ASSERT_EQ(root->OpenStream(u"big", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, from.put()),
            S_OK);
  ASSERT_EQ(root->CreateStream(u"copy", kCreateW, 0, 0, to.put()), S_OK);
  ASSERT_EQ(from->Seek(100, STREAM_SEEK_SET, nullptr), S_OK);
  std::uint64_t read = 0, written = 0;
  // The largest count means everything up to the end. Copying starts at the source's position,
  // 100, so both counts are 200000 - 100 = 199900.
  ASSERT_EQ(from->CopyTo(to.get(), ~0ull, &read, &written), S_OK);
  EXPECT_EQ(read, big.size() - 100);
  EXPECT_EQ(written, big.size() - 100);
  to.reset();
  EXPECT_EQ(GetStream(root.get(), u"copy"),
            std::vector<std::uint8_t>(big.begin() + 100, big.end()));

  // A clone keeps its own position on the same bytes.
  ComPtr<IStream> clone;
  ASSERT_EQ(from->Seek(-5, STREAM_SEEK_END, nullptr), S_OK);
  ASSERT_EQ(from->Clone(clone.put()), S_OK);
  std::uint64_t pos = 0;
  ASSERT_EQ(clone->Seek(0, STREAM_SEEK_CUR, &pos), S_OK);
  // The clone starts where the original stood, at 200000 - 5 = 199995.
  EXPECT_EQ(pos, big.size() - 5);
  // A position before the start and an unknown origin are both refused.
  EXPECT_EQ(from->Seek(-1, STREAM_SEEK_SET, nullptr), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(from->Seek(0, 7, nullptr), STG_E_INVALIDFUNCTION);
  // The clone shares the exclusive opening, so releasing the original is not enough: "big" can be
  // opened again when the clone is gone as well.
  from.reset();
  EXPECT_EQ(root->OpenStream(u"big", nullptr, kOpenRW, 0, from.put()), STG_E_ACCESSDENIED);
  clone.reset();
  EXPECT_EQ(root->OpenStream(u"big", nullptr, kOpenRW, 0, from.put()), S_OK);
  EXPECT_EQ(from->LockRegion(0, 1, 0), STG_E_INVALIDFUNCTION);
  // A size of 2^40 bytes is refused with an error code.
  EXPECT_EQ(from->SetSize(std::uint64_t(1) << 40), STG_E_MEDIUMFULL);
}

TEST(StorageTest, EnumerationSubstoragesAndCopies) {
  auto root = Memory();
  constexpr CLSID kClass = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  PutStream(root.get(), u"zz", Bytes("1234"));
  PutStream(root.get(), u"a", Bytes(""));
  ComPtr<IStorage> sub;
  ASSERT_EQ(root->CreateStorage(u"folder", kOpenRW, 0, 0, sub.put()), S_OK);
  ASSERT_EQ(sub->SetClass(kClass), S_OK);
  PutStream(sub.get(), u"inner", Bytes("in"));
  sub.reset();

  ComPtr<IEnumSTATSTG> e;
  ASSERT_EQ(root->EnumElements(0, nullptr, 0, e.put()), S_OK);
  STATSTG s[4] = {};
  ULONG n = 0;
  // Four are asked for and three exist, so S_FALSE comes with a count of 3, and the entries
  // delivered are still valid.
  ASSERT_EQ(e->Next(4, s, &n), S_FALSE);
  ASSERT_EQ(n, 3u);
  // Compound-file order: shorter names first.
  EXPECT_EQ(std::u16string(s[0].pwcsName), u"a");
  EXPECT_EQ(std::u16string(s[1].pwcsName), u"zz");
  EXPECT_EQ(s[1].cbSize, 4u);
  EXPECT_EQ(std::u16string(s[2].pwcsName), u"folder");
  EXPECT_EQ(s[2].type, STGTY_STORAGE);
  EXPECT_TRUE(s[2].clsid == kClass);
  // Each name belongs to the caller; just the first n entries were filled.
  for (ULONG i = 0; i < n; ++i) CoTaskMemFree(s[i].pwcsName);
  ASSERT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Skip(2), S_OK);
  ComPtr<IEnumSTATSTG> clone;
  // The clone takes over the position after two skipped entries and then moves on its own. The
  // original still has one entry left, so skipping two more answers S_FALSE.
  ASSERT_EQ(e->Clone(clone.put()), S_OK);
  ASSERT_EQ(clone->Next(1, s, nullptr), S_OK);
  EXPECT_EQ(std::u16string(s[0].pwcsName), u"folder");
  CoTaskMemFree(s[0].pwcsName);
  EXPECT_EQ(e->Skip(2), S_FALSE);
  // The count may be left out when one entry is asked for, not for more, as the caller could not
  // tell how many arrived.
  EXPECT_EQ(e->Next(2, s, nullptr), STG_E_INVALIDPARAMETER);

  // CopyTo merges into the target, without the excluded names and kinds.
  auto other = Memory();
  PutStream(other.get(), u"zz", Bytes("old"));
  OLECHAR excluded[] = u"a";
  // The exclusion list is an array of names ended by a null pointer.
  OLECHAR* snb[] = {excluded, nullptr};
  ASSERT_EQ(root->CopyTo(0, nullptr, snb, other.get()), S_OK);
  EXPECT_EQ(Names(other.get()), (std::vector<std::u16string>{u"zz", u"folder"}));
  // A stream of the same name in the target is overwritten, not kept.
  EXPECT_EQ(GetStream(other.get(), u"zz"), Bytes("1234"));
  auto streamsOnly = Memory();
  IID noStorages = IidOf<IStorage>();
  // Excluding the IStorage interface leaves out substorages, so "folder" is missing and the
  // streams remain.
  ASSERT_EQ(root->CopyTo(1, &noStorages, nullptr, streamsOnly.get()), S_OK);
  EXPECT_EQ(Names(streamsOnly.get()), (std::vector<std::u16string>{u"a", u"zz"}));

  // Not into itself; moving renames across storages.
  ASSERT_EQ(root->OpenStorage(u"folder", nullptr, kOpenRW, nullptr, 0, sub.put()), S_OK);
  // Copying into a substorage of the source, or into the source itself, is refused.
  EXPECT_EQ(root->CopyTo(0, nullptr, nullptr, sub.get()), STG_E_ACCESSDENIED);
  EXPECT_EQ(root->CopyTo(0, nullptr, nullptr, root.get()), STG_E_ACCESSDENIED);
  ASSERT_EQ(root->MoveElementTo(u"zz", sub.get(), u"moved", STGMOVE_MOVE), S_OK);
  EXPECT_EQ(GetStream(sub.get(), u"moved"), Bytes("1234"));
  EXPECT_EQ(Names(root.get()), (std::vector<std::u16string>{u"a", u"folder"}));
  // Moving an element onto its own name succeeds and changes nothing; it must not be deleted as
  // the source of the move.
  EXPECT_EQ(root->MoveElementTo(u"a", root.get(), u"a", STGMOVE_MOVE), S_OK);
  EXPECT_EQ(Names(root.get()), (std::vector<std::u16string>{u"a", u"folder"}));
  EXPECT_EQ(root->MoveElementTo(u"a", root.get(), u"b", STGMOVE_COPY), S_OK);
  EXPECT_EQ(Names(root.get()), (std::vector<std::u16string>{u"a", u"b", u"folder"}));
}

// Several threads create, write and enumerate in one storage at once, each on a stream of its own,
// so exclusive opening gets in nobody's way.
TEST(StorageTest, ConcurrentStreamsOfOneStorage) {
  auto root = Memory();
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // The name takes a single digit, which holds for up to ten threads.
      std::u16string name = u"stream" + std::u16string(1, char16_t(u'0' + t));
      for (int round = 0; round < 50; ++round) {
        ComPtr<IStream> s;
        // Each round replaces the stream, so the end result is one round's data: 20 ints, not
        // 1000. The previous round's stream has been released by then, or this would be refused.
        ASSERT_EQ(root->CreateStream(name.c_str(), kCreateW, 0, 0, s.put()), S_OK);
        for (int i = 0; i < 20; ++i) ASSERT_EQ(s->Write(&t, sizeof t, nullptr), S_OK);
        ComPtr<IEnumSTATSTG> e;
        ASSERT_EQ(root->EnumElements(0, nullptr, 0, e.put()), S_OK);
      }
    });
  // The threads use the root by reference, so all must end before the results are read and the
  // root goes.
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    std::u16string name = u"stream" + std::u16string(1, char16_t(u'0' + t));
    auto bytes = GetStream(root.get(), name.c_str());
    ASSERT_EQ(bytes.size(), 20 * sizeof(int));
    // The thread numbers fit in one byte, which comes first in a little-endian int.
    EXPECT_EQ(bytes[0], t);
  }
}

}  // namespace
