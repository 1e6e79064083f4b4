#include "formats/bitmap/bitmap_import.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/bitmap/bitmap_rider.h"
#include "formats/jpeg/jpeg_descriptor.h"
#include "formats/png/png_descriptor.h"
#include "platform/com_object.h"

namespace zel {

namespace {

void ReadExactly(TLRAStream& stream, void* buffer, std::int32_t count) {
  if (stream.Read(buffer, count) != count) throw errRead;
}

// What a refusal of the parser is to callers: damage, or a kind not read.
Errors ErrorOf(bitmap::Refusal refusal) {
  using bitmap::Refusal;
  switch (refusal) {
    case Refusal::kTruncated: return errRead;
    case Refusal::kNotBitmap:
    case Refusal::kMasks:
    case Refusal::kSize:
    case Refusal::kPixelOffset: return errBadFormat;
    default: return errNotImplemented;
  }
}

std::uint64_t FileSize(const char* fileName) {
  std::error_code error;
  const auto size = std::filesystem::file_size(fileName, error);
  return error ? UINT64_MAX : std::uint64_t(size);  // not a regular file: reads tell
}

constexpr std::int32_t kChunk = 64 * 1024;

}  // namespace

CBitmapImport::~CBitmapImport() {
  embedded_ = nullptr;
  if (embeddedFile_ >= 0) ::close(embeddedFile_);
}

// The fourth bytes of 32-bit pixels without an alpha mask are alpha only if
// one of them is not 0; other programs leave them all 0 in opaque pictures.
// Real alpha shows at its first pixel, so the scan is short where it matters.
bool CBitmapImport::FourthBytesUsed(std::uint64_t bytes) {
  std::vector<std::uint8_t> chunk(std::size_t(std::min<std::uint64_t>(bytes, kChunk)));
  while (bytes > 0) {
    const auto n = std::int32_t(std::min<std::uint64_t>(bytes, kChunk));
    const std::int32_t got = stream_->Read(chunk.data(), n);
    for (std::int32_t i = 3; i < got; i += 4)
      if (chunk[std::size_t(i)] != 0) return true;
    if (got != n) return false;  // the rows' read reports the short file
    bytes -= std::uint64_t(n);
  }
  return false;
}

void CBitmapImport::Setup(const char* fileName) {
  stream_ = OpenFileStream(fileName, modeRead, true);

  std::uint8_t start[bitmap::kParsedBytes];
  const std::int32_t got = stream_->Read(start, bitmap::kParsedBytes);
  if (got < 0) throw errRead;
  const bitmap::Refusal refusal =
      bitmap::ParseHeader(start, std::size_t(got), FileSize(fileName), &header_);
  if (refusal != bitmap::Refusal::kNone) throw ErrorOf(refusal);
  if (header_.paletteOffset > INT32_MAX || header_.pixelOffset > INT32_MAX) throw errBadFormat;
  ReadMetadata();

  if (header_.Embedded()) {
    SetupEmbedded();
    return;
  }

  const std::uint32_t bits = header_.BitCount();
  bitmap::BitFields fields = header_.masks;
  alphaDepth_ = std::min(std::popcount(fields.alpha), 8);
  const bool standard32 = bits == 32 && fields.red == bitmap::kStandard32.red &&
                          fields.green == bitmap::kStandard32.green &&
                          fields.blue == bitmap::kStandard32.blue;
  if (standard32 && !header_.alphaMask && header_.Width() > 0) {
    stream_->Seek(std::int32_t(header_.pixelOffset), seekBegin);
    const std::uint64_t rows = std::uint64_t(header_.Width()) * 4 * std::uint64_t(header_.Height());
    if (FourthBytesUsed(std::min(rows, header_.pixelBytes))) {
      fields.alpha = 0xFF000000;
      alphaDepth_ = 8;
    }
  }

  std::vector<std::uint8_t> colourTable;
  if (header_.info.Indexed()) {
    const std::uint32_t entries = header_.paletteEntries;
    const std::uint32_t size = header_.paletteEntryBytes;
    std::vector<std::uint8_t> stored(std::size_t(entries) * size + 1);
    colourTable.assign(std::size_t(entries) * 4 + 1, 0);  // never empty
    stream_->Seek(std::int32_t(header_.paletteOffset), seekBegin);
    ReadExactly(*stream_, stored.data(), std::int32_t(entries * size));
    for (std::uint32_t i = 0; i < entries; ++i)
      std::copy_n(&stored[std::size_t(i) * size], 3, &colourTable[std::size_t(i) * 4]);
  }
  stream_->Seek(std::int32_t(header_.pixelOffset), seekBegin);

  if (header_.info.RunLength()) {
    auto rle = MakeOrThrow<TLBitmapRLEChannel>(errStreamArgument);
    rle->SetBits(header_.BitCount());
    stream_->SetChannel(std::move(rle));
  }
  auto rider = MakeOrThrow<TLBitmapRider>(errStreamArgument);
  rider->Setup(header_.info, header_.info.Indexed() ? colourTable.data() : nullptr,
               bits == 16 || bits == 32 ? &fields : nullptr);
  (void)stream_->SetRider(std::move(rider));  // the seeking rider goes
}

// The resolution, and the embedded profile where the parser found one
// within the file: a profile that cannot be read or does not hold together
// is dropped, never the picture. Every later step seeks where it reads.
void CBitmapImport::ReadMetadata() {
  if (header_.XPelsPerMeter() > 0 && header_.YPelsPerMeter() > 0)
    metadata_.resolution = {double(header_.XPelsPerMeter()), double(header_.YPelsPerMeter()),
                            resolutionPerMetre};
  if (!header_.HasProfile()) return;
  const std::uint64_t at = header_.ProfileOffset(), size = header_.ProfileSize();
  try {
    if (at > INT32_MAX || size > meta::kMaxProfile) throw errBadFormat;
    meta::Bytes profile(static_cast<std::size_t>(size));
    stream_->Seek(std::int32_t(at), seekBegin);
    ReadExactly(*stream_, profile.data(), std::int32_t(size));
    if (!meta::IccValid(profile.data(), profile.size())) throw errBadFormat;
    metadata_.icc = std::move(profile);
  } catch (Errors) {
    metadata_.dropped |= metaIccProfile;
  }
}

const meta::Metadata* CBitmapImport::MetadataRead() {
  std::lock_guard guard(Lock());
  return State() == stateEmpty ? nullptr : &metadata_;
}

// The stored JPEG or PNG goes to a memory file for that format's importer,
// which opens files by name.
void CBitmapImport::SetupEmbedded() {
  const std::uint32_t stated = bitmap::Get32(header_.info.bytes + bitmap::kSizeImage);
  std::uint64_t bytes = header_.pixelBytes;
  if (stated != 0 && stated < bytes) bytes = stated;
  if (bytes == 0 || bytes > INT32_MAX) throw errBadFormat;
  embeddedFile_ = ::memfd_create("zelimgio-embedded", MFD_CLOEXEC);
  if (embeddedFile_ < 0) throw errOutOfMemory;
  stream_->Seek(std::int32_t(header_.pixelOffset), seekBegin);
  std::vector<std::uint8_t> chunk(std::size_t(std::min<std::uint64_t>(bytes, kChunk)));
  for (std::uint64_t left = bytes; left > 0;) {
    const auto n = std::int32_t(std::min<std::uint64_t>(left, kChunk));
    ReadExactly(*stream_, chunk.data(), n);
    for (std::int32_t done = 0; done < n;) {
      const ssize_t w = ::write(embeddedFile_, chunk.data() + done, std::size_t(n - done));
      if (w <= 0) throw errOutOfMemory;
      done += std::int32_t(w);
    }
    left -= std::uint64_t(n);
  }
  const CreateFn create = header_.Compression() == bitmap::kJpeg ? jpeg::kClasses.createImport
                                                                 : png::kClasses.createImport;
  if (FAILED(create(nullptr, IidOf<IZelImageImport>(), embedded_.put_void()))) throw errOutOfMemory;
  const std::string path = "/proc/self/fd/" + std::to_string(embeddedFile_);
  const HRESULT hr = embedded_->InitImport(path.c_str());
  if (hr == E_NOTIMPL) throw errNotImplemented;
  if (FAILED(hr)) throw errBadFormat;
  std::int32_t width = 0, height = 0, alpha = 0;
  if (FAILED(embedded_->GetImageDimensions(&width, &height)) ||
      FAILED(embedded_->GetAlphaDeep(&alpha)))
    throw errBadFormat;
  // The picture is the one the bitmap's header describes.
  if (width != header_.Width() || height != header_.Height()) throw errBadFormat;
  alphaDepth_ = alpha;
}

void CBitmapImport::ReadRows() {
  if (embedded_) {
    if (FAILED(embedded_->StartReading(RowPointer(0)))) throw errBadFormat;
    std::int32_t state = 0, filled = 0, reported = 0;
    for (;;) {
      ULONG result = 0;
      (void)embedded_->WaitReading(20, &result);
      (void)embedded_->GetImportState(&state, &filled, nullptr);
      AddFilled(filled - reported);
      reported = filled;
      if (result != WAIT_TIMEOUT) break;
      if (CancelCount().load() > 0) {
        (void)embedded_->CancelReading();
        (void)embedded_->WaitReading(INFINITE, &result);
        throw errCancelled;
      }
    }
    if (state != stateDone) throw errBadFormat;
    return;
  }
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
