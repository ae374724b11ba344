// Thousands of random puts, replaces and deletes on a dataset with two
// secondary keys and small groups, checked against an in-memory model: every
// key's walk in both directions, finds by every key, and the record counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "records_fixture.h"

namespace {

using rectest::Dataset;
using rectest::Got;
using rectest::Packed;
using rectest::Three;
using rectest::Walk;

// Applies the same random operations to a dataset and to an in-memory map, then compares the two.
// Operate draws a key and a put or delete, runs it through the exports, checks the returned code
// against what the map predicts, and changes the map only when the operation should have worked.
// The Check methods derive the expected counts, walks and finds from the map. Keys and values are
// matched with ASCII case folded, while the spelling stored is compared exactly. All draws, those
// of the checks included, come from one generator with a fixed seed, so adding or moving a draw
// changes every operation after it.
std::string Fold(std::string s) {
  for (char &c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// Spaces removed at both ends and runs of spaces made one.
std::string Normalize(const std::string &s) {
  std::string out;
  for (char c : s) {
    // Drops a space at the start or after another space, so at most one is left at the end for the
    // loop below: "  a  b " gives "a b " here.
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Both strings keep the spelling they had when the entry was made, so primary can differ in case
// from the record's present key.
struct Entry {
  std::string value;
  std::string primary;
};

struct Record {
  std::string key;                    // as last stored
  std::string bytes;                  // the packed record
  std::string fieldValue[2];          // normalised keyed values in the record
  std::optional<Entry> entry[2];      // the secondary entries as they stand
};

class Model {
 public:
  std::map<std::string, Record> records;  // by folded primary key

  // Expects normalised values and a put that the dataset accepted. Storing "ab" under "k7" and
  // then "AB" under "K7" leaves the entry as "ab", "k7", although the record's key and fieldValue
  // take the new spelling. A value that becomes empty gets no entry. The old record is read before
  // the assignment at the end overwrites it.
  void Put(const std::string &key, const std::string &bytes, const std::string values[2]) {
    Record fresh;
    fresh.key = key;
    fresh.bytes = bytes;
    auto old = records.find(Fold(key));
    for (int i = 0; i < 2; ++i) {
      fresh.fieldValue[i] = values[i];
      bool exists = old != records.end();
      if (exists && Fold(values[i]) == Fold(old->second.fieldValue[i])) {
        fresh.entry[i] = old->second.entry[i];  // unchanged, even in its spelling
      } else if (!values[i].empty()) {
        fresh.entry[i] = Entry{values[i], key};
      }
    }
    records[Fold(key)] = fresh;
  }

  Walk PrimaryWalk() const {
    Walk walk;
    for (const auto &[folded, r] : records) walk.emplace_back(r.key, r.key);
    return walk;
  }

  Walk SecondaryWalk(int i) const {
    std::vector<std::pair<std::string, Entry>> sorted;
    for (const auto &[folded, r] : records) {
      // The byte 1 sorts below every character used in values and keys, so a shorter value comes
      // before its extensions: "a" with "k9" precedes "ab" with "k1". Equal values then follow
      // their primary keys.
      if (r.entry[i]) sorted.emplace_back(Fold(r.entry[i]->value + '\x01' + r.entry[i]->primary), *r.entry[i]);
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    Walk walk;
    for (const auto &[order, e] : sorted) walk.emplace_back(e.value, e.primary);
    return walk;
  }

  size_t EntryCount() const {
    size_t n = records.size();
    for (const auto &[folded, r] : records) n += (r.entry[0] ? 1 : 0) + (r.entry[1] ? 1 : 0);
    return n;
  }
};

class RecordsModelTest : public ::testing::Test {
 protected:
  void SetUp() override { ds.Make(rectest::THREE_STRINGS, 20, 1024); }

  // At most three letters from two, in either case, give only 15 values once folded, the empty one
  // included, so many records share a secondary value.
  std::string RandomValue() {
    static const char *const kAlphabet = "aAbB";
    int length = static_cast<int>(rng() % 4);
    std::string v;
    for (int i = 0; i < length; ++i) v.push_back(kAlphabet[rng() % 4]);
    if (!v.empty() && rng() % 8 == 0) v = " " + v + "  ";  // normalised away
    return v;
  }

  std::string RandomKey() {
    std::string key = std::to_string(rng() % 300);
    return (rng() % 2 ? "k" : "K") + key;
  }

  size_t RandomPayloadSize(size_t room) {
    uint32_t pick = rng() % 100;
    // About 2 in 100 payloads have 20000 to 65494 bytes, 10 have 500 to 4999, and the rest fewer
    // than 300. The top, 65494, is 65500 less the three 2-byte lengths.
    size_t size = pick < 2 ? 20000 + rng() % 45495 : pick < 12 ? 500 + rng() % 4500 : rng() % 300;
    return std::min(size, room);
  }

  // A random record: usually all three fields, sometimes nothing at all or
  // only the first field. Returns its bytes and keyed values (normalised).
  std::string RandomRecord(std::string values[2], bool *structureForm, Three *structure) {
    values[0] = values[1] = "";
    *structureForm = false;
    uint32_t shape = rng() % 100;
    if (shape < 3) return "";
    std::string a = RandomValue();
    values[0] = Normalize(a);
    if (shape < 6) return Packed({a});
    std::string b = RandomValue();
    values[1] = Normalize(b);
    std::string payload(RandomPayloadSize(65500 - 6 - a.size() - b.size()), 'x');
    // A random byte at every 97th position makes pieces that are swapped or shifted show up when
    // the record is compared.
    for (size_t i = 0; i < payload.size(); i += 97) payload[i] = static_cast<char>(rng());
    if (!bigDone && rng() % 200 == 0) {
      payload.assign(65500 - 6 - a.size() - b.size(), 'B');  // exactly the limit
      bigDone = true;
    }
    // One full record in five is put as a structure; the packed bytes are returned all the same,
    // as the model's expected form.
    if (rng() % 5 == 0) {
      *structureForm = true;
      structure->Set(a, b, payload);
    }
    return Packed({a, b, payload});
  }

  void Operate() {
    std::string key = RandomKey();
    bool exists = model.records.count(Fold(key)) > 0;
    uint32_t pick = rng() % 100;
    if (pick < 22) {
      EXPECT_EQ(exists ? KOR_OK : KOR_NOT_FOUND, ds.Delete(key)) << key;
      model.records.erase(Fold(key));
      return;
    }
    // Of 100 draws, 22 delete, 8 only add, 8 only replace and 62 store either way.
    int16_t options = pick < 30 ? PUT_ADD_ONLY : pick < 38 ? PUT_REPLACE_ONLY : PUT_STORE;
    std::string values[2];
    bool structureForm = false;
    Three structure;
    std::string bytes = RandomRecord(values, &structureForm, &structure);
    int16_t code = structureForm ? ds.Put(key, &structure, options)
                                 : ds.PutPacked(key, bytes, options);
    bool refused = (options == PUT_ADD_ONLY && exists) || (options == PUT_REPLACE_ONLY && !exists);
    ASSERT_EQ(refused ? KOR_UPDATE_VIOLATION : KOR_OK, code) << key;
    if (!refused) model.Put(key, bytes, values);
  }

  void CheckCounts() {
    EXPECT_EQ(model.records.size(), ds.header().userRecordCount);
    EXPECT_EQ(model.EntryCount(), ds.header().recordCount);
  }

  void CheckWalks() {
    Walk expected[3] = {model.PrimaryWalk(), model.SecondaryWalk(0), model.SecondaryWalk(1)};
    for (int16_t key = 0; key < 3; ++key) {
      SCOPED_TRACE(key);
      int16_t end = 0;
      EXPECT_EQ(expected[key], ds.WalkForward(key, &end));
      // The end code tells a walk that ran out of entries from one cut short by an error.
      EXPECT_EQ(KOR_NOT_FOUND, end);
      Walk backward = ds.WalkBackward(key, &end);
      std::reverse(backward.begin(), backward.end());
      EXPECT_EQ(expected[key], backward);
      EXPECT_EQ(KOR_NOT_FOUND, end);
    }
  }

  // Every record read whole by a primary walk in both directions.
  void CheckRecords() {
    for (int step : {GET_NEXT, GET_PREVIOUS}) {
      SCOPED_TRACE(step);
      ASSERT_EQ(KOR_OK, step == GET_NEXT ? ds.Bof(0) : ds.Eof(0));
      size_t seen = 0;
      for (;;) {
        Got got = ds.Get(0, step | RETURN_PACKED);
        if (got.code == KOR_NOT_FOUND) break;
        auto it = model.records.find(Fold(got.primary));
        ASSERT_NE(model.records.end(), it) << got.primary;
        // A record of 0 bytes gives its own code instead of data, but the get still moves on and
        // names the primary key, which the lookup above needs.
        if (it->second.bytes.empty()) {
          ASSERT_EQ(kor::ERR_EMPTY_PACKED_RECORD, got.code) << got.primary;
        } else {
          ASSERT_EQ(KOR_OK, got.code) << got.primary;
          ASSERT_EQ(it->second.bytes, got.record) << got.primary;
        }
        ++seen;
      }
      EXPECT_EQ(model.records.size(), seen);
    }
  }

  void CheckFinds() {
    for (int i = 0; i < 40; ++i) {
      std::string key = RandomKey();
      auto it = model.records.find(Fold(key));
      Got got = ds.Get(0, GET_FIND | RETURN_PACKED, key);
      if (it == model.records.end()) {
        EXPECT_EQ(KOR_NOT_FOUND, got.code) << key;
      } else if (it->second.bytes.empty()) {
        EXPECT_EQ(kor::ERR_EMPTY_PACKED_RECORD, got.code) << key;
      } else {
        EXPECT_EQ(KOR_OK, got.code) << key;
        EXPECT_EQ(it->second.key, got.primary);
        EXPECT_EQ(it->second.bytes, got.record) << key;
      }
    }
    for (int16_t k = 1; k <= 2; ++k) {
      Walk all = model.SecondaryWalk(k - 1);
      for (int i = 0; i < 12; ++i) {
        std::string value = Normalize(RandomValue());
        if (value.empty()) continue;
        auto first = std::find_if(all.begin(), all.end(),
                                  [&](const auto &e) { return Fold(e.first) == Fold(value); });
        Three out;
        Got got = ds.Get(k, GET_FIND, value, &out);
        if (first == all.end()) {
          EXPECT_EQ(KOR_NOT_FOUND, got.code) << value;
          continue;
        }
        ASSERT_EQ(KOR_OK, got.code) << value;
        EXPECT_EQ(first->second, got.primary);
        const Record &r = model.records.at(Fold(first->second));
        // The structure returns the field as it was put, outer spaces included, so it is
        // normalised first. It is compared with fieldValue because the entry may keep an older
        // spelling.
        EXPECT_EQ(r.fieldValue[k - 1], Normalize(Three::Text(k == 1 ? out.first : out.second)));
      }
    }
  }

  void CheckAll() {
    CheckCounts();
    CheckWalks();
    CheckFinds();
  }

  Dataset ds;
  Model model;
  std::mt19937 rng{20240611};
  bool bigDone = false;
};

TEST_F(RecordsModelTest, RandomPutsReplacesAndDeletesAgreeWithTheModel) {
  const int kOperations = 4000;
  for (int i = 1; i <= kOperations; ++i) {
    Operate();
    // An ASSERT inside Operate returns only from Operate, so the loop has to look for the failure
    // itself.
    if (HasFatalFailure()) return;
    if (i % 400 == 0) {
      SCOPED_TRACE(i);
      CheckAll();
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(ds.header().groupCount, 20);  // small groups: the index really split
  CheckRecords();
  // Everything is on disk: a fresh open sees the same dataset.
  ASSERT_EQ(KOR_OK, ds.Close());
  // Make opened with the default cache argument of 0; this open passes 8, so the same checks also
  // run with that setting.
  ASSERT_EQ(KOR_OK, ds.Open(MODE_EXCLUSIVE, 8));
  CheckAll();
  CheckRecords();
  // Deleting everything leaves empty walks and zero counts.
  std::vector<std::string> keys;
  for (const auto &[folded, r] : model.records) keys.push_back(r.key);
  std::shuffle(keys.begin(), keys.end(), rng);
  // The keys were copied out beforehand, so the model can stay as it is until every delete has
  // succeeded.
  for (const std::string &k : keys) ASSERT_EQ(KOR_OK, ds.Delete(k)) << k;
  model.records.clear();
  CheckCounts();
  CheckWalks();
}

}  // namespace
