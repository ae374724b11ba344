// Opening and closing a dataset in one process: arguments, modes, the
// cache size, damaged files, the older header, and handle validation.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/open_table.h"
#include "korbase.h"
#include "dataset/dataset.h"
#include "files/files.h"
#include "dataset/lifecycle.h"
#include "support/test_support.h"

namespace {

using kortest::FileExists;
using kortest::ReadFileBytes;
using kortest::Str;
using kortest::TempDir;
using kortest::WriteFileBytes;

// Put into a handle before an open that must fail. Any write to the handle shows, even one that
// only clears it to 0.
constexpr KorHandle SENTINEL = 0x5EED;

// Writes low byte first over existing bytes. The string must already reach at + 2, as nothing here
// makes it longer.
void Put16(std::string &b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
// Low half first, the layout of the header's 32-bit fields.
void Put32(std::string &b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v));
  Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
uint16_t U16(const std::string &b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

// A dataset made by KorCreate: key length 10, groups of 2048, ten slots.
struct Dataset {
  // Must stay ahead of base: members are initialised in the order they are declared, and base is
  // built from this folder's path.
  TempDir dir;
  std::string base = dir.File("ds");
  // EXPECT is used because ASSERT returns from the function, which a constructor does not allow. A
  // failed create is reported, but the test carries on with whatever files exist.
  explicit Dataset(const std::string &definitions = "%X8$", int16_t groupSize = 2048,
                   int16_t groups = 10) {
    Str name(base), defs(definitions);
    int16_t k = 10, g = groupSize, n = groups, o = 0;
    EXPECT_EQ(KorCreate(&name, &k, &g, &n, &o, &defs), KOR_OK);
  }
  std::string Path(const char *ext) const { return base + ext; }
  // The mode and cache parameters are local copies, so their addresses can be handed to KorOpen.
  // The caller's handle is passed straight on, which lets a test see whether a refused open wrote
  // to it.
  int16_t Open(int16_t mode, KorHandle *h, int16_t cache = 0) const {
    Str name(base);
    return KorOpen(&name, &cache, &mode, h);
  }
  // Names with contents, so that comparing two results shows files added, removed or changed.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
      files[e.path().filename().string()] = ReadFileBytes(e.path().string());
    }
    return files;
  }
};

