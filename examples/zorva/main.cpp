// zorva: the SDK's host program. Each subcommand lives in a file of its own
// and registers itself (ZORVA_COMMAND in common.h).

#include <cstdio>
#include <cstring>
#include <string>

#include "common.h"

namespace {

void printHelp(FILE* out) {
  std::fprintf(out,
               "zorva: broadcast to and play from a zorv media server\n\n"
               "Usage: zorva <command> [flags]\n\nCommands:\n");
  for (const auto& command : zorvahost::commands()) std::fprintf(out, "  %-12s %s\n", command.name, command.summary);
  std::fprintf(out, "\n'zorva <command> --help' describes a command's flags.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    printHelp(stderr);
    return zorvahost::kExitUsage;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    printHelp(stdout);
    return zorvahost::kExitOk;
  }
  for (const auto& command : zorvahost::commands()) {
    if (name == command.name) return command.run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "zorva: unknown command '%s'\n\n", name.c_str());
  printHelp(stderr);
  return zorvahost::kExitUsage;
}
