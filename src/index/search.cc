// Key search over the groups and the steps of the dataset's cursor (its
// states are described in index/cursor.h). When the buffer is dropped (a
// refresh saw another process's change) the bytes left in it still show
// where the cursor stood; the steps below use the key of that entry to find
// the same place in the dataset as it is now.
#include "index/search.h"

#include <cassert>
#include <cstring>
#include <initializer_list>

#include "files/counters.h"
#include "files/files.h"
#include "files/group_cache.h"
#include "format/key_text.h"
#include "index/cache.h"
#include "index/first_keys.h"
#include "index/group.h"
#include "index/sync.h"

namespace kor {
namespace {

constexpr int NEXT_PASSES = 5;
// Searches started again after a read met another process's change.
constexpr int MOVED_RETRIES = 8;
// A search by first-key records that found them disagreeing with the
// groups, or unreadable; never leaves this file.
constexpr Status FIRST_KEYS_WRONG = StatusOf(-2);
// Bytes of a group that hold its first entry's key, whatever its length.
constexpr uint32_t FIRST_ENTRY_BYTES = GROUP_HEADER + 5 + 255;

// A key seen under the cursor, kept so that the place can be found again.
struct SeenKey {
  uint8_t key[256];
  uint16_t segment;
  bool have;
};

// The entry at an offset of the buffer, or nullptr when the offset cannot
// hold one (an entry needs at least its length word inside the group).
uint8_t *EntryAt(IndexState *block, uint32_t offset) {
  if (block->groupBuffer.empty() || offset < GROUP_HEADER || offset + 2 > block->header.groupSize) return nullptr;
  return block->groupBuffer.get() + offset;
}

// A real entry (not the terminator) lying wholly inside the group.
bool IsWholeEntry(IndexState *block, uint32_t offset) {
  const uint8_t *e = EntryAt(block, offset);
  if (e == nullptr) return false;
  uint32_t length = EntryLength(e);
  if (length < 6 || offset + length > block->header.groupSize) return false;
  uint32_t keyLength = EntryKeyLength(e);
  return keyLength > 0 && keyLength + 5 <= length;
}

bool TakeKey(IndexState *block, uint32_t offset, SeenKey *seen) {
  seen->have = false;
  if (!IsWholeEntry(block, offset)) return false;
  const uint8_t *e = block->groupBuffer.get() + offset;
  std::memcpy(seen->key, EntryKey(e), EntryKeyLength(e));
  seen->key[EntryKeyLength(e)] = 0;
  seen->segment = EntrySegment(e);
  seen->have = true;
  return true;
}

bool TakeLastKey(IndexState *block, SeenKey *seen) {
  return TakeKey(block, LastEntry(block), seen);
}

// Moves the cursor to the next entry after the one at its offset,
// crossing into following groups without refreshing. false at the end of
// the data (cursor pending on the last terminator) or on a read failure
// (cursor lost, *status set).
bool StepOver(IndexState *block, Status *status) {
  uint32_t offset = block->cursor.offset();
  uint8_t *e = EntryAt(block, offset);
  if (e != nullptr && EntryLength(e) != 0) offset += EntryLength(e);
  for (;;) {
    e = EntryAt(block, offset);
    if (e == nullptr) {
      block->cursor.Lose();
      return false;
    }
    block->cursor.MoveTo(offset);
    if (EntryLength(e) != 0) return true;
    if (block->cursor.group() >= block->header.groupCount) {
      block->cursor.Pend();
      return false;
    }
    const Status read = ReadGroup(block, static_cast<uint16_t>(block->cursor.group() + 1), block->header.groupSize);
    if (Failed(read)) {
      *status = read;
      block->cursor.Lose();
      return false;
    }
    AskForUsedBytes(block);
    offset = GROUP_HEADER;
  }
}

enum Refound { REFOUND = 0, VANISHED = 1, REFIND_FAILED = -1 };

// The steps that find a place again report how they ended, and leave in
// *status the status of the search they made (kOk, or why it failed).
//
// Puts the cursor on the very entry that was seen: the search lands on the
// record's first segment, and a continuation is then walked to. VANISHED
// leaves the cursor pending before whatever now follows the place.
Refound RefindOnce(IndexState *block, const SeenKey &seen, Status *status) {
  const Found found = FindKey(block, seen.key);
  *status = found.status;
  if (found.entry == nullptr) return block->cursor.offset() == 0 ? REFIND_FAILED : VANISHED;
  if (IsFirstSegment(seen.segment)) return REFOUND;
  for (;;) {
    if (!StepOver(block, status)) return block->cursor.offset() == 0 ? REFIND_FAILED : VANISHED;
    const uint8_t *e = block->groupBuffer.get() + block->cursor.offset();
    if (CompareEntryKey(e, seen.key) != 0) {
      block->cursor.Pend();
      return VANISHED;
    }
    if (EntrySegment(e) == seen.segment) {
      block->cursor.StandHere();
      return REFOUND;
    }
  }
}

// Walking on to a continuation may read a group that another process is
// changing; the copy is then current again, and the search starts over.
Refound RefindOn(IndexState *block, const SeenKey &seen, Status *status) {
  for (int attempt = 0; attempt < MOVED_RETRIES; ++attempt) {
    Refound f = RefindOnce(block, seen, status);
    if (f != REFIND_FAILED || *status != Status::kReadMoved) return f;
  }
  *status = Status::kBusy;
  return REFIND_FAILED;
}

// Puts the cursor just after the entry that was seen (pending before the
// entry that follows it).
Refound RefindAfter(IndexState *block, const SeenKey &seen, Status *status) {
  Refound f = RefindOn(block, seen, status);
  if (f != REFOUND) return f;
  // An entry that ended its record (a whole record, or a last piece) may
  // meanwhile have been replaced by a record of more pieces: the place after
  // it is after all of them, never on one of the new continuations.
  if (static_cast<int16_t>(seen.segment) < 0) {
    while (static_cast<int16_t>(EntrySegment(block->groupBuffer.get() + block->cursor.offset())) > 0) {
      if (!StepOver(block, status)) return block->cursor.offset() == 0 ? REFIND_FAILED : REFOUND;
      if (CompareEntryKey(block->groupBuffer.get() + block->cursor.offset(), seen.key) != 0) {
        block->cursor.Pend();  // before the next record
        return REFOUND;
      }
    }
  }
  block->cursor.PendBefore(block->cursor.offset() + EntryLength(block->groupBuffer.get() + block->cursor.offset()));
  return REFOUND;
}

// The cursor before the first entry of the dataset.
Refound RestartAtFirstGroup(IndexState *block, Status *status) {
  Status r = Status::kReadMoved;
  for (int attempt = 0; attempt < MOVED_RETRIES && r == Status::kReadMoved; ++attempt) {
    r = ReadGroup(block, 1, block->header.groupSize);
  }
  if (Failed(r)) {
    *status = r == Status::kReadMoved ? Status::kBusy : r;
    block->cursor.Lose();
    return REFIND_FAILED;
  }
  block->cursor.PendBefore(GROUP_HEADER);
  return REFOUND;
}

// The buffer no longer holds a group but the cursor still
// has an offset into what it held: find the same place in the dataset as
// it is now. A cursor on an entry is found on that entry again; a cursor on
// a terminator stands after the group's last entry; an empty group (only a
// dataset's sole group can be empty) means the start of the data. When the
// entry is gone, the cursor ends pending before what followed it, which is
// the same place for a step in either direction.
Refound Reestablish(IndexState *block, Status *status) {
  SeenKey seen;
  const bool pending = block->cursor.pending();
  if (TakeKey(block, block->cursor.offset(), &seen)) {
    Refound f = RefindOn(block, seen, status);
    // Found on the entry again: on it, or before it, as the cursor was.
    if (f == REFOUND && pending) block->cursor.Pend();
    return f;
  }
  if (TakeLastKey(block, &seen)) return RefindAfter(block, seen, status);
  return RestartAtFirstGroup(block, status);
}

// Whether a first-key record describes the group's first entry as the
// writers leave it: its segment, and its key cut to the record's room.
bool RecordAgrees(const uint8_t *record, uint32_t size, const uint8_t *first) {
  const uint8_t *text = record + 2;
  const size_t textLength = strnlen(reinterpret_cast<const char *>(text), size - 2);
  if (EntryLength(first) == 0) return Get16(record) == 0 && textLength == 0;
  if (Get16(record) != EntrySegment(first)) return false;
  const size_t keyLength = EntryKeyLength(first);
  const size_t room = size - 3;
  const size_t cut = keyLength < room ? keyLength : room;
  if (textLength < cut || (keyLength <= room && textLength != keyLength)) return false;
  return std::memcmp(text, EntryKey(first), cut) == 0;
}

// Reads the start of a slot (enough for its first entry's key) beside the
// group buffer, which stays as it is. false when the slot cannot be read
// or its first entry is not whole.
bool PeekFirstEntry(IndexState *block, uint32_t tableEntry, uint8_t *bytes) {
  const uint32_t slot = SlotOf(tableEntry);
  const uint32_t size = block->header.groupSize;
  if ((tableEntry >> 24) != 0 || slot == 0 || size < FIRST_ENTRY_BYTES) return false;
  const uint64_t at = static_cast<uint64_t>(slot - 1) * size;
  if (block->cursor.group() != 0 && SlotOf(block->cursor.groupEntry()) == slot && !block->groupBuffer.empty()) {
    // The buffered group may hold changes not written yet.
    std::memcpy(bytes, block->groupBuffer.get(), FIRST_ENTRY_BYTES);
  } else if (!GroupCacheRead(block, block->header.groupSize, slot, bytes, FIRST_ENTRY_BYTES) &&
             (at > 0xFFFFFFFFull || !ReadAt(block->dataFile, static_cast<uint32_t>(at), bytes, FIRST_ENTRY_BYTES))) {
    return false;
  }
  const uint8_t *first = bytes + GROUP_HEADER;
  const uint32_t length = EntryLength(first);
  if (length == 0) return true;  // an empty group
  return length >= 6 && EntryKeyLength(first) > 0 && EntryKeyLength(first) + 5u <= length &&
         GROUP_HEADER + 5u + EntryKeyLength(first) <= FIRST_ENTRY_BYTES;
}

// A reader without the map lock: whether the map file's counters are still
// those of the copy, so that bytes read beside the group layer belong to
// the copy's state. Nothing is refreshed here.
bool CountersStill(IndexState *block) {
  if (!block->sharedMode || !block->lockOnRefresh) return true;
  uint8_t counters[COUNTERS_SIZE];
  if (!ReadCounters(block, counters)) return false;
  return Get32(counters) == block->header.changeCount && Get32(counters + 4) == block->header.structureCount;
}

// Compares the key of a first-key record with the search key. A record
// holds the key cut to firstKeyRecordSize - 3 bytes; when the cut key is a
// prefix of the search key (or equal to it) the true order is unknown from
// the record alone, and the group's own first entry decides. *segment gets
// the segment of the first entry. A failure: the read that failed.
Status CompareRecord(IndexState *block, int32_t position, const uint8_t *record,
                     const uint8_t *key, size_t keyLength, int *result, uint16_t *segment) {
  const uint8_t *text = record + 2;
  const uint32_t size = block->header.firstKeyRecordSize;
  const size_t length = std::strlen(reinterpret_cast<const char *>(text));
  // Both texts up to the shorter one's zero byte, that byte included: the
  // comparison of two zero-ended texts.
  int r = CompareFolded(text, key, (length < keyLength ? length : keyLength) + 1);
  *segment = Get16(record);
  const bool maybeCut = size >= 3 && length >= size - 3;
  // Only a record that may be cut, and whose text begins the search key,
  // leaves the order open.
  if (maybeCut && length > 0 && keyLength >= length && CompareFolded(text, key, length) == 0) {
    if (Status read = ReadGroup(block, static_cast<uint16_t>(position + 1), PARTIAL_READ); Failed(read)) {
      return read;
    }
    const uint8_t *first = block->groupBuffer.get() + GROUP_HEADER;
    r = CompareEntryKey(first, key);
    *segment = EntrySegment(first);
  }
  *result = r;
  return Status::kOk;
}

// Where the first-key record of the group at a position lies in the file.
bool RecordOffset(const IndexState *block, int32_t position, uint32_t *offset) {
  const uint32_t slot = SlotOf(block->groupTable[position]);
  const uint64_t at = static_cast<uint64_t>(slot == 0 ? 0 : slot - 1) * block->header.firstKeyRecordSize;
  if (slot == 0 || at > 0xFFFFFFFFull) return false;
  *offset = static_cast<uint32_t>(at);
  return true;
}

// Whether the group at position chosen is the key's by the first-key file
// itself: its own first key does not sort after the key (nor begins with a
// continuation of it), and the next group's sorts after it (or begins with
// a continuation). The bisection's choice depends on no other record, so
// this is all that a copy of the file that may be stale needs checked.
Status ChoiceHolds(IndexState *block, const uint8_t *key, int32_t chosen, bool *holds) {
  const uint32_t size = block->header.firstKeyRecordSize;
  const size_t keyLength = std::strlen(reinterpret_cast<const char *>(key));
  uint8_t record[MAX_FIRST_KEY_RECORD + 1];
  *holds = true;
  const int32_t groups = static_cast<int32_t>(block->header.groupCount);
  for (int32_t position : {chosen, chosen + 1}) {
    if (position >= groups) continue;
    uint32_t offset = 0;
    if (!RecordOffset(block, position, &offset) || Failed(ReadFirstKeyFromFile(block, offset, record, size))) {
      return Status::kDiskError;
    }
    // Group 1 takes every key below its first one: its record is only
    // brought up to date.
    if (position == 0) continue;
    record[size] = 0;
    int r = 0;
    uint16_t segment = 0;
    if (Status code = CompareRecord(block, position, record, key, keyLength, &r, &segment); Failed(code)) return code;
    const bool continues = r == 0 && !IsFirstSegment(segment);
    if (position == chosen ? r > 0 || continues : r < 0 || (r == 0 && !continues)) *holds = false;
  }
  return Status::kOk;
}

// Where a bisection over first-key records reads them: the copy in memory,
// or the file itself where a stale copy misled the search.
enum class FirstKeySource { kCopy, kFile };

// Bisection over the first-key records of the groups in [low, high].
Status SearchFirstKeys(IndexState *block, const uint8_t *key, int32_t low, int32_t high,
                       FirstKeySource source = FirstKeySource::kCopy) {
  const int32_t firstLow = low, firstHigh = high;
  const uint32_t size = block->header.firstKeyRecordSize;
  const size_t keyLength = std::strlen(reinterpret_cast<const char *>(key));
  uint8_t record[MAX_FIRST_KEY_RECORD + 1];
  int32_t m = 0;
  int last = 0;
  while (low <= high) {
    m = (low + high) / 2;
    if (m < 0) break;  // walked back past group 1 (a damaged dataset)
    uint32_t offset = 0;
    const bool read = RecordOffset(block, m, &offset) &&
                      Ok(source == FirstKeySource::kFile ? ReadFirstKeyFromFile(block, offset, record, size)
                                                         : ReadFirstKeyRecord(block, offset, record, size));
    if (!read) return FIRST_KEYS_WRONG;
    block->groupReadCount++;
    // A record written whole by a rebuild has no zero byte of its own.
    record[size] = 0;
    int r = 0;
    uint16_t segment = 0;
    if (Status code = CompareRecord(block, m, record, key, keyLength, &r, &segment); Failed(code)) return code;
    if (r == 0) {
      if (IsFirstSegment(segment)) {
        last = 0;
        break;
      }
      // A group that begins with a continuation of the key: its record
      // starts in an earlier group, so walk back.
      last = 1;
      high = m - 1;
      if (low > high) low = high;
      continue;
    }
    last = r;
    if (r < 0) {
      low = m + 1;
    } else {
      high = m - 1;
    }
  }
  int32_t chosen = last > 0 ? m - 1 : m;
  if (chosen < 0) chosen = 0;
  const bool stale = source == FirstKeySource::kCopy && FirstKeyImageStale(block);
  if (stale) {
    // The copy went by records that another process may have rewritten
    // since: two reads of the file confirm the choice (and bring those
    // records of the copy up to date), or the file is searched, and what
    // that search reads mends the copy.
    bool holds = false;
    if (Status code = ChoiceHolds(block, key, chosen, &holds); Failed(code)) return code;
    if (!holds) return SearchFirstKeys(block, key, firstLow, firstHigh, FirstKeySource::kFile);
  }
  if (chosen != m || stale) {
    uint32_t offset = 0;
    if (!RecordOffset(block, chosen, &offset) || Failed(ReadFirstKeyRecord(block, offset, record, size))) {
      return FIRST_KEYS_WRONG;
    }
    record[size] = 0;
  }
  if (Status read = ReadGroup(block, static_cast<uint16_t>(chosen + 1), block->header.groupSize); Failed(read)) {
    return read;
  }
  // The group must be the one its record describes, and its first key may
  // not lie above the key searched (unless it is group 1): otherwise the
  // bisection followed records that do not describe the groups, and the key
  // may well be in another group. The buffered group's own record is due
  // while its first entry changed and it was not written yet.
  const uint8_t *first = block->groupBuffer.get() + GROUP_HEADER;
  if (!block->firstKeyChanged &&
      (!RecordAgrees(record, size, first) || (chosen > 0 && EntryLength(first) != 0 && SearchCompare(first, key) > 0))) {
    return FIRST_KEYS_WRONG;
  }
  return Status::kOk;
}

// Bisection over the groups' first entries, reading 512 bytes per probe.
Status SearchProbes(IndexState *block, const uint8_t *key, int32_t low, int32_t high) {
  bool done = low == high;
  Status result = Status::kOk;
  if (done) {
    if (block->cursor.group() == low + 1) return Status::kOk;  // already the buffered group
    if (block->groupDirty) result = WriteGroup(block, CacheShift::kNone);
  }
  int32_t m = (low + high) / 2;
  const bool probed = !done;
  while (low <= high && !done && Ok(result)) {
    result = ReadGroup(block, static_cast<uint16_t>(m + 1), PARTIAL_READ);
    if (Failed(result)) break;
    const uint8_t *first = block->groupBuffer.get() + GROUP_HEADER;
    int r;
    if (EntryKeyLength(first) == 0 && m + 1 == block->header.groupCount) {
      r = 1;
    } else {
      r = CompareEntryKey(first, key);
    }
    if (r > 0) {
      high = m - 1;
    } else if (r < 0) {
      low = m + 1;
    } else if (IsFirstSegment(EntrySegment(first))) {
      done = true;
    } else {
      high = m - 1;
      if (low > high) low = high;
    }
    if (!done) m = (low + high) / 2;
    if (high < 0) {
      m = 0;  // every first key is above the search key: group 1
      break;
    }
  }
  if (Failed(result)) return result;
  // After probes the buffer holds at most a partial group. A group held
  // whole (the range was one group from the start) is left to ReadGroup,
  // which gives a reader's bytes back to the group copies.
  if (probed) {
    block->cursor.DropGroup();
    block->groupDirty = 0;
  }
  return ReadGroup(block, static_cast<uint16_t>(m + 1), block->header.groupSize);
}

}  // namespace

namespace {

Status SearchGroupsBy(IndexState *block, const uint8_t *key, bool *byFirstKeys) {
  *byFirstKeys = false;
  if (block->groupTable.empty() || block->header.groupCount == 0) return Status::kBadTableEntry;
  int32_t low = 0;
  int32_t high = static_cast<int32_t>(block->header.groupCount) - 1;
  CacheNarrow(block, key, &low, &high);
  // The cache names live groups; a range outside them would index past
  // the table.
  const int32_t top = static_cast<int32_t>(block->header.groupCount) - 1;
  if (low < 0 || low > top) low = 0;
  if (high < low || high > top) high = top;
  const uint32_t recordSize = block->header.firstKeyRecordSize;
  Status code = Status::kOk;
  if (low != high && block->firstKeyFile > 0 && !block->firstKeysDistrusted && recordSize >= 3 &&
      recordSize <= MAX_FIRST_KEY_RECORD) {
    code = SearchFirstKeys(block, key, low, high);
    *byFirstKeys = Ok(code);
    if (code == FIRST_KEYS_WRONG) {
      // A reader without the lock may have read records in the middle of
      // another process's change; otherwise the file does not describe the
      // groups, and the searches of this open do without it.
      if (Status moved = VerifyUnchanged(block); Failed(moved)) return moved;
      block->firstKeysDistrusted = 1;
      code = SearchProbes(block, key, low, high);
    }
  } else {
    code = SearchProbes(block, key, low, high);
  }
  // A first-key record that could not be read may have been cut off by
  // another process's removal: a reader without the lock asks the counters.
  if (Failed(code) && code != Status::kReadMoved) {
    if (Status moved = VerifyUnchanged(block); Failed(moved)) return moved;
  }
  return code;
}

}  // namespace

Status SearchGroups(IndexState *block, const uint8_t *key) {
  bool byFirstKeys = false;
  return SearchGroupsBy(block, key, &byFirstKeys);
}

namespace {

// The entry of the buffered group that holds the key, or nullptr with the
// cursor on the entry (or terminator) before which it would stand: the
// first entry that does not sort before the key. The entries are in key
// order, so the place is found by halving. The cursor and the answer are
// those of a walk that compares every entry from the start. *atEnd tells
// that the key sorts after every entry (the cursor on the terminator).
//
// Over the group's entry offsets, taken when the group passed its check.
uint8_t *FindByOffsets(IndexState *block, const EntryOffsets &offsets, const uint8_t *key, size_t keyLength,
                       bool *atEnd) {
  *atEnd = false;
  uint8_t *group = block->groupBuffer.get();
  const uint16_t *at = offsets.at.get();
  uint32_t low = 0, high = offsets.count;
  int found = 1;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    const int r = SearchCompare(group + at[middle], key, keyLength);
    if (r < 0) {
      low = middle + 1;
    } else {
      high = middle;
      found = r;
    }
  }
  if (low < offsets.count) {
    if (found == 0) {
      block->cursor.StandOn(at[low]);
      return group + at[low];
    }
    block->cursor.PendBefore(at[low]);
    return nullptr;
  }
  // The check put the terminator where usedBytes says.
  block->cursor.PendBefore(GroupUsedBytes(group) - TERMINATOR_SIZE);
  *atEnd = true;
  return nullptr;
}

// Without offsets (a group with unwritten changes, or one that fails the
// check), over those of up to a stretch of entries at a time gathered by
// hopping from entry to entry (the hops read only the length words). A
// stretch whose last entry still sorts before the key is passed over
// whole.
uint8_t *FindByWalking(IndexState *block, const uint8_t *key, size_t keyLength, bool *atEnd) {
  *atEnd = false;
  constexpr int STRETCH = 512;
  uint16_t offsets[STRETCH];
  uint32_t offset = GROUP_HEADER;
  for (;;) {
    int count = 0;
    uint8_t *end = nullptr;  // the terminator, when the stretch reached it
    bool broken = false;     // an offset that cannot hold an entry
    while (count < STRETCH) {
      uint8_t *e = EntryAt(block, offset);
      if (e == nullptr) {
        broken = true;
        break;
      }
      if (EntryLength(e) == 0) {
        end = e;
        break;
      }
      offsets[count++] = static_cast<uint16_t>(offset);
      offset += EntryLength(e);
    }
    const bool more = !broken && end == nullptr;
    if (more && SearchCompare(block->groupBuffer.get() + offsets[count - 1], key, keyLength) < 0) continue;
    int low = 0, high = count;
    int found = 1;
    while (low < high) {
      const int middle = low + (high - low) / 2;
      const int r = SearchCompare(block->groupBuffer.get() + offsets[middle], key, keyLength);
      if (r < 0) {
        low = middle + 1;
      } else {
        high = middle;
        found = r;
      }
    }
    if (low < count) {
      if (found == 0) {
        block->cursor.StandOn(offsets[low]);
        return block->groupBuffer.get() + offsets[low];
      }
      block->cursor.PendBefore(offsets[low]);
      return nullptr;
    }
    if (broken) {
      block->cursor.Lose();
      return nullptr;
    }
    block->cursor.PendBefore(static_cast<uint32_t>(end - block->groupBuffer.get()));
    *atEnd = true;
    return nullptr;
  }
}

uint8_t *FindInGroup(IndexState *block, const uint8_t *key, bool *atEnd) {
  const size_t keyLength = std::strlen(reinterpret_cast<const char *>(key));
  const EntryOffsets *offsets = TakeOffsets(block);
  if (offsets == nullptr) return FindByWalking(block, key, keyLength, atEnd);
  uint8_t *e = FindByOffsets(block, *offsets, key, keyLength, atEnd);
#ifndef NDEBUG
  // The two searches give the same answer and place.
  const Cursor halved = block->cursor;
  bool walkedAtEnd = false;
  assert(FindByWalking(block, key, keyLength, &walkedAtEnd) == e && walkedAtEnd == *atEnd);
  assert(block->cursor.offset() == halved.offset() && block->cursor.pending() == halved.pending());
  block->cursor = halved;
#endif
  return e;
}

// Searches for a key once; a read that met another process's change gives
// Status::kReadMoved, with the copy already brought up to date.
Found FindKeyOnce(IndexState *block, const uint8_t *key, bool *again) {
  *again = false;
  bool search = true;
  bool byFirstKeys = false;
  if (block->cursor.group() != 0) {
    // The buffered group's first and last keys tell, without any I/O,
    // whether the key belongs to it.
    block->cursor.MoveTo(GROUP_HEADER);
    const uint8_t *first = block->groupBuffer.get() + GROUP_HEADER;
    if (EntryLength(first) != 0 && EntryKeyLength(first) != 0) {
      int r = SearchCompare(first, key);
      if (r < 0) {
        const uint8_t *last = block->groupBuffer.get() + LastEntry(block);
        if (EntryLength(last) != 0) {
          int r2 = SearchCompare(last, key);
          search = r2 < 0 && block->cursor.group() < block->header.groupCount;
        }
      } else if (r > 0) {
        search = block->cursor.group() != 1;
      } else {
        search = false;
      }
    }
  }
  if (search) {
    if (Status code = SearchGroupsBy(block, key, &byFirstKeys); Failed(code)) {
      block->cursor.Lose();
      return {nullptr, code};
    }
  }
  bool atEnd = false;
  uint8_t *e = FindInGroup(block, key, &atEnd);
  // Below every key of a group past the first: the record that led the
  // search there named a first key at or below the key, so it does not
  // describe the group (a first-key write that failed, a damaged file).
  if (e == nullptr && !atEnd && byFirstKeys && block->cursor.group() > 1) {
    const uint8_t *first = block->groupBuffer.get() + GROUP_HEADER;
    if (EntryLength(first) != 0 && SearchCompare(first, key) > 0) {
      block->firstKeysDistrusted = 1;
      *again = true;
      return {nullptr, Status::kOk};
    }
  }
  // Above every key of the group: a search led by first-key records must
  // have the next group's first key above the key too, or a record misled
  // it (a damaged first-key file).
  if (atEnd && byFirstKeys && block->cursor.group() != 0 &&
      block->cursor.group() < block->header.groupCount) {
    uint8_t bytes[FIRST_ENTRY_BYTES];
    if (PeekFirstEntry(block, block->groupTable[block->cursor.group()], bytes) && CountersStill(block)) {
      const uint8_t *next = bytes + GROUP_HEADER;
      if (EntryLength(next) != 0 && SearchCompare(next, key) <= 0) {
        block->firstKeysDistrusted = 1;
        *again = true;
      }
    }
  }
  return {e, Status::kOk};
}

}  // namespace

