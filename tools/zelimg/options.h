// The one command-line parser of every zelimg command: options before or
// after the operands, --name=value or --name value, a short alias with its
// value attached or apart (-j4, -j 4), "--" ending the options and "-" an
// operand (standard input or output). Usage errors are one line and a hint.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace zelimg {

struct OptionRule {
  const char* name;             // "--settings"
  const char* alias = nullptr;  // "-j", or null
  const char* value = nullptr;  // what the value is ("FILE", "NAME=VALUE"); null: a flag
};

struct Parsed {
  struct Given {
    const OptionRule* rule;
    std::string value;
  };
  std::vector<Given> options;  // in the order given
  std::vector<std::string> operands;
  bool help = false;  // --help or -h

  bool Has(const char* name) const;
  // The value given last, or null.
  const std::string* Last(const char* name) const;
  std::vector<std::string> All(const char* name) const;
};

// False with `error` set to what is wrong, in words for one line.
bool ParseArguments(const std::vector<std::string>& args, std::span<const OptionRule> rules,
                    Parsed* parsed, std::string* error);

// "zelimg COMMAND: WORDS" and "Run 'zelimg COMMAND --help'." on stderr;
// answers the usage exit status.
int UsageError(const std::string& command, const std::string& words);

// Parses, and on a usage error prints it: answers -1 to go on, or the exit
// status (0 after printing `help` for --help, 2 after a usage error).
int ParseOrExplain(const std::string& command, const std::vector<std::string>& args,
                   std::span<const OptionRule> rules, const std::string& help, Parsed* parsed);

}  // namespace zelimg
