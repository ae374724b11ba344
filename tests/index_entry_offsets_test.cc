// The in-group search by entry offsets: the offsets a group's check takes,
// kept with the buffered group and with its copy, dropped when the bytes
// change, and a search over them that gives the walk's answer and place on
// hand-made groups and on groups of every kind the dataset makes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "files/files.h"
#include "files/group_cache.h"
#include "index/group.h"
#include "index/insert.h"
#include "index/search.h"
#include "index/sync.h"
#include "records/record_io.h"
#include "records_fixture.h"
#include "support/dataset_fixture.h"
#include "support/status_print.h"

namespace {

using kortest::DatasetShape;
using kortest::EntrySpec;
using kortest::FixtureDataset;
using kortest::MakeGroup;

const uint8_t *U(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.c_str()); }

// The buffered group's entry offsets, by hopping from length word to
// length word.
std::vector<uint16_t> Hops(const kor::IndexState *b) {
  std::vector<uint16_t> at;
  const uint8_t *g = b->groupBuffer.get();
  for (uint32_t o = kor::GROUP_HEADER; kor::Get16(g + o) != 0; o += kor::Get16(g + o)) at.push_back(o);
  return at;
}

std::vector<uint16_t> Held(const kor::IndexState *b) {
  const kor::EntryOffsets *held = kor::HeldOffsets(b);
  if (held == nullptr) return {};
  return std::vector<uint16_t>(held->at.get(), held->at.get() + held->count);
}

// Where a search left the cursor and what it answered.
struct Place {
  bool found;
  uint16_t offset;
  bool pending;
  bool operator==(const Place &) const = default;
};

Place Search(kor::DatasetControlBlock *b, const std::string &key) {
  const kor::Found f = kor::FindKey(b, U(key));
  EXPECT_EQ(f.status, kor::Status::kOk) << key;
  if (f.entry != nullptr) {
    EXPECT_EQ(f.entry, b->groupBuffer.get() + b->cursor.offset()) << key;
  }
  return {f.entry != nullptr, b->cursor.offset(), b->cursor.pending()};
}

// The same search with the offsets out of play: a buffer marked changed is
// searched by walking its entries (nothing is written, the group is the
// buffered one).
Place Walked(kor::DatasetControlBlock *b, const std::string &key) {
  b->groupDirty = 1;
  const Place p = Search(b, key);
  EXPECT_EQ(kor::HeldOffsets(b), nullptr);
  b->groupDirty = 0;
  return p;
}

// The answer of a walk that compares every entry from the start: the first
// entry that does not sort before the key, found when it is equal.
Place Expected(const kor::IndexState *b, const std::string &key) {
  const uint8_t *g = b->groupBuffer.get();
  uint32_t o = kor::GROUP_HEADER;
  for (; kor::Get16(g + o) != 0; o += kor::Get16(g + o)) {
    const int r = kor::SearchCompare(g + o, U(key));
    if (r >= 0) return {r == 0, static_cast<uint16_t>(o), r != 0};
  }
  return {false, static_cast<uint16_t>(o), true};
}

// Probes around every key of the buffered group: the key itself, in the
// other letter case, cut short, one longer, and keys just below and above.
std::vector<std::string> ProbesOf(const kor::IndexState *b) {
  std::vector<std::string> probes = {"!", "~~~~"};
  for (uint16_t o : Hops(b)) {
    const uint8_t *e = b->groupBuffer.get() + o;
    std::string key(reinterpret_cast<const char *>(kor::EntryKey(e)), kor::EntryKeyLength(e));
    if (key.find('\0') != std::string::npos) continue;
    std::string other = key;
    for (char &c : other) c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
    probes.push_back(key);
    probes.push_back(other);
    probes.push_back(key + "!");
    if (key.size() > 1) probes.push_back(key.substr(0, key.size() - 1));
    std::string below = key, above = key;
    below.back() = static_cast<char>(below.back() - 1);
    if (below.back() == 0) below.back() = '!';
    above.back() = static_cast<char>(above.back() + 1);
    probes.push_back(below);
    probes.push_back(above);
  }
  return probes;
}

// Every probe of the buffered group (groups[g-1] is its logical number):
// the search over the offsets, the walk and the reference agree.
void SearchesAgree(kor::DatasetControlBlock *b, uint16_t group) {
  for (const std::string &probe : ProbesOf(b)) {
    ASSERT_EQ(kor::Code(kor::ReadGroup(b, group, b->header.groupSize)), 0);
    const Place expected = Expected(b, probe);
    // A probe that belongs to another group moves the search there; only
    // those of this group compare the two in-group searches.
    const Place halved = Search(b, probe);
    if (b->cursor.group() != group) continue;
    ASSERT_NE(kor::HeldOffsets(b), nullptr) << probe;
    EXPECT_EQ(halved, expected) << "group " << group << " probe '" << probe << "'";
    EXPECT_EQ(Walked(b, probe), expected) << "group " << group << " probe '" << probe << "'";
  }
}

