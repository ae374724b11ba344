// The tool's version: --version and -V, and the version in info --json.
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

using clitest::Result;
using clitest::Said;
using clitest::Tool;
using kortest::TempDir;

TEST(CliVersion, BothFlagsPrintTheToolsAndTheLibrarysVersion) {
  TempDir dir;
  const std::string expected =
      std::string("korbase ") + KORBASE_VERSION_STRING + "\nlibrary " + KorVersion() + "\n";
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--version"}, {"-V"}, {"-V", "info", "X"}}) {
    Result r = Tool(dir.path(), args);
    EXPECT_EQ(r.status, 0) << args[0] << "\n" << Said(r);
    EXPECT_EQ(r.out, expected) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
  // The help names the flag, and a version flag given to a subcommand is
  // bad usage like any other unknown option.
  Result help = Tool(dir.path(), {"--help"});
  EXPECT_NE(help.out.find("-V,--version"), std::string::npos) << help.out;
  Result wrong = Tool(dir.path(), {"info", "X", "--version"});
  EXPECT_EQ(wrong.status, 2) << Said(wrong);
}

TEST(CliVersion, InfoJsonNamesTheLibraryVersion) {
  TempDir dir;
  Result r = Tool(dir.path(), {"create", "D", "--defs", "$", "--key-length", "8"});
  ASSERT_EQ(r.status, 0) << Said(r);
  r = Tool(dir.path(), {"info", "D", "--json"});
  ASSERT_EQ(r.status, 0) << Said(r);
  EXPECT_NE(r.out.find(std::string("\"korbaseVersion\": \"") + KORBASE_VERSION_STRING + "\""),
            std::string::npos)
      << r.out;
}

}  // namespace
