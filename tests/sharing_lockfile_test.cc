// The lock file deleted or replaced while a dataset is open (by a user or a
// cleaning job): the processes that have it open refuse changes instead of
// writing without exclusion, and no open makes a new lock file while
// another process still has the dataset open.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sharing_fixture.h"

namespace {

using sharetest::Agent;
using sharetest::SharedSet;

struct Case {
  const char *what;
  bool replace;  // a new, empty lock file put in the old one's place
};

TEST(SharingLockFile, ALockFileGoneUnderAnOpenDatasetStopsEveryChange) {
  for (const Case &c : {Case{"deleted", false}, Case{"replaced", true}}) {
    SCOPED_TRACE(c.what);
    SharedSet ds;
    ASSERT_EQ(KOR_OK, ds.Create());
    const std::string lock = ds.name + ".krl";
    Agent holder = sharetest::StartAgent(
        ds.dir, ds.name,
        {"open 3", "put before 10 1", "touch " + ds.dir.File("opened"), "wait " + ds.dir.File("go"),
         "put after 10 2", "delete before", "get before", "close"});
    ASSERT_TRUE(sharetest::WaitForFile(ds.dir.File("opened")));
    ASSERT_EQ(0, std::remove(lock.c_str()));
    if (c.replace) kortest::WriteFileBytes(lock, "");

    // A second open while the first holds the dataset: refused when it
    // would have to make the lock file, and then makes none.
    std::vector<std::string> second = sharetest::RunAgent(ds.dir, ds.name, {"open 3", "put other 10 3"});
    if (c.replace) {
      ASSERT_EQ("open 0", second[0]);
      EXPECT_EQ("put other 0", second[1]) << "the new lock file is the one the name points to";
    } else {
      EXPECT_EQ("open " + std::to_string(KOR_ACCESS_DENIED), second[0]);
      EXPECT_FALSE(kortest::FileExists(lock));
    }

    // The holder's lock file is no longer the dataset's: its changes are
    // refused, its reads go on.
    kortest::WriteFileBytes(ds.dir.File("go"), "");
    EXPECT_EQ(0, sharetest::WaitAgent(&holder));
    std::vector<std::string> lines = sharetest::Lines(holder);
    ASSERT_EQ(8u, lines.size());
    EXPECT_EQ("put before 0", lines[1]);
    EXPECT_EQ("put after " + std::to_string(KOR_ACCESS_DENIED), lines[4]);
    EXPECT_EQ("delete before " + std::to_string(KOR_ACCESS_DENIED), lines[5]);
    EXPECT_EQ(0u, lines[6].rfind("get before 0 ", 0)) << lines[6];

    // Once nobody has it open, an open makes the lock file again and
    // changes go on.
    std::vector<std::string> later = sharetest::RunAgent(ds.dir, ds.name, {"open 3", "put after 10 2", "close"});
    EXPECT_EQ("open 0", later[0]);
    EXPECT_EQ("put after 0", later[1]);
    EXPECT_TRUE(kortest::FileExists(lock));
    std::map<std::string, std::string> records;
    EXPECT_EQ("", sharetest::CheckClosedDataset(ds.name, &records));
    EXPECT_EQ(c.replace ? 3u : 2u, records.size());
  }
}

}  // namespace
