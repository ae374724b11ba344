// trace makes the trace file exist, shows the lock trace that other
// programs write to it while they run, and removes the file it made when it
// is stopped.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

using clitest::Child;
using clitest::Result;
using clitest::Said;
using clitest::Tool;
using kortest::TempDir;
using kortest::WriteFileBytes;

// Reads from fd into text until it holds what, or a generous deadline (a
// guard against a hang, not a measure of speed) passes.
bool ReadUntil(int fd, std::string &text, const std::string &what) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (text.find(what) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    text.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// The trace file's text as trace shows it: line feeds for the file's
// carriage return and line feed pairs.
std::string WithLineFeeds(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

bool IsHeading(const std::string &line) {
  return line.rfind("--- ", 0) == 0 && line.size() > 8 &&
         line.compare(line.size() - 4, 4, " ---") == 0;
}

// What trace showed without the heading it puts before each block.
std::string Blocks(const std::string &shown) {
  std::string out;
  for (const std::string &line : clitest::Lines(shown))
    if (!IsHeading(line)) out += line + "\n";
  return out;
}

// Reads until the blocks shown are at least as long as expected; true when
// they are the same.
bool ReadAsMuchAs(int fd, std::string &text, const std::string &expected) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Blocks(text).size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return Blocks(text) == expected;
}

// Waits until process pid runs the program it was started with, with the
// library loaded and the given trace file in its environment: until then
// trace, which looks for such programs, cannot tell it is one.
bool WaitUntilRunning(pid_t pid, const std::string &sink) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const std::string proc = "/proc/" + std::to_string(pid);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string environ = kortest::ReadFileBytes(proc + "/environ");
    std::string maps = kortest::ReadFileBytes(proc + "/maps");
    if (environ.find("KORBASE_TRACE=" + sink + '\0') != std::string::npos &&
        maps.find("libkorbase") != std::string::npos)
      return true;
    usleep(2000);
  }
  return false;
}

TEST(CliTraceTest, ShowsTheLockTraceOfOtherPrograms) {
  TempDir dir;
  WriteFileBytes(dir.File("korbase.ini"), "[Options]\nTraceLocks=2\n");
  Result r = Tool(dir.path(), {"create", "D", "--defs", "$"});
  ASSERT_EQ(r.status, 0) << Said(r);
  const std::string sink = dir.File("locks.trace");
  Child trace = clitest::Start({clitest::ToolPath(), "trace", "--file", "locks.trace"}, dir.path(),
                               {{"KORBASE_TRACE", ""}, {"KORBASE_INI", dir.File("korbase.ini")}});
  close(trace.in);
  trace.in = -1;
  std::string out, err;
  ASSERT_TRUE(ReadUntil(trace.err, err, "following")) << err;
  EXPECT_NE(err.find("export KORBASE_TRACE=" + sink), std::string::npos) << err;
  EXPECT_EQ(err.find("tracing is off"), std::string::npos) << err;
  ASSERT_TRUE(kortest::FileExists(sink));

  // Another program using the library, in shared update mode, takes the map
  // lock and traces it.
  r = Tool(dir.path(), {"put", "D", "K1", "value"}, "",
           {{"KORBASE_TRACE", sink}, {"KORBASE_INI", dir.File("korbase.ini")}});
  ASSERT_EQ(r.status, 0) << Said(r);
  ASSERT_TRUE(ReadUntil(trace.out, out, "[--    'CLEAR' Map Lock--]")) << out;
  EXPECT_NE(out.find("[--Enter 'SET' Map Lock--]"), std::string::npos) << out;
  EXPECT_NE(out.find("[--Exit   'Set' Map Lock--]"), std::string::npos) << out;

  // A second program's trace follows the first one's: what trace shows is
  // the file's text, each part once.
  r = Tool(dir.path(), {"put", "D", "K2", "value"}, "",
           {{"KORBASE_TRACE", sink}, {"KORBASE_INI", dir.File("korbase.ini")}});
  ASSERT_EQ(r.status, 0) << Said(r);
  std::string file = kortest::ReadFileBytes(sink);
  ASSERT_LT(file.size(), 16384u) << "the file is still below the size at which the library cuts it";
  EXPECT_TRUE(ReadAsMuchAs(trace.out, out, WithLineFeeds(file))) << out << "\n--- file:\n" << file;
  EXPECT_EQ(out.find('\r'), std::string::npos) << "line ends are line feeds";
  EXPECT_TRUE(IsHeading(clitest::Lines(out)[0])) << out;
  size_t firstPut = out.find("[--    'CLEAR' Map Lock--]");
  EXPECT_NE(out.find("[--Enter 'SET' Map Lock--]", firstPut), std::string::npos) << out;

  kill(trace.pid, SIGINT);
  Result stopped = clitest::Finish(trace);
  EXPECT_EQ(stopped.status, 0) << Said(stopped);
  EXPECT_FALSE(kortest::FileExists(sink)) << "the file trace made is gone";
}

