// The name of an exporter's settings stream in a settings storage, shared by
// the export query and the hosts that read the same file.
#pragma once

#include <zelimgio/com.h>

namespace zel {

// The class identifier as text without the opening brace, cut to the 30
// characters a stream name may hold before its terminating zero.
inline void SettingsStreamName(REFCLSID clsid, OLECHAR (&name)[31]) {
  char text[39];
  ZelGuidToText(clsid, text);
  for (int i = 0; i < 30; ++i) name[i] = static_cast<OLECHAR>(text[i + 1]);
  name[30] = 0;
}

}  // namespace zel
