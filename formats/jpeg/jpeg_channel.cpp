#include "formats/jpeg/jpeg_channel.h"

#include <jerror.h>
#include <sys/stat.h>
#include <zelimgio/warnings.h>

#include <atomic>
#include <cmath>
#include <cstring>

namespace zel {

namespace jpeg {

namespace {
std::atomic<std::uint64_t> memoryLimit{kDefaultMemoryLimit};
}  // namespace

void SetMemoryLimit(std::uint64_t bytes) { memoryLimit.store(bytes); }
std::uint64_t MemoryLimit() { return memoryLimit.load(); }

}  // namespace jpeg

namespace {

// The system writes no log: messages are counted by the library, never shown.
void DiscardMessage(j_common_ptr) {}

// x * y / 255, rounded, for 0 <= x, y <= 255.
inline std::uint8_t Scale255(unsigned x, unsigned y) {
  unsigned t = x * y + 128;
  return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

// Four-component pixels to blue, green, red, 255, in place. Adobe files store
// inverted inks (255 - ink); others store the inks themselves.
void CmykToBgra(std::uint8_t* p, std::uint32_t width, bool inverted) {
  const unsigned flip = inverted ? 0 : 255;
  for (std::uint32_t i = 0; i < width; ++i, p += 4) {
    unsigned c = p[0] ^ flip, m = p[1] ^ flip, y = p[2] ^ flip, k = p[3] ^ flip;
    p[0] = Scale255(y, k);
    p[1] = Scale255(m, k);
    p[2] = Scale255(c, k);
    p[3] = 255;
  }
}

}  // namespace

// Library callbacks run inside library calls: they throw nothing and own
// nothing, and the error exit leaves through the recovery point.
void TLJpegChannel::ExitToRecovery(j_common_ptr codec) {
  std::longjmp(reinterpret_cast<ErrorManager*>(codec->err)->recovery, 1);
}

// Warnings (level -1) are kept as bits for the host; trace messages are
// dropped. The library decodes on after each, as it always has.
void TLJpegChannel::RecordWarning(j_common_ptr codec, int level) {
  if (level >= 0) return;
  auto* err = reinterpret_cast<ErrorManager*>(codec->err);
  ++err->pub.num_warnings;
  if (!err->warnings) return;
  std::uint32_t bit = 0;
  switch (err->pub.msg_code) {
    case JWRN_JPEG_EOF: bit = warnDataEndsEarly; break;
    case JWRN_ARITH_BAD_CODE:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL: bit = warnDataCorrupt; break;
    default: break;  // about metadata, not the picture
  }
  if (bit) err->warnings->fetch_or(bit, std::memory_order_relaxed);
}

void TLJpegChannel::LimitScans(j_common_ptr codec) {
  if (codec->is_decompressor &&
      reinterpret_cast<j_decompress_ptr>(codec)->input_scan_number > jpeg::kMaxScans)
    ExitToRecovery(codec);
}

TLJpegChannel::TLJpegChannel() {
  std::memset(&decompressor_, 0, sizeof decompressor_);
  std::memset(&compressor_, 0, sizeof compressor_);
  std::memset(&error_, 0, sizeof error_);
  std::memset(&progress_, 0, sizeof progress_);
}

TLJpegChannel::~TLJpegChannel() {
  // Destroying a structure never created (mem null) does nothing.
  jpeg_destroy_decompress(&decompressor_);
  jpeg_destroy_compress(&compressor_);
  if (file_) std::fclose(file_);
}

void TLJpegChannel::Abandon() {
  if (direction_ == kReading) {
    jpeg_destroy_decompress(&decompressor_);
    std::memset(&decompressor_, 0, sizeof decompressor_);
  } else {
    jpeg_destroy_compress(&compressor_);
    std::memset(&compressor_, 0, sizeof compressor_);
  }
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

// Reading.

bool TLJpegChannel::CreateDecompressor() {
  if (setjmp(error_.recovery)) return false;
  jpeg_CreateDecompress(&decompressor_, JPEG_LIB_VERSION, sizeof decompressor_);
  const std::uint64_t limit = jpeg::MemoryLimit();
  decompressor_.mem->max_memory_to_use =
      static_cast<long>(bound_ && bound_ < limit ? bound_ : limit);
  progress_.progress_monitor = LimitScans;
  decompressor_.progress = &progress_;
  // EXIF and XMP (APP1), the profile (APP2) and comments are kept whole.
  for (int marker : {JPEG_APP0 + 1, JPEG_APP0 + 2, JPEG_COM})
    jpeg_save_markers(&decompressor_, marker, 0xFFFF);
  return true;
}

bool TLJpegChannel::ReadHeader() {
  if (setjmp(error_.recovery)) return false;
  jpeg_stdio_src(&decompressor_, file_);
  jpeg_read_header(&decompressor_, TRUE);
  return true;
}

bool TLJpegChannel::StartDecompress() {
  if (setjmp(error_.recovery)) return false;
  return jpeg_start_decompress(&decompressor_) != FALSE;
}

bool TLJpegChannel::ReadRow(JSAMPROW row) {
  if (setjmp(error_.recovery)) return false;
  return jpeg_read_scanlines(&decompressor_, &row, 1) == 1;
}

bool TLJpegChannel::FinishDecompress() {
  if (setjmp(error_.recovery)) return false;
  jpeg_finish_decompress(&decompressor_);
  return true;
}

void TLJpegChannel::OpenRead(const char* fileName, jpeg::Header* header) {
  if (!fileName || !header) throw errBadParameter;
  if (file_) throw errWrongMode;
  direction_ = kReading;
  decompressor_.err = jpeg_std_error(&error_.pub);
  error_.pub.error_exit = ExitToRecovery;
  error_.pub.output_message = DiscardMessage;
  error_.pub.emit_message = RecordWarning;
  if (!CreateDecompressor()) {
    Abandon();
    throw errOpen;
  }
  file_ = std::fopen(fileName, "rb");
  if (!file_ || !ReadHeader()) {
    Abandon();
    throw errOpen;
  }
  CollectMetadata();

  const std::int64_t pixels =
      std::int64_t(decompressor_.image_width) * std::int64_t(decompressor_.image_height);
  // Rows cross as 4-byte pixels straight into the caller's row: the alpha
  // colour spaces guarantee 255 in the fourth byte. Four-component files
  // arrive as their inks and are turned into colour row by row.
  switch (decompressor_.jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB: decompressor_.out_color_space = JCS_EXT_BGRA; break;
    case JCS_CMYK:
    case JCS_YCCK:
      decompressor_.out_color_space = JCS_CMYK;
      cmyk_ = true;
      cmykInverted_ = decompressor_.saw_Adobe_marker != FALSE;
      break;
    default: Abandon(); throw errOpen;
  }
  if (pixels > jpeg::kMaxPixels) {
    Abandon();
    throw errOpen;
  }
  // A few hundred bytes declaring a huge picture would cost its full size to
  // decode; a regular file's size tells whether any complete file could.
  struct stat info {};
  if (::fstat(::fileno(file_), &info) == 0 && S_ISREG(info.st_mode) &&
      !jpeg::FitsFileSize(pixels, info.st_size, decompressor_.arith_code != FALSE)) {
    Abandon();
    throw errBadFormat;
  }
  if (!StartDecompress() || decompressor_.output_components != 4) {
    Abandon();
    throw errOpen;
  }
  rowStride_ = static_cast<std::int32_t>(decompressor_.output_width) * 4;
  *header = jpeg::Header{};
  header->width = static_cast<std::int32_t>(decompressor_.output_width);
  header->height = static_cast<std::int32_t>(decompressor_.output_height);
}

void TLJpegChannel::CollectMetadata() {
  meta::JpegSegments segments;
  if (decompressor_.saw_JFIF_marker)
    segments.SetDensity(decompressor_.density_unit, decompressor_.X_density,
                        decompressor_.Y_density);
  for (jpeg_saved_marker_ptr m = decompressor_.marker_list; m; m = m->next)
    if (m->data_length == m->original_length)  // none is cut: the limit is a segment's size
      segments.Add(m->marker, m->data, m->data_length);
  metadata_ = segments.Finish();
}

std::int32_t TLJpegChannel::Read(void* buffer, std::int32_t length) {
  if (direction_ != kReading) throw errWrongMode;
  if (!buffer || length < rowStride_) throw errBadParameter;
  if (!file_) throw errRead;  // closed, or given up after an error
  if (decompressor_.output_scanline >= decompressor_.output_height) return 0;
  auto* row = static_cast<JSAMPROW>(buffer);
  if (!ReadRow(row)) {
    Abandon();
    throw errRead;
  }
  if (cmyk_) CmykToBgra(row, decompressor_.output_width, cmykInverted_);
  return length;
}

// Writing.

bool TLJpegChannel::CreateCompressor() {
  if (setjmp(error_.recovery)) return false;
  jpeg_CreateCompress(&compressor_, JPEG_LIB_VERSION, sizeof compressor_);
  return true;
}

namespace {

// A resolution as JFIF density: inch and centimetre as they are, metres as
// centimetres when they are whole ones, else as inches.
void SetDensity(jpeg_compress_struct* c, const meta::Resolution& r) {
  if (!r.Present()) return;
  double x = r.x, y = r.y;
  int unit = r.unit == resolutionPerInch ? 1 : r.unit == resolutionPerCentimetre ? 2 : 0;
  if (r.unit == resolutionPerMetre) {
    const bool wholeCm = std::fmod(x, 100) == 0 && std::fmod(y, 100) == 0;
    unit = wholeCm ? 2 : 1;
    x = wholeCm ? x / 100 : x * 0.0254;
    y = wholeCm ? y / 100 : y * 0.0254;
  }
  const long dx = std::lround(x), dy = std::lround(y);
  if (dx < 1 || dy < 1 || dx > 65535 || dy > 65535) return;
  c->density_unit = static_cast<UINT8>(unit);
  c->X_density = static_cast<UINT16>(dx);
  c->Y_density = static_cast<UINT16>(dy);
}

}  // namespace

bool TLJpegChannel::StartCompress(const jpeg::Settings& settings, const meta::Metadata* metadata) {
  if (setjmp(error_.recovery)) return false;
  // Negative sizes become huge ones, which the library refuses like 0.
  compressor_.image_width = static_cast<JDIMENSION>(settings.width);
  compressor_.image_height = static_cast<JDIMENSION>(settings.height);
  compressor_.input_components = 4;
  compressor_.in_color_space = JCS_EXT_BGRX;  // the fourth byte is never read
  jpeg_set_defaults(&compressor_);
  if (bound_) compressor_.mem->max_memory_to_use = static_cast<long>(bound_);
  jpeg_set_quality(&compressor_, settings.quality, settings.baseline ? TRUE : FALSE);
  compressor_.dct_method = settings.dctMethod == jpeg::kDctIfast   ? JDCT_IFAST
                           : settings.dctMethod == jpeg::kDctFloat ? JDCT_FLOAT
                                                                   : JDCT_ISLOW;
  if (settings.grayscale) jpeg_set_colorspace(&compressor_, JCS_GRAYSCALE);
  if (settings.optimized) compressor_.optimize_coding = TRUE;
  // After the colour space, so that the scan script fits the component count.
  if (settings.progressive) jpeg_simple_progression(&compressor_);
  // A stored smoothing outside 0..100 (from a loaded record) is held to the
  // range the library is written for.
  compressor_.smoothing_factor = settings.smoothing < 0     ? 0
                                 : settings.smoothing > 100 ? 100
                                                            : settings.smoothing;
  if (metadata) SetDensity(&compressor_, metadata->resolution);
  jpeg_start_compress(&compressor_, TRUE);
  if (!metadata) return true;
  // After the JFIF header: EXIF and XMP, the profile, comments.
  const int components = compressor_.num_components == 1 ? 1 : 3;
  for (const auto& [marker, bytes] : segments_)
    if (marker != JPEG_COM)
      jpeg_write_marker(&compressor_, marker, bytes.data(), static_cast<unsigned>(bytes.size()));
  if (!metadata->icc.empty() && metadata->icc.size() <= jpeg::kMaxProfile &&
      meta::IccFits(metadata->icc, components))
    jpeg_write_icc_profile(&compressor_, metadata->icc.data(),
                           static_cast<unsigned>(metadata->icc.size()));
  for (const auto& [marker, bytes] : segments_)
    if (marker == JPEG_COM)
      jpeg_write_marker(&compressor_, marker, bytes.data(), static_cast<unsigned>(bytes.size()));
  return true;
}

bool TLJpegChannel::WriteRow(JSAMPROW row) {
  if (setjmp(error_.recovery)) return false;
  return jpeg_write_scanlines(&compressor_, &row, 1) == 1;
}

bool TLJpegChannel::FinishCompress() {
  if (setjmp(error_.recovery)) return false;
  jpeg_finish_compress(&compressor_);
  return true;
}

void TLJpegChannel::OpenWrite(const char* fileName) {
  if (!fileName) throw errBadParameter;
  if (file_) throw errWrongMode;
  direction_ = kWriting;
  compressor_.err = jpeg_std_error(&error_.pub);
  error_.pub.error_exit = ExitToRecovery;
  error_.pub.output_message = DiscardMessage;
  if (!CreateCompressor()) {
    Abandon();
    throw errOpen;
  }
  file_ = std::fopen(fileName, "wb");
  if (!file_) {
    Abandon();
    throw errOpen;
  }
  jpeg_stdio_dest(&compressor_, file_);  // raises no error
}

void TLJpegChannel::BeginWrite(const jpeg::Settings* settings, const meta::Metadata* metadata) {
  if (direction_ != kWriting) throw errWrongMode;
  if (!settings) throw errBadParameter;
  if (!file_) throw errOpen;
  // Built before the library's call, which may jump back past no destructor.
  segments_.clear();
  if (metadata) segments_ = meta::JpegSegmentsOf(*metadata, nullptr);
  if (!StartCompress(*settings, metadata)) {
    Abandon();
    throw errOpen;
  }
  rowStride_ = static_cast<std::int32_t>(compressor_.image_width) * 4;
}

std::int32_t TLJpegChannel::Write(const void* buffer, std::int32_t length) {
  if (direction_ != kWriting) throw errWrongMode;
  if (!buffer || length < rowStride_) throw errBadParameter;
  if (!file_) throw errWrite;
  // rowStride_ is set once the image has started; before that the library
  // refuses the row itself.
  if (rowStride_ > 0 && compressor_.next_scanline >= compressor_.image_height) return 0;
  // The library only reads the row; its interface just lacks the const.
  auto* row = const_cast<JSAMPROW>(static_cast<const JSAMPLE*>(buffer));
  if (!WriteRow(row)) {
    Abandon();
    throw errWrite;
  }
  return length;
}

std::int32_t TLJpegChannel::Close() {
  if (!file_) return 0;
  bool finished = true;
  if (direction_ == kWriting) {
    finished = FinishCompress();
    jpeg_destroy_compress(&compressor_);
    std::memset(&compressor_, 0, sizeof compressor_);
  } else {
    // Every row has been delivered; a fault after the last one costs nothing.
    (void)FinishDecompress();
    jpeg_destroy_decompress(&decompressor_);
    std::memset(&decompressor_, 0, sizeof decompressor_);
  }
  const int result = std::fclose(file_);
  file_ = nullptr;
  // A file whose end could not be written is incomplete, not done.
  if (direction_ == kWriting && (!finished || result != 0)) throw errWrite;
  return result;
}

}  // namespace zel
