// Faults in the group layer that the failure sweeps found, each shown on its
// own small case. They are DISABLED_ until the group layer is mended (the
// faults and the proposed mends are in each comment).
#include <gtest/gtest.h>

#include <filesystem>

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

// DeleteRecord (src/index/remove.cc): while it removes the pieces of a
// record that runs into the next group, CurrentEntry reads that group; when
// the read fails, CurrentEntry returns none and the loop ends as though the
// record had ended, and DeleteRecord returns 0. KorDelete then reports
// success while the record's later pieces stay in the index, a chain without
// its first piece that breaks the walk. Mend: when CurrentEntry returns none
// with lastStatus set, DeleteRecord returns lastStatus.
TEST(RoutedGroupLayer, DISABLED_DeleteOfALongRecordNeverReportsAPartialDeletionAsDone) {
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

// SplitGroup (src/index/insert.cc), split in the second half: the header
// and the table naming the new group are written, then WriteGroup of the
// shortened old group fails and SplitGroup returns. The new group stays in
// the table, empty, and searches that reach its empty first key go wrong
// (KorFix can put it right, but nothing tells the caller to run it). Mend:
// on that failure, put the moved tail back into the buffered group, take the
// new entry out of the table and the counters back, and mark the header
// dirty, as the path for a failed table write does.
TEST(RoutedGroupLayer, DISABLED_SplitThatCannotWriteTheOldGroupLeavesNoEmptyGroup) {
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

// ReopenFiles (src/index/insert.cc), after the files grew: a first-key file
// that cannot be opened again leaves firstKeyFile 0 while firstKeyPath stays
// set, and WriteFirstKeyRecord then skips every record as though the dataset
// had no first-key file, until a later EnsureDatasetReady opens it again;
// the records skipped meanwhile stay stale in the file and misguide later
// searches. Mend: WriteFirstKeyRecord returns KOR_DISK_ERROR (keeping
// firstKeyChanged) when firstKeyPath is set but the file is not open, or
// ReopenFiles' failure is returned by SplitGroup.
TEST(RoutedGroupLayer, DISABLED_GrowthWhoseFirstKeyFileCannotBeReopenedLeavesNoStaleRecord) {
  TempDir dir;
  const std::string templ = dir.File("t");
  MakeTemplate(templ, 1, [](KorHandle h) {
    for (int i = 0; i < 8; ++i) ASSERT_EQ(KOR_OK, PutPacked(h, Key(i), Packed({Filler(100, i)})));
  });
  EveryFailure(
      templ, FaultKind::kOpen, kor::plat::kErrTooManyOpenFiles,
      [](KorHandle h) {
        int16_t code = PutPacked(h, Key(8), Packed({Filler(100, 8)}));
        if (code == KOR_OK) code = PutPacked(h, "a01", Packed({Filler(100, 20)}));
        return code;
      },
      [](const std::string &name, int16_t) { EXPECT_EQ(CheckLayout(name).damage, ""); });
}

}  // namespace
}  // namespace reltest
