// Parts of the platform built as shared objects of their own and loaded on
// first use: the libraries they bring (libgsf with GLib and ICU, curses) cost
// more at process start than the rest of the platform together.
#pragma once

#include <zelimgio/com.h>

namespace zel::platform {

// The plug-in files, installed beside libzelplatform.
inline constexpr const char kStoragePlugin[] = "libzelplatform-storage.so";
inline constexpr const char kTerminalPlugin[] = "libzelplatform-terminal.so";

// Loads `file` from the folder of libzelplatform (it stays loaded) and finds
// `symbol` in it; callers look up once and keep the entry. HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)
// when the file is missing or cannot be loaded, ERROR_PROC_NOT_FOUND when it
// lacks the symbol.
HRESULT FindPluginEntry(const char* file, const char* symbol, void** entry);

}  // namespace zel::platform
