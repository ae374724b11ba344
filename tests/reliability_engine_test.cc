// Faults that the failure sweeps found in the record, notes and dictionary
// exports and in open, each shown on its own small case: a change under the
// map lock that did not reach the files is not reported as done; a change
// that failed before anything reached the files is taken back, not written;
// a writer does not open without a first-key file that is there; and a
// first-key file that no longer describes its first group is not used.
#include <gtest/gtest.h>

#include <filesystem>

#include "reliability_scenarios.h"

namespace reltest {
namespace {

using kor::plat::FaultKind;

std::string Base(const TempDir &dir) { return dir.File("ds"); }

int16_t Make(const std::string &name, int16_t initialGroups = 4, const char *defs = "$") {
  Str n(name), d(defs);
  int16_t k = 12, g = 1024, i = initialGroups, o = 0;
  return KorCreate(&n, &k, &g, &i, &o, &d);
}

int16_t PutPacked(KorHandle h, const std::string &key, const std::string &body) {
  Str k(key), r(body);
  int16_t options = PUT_PACKED;
  return KorPut(&h, &k, &r, &options);
}

int16_t Find(KorHandle h, const std::string &key, std::string *body) {
  Str value(key), found, primary, record;
  int16_t k = 0, options = GET_FIND | RETURN_PACKED;
  int16_t code = KorGet(&h, &k, &options, &value, &found, &primary, &record);
  if (body != nullptr) *body = record.bytes();
  return code;
}

// ---- A write-back that fails is the export's failure ---------------------------

struct Writer {
  const char *name;
  std::function<int16_t(KorHandle)> call;
};

// In mode 3 every change is written back before the map lock goes; when
// nothing can be written (the disk is full), the export must say so rather
// than report a change that no other process will ever see.
TEST(ForcedWriteBack, FailureReplacesSuccessInEveryWriter) {
  const std::vector<Writer> writers = {
      {"KorPut", [](KorHandle h) { return PutPacked(h, "new", Packed({"x"})); }},
      {"KorDelete",
       [](KorHandle h) {
         Str k("k01");
         return KorDelete(&h, &k);
       }},
      {"KorWriteNote",
       [](KorHandle h) {
         Str n("colour"), t("red");
         return KorWriteNote(&h, &n, &t);
       }},
      {"KorWriteDict",
       [](KorHandle h) {
         Str n("entry"), t("text");
         return KorWriteDict(&h, &n, &t);
       }},
      {"KorDeleteDict",
       [](KorHandle h) {
         Str n("old");
         return KorDeleteDict(&h, &n);
       }},
  };
  for (const Writer &w : writers) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    const std::string name = Base(dir);
    ASSERT_EQ(KOR_OK, Make(name));
    KorHandle h = 0;
    ASSERT_EQ(KOR_OK, OpenDataset(name, MODE_SHARED_UPDATE, &h));
    ASSERT_EQ(KOR_OK, PutPacked(h, "k01", Packed({"one"})));
    Str n("old"), t("entry");
    ASSERT_EQ(KOR_OK, KorWriteDict(&h, &n, &t));
    kor::plat::FaultArm(FaultKind::kWrite, 1, kor::plat::kErrDiskFull, true);
    int16_t code = w.call(h);
    kor::plat::FaultDisarm();
    EXPECT_NE(code, KOR_OK);
    KorClose(&h);
  }
}

// Without the map lock (mode 1) a change is buffered and reaches the files
// at the close. Whichever write fails, a put and a close that both report
// success leave the record in the files, and a put that failed before
// anything was written leaves no trace of it.
TEST(ForcedWriteBack, ExclusiveModeResultMatchesTheFiles) {
  for (uint32_t n = 1; n <= 4; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    TempDir dir;
    const std::string name = Base(dir);
    ASSERT_EQ(KOR_OK, Make(name));
    KorHandle h = 0;
    ASSERT_EQ(KOR_OK, OpenDataset(name, MODE_EXCLUSIVE, &h));
    kor::plat::FaultArm(FaultKind::kWrite, n, kor::plat::kErrWriteFault);
    const int16_t put = PutPacked(h, "k01", Packed({"one"}));
    const uint32_t writesInPut = kor::plat::FaultCount(FaultKind::kWrite);
    const int16_t closed = KorClose(&h);
    kor::plat::FaultDisarm();
    // A close that failed may have written the group's first-key record
    // but not the group: the open then works without the first-key file,
    // and KorFix rewrites it.
    ASSERT_EQ(KOR_OK, OpenDataset(name, MODE_READ, &h));
    const int16_t found = Find(h, "k01", nullptr);
    KorClose(&h);
    if (closed != KOR_OK) {
      Str again(name);
      int16_t fix = 0;
      ASSERT_EQ(KOR_OK, KorFix(&again, &fix));
    }
    if (put == KOR_OK && closed == KOR_OK) {
      EXPECT_EQ(found, KOR_OK);
    }
    if (put != KOR_OK && writesInPut == n) {
      EXPECT_EQ(found, KOR_NOT_FOUND);
    }
    EXPECT_EQ(CheckLayout(name).damage, "");
  }
}

// ---- A change that failed before it reached the files is taken back -------------

// Replacing a record deletes the old one in the buffer, then stores the new
// one; when the store cannot get memory for the split it needs, nothing has
// reached the files yet, and the old record must survive (before, the
// write-back wrote the buffer without it).
TEST(ChangeGuard, ReplacementThatCannotSplitKeepsTheOldRecord) {
  TempDir dir;
  const std::string templ = dir.File("template"), work = dir.File("work");
  std::filesystem::create_directories(templ);
  ASSERT_EQ(KOR_OK, Make(templ + "/ds"));
  {
    KorHandle h = 0;
    ASSERT_EQ(KOR_OK, OpenDataset(templ + "/ds", MODE_EXCLUSIVE, &h));
    for (int i = 0; i < 8; ++i) ASSERT_EQ(KOR_OK, PutPacked(h, Key(i), Packed({Filler(100, i)})));
    ASSERT_EQ(KOR_OK, KorClose(&h));
  }
  const std::string old = Packed({Filler(100, 3)}), replacement = Packed({Filler(300, 9)});
  for (int16_t mode : {MODE_SHARED_UPDATE, MODE_EXCLUSIVE}) {
    // Count the allocations of the replacement, then fail each in turn.
    CopyFolder(templ, work);
    KorHandle h = 0;
    ASSERT_EQ(KOR_OK, OpenDataset(work + "/ds", mode, &h));
    kor::plat::FaultWatch();
    ASSERT_EQ(KOR_OK, PutPacked(h, "k03", replacement));
    kor::plat::FaultDisarm();
    const uint32_t allocations = kor::plat::FaultCount(FaultKind::kAlloc);
    KorClose(&h);
    ASSERT_GT(allocations, 0u);
    for (uint32_t n = 1; n <= allocations; ++n) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", allocation " + std::to_string(n));
      CopyFolder(templ, work);
      ASSERT_EQ(KOR_OK, OpenDataset(work + "/ds", mode, &h));
      kor::plat::FaultArm(FaultKind::kAlloc, n, kor::plat::kErrNotEnoughMemory);
      int16_t code = PutPacked(h, "k03", replacement);
      kor::plat::FaultDisarm();
      EXPECT_EQ(KOR_OK, KorClose(&h));
      ASSERT_EQ(KOR_OK, OpenDataset(work + "/ds", MODE_READ, &h));
      std::string body;
      ASSERT_EQ(KOR_OK, Find(h, "k03", &body)) << "put gave " << code;
      EXPECT_EQ(body, code == KOR_OK ? replacement : old);
      KorClose(&h);
      EXPECT_EQ(CheckLayout(work + "/ds").damage, "");
    }
  }
}

