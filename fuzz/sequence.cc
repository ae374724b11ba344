// Drives the exports with an arbitrary sequence of operations on one small
// dataset and checks every answer against a model kept in memory: records
// (with one secondary key), dictionary entries and notes, across closes and
// opens in the exclusive and the shared update mode. Any disagreement stops
// the run.
#include <cstdio>
#include <map>
#include <string>

#include "fuzz_support.h"

namespace {

using korfuzz::Str;

// The trap ends the process abnormally, which libFuzzer reports as a crash and keeps the input
// for. Callers rely on it not returning: they go on to use the model as if the check had passed.
[[noreturn]] void Disagree(const char *what, const std::string &detail, int code) {
  std::fprintf(stderr, "model disagreement: %s (%s): code %d\n", what, detail.c_str(), code);
  __builtin_trap();
}

// Folds ASCII letters only; other bytes stay as they are. The model's maps are keyed by the
// result, so "Ka" and "kA" are one entry, and their order is the byte order of the folded names.
std::string Fold(std::string s) {
  for (char &c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Both fields are written even when empty, each after its length, low byte first: secondary "p"
// with an empty payload gives 01 00 'p' 00 00. Find compares these bytes exactly.
std::string Packed(const std::string &secondary, const std::string &payload) {
  std::string out;
  for (const std::string *f : {&secondary, &payload}) {
    out.push_back(static_cast<char>(f->size() & 0xFF));
    out.push_back(static_cast<char>(f->size() >> 8));
    out += *f;
  }
  return out;
}

struct Record {
  std::string key;  // as last stored (its letter case)
  std::string secondary;
  std::string body;  // the packed record
};

// The maps outlive a Close and Open pair, so checks made after a reopen also test that earlier
// changes reached the files. A map is changed only once the library's answer is known.
struct Run {
  std::string name;
  KorHandle handle = 0;
  int16_t mode = MODE_EXCLUSIVE;
  std::map<std::string, Record> records;          // by folded key
  std::map<std::string, std::string> dictionary;  // by folded name
  std::map<std::string, std::string> notes;       // by folded name

  void Open() {
    Str n(name);
    int16_t cache = 0;
    int16_t rc = KorOpen(&n.s, &cache, &mode, &handle);
    if (rc != KOR_OK) Disagree("open", name, rc);
  }
  void Close() {
    int16_t rc = KorClose(&handle);
    handle = 0;
    if (rc != KOR_OK) Disagree("close", name, rc);
  }
};

// Sixteen names, so that operations often meet the same key. The low four bits pick the letter,
// 0x10 and 0x20 raise the case of the first and second character, and the top two bits are
// ignored: 0x35 gives "KF".
std::string KeyName(korfuzz::Input &in) {
  uint8_t b = in.Byte();
  std::string key = std::string("k") + static_cast<char>('a' + (b & 0x0F));
  if (b & 0x10) key[0] = 'K';
  if (b & 0x20) key[1] = static_cast<char>(key[1] - 'a' + 'A');
  return key;
}

void Put(Run &r, korfuzz::Input &in) {
  std::string key = KeyName(in);
  uint8_t s = in.Byte();
  // Bit 7 leaves the secondary key empty. Otherwise bit 0 picks one or two characters and the next
  // two bits a letter from p to s: 5 gives "rr". With eight values, records often share one.
  std::string secondary = s & 0x80 ? std::string() : std::string(1 + (s & 1), static_cast<char>('p' + (s >> 1) % 4));
  std::string payload = in.Part(2500);
  std::string body = Packed(secondary, payload);
  Str k(key), b(body);
  int16_t options = PUT_PACKED;
  int16_t rc = KorPut(&r.handle, &k.s, &b.s, &options);
  if (rc != KOR_OK) Disagree("put", key, rc);
  // Replaces the whole model record, including the spelling of the key: after "ka" is stored again
  // as "KA", Find expects "KA" back.
  r.records[Fold(key)] = Record{key, secondary, body};
}

void Delete(Run &r, korfuzz::Input &in) {
  std::string key = KeyName(in);
  Str k(key);
  int16_t rc = KorDelete(&r.handle, &k.s);
  // erase tells whether the model held the key, which decides the code the library should have
  // returned.
  bool there = r.records.erase(Fold(key)) > 0;
  if (rc != (there ? KOR_OK : KOR_NOT_FOUND)) Disagree("delete", key, rc);
}

void Find(Run &r, korfuzz::Input &in) {
  std::string key = KeyName(in);
  Str value(key), found, primary, record;
  int16_t k = 0, options = GET_FIND | RETURN_PACKED;
  int16_t rc = KorGet(&r.handle, &k, &options, &value.s, &found.s, &primary.s, &record.s);
  auto it = r.records.find(Fold(key));
  if (it == r.records.end()) {
    if (rc != KOR_NOT_FOUND) Disagree("find of a missing key", key, rc);
    return;
  }
  if (rc != KOR_OK || record.bytes() != it->second.body || primary.bytes() != it->second.key) {
    Disagree("find", key, rc);
  }
}

void FindSecondary(Run &r, korfuzz::Input &in) {
  uint8_t s = in.Byte();
  std::string value = std::string(1 + (s & 1), static_cast<char>('p' + (s >> 1) % 4));
  Str v(value), found, primary, record;
  int16_t k = 1, options = GET_FIND | RETURN_PACKED;
  int16_t rc = KorGet(&r.handle, &k, &options, &v.s, &found.s, &primary.s, &record.s);
  // Several records may share the value. The scan runs in folded primary key order, so the library
  // is expected to return the lowest one: with "ka" and "kc" both under "p", that is "ka".
  const Record *first = nullptr;
  for (const auto &[folded, rec] : r.records) {
    if (Fold(rec.secondary) == Fold(value)) {
      first = &rec;
      break;
    }
  }
  if (first == nullptr) {
    if (rc != KOR_NOT_FOUND) Disagree("secondary find of a missing value", value, rc);
    return;
  }
  if (rc != KOR_OK || Fold(primary.bytes()) != Fold(first->key) || record.bytes() != first->body) {
    Disagree("secondary find", value, rc);
  }
}

void Walk(Run &r, bool backward) {
  int16_t k = 0;
  if (backward) {
    KorEOF(&r.handle, &k);
  } else {
    KorBOF(&r.handle, &k);
  }
  auto forward = r.records.begin();
  auto reverse = r.records.rbegin();
  // One step more than there are records: the extra one must return KOR_NOT_FOUND. An empty
  // dataset still gets that single check, and the iterators are not read past their end because
  // the loop returns first.
  for (size_t i = 0; i <= r.records.size(); ++i) {
    Str value(""), found, primary, record;
    int16_t options = static_cast<int16_t>((backward ? GET_PREVIOUS : GET_NEXT) | RETURN_PACKED);
    int16_t rc = KorGet(&r.handle, &k, &options, &value.s, &found.s, &primary.s, &record.s);
    if (i == r.records.size()) {
      if (rc != KOR_NOT_FOUND) Disagree("walk past the end", primary.bytes(), rc);
      return;
    }
    const Record &expected = backward ? (reverse++)->second : (forward++)->second;
    if (rc != KOR_OK || primary.bytes() != expected.key || record.bytes() != expected.body) {
      Disagree(backward ? "walk back" : "walk", expected.key, rc);
    }
  }
}

void WriteDict(Run &r, korfuzz::Input &in) {
  std::string name = "d" + KeyName(in);
  std::string text = in.Part(1500);
  Str n(name), t(text);
  int16_t rc = KorWriteDict(&r.handle, &n.s, &t.s);
  if (rc != KOR_OK) Disagree("dictionary write", name, rc);
  r.dictionary[Fold(name)] = text;
}

void ReadDict(Run &r, korfuzz::Input &in) {
  std::string name = "d" + KeyName(in);
  Str n(name), text;
  int16_t options = 0;
  int16_t rc = KorReadDict(&r.handle, &n.s, &text.s, &options);
  auto it = r.dictionary.find(Fold(name));
  // A missing entry must give KOR_NOT_FOUND; a present one must give KOR_OK and the exact text,
  // which may be empty.
  if (it == r.dictionary.end() ? rc != KOR_NOT_FOUND : (rc != KOR_OK || text.bytes() != it->second)) {
    Disagree("dictionary read", name, rc);
  }
}

void DeleteDict(Run &r, korfuzz::Input &in) {
  std::string name = "d" + KeyName(in);
  Str n(name);
  int16_t rc = KorDeleteDict(&r.handle, &n.s);
  bool there = r.dictionary.erase(Fold(name)) > 0;
  if (rc != (there ? KOR_OK : KOR_NOT_FOUND)) Disagree("dictionary delete", name, rc);
}

void Note(Run &r, korfuzz::Input &in) {
  std::string name = "n" + KeyName(in);
  std::string text = in.Part(60);
  Str n(name), t(text);
  int16_t rc = KorWriteNote(&r.handle, &n.s, &t.s);
  // Taken before the model changes, since an empty text deletes the note and the expected code
  // depends on whether it existed.
  bool there = r.notes.count(Fold(name)) > 0;
  if (text.empty()) {
    if (rc != (there ? KOR_OK : KOR_NOT_FOUND)) Disagree("note delete", name, rc);
    r.notes.erase(Fold(name));
    return;
  }
  // The model keeps its previous state here, so a refused replacement is expected to leave the
  // older note in place for a later delete to find.
  if (rc == KOR_NO_ROOM) return;  // the notes area is small
  if (rc != KOR_OK) Disagree("note write", name, rc);
  r.notes[Fold(name)] = text;
  Str again(name), back;
  rc = KorReadNote(&r.handle, &again.s, &back.s);
  if (rc != KOR_OK || back.bytes() != text) Disagree("note read", name, rc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  korfuzz::Input in{data, size};
  Run r;
  r.name = korfuzz::Folder() + "/seq";
  korfuzz::RemoveSet(r.name);
  const uint8_t shape = in.Byte();
  {
    Str n(r.name), d("X8$,$");
    int16_t k = 12, g = static_cast<int16_t>(shape & 1 ? 2048 : 1024);
    // For shape 0x0A this gives 1 + 5 % 4 = 2 initial groups and create option 1, which leaves out
    // the first-key file.
    int16_t groups = static_cast<int16_t>(1 + (shape >> 1) % 4), o = static_cast<int16_t>((shape >> 3) & 1);
    int16_t rc = KorCreate(&n.s, &k, &g, &groups, &o, &d.s);
    if (rc != KOR_OK) Disagree("create", r.name, rc);
  }
  r.mode = shape & 0x10 ? MODE_SHARED_UPDATE : MODE_EXCLUSIVE;
  r.Open();
  // An operation cut off by the end of the input still runs, because Input then supplies zero
  // bytes and empty parts.
  for (int step = 0; step < 200 && in.left > 0; ++step) {
    switch (in.Byte() % 13) {
      // Three of the thirteen numbers store a record against one that deletes, so the dataset
      // tends to grow.
      case 0: case 1: case 2: Put(r, in); break;
      case 3: Delete(r, in); break;
      case 4: Find(r, in); break;
      case 5: FindSecondary(r, in); break;
      case 6: Walk(r, in.Byte() & 1); break;
      case 7: WriteDict(r, in); break;
      case 8: ReadDict(r, in); break;
      case 9: DeleteDict(r, in); break;
      case 10: Note(r, in); break;
      case 11:
        r.Close();
        // Changed between Close and Open because the mode is only passed to KorOpen.
        r.mode = r.mode == MODE_EXCLUSIVE ? MODE_SHARED_UPDATE : MODE_EXCLUSIVE;
        r.Open();
        break;
      case 12: {
        int16_t rc = KorFlush(&r.handle);
        // KorFlush is meant for an exclusive open, so its code is not checked in the shared mode.
        if (r.mode == MODE_EXCLUSIVE && rc != KOR_OK) Disagree("flush", r.name, rc);
        break;
      }
    }
  }
  // Compares every remaining record once more, whatever operations the input chose.
  Walk(r, false);
  r.Close();
  Str n(r.name), report;
  int16_t flag = 0;
  // Has to follow the Close, as KorVal checks a dataset that is not open for writing. KOR_OK alone
  // is not enough: the report must also be free of "Pgroup".
  int16_t rc = KorVal(&n.s, &report.s, &flag);
  if (rc != KOR_OK || report.bytes().find("Pgroup") != std::string::npos) {
    Disagree("validation", report.bytes(), rc);
  }
  korfuzz::RemoveSet(r.name);
  return 0;
}
