// The index against an in-memory model: thousands of stores, replacements
// and deletes in random, ascending and descending key order, with records
// from empty to several groups long, in small groups so that splits and
// removals happen all the time. After every phase the files must hold
// exactly the model, every on-disk invariant must hold, and walks in both
// directions must return the model.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "index/group.h"
#include "index/insert.h"
#include "index/remove.h"
#include "index/search.h"
#include "format/key_text.h"
#include "index/sync.h"
#include "support/dataset_fixture.h"
#include "support/status_print.h"

namespace {

using kortest::DatasetShape;
using kortest::FixtureDataset;
using kortest::StoredRecord;

// Each change goes through Store or Delete, which call the index first and then make the same
// change in a std::map, so the map says what the dataset must hold. Verify compares the two after
// a phase: it writes buffered changes back, reads the files, walks and searches through the block,
// then reopens the dataset, so the next phase starts from what the files hold. One random
// generator with a fixed seed supplies keys, lengths, data and letter cases, so adding or dropping
// a draw shifts everything drawn after it.
const uint8_t *U(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.c_str()); }

struct CaseLess {
  // Ordering by the index's own comparison gives the map the same key order and the same idea of
  // equal keys, so "ab" and "AB" share one map entry.
  bool operator()(const std::string &a, const std::string &b) const {
    return kor::CompareText(true, U(a), kor::UNBOUNDED, U(b), kor::UNBOUNDED) < 0;
  }
};
// Key as compared -> (key as last stored, data).
using Model = std::map<std::string, std::pair<std::string, std::string>, CaseLess>;

struct Param {
  bool firstKeyFile;
  uint16_t cacheKilobytes;
  // Zero, the default, leaves group copies out, so two-value parameters such as Param{true, 1} run
  // without them.
  uint32_t groupCopyKilobytes = 0;  // copies of whole groups; 8 KB holds 8 of them
};

void PrintTo(const Param &p, std::ostream *os) {
  *os << (p.firstKeyFile ? "first-key file" : "no first-key file") << ", cache " << p.cacheKilobytes
      << " KB, group copies " << p.groupCopyKilobytes << " KB";
}

// Test names within a suite must be unique. Param{true, 1} and Param{true, 1, 8} differ only by
// the suffix, giving FirstKeysCached and FirstKeysCachedGroupCopies8.
std::string Name(const testing::TestParamInfo<Param> &info) {
  return std::string(info.param.firstKeyFile ? "FirstKeys" : "Probes") +
         (info.param.cacheKilobytes ? "Cached" : "Uncached") +
         (info.param.groupCopyKilobytes ? "GroupCopies" + std::to_string(info.param.groupCopyKilobytes) : "");
}

class IndexModel : public testing::TestWithParam<Param> {
 protected:
  IndexModel() : rng_(20240611u) {
    DatasetShape shape;
    shape.groupSize = 1024;
    shape.keyLength = 40;  // first-key records of 43 bytes hold 40 key bytes
    shape.firstKeyFile = GetParam().firstKeyFile;
    shape.cacheKilobytes = GetParam().cacheKilobytes;
    shape.groupCacheKilobytes = GetParam().groupCopyKilobytes;
    ds_ = std::make_unique<FixtureDataset>(shape);
  }

  // Fetched anew on each call because Verify reopens the dataset; do not keep the pointer across a
  // Verify.
  kor::DatasetControlBlock *b() { return ds_->block(); }

