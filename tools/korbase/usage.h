// Command lines the parser would answer unhelpfully: an unknown command, an
// unknown option, and a value that begins with '-' taken for options.
#pragma once

#include <CLI/CLI.hpp>

namespace korcli {

// Checks the words of a command line against the commands and options
// registered with app. Returns -1 when the parser may go on, else the exit
// status after saying what is wrong.
int CheckCommandLine(CLI::App &app, int argc, char **argv);

}  // namespace korcli
