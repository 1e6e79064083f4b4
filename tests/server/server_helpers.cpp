/*
 * Turns a registry subtree into indented text, so that two states can be compared as strings. Dump
 * opens the starting key, and DumpKey walks down from it, values before subkeys, in the order in
 * which the registry enumerates them.
 */
#include "server/server_helpers.h"

#include <cstdio>

namespace zeltest {

namespace {

void DumpKey(HKEY key, const std::string& name, int depth, std::string* out) {
  out->append(std::string(depth * 2, ' ') + "[" + name + "]\n");
  for (DWORD i = 0;; ++i) {
    char value[256];
    BYTE data[2048];
    // The sizes go in as capacities and come back as lengths, so they are set afresh for each
    // value.
    DWORD size = sizeof value, dataSize = sizeof data, type = 0;
    if (RegEnumValueA(key, i, value, &size, nullptr, &type, data, &dataSize)) break;
    std::string text;
    if (type == REG_SZ) {
      text = "\"" + std::string(reinterpret_cast<char*>(data)) + "\"";
    } else {
      char hex[4];
      for (DWORD b = 0; b < dataSize; ++b) {
        std::snprintf(hex, sizeof hex, "%02X", data[b]);
        text += hex;
      }
    }
    // A name of length zero is the default value, shown as @.
    out->append(std::string(depth * 2 + 2, ' ') + (size ? value : "@") + " = " + text + "\n");
  }
  for (DWORD i = 0;; ++i) {
    char sub[256];
    DWORD size = sizeof sub;
    if (RegEnumKeyExA(key, i, sub, &size, nullptr, nullptr, nullptr, nullptr)) break;
    zel::RegKey child;
    if (RegOpenKeyExA(key, sub, 0, KEY_READ, child.put())) continue;
    DumpKey(child.get(), sub, depth + 1, out);
  }
}

}  // namespace

std::string Dump(const std::string& path) {
  zel::RegKey key;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.put())) return "<none>";
  std::string out;
  DumpKey(key.get(), path, 0, &out);
  return out;
}

}  // namespace zeltest