  // Bytes take any value including zero, so the length must travel beside the data and never be
  // taken from a terminator.
  std::string Data(size_t length) {
    std::string d(length, '\0');
    for (char &c : d) c = static_cast<char>(rng_() & 0xFF);
    return d;
  }
  // Mostly short records, some of a few hundred bytes, some over several
  // groups (an entry carries at most about 460 data bytes here).
  size_t RandomLength() {
    // Gives 0 to 59 bytes in 55 of 100 cases, 60 to 659 in 30 and 600 to 3199 in 15. At about 460
    // bytes an entry, 3199 bytes need seven entries.
    uint32_t r = rng_() % 100;
    if (r < 55) return rng_() % 60;
    if (r < 85) return 60 + rng_() % 600;
    return 600 + rng_() % 2600;
  }
  std::string RandomCase(std::string key) {
    // Starts at 1 to leave the leading 0xFE byte alone; each letter after it costs one draw and
    // flips case half the time.
    for (size_t i = 1; i < key.size(); ++i) {
      char c = key[i];
      if ((c >= 'a' && c <= 'z') && (rng_() & 1)) key[i] = static_cast<char>(c - 32);
      else if ((c >= 'A' && c <= 'Z') && (rng_() & 1)) key[i] = static_cast<char>(c + 32);
    }
    return key;
  }
  // Short keys from a small alphabet (so that stores hit existing keys),
  // and keys of 41 to 43 bytes sharing a 40-byte stem, which first-key
  // records can hold only cut.
  std::string RandomKey() {
    std::string key = "\xFE";
    if (rng_() % 5 == 0) {
      key += std::string(39, 'P');
      // One to three letters out of four make only 84 distinct long keys, so the roughly 300 long
      // keys among 1500 stores mostly replace existing records.
      size_t n = 1 + rng_() % 3;
      for (size_t i = 0; i < n; ++i) key += static_cast<char>('a' + rng_() % 4);
    } else {
      size_t n = 1 + rng_() % 5;
      for (size_t i = 0; i < n; ++i) key += static_cast<char>('a' + rng_() % 6);
    }
    return RandomCase(key);
  }

  void Store(const std::string &key, const std::string &data) {
    ASSERT_EQ(kor::Code(kor::StoreRecord(b(), U(key), U(data), static_cast<uint16_t>(data.size()), kor::StoreRule::kAny)), 0)
        << "storing " << key.substr(1);
    // The erase is needed because emplace leaves an existing entry untouched: after storing "ab"
    // and then "AB", the model must hold the spelling "AB" and the new data.
    model_.erase(key);
    model_.emplace(key, std::make_pair(key, data));
  }
  void Delete(const std::string &key) {
    // Looked up before the call, since the model decides which status is right: an absent key must
    // be refused with KOR_NOT_FOUND.
    bool present = model_.count(key) != 0;
    ASSERT_EQ(kor::Code(kor::DeleteRecord(b(), U(key))), present ? 0 : KOR_NOT_FOUND) << "deleting " << key.substr(1);
    model_.erase(key);
  }
  // The model must not be empty, or the modulus divides by zero. The key is returned by value, so
  // Delete can erase the map entry it came from.
  std::string AnyStoredKey() {
    auto it = model_.begin();
    std::advance(it, static_cast<long>(rng_() % model_.size()));
    return it->second.first;
  }

  std::vector<StoredRecord> Expected() const {
    std::vector<StoredRecord> out;
    for (const auto &kv : model_) out.push_back(StoredRecord{kv.second.first, kv.second.second});
    return out;
  }

  // Reassembles records from entries met in key order.
  static std::string Assemble(const std::vector<std::pair<std::string, std::pair<uint16_t, std::string>>> &entries,
                              std::vector<StoredRecord> *out) {
    for (const auto &e : entries) {
      uint16_t segment = e.second.first;
      if (kor::IsFirstSegment(segment)) {
        out->push_back(StoredRecord{e.first, e.second.second});
      } else {
        // The comparison is exact, so a continuation must repeat its record's key in the same
        // letter case. Segment numbers are not compared here; pieces in a wrong order show up as
        // differing data in ExpectSame.
        if (out->empty() || out->back().key != e.first) return "continuation without its record: " + e.first;
        out->back().data += e.second.second;
      }
    }
    return std::string();
  }

