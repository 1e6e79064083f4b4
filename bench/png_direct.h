// The direct libpng loops that png_bench's objects are measured beside: one
// png_read_row or png_write_row per image row and pass, straight between the
// file and a bottom-up BGRA buffer of side x side pixels.
#pragma once

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <string>

namespace pngbench {

// Reads with the importer's transformations: every colour type and depth to
// 8-bit BGRA, tRNS as alpha, opaque where the file has no alpha.
inline bool ReadDirect(const std::string& path, std::uint8_t* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  const int type = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_expand(png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand(png);
  if (depth == 16) {
    png_set_strip_16(png);
    png_set_swap(png);
  }
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_expand(png);
  png_set_bgr(png);
  if ((type & PNG_COLOR_MASK_ALPHA) == 0) png_set_filler(png, 255, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 i = 0; i < h; ++i) png_read_row(png, out + (h - 1 - i) * rowBytes, nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return true;
}

// Writes with libpng's defaults at `level`, BGRA rows swapped by the library,
// top row first; PNG_COLOR_TYPE_RGB drops the fourth byte.
inline bool WriteDirect(const std::string& path, const std::uint8_t* bgra, int side, int colorType,
                        int interlace, int level) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, side, side, 8, colorType, interlace, 0, 0);
  png_set_compression_level(png, level);
  png_write_info(png, info);
  png_set_bgr(png);
  if (colorType == PNG_COLOR_TYPE_RGB) png_set_filler(png, 0, PNG_FILLER_AFTER);
  const int passes = interlace ? png_set_interlace_handling(png) : 1;
  for (int pass = 0; pass < passes; ++pass)
    for (int i = 0; i < side; ++i)
      png_write_row(png, bgra + std::size_t(side - 1 - i) * std::size_t(side) * 4);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

}  // namespace pngbench
