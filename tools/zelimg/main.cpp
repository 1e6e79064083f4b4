// zelimg: image conversion and inspection on top of the zelimgio components.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/zelimg/commands.h"
#include "tools/zelimg/formats.h"
#include "tools/zelimg/help_text.h"
#include "tools/zelimg/messages.h"

namespace {

// The format names come from ShortNames(), but the command lines are fixed text, so a command
// added to kCommands needs its own line here.
std::string Usage() {
  const std::string formats = zelimg::Joined(zelimg::ShortNames(), ", ") + " or all";
  return "usage: zelimg COMMAND [ARGS...]\n"
         "\n"
         "commands:\n"
         "  info FILE...        format, size, bit depth, colour type and more of each file\n"
         "  convert IN OUT      IN in the format of OUT's extension (--set NAME=VALUE)\n"
         "  convert IN... --to FORMAT [--out-dir DIR] [-j N]\n"
         "                      many files, N at a time\n"
         "  filters             the filter lines of the importers and exporters\n"
         "  configure [FORMAT]  the exporters' settings pages (" +
         formats +
         ")\n"
         "  register            add the module to the registry (unregister: remove it)\n"
         "  version             versions of zelimg, its module and the codec libraries\n"
         "  configure --show    the stored settings, in words and as --set names\n"
         "  completion SHELL    the completion script for bash or zsh\n"
         "  help [COMMAND]      this text, or the options of COMMAND\n"
         "\n"
         "Run 'zelimg COMMAND --help' for the options of a command. --verbose, with any\n"
         "command, ends failure messages in the code the library answered.\n"
         "The components are reached through the registry ($ZELIMGIO_REGISTRY, or\n"
         "$XDG_DATA_HOME/zelimgio/registry.db); zelimg registers its module there when\n"
         "it is not registered yet.\n"
         "Exit status: 0 success, 1 a file failed (one line each on stderr; also output\n"
         "that cannot be written, as to a closed pipe: SIGPIPE is ignored), 2 wrong\n"
         "usage, 130 interrupted (Ctrl-C or SIGTERM; unfinished outputs are removed),\n"
         "129 the same on a hang-up (SIGHUP), 131 on SIGQUIT.\n"
         "See zelimg(1).\n";
}

using Command = int (*)(const std::vector<std::string>&);

// RunRegister does both jobs, told apart by its second argument; the two wrappers give it the
// one-argument signature that Command needs.
int Register(const std::vector<std::string>& args) { return zelimg::RunRegister(args, true); }
int Unregister(const std::vector<std::string>& args) { return zelimg::RunRegister(args, false); }

struct Entry {
  const char* name;
  Command run;
};
// Find() compares these names exactly. help, --help, -h, --version and -V have no row, because
// Dispatch handles them itself.
constexpr Entry kCommands[] = {
    {"info", zelimg::RunInfo},       {"convert", zelimg::RunConvert},
    {"filters", zelimg::RunFilters}, {"configure", zelimg::RunConfigure},
    {"register", Register},          {"unregister", Unregister},
    {"version", zelimg::RunVersion}, {"completion", zelimg::RunCompletion},
};

Command Find(const std::string& name) {
  for (const Entry& e : kCommands)
    if (name == e.name) return e.run;
  return nullptr;
}

// The command must be argv[1]: a --verbose in front of it would be looked up as a command name.
int Dispatch(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("zelimg: a command is missing\nRun 'zelimg help' for the commands.\n", stderr);
    return zelimg::kExitUsage;
  }
  const std::string command = argv[1];
  std::vector<std::string> args;
  // --verbose, anywhere before "--", ends messages in the HRESULT they come from.
  for (int i = 2, options = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The first "--" clears `options` for good and is itself passed on, so the command sees it
    // too. With `info --verbose -- --verbose` the first --verbose sets the flag, and the command
    // gets `--` and `--verbose`.
    if (arg == "--") options = 0;
    if (options && arg == "--verbose")
      zelimg::SetVerbose(true);
    else
      args.push_back(arg);
  }
  if (command == "help" || command == "--help" || command == "-h") {
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
      std::fputs(Usage().c_str(), stdout);
      return zelimg::kExitOk;
    }
    // `help convert` runs convert with --help as its sole argument, so the options text stays with
    // the command; further words are ignored.
    if (Command run = Find(args[0])) return run({"--help"});
    std::fprintf(stderr, "zelimg help: unknown command '%s'\nRun 'zelimg help' for the commands.\n",
                 args[0].c_str());
    return zelimg::kExitUsage;
  }
  if (command == "--version" || command == "-V") return zelimg::RunVersion(args);
  if (Command run = Find(command)) return run(args);
  std::fprintf(stderr, "zelimg: unknown command '%s'\nRun 'zelimg help' for the commands.\n",
               command.c_str());
  return zelimg::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe is a write error, said in one line, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  // Kept rather than returned at once: stdout is buffered, so a write may fail only at the flush
  // below, after the command has answered.
  const int status = Dispatch(argc, argv);
  // What was printed must have reached its place: a full disk or a closed
  // pipe on standard output is a failure, not a success.
  errno = 0;
  // fflush reports a failure of the last write; ferror also catches an earlier one, after which
  // the final flush may well succeed.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // Saved first, since fprintf may change errno. It is 0 when only the error flag was set, by a
    // write before errno was cleared; the message then says just "write error".
    const int error = errno;
    std::fprintf(stderr, "zelimg: cannot write to standard output: %s\n",
                 error ? std::strerror(error) : "write error");
    // A command's own failure status outranks the output error: 2 or 130 stays, and only success
    // turns into failure.
    return status == zelimg::kExitOk ? zelimg::kExitFailed : status;
  }
  return status;
}