// A reader without the map lock that met a change half done searches again
// in the dataset as it now is; a dataset that keeps changing under it is
// answered with KOR_BUSY rather than with a place taken from a half-done
// change.
Found FindKey(IndexState *block, const uint8_t *key) {
  for (int attempt = 0; attempt < MOVED_RETRIES; ++attempt) {
    bool again = false;
    Found found = FindKeyOnce(block, key, &again);
    // Searched once more, by the groups themselves: the key lies above the
    // buffered group's last entry or below the first entry of a group past
    // the first, so the search does not stop there.
    if (again) found = FindKeyOnce(block, key, &again);
    if (found.status != Status::kReadMoved) return found;
  }
  block->cursor.Lose();
  return {nullptr, Status::kBusy};
}

Found CurrentEntry(IndexState *block) {
  if (block->cursor.pending()) return {};
  if (block->cursor.offset() == 0) {
    block->cursor.Lose();
    return {nullptr, Status::kCurrentNoPosition};
  }
  if (block->cursor.group() == 0) {
    const bool onTerminator = !IsWholeEntry(block, block->cursor.offset());
    Status status = Status::kOk;
    Refound f = Reestablish(block, &status);
    if (f == REFIND_FAILED) return {nullptr, status};
    // A cursor on a terminator now stands after the entry it followed.
    if (onTerminator) return NextEntry(block);
    if (f == VANISHED) return {nullptr, status};  // pending before what followed it
  }
  uint8_t *e = EntryAt(block, block->cursor.offset());
  if (e == nullptr) {
    block->cursor.Lose();
    return {nullptr, Status::kCurrentNoPosition};
  }
  if (EntryLength(e) == 0) return NextEntry(block);
  block->cursor.StandHere();
  return {e, Status::kOk};
}

