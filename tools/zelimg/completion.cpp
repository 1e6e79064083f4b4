// zelimg completion bash|zsh: the shell completion script, made from the
// command table and the format descriptors, so that what it offers (the
// commands, their options, the formats, the --set names and values) follows
// what zelimg takes. The build installs both scripts.
#include <cstdio>
#include <set>
#include <string>

#include "tools/zelimg/commands.h"
#include "tools/zelimg/formats.h"
#include "tools/zelimg/options.h"

namespace zelimg {

namespace {

constexpr const char* kUsage =
    "usage: zelimg completion bash|zsh\n"
    "Prints the completion script for the shell: commands, options, formats and the\n"
    "--set names. Installed as share/bash-completion/completions/zelimg and\n"
    "share/zsh/site-functions/_zelimg; for one session: source <(zelimg completion bash).\n";

// Both texts are pasted between double quotes in the generated script by CaseArms, so a double
// quote, a dollar sign or a backtick in a row would change that shell code.
struct CommandOptions {
  const char* command;
  const char* options;   // besides --help and --verbose
  const char* operands;  // "files", "formats", "commands", "shells" or "" for none
};

// Each command's options as its parser takes them.
constexpr CommandOptions kCommands[] = {
    {"info", "--json --from", "files"},
    {"convert",
     "--set --settings --filter --to --from --out-dir --jobs -j --max-pixels --no-clobber -n "
     "--no-auto-orient",
     "files"},
    {"filters", "--import --export --raw", ""},
    {"configure", "--settings --script --show", "formats"},
    {"register", "", "files"},
    {"unregister", "", "files"},
    {"version", "", ""},
    {"help", "", "commands"},
    {"completion", "", "shells"},
};
std::string FormatWords() {
  std::string words;
  for (const std::string& name : ShortNames(false)) words += name + " ";
  // Extensions are stored with their dot, which substr(1) drops; an empty one would make it throw.
  // One equal to the format's short name is skipped, as it stands for the same format.
  for (const Format& f : Formats())
    for (const std::string& e : f.extensions)
      if (e.substr(1) != ShortName(f)) words += e.substr(1) + " ";
  return words;
}

// "type=16 type=24 type=32 rle=0 rle=1 quality= ...": each setting's
// accepted texts, or its name alone where it takes a range of numbers.
std::string SetWords() {
  // Formats can share a setting, so each text is kept once. The set answers only whether a text
  // was seen; the words keep the order of the format table.
  std::set<std::string> seen;
  std::string words;
  auto add = [&](const std::string& w) {
    if (seen.insert(w).second) words += w + " ";
  };
  for (const Format& f : Formats())
    for (const Setting& s : f.settings) {
      // With no listed values the word ends in "=", as in "quality=". Both shell scripts look for
      // that ending and add no space after it, so the number can be typed straight on.
      if (s.values.empty()) add(std::string(s.name) + "=");
      for (const SettingValue& v : s.values) add(std::string(s.name) + "=" + v.text);
    }
  return words;
}

// The member pointer picks the column, so one function writes both lookup functions. For the
// options column and the first row it gives: info) echo "--json --from" ;; after the indent. An
// empty column echoes an empty line, which the shell's $(...) turns into an empty string.
std::string CaseArms(const char* CommandOptions::*field, const char* indent) {
  std::string arms;
  for (const CommandOptions& c : kCommands)
    arms += std::string(indent) + c.command + ") echo \"" + (c.*field) + "\" ;;\n";
  return arms;
}

// The part both shells share: the word lists, and which list a word takes.
std::string Lists() {
  std::string commands;
  for (const CommandOptions& c : kCommands) commands += std::string(c.command) + " ";
  // The result is shell code that has to run in both bash and zsh. _zelimg_words decides in order:
  // no command yet, the value of the option before, an option being typed, then the command's
  // operands. The options in _zelimg_value_of are listed by hand: a new one that takes a value
  // must be added there too, or the word after it completes as an operand.
  return "_zelimg_commands=\"" + commands + "\"\n" + "_zelimg_formats=\"" + FormatWords() + "\"\n" +
         "_zelimg_sets=\"" + SetWords() + "\"\n" + "_zelimg_options() {\n" + "  case $1 in\n" +
         CaseArms(&CommandOptions::options, "    ") + "  esac\n}\n" +
         "_zelimg_operands() {\n  case $1 in\n" + CaseArms(&CommandOptions::operands, "    ") +
         "  esac\n}\n" +
         // What the word after `prev` completes to: a list of words, "files",
         // "none", or empty when `prev` takes no value.
         "_zelimg_value_of() {\n  case $1 in\n"
         "    --to | --from) echo \"$_zelimg_formats\" ;;\n"
         "    --set) echo \"$_zelimg_sets\" ;;\n"
         "    --settings | --script | --out-dir) echo files ;;\n"
         "    --jobs | -j | --filter | --max-pixels) echo none ;;\n"
         "  esac\n}\n"
         // The words for `cur` after `command` and `prev`; "files" for file names.
         "_zelimg_words() {\n"
         "  local command=$1 prev=$2 cur=$3 value\n"
         "  if [ \"$command\" = \"\" ]; then\n"
         "    echo \"$_zelimg_commands --help --version\"; return\n"
         "  fi\n"
         "  value=$(_zelimg_value_of \"$prev\")\n"
         "  if [ -n \"$value\" ]; then\n"
         "    [ \"$value\" = none ] || echo \"$value\"; return\n"
         "  fi\n"
         "  case $cur in\n"
         "    -*) echo \"$(_zelimg_options \"$command\") --help --verbose\"; return ;;\n"
         "  esac\n"
         "  case $(_zelimg_operands \"$command\") in\n"
         "    files) echo files ;;\n"
         "    formats) echo \"$_zelimg_formats all\" ;;\n"
         "    commands) echo \"$_zelimg_commands\" ;;\n"
         "    shells) echo \"bash zsh\" ;;\n"
         "  esac\n}\n";
}

std::string Bash() {
  // For "zelimg convert --set rl" the words give command=convert, prev=--set and cur=rl. With two
  // words, as in "zelimg con", command stays empty and the commands are offered. read drops a
  // blank at the end of the line, so an empty word is added there to start a new one. For cur
  // "rle=1" head is "rle=", which is cut from each reply where bash breaks words at "=" or ":".
  return "# bash completion for zelimg (made by 'zelimg completion bash')\n" + Lists() +
         "_zelimg() {\n"
         "  # The words are split at blanks only, so that --set rle=1 and\n"
         "  # --settings=FILE stay whole whatever COMP_WORDBREAKS says.\n"
         "  local line=${COMP_LINE:0:COMP_POINT} words cur prev command='' i\n"
         "  read -ra words <<<\"$line\"\n"
         "  [[ $line == *[[:blank:]] || ${#words[@]} -eq 0 ]] && words+=('')\n"
         "  cur=${words[-1]}\n"
         "  prev=''\n"
         "  ((${#words[@]} > 1)) && prev=${words[-2]}\n"
         "  ((${#words[@]} > 2)) && command=${words[1]}\n"
         "  if [[ $cur == --*=* ]]; then prev=${cur%%=*}; cur=${cur#*=}; fi\n"
         "  local list\n"
         "  list=$(_zelimg_words \"$command\" \"$prev\" \"$cur\")\n"
         "  if [[ $list == files ]]; then\n"
         "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "  else\n"
         "    COMPREPLY=($(compgen -W \"$list\" -- \"$cur\"))\n"
         "  fi\n"
         "  # Bash replaces only what follows the last word break ('=' or ':').\n"
         "  local head=${cur%\"${cur##*[=:]}\"} k\n"
         "  if [[ -n $head && $COMP_WORDBREAKS == *[=:]* ]]; then\n"
         "    for k in \"${!COMPREPLY[@]}\"; do COMPREPLY[k]=${COMPREPLY[k]#\"$head\"}; done\n"
         "  fi\n"
         "  [[ ${COMPREPLY[0]:-} == *= ]] && compopt -o nospace 2>/dev/null\n"
         "  return 0\n"
         "}\n"
         "complete -o filenames -F _zelimg zelimg\n";
}

std::string Zsh() {
  // zsh splits the line itself and counts words from 1, so CURRENT > 2 means that the command word
  // is complete. The list is split in two because compadd takes its suffix for a whole call: words
  // ending in "=" get an empty one, the rest the usual space.
  return "#compdef zelimg\n# zsh completion for zelimg (made by 'zelimg completion zsh')\n" +
         Lists() +
         "local cur=${words[CURRENT]} prev=${words[CURRENT-1]} command='' list\n"
         "(( CURRENT > 2 )) && command=${words[2]}\n"
         "if [[ $cur == --*=* ]]; then\n"
         "  prev=${cur%%=*}; compset -P '*='; cur=${cur#*=}\n"
         "fi\n"
         "list=$(_zelimg_words \"$command\" \"$prev\" \"$cur\")\n"
         "if [[ $list == files ]]; then\n"
         "  _files\n"
         "else\n"
         "  local -a all settled open\n"
         "  all=(${=list})\n"
         "  open=(${(M)all:#*=})\n"
         "  settled=(${all:#*=})\n"
         "  (( ${#settled} )) && compadd -- $settled\n"
         "  (( ${#open} )) && compadd -S '' -- $open\n"
         "fi\n"
         "return 0\n";
}

}  // namespace

int RunCompletion(const std::vector<std::string>& args) {
  Parsed parsed;
  // A status from 0 up means the command ends here with it; a negative one lets it go on.
  if (int status = ParseOrExplain("completion", args, {}, kUsage, &parsed); status >= 0)
    return status;
  if (parsed.operands.size() != 1 || (parsed.operands[0] != "bash" && parsed.operands[0] != "zsh"))
    return UsageError("completion", parsed.operands.empty()
                                        ? "name the shell: bash or zsh"
                                        : "'" + parsed.operands[0] + "' is not bash or zsh");
  // The temporary string lives until fputs returns, so its c_str() stays valid for the call.
  std::fputs((parsed.operands[0] == "bash" ? Bash() : Zsh()).c_str(), stdout);
  return kExitOk;
}

}  // namespace zelimg
