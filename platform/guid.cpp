/*
 * Converts GUIDs between their binary form and the 38-character braced text, for narrow and for
 * OLECHAR strings. Both parsing entry points share one template, and StringFromGUID2 widens what
 * ZelGuidToText prints. The entry points catch exceptions, so none crosses the exported interface.
 */
#include <zelimgio/com.h>

#include <cstdio>

#include "platform/entry.h"

namespace {

int HexValue(char16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" from any character type.
template <class Char>
bool ParseGuid(const Char* text, GUID* guid) {
  static constexpr char kShape[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  std::uint8_t bytes[16] = {};
  int nibble = 0;
  for (int i = 0; i < 38; ++i) {
    char16_t c = static_cast<char16_t>(text[i]);
    if (kShape[i] == 'X') {
      int v = HexValue(c);
      if (v < 0) return false;
      // Two digits fill a byte, the high one first: '1' then 'F' gives 0x01, then 0x1F.
      bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] << 4 | v);
      ++nibble;
    } else if (c != static_cast<char16_t>(kShape[i])) {
      // The terminator of a short text matches neither a digit nor a shape character, so parsing
      // stops there and reads nothing beyond it.
      return false;
    }
  }
  if (text[38] != 0) return false;
  // The caller's GUID is written only after the whole text has matched. The first three fields are
  // put together as numbers, so the result does not depend on byte order.
  guid->Data1 = std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 |
                std::uint32_t(bytes[2]) << 8 | bytes[3];
  guid->Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  guid->Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(guid->Data4, bytes + 8, 8);
  return true;
}

}  // namespace

ZEL_API void ZelGuidToText(REFGUID g, char* text) try {
  std::snprintf(text, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
} catch (...) {
}

ZEL_API bool ZelGuidFromText(const char* text, GUID* guid) try {
  return text && guid && ParseGuid(text, guid);
} catch (...) {
  return false;
}

ZEL_API int StringFromGUID2(REFGUID guid, OLECHAR* text, int capacity) try {
  // 38 characters and the terminating zero; a smaller buffer is left untouched.
  if (!text || capacity < 39) return 0;
  char narrow[39];
  ZelGuidToText(guid, narrow);
  for (int i = 0; i < 39; ++i) text[i] = static_cast<OLECHAR>(narrow[i]);
  return 39;  // characters written, the terminating zero included
} catch (...) {
  return 0;
}

ZEL_API HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) try {
  if (!text || !clsid) return E_INVALIDARG;
  // CO_E_CLASSSTRING: the text is not a class identifier.
  if (!ParseGuid(text, clsid)) return static_cast<HRESULT>(0x800401F3u);
  return S_OK;
} catch (...) {
  return zel::HResultOfCaught();
}
