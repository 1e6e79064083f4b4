// The JPEG codec as a channel: it owns the file and the library's state for
// one direction, and moves one row of 4-byte blue, green, red, fourth-byte
// pixels per Read or Write.
#pragma once

// jpeglib.h needs FILE and size_t declared before it.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <utility>
#include <vector>

#include "formats/jpeg/jpeg_format.h"
#include "formats/meta/meta_probe.h"
#include "framework/channel.h"

#if JPEG_LIB_VERSION != 62
#error "the JPEG library's 6.2 interface is required"
#endif
#if !defined(JCS_EXTENSIONS) || !defined(JCS_ALPHA_EXTENSIONS)
#error "libjpeg-turbo's extended colour spaces are required"
#endif

namespace zel {

class TLJpegChannel : public TLChannel {
 public:
  TLJpegChannel();
  ~TLJpegChannel() override;

  // Opens the file, reads its header, starts decompression and fills
  // `header`. Throws errBadParameter or errOpen; on failure the file is closed.
  void OpenRead(const char* fileName, jpeg::Header* header);
  // The most the library may hold; 0: jpeg::MemoryLimit() for reading, no
  // bound for writing. Set before OpenRead or BeginWrite.
  void BoundMemory(std::uint64_t bytes) { bound_ = bytes; }
  // Where the library's warnings while reading go, as warn* bits
  // (zelimgio/warnings.h); set before OpenRead. The sink outlives the channel.
  void ReportWarningsTo(std::atomic<std::uint32_t>* sink) { error_.warnings = sink; }
  // What the markers before the first scan carry, after OpenRead.
  meta::Metadata& Metadata() { return metadata_; }
  // Creates (or empties) the file and prepares the compressor.
  void OpenWrite(const char* fileName);
  // Applies the settings and starts the compressed image, with the segments
  // of `metadata` (may be null) after the JFIF header.
  void BeginWrite(const jpeg::Settings* settings, const meta::Metadata* metadata = nullptr);

  // Finishes the image, releases the codec, closes the file. A failure while
  // finishing a written file throws errWrite: the file is not complete.
  std::int32_t Close() override;
  // The next row, top first, into `buffer`; 0 once every row was delivered.
  std::int32_t Read(void* buffer, std::int32_t length) override;
  // Compresses one row; 0 once every row was written.
  std::int32_t Write(const void* buffer, std::int32_t length) override;

 private:
  enum : std::uint8_t { kReading = 0, kWriting = 1 };

  struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf recovery;                 // where the library's error exit jumps to
    std::atomic<std::uint32_t>* warnings;  // null: not reported (zeroed with the rest)
  };

  [[noreturn]] static void ExitToRecovery(j_common_ptr codec);
  static void RecordWarning(j_common_ptr codec, int level);
  static void LimitScans(j_common_ptr codec);

  // The steps that call into the library. Each sets the recovery point before
  // its first call and answers false when the library jumped back; none owns
  // an object with a destructor, so no jump skips one.
  bool CreateDecompressor();
  bool ReadHeader();
  bool StartDecompress();
  bool ReadRow(JSAMPROW row);
  bool FinishDecompress();
  bool CreateCompressor();
  bool StartCompress(const jpeg::Settings& settings, const meta::Metadata* metadata);
  void CollectMetadata();
  bool WriteRow(JSAMPROW row);
  bool FinishCompress();

  // After a library error: release the codec, close and forget the file.
  void Abandon();

  jpeg_decompress_struct decompressor_;
  jpeg_compress_struct compressor_;
  ErrorManager error_;
  jpeg_progress_mgr progress_;
  std::FILE* file_ = nullptr;
  meta::Metadata metadata_;
  std::vector<std::pair<int, meta::Bytes>> segments_;  // to write, kept for the library's call
  std::uint64_t bound_ = 0;
  std::int32_t rowStride_ = 0;
  std::uint8_t direction_ = kReading;
  bool cmyk_ = false;          // four components, turned into colour per row
  bool cmykInverted_ = false;  // Adobe convention: the file stores 255 - ink
};

}  // namespace zel
