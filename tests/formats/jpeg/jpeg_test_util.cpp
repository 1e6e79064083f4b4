/*
 * Loads reference pictures, generates synthetic ones, encodes and decodes JPEG files directly
 * through libjpeg, and scores how far two pixel buffers differ. ToBuffer, PhotoLike and Run all
 * produce 4-byte pixels, blue first and bottom row first, so their results can be compared by
 * index. Run and RunEncode hold the library calls and turn a library error into `false` by a long
 * jump. Decode owns the result and passes Grow to Run for its memory, then walks the file's
 * markers itself for the frame type.
 */
#include "formats/jpeg/jpeg_test_util.h"

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include <jpeglib.h>

namespace zeltest::jpeg {

Pnm ReadPnm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  Pnm p;
  in >> magic >> p.width >> p.height >> maxval;
  // Takes just the one whitespace byte after maxval. The next byte is already a sample and may
  // itself have the value of a space, so `in >> std::ws` would be wrong here.
  in.get();
  if (!in || (magic != "P6" && magic != "P5") || maxval != 255)
    throw std::runtime_error("not a binary PNM: " + path);
  p.channels = magic == "P6" ? 3 : 1;
  p.samples.resize(std::size_t(p.width) * p.height * p.channels);
  in.read(reinterpret_cast<char*>(p.samples.data()), std::streamsize(p.samples.size()));
  if (!in) throw std::runtime_error("short PNM: " + path);
  return p;
}

Bytes ToBuffer(const Pnm& pnm) {
  Bytes out(std::size_t(pnm.width) * pnm.height * 4);
  for (int y = 0; y < pnm.height; ++y) {
    const std::uint8_t* s = &pnm.samples[std::size_t(y) * pnm.width * pnm.channels];
    // Turns the picture upside down: with 3 rows, input row 0 lands in output row 2.
    std::uint8_t* d = &out[std::size_t(pnm.height - 1 - y) * pnm.width * 4];
    for (int x = 0; x < pnm.width; ++x, s += pnm.channels, d += 4) {
      const int r = s[0], g = pnm.channels == 3 ? s[1] : s[0], b = pnm.channels == 3 ? s[2] : s[0];
      d[0] = std::uint8_t(b), d[1] = std::uint8_t(g), d[2] = std::uint8_t(r), d[3] = 255;
    }
  }
  return out;
}

Bytes PhotoLike(int w, int h, std::uint8_t fourth, unsigned seed) {
  Bytes out(std::size_t(w) * h * 4);
  std::minstd_rand rng(seed);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &out[(std::size_t(y) * w + x) * 4];
      const double fx = double(x) / w, fy = double(y) / h;
      const int noise = int(rng() % 9) - 4;
      // Cells of 37 × 29 pixels, every third one along a row or column shifted in green and red.
      // Cell (0, 0) is shifted, (1, 0) and (2, 0) are not, (2, 1) is again.
      const bool edge = ((x / 37) + (y / 29)) % 3 == 0;
      auto clamp = [](double v) { return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
      p[0] = clamp(128 + 100 * std::sin(6 * fx + 2 * fy) + noise);
      p[1] = clamp(40 + 180 * fy + noise + (edge ? 40 : 0));
      p[2] = clamp(255 * fx * (1 - fy) + noise - (edge ? 60 : 0));
      p[3] = fourth;
    }
  }
  return out;
}

