/*
 * Writes an uncompressed bitmap of 16, 24 or 32 bits per pixel. The sizes are checked before the
 * worker starts, then the worker builds both headers in memory with their final sizes, writes
 * them, and sends the rows through a bitmap rider placed on the same stream. The depth in type_
 * ties the steps together: the size check, the header and the rider's setup all depend on it.
 */
#include "formats/bitmap/bitmap_export.h"

#include <climits>
#include <cstring>

#include "formats/bitmap/bitmap_rider.h"
#include "platform/com_object.h"

namespace zel {

HRESULT CBitmapExport::get_Type(BYTE* type) {
  if (!type) return E_POINTER;
  return GetSetting([&] {
    *type = type_;
    return S_OK;
  });
}

HRESULT CBitmapExport::put_Type(BYTE type) {
  return PutSetting([&] {
    // Any other depth, such as 8, leaves type_ as it was, so the size arithmetic and the header
    // meet only these three values.
    if (type == 16 || type == 24 || type == 32) type_ = type;
  });
}

std::span<const RecordField<CBitmapExport>> CBitmapExport::RecordFields() {
  // Static, because the returned span refers to the array after the call ends. Loading goes
  // through put_Type, so a record can't bring in another depth.
  static constexpr RecordField<CBitmapExport> kFields[] = {
      {1, true, [](CBitmapExport& e) { return std::int32_t(e.type_); },
       [](CBitmapExport& e, std::int32_t v) { return e.put_Type(BYTE(v)); }},
  };
  return kFields;
}

// Runs under the object lock, before the worker starts: a size the file's
// 32-bit size fields cannot hold, or rows of 4 × width bytes beyond 32 bits,
// are refused here rather than written wrong.
HRESULT CBitmapExport::CheckDimensions(std::int32_t width, std::int32_t height) {
  if (width < 0 || height < 0) return E_INVALIDARG;
  // Padding counts: at 24 bits a width of 5 gives (120 + 31) / 32 * 4 = 16 bytes, not 15.
  const std::int64_t rowBytes = bitmap::RowBytes(type_, width);
  // The width test comes first and bounds rowBytes, so the 64-bit product with the height can't
  // overflow. The widest row accepted is 536870911 pixels.
  if (std::int64_t(width) * 4 > INT32_MAX ||
      bitmap::kHeadersSize + rowBytes * height > std::int64_t(UINT32_MAX))
    return E_INVALIDARG;
  return S_OK;
}

void CBitmapExport::SetupExport(const char* fileName) {
  stream_ = OpenFileStream(fileName, modeWrite | modeCreate, false);
}

void CBitmapExport::WriteImage() {
  // CheckDimensions holds the sizes within 32 bits.
  const std::uint32_t imageBytes =
      std::uint32_t(bitmap::RowBytes(type_, width_) * std::int64_t(height_));
  // Clears what an earlier export left; the fields not set below stay 0, which for the compression
  // means kRgb.
  info_ = {};
  std::uint8_t* h = info_.bytes;
  bitmap::Put32(h + bitmap::kSize, bitmap::kInfoHeaderSize);
  bitmap::Put32(h + bitmap::kWidth, std::uint32_t(width_));
  bitmap::Put32(h + bitmap::kHeight, std::uint32_t(height_));
  bitmap::Put16(h + bitmap::kPlanes, 1);
  bitmap::Put16(h + bitmap::kBitCount, type_);
  bitmap::Put32(h + bitmap::kSizeImage, imageBytes);
  // A resolution in a unit: as pixels per metre, rounded; a ratio alone has
  // no place here.
  if (const meta::Resolution r = MetadataForWriting().resolution;
      r.Present() && r.unit != resolutionAspect) {
    // 300 per inch becomes 300 / 0.0254 + 0.5 = 11811.5, stored as 11811.
    const double scale = r.unit == resolutionPerInch         ? 1 / 0.0254
                         : r.unit == resolutionPerCentimetre ? 100
                                                             : 1;
    const double x = r.x * scale + 0.5, y = r.y * scale + 0.5;
    // Tested while still doubles, since converting an out-of-range value is undefined. If either
    // axis fails, both fields stay 0.
    if (x >= 1 && y >= 1 && x <= 0x7FFFFFFF && y <= 0x7FFFFFFF) {
      bitmap::Put32(h + bitmap::kXPelsPerMeter, std::uint32_t(x));
      bitmap::Put32(h + bitmap::kYPelsPerMeter, std::uint32_t(y));
    }
  }
  std::uint8_t file[bitmap::kFileHeaderSize] = {};
  bitmap::Put16(file + bitmap::kType, bitmap::kMagic);
  bitmap::Put32(file + bitmap::kFileSize, bitmap::kHeadersSize + imageBytes);
  bitmap::Put32(file + bitmap::kOffBits, bitmap::kHeadersSize);

  // The headers must go out before SetRider, while the plain rider still passes bytes through
  // unchanged.
  if (stream_->Write(file, bitmap::kFileHeaderSize) != bitmap::kFileHeaderSize) throw errWrite;
  CheckCancel();
  if (stream_->Write(info_.bytes, bitmap::kInfoHeaderSize) != bitmap::kInfoHeaderSize)
    throw errWrite;
  CheckCancel();
  auto rider = MakeOrThrow<TLBitmapRider>(errStreamArgument);
  // Setup reads the depth and sizes from info_, so the header has to be complete by now.
  rider->Setup(info_, nullptr);
  (void)stream_->SetRider(std::move(rider));  // the plain rider goes
  CheckCancel();
  WriteRows(false);
}

HRESULT CreateBitmapExport(IUnknown* outer, REFIID iid, void** out) {
  return MakeObject<CBitmapExport>(outer, iid, out);
}

}  // namespace zel
