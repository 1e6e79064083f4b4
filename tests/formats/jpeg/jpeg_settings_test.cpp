// The JPEG exporter's settings: defaults, the setters' ranges and state rule,
// the 32-byte record and the shorter records it accepts, the stream failures
// it passes on, and what the object answers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "formats/jpeg/jpeg_export.h"
#include "platform/com_object.h"
#include "platform/test_hooks.h"
#include "support/make_instance.h"
#include "support/test_support.h"

namespace zel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Asks for the settings interface directly; the tests reach the object's other interfaces from it
// through try_query.
ComPtr<IJpegExportCtrl> NewCtrl() {
  ComPtr<IJpegExportCtrl> p;
  EXPECT_EQ(CreateJpegExport(nullptr, IidOf<IJpegExportCtrl>(), p.put_void()), S_OK);
  return p;
}

// A snapshot of the seven settings, compared as a whole. Brace lists fill it by position: quality,
// DCT method, smoothing, baseline, grayscale, progressive, optimized. The saved record uses
// another order, with baseline before the DCT method and optimized before progressive.
struct All {
  BYTE quality = 0;
  LONG dct = -1, smoothing = -1, baseline = -1, grayscale = -1, progressive = -1, optimized = -1;
  bool operator==(const All&) const = default;
};

// The getters' results are ignored; a LONG setting whose getter writes nothing keeps its -1 and so
// fails the comparison.
All Read(IJpegExportCtrl* c) {
  All a;
  c->get_Quality(&a.quality);
  c->get_DCTMethod(&a.dct);
  c->get_Smoothing(&a.smoothing);
  c->get_Baseline(&a.baseline);
  c->get_Grayscale(&a.grayscale);
  c->get_Progressive(&a.progressive);
  c->get_Optimized(&a.optimized);
  return a;
}

const All kDefaults{75, 0, 0, 1, 0, 0, 0};

// The class id's 16 bytes as they lie in memory, which is how a record begins.
Bytes Tag() {
  Bytes b(16);
  std::memcpy(b.data(), &CLSID_JpegExport, 16);
  return b;
}

// Appends four bytes, lowest first: 300 (0x12C) becomes 2C 01 00 00. The cast to unsigned makes
// the shifts well defined for negative values, so -4 becomes FC FF FF FF.
void AppendLong(Bytes& b, std::int32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(std::uint32_t(v) >> (8 * i)));
}

// An empty `b` gives an empty stream, which the tests use as the target of Save.
ComPtr<IStream> StreamOf(const Bytes& b) {
  ComPtr<IStream> s;
  EXPECT_EQ(ZelCreateMemoryStream(b.data(), b.size(), s.put()), S_OK);
  return s;
}

// Learns the size by seeking to the end, then must seek back before reading. The stream's position
// is moved, so a caller that wants to go on reading has to seek again.
Bytes Contents(IStream* s) {
  std::uint64_t size = 0;
  s->Seek(0, STREAM_SEEK_END, &size);
  s->Seek(0, STREAM_SEEK_SET, nullptr);
  Bytes b(size);
  ULONG got = 0;
  s->Read(b.data(), ULONG(size), &got);
  return b;
}

// The temporary stream lives until Load has returned; the test therefore looks only at the
// settings afterwards, not at the stream.
HRESULT LoadBytes(const ComPtr<IJpegExportCtrl>& c, const Bytes& record) {
  return c.try_query<IPersistStream>()->Load(StreamOf(record).get());
}

// A stream whose calls fail from the n-th on (counting from 0) with `failure`.
class ScriptedStream : public IStream {
 public:
  using Interfaces = InterfaceList<IStream, ISequentialStream>;
  static constexpr bool kAggregatesMarshaler = false;

  // The default is far above the number of calls a test makes, so a stream fails only when a test
  // lowers it.
  int failFrom = 1 << 30;
  HRESULT failure = E_FAIL;
  Bytes data;
  std::size_t position = 0;
  // Counts reads and writes together, failed calls included.
  int calls = 0;

