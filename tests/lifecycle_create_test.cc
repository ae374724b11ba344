// Creating a dataset: the initial file set to the byte, the key definitions
// stored in it, and arguments that are refused without touching the disk.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "korbase.h"
#include "dataset/dataset.h"
#include "files/files.h"
#include "support/test_support.h"

namespace {

using kortest::FileExists;
using kortest::FileSize;
using kortest::ReadFileBytes;
using kortest::Str;
using kortest::TempDir;

// Defaults describe a valid dataset, so Create(base, {}) succeeds and a test sets only the field
// it is about. The field order matters: the table of refused arguments fills this struct by
// position, as in {256, 2048, 10, 0, "%"}.
struct CreateArgs {
  int16_t keyLength = 10;
  int16_t groupSize = 2048;
  int16_t initialGroups = 10;
  int16_t options = 0;
  std::string definitions = "%";
};

// KorCreate takes its arguments by address, so the const fields are copied into locals that live
// until the call returns.
int16_t Create(const std::string &name, const CreateArgs &a) {
  Str n(name), d(a.definitions);
  int16_t k = a.keyLength, g = a.groupSize, i = a.initialGroups, o = a.options;
  return KorCreate(&n, &k, &g, &i, &o, &d);
}

// Low byte first. The casts to uint8_t keep a byte of 0x80 or more from being sign-extended over
// the other half; the bytes 00 08 give 2048.
uint16_t U16(const std::string &b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
// The upper half is widened to uint32_t before the shift, since shifting a promoted int by 16
// could overflow into its sign bit.
uint32_t U32(const std::string &b, size_t at) { return U16(b, at) | static_cast<uint32_t>(U16(b, at + 2)) << 16; }

// Every file in the folder with its contents.
std::map<std::string, std::string> Snapshot(const TempDir &dir) {
  // Two snapshots are equal only when names and contents both match. Timestamps are not recorded,
  // so a file rewritten with the same bytes goes unnoticed here.
  std::map<std::string, std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
    files[entry.path().filename().string()] = ReadFileBytes(entry.path().string());
  }
  return files;
}

TEST(DatasetCreate, InitialFilesToTheByte) {
  TempDir dir;
  std::string base = dir.File("cust");
  ASSERT_EQ(Create(base, {}), KOR_OK);

  // Ten empty groups of 2048 bytes: zero but for the used length 10.
  std::string data = ReadFileBytes(base + ".krd");
  ASSERT_EQ(data.size(), 20480u);
  for (size_t i = 0; i < data.size(); ++i) {
    // The used length is a 16-bit value at offset 2 of each group, so only its low byte differs
    // from zero: data bytes 2, 2050, 4098 and so on hold 10, and the high byte beside each stays
    // 0.
    uint8_t expected = (i % 2048 == 2) ? 10 : 0;
    ASSERT_EQ(static_cast<uint8_t>(data[i]), expected) << "data byte " << i;
  }
  // Ten first-key records of the size the definitions left (13 + 2), zero.
  std::string firstKeys = ReadFileBytes(base + ".krf");
  EXPECT_EQ(firstKeys, std::string(150, '\0'));
  EXPECT_EQ(FileSize(base + ".krl"), 0);

  std::string map = ReadFileBytes(base + ".krm");
  // The header takes 1068 bytes and the group table follows with 4 bytes for each of the ten
  // slots, which makes 1108.
  ASSERT_EQ(map.size(), 1068u + 40u);
  EXPECT_EQ(map.substr(0, 8), std::string("KORBS20\0", 8));
  EXPECT_EQ(U32(map, 8), 0u);       // reorgCount
  EXPECT_EQ(U16(map, 12), 2048);    // groupSize
  EXPECT_EQ(U16(map, 14), 1);       // groupCount
  // Bytes 16 to 19 and 24 to 27 must be zero. Bytes 20 to 23 are left out because they hold the
  // table offset, checked next.
  for (size_t at = 16; at < 28; ++at) {
    if (at < 20 || at >= 24) {
      EXPECT_EQ(map[at], 0) << "header byte " << at;
    }
  }
  EXPECT_EQ(U32(map, 20), 1068u);   // groupTableOffset
  EXPECT_EQ(U16(map, 28), 15);      // firstKeyRecordSize: 10 + 3, then + 2
  EXPECT_EQ(U16(map, 30), 10);      // initialGroups
  EXPECT_EQ(U16(map, 32), 0);       // createOptions
  // One of the ten initial groups is in use from the start, which leaves nine spare.
  EXPECT_EQ(U16(map, 34), 9);       // spareGroups
  EXPECT_EQ(U32(map, 36), 0u);      // recordCount
  // Five leading bytes, one byte for the data length (4), then the data "13,%": ten bytes. The
  // literal is split after \x04 because the hex escape would otherwise swallow the digits 1 and 3.
  std::string note = std::string("\x04\x04\x0F\x0E\x17\x04" "13,%", 10);
  EXPECT_EQ(U16(map, 40), 1 + note.size());  // notesUsed
  EXPECT_EQ(U16(map, 42), 1012);              // notesCapacity
  // The notes area runs from 44 to 1055, and the bytes after the single entry must be zero up to
  // its end. The 12 counter bytes then fill the header up to 1068.
  EXPECT_EQ(map.substr(44, 1012), note + std::string(1012 - note.size(), '\0'));
  EXPECT_EQ(map.substr(1056, 12), std::string(12, '\0'));  // the counters
  std::string table = map.substr(1068);
  // Only the first of the ten table slots names a group, number 1; the nine spare slots are zero.
  EXPECT_EQ(table, std::string("\x01\0\0\0", 4) + std::string(36, '\0'));
}

// The note starts with the key length plus 3, capped at 255: 10 gives 13, 1 gives 4, 253 gives
// 255. The record size adds the longest secondary key and 2 more, so 10 with X20 gives 13 + 20 + 2
// = 35. The largest accepted size is 258; length 255 with X2 would need 259 and is refused.
TEST(DatasetCreate, FirstKeyRecordsFollowTheLongestSecondaryKey) {
  struct Case {
    int16_t keyLength;
    std::string definitions;
    int16_t code;
    uint16_t recordSize;
    std::string notePrefix;
  } cases[] = {
      {10, "%X20$", KOR_OK, 13 + 22, "13,"},
      {255, "%", KOR_OK, 257, "255,"},
      {255, "%X1$", KOR_OK, 258, "255,"},
      {253, "X$*1", KOR_OK, 258, "255,"},
      {255, "%X2$", KOR_BAD_FORMAT, 0, ""},
      {1, "%", KOR_OK, 6, "4,"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.keyLength) + " " + c.definitions);
    TempDir dir;
    std::string base = dir.File("k");
    CreateArgs a;
    a.keyLength = c.keyLength;
    a.definitions = c.definitions;
    ASSERT_EQ(Create(base, a), c.code);
    if (c.code != KOR_OK) {
      EXPECT_TRUE(Snapshot(dir).empty()) << "a refused dataset leaves no file";
      continue;
    }
    std::string map = ReadFileBytes(base + ".krm");
    EXPECT_EQ(U16(map, 28), c.recordSize);
    // The first-key file holds one record for each of the ten initial groups, whether in use or
    // spare.
    EXPECT_EQ(FileSize(base + ".krf"), 10 * c.recordSize);
    // The note's data begins at 50: the notes area starts at 44, and five leading bytes and the
    // length byte come first.
    EXPECT_EQ(map.substr(50, c.notePrefix.size()), c.notePrefix);
  }
}

