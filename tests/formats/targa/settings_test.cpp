// The Targa exporter's settings: the setters' rule, the 21-byte record through
// IPersistStream, the property-page list and the interfaces answered.
#include <gtest/gtest.h>


#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "formats/targa/targa_export.h"
#include "platform/test_hooks.h"
#include "support/test_support.h"

namespace zel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each test builds its own exporter, since an InitExport call closes an object's settings for
// good. The expectation only records a failed creation and lets the helper go on, because ASSERT
// cannot be used in a function that returns a value.
ComPtr<ITargaExportCtrl> NewCtrl() {
  ComPtr<ITargaExportCtrl> p;
  EXPECT_EQ(CreateTargaExport(nullptr, IidOf<ITargaExportCtrl>(), p.put_void()), S_OK);
  return p;
}

BYTE Type(ITargaExportCtrl* c) {
  // Starts at 0, which is no depth, so a getter that answered S_OK without storing would show up.
  BYTE t = 0;
  EXPECT_EQ(c->get_Type(&t), S_OK);
  return t;
}
LONG Rle(ITargaExportCtrl* c) {
  // Starts at 123 for the same reason: the default is 0, and a getter that stored nothing must not
  // pass for it.
  LONG r = 123;
  EXPECT_EQ(c->get_RLE(&r), S_OK);
  return r;
}
// IsDirty answers S_OK for changed and S_FALSE for unchanged. Both are success codes, so callers
// compare the exact value instead of using SUCCEEDED.
HRESULT Dirty(const ComPtr<ITargaExportCtrl>& c) {
  return c.try_query<IPersistStream>()->IsDirty();
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes ClassBytes() {
  Bytes b(16);
  std::memcpy(b.data(), &CLSID_TargaExport, 16);
  return b;
}

// The record as the exporter writes it: class identifier, type, run-length LE.
Bytes Record(std::uint8_t type, std::uint32_t rle) {
  // 16 identifier bytes, 1 type byte and 4 run-length bytes make the 21 of GetSizeMax; the type
  // therefore sits at offset 16.
  Bytes r = ClassBytes();
  r.push_back(type);
  // Low byte first: 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) r.push_back(std::uint8_t(rle >> (8 * i)));
  return r;
}

ComPtr<IStream> StreamOf(const Bytes& b) {
  ComPtr<IStream> s;
  EXPECT_EQ(ZelCreateMemoryStream(b.data(), b.size(), s.put()), S_OK);
  return s;
}

Bytes Contents(IStream* s) {
  STATSTG stat{};
  // STATFLAG_NONAME leaves the name out of the answer, so there is no string to free afterwards.
  s->Stat(&stat, STATFLAG_NONAME);
  Bytes b(stat.cbSize);
  // After a Save the position stands behind the record, so without this rewind the read would find
  // nothing.
  s->Seek(0, STREAM_SEEK_SET, nullptr);
  ULONG read = 0;
  s->Read(b.data(), ULONG(b.size()), &read);
  return b;
}

TEST(TargaSettingsTest, NewObject) {
  auto c = NewCtrl();
  EXPECT_EQ(Type(c.get()), 32);
  EXPECT_EQ(Rle(c.get()), 0);
  auto persist = c.try_query<IPersistStream>();
  EXPECT_EQ(persist->IsDirty(), S_FALSE);
  std::uint64_t size = 0;
  EXPECT_EQ(persist->GetSizeMax(&size), S_OK);
  EXPECT_EQ(size, 21u);
  CLSID id{};
  EXPECT_EQ(persist->GetClassID(&id), S_OK);
  EXPECT_EQ(id, CLSID_TargaExport);

  EXPECT_EQ(c->get_Type(nullptr), E_POINTER);
  EXPECT_EQ(c->get_RLE(nullptr), E_POINTER);
  EXPECT_EQ(persist->GetClassID(nullptr), E_POINTER);
  EXPECT_EQ(persist->GetSizeMax(nullptr), E_POINTER);
  EXPECT_EQ(persist->Load(nullptr), E_POINTER);
  EXPECT_EQ(persist->Save(nullptr, 1), E_POINTER);
  EXPECT_EQ(c.try_query<ISpecifyPropertyPages>()->GetPages(nullptr), E_POINTER);
}

TEST(TargaSettingsTest, PutType) {
  // Only the low byte of the value counts: 0x118 ends in 0x18 and gives 24, -224 is 0xFFFFFF20 and
  // gives 32, 0x7FFFFF10 gives 16. A low byte other than 16, 24 or 32, such as 8 or 0, is ignored
  // with S_OK and leaves the default of 32.
  const struct {
    std::int32_t value;
    BYTE expected;
  } cases[] = {{24, 24}, {16, 16},    {32, 32},   {8, 32},
               {0, 32},  {0x118, 24}, {-224, 32}, {0x7FFFFF10, 16}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.value);
    auto c = NewCtrl();
    EXPECT_EQ(c->put_Type(k.value), S_OK);
    EXPECT_EQ(Type(c.get()), k.expected);
    EXPECT_EQ(Dirty(c), S_OK);  // also when the value is ignored
  }
  auto c = NewCtrl();
  // The run-length value has no such rule: it is kept as given, negative numbers included.
  EXPECT_EQ(c->put_RLE(5), S_OK);
  EXPECT_EQ(Rle(c.get()), 5);
  EXPECT_EQ(c->put_RLE(-7), S_OK);
  EXPECT_EQ(Rle(c.get()), -7);
  EXPECT_EQ(Dirty(c), S_OK);
}

