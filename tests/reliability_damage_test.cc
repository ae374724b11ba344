// Damaged datasets: each of the four files of a sound dataset is damaged in
// one way (bits flipped, fields cleared, the file cut, two parts swapped),
// and the exports are run on the result in a child process that must end
// in time. Every walk must end, and end within the number of entries the
// files hold; every record the damage left whole must be found, or the
// read that misses it must report damage (never "not found" and never a
// clean end of a walk that passed it by).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korbase.h"
#include "support/test_support.h"

namespace {

using kortest::ReadFileBytes;
using kortest::Str;
using kortest::WriteFileBytes;

// One packed record for each key from K0000 to K0239. Both damage tests rely on this count for
// their checks and their walk limits.
constexpr int RECORDS = 240;
// Key 1 has only five distinct values, T0 to T4, so 48 records share each one and a walk on one
// value passes many entries.
constexpr int VALUES = 5;
constexpr uint32_t GROUP = 1024;
// The group table starts at this byte of the map file, right behind the last header field damaged
// below (1064, four bytes), with four bytes per group.
constexpr uint32_t HEADER = 1068;

std::string Key(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "K%04d", i);
  return text;
}
std::string Value(int i) { return "T" + std::to_string(i % VALUES); }

// Packs one field as a two-byte length, low byte first, followed by the bytes: 300 bytes are
// preceded by 0x2C 0x01. Two bytes limit a field to 65535 bytes.
std::string Field(const std::string &bytes) {
  std::string out(2, '\0');
  out[0] = static_cast<char>(bytes.size() & 0xFF);
  out[1] = static_cast<char>(bytes.size() >> 8);
  return out + bytes;
}

// Record i: its value and a payload from a few bytes to several groups.
std::string Record(int i) {
  // Every eleventh record is longer than a 1024-byte group, so it has to be stored in pieces; the
  // others hold 20 to 319 bytes. Record 3 gets 20 + 111 = 131, record 11 gets 1511.
  const size_t length = i % 11 == 0 ? 1500 + i : 20 + (i * 37) % 300;
  std::string payload(length, 'a');
  // The letters depend on the record number as well as the position, so a read that hands out
  // another record's bytes shows up in the comparison with Record(i).
  for (size_t k = 0; k < length; ++k) payload[k] = static_cast<char>('a' + (i * 7 + k * 13) % 26);
  return Field(Value(i)) + Field(payload);
}