// A request for 0 groups is stored as 1. That group is in use, so no spare is left, and the table
// is a single entry: 1068 + 4 = 1072 bytes.
TEST(DatasetCreate, OneGroupWhenNoneAreAsked) {
  TempDir dir;
  std::string base = dir.File("one");
  CreateArgs a;
  a.initialGroups = 0;
  ASSERT_EQ(Create(base, a), KOR_OK);
  EXPECT_EQ(FileSize(base + ".krd"), 2048);
  EXPECT_EQ(FileSize(base + ".krf"), 15);
  std::string map = ReadFileBytes(base + ".krm");
  ASSERT_EQ(map.size(), 1072u);
  EXPECT_EQ(U16(map, 30), 1);
  EXPECT_EQ(U16(map, 34), 0);
  EXPECT_EQ(U32(map, 1068), 1u);
}

TEST(DatasetCreate, WithoutFirstKeyFile) {
  TempDir dir;
  std::string base = dir.File("nofk");
  CreateArgs a;
  a.options = 1;
  a.definitions = "%X8$";
  ASSERT_EQ(Create(base, a), KOR_OK);
  EXPECT_FALSE(FileExists(base + ".krf"));
  EXPECT_EQ(U16(ReadFileBytes(base + ".krm"), 32), 1);

  Str name(base);
  int16_t cache = 0, mode = MODE_EXCLUSIVE;
  KorHandle h = 0;
  ASSERT_EQ(KorOpen(&name, &cache, &mode, &h), KOR_OK);
  // With option 1 the open block has an empty first-key path and a zero file handle. The file is
  // looked for again after the close, since neither the open nor the close may create it.
  EXPECT_EQ(kor::BlockOf(h)->firstKeyPath[0], 0);
  EXPECT_EQ(kor::BlockOf(h)->firstKeyFile, 0);
  EXPECT_EQ(KorClose(&h), KOR_OK);
  EXPECT_FALSE(FileExists(base + ".krf"));
}