// ---- The first-key file and writers -------------------------------------------

// A writer that went on without its first-key file would leave the file
// stale for every later open. Whichever open, seek or read of the files
// fails, a writer either does not open or has the file open: a first-key
// record that cannot be read says nothing about the file, unlike one that
// reads back wrong.
TEST(FirstKeyFile, WriterNeverOpensWithoutIt) {
  TempDir dir;
  const std::string name = Base(dir);
  ASSERT_EQ(KOR_OK, Make(name));
  KorHandle h = 0;
  ASSERT_EQ(KOR_OK, OpenDataset(name, MODE_EXCLUSIVE, &h));
  for (int i = 0; i < 24; ++i) ASSERT_EQ(KOR_OK, PutPacked(h, Key(i), Packed({Filler(100, i)})));
  ASSERT_EQ(KOR_OK, KorClose(&h));
  struct Failure {
    FaultKind kind;
    uint32_t error;
  };
  for (const Failure failure : {Failure{FaultKind::kOpen, kor::plat::kErrTooManyOpenFiles},
                                Failure{FaultKind::kSeek, kor::plat::kErrInvalidHandle},
                                Failure{FaultKind::kRead, kor::plat::kErrReadFault}}) {
    kor::plat::FaultWatch();
    ASSERT_EQ(KOR_OK, OpenDataset(name, MODE_SHARED_UPDATE, &h));
    kor::plat::FaultDisarm();
    const uint32_t calls = kor::plat::FaultCount(failure.kind);
    KorClose(&h);
    bool refused = false;
    for (int16_t mode : {MODE_EXCLUSIVE, MODE_SHARED_UPDATE}) {
      for (uint32_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(failure.kind)) + ", mode " +
                     std::to_string(mode) + ", call " + std::to_string(n));
        kor::plat::FaultArm(failure.kind, n, failure.error);
        int16_t code = OpenDataset(name, mode, &h);
        kor::plat::FaultDisarm();
        if (code != KOR_OK) {
          refused = true;
          continue;
        }
        EXPECT_GT(kor::BlockOf(h)->firstKeyFile, 0);
        KorClose(&h);
      }
    }
    EXPECT_TRUE(refused);
    // A reader may go without it: it never writes.
    for (uint32_t n = 1; n <= calls; ++n) {
      kor::plat::FaultArm(failure.kind, n, failure.error);
      int16_t code = OpenDataset(name, MODE_READ, &h);
      kor::plat::FaultDisarm();
      if (code == KOR_OK) {
        for (int i = 0; i < 24; ++i) EXPECT_EQ(KOR_OK, Find(h, Key(i), nullptr)) << Key(i);
        KorClose(&h);
      }
    }
  }
  EXPECT_EQ(CheckLayout(name).damage, "");
}

