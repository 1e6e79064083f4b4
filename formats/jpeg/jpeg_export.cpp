#include "formats/jpeg/jpeg_export.h"

#include <algorithm>
#include <cstring>

#include "formats/jpeg/jpeg_channel.h"
#include "platform/com_object.h"

namespace zel {

namespace {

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
  jpeg::Settings settings = SettingsForWriting(settings_);
  const meta::Metadata metadata = MetadataForWriting();
  channel_->BoundMemory(bound_.load());
  channel_->BeginWrite(&settings, &metadata);  // sizes 0 or above 65500 fail here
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

// A later field of the record, in its own size, stored as read.
template <auto Member>
constexpr RecordField<CJpegExport> CJpegExport::Optional() {
  using T = std::remove_reference_t<decltype(std::declval<jpeg::Settings&>().*Member)>;
  return {sizeof(T), false, [](CJpegExport& e) { return std::int32_t(e.settings_.*Member); },
          [](CJpegExport& e, std::int32_t v) {
            e.settings_.*Member = static_cast<T>(v);
            return S_OK;
          }};
}

// The record, 32 bytes: the tag, quality, baseline, DCT method, grayscale,
// optimized, progressive, smoothing. The tag and the quality are required;
// later fields are taken only when they are there in full, so a shorter
// record (such as the 24-byte one of the other exporter sharing the tag)
// leaves the rest as they were. They are kept as read: the encoder treats
// unknown DCT methods as accurate integer.
std::span<const RecordField<CJpegExport>> CJpegExport::RecordFields() {
  using S = jpeg::Settings;
  static constexpr RecordField<CJpegExport> kFields[] = {
      {4, true, [](CJpegExport& e) { return e.settings_.quality; },
       [](CJpegExport& e, std::int32_t v) {
         e.settings_.quality = ClampQuality(v);
         return S_OK;
       }},
      Optional<&S::baseline>(),
      Optional<&S::dctMethod>(),
      Optional<&S::grayscale>(),
      Optional<&S::optimized>(),
      Optional<&S::progressive>(),
      Optional<&S::smoothing>(),
  };
  return kFields;
}

const MetadataLimits& CJpegExport::Limits() const {
  static constexpr MetadataLimits kLimits{metaIccProfile | metaExif | metaXmp | metaXmpExtended |
                                              metaResolution | metaTexts,
                                          jpeg::kMaxProfile, jpeg::kMaxExif, jpeg::kMaxXmp};
  return kLimits;
}

HRESULT CJpegExport::SetMemoryBound(std::uint64_t bytes) {
  bound_.store(bytes);
  return S_OK;
}

HRESULT CreateJpegExport(IUnknown* outer, REFIID iid, void** out) {
  return MakeObject<CJpegExport>(outer, iid, out);
}

}  // namespace zel
