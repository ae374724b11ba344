// The first-key file held in memory by a process in a shared mode while
// another process changes the dataset: the copy must never steer a search
// to the wrong group after the other process moved first keys, split groups
// or removed them, whether its changes come between this process's reads
// or during them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sharing_fixture.h"

namespace {

using shareagent::Pattern;
using shareagent::SeedOf;
using sharetest::Agent;
using sharetest::RunAgent;
using sharetest::SharedSet;

std::string Key(char stem, int i) {
  char key[16];
  std::snprintf(key, sizeof key, "%c%03d", stem, i);
  return key;
}

// What the files hold now, and the copy in memory when there is one.
void ExpectCopyMatchesFile(SharedSet &ds) {
  const kor::DatasetControlBlock *b = ds.block();
  if (b->firstKeyImage.get() == nullptr) return;
  const std::string file = kortest::ReadFileBytes(ds.Paths().firstKey);
  ASSERT_LE(b->firstKeyImageSize, file.size());
  EXPECT_EQ(0, std::memcmp(b->firstKeyImage.get(), file.data(), b->firstKeyImageSize));
}

// Rounds of: this process reads every record until its copy is loaded;
// another process then puts keys below every first key, inside groups and
// at the end, and deletes what the last round put; this process must find
// exactly the records the model holds.
TEST(SharedFirstKeyCopy, FollowsAnotherProcessesChangesBetweenReads) {
  SharedSet ds;
  ASSERT_EQ(KOR_OK, ds.Create(1024, 1));
  ASSERT_EQ(KOR_OK, ds.Open(MODE_SHARED_UPDATE));
  std::map<std::string, std::string> model;
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(KOR_OK, ds.Put(Key('m', i), 60, 1));
    model[Key('m', i)] = Pattern(Key('m', i), 60, 1);
  }
  std::vector<std::string> lastRound;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int pass = 0; pass < 3; ++pass) {
      for (const auto &[key, data] : model) {
        SharedSet::Read r = ds.Get(GET_FIND | RETURN_PACKED, key);
        ASSERT_EQ(KOR_OK, r.code) << key;
        ASSERT_TRUE(r.record == data) << key;
      }
    }
    ASSERT_NE(ds.block()->firstKeyImage.get(), nullptr);
    ASSERT_NE(ds.block()->groupCopies.get(), nullptr);
    ExpectCopyMatchesFile(ds);

    std::vector<std::string> script = {"open 3"};
    std::vector<std::string> added;
    for (int j = 0; j < 12; ++j) added.push_back(Key(static_cast<char>('a' + round), j));
    for (int i = round; i < 200; i += 9) added.push_back(Key('m', i) + "x" + std::to_string(round));
    for (int j = 0; j < 8; ++j) added.push_back(Key(static_cast<char>('t' + round), j));
    for (const std::string &key : added) {
      script.push_back("put " + key + " 90 " + std::to_string(round + 2));
      model[key] = Pattern(key, 90, static_cast<uint32_t>(round + 2));
    }
    for (const std::string &key : lastRound) {
      script.push_back("delete " + key);
      model.erase(key);
    }
    // Some first keys of the filled groups go too.
    for (int i = round * 3; i < 200; i += 17) {
      if (model.erase(Key('m', i)) != 0) script.push_back("delete " + Key('m', i));
    }
    // Others are replaced by records of the same length: their groups keep
    // their shape and only their bytes change, which a copy of the group
    // kept from before would not show.
    for (int i = round + 1; i < 200; i += 13) {
      if (model.count(Key('m', i)) == 0) continue;
      script.push_back("put " + Key('m', i) + " 60 " + std::to_string(round + 20));
      model[Key('m', i)] = Pattern(Key('m', i), 60, static_cast<uint32_t>(round + 20));
    }
    script.push_back("close");
    RunAgent(ds.dir, ds.name, script);
    lastRound = added;

    for (const auto &[key, data] : model) {
      SharedSet::Read r = ds.Get(GET_FIND | RETURN_PACKED, key);
      ASSERT_EQ(KOR_OK, r.code) << key;
      ASSERT_TRUE(r.record == data) << key;
    }
    for (int i = 0; i < 200; ++i) {
      if (model.count(Key('m', i)) == 0) {
        EXPECT_EQ(KOR_NOT_FOUND, ds.Get(GET_FIND | RETURN_PACKED, Key('m', i)).code) << i;
      }
    }
    ExpectCopyMatchesFile(ds);
  }
}