// The size is passed as int16_t but read as unsigned: 32768 arrives as -32768 and is accepted,
// while -1 means 65535 and is refused. The accepted range is 1024 to 32768, both ends included.
TEST(DatasetCreate, GroupSizes) {
  struct Case {
    int16_t groupSize;
    int16_t code;
  } cases[] = {
      {1024, KOR_OK},
      {static_cast<int16_t>(32768), KOR_OK},
      {4096, KOR_OK},
      {1023, KOR_BAD_PARAMETER_VALUE},
      {512, KOR_BAD_PARAMETER_VALUE},
      {3, KOR_BAD_PARAMETER_VALUE},
      {static_cast<int16_t>(32769), KOR_BAD_PARAMETER_VALUE},
      {-1, KOR_BAD_PARAMETER_VALUE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.groupSize);
    TempDir dir;
    std::string base = dir.File("g");
    CreateArgs a;
    a.groupSize = c.groupSize;
    a.initialGroups = 2;
    ASSERT_EQ(Create(base, a), c.code);
    if (c.code != KOR_OK) {
      EXPECT_TRUE(Snapshot(dir).empty());
      continue;
    }
    // Back to unsigned, so that twice the largest size is expected as 65536 bytes and not as a
    // negative number.
    uint16_t g = static_cast<uint16_t>(c.groupSize);
    EXPECT_EQ(FileSize(base + ".krd"), 2 * g);
    EXPECT_EQ(U16(ReadFileBytes(base + ".krm"), 12), g);
    Str name(base);
    int16_t cache = 0, mode = MODE_READ;
    KorHandle h = 0;
    EXPECT_EQ(KorOpen(&name, &cache, &mode, &h), KOR_OK);
    EXPECT_EQ(KorClose(&h), KOR_OK);
  }
}

TEST(DatasetCreate, DefaultGroupSizeComesFromTheVolume) {
  TempDir dir;
  std::string base = dir.File("dflt");
  CreateArgs a;
  a.groupSize = 0;
  a.initialGroups = 1;
  ASSERT_EQ(Create(base, a), KOR_OK);
  // Only the low 16 bits of the cluster size count. A cluster of 4096 is used as it is; one of
  // 65536 becomes 0, falls below 2048 and gives the default of 2048.
  uint32_t cluster = kor::ClusterSize((base + ".krl").c_str()) & 0xFFFF;
  uint16_t expected = (cluster < 2048 || cluster > 32768) ? 2048 : static_cast<uint16_t>(cluster);
  EXPECT_EQ(U16(ReadFileBytes(base + ".krm"), 12), expected);
  EXPECT_EQ(FileSize(base + ".krd"), expected);
}

