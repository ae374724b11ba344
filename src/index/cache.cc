// The first-key cache: a sorted sample of (group number, first key) pairs
// that narrows a key search before it touches any file.
//
// Element layout: u32 group number, u16 segment of the first entry, then the
// first key and a zero byte.
#include "index/cache.h"

#include <bit>
#include <cstring>

#include "format/key_text.h"
#include "index/group.h"

namespace kor {
namespace {

constexpr uint32_t CACHE_ARRAY_LIMIT = 65400;
constexpr uint16_t ELEMENT_KEY = 6;  // offset of the key in an element
constexpr size_t WORD_SLACK = 8;

uint8_t *Element(IndexState *block, uint32_t index) {
  return block->cacheArray.get() + static_cast<size_t>(index) * block->cacheElementSize;
}
uint32_t ElementGroup(IndexState *block, uint32_t index) {
  return Get32(Element(block, index));
}
void SetElementGroup(IndexState *block, uint32_t index, uint32_t group) {
  Put32(Element(block, index), group);
}

// Makes the array on first use; false when the cache stays off.
bool MakeArray(IndexState *block) {
  const uint32_t elementSize = block->header.firstKeyRecordSize + 7u;
  uint32_t capacity = (static_cast<uint32_t>(block->cacheCapacity) * 1024u / elementSize) & 0xFFFF;
  if (capacity * elementSize > CACHE_ARRAY_LIMIT) capacity = CACHE_ARRAY_LIMIT / elementSize;
  // WORD_SLACK bytes past the last element let the narrowing read its key a
  // word at a time.
  if (capacity == 0 ||
      !block->cacheArray.Allocate(static_cast<size_t>(capacity) * elementSize + WORD_SLACK, Fill::kZero)) {
    block->cacheCapacity = 0;
    return false;
  }
  block->cacheElementSize = static_cast<uint16_t>(elementSize);
  block->cacheCapacity = static_cast<uint16_t>(capacity);
  block->cacheCount = 0;
  return true;
}

void ShiftAfter(IndexState *block, uint32_t index) {
  for (uint32_t j = index + 1; j < block->cacheCount; ++j) {
    SetElementGroup(block, j, ElementGroup(block, j) + 1);
  }
}

void DropGroup(IndexState *block, uint32_t group) {
  if (block->cacheCapacity == 0 || block->cacheArray.empty()) return;
  uint32_t i = CacheFind(block, group);
  if (i >= block->cacheCount || ElementGroup(block, i) != group) return;
  const size_t size = block->cacheElementSize;
  std::memmove(Element(block, i), Element(block, i + 1), (block->cacheCount - 1 - i) * size);
  block->cacheCount--;
  std::memset(Element(block, block->cacheCount), 0, size);
}

// Whether an element already records this first entry: its segment, and
// its key cut to the element's room followed by zero bytes.
bool HoldsEntry(IndexState *block, const uint8_t *element, const uint8_t *entry) {
  const uint32_t room = block->cacheElementSize - 7u;
  uint32_t keyLength = EntryKeyLength(entry);
  if (keyLength > room) keyLength = room;
  return Get16(element + 4) == EntrySegment(entry) &&
         std::memcmp(element + ELEMENT_KEY, EntryKey(entry), keyLength) == 0 &&
         element[ELEMENT_KEY + keyLength] == 0;
}

// A search key folded once for the whole narrowing, its zero byte followed
// by zeros up to the end of its last word.
struct FoldedKey {
  uint8_t text[256 + WORD_SLACK];
  size_t length;
};

void FoldKey(const uint8_t *key, size_t length, FoldedKey *out) {
  out->length = length;
  const size_t words = length / 8 + 1;
  std::memset(out->text + (words - 1) * 8, 0, 8);
  std::memcpy(out->text, key, length);
  for (size_t i = 0; i < words * 8; i += 8) {
    const uint64_t word = FoldWord(LoadWord(out->text + i));
    std::memcpy(out->text + i, &word, sizeof word);
  }
}

// The search comparison of an element's key with the search key: both
// texts up to the shorter one's zero byte, that byte included, after case
// folding (the order CompareFolded gives them). A word at a time; words
// equal as they stand are equal folded, since the key is folded already.
// Bytes are equal up to the first difference, so where the key's zero byte
// lies before it both texts ended there. The element's text ends with a
// zero byte inside the element, which differs from the key's byte there
// unless both end; the array's slack covers the last element's last word.
int CompareElement(const uint8_t *element, const FoldedKey &key) {
  const uint8_t *text = element + ELEMENT_KEY;
  int r = 0;
  for (size_t i = 0;; i += 8) {
    uint64_t x = LoadWord(text + i);
    const uint64_t y = LoadWord(key.text + i);
    if (x != y) x = FoldWord(x);
    if (x == y) {
      if (key.length < i + 8) break;  // both ended in this word
      continue;
    }
    const int shift = std::countr_zero(x ^ y) & ~7;
    if (key.length >= i + static_cast<size_t>(shift / 8)) {
      r = ((x >> shift) & 0xFF) < ((y >> shift) & 0xFF) ? -1 : 1;
    }
    break;
  }
  if (r == 0 && !IsFirstSegment(Get16(element + 4))) return 1;
  return r;
}

}  // namespace

uint16_t CacheFind(IndexState *block, uint32_t group) {
  // Elements are in ascending order of their groups, each group at most
  // once: once every group up to this one is cached, its element is the
  // group's number less one.
  if (group >= 1 && group <= block->cacheCount && ElementGroup(block, group - 1) == group) {
    return static_cast<uint16_t>(group - 1);
  }
  int32_t low = 0;
  int32_t high = static_cast<int32_t>(block->cacheCount) - 1;
  while (low <= high) {
    int32_t mid = (low + high) / 2;
    uint32_t g = ElementGroup(block, static_cast<uint32_t>(mid));
    if (g == group) return static_cast<uint16_t>(mid);
    if (g < group) {
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return static_cast<uint16_t>(low);
}

void CachePut(IndexState *block, uint32_t group, const uint8_t *entry, CacheShift shift) {
  if (block->cacheCapacity == 0) return;
  if (EntryKeyLength(entry) == 0 || EntryKey(entry)[0] == 0) {
    // An empty group is not recorded, but a group inserted behind it still
    // moves the numbers of the groups that follow.
    if (shift == CacheShift::kInserted && !block->cacheArray.empty()) {
      uint32_t i = CacheFind(block, group);
      for (uint32_t j = i; j < block->cacheCount; ++j) {
        if (ElementGroup(block, j) > group) SetElementGroup(block, j, ElementGroup(block, j) + 1);
      }
    }
    return;
  }
  if (block->cacheArray.empty() && !MakeArray(block)) return;

  bool grow = block->cacheCount < block->cacheCapacity;
  uint32_t i = CacheFind(block, group);
  if (i < block->cacheCount) {
    uint32_t at = ElementGroup(block, i);
    // Every read offers its group again: an element that already holds this
    // first entry, cut to the element's room as below, stays as it is.
    if (at == group && shift == CacheShift::kNone && HoldsEntry(block, Element(block, i), entry)) return;
    if (at > group) {
      if (block->cacheCount < block->cacheCapacity) {
        std::memmove(Element(block, i + 1), Element(block, i),
                     static_cast<size_t>(block->cacheCount - i) * block->cacheElementSize);
      } else if (i > 0 && group - ElementGroup(block, i - 1) < at - group) {
        // A full cache gives up the nearer neighbour, so that the sample
        // stays spread over the whole key range; a tie goes to the higher.
        i = i - 1;
      }
    } else {
      grow = false;  // the group is cached: refresh it in place
    }
  }
  if (i >= block->cacheCapacity) i = block->cacheCapacity - 1u;

  uint8_t *element = Element(block, i);
  std::memset(element, 0, block->cacheElementSize);
  Put32(element, group);
  Put16(element + 4, EntrySegment(entry));
  // The key room was sized from the record size the array was made with;
  // a longer key (only in a damaged group) is cut to it.
  uint32_t keyLength = EntryKeyLength(entry);
  const uint32_t room = block->cacheElementSize - 7u;
  if (keyLength > room) keyLength = room;
  std::memcpy(element + ELEMENT_KEY, EntryKey(entry), keyLength);
  if (grow) block->cacheCount++;
  if (shift == CacheShift::kInserted) ShiftAfter(block, i);
}

void CacheNarrow(IndexState *block, const uint8_t *key, int32_t *low, int32_t *high) {
  if (block->cacheArray.empty() || block->cacheCount < 2) return;
  int32_t a = 0;
  int32_t b = static_cast<int32_t>(block->cacheCount) - 1;
  const size_t keyLength = std::strlen(reinterpret_cast<const char *>(key));
  if (keyLength >= sizeof FoldedKey::text - WORD_SLACK) return;  // longer than any key
  FoldedKey folded;
  FoldKey(key, keyLength, &folded);
  while (a < b) {
    int32_t m = (a + b) / 2;
    const uint8_t *element = Element(block, static_cast<uint32_t>(m));
    int32_t index = static_cast<int32_t>(Get32(element)) - 1;
    int r = CompareElement(element, folded);
    if (r == 0) {
      *low = index;
      *high = index;
      return;
    }
    if (r > 0) {
      // The group whose first key is above the search key stays in the
      // range: the bisection after this decides on it.
      *high = index;
      if (*high < *low) {
        *high = *low;
        return;
      }
      b = m - 1;
    } else {
      *low = index;
      a = m + 1;
    }
  }
}

void CacheDrop(IndexState *block, uint32_t group) { DropGroup(block, group); }

void CacheRenumber(IndexState *block, uint32_t group) {
  if (block->cacheCapacity == 0 || block->cacheArray.empty()) return;
  for (uint32_t j = CacheFind(block, group); j < block->cacheCount; ++j) {
    SetElementGroup(block, j, ElementGroup(block, j) - 1);
  }
}

void CacheFree(IndexState *block) {
  block->cacheArray.Reset();
  block->cacheCount = 0;
  block->cacheElementSize = 0;
  block->cacheCapacity = block->cacheKilobytes;
}

}  // namespace kor