TEST(CliTraceTest, FollowsWhenTheLibraryCutsTheFileToItsLastCharacters) {
  TempDir dir;
  WriteFileBytes(dir.File("korbase.ini"), "[Options]\nTraceLocks=2\n");
  ASSERT_EQ(Tool(dir.path(), {"create", "D", "--defs", "$"}).status, 0);
  // Nearly full: the next lines push the oldest characters out.
  const std::string sink = dir.File("full.trace");
  WriteFileBytes(sink, std::string(16300, '='));
  Child trace = clitest::Start({clitest::ToolPath(), "trace"}, dir.path(),
                               {{"KORBASE_TRACE", sink}, {"KORBASE_INI", dir.File("korbase.ini")}});
  close(trace.in);
  trace.in = -1;
  std::string out, err;
  ASSERT_TRUE(ReadUntil(trace.err, err, "following")) << err;
  Result r = Tool(dir.path(), {"put", "D", "K1", "value"}, "",
                  {{"KORBASE_TRACE", sink}, {"KORBASE_INI", dir.File("korbase.ini")}});
  ASSERT_EQ(r.status, 0) << Said(r);
  std::string file = kortest::ReadFileBytes(sink);
  ASSERT_EQ(file.size(), 16384u);
  // What the put added begins with its own settings lines (trace itself
  // wrote its settings before it started following, and does not repeat them).
  size_t putStart = file.rfind("\r\nTree Depth");
  ASSERT_NE(putStart, std::string::npos) << file.substr(file.find_first_not_of('='));
  EXPECT_TRUE(ReadAsMuchAs(trace.out, out, WithLineFeeds(file.substr(putStart)))) << out;
  kill(trace.pid, SIGTERM);
  EXPECT_EQ(clitest::Finish(trace).status, 0);
  EXPECT_TRUE(kortest::FileExists(sink));
}

