// Failures in words, for one-line messages.
#pragma once

#include <zelimgio/com.h>

#include <string>

namespace zelimg {

// What an HRESULT means to a user, with the number after the words.
std::string DescribeFailure(HRESULT hr);
// The same for a failure while writing a file, where E_FAIL is a write error.
std::string DescribeWriteFailure(HRESULT hr);

// A registry file refused before it was read (ZelRegGetRefusal), in words that
// name the file or folder at fault with its owner or mode, the number after
// them; empty when `hr` is no such refusal.
std::string RegistryRefusalWords(HRESULT hr);

// An output refused because the way to it runs through `link`, a symbolic
// link that fs.protected_symlinks would not follow.
std::string PlantedLinkWords(const std::string& link);

// The module's message-table text for an unknown image file format.
inline constexpr const char* kUnknownFormat = "Unknown image file format";

}  // namespace zelimg