// Each char goes through uint8_t first, since a signed char of 0x80 or more would otherwise spread
// its sign over the upper bits. There is no bounds check: the caller keeps at + 1 inside the
// string.
uint16_t Get16(const std::string &b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t Get32(const std::string &b, size_t at) {
  return Get16(b, at) | static_cast<uint32_t>(Get16(b, at + 2)) << 16;
}

// The sound dataset's files, made once.
struct Pristine {
  std::string data, map, firstKeys;
  uint32_t groups = 0;
  // A long record has pieces in several slots, and it counts as whole only if none of them is
  // spoiled.
  std::map<std::string, std::set<uint32_t>> slotsOf;  // primary key -> slots of its pieces
  std::map<std::string, uint32_t> valueSlotOf;        // primary key -> slot of its key-1 entry
  // Counts the entries of all kinds in all groups, pieces and key-1 entries included; Exercise
  // derives its limit on walk steps from it.
  size_t entries = 0;
};

// Builds the dataset through the library, then parses the raw files itself to learn which slot
// holds what, so the expectations don't depend on the read calls under test. The static runs once;
// the tests call this before they fork, so each child inherits the finished result.
const Pristine &Sound() {
  static Pristine p = [] {
    Pristine made;
    kortest::TempDir dir;
    const std::string name = dir.File("set");
    Str n(name), d("X12$,$");
    int16_t keyLength = 12, groupSize = GROUP, initial = 2, options = 0, cache = 0, mode = MODE_EXCLUSIVE;
    EXPECT_EQ(KOR_OK, KorCreate(&n, &keyLength, &groupSize, &initial, &options, &d));
    KorHandle h = 0;
    EXPECT_EQ(KOR_OK, KorOpen(&n, &cache, &mode, &h));
    // 97 shares no factor with 240, so the products modulo 240 reach each key exactly once: i = 1
    // stores K0097, i = 3 stores K0051 (291 - 240).
    for (int i = 0; i < RECORDS; ++i) {
      // Stored out of order, so that groups split in both ways.
      const int k = (i * 97) % RECORDS;
      Str key(Key(k)), record(Record(k));
      int16_t put = PUT_PACKED;
      EXPECT_EQ(KOR_OK, KorPut(&h, &key, &record, &put));
    }
    // The files are read only after the close, because an exclusive session may hold changes back
    // until then.
    EXPECT_EQ(KOR_OK, KorClose(&h));
    made.data = ReadFileBytes(name + ".krd");
    made.map = ReadFileBytes(name + ".krm");
    made.firstKeys = ReadFileBytes(name + ".krf");
    made.groups = Get16(made.map, 14);
    for (uint32_t g = 0; g < made.groups; ++g) {
      // A table entry keeps the slot number in its low 24 bits; the top byte is masked off. Slots
      // count from 1, so slot 1 starts at byte 0 of the data file.
      const uint32_t slot = Get32(made.map, HEADER + 4 * g) & 0xFFFFFF;
      const size_t base = static_cast<size_t>(slot - 1) * GROUP;
      // Entries follow the slot's four leading bytes back to back, each starting with its own
      // total length. A zero length marks the end of the used part; a full slot ends at the loop
      // condition.
      for (size_t at = base + 4; at + 2 <= base + GROUP;) {
        const uint16_t length = Get16(made.data, at);
        if (length == 0) break;
        ++made.entries;
        const uint8_t keyLength = static_cast<uint8_t>(made.data[at + 4]);
        const std::string key = made.data.substr(at + 5, keyLength);
        // A first byte of 0xFE marks a piece of a record, and the rest of the key is the primary
        // key. Inserting into a set merges pieces that share a slot.
        if (static_cast<uint8_t>(key[0]) == 0xFE) made.slotsOf[key.substr(1)].insert(slot);
        const size_t separator = key.find('\x01');
        // A key-1 entry is 0x61, the value, 0x01 and the primary key: record 7 is stored as 0x61,
        // T2, 0x01, K0007. What follows the separator is the primary key used for the lookup.
        if (key[0] == 0x61 && separator != std::string::npos) made.valueSlotOf[key.substr(separator + 1)] = slot;
        at += length;
      }
    }
    return made;
  }();
  return p;
}

// One damage: what it does to the three files (data, map, first keys), and
// the data slots whose contents it spoils (records there may be lost).
struct Damage {
  std::string what;
  std::function<void(std::string &data, std::string &map, std::string &firstKeys)> apply;
  // Stays empty for damage to the map and first-key files: the data is then untouched, so every
  // record must be found or its loss reported.
  std::set<uint32_t> spoiled;
  bool removeLock = false, garbleLock = false;
};

uint32_t SlotOfGroup(uint32_t g) { return Get32(Sound().map, HEADER + 4 * g) & 0xFFFFFF; }

// Lists the damage cases without touching any file. Each closure captures its offsets by value,
// because the loop variables are gone by the time the test calls apply on its own copies.
std::vector<Damage> Damages() {
  const Pristine &p = Sound();
  std::vector<Damage> list;
  const uint32_t slots = static_cast<uint32_t>(p.data.size() / GROUP);
  // The size of one first-key record, taken from the map header; the record of slot s starts at (s
  // - 1) times this size.
  const uint32_t record = Get16(p.map, 28);
  const uint32_t middle = SlotOfGroup(p.groups / 2), second = SlotOfGroup(1), last = SlotOfGroup(p.groups - 1);
  auto flip = [](std::string &b, size_t at, int bit) {
    // A position past the end is skipped, so a computed offset can't write outside the string.
    if (at < b.size()) b[at] = static_cast<char>(b[at] ^ (1 << bit));
  };
  // The data file.
  for (uint32_t slot : {second, middle, last}) {
    const size_t base = static_cast<size_t>(slot - 1) * GROUP;
    const std::string at = " in slot " + std::to_string(slot);
    // The offsets follow the layout that Sound() parses: the first entry starts at 4, its key
    // length is at 4 + 4 = 8 and its key begins at 9, so 10 hits the key's second byte.
    for (auto [offset, bit, field] : std::vector<std::tuple<size_t, int, std::string>>{
             {2, 3, "used bytes"}, {4, 1, "first entry length"}, {7, 7, "first segment"}, {8, 2, "first key length"},
             {10, 0, "first key"}, {60, 4, "data"}, {300, 6, "later entry"}}) {
      list.push_back({"bit " + std::to_string(bit) + " of the " + field + at,
                      [=](std::string &d, std::string &, std::string &) { flip(d, base + offset, bit); },
                      {slot}});
    }
    list.push_back({"16 bytes cleared" + at,
                    [=](std::string &d, std::string &, std::string &) { d.replace(base + 100, 16, 16, '\0'); }, {slot}});
    list.push_back({"slot cleared" + at,
                    [=](std::string &d, std::string &, std::string &) { d.replace(base, GROUP, GROUP, '\0'); }, {slot}});
  }
  list.push_back({"slots " + std::to_string(second) + " and " + std::to_string(middle) + " swapped",
                  [=](std::string &d, std::string &, std::string &) {
                    // Both slots are copied before either is replaced; otherwise the second
                    // replacement would write back what the first had just put there.
                    std::string a = d.substr((second - 1) * GROUP, GROUP), b = d.substr((middle - 1) * GROUP, GROUP);
                    d.replace((second - 1) * GROUP, GROUP, b);
                    d.replace((middle - 1) * GROUP, GROUP, a);
                  },
                  {second, middle}});
  {
    // The cut keeps 300 bytes of slot slots / 2, so that slot and all behind it are spoiled. With
    // 40 slots, 19 * 1024 + 300 bytes remain and slots 20 to 40 are listed.
    std::set<uint32_t> cut;
    for (uint32_t s = slots / 2; s <= slots; ++s) cut.insert(s);
    list.push_back({"data file cut in slot " + std::to_string(slots / 2),
                    [=](std::string &d, std::string &, std::string &) { d.resize((slots / 2 - 1) * GROUP + 300); }, cut});
  }
  // The group table and the header.
  for (uint32_t g : {0u, p.groups / 2, p.groups - 1}) {
    const size_t at = HEADER + 4 * g;
    // Bits 0, 2 and 5 change the slot number, so the entry points to another slot: 9 becomes 13
    // with bit 2 flipped. Bit 25 is bit 1 of the fourth byte, outside the slot number.
    for (int bit : {0, 2, 5, 25}) {
      list.push_back({"bit " + std::to_string(bit) + " of table entry " + std::to_string(g),
                      [=](std::string &, std::string &m, std::string &) { flip(m, at + bit / 8, bit % 8); }, {}});
    }
    list.push_back({"table entry " + std::to_string(g) + " cleared",
                    [=](std::string &, std::string &m, std::string &) { m.replace(at, 4, 4, '\0'); }, {}});
  }
  for (auto [a, b] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}, {0, p.groups - 1}, {2, p.groups / 2}}) {
    list.push_back({"table entries " + std::to_string(a) + " and " + std::to_string(b) + " swapped",
                    [=](std::string &, std::string &m, std::string &) {
                      std::string x = m.substr(HEADER + 4 * a, 4);
                      m.replace(HEADER + 4 * a, 4, m.substr(HEADER + 4 * b, 4));
                      m.replace(HEADER + 4 * b, 4, x);
                    },
                    {}});
  }
  // Two bytes per group instead of four leave the first half of the table and drop the rest.
  list.push_back({"map file cut in the table",
                  [=](std::string &, std::string &m, std::string &) { m.resize(HEADER + 2 * p.groups); }, {}});
  for (auto [offset, field] : std::vector<std::pair<size_t, std::string>>{
           {1056, "change count"}, {1060, "structure count"}, {36, "record count"}, {1064, "user record count"}}) {
    list.push_back({"the " + field + " cleared",
                    [=](std::string &, std::string &m, std::string &) { m.replace(offset, 4, 4, '\0'); }, {}});
  }
  // The first-key file.
  for (uint32_t slot : {1u, second, middle, last}) {
    const size_t base = static_cast<size_t>(slot - 1) * record;
    const std::string at = " of slot " + std::to_string(slot);
    for (auto [offset, bit] : std::vector<std::pair<size_t, int>>{{0, 0}, {1, 7}, {2, 1}, {4, 3}, {5, 6}}) {
      list.push_back({"first-key bit " + std::to_string(bit) + " at " + std::to_string(offset) + at,
                      [=](std::string &, std::string &, std::string &f) { flip(f, base + offset, bit); }, {}});
    }
    list.push_back({"first-key record cleared" + at,
                    [=](std::string &, std::string &, std::string &f) { f.replace(base, record, record, '\0'); }, {}});
  }
  list.push_back({"20 first-key bytes changed",
                  [=](std::string &, std::string &, std::string &f) {
                    // The flips are spread over the file, one every twenty-first of its size from
                    // byte 3 on, with the bit moving from 0 to 7 and round again.
                    for (size_t i = 0; i < 20; ++i) flip(f, 3 + i * (f.size() / 21), static_cast<int>(i % 8));
                  },
                  {}});
  list.push_back({"first-key records of slots " + std::to_string(second) + " and " + std::to_string(last) + " swapped",
                  [=](std::string &, std::string &, std::string &f) {
                    std::string a = f.substr((second - 1) * record, record), b = f.substr((last - 1) * record, record);
                    f.replace((second - 1) * record, record, b);
                    f.replace((last - 1) * record, record, a);
                  },
                  {}});
  list.push_back({"first-key file empty", [](std::string &, std::string &, std::string &f) { f.clear(); }, {}});
  list.push_back({"first-key file cut in half",
                  [](std::string &, std::string &, std::string &f) { f.resize(f.size() / 2); }, {}});
  // The lock file holds no data: garbage in it, or its absence, changes
  // nothing.
  Damage garbage{"lock file full of bytes", [](std::string &, std::string &, std::string &) {}, {}};
  garbage.garbleLock = true;
  list.push_back(garbage);
  Damage gone{"lock file removed", [](std::string &, std::string &, std::string &) {}, {}};
  gone.removeLock = true;
  list.push_back(gone);
  return list;
}

