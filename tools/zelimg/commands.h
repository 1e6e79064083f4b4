// The subcommands of zelimg.
#pragma once

#include <string>
#include <vector>

namespace zelimg {

enum ExitStatus : int {
  kExitOk = 0,
  kExitFailed = 1,         // at least one file could not be handled
  kExitUsage = 2,          // wrong command line
  kExitInterrupted = 130,  // SIGINT or SIGTERM: running work cancelled, partial outputs removed
                           // (SIGHUP and SIGQUIT the same, with 129 and 131)
};

int RunInfo(const std::vector<std::string>& args);
int RunConvert(const std::vector<std::string>& args);
int RunFilters(const std::vector<std::string>& args);
int RunConfigure(const std::vector<std::string>& args);
int RunRegister(const std::vector<std::string>& args, bool add);  // false: unregister
int RunVersion(const std::vector<std::string>& args);
int RunCompletion(const std::vector<std::string>& args);

}  // namespace zelimg