  HRESULT Read(void* buffer, ULONG count, ULONG* read) override {
    // Compares before counting, so `failFrom` 0 fails the very first call, and after the first
    // failure `calls` stands at `failFrom + 1`.
    if (calls++ >= failFrom) return Fail(read);
    const std::size_t n = std::min<std::size_t>(count, data.size() - position);
    std::memcpy(buffer, data.data() + position, n);
    position += n;
    if (read) *read = ULONG(n);
    // A read that reaches the end hands over what is left and returns S_FALSE, a success code, so
    // a reader has to look beyond SUCCEEDED to notice a short field.
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Write(const void* buffer, ULONG count, ULONG* written) override {
    if (calls++ >= failFrom) return Fail(written);
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    // Appends at the end whatever `position` is; only Read uses and moves that.
    data.insert(data.end(), p, p + count);
    if (written) *written = count;
    return S_OK;
  }
  // The rest is unimplemented because Save and Load are tested here with Read and Write alone; the
  // last Load in StreamFailuresArePassedOn succeeds without any seek.
  HRESULT Seek(std::int64_t, DWORD, std::uint64_t*) override { return E_NOTIMPL; }
  HRESULT SetSize(std::uint64_t) override { return E_NOTIMPL; }
  HRESULT CopyTo(IStream*, std::uint64_t, std::uint64_t*, std::uint64_t*) override {
    return E_NOTIMPL;
  }
  HRESULT Commit(DWORD) override { return E_NOTIMPL; }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT LockRegion(std::uint64_t, std::uint64_t, DWORD) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(std::uint64_t, std::uint64_t, DWORD) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }

 private:
  // Reports zero bytes done along with the scripted result. With S_FALSE this is a call that
  // succeeds by its code and yet moves no data.
  HRESULT Fail(ULONG* done) {
    if (done) *done = 0;
    return failure;
  }
};

// `raw` is a borrowed pointer for scripting the stream and reading its counters; it is valid only
// while the returned pointer is held.
ComPtr<IStream> NewScripted(ScriptedStream** raw) {
  ComPtr<IStream> s = zeltest::MakeInstance<IStream, ScriptedStream>();
  *raw = static_cast<ScriptedStream*>(s.get());
  return s;
}

TEST(JpegSettingsTest, NewExporterHasTheDefaultsAndIsClean) {
  auto c = NewCtrl();
  EXPECT_EQ(Read(c.get()), kDefaults);
  // S_FALSE means unchanged and S_OK changed. Both are success codes, so the tests compare the
  // exact value.
  EXPECT_EQ(c.try_query<IPersistStream>()->IsDirty(), S_FALSE);
}

TEST(JpegSettingsTest, SettersHoldValuesToTheirRanges) {
  auto c = NewCtrl();
  BYTE q = 0;
  LONG v = -1;
  const struct {
    BYTE in, out;
  } qualities[] = {{200, 100}, {101, 100}, {100, 100}, {0, 0}, {55, 55}};
  for (const auto& t : qualities) {
    EXPECT_EQ(c->put_Quality(t.in), S_OK);
    c->get_Quality(&q);
    EXPECT_EQ(q, t.out) << int(t.in);
  }
  const struct {
    // Three different rules: smoothing goes to the nearest end of 0 to 100, an unknown DCT method
    // falls back to 0 (7 gives 0, not 2), and a nonzero flag, even a negative one, becomes 1.
    LONG in, out;
  } smoothing[] = {{-5, 0}, {101, 100}, {100, 100}, {37, 37}},
    dct[] = {{7, 0}, {-1, 0}, {1, 1}, {2, 2}, {0, 0}}, flags[] = {{5, 1}, {-3, 1}, {0, 0}, {1, 1}};
  for (const auto& t : smoothing) {
    EXPECT_EQ(c->put_Smoothing(t.in), S_OK);
    c->get_Smoothing(&v);
    EXPECT_EQ(v, t.out) << t.in;
  }
  for (const auto& t : dct) {
    EXPECT_EQ(c->put_DCTMethod(t.in), S_OK);
    EXPECT_EQ(c->get_DCTMethod(&v), S_OK);
    EXPECT_EQ(v, t.out) << t.in;
  }
  using Put = HRESULT (IJpegExportCtrl::*)(LONG);
  using Get = HRESULT (IJpegExportCtrl::*)(LONG*);
  // Member pointers let one loop put the four flags through the same cases.
  const std::pair<Put, Get> flagPairs[] = {
      {&IJpegExportCtrl::put_Baseline, &IJpegExportCtrl::get_Baseline},
      {&IJpegExportCtrl::put_Grayscale, &IJpegExportCtrl::get_Grayscale},
      {&IJpegExportCtrl::put_Progressive, &IJpegExportCtrl::get_Progressive},
      {&IJpegExportCtrl::put_Optimized, &IJpegExportCtrl::get_Optimized}};
  for (const auto& [put, get] : flagPairs)
    for (const auto& t : flags) {
      EXPECT_EQ((c.get()->*put)(t.in), S_OK);
      EXPECT_EQ((c.get()->*get)(&v), S_OK);
      EXPECT_EQ(v, t.out) << t.in;
    }
  EXPECT_EQ(c.try_query<IPersistStream>()->IsDirty(), S_OK);
}

