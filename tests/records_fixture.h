// A dataset made through the exports, with short calls for the record,
// positioning and dictionary exports, shared by the record and dictionary
// tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "korbase.h"
#include "dataset/dataset.h"
#include "support/test_support.h"

namespace rectest {

using kortest::Str;
using kortest::TempDir;

// Two keyed strings (key numbers 1 and 2, at most 12 bytes) and a payload.
inline const char *const THREE_STRINGS = "X12$,X12$,$";

#pragma pack(push, 4)
// The caller's structure for THREE_STRINGS.
struct Three {
  KorStr first = nullptr;
  KorStr second = nullptr;
  KorStr payload = nullptr;
  Three() = default;
  Three(const std::string &a, const std::string &b, const std::string &c) {
    Set(a, b, c);
  }
  Three(const Three &) = delete;
  Three &operator=(const Three &) = delete;
  ~Three() { Clear(); }
  void Clear() {
    KorStrFree(first);
    KorStrFree(second);
    KorStrFree(payload);
    first = second = payload = nullptr;
  }
  void Set(const std::string &a, const std::string &b, const std::string &c) {
    Clear();
    first = KorStrAlloc(a.data(), static_cast<uint32_t>(a.size()));
    second = KorStrAlloc(b.data(), static_cast<uint32_t>(b.size()));
    payload = KorStrAlloc(c.data(), static_cast<uint32_t>(c.size()));
  }
  static std::string Text(KorStr s) { return s ? std::string(s, KorStrLen(s)) : std::string(); }
};
#pragma pack(pop)

// The packed form of a record of string fields.
inline std::string Packed(const std::vector<std::string> &fields) {
  std::string out;
  for (const std::string &f : fields) {
    out.push_back(static_cast<char>(f.size() & 0xFF));
    out.push_back(static_cast<char>(f.size() >> 8));
    out += f;
  }
  return out;
}

inline const char *const UNTOUCHED = "<untouched>";

struct Got {
  int16_t code = -1;
  std::string found;    // the key-found argument afterwards
  std::string primary;  // the primary-key argument afterwards
  std::string record;   // the record String afterwards (RETURN_PACKED)
};

using Walk = std::vector<std::pair<std::string, std::string>>;  // key found, primary key

class Dataset {
 public:
  TempDir dir;
  std::string name;
  KorHandle handle = 0;

  Dataset() : name(dir.File("set")) {}
  ~Dataset() {
    if (handle != 0) Close();
  }

  int16_t Create(const std::string &definitions, int16_t keyLength = 20, int16_t groupSize = 1024,
                 int16_t initialGroups = 1, int16_t options = 0) {
    Str n(name), d(definitions);
    return KorCreate(&n, &keyLength, &groupSize, &initialGroups, &options, &d);
  }
  int16_t Open(int16_t mode = MODE_EXCLUSIVE, int16_t cache = 0) {
    Str n(name);
    return KorOpen(&n, &cache, &mode, &handle);
  }
  // Creates and opens; fails the test when either does not work.
  void Make(const std::string &definitions, int16_t keyLength = 20, int16_t groupSize = 1024,
            int16_t mode = MODE_EXCLUSIVE) {
    ASSERT_EQ(KOR_OK, Create(definitions, keyLength, groupSize));
    ASSERT_EQ(KOR_OK, Open(mode));
  }
  int16_t Close() {
    int16_t code = KorClose(&handle);
    handle = 0;
    return code;
  }
  kor::DatasetControlBlock *block() const { return kor::BlockOf(handle); }
  const kor::MapHeader &header() const { return block()->header; }

  int16_t Put(const std::string &key, void *record, int16_t options = PUT_STORE) {
    Str k(key);
    return KorPut(&handle, &k, record, &options);
  }
  int16_t PutPacked(const std::string &key, const std::string &bytes,
                    int16_t options = PUT_STORE) {
    Str r(bytes);
    int16_t o = static_cast<int16_t>(options | PUT_PACKED);
    Str k(key);
    return KorPut(&handle, &k, &r, &o);
  }
  // A THREE_STRINGS record.
  int16_t PutThree(const std::string &key, const std::string &a, const std::string &b,
                   const std::string &payload = "", int16_t options = PUT_STORE) {
    return PutPacked(key, Packed({a, b, payload}), options);
  }
  int16_t Delete(const std::string &key) {
    Str k(key);
    return KorDelete(&handle, &k);
  }

  // KorGet with every String output holding UNTOUCHED before the call.
  // With RETURN_PACKED the record String is returned; otherwise structure
  // (when given) receives the record.
  Got Get(int16_t keyNumber, int options, const std::string &value = "",
          void *structure = nullptr) {
    Str v(value), found(UNTOUCHED), primary(UNTOUCHED), record(UNTOUCHED);
    auto o = static_cast<int16_t>(options);
    void *target = (options & 0x7000) == RETURN_PACKED ? static_cast<void *>(&record) : structure;
    Three scratch;
    if (target == nullptr) target = &scratch;
    Got got;
    got.code = KorGet(&handle, &keyNumber, &o, &v, &found, &primary, target);
    got.found = found.bytes();
    got.primary = primary.bytes();
    got.record = record.bytes();
    return got;
  }

  int16_t Bof(int16_t keyNumber) { return KorBOF(&handle, &keyNumber); }
  int16_t Eof(int16_t keyNumber) { return KorEOF(&handle, &keyNumber); }
  int16_t Move(int16_t keyNumber, int32_t count, int16_t messageOption = 1) {
    return KorMovePtr(&handle, &keyNumber, &count, &messageOption);
  }

  // The key's entries from its first to its last (or the reverse), read
  // with RETURN_KEYS; *end receives the code that ended the walk.
  Walk WalkForward(int16_t keyNumber, int16_t *end = nullptr) {
    return WalkFrom(keyNumber, GET_NEXT, end);
  }
  Walk WalkBackward(int16_t keyNumber, int16_t *end = nullptr) {
    return WalkFrom(keyNumber, GET_PREVIOUS, end);
  }

  int16_t WriteDict(const std::string &entryName, const std::string &text) {
    Str n(entryName), t(text);
    return KorWriteDict(&handle, &n, &t);
  }
  // name: the name argument before the call (a find's name) and after it.
  int16_t ReadDict(std::string *entryName, std::string *text, int options = 0) {
    Str n(*entryName), t(UNTOUCHED);
    auto o = static_cast<int16_t>(options);
    int16_t code = KorReadDict(&handle, &n, &t, &o);
    *entryName = n.bytes();
    *text = t.bytes();
    return code;
  }
  int16_t DeleteDict(const std::string &entryName) {
    Str n(entryName);
    return KorDeleteDict(&handle, &n);
  }
  int16_t SetDictBof() { return KorSetDictBof(&handle); }

 private:
  Walk WalkFrom(int16_t keyNumber, int step, int16_t *end) {
    Walk walk;
    int16_t code = step == GET_NEXT ? Bof(keyNumber) : Eof(keyNumber);
    while (code == KOR_OK) {
      Got got = Get(keyNumber, step | RETURN_KEYS);
      code = got.code;
      if (code == KOR_OK) walk.emplace_back(got.found, got.primary);
    }
    if (end != nullptr) *end = code;
    return walk;
  }
};

}  // namespace rectest
