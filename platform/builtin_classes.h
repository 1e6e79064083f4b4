// Classes the platform serves itself, without the registry.
#pragma once

#include <zelimgio/registry.h>

#include <string>
#include <string_view>

namespace zel::platform {

HRESULT CreateCategoryManager(IUnknown* outer, REFIID iid, void** out);

std::string GuidText(REFGUID guid);
inline HRESULT FromWin32(LONG error) { return HRESULT_FROM_WIN32(static_cast<DWORD>(error)); }

}  // namespace zel::platform
