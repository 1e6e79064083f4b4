// Helpers for the JPEG tests: the expected pixels as djpeg wrote them, a
// photo-like picture to export, and a look at a written file through the
// library directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeltest::jpeg {

using Bytes = std::vector<std::uint8_t>;

// A binary PPM or PGM, top row first.
struct Pnm {
  int width = 0, height = 0, channels = 0;
  Bytes samples;
};
Pnm ReadPnm(const std::string& path);

// The importer's layout of a PNM: blue, green, red, 255, bottom row first.
Bytes ToBuffer(const Pnm& pnm);

// A w × h picture in the caller's layout (bottom row first) with smooth
// gradients, noise and sharp edges, its fourth bytes set to `fourth`.
Bytes PhotoLike(int w, int h, std::uint8_t fourth = 0, unsigned seed = 1);

// What the library reads in a JPEG file's header, and its pixels in the
// importer's layout (read with plain RGB output, a path of its own).
struct Decoded {
  bool ok = false;
  int width = 0, height = 0, components = 0;
  bool progressive = false;
  bool arithmetic = false;
  int sofMarker = 0;  // 0xC0, 0xC1, 0xC2...
  bool jfif = false, adobe = false;
  int restartInterval = 0;
  int lumaH = 0, lumaV = 0;  // sampling factors of the first component
  int luma0 = 0;             // first entry of the first quantisation table
  bool wideTables = false;   // some quantisation table has 16-bit entries
  Bytes pixels;
};
Decoded Decode(const std::string& path);

// The library's own encoding of a caller's buffer (bottom row first, 4-byte
// blue-green-red pixels), with these parameters, written to `path`.
struct Encoding {
  int quality = 75;
  bool forceBaseline = true;
  int dct = 0;  // J_DCT_METHOD
  bool grayscale = false, optimize = false, progressive = false;
  int smoothing = 0;
};
bool EncodeDirect(const std::string& path, const Bytes& pixels, int w, int h, const Encoding& e);

// Peak signal-to-noise ratio between two buffers of 4-byte pixels, over the
// first three bytes of each.
double Psnr(const Bytes& a, const Bytes& b);

}  // namespace zeltest::jpeg