void PutSlot(kor::DatasetControlBlock *b, uint32_t slot, const std::vector<uint8_t> &bytes) {
  ASSERT_TRUE(kor::WriteAt(b->dataFile, (slot - 1) * b->header.groupSize, bytes.data(),
                           static_cast<uint32_t>(bytes.size())));
}

TEST(EntryOffsets, SearchOfHandMadeGroupsMatchesTheWalk) {
  const uint16_t gs = 1024;
  const std::string piece(300, 'p');
  struct Case {
    const char *name;
    std::vector<EntrySpec> entries;
  };
  const std::vector<Case> cases = {
      {"empty group", {}},
      {"one entry", {{0xFFFF, "m", "1"}}},
      {"keys apart", {{0xFFFF, "b", "1"}, {0xFFFF, "d", "2"}, {0xFFFF, "f", "3"}, {0xFFFF, "h", "4"}}},
      {"a record in pieces between two",
       {{0xFFFF, "a", "x"}, {1, "b", piece}, {2, "b", piece}, {0xFFFD, "b", "end"}, {0xFFFF, "c", "y"}}},
      {"pieces at the start and at the end",
       {{2, "a", piece}, {0xFFFE, "a", "end"}, {0xFFFF, "b", "x"}, {1, "c", piece}}},
      {"prefixes and letter case", {{0xFFFF, "AB", ""}, {0xFFFF, "abc", ""}, {0xFFFF, "ABCD", ""}, {0xFFFF, "b", ""}}},
      {"odd and even counts", {{0xFFFF, "k1", ""}, {0xFFFF, "k2", ""}, {0xFFFF, "k3", ""}, {0xFFFF, "k4", ""},
                               {0xFFFF, "k5", ""}, {0xFFFF, "k6", ""}, {0xFFFF, "k7", ""}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DatasetShape shape;
    FixtureDataset ds(shape);
    kor::DatasetControlBlock *b = ds.block();
    b->header.groupCount = 1;
    b->groupTable[0] = 1;
    ASSERT_NO_FATAL_FAILURE(PutSlot(b, 1, MakeGroup(gs, c.entries)));
    b->cursor.DropGroup();
    ASSERT_EQ(kor::Code(kor::ReadGroup(b, 1, gs)), 0);
    // The read's check took the offsets.
    EXPECT_EQ(Held(b), Hops(b));
    EXPECT_EQ(kor::LastEntry(b), Hops(b).empty() ? kor::GROUP_HEADER : Hops(b).back());
    ASSERT_NO_FATAL_FAILURE(SearchesAgree(b, 1));
  }
}

TEST(EntryOffsets, DamagedGroupIsSearchedByTheWalk) {
  FixtureDataset ds;
  kor::DatasetControlBlock *b = ds.block();
  b->header.groupCount = 1;
  b->groupTable[0] = 1;
  // usedBytes names a place short of the terminator: the group fails its
  // check, which a writer's read of an unchecked copy would not report.
  auto group = MakeGroup(1024, {{0xFFFF, "b", "1"}, {0xFFFF, "d", "2"}, {0xFFFF, "f", "3"}});
  std::memcpy(b->groupBuffer.get(), group.data(), group.size());
  kor::Put16(b->groupBuffer.get() + 2, 20);
  b->cursor.Hold(1, 1);
  EXPECT_EQ(kor::TakeOffsets(b), nullptr);
  EXPECT_EQ(kor::HeldOffsets(b), nullptr);
  bool found = kor::FindKey(b, U("d")).entry != nullptr;
  EXPECT_TRUE(found);
}

// Keys k0000.. in ascending order with data of `length` bytes.
void Fill(kor::DatasetControlBlock *b, int count, size_t length) {
  std::string data(length, 'd');
  for (int i = 0; i < count; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%04d", i);
    ASSERT_EQ(kor::Code(kor::StoreRecord(b, U(key), U(data), static_cast<uint16_t>(length), kor::StoreRule::kAny)), 0);
  }
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
}

TEST(EntryOffsets, CopiesKeepThemAndChangesDropThem) {
  DatasetShape shape;
  shape.initialGroups = 8;
  shape.groupCacheKilobytes = 64;
  FixtureDataset ds(shape);
  kor::DatasetControlBlock *b = ds.block();
  ASSERT_NO_FATAL_FAILURE(Fill(b, 40, 100));
  ASSERT_GE(b->header.groupCount, 3);
  ASSERT_EQ(kor::Code(kor::ReadGroup(b, 2, 1024)), 0);
  const std::vector<uint16_t> second = Hops(b);
  ASSERT_EQ(kor::Code(kor::ReadGroup(b, 3, 1024)), 0);
  // Group 2 again, from its copy: its offsets come with it, and the slot on
  // disk is not read (it is spoilt behind the copy's back to show it).
  const uint32_t slot = kor::SlotOf(b->groupTable[1]);
  ASSERT_NO_FATAL_FAILURE(PutSlot(b, slot, MakeGroup(1024, {{0xFFFF, "zz", ""}})));
  ASSERT_EQ(kor::Code(kor::ReadGroup(b, 2, 1024)), 0);
  EXPECT_EQ(Held(b), second);

  // A reader's reads trade allocations with the copies: the offsets go to
  // the buffer with the bytes, and come back with them.
  b->lockOnRefresh = 1;
  for (int round = 0; round < 2; ++round) {
    for (uint16_t g = 1; g <= 3; ++g) {
      SCOPED_TRACE(g);
      ASSERT_EQ(kor::Code(kor::ReadGroup(b, g, 1024)), 0);
      EXPECT_EQ(Held(b), Hops(b));
      EXPECT_FALSE(Hops(b).empty());
    }
  }
  b->lockOnRefresh = 0;

  // A change drops them; the write that ends it takes those of the bytes
  // written, with its check.
  ASSERT_NE(kor::FindKey(b, U("k0015")).entry, nullptr);
  ASSERT_EQ(kor::Code(kor::StoreRecord(b, U("k0015a"), U("new"), 3, kor::StoreRule::kAny)), 0);
  EXPECT_EQ(kor::HeldOffsets(b), nullptr);
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
  EXPECT_EQ(Held(b), Hops(b));
  EXPECT_NE(kor::FindKey(b, U("k0015a")).entry, nullptr);
  EXPECT_EQ(Held(b), Hops(b));
  // A change undone puts the old bytes back (a short entry in the last
  // group, which has room for it: nothing is written): the offsets are
  // taken again.
  ASSERT_NE(kor::FindKey(b, U("k0039")).entry, nullptr);
  ASSERT_LT(kor::GroupUsedBytes(b->groupBuffer.get()) + 20u, 1024u);
  ASSERT_EQ(Held(b), Hops(b));
  kor::ChangeGuard guard;
  guard.Take(b);
  ASSERT_EQ(kor::Code(kor::StoreRecord(b, U("k0039b"), U("new"), 3, kor::StoreRule::kAny)), 0);
  ASSERT_TRUE(guard.Undo());
  EXPECT_EQ(kor::HeldOffsets(b), nullptr);
  EXPECT_EQ(kor::FindKey(b, U("k0039b")).entry, nullptr);
  EXPECT_EQ(Held(b), Hops(b));
}

// Groups as the dataset makes them, through the exports: primary entries,
// secondary entries with duplicate values, dictionary entries and records
// spread over several groups.
TEST(EntryOffsets, SearchOfTheDatasetsGroupsMatchesTheWalk) {
  rectest::Dataset ds;
  ASSERT_NO_FATAL_FAILURE(ds.Make(rectest::THREE_STRINGS));
  for (int i = 0; i < 120; ++i) {
    char key[16], value[16];
    std::snprintf(key, sizeof key, "%c%03d", i % 2 ? 'K' : 'k', i);
    std::snprintf(value, sizeof value, "v%02d", i % 7);  // duplicate secondary values
    const std::string payload(i % 10 == 0 ? 2500 : 20, 'p');  // some records in pieces
    ASSERT_EQ(KOR_OK, ds.PutThree(key, value, "b", payload));
  }
  for (int i = 0; i < 12; ++i) ASSERT_EQ(KOR_OK, ds.WriteDict("entry" + std::to_string(i), "text"));
  kor::DatasetControlBlock *b = ds.block();
  ASSERT_EQ(kor::WriteBack(b, kor::WriteBackScope::kAll), kor::Status::kOk);
  ASSERT_GE(b->header.groupCount, 10);
  for (uint16_t g = 1; g <= b->header.groupCount; ++g) {
    SCOPED_TRACE(g);
    ASSERT_EQ(kor::Code(kor::ReadGroup(b, g, b->header.groupSize)), 0);
    ASSERT_NO_FATAL_FAILURE(SearchesAgree(b, g));
  }
}

}  // namespace
