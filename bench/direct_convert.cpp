// The direct library loops as one small program, for timing beside zelimg
// convert as a command (bench/startup.py):
//
//   direct_convert tga IN.jpg OUT.tga      JPEG -> 32-bit Targa, bottom row first
//   direct_convert jpg IN.tga OUT.jpg Q    uncompressed 24/32-bit Targa -> JPEG
//   direct_convert png IN.png OUT.tga      PNG -> 32-bit Targa
//
// What a program written straight against libjpeg-turbo or libpng does: decode
// into one buffer and write it with one call; read the file with one call and
// hand its rows to the encoder as they stand.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace {

// Converts one picture per run between JPEG or PNG and Targa, calling the codec libraries
// directly. The two decoders leave 18 bytes free before the pixels, fill the rows bottom first,
// and let WriteTarga put the header into that gap so that one write stores everything. The encoder
// loads the whole Targa and points libjpeg at rows inside it, without copying pixels. Codec errors
// come back through longjmp to the converter, and main turns the outcome into the exit code.
struct Error {
  // Has to stay the first member, because Exit casts libjpeg's pointer to it back to Error.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, so this prints the message and jumps to the
// converter's setjmp.
[[noreturn]] void Exit(j_common_ptr c) {
  c->err->output_message(c);
  std::longjmp(reinterpret_cast<Error*>(c->err)->jump, 1);
}

// The 18-byte header of a 32-bit Targa, bottom row first, then the pixels.
bool WriteTarga(const char* out, std::uint8_t* pixels, std::size_t w, std::size_t h) {
  // The caller's pixels begin at byte 18. Zeroing the header also states that there is no ID field
  // and no colour map.
  std::memset(pixels, 0, 18);
  pixels[2] = 2;  // uncompressed true colour
  // Sizes are stored low byte first: a width of 1000 becomes 232, 3.
  pixels[12] = std::uint8_t(w), pixels[13] = std::uint8_t(w >> 8);
  pixels[14] = std::uint8_t(h), pixels[15] = std::uint8_t(h >> 8);
  pixels[16] = 32;
  // Bit 0x20 stays clear, which declares the bottom row first, matching the order the decoders
  // use.
  pixels[17] = 8;  // alpha bits
  FILE* o = std::fopen(out, "wb");
  if (!o) return false;
  const std::size_t bytes = 18 + w * 4 * h;
  const bool ok = std::fwrite(pixels, 1, bytes, o) == bytes;
  // The file is closed even after a short write, and a failing close counts too, since buffered
  // bytes may only reach the file then.
  return std::fclose(o) == 0 && ok;
}

int JpegToTarga(const char* in, const char* out) {
  FILE* f = std::fopen(in, "rb");
  if (!f) return 1;
  jpeg_decompress_struct c;
  Error e;
  c.err = jpeg_std_error(&e.pub);
  e.pub.error_exit = Exit;
  std::uint8_t* pixels = nullptr;
  if (setjmp(e.jump)) {
    jpeg_destroy_decompress(&c);
    std::free(pixels);
    return 1;
  }
  jpeg_create_decompress(&c);
  jpeg_stdio_src(&c, f);
  jpeg_read_header(&c, TRUE);
  // Set after jpeg_read_header, which chooses a default, and before decompression starts. It gives
  // Targa's byte order with an opaque fourth byte.
  c.out_color_space = JCS_EXT_BGRA;
  jpeg_start_decompress(&c);
  const std::size_t w = c.output_width, h = c.output_height, row = w * 4;
  pixels = static_cast<std::uint8_t*>(std::malloc(18 + row * h));
  if (!pixels) return 1;
  std::uint8_t* image = pixels + 18;
  std::vector<JSAMPROW> rows(h);
  // With three rows, scanline 0 goes to row 2 of the image and scanline 2 to row 0.
  for (std::size_t y = 0; y < h; ++y) rows[y] = image + (h - 1 - y) * row;  // bottom row first
  // The library may return fewer rows than asked for, so output_scanline says where to continue.
  while (c.output_scanline < c.output_height)
    jpeg_read_scanlines(&c, rows.data() + c.output_scanline, c.output_height - c.output_scanline);
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  std::fclose(f);

  const bool ok = WriteTarga(out, pixels, w, h);
  std::free(pixels);
  return ok ? 0 : 1;
}

int PngToTarga(const char* in, const char* out) {
  FILE* f = std::fopen(in, "rb");
  if (!f) return 1;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::uint8_t* pixels = nullptr;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    std::free(pixels);
    return 1;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  // Read before the transformations are applied, so this is the type stored in the file.
  const int type = png_get_color_type(png, info);
  // Turns palettes into RGB, small grey samples into 8 bits and transparency chunks into alpha.
  // With the steps below, every input ends up as 4 bytes per pixel.
  png_set_expand(png);
  png_set_strip_16(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_bgr(png);
  // Adds an opaque fourth byte only where the picture has no alpha of its own.
  png_set_filler(png, 255, PNG_FILLER_AFTER);
  // Gives 7 passes for an interlaced file and 1 otherwise; it must be asked for before
  // png_read_update_info.
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const std::size_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  pixels = static_cast<std::uint8_t*>(std::malloc(18 + w * 4 * h));
  if (!pixels) png_error(png, "out of memory");
  std::uint8_t* image = pixels + 18;
  // Each pass gets the same rows again, because libpng adds its pixels to those from earlier
  // passes.
  for (int pass = 0; pass < passes; ++pass)
    for (std::size_t y = 0; y < h; ++y) png_read_row(png, image + (h - 1 - y) * w * 4, nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  const bool ok = WriteTarga(out, pixels, w, h);
  std::free(pixels);
  return ok ? 0 : 1;
}

int TargaToJpeg(const char* in, const char* out, int quality) {
  FILE* f = std::fopen(in, "rb");
  if (!f) return 1;
  std::fseek(f, 0, SEEK_END);
  const long length = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  if (length < 0) return 1;
  std::vector<std::uint8_t> file(static_cast<std::size_t>(length));
  const bool read = std::fread(file.data(), 1, file.size(), f) == file.size();
  std::fclose(f);
  if (!read) return 1;
  // Accepts only type 2, uncompressed true colour, so run-length Targas are refused.
  if (file.size() < 18 || file[2] != 2 || (file[16] != 24 && file[16] != 32)) return 1;
  const std::size_t w = file[12] | file[13] << 8, h = file[14] | file[15] << 8;
  const std::size_t size = file[16] / 8, row = w * size;
  // Skips the ID field and any colour map, which a true colour file may still carry: 256 entries
  // of 24 bits take 256 * 3 = 768 bytes.
  const std::uint8_t* image =
      file.data() + 18 + file[0] + (file[1] ? (file[5] | file[6] << 8) * ((file[7] + 7) / 8) : 0);
  // Checked before the output is opened, so a truncated input leaves an existing output file
  // untouched.
  if (image + row * h > file.data() + file.size()) return 1;
  const bool topFirst = file[17] & 0x20;

  FILE* o = std::fopen(out, "wb");
  if (!o) return 1;
  jpeg_compress_struct c;
  Error e;
  c.err = jpeg_std_error(&e.pub);
  e.pub.error_exit = Exit;
  if (setjmp(e.jump)) {
    jpeg_destroy_compress(&c);
    std::fclose(o);
    return 1;
  }
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, o);
  c.image_width = JDIMENSION(w);
  c.image_height = JDIMENSION(h);
  c.input_components = int(size);
  // JPEG has no alpha, so the fourth byte is skipped.
  c.in_color_space = size == 4 ? JCS_EXT_BGRX : JCS_EXT_BGR;
  // Needs the input colour space set above, and must precede jpeg_set_quality because it resets
  // the quality.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPROW> rows(h);
  // libjpeg wants the top row first, so a bottom-first file is handed over in reverse through the
  // pointers alone.
  for (std::size_t y = 0; y < h; ++y)
    rows[y] = const_cast<JSAMPROW>(image + (topFirst ? y : h - 1 - y) * row);
  while (c.next_scanline < c.image_height)
    jpeg_write_scanlines(&c, rows.data() + c.next_scanline, c.image_height - c.next_scanline);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return std::fclose(o) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && !std::strcmp(argv[1], "tga")) return JpegToTarga(argv[2], argv[3]);
  // Text that is not a number makes atoi return 0, which libjpeg raises to quality 1.
  if (argc == 5 && !std::strcmp(argv[1], "jpg"))
    return TargaToJpeg(argv[2], argv[3], std::atoi(argv[4]));
  if (argc == 4 && !std::strcmp(argv[1], "png")) return PngToTarga(argv[2], argv[3]);
  std::fputs(
      "usage: direct_convert tga IN.jpg OUT.tga | jpg IN.tga OUT.jpg QUALITY | png IN.png OUT.tga\n",
      stderr);
  // Wrong usage exits with 2, a failed conversion with 1.
  return 2;
}
