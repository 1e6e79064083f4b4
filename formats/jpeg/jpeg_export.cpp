#include "formats/jpeg/jpeg_export.h"

#include <algorithm>
#include <cstring>

#include "formats/jpeg/jpeg_channel.h"
#include "platform/com_object.h"

namespace zel {

namespace {

void PutLong(std::uint8_t* p, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  p[0] = static_cast<std::uint8_t>(u);
  p[1] = static_cast<std::uint8_t>(u >> 8);
  p[2] = static_cast<std::uint8_t>(u >> 16);
  p[3] = static_cast<std::uint8_t>(u >> 24);
}

std::int32_t GetLong(const std::uint8_t* p) {
  return static_cast<std::int32_t>(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                   std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
}

std::int32_t ClampQuality(std::int32_t q) { return std::clamp(q, 0, 100); }

}  // namespace

// Set-up and worker.

void CJpegExport::SetupExport(const char* fileName) {
  channel_ = nullptr;
  stream_ = MakeOrThrow<TLRAStream>(errOutOfMemory);
  (void)stream_->SetRider(MakeOrThrow<TLRider>(errStreamArgument));
  auto channel = MakeOrThrow<TLJpegChannel>(errStreamArgument);
  TLJpegChannel* jpegChannel = channel.get();
  stream_->SetChannel(std::move(channel));
  jpegChannel->OpenWrite(fileName);
  stream_->Open(modeWrite);
  channel_ = jpegChannel;
}

void CJpegExport::WriteImage() {
  jpeg::Settings settings;
  {
    std::lock_guard guard(Lock());
    settings_.width = width_;
    settings_.height = height_;
    settings = settings_;
  }
  channel_->BeginWrite(&settings);  // sizes 0 or above 65500 fail here
  CheckCancel();
  WriteRows(/*topFirst=*/true);
}

// IJpegExportCtrl

HRESULT CJpegExport::get_Quality(BYTE* quality) {
  if (!quality) return E_POINTER;
  return GetSetting([&] {
    *quality = static_cast<BYTE>(settings_.quality);
    return S_OK;
  });
}

HRESULT CJpegExport::put_Quality(BYTE quality) {
  return PutSetting([&] { settings_.quality = std::min<std::int32_t>(quality, 100); });
}

HRESULT CJpegExport::get_DCTMethod(LONG* method) {
  if (!method) return E_POINTER;
  return GetSetting([&] {
    const std::int32_t m = settings_.dctMethod;
    // A loaded record may hold any value; only the three methods are answered.
    if (m < jpeg::kDctIslow || m > jpeg::kDctFloat) {
      *method = 0;
      return E_FAIL;
    }
    *method = m;
    return S_OK;
  });
}

HRESULT CJpegExport::put_DCTMethod(LONG method) {
  return PutSetting([&] {
    settings_.dctMethod =
        method == jpeg::kDctIfast || method == jpeg::kDctFloat ? method : jpeg::kDctIslow;
  });
}

HRESULT CJpegExport::get_Smoothing(LONG* smoothing) {
  if (!smoothing) return E_POINTER;
  return GetSetting([&] {
    *smoothing = settings_.smoothing;
    return S_OK;
  });
}

HRESULT CJpegExport::put_Smoothing(LONG smoothing) {
  return PutSetting([&] { settings_.smoothing = std::clamp<std::int32_t>(smoothing, 0, 100); });
}

HRESULT CJpegExport::GetFlag(std::uint8_t jpeg::Settings::*flag, LONG* value) {
  if (!value) return E_POINTER;
  return GetSetting([&] {
    *value = settings_.*flag ? 1 : 0;
    return S_OK;
  });
}

HRESULT CJpegExport::PutFlag(std::uint8_t jpeg::Settings::*flag, LONG value) {
  return PutSetting([&] { settings_.*flag = value ? 1 : 0; });
}

HRESULT CJpegExport::get_Baseline(LONG* v) { return GetFlag(&jpeg::Settings::baseline, v); }
HRESULT CJpegExport::put_Baseline(LONG v) { return PutFlag(&jpeg::Settings::baseline, v); }
HRESULT CJpegExport::get_Grayscale(LONG* v) { return GetFlag(&jpeg::Settings::grayscale, v); }
HRESULT CJpegExport::put_Grayscale(LONG v) { return PutFlag(&jpeg::Settings::grayscale, v); }
HRESULT CJpegExport::get_Progressive(LONG* v) { return GetFlag(&jpeg::Settings::progressive, v); }
HRESULT CJpegExport::put_Progressive(LONG v) { return PutFlag(&jpeg::Settings::progressive, v); }
HRESULT CJpegExport::get_Optimized(LONG* v) { return GetFlag(&jpeg::Settings::optimized, v); }
HRESULT CJpegExport::put_Optimized(LONG v) { return PutFlag(&jpeg::Settings::optimized, v); }

// ISpecifyPropertyPages

HRESULT CJpegExport::GetPages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
  if (!pages->pElems) {
    pages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  pages->pElems[0] = CLSID_JpegProp;
  pages->cElems = 1;
  return S_OK;
}

// IPersistStream

HRESULT CJpegExport::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_JpegExport;
  return S_OK;
}

HRESULT CJpegExport::IsDirty() { return dirty_.load() ? S_OK : S_FALSE; }

HRESULT CJpegExport::Save(IStream* stream, BOOL clearDirty) {
  if (!stream) return E_POINTER;
  std::lock_guard guard(Lock());
  std::uint8_t record[jpeg::kRecordSize];
  std::memcpy(record + jpeg::kRecordTag, &CLSID_JpegExport, sizeof(GUID));
  PutLong(record + jpeg::kRecordQuality, settings_.quality);
  record[jpeg::kRecordBaseline] = settings_.baseline;
  PutLong(record + jpeg::kRecordDctMethod, settings_.dctMethod);
  record[jpeg::kRecordGrayscale] = settings_.grayscale;
  record[jpeg::kRecordOptimized] = settings_.optimized;
  record[jpeg::kRecordProgressive] = settings_.progressive;
  PutLong(record + jpeg::kRecordSmoothing, settings_.smoothing);
  // One write per field, as readers of older records expect them.
  static constexpr struct {
    int offset, size;
  } kFields[] = {{jpeg::kRecordTag, 16},      {jpeg::kRecordQuality, 4},
                 {jpeg::kRecordBaseline, 1},  {jpeg::kRecordDctMethod, 4},
                 {jpeg::kRecordGrayscale, 1}, {jpeg::kRecordOptimized, 1},
                 {jpeg::kRecordProgressive, 1}, {jpeg::kRecordSmoothing, 4}};
  for (const auto& f : kFields) {
    HRESULT hr = WriteRecord(stream, record + f.offset, ULONG(f.size));
    if (FAILED(hr)) return hr;
  }
  if (clearDirty) dirty_.store(0);
  return S_OK;
}

HRESULT CJpegExport::Load(IStream* stream) {
  if (!stream) return E_POINTER;
  std::lock_guard guard(Lock());
  std::uint8_t record[jpeg::kRecordSize] = {};
  // The tag and the quality are required; a short read of either fails.
  HRESULT hr = ReadRecord(stream, record + jpeg::kRecordTag, 16);
  if (FAILED(hr)) return hr;
  if (std::memcmp(record + jpeg::kRecordTag, &CLSID_JpegExport, sizeof(GUID)) != 0) return E_FAIL;
  hr = ReadRecord(stream, record + jpeg::kRecordQuality, 4);
  if (FAILED(hr)) return hr;
  settings_.quality = ClampQuality(GetLong(record + jpeg::kRecordQuality));

  // Later fields are taken only when they are there in full; a shorter record
  // (such as the PNG exporter's) leaves the rest as they were. They are kept
  // as read: the encoder treats unknown DCT methods as accurate integer.
  auto field = [&](int offset, ULONG size) {
    ULONG got = 0;
    return stream->Read(record + offset, size, &got) == S_OK && got == size;
  };
  if (field(jpeg::kRecordBaseline, 1)) settings_.baseline = record[jpeg::kRecordBaseline];
  if (field(jpeg::kRecordDctMethod, 4))
    settings_.dctMethod = GetLong(record + jpeg::kRecordDctMethod);
  if (field(jpeg::kRecordGrayscale, 1)) settings_.grayscale = record[jpeg::kRecordGrayscale];
  if (field(jpeg::kRecordOptimized, 1)) settings_.optimized = record[jpeg::kRecordOptimized];
  if (field(jpeg::kRecordProgressive, 1))
    settings_.progressive = record[jpeg::kRecordProgressive];
  if (field(jpeg::kRecordSmoothing, 4))
    settings_.smoothing = GetLong(record + jpeg::kRecordSmoothing);
  dirty_.store(0);
  return S_OK;
}

HRESULT CJpegExport::GetSizeMax(std::uint64_t* size) {
  if (!size) return E_POINTER;
  *size = jpeg::kRecordSize;
  return S_OK;
}

HRESULT CreateJpegExport(IUnknown* outer, REFIID iid, void** out) {
  return MakeObject<CJpegExport>(outer, iid, out);
}

}  // namespace zel