TEST(JpegSettingsTest, GettersRefuseNullPointers) {
  auto c = NewCtrl();
  EXPECT_EQ(c->get_Quality(nullptr), E_POINTER);
  EXPECT_EQ(c->get_DCTMethod(nullptr), E_POINTER);
  EXPECT_EQ(c->get_Smoothing(nullptr), E_POINTER);
  EXPECT_EQ(c->get_Baseline(nullptr), E_POINTER);
  EXPECT_EQ(c->get_Grayscale(nullptr), E_POINTER);
  EXPECT_EQ(c->get_Progressive(nullptr), E_POINTER);
  EXPECT_EQ(c->get_Optimized(nullptr), E_POINTER);
  auto p = c.try_query<IPersistStream>();
  EXPECT_EQ(p->GetClassID(nullptr), E_POINTER);
  EXPECT_EQ(p->GetSizeMax(nullptr), E_POINTER);
  EXPECT_EQ(p->Load(nullptr), E_POINTER);
  EXPECT_EQ(p->Save(nullptr, 1), E_POINTER);
  EXPECT_EQ(c.try_query<ISpecifyPropertyPages>()->GetPages(nullptr), E_POINTER);
}

// After InitExport, whether it succeeded or not, no setter changes anything;
// the getters still answer.
TEST(JpegSettingsTest, SettersAreRefusedOnceInitialised) {
  for (const std::string& path :
       {zeltest::TempPath("init.jpg"), zeltest::TempPath("missing/dir/init.jpg")}) {
    SCOPED_TRACE(path);
    auto c = NewCtrl();
    auto e = c.try_query<IZelImageExport>();
    // The result is ignored on purpose: the second path lies in a missing folder and fails, and
    // the setters must be locked in both cases.
    e->InitExport(path.c_str());
    EXPECT_EQ(c->put_Quality(10), E_FAIL);
    EXPECT_EQ(c->put_DCTMethod(1), E_FAIL);
    EXPECT_EQ(c->put_Smoothing(10), E_FAIL);
    EXPECT_EQ(c->put_Baseline(0), E_FAIL);
    EXPECT_EQ(c->put_Grayscale(1), E_FAIL);
    EXPECT_EQ(c->put_Progressive(1), E_FAIL);
    EXPECT_EQ(c->put_Optimized(1), E_FAIL);
    EXPECT_EQ(Read(c.get()), kDefaults);
    // A refused setter must not mark the object as changed either, or a host would offer to save
    // settings that are still the same.
    EXPECT_EQ(c.try_query<IPersistStream>()->IsDirty(), S_FALSE);
  }
}