namespace {

// Where a step forward over the groups came to: an entry to consider, an
// answer that ends the step, or a place to find again by key because
// another process changed the groups meanwhile.
enum class Walk { kEntry, kAnswer, kRefind };

// From offset on, the next entry of the buffered group or of the groups
// after it: *out holds the entry (kEntry) or the answer (kAnswer).
Walk WalkToNextEntry(IndexState *block, uint32_t offset, SeenKey *seen, Status *status,
                     Found *out) {
  for (;;) {
    uint8_t *e = EntryAt(block, offset);
    if (e == nullptr) {
      block->cursor.Lose();
      *out = {nullptr, Status::kNextNoPosition};
      return Walk::kAnswer;
    }
    block->cursor.MoveTo(offset);
    if (EntryLength(e) != 0) {
      *out = {e, *status};
      return Walk::kEntry;
    }
    // At the end of the group. In a shared mode another process may have
    // split or removed groups since this one was read; a block holding
    // unsaved changes belongs to a writer under the map lock, for whom
    // nothing can have changed, and whose changes a re-read would lose.
    if (block->sharedMode && !block->headerDirty && !block->groupDirty) {
      // With the cursor on a terminator no entry was passed over; the
      // group's last entry marks the place just as well.
      if (!seen->have) TakeLastKey(block, seen);
      const uint32_t structure = block->header.structureCount;
      if (Status r = RefreshHeader(block); Failed(r)) {
        block->cursor.Pend();
        *out = {nullptr, r};
        return Walk::kAnswer;
      }
      if (block->cursor.group() == 0 || block->header.structureCount != structure) return Walk::kRefind;
    }
    if (block->cursor.group() >= block->header.groupCount) {
      block->cursor.Pend();  // end of the data
      *out = {nullptr, *status};
      return Walk::kAnswer;
    }
    // A reader without the lock keeps a key to find its place by, should
    // the read below meet another process's change.
    if (!seen->have && block->lockOnRefresh) TakeLastKey(block, seen);
    const Status read = ReadGroup(block, static_cast<uint16_t>(block->cursor.group() + 1), block->header.groupSize);
    if (Failed(read)) {
      // The next group was read while another process changed the
      // dataset: the copy is current again, and the place is found by the
      // key seen last, as after a change noticed by the refresh.
      *status = read;
      if (read == Status::kReadMoved && !block->groupBuffer.empty()) return Walk::kRefind;
      block->cursor.Lose();
      *out = {nullptr, *status};
      return Walk::kAnswer;
    }
    AskForUsedBytes(block);
    offset = GROUP_HEADER;
  }
}

// One pass of NextEntry. False, with *out the answer, when the step ended;
// true when the place was found again after another process's change and
// the next pass goes on from it.
bool NextEntryPass(IndexState *block, SeenKey *seen, Found *out) {
  Status status = Status::kOk;
  seen->have = false;
  if (block->cursor.offset() == 0) {
    block->cursor.Lose();
    *out = {nullptr, Status::kNextNoPosition};
    return false;
  }
  if (block->cursor.group() == 0) {
    const bool pending = block->cursor.pending();
    Refound f = Reestablish(block, &status);
    *out = {nullptr, status};
    if (f == REFIND_FAILED) return false;
    // The entry the cursor stood on is gone.
    if (f == VANISHED && !pending) {
      *out = {nullptr, Status::kBusy};
      return false;
    }
  }

  uint32_t offset = block->cursor.offset();
  if (block->cursor.pending()) {
    // The cursor stands before the entry at its offset: that entry is the
    // next one, unless it is the terminator.
    block->cursor.StandHere();
    uint8_t *e = EntryAt(block, offset);
    if (e == nullptr) {
      block->cursor.Lose();
      *out = {nullptr, Status::kNextNoPosition};
      return false;
    }
    *out = {e, status};
    if (EntryLength(e) != 0) return false;
  } else if (TakeKey(block, offset, seen)) {
    offset += EntryLength(block->groupBuffer.get() + offset);
  }

  switch (WalkToNextEntry(block, offset, seen, &status, out)) {
    case Walk::kAnswer:
      return false;
    case Walk::kRefind: {
      Refound f = seen->have ? RefindAfter(block, *seen, &status) : RestartAtFirstGroup(block, &status);
      *out = {nullptr, status};
      if (f == REFIND_FAILED) return false;
      *out = {nullptr, Status::kBusy};
      if (f == VANISHED) {
        block->cursor.Pend();
        return false;
      }
      return true;
    }
    case Walk::kEntry:
      break;
  }
  block->cursor.StandHere();
  if (seen->have && CompareEntryKey(out->entry, seen->key) < 0) *out = {nullptr, Status::kSequenceError};
  return false;
}

}  // namespace