// The codes differ by argument: a key length outside 1 to 255 is a bad parameter value, while
// anything wrong with the definitions is a bad format. The last row shows that definitions are
// checked even when no first-key file is asked for.
TEST(DatasetCreate, RefusedArgumentsLeaveNothingOnDisk) {
  struct Case {
    const char *what;
    CreateArgs args;
    int16_t code;
  } cases[] = {
      {"key length 0", {0, 2048, 10, 0, "%"}, KOR_BAD_PARAMETER_VALUE},
      {"key length -1", {-1, 2048, 10, 0, "%"}, KOR_BAD_PARAMETER_VALUE},
      {"key length 256", {256, 2048, 10, 0, "%"}, KOR_BAD_PARAMETER_VALUE},
      {"definitions of 251 bytes", {10, 2048, 10, 0, std::string(251, '%')}, KOR_BAD_FORMAT},
      {"definitions empty", {10, 2048, 10, 0, ""}, KOR_BAD_FORMAT},
      {"bad grammar", {10, 2048, 10, 0, "%;"}, KOR_BAD_FORMAT},
      {"X before a number", {10, 2048, 10, 0, "X%"}, KOR_BAD_FORMAT},
      {"81 keys", {10, 2048, 10, 0, "X1R81$"}, KOR_BAD_FORMAT},
      {"without first-key file", {10, 2048, 10, 1, "X0$"}, KOR_BAD_FORMAT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    EXPECT_EQ(Create(dir.File("r"), c.args), c.code);
    EXPECT_TRUE(Snapshot(dir).empty());
  }
}

TEST(DatasetCreate, RefusedNamesAndMissingArguments) {
  TempDir dir;
  int16_t k = 10, g = 2048, i = 1, o = 0;
  Str defs("%");
  KorStr missing = nullptr;
  // A name can be missing in two ways, as a null string behind a valid pointer or as a null
  // pointer, and both give the same code as an empty name.
  EXPECT_EQ(KorCreate(&missing, &k, &g, &i, &o, &defs), KOR_DOS_ERROR);
  EXPECT_EQ(KorCreate(nullptr, &k, &g, &i, &o, &defs), KOR_DOS_ERROR);
  Str empty("");
  EXPECT_EQ(KorCreate(&empty, &k, &g, &i, &o, &defs), KOR_DOS_ERROR);
  // The name buffer holds 255 bytes; a longer name is refused as such.
  Str tooLong(dir.path() + "/" + std::string(255 - dir.path().size(), 'n'));
  // The fill is worked out from the folder's path, so the total length is the same wherever the
  // temporary folder lies; the assertion confirms it before the limit is tested.
  ASSERT_EQ(tooLong.bytes().size(), 256u);
  EXPECT_EQ(KorCreate(&tooLong, &k, &g, &i, &o, &defs), KOR_BAD_PARAMETER_VALUE);
  // A name that fits while its file names do not (254 characters at most).
  Str pathTooLong(dir.path() + "/" + std::string(254 - dir.path().size(), 'n'));
  ASSERT_EQ(pathTooLong.bytes().size(), 255u);
  EXPECT_EQ(KorCreate(&pathTooLong, &k, &g, &i, &o, &defs), KOR_DOS_ERROR);
  Str name(dir.File("x"));
  // From here one argument at a time is null. The missing numbers give a bad parameter value, the
  // missing definitions a bad format.
  EXPECT_EQ(KorCreate(&name, nullptr, &g, &i, &o, &defs), KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(KorCreate(&name, &k, nullptr, &i, &o, &defs), KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(KorCreate(&name, &k, &g, nullptr, &o, &defs), KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(KorCreate(&name, &k, &g, &i, nullptr, &defs), KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(KorCreate(&name, &k, &g, &i, &o, nullptr), KOR_BAD_FORMAT);
  EXPECT_TRUE(Snapshot(dir).empty());
  // The longest name whose files can be named: 250 bytes and ".krd".
  Str longest(dir.path() + "/" + std::string(249 - dir.path().size(), 'n'));
  ASSERT_EQ(longest.bytes().size(), 250u);
  EXPECT_EQ(KorCreate(&longest, &k, &g, &i, &o, &defs), KOR_OK);
  EXPECT_EQ(KorKill(&longest), KOR_OK);
  EXPECT_TRUE(Snapshot(dir).empty());
}

TEST(DatasetCreate, OverAnExistingDatasetChangesNoFile) {
  TempDir dir;
  std::string base = dir.File("exists");
  ASSERT_EQ(Create(base, {}), KOR_OK);
  // The lock file gets contents so that truncating or recreating it would show in the snapshot.
  kortest::WriteFileBytes(base + ".krl", "lock file bytes");
  struct stat before;
  ASSERT_EQ(stat((base + ".krl").c_str(), &before), 0);
  auto files = Snapshot(dir);
  // Every value that shapes the files differs from the existing set, so overwriting any part of it
  // would change bytes.
  CreateArgs other;
  other.keyLength = 20;
  other.groupSize = 4096;
  other.definitions = "X5$";
  EXPECT_EQ(Create(base, other), KOR_ALREADY_EXISTS);
  EXPECT_EQ(Snapshot(dir), files);
  struct stat after;
  ASSERT_EQ(stat((base + ".krl").c_str(), &after), 0);
  // The times catch what the snapshot cannot: a lock file written again with the same bytes.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  // A data file alone is enough to refuse, and nothing is added beside it.
  TempDir lone;
  kortest::WriteFileBytes(lone.File("d.krd"), "x");
  EXPECT_EQ(Create(lone.File("d"), {}), KOR_ALREADY_EXISTS);
  EXPECT_EQ(Snapshot(lone).size(), 1u);
}

TEST(DatasetCreate, NameWithAnExtensionNamesTheSet) {
  TempDir dir;
  ASSERT_EQ(Create(dir.File("CUST.DAT"), {}), KOR_OK);
  // The last letter of the extension gives way to the letter of the file kind, so DAT becomes DAd,
  // DAm, DAf and DAl. CUST.DAX therefore names the same set and is refused below as existing.
  for (const char *ext : {"DAd", "DAm", "DAf", "DAl"}) {
    EXPECT_TRUE(FileExists(dir.File(std::string("CUST.") + ext))) << ext;
  }
  EXPECT_FALSE(FileExists(dir.File("CUST.DAs")));
  EXPECT_EQ(Create(dir.File("CUST.DAX"), {}), KOR_ALREADY_EXISTS);
}

TEST(DatasetCreate, NewDatasetOpensWithItsDefinitions) {
  TempDir dir;
  std::string base = dir.File("defs");
  CreateArgs a;
  a.definitions = "%,x10$,$*8,R3&";
  ASSERT_EQ(Create(base, a), KOR_OK);
  Str name(base);
  int16_t cache = 0, mode = MODE_SHARED_UPDATE;
  KorHandle h = 0;
  ASSERT_EQ(KorOpen(&name, &cache, &mode, &h), KOR_OK);
  kor::DatasetControlBlock *b = kor::BlockOf(h);
  // The definitions come back in upper case: the x10 given above is stored as X10.
  EXPECT_STREQ(b->definitionText, "%,X10$,$*8,R3&");
  EXPECT_EQ(b->keyCount, 2);
  EXPECT_EQ(b->keyTable[0].maxKeyLength, 10);
  // The second key is on field 2, and keyMap[2] leads back to its entry, 1.
  EXPECT_EQ(b->keyTable[1].fieldNumber, 2);
  EXPECT_EQ(b->keyMap[2], 1);
  EXPECT_EQ(b->blankRecordSize, 18);
  EXPECT_EQ(KorClose(&h), KOR_OK);
}

}  // namespace