TEST(TargaSettingsTest, SettersRefusedAfterInitExport) {
  // A failed InitExport closes the settings just as a successful one does, so both outcomes run
  // through the same checks.
  for (bool initSucceeds : {true, false}) {
    SCOPED_TRACE(initSucceeds);
    auto c = NewCtrl();
    ASSERT_EQ(c->put_Type(24), S_OK);
    ASSERT_EQ(c->put_RLE(1), S_OK);
    auto persist = c.try_query<IPersistStream>();
    // Clears the mark left by the two setters, so that the S_FALSE expected further down proves
    // the refused calls did not set it again.
    ASSERT_EQ(persist->Save(StreamOf({}).get(), 1), S_OK);  // clean
    std::string path = zeltest::TempPath(initSucceeds ? "settings.tga" : "none/settings.tga");
    HRESULT init = c.try_query<IZelImageExport>()->InitExport(path.c_str());
    EXPECT_EQ(SUCCEEDED(init), initSucceeds);
    EXPECT_EQ(c->put_Type(16), E_FAIL);
    EXPECT_EQ(c->put_RLE(0), E_FAIL);
    // Load changes the settings as the setters do, so it is refused in the same state, even with a
    // valid record.
    EXPECT_EQ(persist->Load(StreamOf(Record(16, 0)).get()), E_FAIL);
    EXPECT_EQ(Type(c.get()), 24);
    EXPECT_EQ(Rle(c.get()), 1);
    EXPECT_EQ(persist->IsDirty(), S_FALSE);
    // Saving still works: it reads the settings only.
    auto out = StreamOf({});
    EXPECT_EQ(persist->Save(out.get(), 0), S_OK);
    EXPECT_EQ(Contents(out.get()), Record(24, 1));
  }
}

TEST(TargaSettingsTest, SaveWritesTheRecord) {
  auto c = NewCtrl();
  auto persist = c.try_query<IPersistStream>();
  auto s = StreamOf({});
  EXPECT_EQ(persist->Save(s.get(), 1), S_OK);
  EXPECT_EQ(Contents(s.get()), (Cat(ClassBytes(), {0x20, 0, 0, 0, 0})));

  ASSERT_EQ(c->put_Type(16), S_OK);
  ASSERT_EQ(c->put_RLE(-2), S_OK);
  auto s2 = StreamOf({});
  EXPECT_EQ(persist->Save(s2.get(), 0), S_OK);
  // -2 is stored as its two's complement, 0xFFFFFFFE, hence the bytes FE FF FF FF.
  EXPECT_EQ(Contents(s2.get()), Record(16, 0xFFFFFFFEu));
  EXPECT_EQ(persist->IsDirty(), S_OK);  // not asked to clear
  EXPECT_EQ(persist->Save(StreamOf({}).get(), 1), S_OK);
  EXPECT_EQ(persist->IsDirty(), S_FALSE);
}