// The cache size is judged as an unsigned number, so -2 counts as 65534 and is refused like 65.
// Mode 0x4001 is refused although its low bits alone would be the valid mode 1.
TEST(DatasetOpen, RefusedArgumentsLeaveTheHandleAlone) {
  Dataset ds;
  Str name(ds.base);
  struct Case {
    const char *what;
    int16_t mode;
    int16_t cache;
    int16_t code;
  } cases[] = {
      {"mode 4", 4, 0, KOR_BAD_PARAMETER_VALUE},
      {"mode -1", -1, 0, KOR_BAD_PARAMETER_VALUE},
      {"mode with the open-request bit", 0x4001, 0, KOR_BAD_PARAMETER_VALUE},
      {"cache 65", 1, 65, KOR_BAD_PARAMETER_VALUE},
      {"cache 65534", 1, -2, KOR_BAD_PARAMETER_VALUE},
      {"cache 1000", 1, 1000, KOR_BAD_PARAMETER_VALUE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KorHandle h = SENTINEL;
    int16_t mode = c.mode, cache = c.cache;
    EXPECT_EQ(KorOpen(&name, &cache, &mode, &h), c.code);
    EXPECT_EQ(h, SENTINEL);
  }
  // Valid values, so that in the calls below only the null pointer or the name can be the reason
  // for the refusal.
  int16_t mode = 1, cache = 0;
  KorHandle h = SENTINEL;
  EXPECT_EQ(KorOpen(&name, &cache, nullptr, &h), KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(KorOpen(&name, nullptr, &mode, &h), KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(KorOpen(&name, &cache, &mode, nullptr), KOR_BAD_PARAMETER_VALUE);
  KorStr missing = nullptr;
  EXPECT_EQ(KorOpen(&missing, &cache, &mode, &h), KOR_DOS_ERROR);
  EXPECT_EQ(KorOpen(nullptr, &cache, &mode, &h), KOR_DOS_ERROR);
  Str absent(ds.dir.File("nothing"));
  EXPECT_EQ(KorOpen(&absent, &cache, &mode, &h), KOR_DOS_ERROR);
  Str tooLong(std::string(256, 'n'));
  EXPECT_EQ(KorOpen(&tooLong, &cache, &mode, &h), KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(h, SENTINEL);
  EXPECT_FALSE(FileExists(ds.dir.File("nothing.krl"))) << "no file is made for a missing dataset";
  // Nothing stayed open: the dataset can be killed.
  EXPECT_EQ(KorKill(&name), KOR_OK);
}

TEST(DatasetOpen, CacheSizeMapping) {
  Dataset ds;
  struct Case {
    int16_t given;
    uint16_t stored;
  } cases[] = {{1, 65535}, {0, 0}, {-1, 0}, {2, 2}, {64, 64}};
  // Sizes from 2 to 64 are kept as given. The value 1 is stored as 65535, and -1 is stored as 0,
  // the same as giving 0.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.given);
    KorHandle h = 0;
    ASSERT_EQ(ds.Open(MODE_EXCLUSIVE, &h, c.given), KOR_OK);
    EXPECT_EQ(kor::BlockOf(h)->cacheKilobytes, c.stored);
    EXPECT_EQ(KorClose(&h), KOR_OK);
  }
}

TEST(DatasetOpen, ModesSetTheirFlags) {
  Dataset ds;
  struct Case {
    int16_t mode;
    int16_t openFlags;
    uint16_t writable, sharedMode;
  } cases[] = {{0, 0x20, 0, 0}, {1, 0x12, 1, 0}, {2, 0x40, 0, 1}, {3, 0x42, 1, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    KorHandle h = 0;
    ASSERT_EQ(ds.Open(c.mode, &h), KOR_OK);
    ASSERT_TRUE(kor::IsOpenDataset(h));
    kor::DatasetControlBlock *b = kor::BlockOf(h);
    EXPECT_EQ(b->self, b);
    EXPECT_EQ(b->openFlags, c.openFlags);
    EXPECT_EQ(b->writable, c.writable);
    EXPECT_EQ(b->sharedMode, c.sharedMode);
    // Either value is accepted, so the test does not depend on which one the open settles on.
    EXPECT_TRUE(b->lockSupport == 1 || b->lockSupport == 2) << b->lockSupport;
    EXPECT_EQ(b->cursor.pending(), 1);
    EXPECT_GT(b->lockFile, 0);
    EXPECT_GT(b->mapFile, 0);
    EXPECT_GT(b->dataFile, 0);
    EXPECT_GT(b->firstKeyFile, 0);
    // The first group is preloaded, the cursor before its first entry.
    EXPECT_EQ(b->cursor.group(), 1);
    EXPECT_EQ(b->cursor.offset(), 4);
    EXPECT_EQ(KorClose(&h), KOR_OK);
  }
}

// Opening the same name twice gives two entries with handles of their own. Closing the first must
// leave the second valid.
TEST(DatasetOpen, TwoOpensInOneProcessAreSeparate) {
  Dataset ds;
  KorHandle a = 0, b = 0;
  ASSERT_EQ(ds.Open(MODE_READ, &a), KOR_OK);
  ASSERT_EQ(ds.Open(MODE_READ, &b), KOR_OK);
  EXPECT_NE(a, b);
  EXPECT_EQ(KorClose(&a), KOR_OK);
  EXPECT_TRUE(kor::IsOpenDataset(b));
  EXPECT_FALSE(kor::IsOpenDataset(a));
  EXPECT_EQ(KorClose(&b), KOR_OK);
}

// One damage to a fresh dataset's files, and the code the open gives.
struct Damage {
  const char *what;
  std::function<void(const Dataset &)> apply;
  // The code expected in each of the three modes tried, not only in one.
  int16_t code;
};

// The edit works on the whole file in memory and may also shorten it, as the rows that cut the
// table or the header do.
void EditMap(const Dataset &ds, const std::function<void(std::string &)> &edit) {
  std::string map = ReadFileBytes(ds.Path(".krm"));
  edit(map);
  WriteFileBytes(ds.Path(".krm"), map);
}

// Replaces the whole notes area by one entry: the five leading bytes of the definitions note, a
// length byte and the data, with zeros up to 1012. The used length is one more than the entry, so
// "2,%X8$" with its 6 bytes makes an entry of 12 and a used length of 13. The data must fit the
// single length byte.
void SetNote(std::string &map, const std::string &data) {
  std::string entry = std::string("\x04\x04\x0F\x0E\x17", 5) + static_cast<char>(data.size()) + data;
  std::string area = entry + std::string(1012 - entry.size(), '\0');
  map.replace(44, 1012, area);
  Put16(map, 40, static_cast<uint16_t>(entry.size() + 1));
}

TEST(DatasetOpen, DamagedFilesAreRefusedWithTheirCode) {
  // The edited map offsets are 12 for the group size, 14 for the group count, 28 for the first-key
  // record size, 34 for the spare groups and 40 and 42 for the notes' used length and capacity. A
  // slot's used length of 5 is below the 10 of an empty group, and 2049 is past the 2048 of a full
  // one. Damage to the first-key file alone, even its absence, does not stop the open.
  const Damage damages[] = {
      {"signature in lower case", [](const Dataset &d) { EditMap(d, [](std::string &m) { m.replace(0, 7, "korbs20"); }); }, KOR_BAD_FILE},
      {"signature with more bytes", [](const Dataset &d) { EditMap(d, [](std::string &m) { m[7] = 'X'; }); }, KOR_BAD_FILE},
      {"signature cut short", [](const Dataset &d) { EditMap(d, [](std::string &m) { m[6] = 0; }); }, KOR_BAD_FILE},
      {"older signature", [](const Dataset &d) { EditMap(d, [](std::string &m) { m.replace(0, 8, std::string("KORBASE\0", 8)); }); }, KOR_OK},
      {"group size 1023", [](const Dataset &d) { EditMap(d, [](std::string &m) { Put16(m, 12, 1023); }); }, KOR_BAD_FILE},
      {"group size 32769", [](const Dataset &d) { EditMap(d, [](std::string &m) { Put16(m, 12, 32769); }); }, KOR_BAD_FILE},
      {"group size 0", [](const Dataset &d) { EditMap(d, [](std::string &m) { Put16(m, 12, 0); }); }, KOR_BAD_FILE},
      {"group size 1024", [](const Dataset &d) { EditMap(d, [](std::string &m) { Put16(m, 12, 1024); }); }, KOR_OK},
      {"no group table entry", [](const Dataset &d) { EditMap(d, [](std::string &m) { Put16(m, 14, 0); Put16(m, 34, 0); m.resize(1068); }); }, KOR_BAD_FILE},
      {"first-key record size 0", [](const Dataset &d) { EditMap(d, [](std::string &m) { Put16(m, 28, 0); }); }, KOR_BAD_FILE},
      {"first-key record size 259", [](const Dataset &d) { EditMap(d, [](std::string &m) { Put16(m, 28, 259); }); }, KOR_BAD_FILE},
      {"short header", [](const Dataset &d) { EditMap(d, [](std::string &m) { m.resize(1000); }); }, KOR_DISK_ERROR},
      {"empty map file", [](const Dataset &d) { WriteFileBytes(d.Path(".krm"), ""); }, KOR_DISK_ERROR},
      {"table shorter than the header says", [](const Dataset &d) { EditMap(d, [](std::string &m) { m.resize(1068 + 8); }); }, KOR_BAD_FILE},
      {"table far longer than the file", [](const Dataset &d) { EditMap(d, [](std::string &m) { Put16(m, 34, 60000); }); }, KOR_BAD_FILE},
      {"no key-definition note", [](const Dataset &d) { EditMap(d, [](std::string &m) { m.replace(44, 1012, std::string(1012, '\0')); Put16(m, 40, 1); }); }, KOR_BAD_FILE},
      {"note under another name", [](const Dataset &d) { EditMap(d, [](std::string &m) { m[45] = 'Q'; }); }, KOR_BAD_FILE},
      {"note number below 3", [](const Dataset &d) { EditMap(d, [](std::string &m) { SetNote(m, "2,%X8$"); }); }, KOR_BAD_FILE},
      {"note without number", [](const Dataset &d) { EditMap(d, [](std::string &m) { SetNote(m, ",%X8$"); }); }, KOR_BAD_FILE},
      {"note number beyond 255", [](const Dataset &d) { EditMap(d, [](std::string &m) { SetNote(m, "300,%"); }); }, KOR_BAD_FILE},
      {"note definitions bad", [](const Dataset &d) { EditMap(d, [](std::string &m) { SetNote(m, "13,X0$"); }); }, KOR_BAD_FORMAT},
      {"notes used beyond the area", [](const Dataset &d) { EditMap(d, [](std::string &m) { Put16(m, 40, 30000); Put16(m, 42, 30000); }); }, KOR_OK},
      {"map file missing", [](const Dataset &d) { std::filesystem::remove(d.Path(".krm")); }, KOR_DOS_ERROR},
      {"data file cut", [](const Dataset &d) { WriteFileBytes(d.Path(".krd"), std::string(100, '\0')); }, kor::ERR_FIRST_KEY_READ_DATA},
      {"slot used length 5", [](const Dataset &d) { std::string b = ReadFileBytes(d.Path(".krd")); Put16(b, 2, 5); WriteFileBytes(d.Path(".krd"), b); }, kor::ERR_FIRST_KEY_BAD_SLOT},
      {"slot used length past the group", [](const Dataset &d) { std::string b = ReadFileBytes(d.Path(".krd")); Put16(b, 2, 2049); WriteFileBytes(d.Path(".krd"), b); }, kor::ERR_FIRST_KEY_BAD_SLOT},
      {"first-key file empty", [](const Dataset &d) { WriteFileBytes(d.Path(".krf"), ""); }, KOR_OK},
      {"first-key segment differs", [](const Dataset &d) { std::string b = ReadFileBytes(d.Path(".krf")); Put16(b, 0, 7); WriteFileBytes(d.Path(".krf"), b); }, KOR_OK},
      {"first-key file cut inside its first record", [](const Dataset &d) { std::string b = ReadFileBytes(d.Path(".krf")); b.resize(5); WriteFileBytes(d.Path(".krf"), b); }, KOR_OK},
      {"first-key key differs", [](const Dataset &d) { std::string b = ReadFileBytes(d.Path(".krf")); b[2] = 'k'; WriteFileBytes(d.Path(".krf"), b); }, KOR_OK},
      {"first-key file missing", [](const Dataset &d) { std::filesystem::remove(d.Path(".krf")); }, KOR_OK},
  };
  for (const Damage &damage : damages) {
    SCOPED_TRACE(damage.what);
    // A fresh dataset for each row, so that damages never add up.
    Dataset ds;
    damage.apply(ds);
    // Taken after the damage, since a refused open must leave the damaged files just as it found
    // them.
    auto before = ds.Files();
    // The modes run one after another on the same files, so an accepted open must also leave a set
    // that the next mode accepts.
    for (int16_t mode : {MODE_READ, MODE_EXCLUSIVE, MODE_SHARED_UPDATE}) {
      SCOPED_TRACE(mode);
      KorHandle h = SENTINEL;
      int16_t code = ds.Open(mode, &h);
      ASSERT_EQ(code, damage.code);
      if (code == KOR_OK) {
        EXPECT_EQ(KorClose(&h), KOR_OK);
        continue;
      }
      EXPECT_EQ(h, SENTINEL);
      EXPECT_EQ(ds.Files(), before) << "a refused open changes no file";
    }
    // Nothing of the refused opens is still held.
    Str name(ds.base);
    // The kill succeeds even for rows where a file of the set is missing.
    EXPECT_EQ(KorKill(&name), KOR_OK);
  }
}

// The cursor's group tells whether the preload took place: an intact set opens with group 1
// loaded, while here it stays 0.
TEST(DatasetOpen, DamagedFirstKeyMatchStillOpensWithoutPreload) {
  Dataset ds;
  std::string fk = ReadFileBytes(ds.Path(".krf"));
  // Byte 2 is where the key starts in the first record, after the two bytes of the segment number.
  fk[2] = 'k';
  WriteFileBytes(ds.Path(".krf"), fk);
  KorHandle h = 0;
  ASSERT_EQ(ds.Open(MODE_READ, &h), KOR_OK);
  EXPECT_EQ(kor::BlockOf(h)->cursor.group(), 0);
  EXPECT_EQ(KorClose(&h), KOR_OK);
}

TEST(DatasetOpen, LargestGroupSizeIsAccepted) {
  // The cast makes -32768, which KorCreate reads as 32768. One group is enough, since only the
  // size is under test.
  Dataset ds("%", static_cast<int16_t>(32768), 1);
  KorHandle h = 0;
  ASSERT_EQ(ds.Open(MODE_READ, &h), KOR_OK);
  EXPECT_EQ(kor::BlockOf(h)->header.groupSize, 32768);
  EXPECT_EQ(KorClose(&h), KOR_OK);
}

// An older header: notes capacity 1024, a record count in the last bytes.
void MakeOlderHeader(const Dataset &ds) {
  EditMap(ds, [](std::string &m) {
    // A capacity of 1024 starting at 44 reaches 1068, the end of the header. It thus covers the 12
    // bytes that the newer layout, with 1012, keeps for counters, and the count of 77 sits in the
    // last four of them.
    Put16(m, 42, 1024);
    Put32(m, 1064, 77);
  });
}

TEST(DatasetOpen, OlderHeaderIsConvertedInExclusiveModeOnly) {
  // In these modes the old count is still read into userRecordCount, but the file must keep every
  // byte, even though shared update is a writable mode.
  for (int16_t mode : {MODE_READ, MODE_SHARED_READ, MODE_SHARED_UPDATE}) {
    SCOPED_TRACE(mode);
    Dataset ds;
    MakeOlderHeader(ds);
    std::string before = ReadFileBytes(ds.Path(".krm"));
    KorHandle h = 0;
    ASSERT_EQ(ds.Open(mode, &h), KOR_OK);
    EXPECT_EQ(kor::BlockOf(h)->header.notesCapacity, 1024);
    EXPECT_EQ(kor::BlockOf(h)->header.userRecordCount, 77u);
    EXPECT_EQ(KorClose(&h), KOR_OK);
    EXPECT_EQ(ReadFileBytes(ds.Path(".krm")), before);
  }
  Dataset ds;
  MakeOlderHeader(ds);
  std::string before = ReadFileBytes(ds.Path(".krm"));
  KorHandle h = 0;
  ASSERT_EQ(ds.Open(MODE_EXCLUSIVE, &h), KOR_OK);
  // The block already has the new capacity while the dataset is open; the file is compared after
  // the close.
  EXPECT_EQ(kor::BlockOf(h)->header.notesCapacity, 1012);
  EXPECT_EQ(KorClose(&h), KOR_OK);
  std::string after = ReadFileBytes(ds.Path(".krm"));
  EXPECT_EQ(U16(after, 42), 1012);
  EXPECT_EQ(after.substr(1064, 4), std::string(4, '\0'));
  // Nothing else of the header or the table moved.
  std::string expected = before;
  // The expected file is the old one with just two fields changed, the capacity and the cleared
  // count, so a change anywhere else fails the comparison.
  Put16(expected, 42, 1012);
  Put32(expected, 1064, 0);
  EXPECT_EQ(after, expected);
}

TEST(DatasetOpen, OlderHeaderWithFullNotesIsLeftAsItIs) {
  Dataset ds;
  EditMap(ds, [](std::string &m) {
    Put16(m, 42, 1024);
    // A used length of 1012 is as large as the whole newer capacity. The header then keeps 1024
    // even in exclusive mode, and the file stays as it was.
    Put16(m, 40, 1012);
  });
  std::string before = ReadFileBytes(ds.Path(".krm"));
  KorHandle h = 0;
  ASSERT_EQ(ds.Open(MODE_EXCLUSIVE, &h), KOR_OK);
  EXPECT_EQ(kor::BlockOf(h)->header.notesCapacity, 1024);
  EXPECT_EQ(KorClose(&h), KOR_OK);
  EXPECT_EQ(ReadFileBytes(ds.Path(".krm")), before);
}

TEST(DatasetClose, HandlesThatAreNotOpenGive4) {
  Dataset ds;
  KorHandle h = 0;
  ASSERT_EQ(ds.Open(MODE_EXCLUSIVE, &h), KOR_OK);
  KorHandle closed = h;
  ASSERT_EQ(KorClose(&h), KOR_OK);
  kor::DatasetControlBlock lookalike{};
  // The block points to itself as an open one does, but it was never entered in the table of open
  // datasets. Being refused shows that the self pointer alone does not make a handle valid.
  lookalike.self = &lookalike;
  KorHandle handles[] = {0, closed, kor::HandleOf(&lookalike), 12345};
  Str note("n"), text("t");
  for (KorHandle bad : handles) {
    SCOPED_TRACE(bad);
    // A copy for each round, because the calls take the handle by address and the list must stay
    // as it is.
    KorHandle v = bad;
    EXPECT_EQ(KorClose(&v), KOR_BAD_DATASET_NUMBER);
    EXPECT_EQ(KorWriteNote(&v, &note, &text), KOR_BAD_DATASET_NUMBER);
    EXPECT_EQ(KorReadNote(&v, &note, &text), KOR_BAD_DATASET_NUMBER);
  }
  EXPECT_EQ(KorClose(nullptr), KOR_BAD_DATASET_NUMBER);
  // The refused reads must not have touched the caller's text.
  EXPECT_EQ(text.bytes(), "t");
}

TEST(DatasetClose, KeepsOtherHandlesInTheirOrder) {
  Dataset ds;
  KorHandle h[3] = {};
  for (KorHandle &x : h) ASSERT_EQ(ds.Open(MODE_READ, &x), KOR_OK);
  // The middle one goes first, so an entry has to be taken out from between two others that must
  // both remain valid.
  ASSERT_EQ(KorClose(&h[1]), KOR_OK);
  EXPECT_TRUE(kor::IsOpenDataset(h[0]));
  EXPECT_TRUE(kor::IsOpenDataset(h[2]));
  EXPECT_EQ(KorClose(&h[1]), KOR_BAD_DATASET_NUMBER);
  EXPECT_EQ(KorClose(&h[2]), KOR_OK);
  EXPECT_EQ(KorClose(&h[0]), KOR_OK);
}

TEST(DatasetClose, DuringALongOperationItOnlyAsksForTheClose) {
  Dataset ds;
  KorHandle h = 0;
  ASSERT_EQ(ds.Open(MODE_EXCLUSIVE, &h), KOR_OK);
  volatile int32_t word = kor::LONG_OP_RUNNING;
  // Stands in for a running operation, which the block knows only through this word. The close
  // then sets the word to LONG_OP_CLOSE, returns KOR_OK and leaves the dataset open.
  kor::BlockOf(h)->longOperation = &word;
  EXPECT_EQ(KorClose(&h), KOR_OK);
  EXPECT_EQ(word, kor::LONG_OP_CLOSE);
  EXPECT_TRUE(kor::IsOpenDataset(h));
  // Must be cleared before the second close, which would otherwise find an operation again and
  // only ask. It also keeps the block from pointing at a local variable that is about to end.
  kor::BlockOf(h)->longOperation = nullptr;
  EXPECT_EQ(KorClose(&h), KOR_OK);
  EXPECT_FALSE(kor::IsOpenDataset(h));
}

TEST(DatasetClose, WritesTheHeaderAndReleasesTheFiles) {
  Dataset ds;
  KorHandle h = 0;
  ASSERT_EQ(ds.Open(MODE_EXCLUSIVE, &h), KOR_OK);
  // A header left dirty (a failed write-back, say) goes out with the
  // table it describes.
  kor::BlockOf(h)->header.reorgCount = 0xABCD;
  kor::BlockOf(h)->groupTable[1] = 7;
  kor::BlockOf(h)->tableDirty = 1;
  // The fields were changed directly in memory, so both flags are set by hand to mark the header
  // and the table as needing a write.
  kor::BlockOf(h)->headerDirty = 1;
  EXPECT_EQ(KorClose(&h), KOR_OK);
  std::string map = ReadFileBytes(ds.Path(".krm"));
  EXPECT_EQ(U16(map, 8), 0xABCD);
  // Entry 1 lies 4 bytes into the table, after entry 0. The file keeps its size, as the table was
  // changed in place.
  EXPECT_EQ(U16(map, 1068 + 4), 7);
  EXPECT_EQ(map.size(), 1068u + 40u);
  Str name(ds.base);
  EXPECT_EQ(KorKill(&name), KOR_OK);
}

TEST(DatasetClose, AFileGoneWhileOpenStillReleasesEverything) {
  // The map file is deleted and the block's handle to it dropped, as a
  // group operation that closed it would leave it: the close cannot make
  // the dataset ready again, but must not keep the lock file or the block.
  Dataset ds;
  KorHandle h = 0;
  ASSERT_EQ(ds.Open(MODE_SHARED_UPDATE, &h), KOR_OK);
  kor::DatasetControlBlock *b = kor::BlockOf(h);
  // The file is closed before its handle is zeroed, because afterwards nothing would refer to it
  // any more.
  kor::CloseDataFile(b->mapFile);
  b->mapFile = 0;
  ASSERT_EQ(unlink(ds.Path(".krm").c_str()), 0);
  // The error is reported, yet the handle is no longer valid afterwards: a caller must not try the
  // close again. The kill below would be refused if anything were still open.
  EXPECT_EQ(KorClose(&h), KOR_DOS_ERROR);
  EXPECT_FALSE(kor::IsOpenDataset(h));
  Str name(ds.base);
  EXPECT_EQ(KorKill(&name), KOR_OK);
  EXPECT_FALSE(FileExists(ds.Path(".krd")));
}

TEST(DatasetOpen, FullTableClosesTheDatasetAgain) {
  Dataset ds;
  std::vector<KorHandle> fakes;
  // Fills the table up to its capacity with numbers that belong to no block: 0x1000, 0x1010 and so
  // on. They are only added and removed, never used as datasets.
  for (KorHandle fake = 0x1000; kor::OpenDatasetCount() < kor::OPEN_DATASET_CAPACITY; fake += 16) {
    ASSERT_TRUE(kor::AddOpenDataset(fake));
    fakes.push_back(fake);
  }
  KorHandle h = SENTINEL;
  EXPECT_EQ(ds.Open(MODE_EXCLUSIVE, &h), KOR_NO_ROOM);
  EXPECT_EQ(h, SENTINEL);
  // The table is shared by the whole process, so fakes left in it would make the next open fail
  // too.
  for (KorHandle fake : fakes) kor::RemoveOpenDataset(fake);
  // The refused open let go of the files: an exclusive open succeeds.
  ASSERT_EQ(ds.Open(MODE_EXCLUSIVE, &h), KOR_OK);
  EXPECT_EQ(KorClose(&h), KOR_OK);
}

TEST(DatasetKill, RemovesTheFileSet) {
  struct Case {
    const char *what;
    int16_t options;
  } cases[] = {{"with first-key file", 0}, {"without first-key file", 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Str name(dir.File("gone")), defs("%");
    int16_t k = 10, g = 2048, n = 2, o = c.options;
    ASSERT_EQ(KorCreate(&name, &k, &g, &n, &o, &defs), KOR_OK);
    EXPECT_EQ(KorKill(&name), KOR_OK);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  TempDir empty;
  Str none(empty.File("none"));
  // The folder is checked afterwards as well, since a kill that finds nothing must not leave a
  // lock file of its own behind.
  EXPECT_EQ(KorKill(&none), KOR_OK) << "a name with no files has nothing to delete";
  EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
  Str blank("");
  EXPECT_EQ(KorKill(&blank), KOR_DOS_ERROR);
  KorStr missing = nullptr;
  EXPECT_EQ(KorKill(&missing), KOR_DOS_ERROR);
  EXPECT_EQ(KorKill(nullptr), KOR_DOS_ERROR);
  Str tooLong(std::string(256, 'n'));
  EXPECT_EQ(KorKill(&tooLong), KOR_BAD_PARAMETER_VALUE);
}

TEST(DatasetKill, RefusedWhileThisProcessHasItOpen) {
  Dataset ds;
  Str name(ds.base);
  for (int16_t mode : {MODE_READ, MODE_EXCLUSIVE, MODE_SHARED_READ, MODE_SHARED_UPDATE}) {
    SCOPED_TRACE(mode);
    KorHandle h = 0;
    ASSERT_EQ(ds.Open(mode, &h), KOR_OK);
    // Taken while the dataset is open, so it shows whether the refused kill deleted part of the
    // set before giving up.
    auto before = ds.Files();
    EXPECT_EQ(KorKill(&name), KOR_ACCESS_DENIED);
    EXPECT_EQ(ds.Files(), before);
    EXPECT_EQ(KorClose(&h), KOR_OK);
  }
}

TEST(DatasetKill, AFileThatCannotBeDeletedIsReported) {
  // The data file is a folder here: it exists and cannot be deleted as a
  // file, while the others can.
  TempDir dir;
  std::string base = dir.File("stuck");
  std::filesystem::create_directory(base + ".krd");
  WriteFileBytes(base + ".krm", "m");
  Str name(base);
  // One file that cannot be deleted decides the code, but the map file still has to go, and no
  // lock file may remain.
  EXPECT_EQ(KorKill(&name), KOR_DOS_ERROR);
  EXPECT_FALSE(FileExists(base + ".krm"));
  EXPECT_FALSE(FileExists(base + ".krl"));
}

}  // namespace