TEST(CliTraceTest, SaysWhenTracingIsOff) {
  TempDir dir;
  WriteFileBytes(dir.File("korbase.ini"), "[Options]\nLockRetries=10\n");
  WriteFileBytes(dir.File("kept.trace"), "earlier text\n");
  Result r =
      Tool(dir.path(), {"trace", "--stop-after", "0.2"}, "",
           {{"KORBASE_TRACE", dir.File("kept.trace")}, {"KORBASE_INI", dir.File("korbase.ini")}});
  EXPECT_EQ(r.status, 0) << Said(r);
  EXPECT_NE(r.err.find("lock tracing is off for programs that read " + dir.File("korbase.ini") +
                       ": set TraceLocks"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("export"), std::string::npos) << "the environment names it already\n"
                                                     << r.err;
  EXPECT_EQ(r.out, "") << "text that was there before is not shown again";
  EXPECT_TRUE(kortest::FileExists(dir.File("kept.trace"))) << "a file trace did not make is kept";
}

// Each block shows the process that wrote it and when; a program that reads
// another configuration file is told apart from this environment's; and a
// file the library cut to its last characters does not begin the display
// with half a line.
TEST(CliTraceTest, BlocksNameTheirProcessAndTime) {
  TempDir dir;
  WriteFileBytes(dir.File("on.ini"), "[Options]\nTraceLocks=2\n");
  WriteFileBytes(dir.File("off.ini"), "[Options]\nLockRetries=10\n");
  ASSERT_EQ(Tool(dir.path(), {"create", "D", "--defs", "$"}).status, 0);
  const std::string sink = dir.File("t.trace");
  WriteFileBytes(sink, "");
  // A writer that stays: a load reading its lines from a pipe.
  Child writer = clitest::Start({clitest::ToolPath(), "load", "D", "-"}, dir.path(),
                                {{"KORBASE_TRACE", sink}, {"KORBASE_INI", dir.File("on.ini")}});
  // The trace program must not inherit the writer's pipes, or the writer
  // would never see the end of its input.
  for (int fd : {writer.in, writer.out, writer.err}) fcntl(fd, F_SETFD, FD_CLOEXEC);
  ASSERT_TRUE(WaitUntilRunning(writer.pid, sink));
  Child trace = clitest::Start({clitest::ToolPath(), "trace"}, dir.path(),
                               {{"KORBASE_TRACE", sink}, {"KORBASE_INI", dir.File("off.ini")}});
  close(trace.in);
  trace.in = -1;
  std::string out, err;
  ASSERT_TRUE(ReadUntil(trace.err, err, "following")) << err;
  EXPECT_NE(err.find("lock tracing is off for programs that read " + dir.File("off.ini")),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("process " + std::to_string(writer.pid) + " reads " + dir.File("on.ini") +
                     ", where lock tracing is on"),
            std::string::npos)
      << err;
  std::string line = "{\"type\":\"record\",\"key\":\"K1\",\"fields\":[\"v\"]}\n";
  ASSERT_EQ(write(writer.in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(ReadUntil(trace.out, out, "[--    'CLEAR' Map Lock--]")) << out;
  std::vector<std::string> lines = clitest::Lines(out);
  ASSERT_FALSE(lines.empty());
  // "--- 12:04:05.123, pid 4242 ---"
  const std::string &heading = lines[0];
  EXPECT_TRUE(IsHeading(heading)) << out;
  EXPECT_EQ(
      heading.find("--- ") == 0 && heading[6] == ':' && heading[9] == ':' && heading[12] == '.',
      true)
      << heading;
  EXPECT_NE(heading.find(", pid " + std::to_string(writer.pid) + " ---"), std::string::npos)
      << heading;
  EXPECT_EQ(out.find('\r'), std::string::npos);
  close(writer.in);
  writer.in = -1;
  EXPECT_EQ(clitest::Finish(writer).status, 0);
  kill(trace.pid, SIGTERM);
  EXPECT_EQ(clitest::Finish(trace).status, 0);

  // The library cut the file to its last 16,384 characters: trace, started
  // on a file that changes wholly, begins at a whole line.
  const size_t xs = 16384 - 16;
  std::string cut = "f line\r\n" + std::string(xs, 'x') + "\r\nlast\r\n";
  ASSERT_EQ(cut.size(), 16384u);
  WriteFileBytes(sink, "old\r\n");
  trace = clitest::Start({clitest::ToolPath(), "trace", "--keep"}, dir.path(),
                         {{"KORBASE_TRACE", sink}, {"KORBASE_INI", dir.File("on.ini")}});
  close(trace.in);
  trace.in = -1;
  err.clear();
  out.clear();
  ASSERT_TRUE(ReadUntil(trace.err, err, "following")) << err;
  WriteFileBytes(sink, cut);
  ASSERT_TRUE(ReadUntil(trace.out, out, "last\n")) << out.substr(0, 300);
  EXPECT_EQ(out.find("f line"), std::string::npos) << out.substr(0, 300);
  EXPECT_EQ(Blocks(out), std::string(xs, 'x') + "\nlast\n");
  kill(trace.pid, SIGTERM);
  EXPECT_EQ(clitest::Finish(trace).status, 0);
}

}  // namespace
