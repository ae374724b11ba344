// Two processes on one dataset in shared update mode: each one's changes
// are seen by the other's next operation.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "records_fixture.h"

namespace {

using rectest::Dataset;
using rectest::Got;
using rectest::Packed;
using rectest::Walk;

// The body of a forked writer: a process of its own, which opens the
// dataset itself and uses nothing of the parent's (not even its objects'
// destructors: it leaves through _exit). Returns its exit status.
int Writer(const std::string &name, int w, int each) {
  KorStr n = KorStrAlloc(name.data(), static_cast<uint32_t>(name.size()));
  int16_t cache = 0, mode = MODE_SHARED_UPDATE;
  KorHandle handle = 0;
  int status = KorOpen(&n, &cache, &mode, &handle) == KOR_OK ? 0 : 10;
  KorStrFree(n);
  for (int i = 0; i < each && status == 0; ++i) {
    char key[16], value[16];
    std::snprintf(key, sizeof key, "w%d-%03d", w, i);
    std::snprintf(value, sizeof value, "v%03d", i % 7);
    std::string packed = Packed({value, key, std::string(150, 'p')});
    KorStr k = KorStrAlloc(key, static_cast<uint32_t>(std::strlen(key)));
    KorStr r = KorStrAlloc(packed.data(), static_cast<uint32_t>(packed.size()));
    int16_t options = PUT_PACKED;
    if (KorPut(&handle, &k, &r, &options) != KOR_OK) status = 11;
    KorStrFree(k);
    KorStrFree(r);
    if (i % 10 == 9) {  // and deletes a few of its own again
      std::snprintf(key, sizeof key, "w%d-%03d", w, i - 5);
      k = KorStrAlloc(key, static_cast<uint32_t>(std::strlen(key)));
      if (KorDelete(&handle, &k) != KOR_OK) status = 12;
      KorStrFree(k);
    }
  }
  if (KorClose(&handle) != KOR_OK && status == 0) status = 13;
  return status;
}

class SharedTest : public ::testing::Test {
 protected:
  void SetUp() override { ds.Make(rectest::THREE_STRINGS, 20, 1024, MODE_SHARED_UPDATE); }
  // Runs the peer program on the dataset; returns the line it printed.
  std::string Peer(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kortest::HelperPath("rec_peer"), ds.name};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(0, kortest::RunProgram(argv, &out)) << out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  Dataset ds;
};

TEST_F(SharedTest, ARecordPutByOneProcessIsFoundByTheOthersNextGet) {
  ASSERT_EQ(KOR_OK, ds.PutThree("a", "town", "x"));
  ASSERT_EQ(KOR_OK, ds.Get(0, GET_FIND | RETURN_KEYS, "a").code);  // a group buffered

  EXPECT_EQ("0", Peer({"put", "b", "Town", "y"}));
  Got got = ds.Get(0, GET_FIND | RETURN_PACKED, "b");
  ASSERT_EQ(KOR_OK, got.code);
  EXPECT_EQ(Packed({"Town", "y", "peer"}), got.record);
  EXPECT_EQ(2u, ds.header().userRecordCount);  // the refresh read the other's header
  EXPECT_EQ(Walk({{"town", "a"}, {"Town", "b"}}), ds.WalkForward(1));

  // And the other way round, after the other process deleted a record.
  EXPECT_EQ("0", Peer({"delete", "a"}));
  EXPECT_EQ(KOR_NOT_FOUND, ds.Get(0, GET_FIND | RETURN_PACKED, "a").code);
  ASSERT_EQ(KOR_OK, ds.PutThree("c", "city", "z"));
  EXPECT_EQ("0 c city", Peer({"get", "c"}));
  EXPECT_EQ("0 b Town", Peer({"get", "b"}));
  EXPECT_EQ("1  ", Peer({"get", "a"}));
}

TEST_F(SharedTest, AWalkSeesGroupsThatTheOtherProcessSplit) {
  ASSERT_EQ(KOR_OK, ds.PutThree("m", "", ""));
  ASSERT_EQ(KOR_OK, ds.Bof(0));
  ASSERT_EQ("m", ds.Get(0, GET_NEXT | RETURN_PACKED).primary);
  uint16_t groups = ds.header().groupCount;
  // 60 records of 200 bytes before and after "m": many splits elsewhere.
  EXPECT_EQ("0", Peer({"fill", "a", "60"}));
  EXPECT_EQ("0", Peer({"fill", "z", "60"}));
  std::vector<std::string> seen;
  Got got = ds.Get(0, GET_NEXT | RETURN_PACKED);
  while (got.code == KOR_OK) {
    seen.push_back(got.primary);
    got = ds.Get(0, GET_NEXT | RETURN_PACKED);
  }
  EXPECT_EQ(KOR_NOT_FOUND, got.code);
  ASSERT_EQ(60u, seen.size());
  EXPECT_EQ("z000", seen.front());
  EXPECT_EQ("z059", seen.back());
  EXPECT_GT(ds.header().groupCount, groups);
  EXPECT_EQ(121u, ds.WalkForward(0).size());
  EXPECT_EQ(120u, ds.WalkForward(2).size());  // "m" has no keyed values
}

TEST_F(SharedTest, WritersInSeveralProcessesLoseNothing) {
  const int kWriters = 3, kEach = 80;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(Writer(ds.name, w, kEach));
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
  }
  const size_t kLeft = kWriters * (kEach - kEach / 10);
  // Key walks make no refresh of their own: a record read brings the
  // header and group table up to date first.
  EXPECT_EQ(KOR_OK, ds.Get(0, GET_FIND | RETURN_PACKED, "w1-000").code);
  EXPECT_EQ(kLeft, ds.WalkForward(0).size());
  EXPECT_EQ(kLeft, ds.WalkForward(1).size());
  Walk second = ds.WalkForward(2);
  ASSERT_EQ(kLeft, second.size());
  for (const auto &[value, primary] : second) EXPECT_EQ(value, primary);
  EXPECT_EQ(kLeft, ds.header().userRecordCount);
  EXPECT_EQ(3 * kLeft, ds.header().recordCount);
}

}  // namespace
