/*
 * Splits a command's arguments into options and operands in one pass, checking each option against
 * the rules the command supplies. ParseOrExplain wraps that pass and settles usage errors and
 * --help, so a command goes on only when it answers -1. The command then asks the Parsed object
 * for flags, last values or all values by the rule's main name; an alias is stored under that same
 * rule.
 */
#include "tools/zelimg/options.h"

#include <cstdio>
#include <cstring>

#include "tools/zelimg/commands.h"

namespace zelimg {

bool Parsed::Has(const char* name) const {
  for (const Given& g : options)
    if (std::strcmp(g.rule->name, name) == 0) return true;
  return false;
}

// The pointer leads into `options` and holds only while that vector is unchanged. "--from=" gives
// a pointer to an empty string, not null, so given-but-empty differs from absent.
const std::string* Parsed::Last(const char* name) const {
  const std::string* last = nullptr;
  for (const Given& g : options)
    if (std::strcmp(g.rule->name, name) == 0) last = &g.value;
  return last;
}

std::vector<std::string> Parsed::All(const char* name) const {
  std::vector<std::string> values;
  for (const Given& g : options)
    if (std::strcmp(g.rule->name, name) == 0) values.push_back(g.value);
  return values;
}

// Each stored option points at its rule, so `rules` must outlive `parsed`. After false, `parsed`
// holds whatever came before the bad argument.
bool ParseArguments(const std::vector<std::string>& args, std::span<const OptionRule> rules,
                    Parsed* parsed, std::string* error) {
  *parsed = Parsed{};
  bool optionsEnd = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The size test makes "-" and an empty argument operands.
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
      // Only the first '=' splits: "--set=a=b" gives the name "--set" and the value "a=b".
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
    const OptionRule* rule = nullptr;
    for (const OptionRule& s : rules)
      if (name == s.name || (s.alias && name == s.alias)) rule = &s;
    // Letters attached to a short flag make the whole argument unknown; a long flag such as
    // "--json=1" passes here to get the clearer "takes no value" below.
    if (!rule || (attached && !rule->value && name.rfind("--", 0) != 0)) {
      *error = "unknown option '" + a + "'";
      return false;
    }
    if (!rule->value) {
      if (attached) {
        *error = std::string(rule->name) + " takes no value";
        return false;
      }
      parsed->options.push_back({rule, {}});
      continue;
    }
    if (!attached) {
      if (i + 1 == args.size()) {
        *error = name + " needs " + rule->value;
        return false;
      }
      // The next argument is taken whatever it looks like, so "--from --json" makes "--json" the
      // value.
      value = args[++i];
    }
    parsed->options.push_back({rule, value});
  }
  return true;
}

int UsageError(const std::string& command, const std::string& words) {
  std::fprintf(stderr, "zelimg %s: %s\nRun 'zelimg %s --help'.\n", command.c_str(), words.c_str(),
               command.c_str());
  return kExitUsage;
}

int ParseOrExplain(const std::string& command, const std::vector<std::string>& args,
                   std::span<const OptionRule> rules, const std::string& help, Parsed* parsed) {
  std::string error;
  // Errors come before help: a bad option beside --help still ends as a usage error.
  if (!ParseArguments(args, rules, parsed, &error)) return UsageError(command, error);
  if (parsed->help) {
    std::fputs(help.c_str(), stdout);
    return kExitOk;
  }
  return -1;
}

}  // namespace zelimg
