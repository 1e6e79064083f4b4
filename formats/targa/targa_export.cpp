/*
 * Writes the file front to back: the 18-byte header first, then the rows through a rider, with a
 * run-length channel below it when that setting is on. The two settings live in atomics that the
 * property calls, the saved record and WriteImage share. SetupExport must have opened the stream
 * before WriteImage runs.
 */
#include "formats/targa/targa_export.h"

#include <cstring>

#include "formats/targa/targa_rider.h"
#include "platform/com_object.h"

namespace zel {

HRESULT CTargaExport::get_Type(BYTE* type) {
  if (!type) return E_POINTER;
  return GetSetting([&] {
    *type = type_.load();
    return S_OK;
  });
}

HRESULT CTargaExport::put_Type(std::int32_t type) {
  return PutSetting([&] {
    const auto depth = static_cast<std::uint8_t>(type);
    if (depth == 16 || depth == 24 || depth == 32) type_.store(depth);  // others are ignored
  });
}

HRESULT CTargaExport::get_RLE(LONG* rle) {
  if (!rle) return E_POINTER;
  return GetSetting([&] {
    *rle = rle_.load();
    return S_OK;
  });
}

HRESULT CTargaExport::put_RLE(LONG rle) {
  return PutSetting([&] { rle_.store(rle); });
}

// Field sizes of 1 and 4 bytes after the 16-byte class identifier make the 21-byte record. Loading
// goes through the setters, so a stored depth of 8 leaves the current one in place.
std::span<const RecordField<CTargaExport>> CTargaExport::RecordFields() {
  static constexpr RecordField<CTargaExport> kFields[] = {
      {1, true, [](CTargaExport& e) { return std::int32_t(e.type_.load()); },
       [](CTargaExport& e, std::int32_t v) { return e.put_Type(v); }},
      {4, true, [](CTargaExport& e) { return std::int32_t(e.rle_.load()); },
       [](CTargaExport& e, std::int32_t v) { return e.put_RLE(v); }},
  };
  return kFields;
}

HRESULT CTargaExport::CheckDimensions(std::int32_t width, std::int32_t height) const {
  // A width of 65536 would be stored as 0 in the header's 16-bit word.
  constexpr std::int32_t kMax = 0xFFFF;
  if (width < 0 || height < 0 || width > kMax || height > kMax) return E_INVALIDARG;
  return S_OK;
}

void CTargaExport::SetupExport(const char* fileName) {
  stream_ = OpenFileStream(fileName, modeWrite | modeCreate, false);  // creates or cuts to 0
}

void CTargaExport::WriteImage() {
  // Each setting is read once, so the header, the pixel size and the choice of channel agree even
  // if a setter stores a new value meanwhile.
  const std::uint8_t depth = type_.load();
  const bool rle = rle_.load() != 0;
  // Fields not set below stay 0: no identifier, no colour map, origin 0.
  header_ = {};
  header_.bytes[targa::kImageType] = rle ? targa::kRleTrueColor : targa::kTrueColor;
  header_.SetWord(targa::kWidth, static_cast<std::uint16_t>(width_));
  header_.SetWord(targa::kHeight, static_cast<std::uint16_t>(height_));
  header_.bytes[targa::kPixelDepth] = depth;
  header_.bytes[targa::kDescriptor] = depth == 32 ? 8 : 0;  // alpha bits; bottom row first
  // The header must go out before the rider and channel are installed, since those handle pixels.
  if (stream_->Write(header_.bytes, targa::kHeaderSize) != targa::kHeaderSize) throw errWrite;

  CheckCancel();
  auto rider = MakeOrThrow<TLTargaRider>(errOutOfMemory);
  rider->Setup(header_, nullptr);
  (void)stream_->SetRider(std::move(rider));  // the plain rider goes
  if (rle) {
    auto channel = MakeOrThrow<TLTargaRLEChannel>(errOutOfMemory);
    // Runs are counted in whole pixels: 2, 3 or 4 bytes for depths 16, 24 and 32.
    channel->SetPixelSize(depth / 8);
    stream_->SetChannel(std::move(channel));
  }
  CheckCancel();
  WriteRows(false);
}

HRESULT CreateTargaExport(IUnknown* outer, REFIID iid, void** out) {
  return MakeObject<CTargaExport>(outer, iid, out);
}

}  // namespace zel
