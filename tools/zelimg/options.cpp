#include "tools/zelimg/options.h"

#include <cstdio>
#include <cstring>

#include "tools/zelimg/commands.h"

namespace zelimg {

bool Parsed::Has(const char* name) const {
  for (const Given& g : options)
    if (std::strcmp(g.spec->name, name) == 0) return true;
  return false;
}

const std::string* Parsed::Last(const char* name) const {
  const std::string* last = nullptr;
  for (const Given& g : options)
    if (std::strcmp(g.spec->name, name) == 0) last = &g.value;
  return last;
}

std::vector<std::string> Parsed::All(const char* name) const {
  std::vector<std::string> values;
  for (const Given& g : options)
    if (std::strcmp(g.spec->name, name) == 0) values.push_back(g.value);
  return values;
}

bool ParseArguments(const std::vector<std::string>& args, std::span<const OptionSpec> specs,
                    Parsed* parsed, std::string* error) {
  *parsed = Parsed{};
  bool optionsEnd = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsEnd || a.size() < 2 || a[0] != '-') {
      parsed->operands.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnd = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      parsed->help = true;
      continue;
    }
    // --name=value, or a short alias with its value attached (-j4).
    std::string name = a, value;
    bool attached = false;
    if (a.rfind("--", 0) == 0) {
      if (auto eq = a.find('='); eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        attached = true;
      }
    } else if (a.size() > 2) {
      name = a.substr(0, 2);
      value = a.substr(2);
      attached = true;
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& s : specs)
      if (name == s.name || (s.alias && name == s.alias)) spec = &s;
    if (!spec || (attached && !spec->value && name.rfind("--", 0) != 0)) {
      *error = "unknown option '" + a + "'";
      return false;
    }
    if (!spec->value) {
      if (attached) {
        *error = std::string(spec->name) + " takes no value";
        return false;
      }
      parsed->options.push_back({spec, {}});
      continue;
    }
    if (!attached) {
      if (i + 1 == args.size()) {
        *error = name + " needs " + spec->value;
        return false;
      }
      value = args[++i];
    }
    parsed->options.push_back({spec, value});
  }
  return true;
}

int UsageError(const std::string& command, const std::string& words) {
  std::fprintf(stderr, "zelimg %s: %s\nRun 'zelimg %s --help'.\n", command.c_str(), words.c_str(),
               command.c_str());
  return kExitUsage;
}

int ParseOrExplain(const std::string& command, const std::vector<std::string>& args,
                   std::span<const OptionSpec> specs, const std::string& help, Parsed* parsed) {
  std::string error;
  if (!ParseArguments(args, specs, parsed, &error)) return UsageError(command, error);
  if (parsed->help) {
    std::fputs(help.c_str(), stdout);
    return kExitOk;
  }
  return -1;
}

}  // namespace zelimg
