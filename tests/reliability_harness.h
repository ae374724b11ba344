// Shared pieces of the reliability sweeps: a model of what a dataset may hold
// after a run in which some calls failed, a reader that takes everything a
// dataset holds through the exports, an independent check of the files'
// layout, and the verdict that puts the two together (sound as it is, sound
// after a rebuild, or damaged).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korbase.h"
#include "platform/fault.h"
#include "dataset/dataset.h"
#include "support/test_support.h"

namespace reltest {

using kortest::Str;
using kortest::TempDir;

// ---- Small helpers -------------------------------------------------------

// Letter case folded the way the key comparison folds it (to lower case),
// so that byte order of folded texts is the index's order.
inline std::string Fold(const std::string &text) {
  std::string out = text;
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline std::string Packed(const std::vector<std::string> &fields) {
  std::string out;
  for (const std::string &f : fields) {
    out.push_back(static_cast<char>(f.size() & 0xFF));
    out.push_back(static_cast<char>(f.size() >> 8));
    out += f;
  }
  return out;
}

// The first string field of a packed record ("" when there is none).
inline std::string FirstField(const std::string &packed) {
  if (packed.size() < 2) return std::string();
  size_t length = static_cast<uint8_t>(packed[0]) | (static_cast<uint8_t>(packed[1]) << 8);
  if (packed.size() < 2 + length) return std::string();
  return packed.substr(2, length);
}

// Text of n bytes that differs with the seed, so that a wrong record
// is never mistaken for the right one.
inline std::string Filler(size_t n, int seed) {
  std::string out(n, ' ');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + seed * 13) % 26);
  return out;
}

inline std::string Describe(const std::optional<std::string> &v) {
  if (!v) return "(absent)";
  std::string shown;
  for (char c : v->substr(0, 24)) shown += (c >= 32 && c < 127) ? c : '.';
  if (v->size() > 24) shown += "...";
  return "\"" + shown + "\" (" + std::to_string(v->size()) + " bytes)";
}

// ---- What a dataset may hold -------------------------------------------------

using Value = std::optional<std::string>;

// One table of named values (records, dictionary entries or notes), names
// compared without regard to letter case. Each name has the set of values
// it may have on disk now: one value once a change was acknowledged, more
// while a change that failed may or may not have reached the files.
//
// In exclusive mode changes reach the files at the close (or a flush), so
// they are kept per session: an acknowledged change narrows the session's
// set, the close makes the session's sets the durable ones, and a close
// that fails leaves every value the session had possible.
class Table {
 public:
  void Acknowledge(const std::string &name, const Value &v, bool buffered) {
    if (buffered) {
      session_[Fold(name)] = {v};
      seen_[Fold(name)].insert(v);
    } else {
      durable_[Fold(name)] = {v};
    }
  }
  void Uncertain(const std::string &name, const Value &v, bool buffered) {
    if (buffered) {
      auto it = session_.find(Fold(name));
      if (it == session_.end()) it = session_.emplace(Fold(name), Allowed(name)).first;
      it->second.insert(v);
      seen_[Fold(name)].insert(v);
    } else {
      auto it = durable_.find(Fold(name));
      if (it == durable_.end()) it = durable_.emplace(Fold(name), std::set<Value>{Value()}).first;
      it->second.insert(v);
    }
  }
  // The session's changes reached the files.
  void Commit() {
    for (auto &[name, values] : session_) durable_[name] = values;
    session_.clear();
    seen_.clear();
  }
  // The session ended without its changes surely reaching the files.
  void Abandon() {
    for (auto &[name, values] : seen_) {
      auto it = durable_.find(name);
      if (it == durable_.end()) it = durable_.emplace(name, std::set<Value>{Value()}).first;
      it->second.insert(values.begin(), values.end());
    }
    session_.clear();
    seen_.clear();
  }
  // The values a name may have now (the session's view first).
  std::set<Value> Allowed(const std::string &name) const {
    auto s = session_.find(Fold(name));
    if (s != session_.end()) return s->second;
    auto d = durable_.find(Fold(name));
    if (d != durable_.end()) return d->second;
    return {Value()};
  }
  // The value the caller believes the name has (the last acknowledged one).
  Value Believed(const std::string &name) const {
    std::set<Value> allowed = Allowed(name);
    return allowed.size() == 1 ? *allowed.begin() : Value();
  }
  // Compares what the files hold (durable values only) with the model;
  // an empty text when they agree.
  std::string Compare(const std::map<std::string, std::string> &held, const char *what) const {
    for (const auto &[name, value] : held) {
      auto it = durable_.find(name);
      std::set<Value> allowed = it == durable_.end() ? std::set<Value>{Value()} : it->second;
      if (allowed.count(Value(value)) == 0) {
        return std::string(what) + " " + name + " holds " + Describe(value) + ", not " +
               Describe(*allowed.begin());
      }
    }
    for (const auto &[name, allowed] : durable_) {
      if (held.count(name) == 0 && allowed.count(Value()) == 0) {
        return std::string(what) + " " + name + " is missing (" + Describe(*allowed.begin()) + ")";
      }
    }
    return std::string();
  }
  // Names whose value is certain and present: acknowledged and durable.
  size_t CertainCount() const {
    size_t n = 0;
    for (const auto &[name, allowed] : durable_) {
      if (allowed.size() == 1 && allowed.begin()->has_value()) ++n;
    }
    return n;
  }

