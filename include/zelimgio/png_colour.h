// The PNG exporter's colour type. Beside IPngExportCtrl the PNG exporter
// answers IPngExportColour; a host asks for it with QueryInterface and sets
// the colour type before StartWriting, as it sets the compression level.
//
// pngColourRgba, the default, writes every picture as 8-bit RGBA, as the
// exporter always has. pngColourFromPicture looks at the picture first and
// writes the smallest colour type that holds every pixel exactly: grey when
// every pixel is grey, no alpha channel when every pixel is opaque (or when
// the transparent pixels are all one colour found nowhere else, which a tRNS
// chunk then names), a palette of at most 256 entries (with tRNS for its
// transparent entries) when that is smaller, and 1, 2 or 4 bits a pixel
// where the palette or the grey levels allow. Reading such a file back gives
// the caller's BGRA buffer byte for byte.
//
// The value is part of the exporter's settings record (IPersistStream):
// records saved before it existed load unchanged and keep the default, and
// a record of an exporter whose colour type was never set has their size
// and bytes.
#pragma once

#include <zelimgio/com.h>

enum : LONG {
  pngColourRgba = 6,           // 8-bit RGBA, whatever the picture holds
  pngColourFromPicture = 255,  // the smallest colour type that holds the picture exactly
};

struct IPngExportColour : IUnknown {
  ZEL_INTERFACE_ID(0x7A31F105, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x0F, 0x15);
  virtual HRESULT get_ColourType(LONG* colourType) = 0;
  // One of the values above: E_INVALIDARG for any other, E_FAIL once
  // writing has started.
  virtual HRESULT put_ColourType(LONG colourType) = 0;

 protected:
  ~IPngExportColour() = default;
};
