#include "formats/png/png_channel.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace zel {
namespace {

// The library reports an error by jumping back to the recovery point of the
// call that is running; nothing is shown.
[[noreturn]] void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void OnWarning(png_structp, png_const_charp) {}

// Each function below sets the recovery point and makes every library call of
// one step. They hold nothing with a destructor, so the jump back skips no
// clean-up; the caller turns `false` into the step's Errors value.

void WriteChunks(png_structp png, const std::vector<png::OutChunk>& chunks) {
  for (const png::OutChunk& c : chunks)
    png_write_chunk(png, reinterpret_cast<png_const_bytep>(c.name), c.data.data(), c.data.size());
}

bool WriteHeader(png_structp png, png_infop info, const png::SettingsRecord* settings,
                 const png::ColourChoice* colours, const std::vector<png::OutChunk>& early,
                 const std::vector<png::OutChunk>& late, std::int32_t* passes,
                 std::int32_t* rowBytes) {
  if (setjmp(png_jmpbuf(png))) return false;
  // What is written can be read back: the same bound on each side.
  png_set_user_limits(png, png::kMaxSide, png::kMaxSide);
  // Negative sizes become huge unsigned ones, which the library refuses.
  png_set_IHDR(png, info, png_uint_32(settings->width), png_uint_32(settings->height),
               settings->bitDepth, settings->colorType, settings->interlace, settings->compression,
               settings->filter);
  png_set_compression_level(png, settings->level);
  if (colours && colours->colorType == 3) {
    png_color entries[256];
    png_byte alpha[256];
    for (int k = 0; k < colours->entries; ++k) {
      std::uint8_t bgra[4];
      std::memcpy(bgra, &colours->palette[k], 4);
      entries[k] = {bgra[2], bgra[1], bgra[0]};
      alpha[k] = bgra[3];
    }
    png_set_PLTE(png, info, entries, colours->entries);
    if (colours->transparent) png_set_tRNS(png, info, alpha, colours->transparent, nullptr);
  } else if (colours && colours->keyed) {
    png_color_16 key{};
    key.gray = colours->key[0];
    key.red = colours->key[0];
    key.green = colours->key[1];
    key.blue = colours->key[2];
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  // The colour chunks go before the palette, the other metadata after it.
  png_write_info_before_PLTE(png, info);
  WriteChunks(png, early);
  png_write_info(png, info);
  WriteChunks(png, late);
  png_set_bgr(png);
  *passes = settings->interlace == PNG_INTERLACE_ADAM7 ? png_set_interlace_handling(png) : 1;
  *rowBytes = std::int32_t(png_get_rowbytes(png, info));
  return true;
}

bool WriteRow(png_structp png, const void* row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_row(png, static_cast<png_const_bytep>(row));
  return true;
}

bool FinishWrite(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, info);
  return true;
}

// The end chunk after image data the library did not write.
bool WriteEnd(std::FILE* file) {
  try {
    png::WriteChunk(file, "IEND", nullptr, 0);
    return true;
  } catch (Errors) {
    return false;
  }
}

}  // namespace

TLPngChannel::~TLPngChannel() {
  // A file left unfinished stays as written so far; nothing more is added.
  ReleaseLibrary(false);
  if (file_) std::fclose(file_);
}

bool TLPngChannel::ReleaseLibrary(bool finish) {
  if (!png_) return false;
  const bool finished = finish && !failed_ && rowsLeft_ == 0 &&
                        (encoded_ ? WriteEnd(file_) : FinishWrite(png_, info_));
  png_destroy_write_struct(&png_, &info_);
  png_ = nullptr;
  info_ = nullptr;
  return finished;
}

void TLPngChannel::OpenWrite(const char* fileName) {
  if (!fileName) throw errBadParameter;
  if (file_ || png_) throw errWrongMode;
  file_ = std::fopen(fileName, "wb");
  if (!file_) throw errOpen;
  png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
  if (!png_) throw errOutOfMemory;
  info_ = png_create_info_struct(png_);
  if (!info_) throw errOutOfMemory;
  png_init_io(png_, file_);
}

void TLPngChannel::BeginWrite(png::SettingsRecord* settings, const png::ColourChoice* colours,
                              const std::uint16_t* samples, std::int32_t sampleChannels,
                              const meta::Metadata* metadata) {
  if (!png_ || !info_) throw errWrongMode;
  if (!settings) throw errBadParameter;
  if (failed_ || rowBytes_ != 0) throw errWrite;  // begun once
  // Any interlace value but 0 is Adam7, as the settings report it.
  settings->interlace = settings->interlace != 0 ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE;
  std::int32_t passes = 1, rowBytes = 0;
  std::vector<png::OutChunk> early, late;
  if (metadata)
    png::MetadataChunks(*metadata, (settings->colorType & 2) != 0 ? 3 : 1, &early, &late);
  if (!WriteHeader(png_, info_, settings, colours, early, late, &passes, &rowBytes)) {
    failed_ = true;
    throw errWrite;
  }
  settings->passes = passes;
  rowBytes_ = rowBytes;
  rowsLeft_ = std::int64_t(passes) * settings->height;
  image_ = {nullptr,         settings->width,     settings->height,   passes == 7,
            settings->level, settings->colorType, settings->bitDepth, colours,
            samples,         sampleChannels};
}

void TLPngChannel::WriteImage(const std::uint8_t* pixels, int threads,
                              const png::EncodeHooks& hooks) {
  if (!png_ || !info_) throw errWrongMode;
  if (!pixels || rowBytes_ == 0) throw errBadParameter;
  // Only a begun image without rows of Write.
  if (failed_ || encoded_ || rowsLeft_ != std::int64_t(image_.interlaced ? 7 : 1) * image_.height)
    throw errWrite;
  png::EncodeImage image = image_;
  image.pixels = pixels;
  try {
    png::WriteImageData(file_, image, threads, hooks);
  } catch (...) {
    failed_ = true;
    throw;
  }
  encoded_ = true;
  rowsLeft_ = 0;
}

std::int32_t TLPngChannel::Read(void*, std::int32_t) { throw errWrongMode; }

std::int32_t TLPngChannel::Write(const void* buffer, std::int32_t length) {
  if (!png_ || !info_) throw errWrongMode;
  if (!buffer || rowBytes_ == 0 || length != rowBytes_) throw errBadParameter;
  if (failed_ || rowsLeft_ <= 0) throw errWrite;
  if (!WriteRow(png_, buffer)) {
    failed_ = true;
    throw errWrite;
  }
  --rowsLeft_;
  return length;
}

std::int32_t TLPngChannel::Close() {
  if (!file_) return 0;
  const bool finished = ReleaseLibrary(true);
  const int closed = std::fclose(file_);
  file_ = nullptr;
  // A file that could not be completed or flushed is a failed export, not a
  // finished one.
  if (!finished) throw errWrite;
  if (closed != 0) throw errClose;
  return 0;
}

}  // namespace zel
