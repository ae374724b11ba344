// Faults in the group layer that the failure sweeps found, each kept on its
// own small case: every call of one kind that a change makes is failed in
// turn, and the files must stay sound whatever the change reported.
#include <gtest/gtest.h>

#include <filesystem>

#include "dataset/dataset.h"
#include "reliability_scenarios.h"

namespace reltest {
namespace {

using kor::plat::FaultKind;

int16_t PutPacked(KorHandle h, const std::string &key, const std::string &body) {
  Str k(key), r(body);
  int16_t options = PUT_PACKED;
  return KorPut(&h, &k, &r, &options);
}

// A dataset in `templ` made by `fill` in mode 1.
void MakeTemplate(const std::string &templ, int16_t initialGroups,
                  const std::function<void(KorHandle)> &fill) {
  std::filesystem::create_directories(templ);
  Str n(templ + "/ds"), d("$");
  int16_t k = 12, g = 1024, i = initialGroups, o = 0;
  ASSERT_EQ(KOR_OK, KorCreate(&n, &k, &g, &i, &o, &d));
  KorHandle h = 0;
  ASSERT_EQ(KOR_OK, OpenDataset(templ + "/ds", MODE_EXCLUSIVE, &h));
  fill(h);
  ASSERT_EQ(KOR_OK, KorClose(&h));
}

// Runs `change` in mode 3 once for every call of `kind` it makes, that call
// failing with `error`, and checks the files after each run with `check`.
void EveryFailure(const std::string &templ, FaultKind kind, uint32_t error,
                  const std::function<int16_t(KorHandle)> &change,
                  const std::function<void(const std::string &, int16_t)> &check) {
  const std::string work = templ + ".work";
  CopyFolder(templ, work);
  KorHandle h = 0;
  ASSERT_EQ(KOR_OK, OpenDataset(work + "/ds", MODE_SHARED_UPDATE, &h));
  kor::plat::FaultWatch();
  ASSERT_EQ(KOR_OK, change(h));
  kor::plat::FaultDisarm();
  const uint32_t calls = kor::plat::FaultCount(kind);
  KorClose(&h);
  for (uint32_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE("call " + std::to_string(n));
    CopyFolder(templ, work);
    ASSERT_EQ(KOR_OK, OpenDataset(work + "/ds", MODE_SHARED_UPDATE, &h));
    kor::plat::FaultArm(kind, n, error);
    int16_t code = change(h);
    kor::plat::FaultDisarm();
    KorClose(&h);
    check(work + "/ds", code);
  }
}

// While the pieces of a record that runs into the next group are removed,
// the read of that group can fail. That is a deletion left half done, never
// a record that ended: reported as success, it left the later pieces in the
// index as a chain without its first piece, which broke the walk. The
// deletion now returns the read's failure.
TEST(RoutedGroupLayer, DeleteOfALongRecordNeverReportsAPartialDeletionAsDone) {
  TempDir dir;
  const std::string templ = dir.File("t");
  MakeTemplate(templ, 4, [](KorHandle h) {
    ASSERT_EQ(KOR_OK, PutPacked(h, "a", Packed({"short"})));
    ASSERT_EQ(KOR_OK, PutPacked(h, "long", Packed({Filler(1500, 1)})));
    ASSERT_EQ(KOR_OK, PutPacked(h, "z", Packed({"short"})));
  });
  EveryFailure(
      templ, FaultKind::kRead, kor::plat::kErrReadFault,
      [](KorHandle h) {
        Str k("long");
        return KorDelete(&h, &k);
      },
      [](const std::string &name, int16_t code) {
        if (code == KOR_OK) {
          EXPECT_EQ(CheckLayout(name).damage, "");
        }
      });
}

// A split writes the new group, then the header and table that name it, and
// then at once the shortened old group. When that last write fails, the old
// group keeps its entries: the tail, the table entry and the counters go
// back and the header is written again. Before, an empty new group stayed in
// the table (second half), or the moved entries stayed in both groups until
// the old one was written (first half), and searches went wrong.
TEST(RoutedGroupLayer, SplitThatCannotWriteTheOldGroupLeavesNoEmptyGroup) {
  TempDir dir;
  const std::string templ = dir.File("t");
  MakeTemplate(templ, 4, [](KorHandle h) {
    for (int i = 0; i < 8; ++i) ASSERT_EQ(KOR_OK, PutPacked(h, Key(i), Packed({Filler(100, i)})));
  });
  EveryFailure(
      templ, FaultKind::kWrite, kor::plat::kErrWriteFault,
      [](KorHandle h) {
        // The first put moves everything into a new group at the front;
        // the second splits that group at its end.
        int16_t code = PutPacked(h, "a01", Packed({Filler(100, 20)}));
        if (code == KOR_OK) code = PutPacked(h, Key(9), Packed({Filler(100, 9)}));
        return code;
      },
      [](const std::string &name, int16_t) { EXPECT_EQ(CheckLayout(name).damage, ""); });
}

// After the files grew, a first-key file that cannot be opened again leaves
// its handle empty while its path stays set. A first-key record written then
// must not be skipped as though the dataset had none: the record would stay
// stale once the file is open again and misguide later searches. The write
// reports KOR_DISK_ERROR and the record stays marked for the next write of
// its group.
TEST(RoutedGroupLayer, GrowthWhoseFirstKeyFileCannotBeReopenedLeavesNoStaleRecord) {
  TempDir dir;
  const std::string templ = dir.File("t");
  MakeTemplate(templ, 1, [](KorHandle h) {
    for (int i = 0; i < 8; ++i) ASSERT_EQ(KOR_OK, PutPacked(h, Key(i), Packed({Filler(100, i)})));
  });
  // On a local volume the files are not reopened after a growth; a network
  // volume (taken for one here) reopens them so that others see the length.
  for (bool network : {false, true}) {
    SCOPED_TRACE(network ? "network volume" : "local volume");
    EveryFailure(
        templ, FaultKind::kOpen, kor::plat::kErrTooManyOpenFiles,
        [network](KorHandle h) {
          if (network) kor::BlockOf(h)->localVolume = 2;
          int16_t code = PutPacked(h, Key(8), Packed({Filler(100, 8)}));
          if (code == KOR_OK) code = PutPacked(h, "a01", Packed({Filler(100, 20)}));
          return code;
        },
        [](const std::string &name, int16_t) { EXPECT_EQ(CheckLayout(name).damage, ""); });
  }
}

}  // namespace
}  // namespace reltest