 private:
  std::map<std::string, std::set<Value>> durable_;
  std::map<std::string, std::set<Value>> session_;
  std::map<std::string, std::set<Value>> seen_;
};

struct Model {
  Table records, dictionary, notes;
  // Records whose secondary entries may legitimately disagree with them
  // (a change that failed between the record and its secondary entries).
  std::set<std::string> looseSecondary;
  void Commit() {
    records.Commit();
    dictionary.Commit();
    notes.Commit();
  }
  void Abandon() {
    records.Abandon();
    dictionary.Abandon();
    notes.Abandon();
  }
};

// ---- What a dataset holds, read through the exports ---------------------------

struct Contents {
  int16_t openCode = -1;
  std::string problem;  // first inconsistency met while reading, or ""
  std::map<std::string, std::string> records;     // folded primary key -> packed record
  std::map<std::string, std::string> dictionary;  // folded name -> text
  std::map<std::string, std::string> notes;       // folded name -> text
  std::vector<std::pair<std::string, std::string>> secondary;  // value, primary key
};

inline int16_t OpenDataset(const std::string &name, int16_t mode, KorHandle *handle) {
  Str n(name);
  int16_t cache = 0;
  return KorOpen(&n, &cache, &mode, handle);
}

// Walks one key from its start with GET_NEXT; entries in order of the key.
inline int16_t WalkKey(KorHandle handle, int16_t key,
                       std::vector<std::pair<std::string, std::string>> *out,
                       std::vector<std::string> *records, std::string *problem) {
  int16_t k = key;
  if (int16_t c = KorBOF(&handle, &k); c != KOR_OK) return c;
  for (int guard = 0; guard < 100000; ++guard) {
    Str value(""), found, primary, record;
    int16_t options = GET_NEXT | RETURN_PACKED;
    int16_t code = KorGet(&handle, &k, &options, &value, &found, &primary, &record);
    if (code == KOR_NOT_FOUND) return KOR_OK;
    if (code != KOR_OK) return code;
    if (!out->empty() && Fold(out->back().first + '\x01' + out->back().second) >=
                             Fold(found.bytes() + '\x01' + primary.bytes())) {
      if (problem->empty()) problem->assign("key " + std::to_string(key) + " walk out of order at " + primary.bytes());
    }
    out->emplace_back(found.bytes(), primary.bytes());
    if (records != nullptr) records->push_back(record.bytes());
  }
  problem->assign("key walk does not end");
  return KOR_OK;
}