// Another process deletes the first record of a group, so that the group's
// first key moves up without any split or removal, and stores a key that
// now belongs at the end of the group before, below the new first key but
// above the old one (in the room of a record deleted there). The copy of this process still holds the old first key
// and would steer the search to the later group: the two records that its
// choice rests on are read from the file, and every record is found.
TEST(SharedFirstKeyCopy, AFirstKeyMovedUpByAnotherProcessIsCaught) {
  SharedSet ds;
  ASSERT_EQ(KOR_OK, ds.Create(1024, 1));
  ASSERT_EQ(KOR_OK, ds.Open(MODE_SHARED_UPDATE));
  std::map<std::string, std::string> model;
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(KOR_OK, ds.Put(Key('m', i), 60, 1));
    model[Key('m', i)] = Pattern(Key('m', i), 60, 1);
  }
  const auto readAll = [&] {
    for (const auto &[key, data] : model) {
      SharedSet::Read r = ds.Get(GET_FIND | RETURN_PACKED, key);
      ASSERT_EQ(KOR_OK, r.code) << key;
      ASSERT_TRUE(r.record == data) << key;
    }
  };
  for (int pass = 0; pass < 3; ++pass) ASSERT_NO_FATAL_FAILURE(readAll());
  const kor::DatasetControlBlock *b = ds.block();
  ASSERT_NE(b->firstKeyImage.get(), nullptr);
  ASSERT_GE(b->header.groupCount, 6);
  // The first keys of some groups in the middle, from the copy.
  std::vector<std::string> script = {"open 3"};
  std::vector<std::string> moved;
  for (uint16_t g = 2; g + 1 < b->header.groupCount; g += 2) {
    const uint32_t slot = b->groupTable[g] & 0xFFFFFF;
    const uint8_t *record = b->firstKeyImage.get() + (slot - 1) * b->header.firstKeyRecordSize;
    // The index key: the key number's byte, then the primary key.
    const std::string first(reinterpret_cast<const char *>(record + 3));
    ASSERT_EQ(1u, model.count(first)) << first;
    // The last record of the group before goes too, so that the new one
    // fits there without a split (which would drop the copy).
    auto before = model.find(first);
    ASSERT_NE(before, model.begin());
    --before;
    script.push_back("delete " + before->first);
    model.erase(before);
    script.push_back("delete " + first);
    model.erase(first);
    const std::string between = first + "z";
    script.push_back("put " + between + " 60 7");
    model[between] = Pattern(between, 60, 7);
    moved.push_back(between);
  }
  script.push_back("close");
  const uint32_t structure = kortest::ReadMapHeader(ds.Paths().map).structureCount;
  RunAgent(ds.dir, ds.name, script);
  ASSERT_EQ(structure, kortest::ReadMapHeader(ds.Paths().map).structureCount) << "a group split or went";
  // Each new key is looked for with the buffer on a far group, so that the
  // search goes by the first keys.
  for (const std::string &key : moved) {
    ASSERT_EQ(KOR_OK, ds.Get(GET_FIND | RETURN_PACKED, Key('m', 199)).code);
    SharedSet::Read r = ds.Get(GET_FIND | RETURN_PACKED, key);
    ASSERT_EQ(KOR_OK, r.code) << key;
    EXPECT_TRUE(r.record == model[key]) << key;
  }
  ASSERT_NO_FATAL_FAILURE(readAll());
  ExpectCopyMatchesFile(ds);
}

