// The bitmap exporter's setting: the setter's rule, the 17-byte record through
// IPersistStream, the property-page list and the interfaces answered.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "formats/bitmap/bitmap_export.h"
#include "platform/test_hooks.h"
#include "support/test_support.h"

namespace zel {
namespace {

using Bytes = std::vector<std::uint8_t>;

ComPtr<IBitmapExportCtrl> NewCtrl() {
  ComPtr<IBitmapExportCtrl> p;
  EXPECT_EQ(CreateBitmapExport(nullptr, IidOf<IBitmapExportCtrl>(), p.put_void()), S_OK);
  return p;
}

BYTE Type(IBitmapExportCtrl* c) {
  BYTE t = 0;
  EXPECT_EQ(c->get_Type(&t), S_OK);
  return t;
}
// Clean and dirty are both success codes, S_FALSE and S_OK, so callers must compare the exact
// value and not use SUCCEEDED.
HRESULT Dirty(const ComPtr<IBitmapExportCtrl>& c) {
  return c.try_query<IPersistStream>()->IsDirty();
}

// The tags written out by hand: CLSID_TargaExport is {7A310101-3C5E-4E8B-9D41-6F0A2B1C0101}.
const Bytes kTargaTag = {0x01, 0x01, 0x31, 0x7A, 0x5E, 0x3C, 0x8B, 0x4E,
                         0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x01, 0x01};
// Only the first and last bytes differ from the Targa tag. The first three GUID fields are stored
// low byte first, so 7A310102 becomes 02 01 31 7A, while the last eight bytes keep their order.
const Bytes kBitmapTag = {0x02, 0x01, 0x31, 0x7A, 0x5E, 0x3C, 0x8B, 0x4E,
                          0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x01, 0x02};

Bytes Record(const Bytes& tag, std::initializer_list<std::uint8_t> rest) {
  Bytes r = tag;
  r.insert(r.end(), rest);
  return r;
}

ComPtr<IStream> StreamOf(const Bytes& b) {
  ComPtr<IStream> s;
  EXPECT_EQ(ZelCreateMemoryStream(b.data(), b.size(), s.put()), S_OK);
  return s;
}

Bytes Contents(IStream* s) {
  // STATFLAG_NONAME asks for no name string, which the caller would otherwise have to free.
  STATSTG stat{};
  s->Stat(&stat, STATFLAG_NONAME);
  Bytes b(stat.cbSize);
  // A Save leaves the position behind the record, so reading has to start from the beginning
  // again. The stream's old position is lost.
  s->Seek(0, STREAM_SEEK_SET, nullptr);
  ULONG read = 0;
  s->Read(b.data(), ULONG(b.size()), &read);
  return b;
}

std::uint64_t Position(IStream* s) {
  std::uint64_t at = 0;
  // Moving by 0 from the current position reports it without changing it.
  s->Seek(0, STREAM_SEEK_CUR, &at);
  return at;
}

TEST(BitmapSettingsTest, NewObject) {
  auto c = NewCtrl();
  EXPECT_EQ(Type(c.get()), 32);
  EXPECT_EQ(c->get_Type(nullptr), E_POINTER);
  auto persist = c.try_query<IPersistStream>();
  EXPECT_EQ(persist->IsDirty(), S_FALSE);
  std::uint64_t size = 0;
  EXPECT_EQ(persist->GetSizeMax(&size), S_OK);
  // 16 bytes of class tag and 1 byte of type.
  EXPECT_EQ(size, 17u);
  EXPECT_EQ(persist->GetSizeMax(nullptr), E_POINTER);
  CLSID id{};
  EXPECT_EQ(persist->GetClassID(&id), S_OK);
  EXPECT_EQ(id, CLSID_BitmapExport);
  EXPECT_EQ(persist->GetClassID(nullptr), E_POINTER);
}

TEST(BitmapSettingsTest, PutType) {
  auto c = NewCtrl();
  EXPECT_EQ(c->put_Type(24), S_OK);
  EXPECT_EQ(Type(c.get()), 24);
  EXPECT_EQ(Dirty(c), S_OK);
  // Values next to the accepted 16 and 32 are among these. Each is answered with S_OK, so a caller
  // learns only from get_Type that nothing changed.
  for (BYTE ignored : {0, 1, 4, 8, 15, 17, 33, 255}) {
    EXPECT_EQ(c->put_Type(ignored), S_OK);
    EXPECT_EQ(Type(c.get()), 24);
  }
  EXPECT_EQ(c->put_Type(16), S_OK);
  EXPECT_EQ(Type(c.get()), 16);
  // Even an ignored value makes a clean object dirty.
  auto clean = NewCtrl();
  // A new object is needed here because c has been dirty since its first put_Type.
  EXPECT_EQ(clean->put_Type(8), S_OK);
  EXPECT_EQ(Type(clean.get()), 32);
  EXPECT_EQ(Dirty(clean), S_OK);
}

TEST(BitmapSettingsTest, SettingFixedAfterInitExport) {
  for (bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds);
    auto c = NewCtrl();
    std::string path = zeltest::TempPath(succeeds ? "fixed.bmp" : "no-such-folder/fixed.bmp");
    // The result is left unchecked because the second path cannot be opened. The setting must be
    // fixed after either outcome.
    c.try_query<IZelImageExport>()->InitExport(path.c_str());
    EXPECT_EQ(c->put_Type(24), E_FAIL);
    EXPECT_EQ(Type(c.get()), 32);
    // A refused put_Type leaves the object clean, unlike an ignored value before InitExport.
    EXPECT_EQ(Dirty(c), S_FALSE);
    // The record is valid and would set 24, so the failure comes from the fixed setting alone.
    EXPECT_EQ(c.try_query<IPersistStream>()->Load(StreamOf(Record(kTargaTag, {24})).get()), E_FAIL);
    EXPECT_EQ(Type(c.get()), 32);
  }
}

TEST(BitmapSettingsTest, SaveWritesTheRecord) {
  auto c = NewCtrl();
  auto persist = c.try_query<IPersistStream>();
  auto s = StreamOf({});
  EXPECT_EQ(persist->Save(s.get(), 0), S_OK);
  // The tag is the Targa exporter's class, although GetClassID answers CLSID_BitmapExport. Load
  // refuses the bitmap class as a tag, so the two have to stay in step.
  EXPECT_EQ(Contents(s.get()), Record(kTargaTag, {0x20}));
  EXPECT_EQ(persist->Save(nullptr, 1), E_POINTER);

  ASSERT_EQ(c->put_Type(16), S_OK);
  s = StreamOf({});
  EXPECT_EQ(persist->Save(s.get(), 0), S_OK);
  EXPECT_EQ(Contents(s.get()), Record(kTargaTag, {16}));
  EXPECT_EQ(persist->IsDirty(), S_OK);  // kept dirty
  // The second argument decides whether a successful save clears the dirty mark: 0 keeps it, 1
  // clears it.
  EXPECT_EQ(persist->Save(StreamOf({}).get(), 1), S_OK);
  EXPECT_EQ(persist->IsDirty(), S_FALSE);
}

TEST(BitmapSettingsTest, LoadReadsTheRecord) {
  auto c = NewCtrl();
  ASSERT_EQ(c->put_Type(16), S_OK);
  auto persist = c.try_query<IPersistStream>();
  EXPECT_EQ(persist->Load(StreamOf(Record(kTargaTag, {24})).get()), S_OK);
  EXPECT_EQ(Type(c.get()), 24);
  EXPECT_EQ(persist->IsDirty(), S_FALSE);

  // A type other than 16, 24 or 32 loads and changes nothing.
  ASSERT_EQ(c->put_Type(16), S_OK);
  // Load clears the dirty mark even when the type byte is ignored, whereas put_Type sets it for an
  // ignored value.
  EXPECT_EQ(persist->Load(StreamOf(Record(kTargaTag, {8})).get()), S_OK);
  EXPECT_EQ(Type(c.get()), 16);
  EXPECT_EQ(persist->IsDirty(), S_FALSE);

  // The Targa exporter's record: its type byte is taken, nothing after it read.
  auto targa = StreamOf(Record(kTargaTag, {24, 1, 0, 0, 0}));
  EXPECT_EQ(persist->Load(targa.get()), S_OK);
  EXPECT_EQ(Type(c.get()), 24);
  // The position stops right behind the type byte, so whatever follows in the stream is left for
  // the next reader.
  EXPECT_EQ(Position(targa.get()), 17u);
  EXPECT_EQ(persist->Load(nullptr), E_POINTER);
}

TEST(BitmapSettingsTest, LoadOfShortAndForeignRecords) {
  const struct {
    const char* what;
    Bytes record;
  } cases[] = {
      {"10 bytes", Bytes(kTargaTag.begin(), kTargaTag.begin() + 10)},
      {"tag only", kTargaTag},
      {"empty", {}},
      {"bitmap exporter's own class as tag", Record(kBitmapTag, {24})},
      {"zero tag", Bytes(17, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ctrl = NewCtrl();
    // The object starts with a type other than the default and dirty, so a failed load that reset
    // the type or cleared the mark would be seen.
    ASSERT_EQ(ctrl->put_Type(16), S_OK);
    EXPECT_EQ(ctrl.try_query<IPersistStream>()->Load(StreamOf(c.record).get()), E_FAIL);
    EXPECT_EQ(Type(ctrl.get()), 16);
    EXPECT_EQ(Dirty(ctrl), S_OK);
  }
}

TEST(BitmapSettingsTest, FailingStreamsPassTheirResultOn) {
  // Load reads the tag and the type in two calls.
  for (ULONG call = 1; call <= 2; ++call) {
    // S_FALSE is a success code, but from a stream it means the bytes were not all delivered. It
    // has to become E_FAIL, or the caller would take the load as done; real failures are passed on
    // unchanged.
    for (HRESULT failure : {STG_E_READFAULT, E_ACCESSDENIED, S_FALSE}) {
      SCOPED_TRACE(testing::Message() << "load, call " << call << ", " << std::hex << failure);
      auto c = NewCtrl();
      ComPtr<IStream> faulty;
      ASSERT_EQ(ZelCreateFaultyStream(StreamOf(Record(kTargaTag, {24})).get(), call, failure,
                                      faulty.put()),
                S_OK);
      EXPECT_EQ(c.try_query<IPersistStream>()->Load(faulty.get()),
                failure == S_FALSE ? E_FAIL : failure);
      // With call 2 the tag has already been read and accepted, and the type must still be
      // untouched.
      EXPECT_EQ(Type(c.get()), 32);
    }
  }
  for (ULONG call = 1; call <= 2; ++call) {
    for (HRESULT failure : {STG_E_MEDIUMFULL, S_FALSE}) {
      SCOPED_TRACE(testing::Message() << "save, call " << call << ", " << std::hex << failure);
      auto c = NewCtrl();
      ASSERT_EQ(c->put_Type(24), S_OK);
      auto persist = c.try_query<IPersistStream>();
      ComPtr<IStream> faulty;
      ASSERT_EQ(ZelCreateFaultyStream(StreamOf({}).get(), call, failure, faulty.put()), S_OK);
      EXPECT_EQ(persist->Save(faulty.get(), 1), failure == S_FALSE ? E_FAIL : failure);
      // The save asked for the mark to be cleared, but a failure in either of its two writes must
      // keep it, or the unsaved change would be forgotten.
      EXPECT_EQ(persist->IsDirty(), S_OK);
    }
  }
}

TEST(BitmapSettingsTest, PagesNameTheBitmapPage) {
  // The temporary control pointer is gone after this line; the reference held by pages keeps the
  // object alive.
  auto pages = NewCtrl().try_query<ISpecifyPropertyPages>();
  CAUUID list{77, nullptr};
  ASSERT_EQ(pages->GetPages(&list), S_OK);
  ASSERT_EQ(list.cElems, 1u);
  ASSERT_NE(list.pElems, nullptr);
  EXPECT_EQ(list.pElems[0], CLSID_BitmapProp);
  // GetPages allocates the array and the caller frees it.
  CoTaskMemFree(list.pElems);
  EXPECT_EQ(pages->GetPages(nullptr), E_POINTER);

  // Both fields start with recognisable junk. On failure the pointer must be nulled so that a
  // caller does not free it, while the count stays 77.
  CAUUID failed{77, reinterpret_cast<GUID*>(&list)};
  // This makes the next task allocation fail, so it has to come directly before the GetPages call
  // it is meant for.
  ZelTaskMemFailNext(1);
  EXPECT_EQ(pages->GetPages(&failed), E_OUTOFMEMORY);
  EXPECT_EQ(failed.pElems, nullptr);
  EXPECT_EQ(failed.cElems, 77u);
}

TEST(BitmapSettingsTest, AnswersItsInterfaces) {
  auto c = NewCtrl();
  EXPECT_TRUE(c.try_query<IZelImageExport>());
  EXPECT_TRUE(c.try_query<ISpecifyPropertyPages>());
  EXPECT_TRUE(c.try_query<IPersistStream>());
  EXPECT_TRUE(c.try_query<IMarshal>());
  // IPersist is not answered, although IPersistStream derives from it.
  EXPECT_FALSE(c.try_query<IPersist>());
  EXPECT_FALSE(c.try_query<ITargaExportCtrl>());
  EXPECT_FALSE(c.try_query<IZelImageImport>());
  // COM identity requires the same IUnknown pointer whichever interface is asked.
  EXPECT_EQ(c.try_query<IUnknown>().get(),
            c.try_query<IPersistStream>().try_query<IUnknown>().get());
}

TEST(BitmapSettingsTest, ConcurrencySettersAndSaves) {
  auto c = NewCtrl();
  auto persist = c.try_query<IPersistStream>();
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Adding the thread number makes neighbouring threads set different types on the same
        // turn.
        if (c->put_Type((t + i) % 2 ? 16 : 24) != S_OK) ++bad;
        auto s = StreamOf({});
        if (persist->Save(s.get(), i % 2) != S_OK) ++bad;
        Bytes r = Contents(s.get());
        // The default 32 must not appear, since this thread has set 16 or 24 before its first
        // save. Any other byte or length would mean a record mixed from several calls.
        if (r.size() != 17 || (r[16] != 16 && r[16] != 24)) ++bad;
        // Loading the saved record back lets loads race with the other threads' setters and saves.
        if (persist->Load(StreamOf(r).get()) != S_OK) ++bad;
      }
    });
  // The threads use c, persist and bad by reference, so they must all end before the count is read
  // and those locals go.
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace zel
