// Classes the platform serves itself, without the registry.
#pragma once

#include <zelimgio/registry.h>

#include <string>
#include <string_view>

namespace zel::platform {

HRESULT CreateCategoryManager(IUnknown* outer, REFIID iid, void** out);

// Text conversions between the registry's 8-bit UTF-8 and the 16-bit strings
// of the COM interfaces.
std::string ToUtf8(const OLECHAR* text, std::size_t maxLength);
std::u16string ToUtf16(std::string_view text);

std::string GuidText(REFGUID guid);
inline HRESULT FromWin32(LONG error) {
  return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
}

}  // namespace zel::platform
