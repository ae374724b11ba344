// The README says what the program does: its shell sessions give the
// output they show when run from a fresh clone, its reference of the tool's
// commands is the tool's own --help, and its tables of return codes and
// limits are the ones the tool and the library use.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "dataset/dataset.h"

namespace {

using clitest::Lines;
using clitest::Result;
using clitest::Said;
using clitest::Tool;
using kortest::ReadFileBytes;
using kortest::TempDir;

// The source tree: this file is tests/ in it.
std::string SourceRoot() {
  std::string here = __FILE__;
  std::string tests = here.substr(0, here.rfind('/'));
  return tests.substr(0, tests.rfind('/'));
}

std::string Readme() { return ReadFileBytes(SourceRoot() + "/README.md"); }

// ---- the shell sessions ------------------------------------------------------

struct Session {
  std::vector<std::string> commands;
  std::string expected;  // each command after "$ ", then what it prints
};

// Every ```console block of the text, in order: lines beginning with "$ "
// are commands, the lines after one are what it prints.
std::vector<Session> Sessions(const std::string &text) {
  std::vector<Session> sessions;
  bool inside = false;
  for (const std::string &line : Lines(text)) {
    if (!inside && line == "```console") {
      inside = true;
      sessions.emplace_back();
      continue;
    }
    if (!inside) continue;
    if (line == "```") {
      inside = false;
      continue;
    }
    if (line.rfind("$ ", 0) == 0) sessions.back().commands.push_back(line.substr(2));
    sessions.back().expected += line + "\n";
  }
  return sessions;
}

std::string SingleQuoted(const std::string &text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool Run(const std::string &script) { return std::system(script.c_str()) == 0; }

// A folder laid out as a fresh clone after `make`: the files the repository
// holds under examples/ (as git lists them, so a file left uncommitted is
// missed here too) and the tool where the build puts it.
void MakeClone(const std::string &folder) {
  const std::string root = SourceRoot();
  bool listed = Run("cd " + SingleQuoted(root) +
                    " && git ls-files -z examples 2>/dev/null | grep -qz . && git ls-files -z "
                    "examples | xargs -0 -I{} cp --parents {} " +
                    SingleQuoted(folder));
  if (!listed) {
    ASSERT_TRUE(Run("cp -r " + SingleQuoted(root + "/examples") + " " + SingleQuoted(folder)));
  }
  ASSERT_EQ(mkdir((folder + "/build").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((folder + "/build/tools").c_str(), 0755), 0);
  ASSERT_EQ(symlink(clitest::ToolPath().c_str(), (folder + "/build/tools/korbase").c_str()), 0);
}

TEST(CliReadmeTest, ShellSessionsPrintWhatTheReadmeShows) {
  std::vector<Session> sessions = Sessions(Readme());
  ASSERT_FALSE(sessions.empty()) << "the README shows no shell session";
  TempDir clone;
  MakeClone(clone.path());
  // The sessions run one after the other in one shell, as a reader types
  // them; each command's output and errors are shown as a terminal shows
  // them.
  std::string script, expected;
  for (const Session &s : sessions) {
    for (const std::string &command : s.commands)
      script += "printf '%s\\n' " + SingleQuoted("$ " + command) + "\n{ " + command + "\n} 2>&1\n";
    expected += s.expected;
  }
  // The reader's own PATH, without the tool on it: the session puts it there.
  Result r = clitest::Finish(clitest::Start({"/bin/sh", "-c", script}, clone.path()));
  EXPECT_EQ(r.out, expected) << r.err;
}

// ---- the tool's reference ------------------------------------------------------

std::string Help(const std::string &command) {
  TempDir dir;
  std::vector<std::string> args;
  std::istringstream words(command);
  for (std::string w; words >> w;) args.push_back(w);
  args.push_back("--help");
  Result r = Tool(dir.path(), args);
  EXPECT_EQ(r.status, 0) << command << "\n" << Said(r);
  return r.out;
}

// The lines of a help text's section ("Options:", "Subcommands:").
std::vector<std::string> Section(const std::string &help, const std::string &title) {
  std::vector<std::string> lines;
  bool inside = false;
  for (const std::string &line : Lines(help)) {
    if (line == title) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (line.empty()) break;
    lines.push_back(line);
  }
  return lines;
}

std::string Upper(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
    else if (c == '-')
      c = '_';
  return s;
}

// One option of a help text as a synopsis shows it: "--key N", "[--format
// jsonl\|csv]", "[--all]"; "" for the help option and continuation lines.
std::string OptionWord(const std::string &line) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos || line[start] != '-') return "";
  size_t namesEnd = line.find(' ', start);
  std::string names = line.substr(start, namesEnd - start);
  if (names == "-h,--help") return "";
  std::string name = names.substr(names.rfind(',') + 1);
  std::string detail;
  if (namesEnd != std::string::npos && line.compare(namesEnd, 2, "  ") != 0) {
    size_t specEnd = line.find("  ", namesEnd + 1);
    detail = line.substr(namesEnd + 1,
                       specEnd == std::string::npos ? std::string::npos : specEnd - namesEnd - 1);
  }
  std::string word = name;
  bool required = detail.find("REQUIRED") != std::string::npos;
  // A flag's line may say what it excludes, and nothing of a value.
  bool flag = detail.empty() || detail.rfind("Excludes:", 0) == 0 || detail.rfind("Needs:", 0) == 0;
  if (!flag) {
    size_t open = detail.rfind("TEXT:{", 0) == 0 ? detail.find('{') : std::string::npos;
    if (open != std::string::npos) {
      std::string set = detail.substr(open + 1, detail.find('}') - open - 1);
      std::string choices;
      for (char c : set) choices += c == ',' ? std::string("\\|") : std::string(1, c);
      word += " " + choices;
    } else if (detail.rfind("INT", 0) == 0 || detail.rfind("UINT", 0) == 0 ||
               detail.rfind("FLOAT", 0) == 0) {
      word += " N";
    } else {
      word += " " + Upper(name.substr(name.find_first_not_of('-')));
    }
  }
  return required ? word : "[" + word + "]";
}

// The README's row for a command: its synopsis and its one-line summary.
std::string ReferenceRow(const std::string &command, const std::string &summary) {
  std::string help = Help(command);
  std::string usage;
  for (const std::string &line : Lines(help))
    if (line.rfind("Usage: ", 0) == 0) usage = line;
  std::string positionals;
  size_t options = usage.find("[OPTIONS]");
  if (options != std::string::npos && options + 9 < usage.size())
    positionals = usage.substr(options + 9);
  std::string synopsis = "korbase " + command + positionals;
  for (const std::string &line : Section(help, "Options:")) {
    std::string word = OptionWord(line);
    if (!word.empty()) synopsis += " " + word;
  }
  return "| `" + synopsis + "` | " + summary + " |";
}

// Every command the tool has, with the summaries --help gives them.
void Rows(const std::string &command, std::vector<std::string> &rows) {
  for (const std::string &line : Section(Help(command), "Subcommands:")) {
    size_t start = line.find_first_not_of(' ');
    size_t nameEnd = line.find(' ', start);
    std::string name = line.substr(start, nameEnd - start);
    std::string summary = line.substr(line.find_first_not_of(' ', nameEnd));
    std::string path = command.empty() ? name : command + " " + name;
    if (!Section(Help(path), "Subcommands:").empty())
      Rows(path, rows);
    else
      rows.push_back(ReferenceRow(path, summary));
  }
}

TEST(CliReadmeTest, ToolReferenceIsTheToolsHelp) {
  std::vector<std::string> expected;
  Rows("", expected);
  ASSERT_GT(expected.size(), 10u);
  std::vector<std::string> shown;
  for (const std::string &line : Lines(Readme()))
    if (line.rfind("| `korbase ", 0) == 0) shown.push_back(line);
  std::string table;
  for (const std::string &row : expected) table += row + "\n";
  EXPECT_EQ(shown, expected) << "the README's reference should read:\n" << table;
}

// ---- return codes and limits ---------------------------------------------------

TEST(CliReadmeTest, ReturnCodeTableIsTheToolsTable) {
  TempDir dir;
  Result r = Tool(dir.path(), {"codes", "--markdown"});
  ASSERT_EQ(r.status, 0) << Said(r);
  EXPECT_NE(Readme().find("\n" + r.out + "\n"), std::string::npos)
      << "the README's table of return codes should read:\n"
      << r.out;
}

std::string Grouped(long value) {
  std::string digits = std::to_string(value), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

TEST(CliReadmeTest, LimitsAreTheLibrarysLimits) {
  using namespace kor;
  const struct {
    const char *row;
    long value;
  } limits[] = {
      {"dataset name", NAME_BUFFER - 1},
      // A new dataset's first-key record is at most 255 bytes, 3 of them
      // not the key; a secondary key's entry adds its value and 2 bytes.
      {"primary key", 255 - 3},
      {"key length and longest secondary key together", MAX_FIRST_KEY_RECORD - 5},
      {"secondary keys", MAX_SECONDARY_KEYS},
      {"fields that can be secondary keys", MAX_KEYED_FIELD},
      {"key definitions", MAX_DEFINITION_LENGTH},
      {"fields in a record", MAX_FIELDS},
      {"record", MAX_PACKED_LENGTH},
      {"smallest group", MIN_GROUP_SIZE},
      {"largest group", MAX_GROUP_SIZE},
      {"groups in a dataset", MAX_GROUPS - 1},
      {"notes", NOTES_CAPACITY},
      {"dictionary entry", MAX_PACKED_LENGTH},
      {"key locks a handle holds", HELD_KEY_SLOTS},
      {"datasets open in a process", OPEN_DATASET_CAPACITY},
  };
  std::map<std::string, std::string> rows;
  for (const std::string &line : Lines(Readme())) {
    if (line.rfind("| ", 0) != 0) continue;
    size_t end = line.find(" | ", 2);
    if (end != std::string::npos) rows[line.substr(2, end - 2)] = line.substr(end + 3);
  }
  for (const auto &limit : limits) {
    ASSERT_TRUE(rows.count(limit.row)) << "no row '" << limit.row << "' in the README";
    EXPECT_EQ(rows[limit.row].rfind(Grouped(limit.value), 0), 0u)
        << limit.row << ": " << rows[limit.row] << " (the library's limit is "
        << Grouped(limit.value) << ")";
  }
}

}  // namespace