TEST(JpegSettingsTest, SaveWritesTheRecordByteForByte) {
  auto c = NewCtrl();
  c->put_Quality(90);
  c->put_Baseline(0);
  c->put_DCTMethod(2);
  c->put_Grayscale(1);
  c->put_Optimized(1);
  c->put_Progressive(1);
  // 0x42 is 66, inside the smoothing range, so it is stored unchanged. The other values also
  // differ from their defaults, so a field saved with its default would be noticed.
  c->put_Smoothing(0x42);
  auto p = c.try_query<IPersistStream>();
  ComPtr<IStream> s = StreamOf({});
  ASSERT_EQ(p->Save(s.get(), 0), S_OK);
  EXPECT_EQ(p->IsDirty(), S_OK);  // kept without clearDirty

  // Fields follow each other without padding: tag at 0, quality at 16, baseline at 20, DCT method
  // at 21, grayscale, optimized and progressive at 25 to 27, smoothing at 28, which ends the
  // record at 32.
  Bytes expected = Tag();
  AppendLong(expected, 90);
  expected.push_back(0);  // baseline
  AppendLong(expected, 2);
  expected.push_back(1);  // grayscale
  expected.push_back(1);  // optimized
  expected.push_back(1);  // progressive
  AppendLong(expected, 0x42);
  ASSERT_EQ(expected.size(), 32u);
  EXPECT_EQ(Contents(s.get()), expected);
  std::uint64_t size = 0;
  EXPECT_EQ(p->GetSizeMax(&size), S_OK);
  EXPECT_EQ(size, 32u);

  ASSERT_EQ(p->Save(StreamOf({}).get(), 1), S_OK);
  EXPECT_EQ(p->IsDirty(), S_FALSE);
}

TEST(JpegSettingsTest, SaveThenLoadReproducesEverySetting) {
  auto from = NewCtrl();
  from->put_Quality(33);
  from->put_DCTMethod(1);
  from->put_Smoothing(12);
  from->put_Baseline(0);
  from->put_Progressive(1);
  ComPtr<IStream> s = StreamOf({});
  ASSERT_EQ(from.try_query<IPersistStream>()->Save(s.get(), 1), S_OK);
  // Save leaves the position behind the record, so without this Load would find no data.
  s->Seek(0, STREAM_SEEK_SET, nullptr);
  auto to = NewCtrl();
  to->put_Optimized(1);  // dirty, and overwritten by the record
  auto p = to.try_query<IPersistStream>();
  ASSERT_EQ(p->Load(s.get()), S_OK);
  EXPECT_EQ(Read(to.get()), (All{33, 1, 12, 0, 0, 1, 0}));
  EXPECT_EQ(p->IsDirty(), S_FALSE);
}

// Only the tag and the quality are required: shorter records load what they
// hold. The PNG exporter's 24-byte record carries the same tag; its level
// becomes the quality and its interlace field's low byte the baseline flag.
TEST(JpegSettingsTest, ShortRecordsLoadTheFieldsTheyHold) {
  // Starts from four settings that differ from the defaults, so a field kept by a short record can
  // be told from one reset to its default.
  auto changed = [] {
    auto c = NewCtrl();
    c->put_DCTMethod(2);
    c->put_Smoothing(9);
    c->put_Baseline(0);
    c->put_Grayscale(1);
    return c;
  };
  {
    Bytes r = Tag();
    AppendLong(r, 42);
    auto c = changed();
    ASSERT_EQ(LoadBytes(c, r), S_OK);
    EXPECT_EQ(Read(c.get()), (All{42, 2, 9, 0, 1, 0, 0}));
    EXPECT_EQ(c.try_query<IPersistStream>()->IsDirty(), S_FALSE);
  }
  {
    Bytes png = Tag();
    AppendLong(png, 6);       // compression level
    // Stored as 01 01 00 00. The baseline flag takes the first byte, and the three left are too
    // few for the DCT method's four, so the method stays 2 and the later settings stay as they
    // were.
    AppendLong(png, 0x0101);  // interlaced
    auto c = changed();
    ASSERT_EQ(LoadBytes(c, png), S_OK);
    EXPECT_EQ(Read(c.get()), (All{6, 2, 9, 1, 1, 0, 0}));
  }
  // The limit applies to the whole stored number before it is narrowed to a byte: cut first, 300
  // would load as 44, and -4 as 252 and then 100.
  for (const auto& [stored, loaded] :
       {std::pair{300, 100}, std::pair{-4, 0}, std::pair{100, 100}}) {
    Bytes r = Tag();
    AppendLong(r, stored);
    auto c = NewCtrl();
    ASSERT_EQ(LoadBytes(c, r), S_OK);
    BYTE q = 0;
    c->get_Quality(&q);
    EXPECT_EQ(q, loaded) << stored;
  }
}