// Everything the dataset holds: records (walked, then each found by key
// again, which takes the search path rather than the walk), secondary
// entries of key 1 when there is one, dictionary entries and notes.
inline Contents ReadContents(const std::string &name, bool secondaryKey) {
  Contents c;
  KorHandle handle = 0;
  c.openCode = OpenDataset(name, MODE_READ, &handle);
  if (c.openCode != KOR_OK) return c;
  auto note = [&](const std::string &p) {
    if (c.problem.empty()) c.problem = p;
  };

  std::vector<std::pair<std::string, std::string>> walked;
  std::vector<std::string> bodies;
  int16_t code = WalkKey(handle, 0, &walked, &bodies, &c.problem);
  if (code != KOR_OK) note("record walk stopped with " + std::to_string(code));
  for (size_t i = 0; i < walked.size(); ++i) {
    if (!c.records.emplace(Fold(walked[i].second), bodies[i]).second) {
      note("record " + walked[i].second + " walked twice");
    }
  }
  for (const auto &[folded, body] : c.records) {
    Str value(folded), found, primary, record;
    int16_t k = 0, options = GET_FIND | RETURN_PACKED;
    int16_t r = KorGet(&handle, &k, &options, &value, &found, &primary, &record);
    if (r != KOR_OK) {
      note("record " + folded + " walked but not found (" + std::to_string(r) + ")");
    } else if (record.bytes() != body) {
      note("record " + folded + " found with other bytes than walked");
    }
  }
  if (secondaryKey) {
    code = WalkKey(handle, 1, &c.secondary, nullptr, &c.problem);
    if (code != KOR_OK) note("secondary walk stopped with " + std::to_string(code));
  }

  if (KorSetDictBof(&handle) == KOR_OK) {
    for (int guard = 0; guard < 100000; ++guard) {
      Str entry, text;
      int16_t options = DICT_NEXT;
      int16_t r = KorReadDict(&handle, &entry, &text, &options);
      if (r == KOR_NOT_FOUND) break;
      if (r != KOR_OK) {
        note("dictionary walk stopped with " + std::to_string(r));
        break;
      }
      if (!c.dictionary.emplace(Fold(entry.bytes()), text.bytes()).second) {
        note("dictionary entry " + entry.bytes() + " walked twice");
      }
    }
  } else {
    note("dictionary rewind failed");
  }

  Str empty(""), list;
  int16_t r = KorReadNote(&handle, &empty, &list);
  if (r == KOR_OK) {
    std::string names = list.bytes();
    size_t start = 0;
    while (start <= names.size()) {
      size_t comma = names.find(',', start);
      std::string one = names.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      Str n(one), text;
      if (KorReadNote(&handle, &n, &text) == KOR_OK) {
        c.notes.emplace(Fold(one), text.bytes());
      } else {
        note("note " + one + " listed but not readable");
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (r != KOR_NOT_FOUND) {
    note("note list failed with " + std::to_string(r));
  }
  KorClose(&handle);
  return c;
}

// ---- The files' layout, checked without the library ---------------------------

struct Layout {
  std::string damage;  // what breaks the layout, "" when it is sound
  std::string drift;   // counters or lengths that disagree with the groups
};

inline uint16_t U16(const std::string &s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}
inline uint32_t U32(const std::string &s, size_t at) {
  return U16(s, at) | (static_cast<uint32_t>(U16(s, at + 2)) << 16);
}

inline int CompareFolded(const std::string &a, const std::string &b) {
  std::string fa = Fold(a), fb = Fold(b);
  return fa < fb ? -1 : (fa > fb ? 1 : 0);
}

// Checks the map file, the group table, every live group, the key order
// across groups and the chains of segments, and the first-key file.
inline Layout CheckLayout(const std::string &base) {
  Layout out;
  auto damage = [&](const std::string &what) {
    if (out.damage.empty()) out.damage = what;
  };
  const std::string map = kortest::ReadFileBytes(base + ".krm");
  const std::string data = kortest::ReadFileBytes(base + ".krd");
  if (map.size() < kor::MAP_HEADER_SIZE) {
    damage("map file shorter than its header");
    return out;
  }
  kor::MapHeader h;
  std::memcpy(&h, map.data(), sizeof h);
  if (std::strcmp(h.signature, "KORBS20") != 0) damage("signature");
  const uint32_t size = h.groupSize;
  const uint32_t live = h.groupCount;
  const uint32_t total = live + h.spareGroups;
  if (size < 1024 || size > 32768 || live == 0) {
    damage("geometry");
    return out;
  }
  if (map.size() < kor::MAP_HEADER_SIZE + 4ull * total) {
    damage("map file shorter than its table");
    return out;
  }
  if (map.size() != kor::MAP_HEADER_SIZE + 4ull * total) out.drift = "map file length";
  std::vector<uint32_t> table(total);
  std::vector<bool> used(live + 1, false);
  for (uint32_t i = 0; i < total; ++i) table[i] = U32(map, kor::MAP_HEADER_SIZE + 4 * i);
  for (uint32_t i = 0; i < live; ++i) {
    uint32_t slot = table[i];
    if (slot == 0 || slot > live || used[slot]) {
      damage("table entry " + std::to_string(i) + " names slot " + std::to_string(slot));
      return out;
    }
    used[slot] = true;
  }
  if (data.size() < static_cast<uint64_t>(live) * size) {
    damage("data file shorter than the live groups");
    return out;
  }
  if (data.size() != static_cast<uint64_t>(total) * size && out.drift.empty()) {
    out.drift = "data file length";
  }

  // The entries of every live group in table order.
  struct Entry {
    std::string key;
    int16_t segment;
  };
  std::vector<Entry> entries;
  std::vector<std::pair<uint16_t, std::string>> firsts(live);  // per table position
  std::vector<std::string> lasts(live);                          // last key per position
  for (uint32_t i = 0; i < live; ++i) {
    const std::string group = data.substr(static_cast<size_t>(table[i] - 1) * size, size);
    uint32_t usedBytes = U16(group, 2);
    uint32_t at = 4;
    while (at + 2 <= size) {
      uint32_t length = U16(group, at);
      if (length == 0) break;
      if (length < 6 || length > (size - 10) / 2 || at + length + 2 > size) {
        damage("group in slot " + std::to_string(table[i]) + " has a bad entry length");
        return out;
      }
      uint32_t keyLength = static_cast<uint8_t>(group[at + 4]);
      if (keyLength == 0 || keyLength + 5 > length) {
        damage("group in slot " + std::to_string(table[i]) + " has a bad key length");
        return out;
      }
      std::string key = group.substr(at + 5, keyLength);
      auto segment = static_cast<int16_t>(U16(group, at + 2));
      if (at == 4) firsts[i] = {static_cast<uint16_t>(segment), key};
      lasts[i] = key;
      entries.push_back({key, segment});
      at += length;
    }
    if (usedBytes < 10 || at != usedBytes - 6) {
      damage("group in slot " + std::to_string(table[i]) + " disagrees with its used bytes");
      return out;
    }
    if (at == 4 && live > 1) damage("empty live group in slot " + std::to_string(table[i]));
  }

  // Key order and segment chains: a chain is 0xFFFF alone, or 1, 2, ...,
  // n-1 and -n with one key; chains follow each other in ascending order.
  uint32_t chains = 0;
  uint32_t primaries = 0;
  std::string previous;
  bool haveChain = false;
  int expected = 0;  // next piece number inside an open chain, 0 when none
  for (const Entry &e : entries) {
    if (expected != 0) {
      if (CompareFolded(e.key, previous) != 0 || (e.segment != expected && e.segment != -expected)) {
        damage("segment chain of " + previous + " broken");
        return out;
      }
      expected = e.segment > 0 ? expected + 1 : 0;
      if (expected == 0) ++chains;
      continue;
    }
    if (haveChain && CompareFolded(previous, e.key) >= 0) {
      damage("keys out of order at " + e.key.substr(1));
      return out;
    }
    if (e.segment == -1) {
      ++chains;
    } else if (e.segment == 1) {
      expected = 2;
    } else {
      damage("chain of " + e.key.substr(1) + " starts with a continuation");
      return out;
    }
    if (static_cast<uint8_t>(e.key[0]) == kor::PRIMARY_KEY_PREFIX) ++primaries;
    previous = e.key;
    haveChain = true;
  }
  if (expected != 0) {
    damage("segment chain of " + previous + " has no last piece");
    return out;
  }

  // First-key records of the live slots, when the dataset keeps the file.
  // A record guides the search to its group, so it must not name a key
  // above the group's first key (keys from there up would be looked for in
  // the group before), nor one at or below the previous group's last key.
  // A record between the two is harmless: it is what a change leaves for a
  // moment when it writes the record before the group it describes.
  if ((h.createOptions & 1) == 0 && kortest::FileExists(base + ".krf")) {
    const std::string first = kortest::ReadFileBytes(base + ".krf");
    const uint32_t record = h.firstKeyRecordSize;
    const uint32_t cut = record - 3;
    for (uint32_t i = 0; i < live; ++i) {
      size_t at = static_cast<size_t>(table[i] - 1) * record;
      if (first.size() < at + record) {
        damage("first-key file shorter than the live groups");
        return out;
      }
      const std::string key = firsts[i].second.substr(0, cut);
      std::string stored = first.substr(at + 2, record - 2);
      stored = stored.substr(0, stored.find('\0'));
      if (stored == key && U16(first, at) == firsts[i].first) continue;
      const bool aboveFirst = CompareFolded(stored, key) >= 0;
      const bool belowPrevious = i > 0 && CompareFolded(stored, lasts[i - 1].substr(0, cut)) <= 0;
      if (aboveFirst || belowPrevious || stored.empty()) {
        damage("first-key record of slot " + std::to_string(table[i]) + " is stale");
        return out;
      }
    }
  }
  if (h.recordCount != chains && out.drift.empty()) out.drift = "recordCount";
  if (h.userRecordCount != primaries && out.drift.empty()) out.drift = "userRecordCount";
  return out;
}

// ---- The verdict --------------------------------------------------------------

// How a dataset came out of a run.
enum class Verdict { kSound, kRepaired, kDamaged };

struct Finding {
  Verdict verdict = Verdict::kSound;
  std::string detail;     // why it needed repair, or what is wrong
  bool valReported = false;  // KorVal's report named the damage
  std::string drift;
};

// Compares one reading of the dataset with the model; "" when they agree.
inline std::string Judge(const Contents &c, const Model &m, bool secondaryKey) {
  if (c.openCode != KOR_OK) return "open fails with " + std::to_string(c.openCode);
  if (!c.problem.empty()) return c.problem;
  std::string diff = m.records.Compare(c.records, "record");
  if (diff.empty()) diff = m.dictionary.Compare(c.dictionary, "dictionary entry");
  if (diff.empty()) diff = m.notes.Compare(c.notes, "note");
  if (!diff.empty() || !secondaryKey) return diff;
  // Every record's secondary value has its entry, and every entry names a
  // record that holds that value.
  std::set<std::pair<std::string, std::string>> entries;
  for (const auto &[value, primary] : c.secondary) {
    const std::string folded = Fold(primary);
    if (m.looseSecondary.count(folded)) continue;
    auto it = c.records.find(folded);
    if (it == c.records.end() || Fold(FirstField(it->second)) != Fold(value)) {
      return "secondary entry " + value + " of " + primary + " names no such record";
    }
    entries.emplace(Fold(value), folded);
  }
  for (const auto &[folded, body] : c.records) {
    if (m.looseSecondary.count(folded)) continue;
    std::string value = FirstField(body);
    if (!value.empty() && entries.count({Fold(value), folded}) == 0) {
      return "record " + folded + " has no secondary entry for " + value;
    }
  }
  return std::string();
}

inline bool ValReportsDamage(const std::string &name) {
  Str n(name), report;
  int16_t flag = 0;
  int16_t code = KorVal(&n, &report, &flag);
  if (code != KOR_OK) return true;
  const std::string text = report.bytes();
  // A sound dataset's report is "-EOF-," and the two counts.
  if (text.find("Pgroup") != std::string::npos || text.find("error") != std::string::npos) {
    return true;
  }
  return false;
}

// The whole verdict: the dataset as it is, and when it is not right, after
// KorFix. base is the dataset's path without an extension.
inline Finding Examine(const std::string &name, const Model &m, bool secondaryKey) {
  Finding f;
  Contents c = ReadContents(name, secondaryKey);
  std::string wrong = Judge(c, m, secondaryKey);
  Layout layout = CheckLayout(name);
  f.drift = layout.drift;
  if (wrong.empty() && layout.damage.empty()) return f;
  f.detail = !layout.damage.empty() ? layout.damage : wrong;
  f.valReported = ValReportsDamage(name);
  Str n(name);
  int16_t mode = 0;
  int16_t fixed = KorFix(&n, &mode);
  Contents after = ReadContents(name, secondaryKey);
  std::string still = Judge(after, m, secondaryKey);
  Layout relaid = CheckLayout(name);
  if (fixed == KOR_OK && still.empty() && relaid.damage.empty()) {
    f.verdict = Verdict::kRepaired;
    return f;
  }
  f.verdict = Verdict::kDamaged;
  f.detail += "; after KorFix (" + std::to_string(fixed) + "): " +
              (!relaid.damage.empty() ? relaid.damage : still);
  return f;
}

// ---- Files ---------------------------------------------------------------------

inline void CopyFolder(const std::string &from, const std::string &to) {
  std::error_code ec;
  std::filesystem::remove_all(to, ec);
  std::filesystem::create_directories(to);
  for (const auto &entry : std::filesystem::directory_iterator(from)) {
    std::filesystem::copy_file(entry.path(), to + "/" + entry.path().filename().string(),
                               std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace reltest