TEST(TargaSettingsTest, LoadReadsTheRecord) {
  auto c = NewCtrl();
  auto persist = c.try_query<IPersistStream>();
  ASSERT_EQ(c->put_RLE(3), S_OK);  // dirty before
  Bytes rec = Record(24, 0x01020304u);
  rec.push_back(0xEE);  // nothing past the record is read
  auto s = StreamOf(rec);
  EXPECT_EQ(persist->Load(s.get()), S_OK);
  EXPECT_EQ(Type(c.get()), 24);
  EXPECT_EQ(Rle(c.get()), 0x01020304);
  EXPECT_EQ(persist->IsDirty(), S_FALSE);
  std::uint64_t at = 0;
  // A move by 0 from the current position changes nothing and only reports where Load stopped.
  s->Seek(0, STREAM_SEEK_CUR, &at);
  EXPECT_EQ(at, 21u);

  // A type byte that is not a depth keeps the type and still loads.
  EXPECT_EQ(persist->Load(StreamOf(Record(8, 0)).get()), S_OK);
  EXPECT_EQ(Type(c.get()), 24);
  EXPECT_EQ(Rle(c.get()), 0);
}

TEST(TargaSettingsTest, LoadOfShortAndForeignRecords) {
  const Bytes full = Record(16, 1);
  // Load stores field by field and does not roll back. Up to 16 bytes there is at most the
  // identifier, so nothing changes; from 17 on the type 16 is already stored and the object marked
  // dirty when the run-length value turns out missing or cut short.
  const struct {
    std::size_t bytes;
    BYTE type;  // what the type is afterwards
    bool dirty;
  } cases[] = {{0, 32, false}, {10, 32, false}, {16, 32, false}, {17, 16, true}, {20, 16, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.bytes);
    auto c = NewCtrl();
    auto persist = c.try_query<IPersistStream>();
    Bytes part(full.begin(), full.begin() + std::ptrdiff_t(k.bytes));
    EXPECT_EQ(persist->Load(StreamOf(part).get()), E_FAIL);
    EXPECT_EQ(Type(c.get()), k.type);
    EXPECT_EQ(Rle(c.get()), 0);
    EXPECT_EQ(persist->IsDirty(), k.dirty ? S_OK : S_FALSE);
  }
  // Another class identifier: nothing changes.
  Bytes foreign = Record(16, 1);
  // Overwrites only the identifier; the type and run-length bytes stay valid, so the refusal can
  // only come from the class check.
  std::memcpy(foreign.data(), &CLSID_BitmapExport, 16);
  auto c = NewCtrl();
  auto persist = c.try_query<IPersistStream>();
  EXPECT_EQ(persist->Load(StreamOf(foreign).get()), E_FAIL);
  EXPECT_EQ(Type(c.get()), 32);
  EXPECT_EQ(Rle(c.get()), 0);
  EXPECT_EQ(persist->IsDirty(), S_FALSE);
}

