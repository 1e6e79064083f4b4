// zelimg register | unregister [MODULE]: runs the module's registration entry
// point against the user's registry, as a registration tool does.
#include <dlfcn.h>
#include <limits.h>
#include <zelimgio/registry.h>

#include <cstdio>
#include <string>

#include "tools/zelimg/commands.h"
#include "tools/zelimg/host.h"
#include "tools/zelimg/messages.h"
#include "tools/zelimg/options.h"

namespace zelimg {

namespace {

constexpr const char* kRegisterUsage =
    "usage: zelimg register [MODULE]\n"
    "       zelimg unregister [MODULE]\n"
    "Adds the module's classes to the registry, or removes them. MODULE defaults to\n"
    "libzelimgio.so beside zelimg; the registry file is $ZELIMGIO_REGISTRY or\n"
    "$XDG_DATA_HOME/zelimgio/registry.db.\n";

std::string RegistryFile() {
  char path[PATH_MAX];
  // The fallback is worded to fit the same place in a message as the quoted path, so callers need
  // no check.
  return ZelRegGetPath(path, sizeof path) == 0 ? QuoteName(path) : "the registry";
}

// Registry failures in words; anything else as the other commands say it.
std::string Describe(HRESULT hr) {
  // Three sources are tried in order, and the first that knows the code wins: the refusal words,
  // the table below, then DescribeFailure.
  if (std::string refused = RegistryRefusalWords(hr); !refused.empty()) return refused;
  struct Text {
    std::uint32_t error;
    const char* words;
  };
  static constexpr Text kTexts[] = {
      {ERROR_BUSY, "the registry is locked by another process; try again"},
      {ERROR_BADDB, "the registry file is not a zelimgio registry (left as it is)"},
      {ERROR_CANTOPEN, "cannot open or create the registry file"},
      {ERROR_BAD_FILE_TYPE, "the registry path names no regular file (left as it is)"},
      {ERROR_ACCESS_DENIED, "the registry file cannot be written"},
      {ERROR_DISK_FULL, "the disk is full"},
      {ERROR_REGISTRY_IO_FAILED, "reading or writing the registry file failed"},
  };
  // The table holds plain Win32 codes while `hr` carries them wrapped: ERROR_ACCESS_DENIED, 5,
  // arrives as 0x80070005. Each entry is therefore wrapped before the comparison.
  for (const Text& t : kTexts)
    if (hr == HRESULT_FROM_WIN32(t.error)) return t.words + CodeSuffix(hr);
  return DescribeFailure(hr);
}

}  // namespace

// Serves both commands; `add` picks the direction and the wording. Results go to standard output
// and failures to standard error.
int RunRegister(const std::vector<std::string>& args, bool add) {
  const char* verb = add ? "register" : "unregister";
  Parsed parsed;
  // A negative status means that parsing succeeded and the command goes on; zero or more is the
  // exit status to return at once.
  if (int status = ParseOrExplain(verb, args, {}, kRegisterUsage, &parsed); status >= 0)
    return status;
  if (parsed.operands.size() > 1)
    return UsageError(verb, "unexpected argument '" + parsed.operands[1] + "'");
  std::string module = parsed.operands.empty() ? std::string() : parsed.operands[0];
  if (module.empty()) module = BundledModule();

  HRESULT hr = RegisterModule(module, add);
  // This code and CO_E_ERRORINDLL are failures too, so both are tested before the general FAILED
  // branch, which would put the registry file's name on a problem with the module.
  if (hr == CO_E_DLLNOTFOUND) {
    // dlerror clears its message when it returns it, and a later dl call can replace it, so it is
    // read once, before anything else runs.
    const char* why = dlerror();  // the loader's reason, from the failed load just made
    std::fprintf(stderr, "zelimg %s: cannot load %s: %s\n", verb, QuoteName(module).c_str(),
                 why ? why : "unknown reason");
    return kExitFailed;
  }
  if (hr == CO_E_ERRORINDLL) {
    std::fprintf(stderr, "zelimg %s: %s is not a zelimgio module\n", verb,
                 QuoteName(module).c_str());
    return kExitFailed;
  }
  // With the module's own failures handled above, what remains is reported against the registry
  // file.
  if (FAILED(hr)) {
    std::fprintf(stderr, "zelimg %s: %s: %s\n", verb, RegistryFile().c_str(), Describe(hr).c_str());
    return kExitFailed;
  }
  std::printf("%s %s %s %s\n", add ? "registered" : "unregistered", QuoteName(module).c_str(),
              add ? "in" : "from", RegistryFile().c_str());
  return kExitOk;
}

}  // namespace zelimg
