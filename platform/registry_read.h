// Reading several registry values as one, for the platform's own lookups that
// make many calls (category membership, enumerations).
#pragma once

#include <zelimgio/registry.h>

#include <functional>
#include <string>
#include <vector>

namespace zel::platform {

// Runs `body` with the registry held for this thread and every registry call
// it makes inside one read transaction: one state of the file, locked once.
// `body` only reads. Answers the failure to open the registry, or body's result.
LONG InOneRegistryRead(const std::function<LONG()>& body);

// The names of the subkeys of `key`\`subKey`, in the order RegEnumKeyExA gives
// them, from one read.
LONG RegistrySubkeys(HKEY key, const char* subKey, std::vector<std::string>* names);

}  // namespace zel::platform