// What one child process found, as lines: "problem ..." for each failed
// expectation, "figure ..." for information.
std::string Exercise(const std::string &name, const Damage &damage) {
  const Pristine &p = Sound();
  std::ostringstream out;
  // Tells whether the damage left all pieces of a record alone. Only such records are held to the
  // strict expectations; for the others any answer is accepted.
  auto intact = [&](const std::string &key) {
    for (uint32_t slot : p.slotsOf.at(key)) {
      if (damage.spoiled.count(slot) != 0) return false;
    }
    return true;
  };
  // Entries the damaged files can hold at most: a walk that goes further
  // visits some of them twice.
  const size_t bound = p.entries + 2 * (p.data.size() / GROUP) + 8;
  Str n(name);
  for (int16_t mode : {MODE_READ, MODE_SHARED_UPDATE}) {
    KorHandle h = 0;
    int16_t cache = 4, m = mode;
    const int16_t opened = KorOpen(&n, &cache, &m, &h);
    out << "figure open " << mode << " " << opened << "\n";
    if (opened != KOR_OK) {
      // The files are there, so a refusal to open must name some other reason. Any other code is
      // accepted, and the reads for this mode are skipped.
      if (opened == KOR_NOT_FOUND) out << "problem open answered not found\n";
      continue;
    }
    // Every record by its key.
    std::map<int, int> findCodes;
    for (int i = 0; i < RECORDS; ++i) {
      Str value(Key(i)), found, primary, record;
      int16_t key = 0, options = GET_FIND | RETURN_PACKED;
      const int16_t rc = KorGet(&h, &key, &options, &value, &found, &primary, &record);
      ++findCodes[rc];
      // The call is made for spoiled records too, since it must at least return. For a whole
      // record, a code other than not found counts as damage reported.
      if (!intact(Key(i))) continue;
      if (rc == KOR_NOT_FOUND) out << "problem mode " << mode << ": " << Key(i) << " not found\n";
      if (rc == KOR_OK && record.bytes() != Record(i)) out << "problem mode " << mode << ": " << Key(i) << " other bytes\n";
    }
    out << "figure finds";
    for (auto [code, count] : findCodes) out << " " << code << "x" << count;
    out << "\n";
    // Walks on both keys, both ways.
    struct WalkKind {
      int16_t key;
      int16_t step;
      std::string value;
    };
    std::vector<WalkKind> walks = {{0, GET_NEXT, ""}, {0, GET_PREVIOUS, ""}, {1, GET_NEXT, ""}};
    for (int v = 0; v < VALUES; ++v) walks.push_back({1, static_cast<int16_t>(GET_NEXT | MATCH_EQUAL), Value(v)});
    for (const WalkKind &w : walks) {
      int16_t key = w.key;
      // A walk backwards starts from the end of the key, the others from its beginning.
      int16_t code = w.step == GET_PREVIOUS ? KorEOF(&h, &key) : KorBOF(&h, &key);
      std::set<std::string> seen;
      std::string previous;
      size_t steps = 0;
      // A walk on one value starts with a find, whose code replaces that of KorBOF. The found
      // record is noted here because the following steps begin behind it. If the find answers not
      // found, the loop is skipped and the check below names a whole record with that value.
      if (!w.value.empty()) {
        Str value(w.value), found, primary, record;
        int16_t options = GET_FIND | RETURN_PACKED;
        code = KorGet(&h, &key, &options, &value, &found, &primary, &record);
        if (code == KOR_OK) seen.insert(primary.bytes());
      }
      // The loop may make bound + 1 steps; that one step too many is what the check after it
      // recognises as a walk without an end.
      while (code == KOR_OK && steps <= bound) {
        Str value(w.value), found, primary, record;
        int16_t options = static_cast<int16_t>(w.step | RETURN_PACKED);
        code = KorGet(&h, &key, &options, &value, &found, &primary, &record);
        if (code != KOR_OK) break;
        ++steps;
        // Value, separator and primary key together give the order of the entries, so records
        // sharing a value still compare as different and ordered.
        const std::string text = found.bytes() + "\x01" + primary.bytes();
        // Equal counts as going back too, because a repeated entry means the walk is circling. The
        // break leaves code at KOR_OK, so the check for missing records is not run on top.
        if (!previous.empty() && (w.step == GET_PREVIOUS ? text >= previous : text <= previous)) {
          out << "problem walk on key " << w.key << " went back: " << text << " after " << previous << "\n";
          break;
        }
        previous = text;
        seen.insert(primary.bytes());
        code = KOR_OK;
      }
      if (steps > bound) out << "problem walk on key " << w.key << " did not end after " << steps << " steps\n";
      out << "figure walk " << w.key << " " << w.value << " steps " << steps << " end " << code << "\n";
      // Not found is the clean end of a walk. Any other code ends it with a report, which excuses
      // the records it did not reach.
      if (code != KOR_NOT_FOUND) continue;
      // A walk that ended cleanly passed every record left whole.
      for (int i = 0; i < RECORDS; ++i) {
        if (!w.value.empty() && Value(i) != w.value) continue;
        // A walk on key 1 reaches a record through its key-1 entry, which can lie in another slot
        // than the record. Both must be unspoiled before a miss counts as a problem.
        const bool entryWhole = w.key == 0 || damage.spoiled.count(p.valueSlotOf.at(Key(i))) == 0;
        if (intact(Key(i)) && entryWhole && seen.count(Key(i)) == 0) {
          out << "problem mode " << mode << ": walk on key " << w.key << " " << w.value << " ended cleanly without "
              << Key(i) << "\n";
          break;
        }
      }
    }
    int16_t key = 0;
    // Far more than the 240 records, so the move has to run into the end of the key or into the
    // damage.
    int32_t count = 100000;
    int16_t noMessages = 1;
    KorBOF(&h, &key);
    out << "figure move " << KorMovePtr(&h, &key, &count, &noMessages) << "\n";
    KorDatasetInfo info{};
    out << "figure info " << KorInfo(&h, &info) << "\n";
    KorStrFree(info.definitions);
    KorClose(&h);
  }
  // Validation, a change and a repair end too.
  Str report;
  int16_t flag = 0;
  // From here on the codes are only noted as figures; what is tested is that each call returns.
  // KorFix comes last because it may rewrite the files that the earlier calls are meant to see
  // damaged.
  out << "figure validate " << KorVal(&n, &report, &flag) << "\n";
  KorHandle h = 0;
  int16_t cache = 0, m = MODE_EXCLUSIVE;
  if (KorOpen(&n, &cache, &m, &h) == KOR_OK) {
    // K9999 lies outside K0000 to K0239, so the put adds a record, while the delete aims at an
    // existing one, K0005.
    Str key("K9999"), record(Record(3)), gone(Key(5));
    int16_t put = PUT_PACKED;
    out << "figure put " << KorPut(&h, &key, &record, &put) << " delete " << KorDelete(&h, &gone) << "\n";
    KorClose(&h);
  }
  int16_t fixMode = 0;
  out << "figure fix " << KorFix(&n, &fixMode) << "\n";
  return out.str();
}

