/*
 * Turns HRESULTs and refusals from zelimgio into one-line texts for the user. DescribeFailure and
 * DescribeWriteFailure share Words(), which takes the library's text for the given context and
 * adds the system's reason when a file could not be opened. RegistryRefusalWords instead asks the
 * registry for the path, owner and mode it refused. CodeSuffix ends these texts in the code once
 * SetVerbose(true) has been called, so the flag must be set before a message is built.
 */
#include "tools/zelimg/messages.h"

#include <pwd.h>
#include <sys/stat.h>
#include <zelimgio/errors.h>
#include <zelimgio/registry.h>
#include <zelimgio/storage.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace zelimg {

namespace {

bool gVerbose = false;

}  // namespace

void SetVerbose(bool verbose) { gVerbose = verbose; }

std::string CodeSuffix(HRESULT hr) {
  if (!gVerbose) return {};
  char number[16];
  std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(hr));
  return std::string(" (") + number + ")";
}

namespace {

// An open failure with the system's reason, which the code alone does not
// give: a missing file, a missing folder, a permission.
std::string Words(HRESULT hr, DWORD context) {
  std::string words = ZelErrorText(hr, context);
  if (hr == HRESULT_FROM_WIN32(ERROR_OPEN_FAILED))
    if (const int error = ZelLastOpenError()) words += std::string(": ") + std::strerror(error);
  return words + CodeSuffix(hr);
}

}  // namespace

std::string DescribeWriteFailure(HRESULT hr) { return Words(hr, ZEL_TEXT_WRITING); }

std::string RegistryRefusalWords(HRESULT hr) {
  char path[4096];
  DWORD owner = 0, mode = 0;
  const LONG error = ZelRegGetRefusal(path, sizeof path, &owner, &mode);
  // The reported refusal counts only when its code matches `hr`, so a different failure is not
  // explained by it.
  if (error == 0 || hr != HRESULT_FROM_WIN32(static_cast<DWORD>(error))) return {};
  const std::string what =
      std::string(S_ISDIR(mode) ? "the folder " : "the file ") + QuoteName(path);
  std::string words;
  if (hr == HRESULT_FROM_WIN32(ERROR_INVALID_OWNER)) {
    words = "refused: " + what + " belongs to uid " + std::to_string(owner);
    // A uid without an account has no passwd entry; the number then stands alone.
    if (const passwd* user = ::getpwuid(owner)) words += std::string(" (") + user->pw_name + ")";
    words += ", neither you nor root";
  } else if (hr == HRESULT_FROM_WIN32(ERROR_INVALID_ACL)) {
    char octal[16];
    // The mask drops the file type bits: a mode of 0100666 is shown as 0666.
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    words = "refused: others can write " + what + " (mode " + octal + ")";
  } else if (hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)) {
    words = "the folder " + QuoteName(path) + " does not exist";
  } else {
    return {};
  }
  return words + CodeSuffix(hr);
}

std::string DescribeFailure(HRESULT hr) { return Words(hr, ZEL_TEXT_READING); }

std::string PlantedLinkWords(const std::string& link) {
  return "not written: " + QuoteName(link) +
         " is a symbolic link in a world-writable sticky folder, owned by neither you nor the "
         "folder's owner";
}

}  // namespace zelimg
