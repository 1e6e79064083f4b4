#include "tools/zelimg/messages.h"

#include <pwd.h>
#include <sys/stat.h>
#include <zelimgio/registry.h>
#include <zelimgio/storage.h>

#include <cstdio>
#include <string>

namespace zelimg {

namespace {

struct Text {
  HRESULT hr;
  const char* words;
};

constexpr Text kTexts[] = {
    {E_FAIL, "the file is damaged, truncated or of a kind this reader does not support"},
    {E_NOTIMPL, "this kind of image is not supported"},
    {E_OUTOFMEMORY, "not enough memory"},
    {E_INVALIDARG, "invalid argument or image layout"},
    {E_UNEXPECTED, "unexpected internal failure"},
    {E_POINTER, "invalid pointer"},
    {HRESULT_FROM_WIN32(ERROR_OPEN_FAILED), "cannot open the file"},
    {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "file not found"},
    {HRESULT_FROM_WIN32(ERROR_CANCELLED), "cancelled"},
    {HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED), "the object was already initialised"},
    {HRESULT_FROM_WIN32(ERROR_CANTOPEN), "cannot open the registry key"},
    {HRESULT_FROM_WIN32(ERROR_CANTREAD), "cannot read the registry value"},
    {HRESULT_FROM_WIN32(ERROR_CANTWRITE), "cannot write"},
    {CLASS_E_CLASSNOTAVAILABLE, "the class is not available"},
    {REGDB_E_CLASSNOTREG, "the class is not registered"},
    {static_cast<HRESULT>(0xC7000001u), kUnknownFormat},
    {HRESULT_FROM_WIN32(ERROR_DISK_FULL), "the disk is full"},
    {HRESULT_FROM_WIN32(ERROR_BADDB),
     "the registry file is damaged or not a registry (left as it is)"},
    {HRESULT_FROM_WIN32(ERROR_REGISTRY_IO_FAILED), "reading or writing the registry file failed"},
    {HRESULT_FROM_WIN32(ERROR_BAD_FILE_TYPE),
     "the registry path names no regular file (left as it is)"},
    {HRESULT_FROM_WIN32(ERROR_INVALID_OWNER),
     "refused: the registry file or a folder above it belongs to neither you nor root"},
    {HRESULT_FROM_WIN32(ERROR_INVALID_ACL),
     "refused: others can write the registry file or a folder above it"},
    {HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "the registry file's folder does not exist"},
    {CO_E_BAD_PATH, "the registry names the module by a relative path"},
    {HRESULT_FROM_WIN32(ERROR_BUSY), "the registry is locked by another process; try again"},
    {HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), "permission denied"},
    {CO_E_DLLNOTFOUND, "the module file cannot be loaded"},
    {CO_E_ERRORINDLL, "the module lacks an entry point"},
    {HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND),
     "a library that the platform loads on first use cannot be loaded (libsqlite3.so.0, or "
     "libzelplatform-storage.so or libzelplatform-terminal.so beside libzelplatform.so)"},
    {HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND),
     "a part of the platform beside libzelplatform.so is from another build"},
    {STG_E_FILENOTFOUND, "file not found"},
    {STG_E_PATHNOTFOUND, "folder not found"},
    {STG_E_ACCESSDENIED, "permission denied"},
    {STG_E_SHAREVIOLATION, "the file is in use by another program"},
    {STG_E_INVALIDHEADER, "not a settings file"},
    {STG_E_DOCFILECORRUPT, "the file is damaged or truncated (left as it is)"},
    {STG_E_MEDIUMFULL, "the disk is full"},
    {STG_E_READFAULT, "cannot read the file"},
    {STG_E_WRITEFAULT, "cannot write the file"},
    {STG_E_INSUFFICIENTMEMORY, "not enough memory"},
};

// Where writing gives a code another meaning than reading does.
constexpr Text kWriteTexts[] = {
    {E_FAIL, "cannot write the file (the disk may be full)"},
    {E_INVALIDARG, "the image is too large for this format"},
};

}  // namespace

std::string DescribeWriteFailure(HRESULT hr) {
  for (const Text& t : kWriteTexts) {
    if (t.hr != hr) continue;
    char number[16];
    std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(hr));
    return std::string(t.words) + " (" + number + ")";
  }
  return DescribeFailure(hr);
}

std::string RegistryRefusalWords(HRESULT hr) {
  char path[4096];
  DWORD owner = 0, mode = 0;
  const LONG error = ZelRegGetRefusal(path, sizeof path, &owner, &mode);
  if (error == 0 || hr != HRESULT_FROM_WIN32(static_cast<DWORD>(error))) return {};
  char number[16];
  std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(hr));
  const std::string what =
      std::string(S_ISDIR(mode) ? "the folder " : "the file ") + QuoteName(path);
  std::string words;
  if (hr == HRESULT_FROM_WIN32(ERROR_INVALID_OWNER)) {
    words = "refused: " + what + " belongs to uid " + std::to_string(owner);
    if (const passwd* user = ::getpwuid(owner)) words += std::string(" (") + user->pw_name + ")";
    words += ", neither you nor root";
  } else if (hr == HRESULT_FROM_WIN32(ERROR_INVALID_ACL)) {
    char octal[16];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    words = "refused: others can write " + what + " (mode " + octal + ")";
  } else if (hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)) {
    words = "the folder " + QuoteName(path) + " does not exist";
  } else {
    return {};
  }
  return words + " (" + number + ")";
}

std::string DescribeFailure(HRESULT hr) {
  const char* words = "failed";
  for (const Text& t : kTexts)
    if (t.hr == hr) words = t.words;
  char number[16];
  std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(hr));
  return std::string(words) + " (" + number + ")";
}

std::string PlantedLinkWords(const std::string& link) {
  return "not written: " + QuoteName(link) +
         " is a symbolic link in a world-writable sticky folder, owned by neither you nor the "
         "folder's owner";
}

}  // namespace zelimg