// Runs Exercise in a child process; a crash or a hang is a problem too.
std::string InChild(const std::string &name, const Damage &damage, const std::string &outFile) {
  pid_t pid = fork();
  if (pid == 0) {
    WriteFileBytes(outFile, Exercise(name, damage));
    // _exit ends the child without running the test program's exit handlers or flushing output
    // buffers it copied from the parent.
    _exit(0);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  for (;;) {
    // WNOHANG returns at once while the child is running, which lets the loop watch the deadline.
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      // The second wait collects the killed child, so that no zombie process stays behind for the
      // rest of the cases.
      waitpid(pid, &status, 0);
      return "problem the exports did not end within 60 s\n";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A signal, such as that of a crash or of an abort after an uncaught exception, makes WIFEXITED
  // false; the output file may then be missing or incomplete, so it is not read.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "problem the child ended with status " + std::to_string(status) + "\n";
  }
  return ReadFileBytes(outFile);
}

TEST(DamagedDataset, EveryWalkEndsAndEveryMissedRecordIsReported) {
  const Pristine &p = Sound();
  // With more than eight groups, the first, second, third, middle and last are all different, so
  // no swap exchanges a slot or table entry with itself.
  ASSERT_GT(p.groups, 8u);
  // Proves that the parsing in Sound() found every record. Exercise looks keys up with at(), which
  // would throw on a missing one.
  ASSERT_EQ(static_cast<size_t>(RECORDS), p.slotsOf.size());
  ASSERT_EQ(static_cast<size_t>(RECORDS), p.valueSlotOf.size());
  int cases = 0, reported = 0;
  for (const Damage &damage : Damages()) {
    SCOPED_TRACE(damage.what);
    kortest::TempDir dir;
    const std::string name = dir.File("set");
    std::string data = p.data, map = p.map, firstKeys = p.firstKeys;
    damage.apply(data, map, firstKeys);
    WriteFileBytes(name + ".krd", data);
    WriteFileBytes(name + ".krm", map);
    WriteFileBytes(name + ".krf", firstKeys);
    if (!damage.removeLock) WriteFileBytes(name + ".krl", damage.garbleLock ? std::string(5000, '\x5a') : "");
    const std::string found = InChild(name, damage, dir.File("found"));
    ++cases;
    std::istringstream lines(found);
    std::string line;
    bool damageSeen = false;
    if (std::getenv("KORBASE_DAMAGE_VERBOSE") != nullptr) std::printf("== %s\n%s", damage.what.c_str(), found.c_str());
    while (std::getline(lines, line)) {
      if (line.rfind("problem", 0) == 0) ADD_FAILURE() << damage.what << ": " << line;
      // Walk lines end with their code. These three are counted for the printed figure only; the
      // test does not fail on them or on their absence.
      if (line.find(" end 8") != std::string::npos || line.find(" end 15") != std::string::npos ||
          line.find(" end 17") != std::string::npos) {
        damageSeen = true;
      }
    }
    reported += damageSeen;
  }
  std::printf("[ figures  ] %d damaged datasets, %d of them with damage reported by a walk\n", cases, reported);
}

}  // namespace

