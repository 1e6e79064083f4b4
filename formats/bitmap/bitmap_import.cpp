#include "formats/bitmap/bitmap_import.h"

#include <bit>
#include <climits>
#include <vector>

#include "formats/bitmap/bitmap_rider.h"
#include "platform/com_object.h"

namespace zel {

namespace {

// The pixel layouts read: uncompressed rows at every depth, run-length rows
// at 8 bits, masked pixels at 16 and 32. Other compressions (4-bit run
// length, embedded compressed images) are not decoded.
bool Accepted(std::uint32_t bits, std::uint32_t compression) {
  switch (bits) {
    case 1:
    case 4:
    case 24: return compression == bitmap::kRgb;
    case 8: return compression == bitmap::kRgb || compression == bitmap::kRle8;
    case 16:
    case 32: return compression == bitmap::kRgb || compression == bitmap::kBitFields;
    default: return false;
  }
}

void ReadExactly(TLRAStream& stream, void* buffer, std::int32_t count) {
  if (stream.Read(buffer, count) != count) throw errRead;
}

// The pixel data must fit the format's own 32-bit size fields (the worker
// base holds the sizes to its 32-bit counters).
void CheckSizes(const bitmap::InfoHeader& h) {
  const std::int64_t width = h.Width(), height = h.Height();
  if (width < 0) return;  // refused by the first row read
  // Divided, not multiplied: a row of 2^45 bytes times 2^31 rows overflows.
  const std::int64_t rowBytes = bitmap::RowBytes(h.BitCount(), width);
  if (height > 0 && rowBytes > std::int64_t(UINT32_MAX) / height) throw errBadFormat;
}

}  // namespace

void CBitmapImport::Setup(const char* fileName) {
  stream_ = OpenFileStream(fileName, modeRead, true);

  bitmap::FileHeader fileHeader;
  ReadExactly(*stream_, fileHeader.bytes, bitmap::kFileHeaderSize);
  if (fileHeader.Type() != bitmap::kMagic) throw errBadFormat;
  // The size comes first: the old 12-byte header has other fields and is not read.
  ReadExactly(*stream_, header_.bytes, 4);
  const std::uint32_t infoSize = header_.Size();
  if (infoSize < bitmap::kInfoHeaderSize) throw errNotImplemented;
  ReadExactly(*stream_, header_.bytes + 4, bitmap::kInfoHeaderSize - 4);

  if (header_.Height() < 0) throw errNotImplemented;
  const std::uint32_t bits = header_.BitCount();
  const std::uint32_t compression = header_.Compression();
  if (!Accepted(bits, compression)) throw errNotImplemented;
  CheckSizes(header_);
  // Whatever follows the information header starts where its size says.
  const std::int64_t tableOffset = std::int64_t(bitmap::kFileHeaderSize) + infoSize;
  if (tableOffset > INT32_MAX || fileHeader.OffBits() > INT32_MAX) throw errBadFormat;

  bitmap::BitFields fields = bits == 16 ? bitmap::kStandard16 : bitmap::kStandard32;
  alphaDepth_ = 0;
  if (bits == 32 && compression == bitmap::kRgb) {
    fields.alpha = 0xFF000000;  // the fourth byte, as stored
    alphaDepth_ = 8;
  } else if (compression == bitmap::kBitFields) {
    // Masks sit inside a longer header, or as three words after a short one.
    std::uint8_t masks[16] = {};
    const std::int32_t inHeader = infoSize >= bitmap::kAlphaMaskHeaderSize  ? 16
                                  : infoSize >= bitmap::kRgbMasksHeaderSize ? 12
                                                                            : 0;
    if (inHeader == 0 && infoSize != bitmap::kInfoHeaderSize)
      stream_->Seek(std::int32_t(tableOffset), seekBegin);
    ReadExactly(*stream_, masks, inHeader ? inHeader : 12);
    fields = {bitmap::Get32(masks), bitmap::Get32(masks + 4), bitmap::Get32(masks + 8),
              inHeader == 16 ? bitmap::Get32(masks + 12) : 0};
    if (!bitmap::MasksUsable(fields, int(bits))) throw errBadFormat;
    // Without an alpha mask the standard 32-bit layout keeps its fourth byte
    // as alpha; any other layout is opaque.
    if (fields.alpha == 0 && bits == 32 && fields.red == bitmap::kStandard32.red &&
        fields.green == bitmap::kStandard32.green && fields.blue == bitmap::kStandard32.blue)
      fields.alpha = 0xFF000000;
    alphaDepth_ = std::popcount(fields.alpha);
  }

  std::vector<std::uint8_t> colourTable;
  if (header_.Indexed()) {
    // 0 means a full table; more entries than indices can reach are not read.
    const std::uint32_t limit = 1u << bits;
    if (header_.ClrUsed() == 0 || header_.ClrUsed() > limit) header_.SetClrUsed(limit);
    const std::int32_t tableBytes = std::int32_t(header_.ClrUsed()) * 4;
    try {
      colourTable.resize(std::size_t(tableBytes));
    } catch (const std::bad_alloc&) {
      throw errOutOfMemory;
    }
    if (infoSize != bitmap::kInfoHeaderSize) stream_->Seek(std::int32_t(tableOffset), seekBegin);
    ReadExactly(*stream_, colourTable.data(), tableBytes);
  }
  stream_->Seek(std::int32_t(fileHeader.OffBits()), seekBegin);

  if (header_.RunLength8())
    stream_->SetChannel(MakeOrThrow<TLBitmapRLE8Channel>(errStreamArgument));
  auto rider = MakeOrThrow<TLBitmapRider>(errStreamArgument);
  rider->Setup(header_, header_.Indexed() ? colourTable.data() : nullptr,
               bits == 16 || bits == 32 ? &fields : nullptr);
  (void)stream_->SetRider(std::move(rider));  // the seeking rider goes
}

void CBitmapImport::ReadRows() {
  // A negative width matches no row; refused before 4 × width is formed.
  if (Width() < 0) {
    if (Height() > 0) throw errBadParameter;
    return;
  }
  CImport::ReadRows();
}

HRESULT CreateBitmapImport(IUnknown* outer, REFIID iid, void** out) {
  return MakeObject<CBitmapImport>(outer, iid, out);
}

}  // namespace zel