Found NextEntry(IndexState *block) {
  SeenKey seen;
  for (int pass = 0; pass < NEXT_PASSES; ++pass) {
    Found answer;
    if (!NextEntryPass(block, &seen, &answer)) return answer;
  }
  block->cursor.Pend();
  return {nullptr, Status::kBusy};
}

namespace {

// One step back from the cursor; *seen gets the key the cursor stood on.
Found PrevEntryOnce(IndexState *block, SeenKey *seenOut) {
  seenOut->have = false;
  if (block->cursor.offset() == 0) {
    block->cursor.Lose();
    return {nullptr, Status::kPrevNoPosition};
  }
  if (block->cursor.group() == 0) {
    Status status = Status::kOk;
    if (Reestablish(block, &status) == REFIND_FAILED) return {nullptr, status};
  }

  SeenKey &seen = *seenOut;
  TakeKey(block, block->cursor.offset(), &seen);
  uint8_t *candidate = nullptr;
  if (block->cursor.offset() == GROUP_HEADER) {
    // Step back over groups; only a sole group can be empty, but a damaged
    // dataset must not stop the walk.
    for (;;) {
      if (block->cursor.group() <= 1) {
        block->cursor.Pend();
        return {};
      }
      const Status read = ReadGroup(block, static_cast<uint16_t>(block->cursor.group() - 1), block->header.groupSize);
      if (Failed(read)) {
        block->cursor.Lose();
        return {nullptr, read};
      }
      uint16_t last = LastEntry(block);
      block->cursor.MoveTo(last);
      if (EntryLength(block->groupBuffer.get() + last) != 0) {
        candidate = block->groupBuffer.get() + last;
        break;
      }
    }
  } else {
    uint32_t offset = GROUP_HEADER;
    uint32_t previous = 0;
    while (offset < block->cursor.offset() && IsWholeEntry(block, offset)) {
      previous = offset;
      offset += EntryLength(block->groupBuffer.get() + offset);
    }
    if (previous == 0 || offset != block->cursor.offset()) {
      block->cursor.Lose();
      return {nullptr, Status::kPrevNoPosition};
    }
    block->cursor.MoveTo(previous);
    candidate = block->groupBuffer.get() + previous;
  }
  if (seen.have && CompareEntryKey(candidate, seen.key) > 0) {
    block->cursor.StandHere();
    return {nullptr, Status::kSequenceError};
  }
  block->cursor.StandHere();
  return {candidate, Status::kOk};
}

}  // namespace