namespace {

// A secondary entry that names a record holding another value: the read
// through it reports the damage instead of handing out that record.
TEST(DamagedDataset, ASecondaryEntryWhoseRecordHoldsAnotherValueIsReported) {
  kortest::TempDir dir;
  const std::string name = dir.File("set");
  Str n(name), d("X12$,$");
  int16_t keyLength = 12, groupSize = GROUP, initial = 1, options = 0, cache = 0, mode = MODE_EXCLUSIVE;
  ASSERT_EQ(KOR_OK, KorCreate(&n, &keyLength, &groupSize, &initial, &options, &d));
  KorHandle h = 0;
  ASSERT_EQ(KOR_OK, KorOpen(&n, &cache, &mode, &h));
  for (const char *key : {"K1", "K2"}) {
    // The value takes the digit of the key: K1 holds V1 and K2 holds V2.
    Str k(key), r(Field(std::string("V") + key[1]) + Field("payload"));
    int16_t put = PUT_PACKED;
    ASSERT_EQ(KOR_OK, KorPut(&h, &k, &r, &put));
  }
  ASSERT_EQ(KOR_OK, KorClose(&h));
  // The entry "V1", separator, "K1" becomes "V0", separator, "K1" (still in
  // order).
  std::string data = ReadFileBytes(name + ".krd");
  // The explicit length of 6 covers 0x61, the two bytes of V1, the separator and the two bytes of
  // K1. Only the key-1 entry contains this sequence.
  const size_t at = data.find(std::string("\x61V1\x01K1", 6));
  ASSERT_NE(std::string::npos, at);
  // Offset 2 is the digit of the value, after 0x61 and V. Only the entry changes; record K1 itself
  // still holds V1, and V0 still sorts before V2.
  data[at + 2] = '0';
  WriteFileBytes(name + ".krd", data);

  for (int16_t m : {MODE_READ, MODE_SHARED_UPDATE}) {
    ASSERT_EQ(KOR_OK, KorOpen(&n, &cache, &m, &h));
    // Both forms are tried because the record goes to different places: one packed string, or one
    // KorStr per field in Pair, whose destructor frees them after each round.
    for (int16_t form : {RETURN_PACKED, RETURN_STRUCTURE}) {
      SCOPED_TRACE(std::to_string(m) + " " + std::to_string(form));
      struct Pair {
        KorStr value = nullptr, payload = nullptr;
        ~Pair() {
          KorStrFree(value);
          KorStrFree(payload);
        }
      } fields;
      Str v("V0"), found, primary, packed;
      int16_t key = 1, get = static_cast<int16_t>(GET_FIND | form);
      void *record = form == RETURN_PACKED ? static_cast<void *>(&packed) : static_cast<void *>(&fields);
      EXPECT_EQ(KOR_BAD_FILE, KorGet(&h, &key, &get, &v, &found, &primary, record));
      // The sound entry still reads.
      Str w("V2");
      EXPECT_EQ(KOR_OK, KorGet(&h, &key, &get, &w, &found, &primary, record));
      EXPECT_EQ("K2", primary.bytes());
    }
    KorClose(&h);
  }
}

}  // namespace

