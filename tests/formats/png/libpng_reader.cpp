#include "tests/formats/png/libpng_reader.h"

#include <png.h>

#include <csetjmp>

namespace pngtest {
namespace {

namespace png = zel::png;

// The library reports an error by jumping back to the recovery point of the
// call that is running; nothing is shown.
[[noreturn]] void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void OnWarning(png_structp, png_const_charp) {}

// Each function below sets the recovery point and makes every library call of
// one step. They hold nothing with a destructor, so the jump back skips no
// clean-up; the caller turns `false` into the step's Errors value.

struct ReadSetup {
  std::int32_t rowBytes;
  std::int32_t alphaDepth;
};

bool ReadHeader(png_structp png, png_infop info, std::FILE* file, png::HeaderRecord* header,
                ReadSetup* setup) {
  if (setjmp(png_jmpbuf(png))) return false;
  // Bound what a file may declare before the library reads it.
  png_set_user_limits(png, png::kMaxSide, png::kMaxSide);
  png_set_chunk_malloc_max(png, png::kMaxChunkBytes);
  // Only IHDR, PLTE, tRNS, IDAT and IEND matter; every other chunk is passed
  // over undecoded, so no text or profile is inflated or kept.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_init_io(png, file);
  png_read_info(png, info);

  png_uint_32 width = 0, height = 0;
  int depth = 0, type = 0, interlace = 0, compression = 0, filter = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &type, &interlace, &compression, &filter);
  if (std::uint64_t(width) * height > std::uint64_t(png::kMaxPixels)) return false;
  header->width = std::int32_t(width);
  header->height = std::int32_t(height);
  header->colorType = type;
  header->bitDepth = depth;
  header->interlace = interlace;
  header->compression = compression;
  header->filter = filter;

  const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_expand(png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand(png);
  if (depth == 16) {
    png_set_strip_16(png);
    png_set_swap(png);
  }
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (transparency) png_set_expand(png);
  png_set_bgr(png);
  if ((type & PNG_COLOR_MASK_ALPHA) == 0) png_set_filler(png, 255, PNG_FILLER_AFTER);
  // Switched on before the update, so every pass takes one read per image row.
  header->passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);

  // Every row leaves the library as 4 × width bytes; anything else is refused.
  if (png_get_rowbytes(png, info) != png_size_t(width) * 4) return false;
  setup->rowBytes = std::int32_t(width * 4);
  setup->alphaDepth = (type & PNG_COLOR_MASK_ALPHA) != 0 || transparency ? 8 : 0;
  return true;
}

bool ReadRow(png_structp png, void* row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_row(png, static_cast<png_bytep>(row), nullptr);
  return true;
}

bool FinishRead(png_structp png) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

LibpngReader::~LibpngReader() {
  ReleaseLibrary(false);
  if (file_) std::fclose(file_);
}

void LibpngReader::ReleaseLibrary(bool finish) {
  if (!png_) return;
  // Trailing chunks are checked only after a complete image; their damage
  // does not undo it.
  if (finish && !failed_ && rowsLeft_ == 0) FinishRead(png_);
  png_destroy_read_struct(&png_, &info_, nullptr);
  png_ = nullptr;
  info_ = nullptr;
}

void LibpngReader::OpenRead(const char* fileName, png::HeaderRecord* header) {
  if (!fileName || !header) throw zel::errBadParameter;
  if (file_ || png_) throw zel::errWrongMode;
  file_ = std::fopen(fileName, "rb");
  if (!file_) throw zel::errOpen;
  png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
  if (!png_) throw zel::errOutOfMemory;
  info_ = png_create_info_struct(png_);
  if (!info_) throw zel::errOutOfMemory;
  ReadSetup setup{};
  if (!ReadHeader(png_, info_, file_, header, &setup)) {
    failed_ = true;
    throw zel::errRead;
  }
  rowBytes_ = setup.rowBytes;
  alphaDepth_ = setup.alphaDepth;
  rowsLeft_ = std::int64_t(header->passes) * header->height;
}

std::int32_t LibpngReader::Read(void* buffer, std::int32_t length) {
  if (!png_ || !info_) throw zel::errWrongMode;
  if (!buffer || length != rowBytes_) throw zel::errBadParameter;
  if (failed_ || rowsLeft_ <= 0) throw zel::errRead;
  if (!ReadRow(png_, buffer)) {
    failed_ = true;
    throw zel::errRead;
  }
  --rowsLeft_;
  return length;
}

std::int32_t LibpngReader::Write(const void*, std::int32_t) { throw zel::errWrongMode; }

std::int32_t LibpngReader::Close() {
  if (!file_) return 0;
  ReleaseLibrary(true);
  const int closed = std::fclose(file_);
  file_ = nullptr;
  return closed;
}

}  // namespace pngtest