namespace {
struct Error {
  // Must stay the first member: the library hands back a pointer to `pub`, and Exit casts it to
  // Error to reach `jump`.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};
void Exit(j_common_ptr c) { std::longjmp(reinterpret_cast<Error*>(c->err)->jump, 1); }
void Quiet(j_common_ptr) {}

// Library calls only, so that the jump back skips no destructor.
bool Run(const char* path, Decoded* d, std::uint8_t* (*grow)(Decoded*, std::size_t)) {
  jpeg_decompress_struct c;
  std::memset(&c, 0, sizeof c);
  Error e;
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  c.err = jpeg_std_error(&e.pub);
  e.pub.error_exit = Exit;
  e.pub.output_message = Quiet;
  // Returns 0 when set and 1 when Exit jumps here. It has to precede the first library call that
  // can fail; `f` is not changed afterwards, so it is still valid for the fclose.
  if (setjmp(e.jump)) {
    jpeg_destroy_decompress(&c);
    std::fclose(f);
    return false;
  }
  jpeg_create_decompress(&c);
  jpeg_stdio_src(&c, f);
  jpeg_read_header(&c, TRUE);
  d->width = int(c.image_width);
  d->height = int(c.image_height);
  d->components = c.num_components;
  d->progressive = c.progressive_mode;
  d->arithmetic = c.arith_code;
  d->jfif = c.saw_JFIF_marker;
  d->adobe = c.saw_Adobe_marker;
  d->restartInterval = int(c.restart_interval);
  d->lumaH = c.comp_info[0].h_samp_factor;
  d->lumaV = c.comp_info[0].v_samp_factor;
  d->luma0 = c.quant_tbl_ptrs[0] ? c.quant_tbl_ptrs[0]->quantval[0] : 0;
  for (int t = 0; t < NUM_QUANT_TBLS; ++t)
    if (c.quant_tbl_ptrs[t])
      for (int i = 0; i < DCTSIZE2; ++i) d->wideTables |= c.quant_tbl_ptrs[t]->quantval[i] > 255;
  // The header fields are stored by now, so a failure from here on, such as a colour conversion
  // the library lacks, still leaves them filled in with `ok` false.
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  std::uint8_t* pixels = grow(d, std::size_t(c.output_width) * c.output_height * 4);
  std::uint8_t* row = grow(nullptr, std::size_t(c.output_width) * 3);
  while (c.output_scanline < c.output_height) {
    // Read before the call below, which advances output_scanline.
    const JDIMENSION y = c.output_scanline;
    JSAMPROW r = row;
    jpeg_read_scanlines(&c, &r, 1);
    std::uint8_t* out = pixels + std::size_t(c.output_height - 1 - y) * c.output_width * 4;
    for (JDIMENSION x = 0; x < c.output_width; ++x) {
      out[4 * x] = row[3 * x + 2], out[4 * x + 1] = row[3 * x + 1], out[4 * x + 2] = row[3 * x];
      out[4 * x + 3] = 255;
    }
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  std::fclose(f);
  return true;
}

bool RunEncode(const char* path, const std::uint8_t* pixels, int w, int h, const Encoding* s) {
  jpeg_compress_struct c;
  std::memset(&c, 0, sizeof c);
  Error e;
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  c.err = jpeg_std_error(&e.pub);
  e.pub.error_exit = Exit;
  e.pub.output_message = Quiet;
  if (setjmp(e.jump)) {
    jpeg_destroy_compress(&c);
    std::fclose(f);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = JDIMENSION(w);
  c.image_height = JDIMENSION(h);
  c.input_components = 4;
  c.in_color_space = JCS_EXT_BGRX;
  // Needs in_color_space set first, and resets the other parameters, so every choice from `s` has
  // to come after it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, s->quality, s->forceBaseline);
  c.dct_method = J_DCT_METHOD(s->dct);
  if (s->grayscale) jpeg_set_colorspace(&c, JCS_GRAYSCALE);
  c.optimize_coding = s->optimize;
  // Builds its scan script from the component count, so it follows the switch to grayscale.
  if (s->progressive) jpeg_simple_progression(&c);
  c.smoothing_factor = s->smoothing;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels + std::size_t(h - 1 - int(c.next_scanline)) * w * 4);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // Buffered data may reach the disk only here, so a failed close counts as a failed encode.
  return std::fclose(f) == 0;
}

thread_local Bytes scratch;
std::uint8_t* Grow(Decoded* d, std::size_t size) {
  Bytes& b = d ? d->pixels : scratch;
  // Invalidates the pointer given out earlier for the same vector; Run asks for each of the two
  // once.
  b.assign(size, 0);
  return b.data();
}
}  // namespace

Decoded Decode(const std::string& path) {
  Decoded d;
  d.ok = Run(path.c_str(), &d, Grow);
  // The start-of-frame marker type, from the file itself.
  std::ifstream in(path, std::ios::binary);
  Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Starts after the two-byte start marker. A segment's length counts its own two bytes but not
  // the marker: one at 2 with length 16 leads to 2 + 2 + 16 = 20.
  for (std::size_t i = 2; i + 4 < file.size();) {
    if (file[i] != 0xFF) break;
    const int m = file[i + 1];
    // C4, C8 and CC lie in the same range but start no frame.
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      d.sofMarker = m;
      break;
    }
    i += 2 + (std::size_t(file[i + 2]) << 8 | file[i + 3]);
  }
  return d;
}

bool EncodeDirect(const std::string& path, const Bytes& pixels, int w, int h, const Encoding& e) {
  return RunEncode(path.c_str(), pixels.data(), w, h, &e);
}

// Buffers of different size, or empty ones, score 0; equal colours score 99 in place of a division
// by zero, even if the fourth bytes differ. With every colour byte off by 1 the mean square is 1
// and the result about 48.1 dB.
double Psnr(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++n;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

}  // namespace zeltest::jpeg