// ---- The repair campaign ------------------------------------------------------
//
// Hundreds of damaged copies of the sound dataset: bits flipped, fields
// cleared and the file cut, in each of its four files, at places drawn
// from a fixed seed. On each, in a child that must end in time, KorFix
// either refuses with a code or returns 0 for files that a fresh process
// finds sound: KorVal reports nothing, and every key number walks from its
// first entry to its end with every record it names readable.
namespace {

// The order matters: the values index the names in CampaignDamages and the four file contents in
// the test.
enum class FileOf { kData, kMap, kFirstKeys, kLock };

struct CampaignDamage {
  FileOf file;
  int how;  // 0 bits flipped, 1 bytes cleared, 2 the file cut
  size_t at, length;
  std::string what;
};

// The fixed seed gives the same list on each run. Plain remainders keep it the same across
// standard libraries, which differ in how their distributions use the generator.
std::vector<CampaignDamage> CampaignDamages(uint32_t count) {
  const Pristine &p = Sound();
  std::mt19937 random(2121);
  std::vector<CampaignDamage> list;
  const char *files[] = {"data file", "map file", "first-key file", "lock file"};
  const char *hows[] = {"bits flipped", "bytes cleared", "cut"};
  for (uint32_t i = 0; i < count; ++i) {
    // Most damage where most bytes are: the data file; the map file's
    // header and table next; the first-key file; the lock file holds none.
    const uint32_t pick = random() % 20;
    // Of 20 draws, 0 to 8 pick the data file (45%), 9 to 14 the map file (30%), 15 to 18 the
    // first-key file (20%) and 19 the lock file (5%).
    const FileOf file = pick < 9 ? FileOf::kData : pick < 15 ? FileOf::kMap : pick < 19 ? FileOf::kFirstKeys : FileOf::kLock;
    const size_t size = file == FileOf::kData ? p.data.size() : file == FileOf::kMap ? p.map.size()
                        : file == FileOf::kFirstKeys ? p.firstKeys.size() : 64;
    CampaignDamage d{file, static_cast<int>(random() % 3), 0, 0, ""};
    // The map file's damage falls into its header half of the time.
    d.at = file == FileOf::kMap && random() % 2 == 0 ? random() % HEADER : random() % size;
    // One to three flips, or 1 to 24 bytes to clear. A cut ignores the length.
    d.length = d.how == 0 ? 1 + random() % 3 : 1 + random() % 24;
    d.what = std::string(hows[d.how]) + " in the " + files[static_cast<int>(file)] + " at " + std::to_string(d.at);
    list.push_back(d);
  }
  return list;
}

void ApplyDamage(const CampaignDamage &d, std::string *bytes, std::mt19937 *random) {
  // The lock file starts out empty, so it first gets 64 zero bytes, matching the size assumed when
  // its position was drawn. This also keeps the remainder below from dividing by zero.
  if (bytes->empty()) bytes->assign(64, '\0');
  const size_t at = d.at % bytes->size();
  switch (d.how) {
    case 0:
      for (size_t i = 0; i < d.length; ++i) {
        // Flips lie seven bytes apart and wrap round at the end of the file. The bit comes from
        // the caller's generator, so the result depends on the order in which the cases are run.
        const size_t byte = (at + i * 7) % bytes->size();
        (*bytes)[byte] = static_cast<char>((*bytes)[byte] ^ (1 << ((*random)() % 8)));
      }
      break;
    case 1:
      // The length is clipped at the end of the file and the same number of zeros goes in, so the
      // size stays as it was: 24 bytes at five before the end clear just five.
      bytes->replace(at, std::min(d.length, bytes->size() - at), std::min(d.length, bytes->size() - at), '\0');
      break;
    default:
      bytes->resize(at);
  }
}

// What a fresh process makes of the dataset after KorFix returned 0: ""
// when it is sound.
std::string SoundAfterRepair(const std::string &name) {
  Str n(name), report;
  int16_t flag = 0;
  const int16_t validated = KorVal(&n, &report, &flag);
  const std::string text = report.bytes();
  if (validated != KOR_OK) return "KorVal fails with " + std::to_string(validated);
  // A report without findings starts with this line and has three commas in all. A finding ahead
  // of it breaks the prefix, and extra items add commas.
  if (text.rfind("-EOF-,Groups Expected = ", 0) != 0 || std::count(text.begin(), text.end(), ',') != 3) {
    return "KorVal reports " + text.substr(0, 200);
  }
  KorHandle h = 0;
  int16_t cache = 0, mode = MODE_READ;
  if (int16_t opened = KorOpen(&n, &cache, &mode, &h); opened != KOR_OK) return "open fails with " + std::to_string(opened);
  std::string problem;
  KorDatasetInfo info{};
  KorInfo(&h, &info);
  KorStrFree(info.definitions);
  for (int16_t key = 0; key <= 1 && problem.empty(); ++key) {
    int16_t k = key;
    int16_t code = KorBOF(&h, &k);
    for (uint32_t steps = 0; code == KOR_OK; ++steps) {
      Str value, found, primary, record;
      int16_t options = GET_NEXT | RETURN_PACKED;
      code = KorGet(&h, &k, &options, &value, &found, &primary, &record);
      // 960 steps are more than either key needs for 240 records. Setting -1 stops a circling walk
      // and makes the check below report it as a bad end.
      if (steps > static_cast<uint32_t>(RECORDS) * 4) code = -1;
    }
    if (code != KOR_NOT_FOUND) problem = "the walk of key " + std::to_string(key) + " ends with " + std::to_string(code);
  }
  KorClose(&h);
  return problem;
}

// Runs the repair in a child: "repaired", "refused <code>", or "bad ...".
std::string RepairInChild(const std::string &name, const std::string &outFile) {
  pid_t pid = fork();
  if (pid == 0) {
    Str n(name);
    int16_t mode = 0;
    const int16_t fixed = KorFix(&n, &mode);
    std::string verdict = "refused " + std::to_string(fixed);
    if (fixed == KOR_OK) {
      const std::string problem = SoundAfterRepair(name);
      verdict = problem.empty() ? "repaired" : "bad " + problem;
    }
    // The verdict travels through a file because an exit status can't carry text.
    WriteFileBytes(outFile, verdict);
    _exit(0);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return "bad the repair did not end within 20 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "bad the child ended with status " + std::to_string(status);
  return ReadFileBytes(outFile);
}

TEST(RepairCampaign, KorFixReturnsZeroOnlyForASoundResult) {
  const Pristine &p = Sound();
  // A second generator, apart from the one that draws the list; it supplies only the bits to flip.
  std::mt19937 random(77);
  uint32_t datasets = 0, repaired = 0, refused = 0, bad = 0;
  std::map<std::string, uint32_t> refusals;
  for (const CampaignDamage &d : CampaignDamages(320)) {
    kortest::TempDir dir;
    const std::string name = dir.File("set");
    std::string files[4] = {p.data, p.map, p.firstKeys, ""};
    ApplyDamage(d, &files[static_cast<int>(d.file)], &random);
    WriteFileBytes(name + ".krd", files[0]);
    WriteFileBytes(name + ".krm", files[1]);
    WriteFileBytes(name + ".krf", files[2]);
    WriteFileBytes(name + ".krl", files[3]);
    const std::string verdict = RepairInChild(name, dir.File("verdict"));
    ++datasets;
    if (verdict == "repaired") {
      ++repaired;
    } else if (verdict.rfind("refused ", 0) == 0) {
      ++refused;
      // "refused " is eight characters long, so the rest is the code, counted to show which
      // refusals occur.
      ++refusals[verdict.substr(8)];
    } else {
      ++bad;
      ADD_FAILURE() << d.what << ": " << verdict;
    }
  }
  std::string codes;
  for (const auto &[code, n] : refusals) codes += " " + code + "x" + std::to_string(n);
  std::printf("[ figures  ] repair campaign: %u damaged datasets, %u repaired, %u refused (codes%s), bad results: %u\n",
              datasets, repaired, refused, codes.c_str(), bad);
  EXPECT_EQ(0u, bad);
  // A KorFix that refused everything would pass the check above, so more than a quarter, at least
  // 81 of 320, must really be repaired.
  EXPECT_GT(repaired, datasets / 4);
}

}  // namespace
