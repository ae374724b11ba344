// The lock trace sink: appended text, kept to its last 16384 characters,
// and dropped when no sink is there.
#include <string>

#include <gtest/gtest.h>

#include "files/trace.h"
#include "lock_fixture.h"

namespace {

using kortest::TempDir;

class TraceSink : public ::testing::Test {
 protected:
  void SetUp() override { path_ = kortest::UseTraceFile(dir_); }
  // The variable belongs to the whole process, so it is cleared here to keep later tests from
  // tracing into this test's folder.
  void TearDown() override { unsetenv("KORBASE_TRACE"); }
  std::string Text() const { return kortest::ReadFileBytes(path_); }
  TempDir dir_;
  std::string path_;
};

TEST_F(TraceSink, TextsAreAppended) {
  kor::WriteTrace("first\r\n");
  // An empty text between the two must add nothing, not even a separator.
  kor::WriteTrace("");
  kor::WriteTrace("second");
  EXPECT_EQ(Text(), "first\r\nsecond");
}

TEST_F(TraceSink, OnlyTheLastCharactersAreKept) {
  struct Case {
    size_t before;
    size_t added;
  };
  // The cap is 16384, so 16380 + 10 = 16390 loses its first 6 characters, and 0 + 20000 loses the
  // first 3616 of the added text itself.
  const Case cases[] = {
      {16380, 10},     // crosses the cap
      {16374, 10},     // exactly at the cap: nothing is cut
      {0, 20000},      // one text longer than the cap
      {16384, 1},
  };
  for (const Case &c : cases) {
    std::string before;
    // Letters before and digits after, both cycling, make a cut that is off by one or taken from
    // the wrong end change the text.
    for (size_t i = 0; i < c.before; ++i) before.push_back(static_cast<char>('a' + i % 26));
    std::string added;
    for (size_t i = 0; i < c.added; ++i) added.push_back(static_cast<char>('0' + i % 10));
    // Overwriting the sink gives each case its own starting length.
    kortest::WriteFileBytes(path_, before);
    kor::WriteTrace(added.c_str());
    std::string combined = before + added;
    std::string expected =
        combined.size() > kor::TRACE_TEXT_CAP ? combined.substr(combined.size() - kor::TRACE_TEXT_CAP)
                                              : combined;
    EXPECT_EQ(Text(), expected) << c.before << " + " << c.added;
  }
}

TEST_F(TraceSink, NoSinkDropsTheText) {
  std::string missing = dir_.File("absent.txt");
  setenv("KORBASE_TRACE", missing.c_str(), 1);
  kor::WriteTrace("lost");
  EXPECT_FALSE(kortest::FileExists(missing)) << "the trace never makes its sink";
  unsetenv("KORBASE_TRACE");
  kor::WriteTrace("lost too");
  kor::WriteTrace(nullptr);
  // path_ still names the sink from SetUp, which none of the three calls may reach.
  EXPECT_EQ(Text(), "");
}

}  // namespace
