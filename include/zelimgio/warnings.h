// What a reader decoded in spite of damage. An importer that can tell
// answers IZelImageWarnings beside its import interfaces; a host asks for it
// with QueryInterface after the read and shows the warnings as it likes.
#pragma once

#include <zelimgio/com.h>

// Warning bits.
enum : std::uint32_t {
  warnDataEndsEarly = 1,    // the data ends before the last row; the rest is grey
  warnDataCorrupt = 2,      // damaged data decoded as far as it goes; parts may be wrong
  warnMetadataDropped = 4,  // damaged metadata left out (metadata.h); the picture is whole
};

struct IZelImageWarnings : IUnknown {
  ZEL_INTERFACE_ID(0x7A31F301, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x0F, 0x31);
  // The warn* bits raised since InitImport; final once the read has ended.
  virtual HRESULT GetWarnings(std::uint32_t* warnings) = 0;

 protected:
  ~IZelImageWarnings() = default;
};