Found PrevEntry(IndexState *block) {
  for (int attempt = 0; attempt < MOVED_RETRIES; ++attempt) {
    SeenKey seen;
    const Found found = PrevEntryOnce(block, &seen);
    if (found.entry != nullptr || found.status != Status::kReadMoved) return found;
    // The previous group was read while another process changed the
    // dataset: stand on the entry seen again and step back once more.
    Status status = found.status;
    if (!seen.have || RefindOn(block, seen, &status) != REFOUND) {
      if (status == Status::kReadMoved || Ok(status)) status = Status::kBusy;
      block->cursor.Pend();
      return {nullptr, status};
    }
  }
  block->cursor.Pend();
  return {nullptr, Status::kBusy};
}

namespace {

// The first key of the group named by a table entry, read from its slot;
// false when it cannot be read.
bool FirstKeyOf(IndexState *block, uint32_t tableEntry, uint8_t *text) {
  uint8_t bytes[FIRST_ENTRY_BYTES];
  if (!PeekFirstEntry(block, tableEntry, bytes)) return false;
  const uint8_t *first = bytes + GROUP_HEADER;
  const uint32_t length = EntryLength(first) == 0 ? 0 : EntryKeyLength(first);
  std::memcpy(text, EntryKey(first), length);
  text[length] = 0;
  return true;
}

Status CheckOrderOnce(IndexState *block) {
  const uint32_t groups = block->header.groupCount;
  const uint32_t slots = groups + block->header.spareGroups;
  OwnedBytes named;
  if (!named.Allocate(slots / 8 + 1, Fill::kZero)) return Status::kOutOfMemory;
  uint8_t previous[256] = {};
  uint8_t current[256] = {};
  bool havePrevious = false;
  Status verdict = Status::kOk;
  for (uint32_t i = 0; i < groups && Ok(verdict); ++i) {
    const uint32_t entry = block->groupTable[i];
    const uint32_t slot = SlotOf(entry);
    if ((entry >> 24) != 0 || slot == 0 || slot > slots) {
      verdict = Status::kBadTableEntry;
      break;
    }
    if ((named[slot / 8] >> (slot % 8)) & 1) {
      verdict = Status::kBadFile;  // one slot named as two groups
      break;
    }
    named[slot / 8] = static_cast<uint8_t>(named[slot / 8] | (1u << (slot % 8)));
    if (!FirstKeyOf(block, entry, current)) {
      verdict = Status::kBadFile;
      break;
    }
    if (current[0] == 0) continue;  // an empty group orders nothing
    if (havePrevious && CompareText(true, current, UNBOUNDED, previous, UNBOUNDED) < 0) verdict = Status::kBadFile;
    std::memcpy(previous, current, sizeof previous);
    havePrevious = true;
  }
  return verdict;
}

}  // namespace

Status CheckGroupOrder(IndexState *block) {
  if (block->groupTable.empty()) return Status::kBadTableEntry;
  if (block->orderChecked && block->orderCheckedStructure == block->header.structureCount) {
    return block->orderCheckResult;
  }
  // The groups themselves decide: first-key records may be in order while
  // the groups they describe are not.
  const Status verdict = CheckOrderOnce(block);
  if (verdict == Status::kOutOfMemory) return verdict;
  // A reader without the lock whose reads met another process's change has
  // no verdict; it asks again after its next refresh.
  if (!CountersStill(block)) return Status::kOk;
  block->orderChecked = 1;
  block->orderCheckedStructure = block->header.structureCount;
  block->orderCheckResult = verdict;
  return verdict;
}

}  // namespace kor