TEST(TargaSettingsTest, FailingStreamsPassTheirResultOn) {
  // Load reads the tag, the type and the run-length value in three calls.
  for (ULONG call = 1; call <= 3; ++call) {
    // S_FALSE is a success code, yet a stream answering it has not done the whole transfer; it
    // comes back as E_FAIL, while real failures are passed on unchanged.
    for (HRESULT failure : {STG_E_READFAULT, E_ACCESSDENIED, S_FALSE}) {
      SCOPED_TRACE(testing::Message() << "call " << call << ", " << std::hex << failure);
      auto c = NewCtrl();
      auto persist = c.try_query<IPersistStream>();
      ComPtr<IStream> faulty;
      ASSERT_EQ(ZelCreateFaultyStream(StreamOf(Record(24, 9)).get(), call, failure, faulty.put()),
                S_OK);
      EXPECT_EQ(persist->Load(faulty.get()), failure == S_FALSE ? E_FAIL : failure);
      // When the third call fails, the type 24 from the second is already stored; an earlier
      // failure leaves the default of 32.
      EXPECT_EQ(Type(c.get()), call == 3 ? 24 : 32);
      EXPECT_EQ(Rle(c.get()), 0);
    }
  }
  // Save likewise writes the tag, the type and the run-length value in three calls.
  for (ULONG call = 1; call <= 3; ++call) {
    for (HRESULT failure : {STG_E_MEDIUMFULL, S_FALSE}) {
      SCOPED_TRACE(testing::Message() << "save, call " << call << ", " << std::hex << failure);
      auto c = NewCtrl();
      // Makes the object dirty first; a new one is clean, and the check after the failed save
      // would then mean nothing.
      ASSERT_EQ(c->put_Type(24), S_OK);
      auto persist = c.try_query<IPersistStream>();
      auto target = StreamOf({});
      ComPtr<IStream> faulty;
      ASSERT_EQ(ZelCreateFaultyStream(target.get(), call, failure, faulty.put()), S_OK);
      EXPECT_EQ(persist->Save(faulty.get(), 1), failure == S_FALSE ? E_FAIL : failure);
      EXPECT_EQ(persist->IsDirty(), S_OK);  // a failed save clears nothing
    }
  }
}

TEST(TargaSettingsTest, PagesNameTheTargaPage) {
  auto pages = NewCtrl().try_query<ISpecifyPropertyPages>();
  // The count starts at 77 so that the 1 read back must have been stored by GetPages.
  CAUUID list{77, nullptr};
  ASSERT_EQ(pages->GetPages(&list), S_OK);
  ASSERT_EQ(list.cElems, 1u);
  ASSERT_NE(list.pElems, nullptr);
  EXPECT_EQ(list.pElems[0], CLSID_TargaProp);
  // The array belongs to the caller once GetPages succeeds, and is freed with the task allocator.
  CoTaskMemFree(list.pElems);

  // The pointer starts as a non-null dummy that is never followed, which shows that a failed call
  // resets it to null but leaves the count alone.
  CAUUID failed{77, reinterpret_cast<GUID*>(&list)};
  ZelTaskMemFailNext(1);
  EXPECT_EQ(pages->GetPages(&failed), E_OUTOFMEMORY);
  EXPECT_EQ(failed.pElems, nullptr);
  EXPECT_EQ(failed.cElems, 77u);
}

TEST(TargaSettingsTest, AnswersItsInterfaces) {
  auto c = NewCtrl();
  EXPECT_TRUE(c.try_query<IUnknown>());
  EXPECT_TRUE(c.try_query<IZelImageExport>());
  EXPECT_TRUE(c.try_query<ISpecifyPropertyPages>());
  EXPECT_TRUE(c.try_query<IPersistStream>());
  EXPECT_TRUE(c.try_query<IMarshal>());
  // IPersist is not answered on its own, although GetClassID can be called through IPersistStream.
  EXPECT_FALSE(c.try_query<IPersist>());
  EXPECT_FALSE(c.try_query<IZelImageImport>());
  EXPECT_FALSE(c.try_query<IBitmapExportCtrl>());
  // Every interface reaches the same object.
  EXPECT_EQ(c.try_query<IUnknown>().get(),
            c.try_query<IPersistStream>().try_query<IUnknown>().get());
}

// Four threads share one object, each setting, saving and loading back what it saved. A call may
// see another thread's settings, but a saved record must still be whole.
TEST(TargaSettingsTest, ConcurrencySettersAndSaves) {
  auto c = NewCtrl();
  auto persist = c.try_query<IPersistStream>();
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Runs before the thread's first Save, and every store here is 16 or 24, so the default of
        // 32 can no longer appear in a saved record.
        if (c->put_Type((t + i) % 2 ? 16 : 24) != S_OK) ++bad;
        auto s = StreamOf({});
        // Alternates between keeping and clearing the dirty mark, so that clearing also runs
        // against the other threads' setters.
        if (persist->Save(s.get(), i % 2) != S_OK) ++bad;
        Bytes r = Contents(s.get());
        if (r.size() != 21 || (r[16] != 16 && r[16] != 24)) ++bad;
        if (persist->Load(StreamOf(r).get()) != S_OK) ++bad;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace zel
