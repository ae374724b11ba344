// korbase: the command-line tool over the KORBASE library.
#include <iostream>

#include "cli_common.h"
#include "commands.h"
#include "usage.h"

int main(int argc, char **argv) {
  CLI::App app{
      "korbase: create, inspect, check, repair, copy and change KORBASE datasets.\n"
      "Exit status: 0 success, 1 refused or failed, 2 bad usage.",
      "korbase"};
  app.require_subcommand(1);
  // The tool's own version, then that of the library it loaded.
  app.set_version_flag("-V,--version", std::string("korbase ") + KORBASE_VERSION_STRING +
                                           "\nlibrary " + KorVersion());
  korcli::Commands commands;
  korcli::AddDatasetCommands(app, commands);
  korcli::AddMaintenanceCommands(app, commands);
  korcli::AddDumpLoadCommands(app, commands);
  korcli::AddRecordCommands(app, commands);
  korcli::AddNotesDictCommands(app, commands);
  korcli::AddTraceCommand(app, commands);
  korcli::AddCopyCommands(app, commands);
  korcli::AddCodesCommand(app, commands);
  if (int status = korcli::CheckCommandLine(app, argc, argv); status >= 0) return status;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    // Help asked for is a success; every other parse error is bad usage.
    int status = app.exit(error);
    return status == 0 ? korcli::EXIT_OK : korcli::EXIT_USAGE;
  }
  for (const korcli::Command &command : commands) {
    if (command.app->parsed()) return command.run();
  }
  std::cerr << app.help();
  return korcli::EXIT_USAGE;
}
