// What validation and rebuild both need to know about entries: their order
// in the index, the pieces of records, and the secondary entry that a
// record's value gives. Both must agree exactly, so that a rebuilt dataset
// is one that validation finds clean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dataset/dataset.h"
#include "format/key_text.h"
#include "index/group.h"

namespace kor::repair {

// Keys of given lengths in the index order: letter case ignored, and a key
// that is the start of a longer one sorts first (as its zero byte would).
inline int CompareKeyBytes(const uint8_t *a, int32_t lengthA, const uint8_t *b, int32_t lengthB) {
  int32_t common = lengthA < lengthB ? lengthA : lengthB;
  int c = common > 0 ? CompareText(true, a, common, b, common) : 0;
  if (c != 0) return c;
  return lengthA < lengthB ? -1 : (lengthA > lengthB ? 1 : 0);
}

inline int CompareEntryKeys(const uint8_t *a, const uint8_t *b) {
  return CompareKeyBytes(EntryKey(a), EntryKeyLength(a), EntryKey(b), EntryKeyLength(b));
}

// The piece number of a segment: 1 for a whole record (0xFFFF), n for
// piece n and for the last piece -n.
inline int PieceNumber(uint16_t segment) {
  int s = static_cast<int16_t>(segment);
  return s < 0 ? -s : s;
}

inline bool IsLastSegment(uint16_t segment) { return static_cast<int16_t>(segment) < 0; }

// An entry's place in the index order: its key, then its piece number (the
// pieces of one record may run on from one group into the next).
struct Place {
  uint8_t key[256];
  int32_t keyLength;
  int piece;
};

inline void PlaceOf(const uint8_t *entry, Place *p) {
  p->keyLength = EntryKeyLength(entry);
  std::memcpy(p->key, EntryKey(entry), static_cast<size_t>(p->keyLength));
  p->piece = PieceNumber(EntrySegment(entry));
}

inline int ComparePlace(const uint8_t *entry, const Place &p) {
  int c = CompareKeyBytes(EntryKey(entry), EntryKeyLength(entry), p.key, p.keyLength);
  return c != 0 ? c : PieceNumber(EntrySegment(entry)) - p.piece;
}

constexpr size_t ENTRY_KEY_BUFFER = 257;  // an entry's key (255 bytes at most) and a zero

// The secondary entry key that key descriptor d gives a record stored under
// primary (zero-ended, without its prefix), its value taken from the
// record into d.oldEntry: prefix, value, separator and primary key, ended
// by a zero. False when the record has no value for it, or when the entry
// would be too long to have been stored.
inline bool SecondaryEntryKey(const KeyDescriptor &d, const uint8_t *primary, uint8_t *out) {
  const size_t value = strnlen(reinterpret_cast<const char *>(d.oldEntry + 1), sizeof d.oldEntry - 1);
  const size_t key = strnlen(reinterpret_cast<const char *>(primary), ENTRY_KEY_BUFFER - 1);
  if (value == 0 || 1 + value + 1 + key > 255) return false;
  out[0] = d.oldEntry[0];
  std::memcpy(out + 1, d.oldEntry + 1, value);
  out[1 + value] = KEY_VALUE_SEPARATOR;
  std::memcpy(out + 2 + value, primary, key);
  out[2 + value + key] = 0;
  return true;
}

// Whether prefix marks the entries of one of the secondary keys (their
// descriptors 1 .. keyCount-1); *key is then that descriptor's index.
inline bool IsSecondaryPrefix(const KeyDescriptor *table, int16_t keyCount, uint8_t prefix, int16_t *key) {
  for (int16_t i = 1; i < keyCount; ++i) {
    if (table[i].oldEntry[0] == prefix || table[i].position[0] == prefix) {
      *key = i;
      return true;
    }
  }
  return false;
}

}  // namespace kor::repair