// A first-key file left behind by a writer that could not keep it up no
// longer describes the groups; its first record no longer matching group 1
// shows it, and the open then works without the file, so that records its
// stale records would hide are still found.
TEST(FirstKeyFile, StaleFileIsNotUsed) {
  TempDir dir;
  const std::string name = Base(dir);
  ASSERT_EQ(KOR_OK, Make(name, 1));
  KorHandle h = 0;
  ASSERT_EQ(KOR_OK, OpenDataset(name, MODE_EXCLUSIVE, &h));
  for (int i = 0; i < 24; ++i) ASSERT_EQ(KOR_OK, PutPacked(h, Key(i), Packed({Filler(100, i)})));
  ASSERT_EQ(KOR_OK, KorClose(&h));
  ASSERT_EQ(CheckLayout(name).damage, "");

  // Records of slots 1 and 2 that sort above what their groups begin with:
  // a search guided by them looks for the low keys of group 2 in group 1.
  std::string firstKeys = kortest::ReadFileBytes(name + ".krf");
  kor::MapHeader h0;
  std::string map = kortest::ReadFileBytes(name + ".krm");
  std::memcpy(&h0, map.data(), sizeof h0);
  const size_t record = h0.firstKeyRecordSize;
  ASSERT_GE(h0.groupCount, 3);
  for (size_t slot : {0u, 1u}) {
    std::string stale = std::string("\xff\xff\xfe") + (slot == 0 ? "k05" : "k20");
    stale.resize(record, '\0');
    firstKeys.replace(slot * record, record, stale);
  }
  kortest::WriteFileBytes(name + ".krf", firstKeys);

  for (int16_t mode : {MODE_READ, MODE_EXCLUSIVE}) {
    ASSERT_EQ(KOR_OK, OpenDataset(name, mode, &h));
    for (int i = 0; i < 24; ++i) EXPECT_EQ(KOR_OK, Find(h, Key(i), nullptr)) << Key(i);
    KorClose(&h);
  }
}

}  // namespace
}  // namespace reltest