// Another process changes the dataset in bursts with pauses (so that this
// process loads its copy in between) while this process reads records that
// the other never touches: each read finds its record, whole, or answers
// KOR_BUSY and is made again.
TEST(SharedFirstKeyCopy, ReadsDuringAnotherProcessesChangesFindEveryRecord) {
  SharedSet ds;
  ASSERT_EQ(KOR_OK, ds.Create(1024, 1));
  ASSERT_EQ(KOR_OK, ds.Open(MODE_SHARED_UPDATE));
  std::vector<std::string> stable;
  for (int i = 0; i < 150; ++i) {
    stable.push_back(Key('m', 2 * i));
    ASSERT_EQ(KOR_OK, ds.Put(stable.back(), 60, 1));
  }
  ASSERT_EQ(KOR_OK, ds.Close());
  ASSERT_EQ(KOR_OK, ds.Open(MODE_SHARED_READ));

  const std::string done = ds.dir.File("done");
  std::vector<std::string> script = {"open 3"};
  for (int burst = 0; burst < 20; ++burst) {
    // Odd keys between the stable ones, and keys below all of them, come
    // and go: groups split, lose their first entries and are removed.
    for (int i = burst % 5; i < 300; i += 5) {
      if (i % 2 == 1) script.push_back("put " + Key('m', i) + " 200 " + std::to_string(burst));
    }
    for (int j = 0; j < 6; ++j) script.push_back("put " + Key('a', burst * 6 + j) + " 150 1");
    for (int i = (burst + 2) % 5; i < 300; i += 5) {
      if (i % 2 == 1) script.push_back("delete " + Key('m', i));
    }
    for (int j = 0; j < 6; ++j) script.push_back("delete " + Key('a', burst * 6 + j));
    script.push_back("sleep 20");
  }
  script.push_back("touch " + done);
  script.push_back("close");
  Agent agent = sharetest::StartAgent(ds.dir, ds.name, script);

  int reads = 0, busy = 0, withCopy = 0;
  while (!kortest::FileExists(done) && reads < 2000000) {
    const std::string &key = stable[static_cast<size_t>(reads) % stable.size()];
    SharedSet::Read r = ds.Get(GET_FIND | RETURN_PACKED, key);
    ++reads;
    if (r.code == KOR_BUSY) {
      ++busy;
      continue;
    }
    ASSERT_EQ(KOR_OK, r.code) << key << " at read " << reads;
    ASSERT_EQ(1, SeedOf(key, r.record)) << key;
    if (ds.block()->firstKeyImage.get() != nullptr) ++withCopy;
  }
  EXPECT_EQ(0, sharetest::WaitAgent(&agent));
  // The copy was in use for part of the reads, or the test proved nothing.
  EXPECT_GT(withCopy, 0) << reads << " reads, " << busy << " busy";
  std::printf("%d reads, %d with the copy, %d busy\n", reads, withCopy, busy);
  for (const std::string &key : stable) {
    SharedSet::Read r = ds.Get(GET_FIND | RETURN_PACKED, key);
    ASSERT_EQ(KOR_OK, r.code) << key;
    EXPECT_EQ(1, SeedOf(key, r.record)) << key;
  }
}

// This process's own splits write first-key records past the end of its
// copy, which then grows without reading them back; between its rounds
// another process splits too, and the copy grows by that process's records
// from the file. After each round the copy is the file and every record
// is found.
TEST(SharedFirstKeyCopy, GrowsWithThisProcessesSplitsAndAnothersInTurn) {
  SharedSet ds;
  ASSERT_EQ(KOR_OK, ds.Create(1024, 1));
  ASSERT_EQ(KOR_OK, ds.Open(MODE_SHARED_UPDATE));
  std::map<std::string, std::string> model;
  const auto put = [&](const std::string &key, uint32_t seed) {
    ASSERT_EQ(KOR_OK, ds.Put(key, 60, seed)) << key;
    model[key] = Pattern(key, 60, seed);
  };
  const auto readAll = [&] {
    for (const auto &[key, data] : model) {
      SharedSet::Read r = ds.Get(GET_FIND | RETURN_PACKED, key);
      ASSERT_EQ(KOR_OK, r.code) << key;
      ASSERT_TRUE(r.record == data) << key;
    }
  };
  for (int i = 0; i < 100; ++i) ASSERT_NO_FATAL_FAILURE(put(Key('m', i), 1));
  ASSERT_NO_FATAL_FAILURE(readAll());
  ASSERT_NE(ds.block()->firstKeyImage.get(), nullptr);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint16_t groups = ds.block()->header.groupCount;
    // Keys above and between all others: groups split at the end and inside.
    for (int j = 0; j < 40; ++j) {
      ASSERT_NO_FATAL_FAILURE(put(Key(static_cast<char>('n' + round), j), 2));
      ASSERT_NO_FATAL_FAILURE(put(Key('m', j * 2) + "y" + std::to_string(round), 2));
    }
    ASSERT_GT(ds.block()->header.groupCount, groups);
    ASSERT_NE(ds.block()->firstKeyImage.get(), nullptr);
    ExpectCopyMatchesFile(ds);

    std::vector<std::string> script = {"open 3"};
    for (int j = 0; j < 40; ++j) {
      const std::string key = Key(static_cast<char>('a' + round), j);
      script.push_back("put " + key + " 90 3");
      model[key] = Pattern(key, 90, 3);
    }
    script.push_back("close");
    RunAgent(ds.dir, ds.name, script);
    ASSERT_NO_FATAL_FAILURE(readAll());
    ExpectCopyMatchesFile(ds);
  }
}

}  // namespace
