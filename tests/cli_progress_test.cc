// Long commands draw a progress bar when their error stream is a terminal,
// and add nothing when it is not.
#include <pty.h>

#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

using clitest::Result;
using clitest::Said;
using clitest::Tool;
using kortest::TempDir;
using kortest::WriteFileBytes;

// Runs the tool with a terminal as its standard streams; returns what the
// terminal showed.
Result OnTerminal(const std::string &folder, const std::vector<std::string> &args) {
  // The child gets the terminal as its standard input, output and error together, so the bar and
  // the ordinary output come back mixed in r.out and r.err stays empty.
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    // The child must leave through _exit or execv and never return into the test runner. 126 marks
    // a folder that could not be entered, 127 a tool that could not be started.
    if (chdir(folder.c_str()) != 0) _exit(126);
    std::vector<std::string> argv{clitest::ToolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The pointers lead into the strings of argv, so argv must not grow once this list is begun.
    // execv needs the closing null pointer.
    std::vector<char *> raw;
    for (auto &a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  // Everything is read before the wait: a tool that fills the terminal's buffer would otherwise
  // block while the test waits for it to end. On Linux the read fails, rather than returning 0,
  // once the child's side is closed, so either result ends the loop.
  Result r;
  char buf[4096];
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  // A tool killed by a signal gives 128 plus the signal's number, as in a shell: signal 11 gives
  // 139, which no check for 0 can mistake for success.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Each test starts with its own folder, holding 200 records in in.jsonl and a dataset D that is
// still empty.
class CliProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string lines;
    // Keys run from K1000 to K1199, so all have the same length and none repeats. The first
    // record's fields are "v0" and 0.
    for (int i = 0; i < 200; ++i)
      lines += "{\"type\":\"record\",\"key\":\"K" + std::to_string(1000 + i) +
               "\",\"fields\":[\"v" + std::to_string(i) + "\"," + std::to_string(i) + "]}\n";
    WriteFileBytes(dir.File("in.jsonl"), lines);
    // BarsEndAtTheirExactTotals divides the size of D.krd by this group size; change both
    // together.
    Result r = Tool(dir.path(), {"create", "D", "--defs", "X8$,&", "--group-size", "1024"});
    ASSERT_EQ(r.status, 0) << Said(r);
  }
  TempDir dir;
};

// The cases share one dataset and run in order: the load must come first to give the others
// something to count. verify is listed twice because it draws two kinds of bar, and each case
// looks for one.
TEST_F(CliProgressTest, BarOnATerminal) {
  struct Case {
    std::vector<std::string> args;
    const char *bar;
  } cases[] = {
      {{"load", "D", "in.jsonl"}, "loading ["}, {{"dump", "D", "-o", "out.jsonl"}, "dumping ["},
      {{"verify", "D"}, "validating ["},        {{"verify", "D"}, "walking key 0 ["},
      {{"rebuild", "D"}, "rebuilding ["},
  };
  for (const Case &c : cases) {
    Result r = OnTerminal(dir.path(), c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << "\n" << Said(r);
    // Each draw begins with a carriage return, which puts it over the one before. Looking for it
    // together with the label proves a redrawn line, not just a word in the output.
    EXPECT_NE(r.out.find(std::string("\r") + c.bar), std::string::npos) << c.args[0] << "\n"
                                                                        << r.out;
    EXPECT_NE(r.out.find("%"), std::string::npos) << r.out;
    // ESC [K erases from the cursor to the end of the line, so after the carriage return it wipes
    // the whole bar.
    EXPECT_NE(r.out.find("\r\033[K"), std::string::npos) << "the bar is cleared\n" << r.out;
  }
}

std::string Grouped(size_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three. 1234567 gets one
    // before the 2 (six left) and one before the 5 (three left), giving 1,234,567; i > 0 keeps
    // 123456 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Each bar ends at its exact total, in the units it counts.
TEST_F(CliProgressTest, BarsEndAtTheirExactTotals) {
  std::string bytes = Grouped(kortest::ReadFileBytes(dir.File("in.jsonl")).size());
  Result r = OnTerminal(dir.path(), {"load", "D", "in.jsonl"});
  EXPECT_NE(
      r.out.find("\rloading [" + std::string(30, '#') + "] 100% " + bytes + "/" + bytes + " bytes"),
      std::string::npos)
      << r.out;
  // Measured after the load, which fills the dataset, and before the commands that must report
  // this number. The division turns bytes into groups of 1024.
  std::string slots = Grouped(kortest::ReadFileBytes(dir.File("D.krd")).size() / 1024);
  // With a total of 0 the expected "0/0 slots" would prove nothing.
  ASSERT_NE(slots, "0");
  struct Case {
    std::vector<std::string> args;
    std::string last;
  } cases[] = {
      {{"dump", "D", "-o", "out.jsonl"},
       "dumping [" + std::string(30, '#') + "] 100% 200/200 records"},
      {{"verify", "D"},
       "validating [" + std::string(30, '#') + "] 100% " + slots + "/" + slots + " slots"},
      {{"verify", "D"}, "walking key 0 [" + std::string(30, '#') + "] 100% 200/200 entries"},
      {{"verify", "D"}, "walking key 1 [" + std::string(30, '#') + "] 100% 200/200 entries"},
      {{"rebuild", "D"},
       "rebuilding [" + std::string(30, '#') + "] 100% " + slots + "/" + slots + " slots"},
  };
  for (const Case &c : cases) {
    r = OnTerminal(dir.path(), c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << "\n" << Said(r);
    EXPECT_NE(r.out.find("\r" + c.last), std::string::npos) << c.args[0] << "\n" << r.out;
  }
}

// A long run shows its rate, and the time left while it runs.
TEST_F(CliProgressTest, RateAndTimeLeft) {
  // The 200 records of the fixture may load too fast for a rate or a time left to be drawn, so
  // this test writes 30,000, with keys L100000 to L129999.
  std::string lines;
  for (int i = 0; i < 30000; ++i)
    lines += "{\"type\":\"record\",\"key\":\"L" + std::to_string(100000 + i) +
             "\",\"fields\":[\"v" + std::to_string(i % 97) + "\"," + std::to_string(i) + "]}\n";
  WriteFileBytes(dir.File("long.jsonl"), lines);
  Result r = OnTerminal(dir.path(), {"load", "D", "long.jsonl"});
  EXPECT_EQ(r.status, 0) << Said(r);
  std::string grouped = Grouped(lines.size());
  // The search runs from the end to find the last full bar, and the comma after "bytes" makes it
  // one that goes on to tell more.
  size_t last = r.out.rfind("\rloading [" + std::string(30, '#') + "] 100% " + grouped + "/" +
                            grouped + " bytes, ");
  ASSERT_NE(last, std::string::npos) << r.out.substr(0, 2000);
  EXPECT_NE(r.out.find("/s", last), std::string::npos);
  // Some draw before the end tells the time left.
  size_t left = r.out.find(" left");
  // A missing " left" fails here too, since npos is larger than any position.
  EXPECT_LT(left, last) << r.out.substr(0, 2000);
  // Only the text before the final bar is searched, for a time right after a rate: "/s, 0:03 left"
  // would match.
  EXPECT_NE(r.out.substr(0, last).find("/s, 0:0"), std::string::npos) << r.out.substr(0, 2000);
}

TEST_F(CliProgressTest, NothingExtraWithoutATerminal) {
  Result r = Tool(dir.path(), {"load", "D", "in.jsonl"});
  EXPECT_EQ(r.status, 0) << Said(r);
  // The whole error stream is compared, so a single stray carriage return or bar would fail.
  EXPECT_EQ(r.err, "loaded 200 records, 0 notes, 0 dictionary entries\n");
  r = Tool(dir.path(), {"dump", "D", "-o", "out.jsonl"});
  EXPECT_EQ(r.status, 0) << Said(r);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  // These two may print a report, so their output is only checked for carriage returns.
  for (const char *command : {"verify", "rebuild"}) {
    r = Tool(dir.path(), {command, "D"});
    EXPECT_EQ(r.status, 0) << Said(r);
    EXPECT_EQ(r.err, "") << command;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << command;
  }
}

}  // namespace
