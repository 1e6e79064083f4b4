// Samples deeper than the 8-bit BGRA buffer, carried from an importer to an
// exporter. The buffer of IZelImageImport and IZelImageExport stays as it
// is; a host that wants a 16-bit PNG to stay 16-bit asks the importer for
// the samples beside it and hands them to the exporter. Today the PNG
// importer and exporter answer these interfaces.
//
// The samples are 16-bit values in the machine's byte order, pixels left to
// right, rows top to bottom (the BGRA buffer's rows run bottom to top), and
// each pixel's channels in this order:
//   1 channel   grey
//   2 channels  grey, alpha
//   3 channels  red, green, blue
//   4 channels  red, green, blue, alpha
// Alpha 0 is transparent, 65535 opaque. A file whose grey or RGB samples
// have a transparent colour (PNG's tRNS) gives an alpha channel that is 0
// where the sample is that colour and 65535 elsewhere.
#pragma once

#include <zelimgio/com.h>

#include <cstddef>
#include <cstdint>

struct IZelImageSamplesSource : IUnknown {
  ZEL_INTERFACE_ID(0x7A31F311, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x0F, 0x41);
  // After InitImport: the depth of the file's samples and the channels the
  // samples would have. S_OK with 16 bits when the importer can give them;
  // S_FALSE, with the file's depth, when it holds 8 bits a sample or fewer
  // (the BGRA buffer holds all of it).
  virtual HRESULT GetSampleFormat(std::int32_t* bits, std::int32_t* channels) = 0;
  // After InitImport and before StartReading: the buffer the read fills with
  // the samples as it fills the BGRA buffer, width × height × channels
  // values (`bytes` at least twice that, else E_INVALIDARG). It is complete
  // when the read has ended done; the caller keeps it alive until then.
  // S_FALSE and nothing filled when the file has no 16-bit samples;
  // E_FAIL once reading has started.
  virtual HRESULT SetSampleBuffer(std::uint16_t* samples, std::size_t bytes) = 0;

 protected:
  ~IZelImageSamplesSource() = default;
};

struct IZelImageSamplesTarget : IUnknown {
  ZEL_INTERFACE_ID(0x7A31F312, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x0F, 0x42);
  // Before StartWriting (before or after InitExport): the file is written
  // from these samples (`bits` 16, `channels` 1 to 4, width × height ×
  // channels values for the size given to StartWriting) instead of the BGRA
  // buffer, which StartWriting still takes and which should hold the same
  // picture at 8 bits. The caller keeps them alive until the write has
  // ended. Null forgets them. E_INVALIDARG
  // for another depth or channel count, E_FAIL once writing has started.
  //
  // The PNG exporter writes them as they are (grey, grey+alpha, RGB or RGBA
  // at 16 bits); with its colour type chosen from the picture it leaves out
  // an alpha channel that is opaque throughout, or that a tRNS colour can
  // stand for, as it does at 8 bits.
  virtual HRESULT SetSamples(const std::uint16_t* samples, std::int32_t bits,
                             std::int32_t channels) = 0;

 protected:
  ~IZelImageSamplesTarget() = default;
};