  void ExpectWalks() {
    using Entry = std::pair<std::string, std::pair<uint16_t, std::string>>;
    // Copies the entry out, because the pointer leads into the group buffer, which a later step
    // may fill with another group.
    auto take = [](const uint8_t *e) {
      return Entry(std::string(reinterpret_cast<const char *>(kor::EntryKey(e)), kor::EntryKeyLength(e)),
                   {kor::EntrySegment(e), std::string(reinterpret_cast<const char *>(kor::EntryData(e)),
                                                      kor::EntryDataLength(e))});
    };
    std::vector<Entry> forward;
    EXPECT_EQ(kor::Code(kor::LoadFirstGroup(b())), 0);
    kor::Found step;
    while ((step = kor::NextEntry(b())).entry != nullptr) forward.push_back(take(step.entry));
    // A null entry ends the loop both at the end of the data and on an error; only the status
    // tells them apart.
    EXPECT_EQ(kor::Code(step.status), 0);
    EXPECT_EQ(b()->cursor.pending(), 1);
    std::vector<StoredRecord> records;
    ASSERT_EQ(Assemble(forward, &records), "");
    ExpectSame(records, "forward walk");

    std::vector<Entry> backward;
    // This key sorts above every stored key, which all begin with 0xFE, so the failed search
    // leaves the cursor behind the last entry, where the backward walk starts.
    EXPECT_EQ(kor::FindKey(b(), U("\xFF\xFF\xFF")).entry, nullptr);
    while ((step = kor::PrevEntry(b())).entry != nullptr) backward.push_back(take(step.entry));
    EXPECT_EQ(kor::Code(step.status), 0);
    // Walking back meets a record's segments as 3, 2, 1, while Assemble needs the first segment
    // before its continuations.
    std::vector<Entry> reversed(backward.rbegin(), backward.rend());
    records.clear();
    ASSERT_EQ(Assemble(reversed, &records), "");
    ExpectSame(records, "backward walk");
  }

  void ExpectSame(const std::vector<StoredRecord> &got, const char *what) {
    std::vector<StoredRecord> want = Expected();
    // Must stop on a size mismatch, since the loop below indexes both vectors by the same i.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].key, want[i].key) << what << " at " << i;
      ASSERT_EQ(got[i].data, want[i].data) << what << " for " << got[i].key.substr(1);
    }
  }

  // A sample of keys found by search, in any letter case.
  void ExpectFinds() {
    for (int i = 0; i < 40 && !model_.empty(); ++i) {
      std::string key = RandomCase(AnyStoredKey());
      const uint8_t *e = kor::FindKey(b(), U(key)).entry;
      ASSERT_NE(e, nullptr) << key.substr(1);
      EXPECT_TRUE(kor::IsFirstSegment(kor::EntrySegment(e)));
      EXPECT_EQ(kor::CompareEntryKey(e, U(key)), 0);
    }
    // Cannot be stored: short random keys have at most five letters from a to f, and the long ones
    // begin with the P stem. A plain miss must still report success as its status.
    std::string missing = "\xFE" "zzzzzzzz";
    const kor::Found miss = kor::FindKey(b(), U(missing));
    EXPECT_EQ(miss.entry, nullptr);
    EXPECT_EQ(kor::Code(miss.status), 0);
  }

  void Verify(const char *phase) {
    SCOPED_TRACE(phase);
    // Has to come first, because the check that follows reads the files and would miss changes
    // still held in buffers.
    ASSERT_EQ(kor::WriteBack(b(), kor::WriteBackScope::kAll), kor::Status::kOk);
    std::vector<StoredRecord> records;
    ASSERT_EQ(kortest::CheckDatasetFiles(b(), &records), "");
    ExpectSame(records, "files");
    ExpectWalks();
    ExpectFinds();
    // What the files hold is complete: a fresh block works on from them.
    ds_->Reopen();
    ASSERT_NE(b(), nullptr);
    EXPECT_EQ(b()->header.recordCount, model_.size());
  }

  std::mt19937 rng_;
  std::unique_ptr<FixtureDataset> ds_;
  Model model_;
};