// Later fields are taken as stored; a DCT method outside the three is
// reported as 0 with E_FAIL, and a wild smoothing still writes a file.
TEST(JpegSettingsTest, LoadedValuesOutsideTheRangesAreKeptAsStored) {
  Bytes r = Tag();
  AppendLong(r, 80);
  r.push_back(7);  // baseline: any nonzero byte is set
  AppendLong(r, 7);
  r.push_back(0);
  r.push_back(0);
  r.push_back(0);
  AppendLong(r, 100000);
  auto c = NewCtrl();
  ASSERT_EQ(LoadBytes(c, r), S_OK);
  LONG v = -1;
  // The getter fails and still writes its output, so the caller sees 0 instead of the stored 7.
  EXPECT_EQ(c->get_DCTMethod(&v), E_FAIL);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(c->get_Smoothing(&v), S_OK);
  EXPECT_EQ(v, 100000);
  EXPECT_EQ(c->get_Baseline(&v), S_OK);
  EXPECT_EQ(v, 1);

  auto e = c.try_query<IZelImageExport>();
  std::vector<BYTE> pixels(16 * 16 * 4, 0x80);
  // The odd values pass through a whole export, with smoothing far above the library's usual 0 to
  // 100, and it must still end as done.
  ASSERT_EQ(e->InitExport(zeltest::TempPath("wild.jpg").c_str()), S_OK);
  ASSERT_EQ(e->StartWriting(pixels.data(), 16, 16), S_OK);
  e->WaitWriting(INFINITE, nullptr);
  std::int32_t state = -1;
  EXPECT_EQ(e->GetExportState(&state, nullptr, nullptr), S_OK);
  EXPECT_EQ(state, stateDone);
}

TEST(JpegSettingsTest, LoadRefusesAnotherTagAndMissingFields) {
  Bytes wrongTag = Tag();
  // Flips a single bit in the tag's last byte. A valid quality follows, so the tag alone can cause
  // the refusal.
  wrongTag[15] ^= 1;
  AppendLong(wrongTag, 10);
  const Bytes cases[] = {wrongTag,
                         [] {
                           Bytes b = Tag();
                           b.resize(10);  // the tag cut short
                           return b;
                         }(),
                         [] {
                           Bytes b = Tag();
                           b.push_back(10);  // the quality cut short
                           return b;
                         }(),
                         {}};
  for (const Bytes& record : cases) {
    SCOPED_TRACE(record.size());
    auto c = NewCtrl();
    // Makes the object differ from a new one and marks it changed, so the checks below would
    // notice a failed Load that reset the settings or cleared the mark.
    c->put_Smoothing(5);
    EXPECT_EQ(LoadBytes(c, record), E_FAIL);
    All expected = kDefaults;
    expected.smoothing = 5;
    EXPECT_EQ(Read(c.get()), expected);
    EXPECT_EQ(c.try_query<IPersistStream>()->IsDirty(), S_OK);  // unchanged by a failed Load
  }
}

