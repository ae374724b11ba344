/*
 * Walks the words of a command line ahead of the parser and stops at the first one it can explain
 * better. The walk keeps a current command, starting at the root app and moving down as words name
 * subcommands, and looks each option up in that command. A failure goes through one helper, which
 * prints the message with the command's path and gives the exit status.
 */
#include "usage.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli_common.h"

namespace korcli {
namespace {

// "-12", "-0.5", "-1e3": a value, not an option.
bool IsNumber(const std::string &word) {
  if (word.size() < 2) return false;
  char *end = nullptr;
  // The whole word must parse: "-1e3" is a number, "-12x" stops at the x and is treated as an
  // option.
  std::strtod(word.c_str(), &end);
  return end != nullptr && *end == 0;
}

std::string CommandPath(const CLI::App *app) {
  std::string path;
  // Climbs from the command to the root, putting each name in front. The root has no parent and is
  // left out, so callers print "korbase" themselves.
  for (const CLI::App *a = app; a != nullptr && a->get_parent() != nullptr; a = a->get_parent())
    path = a->get_name() + (path.empty() ? "" : " " + path);
  return path;
}

std::string SubcommandNames(CLI::App *app) {
  std::string names;
  // The filter accepting everything makes CLI11 list the registered subcommands; without one it
  // lists only those already parsed.
  for (const CLI::App *sub : app->get_subcommands([](CLI::App *) { return true; }))
    names += (names.empty() ? "" : ", ") + sub->get_name();
  return names;
}

bool HasPositionals(CLI::App *app) {
  for (const CLI::Option *opt : app->get_options())
    if (opt->get_positional()) return true;
  return false;
}

int Unknown(CLI::App *at, const std::string &message) {
  std::string path = CommandPath(at);
  std::cerr << "korbase" << (path.empty() ? "" : " " + path) << ": " << message << " (see 'korbase"
            << (path.empty() ? "" : " " + path) << " --help')\n";
  return EXIT_USAGE;
}

}  // namespace

int CheckCommandLine(CLI::App &app, int argc, char **argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  CLI::App *at = &app;
  size_t commandEnd = 0;  // the words up to here name the command
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string &word = words[i];
    if (word == "--") break;
    if (word.size() > 1 && word[0] == '-' && !IsNumber(word)) {
      // "--name=value" is looked up as "--name".
      std::string name = word.substr(0, word.find('='));
      const CLI::Option *opt = at->get_option_no_throw(name);
      if (opt == nullptr && name.size() > 2 && name[1] != '-')
        opt = at->get_option_no_throw(name.substr(0, 2));  // -ofile
      if (opt == nullptr) {
        if (!HasPositionals(at)) return Unknown(at, "unknown option '" + word + "'");
        // Words before it are the command and its arguments: suggest the
        // same line with the value after --.
        std::string line = "korbase";
        for (size_t k = 0; k < words.size(); ++k) {
          if (k == i) line += " --";
          line += " " + ShellQuoted(words[k]);
        }
        return Unknown(at, "unknown option '" + word +
                               "'; a value that begins with - goes after "
                               "--, as in: " +
                               line);
      }
      // A value in the next word is skipped, so it is not checked as an option even if it begins
      // with '-'. "--name=value" and "-ofile" already carry theirs.
      if (opt->get_type_size() > 0 && word.find('=') == std::string::npos && name == word &&
          !(name.size() > 2 && name[1] != '-'))
        ++i;  // the option's value
      continue;
    }
    // Only a word right after the command path can name a subcommand; later ones are arguments.
    if (i == commandEnd) {
      CLI::App *sub = nullptr;
      for (CLI::App *candidate : at->get_subcommands([](CLI::App *) { return true; }))
        if (candidate->check_name(word)) sub = candidate;
      if (sub != nullptr) {
        at = sub;
        commandEnd = i + 1;
        continue;
      }
      if (!SubcommandNames(at).empty())
        return Unknown(at,
                       "unknown command '" + word + "'; the commands are " + SubcommandNames(at));
    }
  }
  // A group of commands named without one of its commands.
  if (at != &app && !SubcommandNames(at).empty() && commandEnd == words.size())
    return Unknown(at, "a command is required: " + SubcommandNames(at));
  return -1;
}

}  // namespace korcli