TEST_P(IndexModel, MatchesTheModelThroughEveryPhase) {
  for (int i = 0; i < 1500; ++i) {
    ASSERT_NO_FATAL_FAILURE(Store(RandomKey(), Data(RandomLength())));
    // Checkpoints fall after 500, 1000 and 1500 stores. The last is followed directly by the
    // Verify below, which thus checks a newly reopened block with no changes in between.
    if (i % 500 == 499) {
      ASSERT_NO_FATAL_FAILURE(Verify("random stores, checkpoint"));
    }
  }
  ASSERT_NO_FATAL_FAILURE(Verify("random stores"));
  const uint32_t grown = b()->header.groupCount;
  EXPECT_GT(grown, 20u);

  for (int i = 0; i < 800; ++i) {
    // The key is already stored, so each pass replaces a record, usually under another spelling,
    // and the record count stays the same.
    ASSERT_NO_FATAL_FAILURE(Store(RandomCase(AnyStoredKey()), Data(RandomLength())));
  }
  ASSERT_NO_FATAL_FAILURE(Verify("replacements"));

  for (int i = 0; i < 700 && !model_.empty(); ++i) {
    // Every seventh delete, 100 of the 700, takes a random key that may be absent, which exercises
    // the not-found path too.
    ASSERT_NO_FATAL_FAILURE(Delete(i % 7 == 0 ? RandomKey() : RandomCase(AnyStoredKey())));
  }
  ASSERT_NO_FATAL_FAILURE(Verify("random deletes"));

  char key[32];
  for (int i = 0; i < 700; ++i) {
    // The literal is split because A is a hex digit and would otherwise be read as part of the
    // \xFE escape.
    std::snprintf(key, sizeof key, "\xFE" "A%05d", i);
    // Every tenth record has 1500 bytes, about four entries; the others have 30 to 229 bytes and
    // fit in one.
    ASSERT_NO_FATAL_FAILURE(Store(key, Data(i % 10 == 0 ? 1500 : 30 + rng_() % 200)));
  }
  ASSERT_NO_FATAL_FAILURE(Verify("ascending stores"));
  for (int i = 700; i > 0; --i) {
    std::snprintf(key, sizeof key, "\xFE" "D%05d", i);
    ASSERT_NO_FATAL_FAILURE(Store(key, Data(i % 10 == 0 ? 1500 : 30 + rng_() % 200)));
  }
  ASSERT_NO_FATAL_FAILURE(Verify("descending stores"));

  for (int i = 0; i < 700; ++i) {
    // Lower case on purpose: the records were stored under "A", so each delete must match across
    // letter case.
    std::snprintf(key, sizeof key, "\xFE" "a%05d", i);
    ASSERT_NO_FATAL_FAILURE(Delete(key));
  }
  ASSERT_NO_FATAL_FAILURE(Verify("ascending deletes"));
  for (int i = 700; i > 0; --i) {
    std::snprintf(key, sizeof key, "\xFE" "d%05d", i);
    ASSERT_NO_FATAL_FAILURE(Delete(key));
  }
  ASSERT_NO_FATAL_FAILURE(Verify("descending deletes"));

  while (!model_.empty()) ASSERT_NO_FATAL_FAILURE(Delete(AnyStoredKey()));
  ASSERT_NO_FATAL_FAILURE(Verify("everything deleted"));
  // The last group stays even when it holds no records, so the count ends at one, not zero.
  EXPECT_EQ(b()->header.groupCount, 1u);

  for (int i = 0; i < 300; ++i) ASSERT_NO_FATAL_FAILURE(Store(RandomKey(), Data(RandomLength())));
  ASSERT_NO_FATAL_FAILURE(Verify("stores after emptying"));
}

// Room for 8 group copies is less than the more than 20 groups the first phase must reach, so
// copies cannot cover the dataset; 4096 KB has room for 4096 groups.
INSTANTIATE_TEST_SUITE_P(Variants, IndexModel,
                         testing::Values(Param{true, 0}, Param{true, 1}, Param{false, 0}, Param{false, 1},
                                         Param{true, 1, 8}, Param{false, 0, 4096}),
                         Name);

}  // namespace