// A failing stream's own HRESULT is passed on; S_FALSE becomes E_FAIL.
TEST(JpegSettingsTest, StreamFailuresArePassedOn) {
  for (HRESULT failure : {STG_E_MEDIUMFULL, S_FALSE}) {
    // The record has eight fields, from the tag to the smoothing; these indexes fail the first,
    // second and eighth write.
    for (int failFrom : {0, 1, 7}) {
      SCOPED_TRACE(failFrom);
      auto c = NewCtrl();
      c->put_Quality(20);
      ScriptedStream* raw = nullptr;
      auto s = NewScripted(&raw);
      raw->failFrom = failFrom;
      raw->failure = failure;
      auto p = c.try_query<IPersistStream>();
      EXPECT_EQ(p->Save(s.get(), 1), failure == S_FALSE ? E_FAIL : failure);
      EXPECT_EQ(raw->calls, failFrom + 1);  // nothing written after the failure
      // Save was asked to clear the mark, but after a failure the settings are not stored and must
      // still count as changed.
      EXPECT_EQ(p->IsDirty(), S_OK);
    }
  }
  for (HRESULT failure : {STG_E_READFAULT, S_FALSE}) {
    for (int failFrom : {0, 1}) {  // the tag, the quality
      SCOPED_TRACE(failFrom);
      auto c = NewCtrl();
      c->put_Quality(20);
      ScriptedStream* raw = nullptr;
      auto s = NewScripted(&raw);
      raw->data = Tag();
      AppendLong(raw->data, 90);
      raw->failFrom = failFrom;
      raw->failure = failure;
      EXPECT_EQ(c.try_query<IPersistStream>()->Load(s.get()),
                failure == S_FALSE ? E_FAIL : failure);
      BYTE q = 0;
      c->get_Quality(&q);
      // Still 20, not the 90 in the stream: a Load that fails on a required field leaves the
      // object alone.
      EXPECT_EQ(q, 20);
    }
  }
  // A failing read of a later field only leaves that field.
  auto c = NewCtrl();
  ScriptedStream* raw = nullptr;
  auto s = NewScripted(&raw);
  raw->data = Tag();
  AppendLong(raw->data, 90);
  raw->data.push_back(0);
  // Lets the tag and the quality through and fails the third read. The stream holds a 0 for
  // baseline, yet the default 1 stays, while the quality becomes 90.
  raw->failFrom = 2;
  raw->failure = STG_E_READFAULT;
  EXPECT_EQ(c.try_query<IPersistStream>()->Load(s.get()), S_OK);
  EXPECT_EQ(Read(c.get()), (All{90, 0, 0, 1, 0, 0, 0}));
}

TEST(JpegSettingsTest, AnswersItsInterfacesClassAndPage) {
  auto c = NewCtrl();
  EXPECT_TRUE(c.try_query<IZelImageExport>());
  EXPECT_TRUE(c.try_query<ISpecifyPropertyPages>());
  EXPECT_TRUE(c.try_query<IPersistStream>());
  EXPECT_TRUE(c.try_query<IMarshal>());
  // The base interface is not answered on its own, although IPersistStream derives from it.
  EXPECT_FALSE(c.try_query<IPersist>());
  EXPECT_FALSE(c.try_query<IZelImageImport>());

  CLSID clsid = GUID_NULL;
  EXPECT_EQ(c.try_query<IPersistStream>()->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_JpegExport);

  auto pages = c.try_query<ISpecifyPropertyPages>();
  CAUUID list{};
  ASSERT_EQ(pages->GetPages(&list), S_OK);
  ASSERT_EQ(list.cElems, 1u);
  EXPECT_EQ(list.pElems[0], CLSID_JpegProp);
  // The array belongs to the caller, which has to free it with the COM task allocator.
  CoTaskMemFree(list.pElems);
  ZelTaskMemFailNext(1);
  // Filled with a false count and a pointer that is not null, so the checks below prove that a
  // failed GetPages resets both. A caller that frees the list after an error would otherwise free
  // memory it was not given.
  list = {7, reinterpret_cast<GUID*>(&list)};
  EXPECT_EQ(pages->GetPages(&list), E_OUTOFMEMORY);
  EXPECT_EQ(list.pElems, nullptr);
  EXPECT_EQ(list.cElems, 0u);
}

}  // namespace
}  // namespace zel
