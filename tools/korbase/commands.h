// The subcommands. Each Add function registers its subcommands with the
// parser and says how to run them once the command line is parsed.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

namespace korcli {

struct Command {
  CLI::App *app;
  std::function<int()> run;  // returns the exit status
};
using Commands = std::vector<Command>;

void AddDatasetCommands(CLI::App &app, Commands &commands);      // create, info, kill
void AddMaintenanceCommands(CLI::App &app, Commands &commands);  // verify, rebuild
void AddDumpLoadCommands(CLI::App &app, Commands &commands);     // dump, load
void AddRecordCommands(CLI::App &app, Commands &commands);       // get, put, delete, hash
void AddNotesDictCommands(CLI::App &app, Commands &commands);    // notes, dict
void AddTraceCommand(CLI::App &app, Commands &commands);         // trace
void AddCodesCommand(CLI::App &app, Commands &commands);         // codes
void AddCopyCommands(CLI::App &app, Commands &commands);         // backup, compact

// A subcommand with a one-line summary (shown in the list of commands) and
// details (shown by its --help).
inline CLI::App *AddSub(CLI::App &app, const std::string &name, const std::string &summary,
                        const std::string &details = "") {
  CLI::App *sub = app.add_subcommand(name, summary);
  if (!details.empty()) sub->footer(details);
  return sub;
}

// Validates a dataset and explains the outcome on standard output, as text
// or as one JSON object, or says nothing (Quiet); shared by verify,
// rebuild, backup and compact. Returns the exit status.
enum class VerifyOutput { Text, Json, Quiet };
int VerifyDataset(const std::string &command, const std::string &name, VerifyOutput output);

}  // namespace korcli
