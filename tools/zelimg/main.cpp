// zelimg: image conversion and inspection on top of the zelimgio components.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/zelimg/commands.h"

namespace {

constexpr const char* kUsage =
    "usage: zelimg COMMAND [ARGS...]\n"
    "\n"
    "commands:\n"
    "  info FILE...        format, width, height and alpha depth of each file\n"
    "  convert IN OUT      IN in the format of OUT's extension (--set NAME=VALUE)\n"
    "  convert IN... --to FORMAT [--out-dir DIR] [-j N]\n"
    "                      many files, N at a time\n"
    "  filters             the filter lines of the importers and exporters\n"
    "  configure [FORMAT]  the exporters' settings pages (tga, bmp, jpg, png or all)\n"
    "  register            add the module to the registry (unregister: remove it)\n"
    "  help                this text\n"
    "\n"
    "Run 'zelimg COMMAND --help' for the options of a command.\n"
    "The components are reached through the registry ($ZELIMGIO_REGISTRY, or\n"
    "$XDG_DATA_HOME/zelimgio/registry.db); zelimg registers its module there when\n"
    "it is not registered yet.\n"
    "Exit status: 0 success, 1 a file failed (one line each on stderr), 2 wrong\n"
    "usage, 130 interrupted (Ctrl-C or SIGTERM; unfinished outputs are removed).\n"
    "See zelimg(1).\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "help") || !std::strcmp(argv[1], "--help") ||
      !std::strcmp(argv[1], "-h")) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? zelimg::kExitUsage : zelimg::kExitOk;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  std::string command = argv[1];
  if (command == "info") return zelimg::RunInfo(args);
  if (command == "convert") return zelimg::RunConvert(args);
  if (command == "filters") return zelimg::RunFilters(args);
  if (command == "configure") return zelimg::RunConfigure(args);
  if (command == "register" || command == "unregister")
    return zelimg::RunRegister(args, command == "register");
  std::fprintf(stderr, "zelimg: unknown command '%s'\n%s", command.c_str(), kUsage);
  return zelimg::kExitUsage;
}
