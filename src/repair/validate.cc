// KorVal: a read-only walk over every slot of a dataset's data file that
// checks each group and reports, as one line of comma-ended items, the slots
// that cannot be read or that fail the check; then a walk over the live
// groups in the order of the group table that reports what no single group
// shows: a table entry that names no slot of the data file or a slot twice,
// an empty group among several, keys that do not rise from one group to
// the next, pieces of a record out of sequence, and first-key records that
// do not match their group.
#include "repair/repair.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "dataset/dataset.h"
#include "fields/key_definitions.h"
#include "files/files.h"
#include "files/pump.h"
#include "format/key_text.h"
#include "format/string_args.h"
#include "index/group.h"
#include "index/search.h"
#include "index/sync.h"
#include "korbase.h"
#include "records/record_io.h"
#include "repair/entry_order.h"
#include "repair/repair_io.h"

namespace kor::repair {
namespace {

// Set by CancelValidation (KorVal with option -1), typically from a posted
// message that the walk's pump dispatches; cleared whenever a validation
// ends. Per thread: the call cancels the validation running on its own
// thread.
thread_local bool gValidationCancel = false;

constexpr uint32_t REPORT_CAPACITY = 65536;
constexpr char TRUNCATED_ITEM[] = "-TRUNCATED-,";
// Room kept free for the marker and the two summary items, whose numbers
// have at most 10 digits each.
constexpr uint32_t SUMMARY_RESERVE = sizeof TRUNCATED_ITEM + 2 * 40;

struct Report {
  OwnedArray<char> text;  // REPORT_CAPACITY bytes, the first length used
  uint32_t length = 0;
  bool truncated = false;
};

void AppendRaw(Report *report, const char *item, uint32_t length) {
  if (report->length + length > REPORT_CAPACITY) return;  // cannot happen: reserve kept
  std::memcpy(report->text.get() + report->length, item, length);
  report->length += length;
}

// A full report stops taking items: the marker goes in once, in the room
// kept for it, and only the summary items follow. So no write passes the
// buffer and the report still says that it was cut.
void AppendItem(Report *report, const char *item) {
  if (report->truncated) return;
  uint32_t length = static_cast<uint32_t>(std::strlen(item));
  if (report->length + length > REPORT_CAPACITY - SUMMARY_RESERVE) {
    report->truncated = true;
    AppendRaw(report, TRUNCATED_ITEM, sizeof TRUNCATED_ITEM - 1);
    return;
  }
  AppendRaw(report, item, length);
}

void AppendSummary(Report *report, uint32_t expected, uint32_t found) {
  char item[64];
  std::snprintf(item, sizeof item, "Groups Expected = %u,", expected);
  AppendRaw(report, item, static_cast<uint32_t>(std::strlen(item)));
  std::snprintf(item, sizeof item, "Groups Found    = %u,", found);
  AppendRaw(report, item, static_cast<uint32_t>(std::strlen(item)));
}

void AppendSlotItem(Report *report, const char *format, uint32_t slot) {
  char item[64];
  std::snprintf(item, sizeof item, format, slot);
  AppendItem(report, item);
}

void AppendCheckItem(Report *report, uint32_t slot, uint16_t groupSize, int64_t offset,
                     int16_t code) {
  char item[128];
  std::snprintf(item, sizeof item, "  Pgroup = %5u  Length = %5u, Offset = %9lld  Status = %d,",
                slot, static_cast<unsigned>(groupSize), static_cast<long long>(offset), code);
  AppendItem(report, item);
}

// Reads slot after slot until the data file ends. Every full read raises the
// bound, so the spare slots are walked too. The counters are 32-bit so that
// a data file of more than 65535 slots still ends at its end.
void WalkSlots(DatasetControlBlock *block, Report *report, uint32_t *found, uint32_t *whole) {
  uint16_t groupSize = block->header.groupSize;
  uint32_t bound = block->header.groupCount;
  // The walk reuses the group buffer: whatever open preloaded there is no
  // longer a buffered group.
  block->cursor.DropGroup();
  block->groupDirty = 0;
  for (uint32_t k = 1; k <= bound; ++k) {
    if (k % 5 != 0) PumpMessage();
    int64_t offset = static_cast<int64_t>(k - 1) * groupSize;
    if (SeekData(block->dataFile, offset, 0) != offset) {
      AppendSlotItem(report, "Group %u seek error,", k);
    } else {
      int32_t got = ReadData(block->dataFile, block->groupBuffer.get(), groupSize);
      if (got == groupSize) {
        ++*found;
        if (*whole == k - 1) *whole = k;
        ++bound;
        const auto code = static_cast<int16_t>(CheckGroup(block, block->groupBuffer.get()));
        if (code != 0) AppendCheckItem(report, k, groupSize, offset, code);
      } else if (got == 0) {
        AppendItem(report, "-EOF-,");
        break;
      } else {
        // A short read counts the slot as found; a failed read (-1, or the
        // position lost) does not, but is reported the same way.
        if (got > 0 && got < groupSize) ++*found;
        AppendSlotItem(report, "Group %u read error,", k);
      }
    }
    if (gValidationCancel) break;
  }
}

// ---- Across the live groups ---------------------------------------------------

void AppendTableItem(Report *report, uint32_t group, uint32_t slot, const char *what) {
  char item[128];
  std::snprintf(item, sizeof item, "  Lgroup = %5u  Pgroup = %5u  %s,", group, slot, what);
  AppendItem(report, item);
}

// A record is one entry (segment 0xFFFF) or pieces 1 .. n-1, -n of one key
// in a row, which may run on from one group into the next.
struct Chain {
  bool open;  // pieces of a record seen, its last piece not yet
  int expect;
};

// Steps the chain over entry e (previous: the entry before it in key order,
// or nullptr); false when e breaks a chain off or continues none.
bool FollowsInChain(Chain *chain, const uint8_t *e, const Place *previous) {
  const uint16_t segment = EntrySegment(e);
  if (IsFirstSegment(segment)) {
    const bool sound = !chain->open;
    chain->open = segment == 1;
    chain->expect = 2;
    return sound;
  }
  const bool follows = chain->open && previous != nullptr &&
                       PieceNumber(segment) == chain->expect &&
                       CompareKeyBytes(EntryKey(e), EntryKeyLength(e), previous->key,
                                       previous->keyLength) == 0;
  if (!follows || static_cast<int16_t>(segment) < 0) {
    chain->open = false;
  } else {
    ++chain->expect;
  }
  return follows;
}

// The slot's first-key record must hold the first entry's segment and key
// (cut to the record) ended by a zero byte, or be zero for an empty group:
// a search that trusts a record that says otherwise misses keys.
bool FirstKeyRecordMatches(DatasetControlBlock *block, const uint8_t *group, uint32_t slot) {
  const uint16_t size = block->header.firstKeyRecordSize;
  if (size < 3 || size > MAX_FIRST_KEY_RECORD) return true;  // open refuses such a header
  uint8_t expect[MAX_FIRST_KEY_RECORD] = {};
  uint8_t stored[MAX_FIRST_KEY_RECORD] = {};
  uint32_t compared = 3;
  const uint8_t *first = group + GROUP_HEADER;
  if (EntryLength(first) != 0) {
    uint32_t keyBytes = EntryKeyLength(first) < size - 3u ? EntryKeyLength(first) : size - 3u;
    Put16(expect, EntrySegment(first));
    std::memcpy(expect + 2, EntryKey(first), keyBytes);
    compared = 2 + keyBytes + 1;
  }
  uint64_t offset = static_cast<uint64_t>(slot - 1) * size;
  if (offset > 0xFFFFFFFFu - size) return false;
  if (!ReadAt(block->firstKeyFile, static_cast<uint32_t>(offset), stored, size)) return false;
  return std::memcmp(expect, stored, compared) == 0;
}

// A record beginning with the key of the record that just ended: a
// replacement stores the new record right after the old one before it
// deletes the old, and a crash in between leaves both.
bool RecordRepeats(const uint8_t *e, const Place &previous, bool previousEnded) {
  return previousEnded && IsFirstSegment(EntrySegment(e)) &&
         CompareKeyBytes(EntryKey(e), EntryKeyLength(e), previous.key, previous.keyLength) == 0;
}

// What the walk across the groups carries from one group to the next.
struct CrossWalk {
  Place last;              // the last entry met
  bool haveLast = false;
  bool lastEnded = false;  // the entry before ended its record
  Chain chain{};
  uint32_t lastGroup = 0, lastSlot = 0;
  bool lastBroken = false;
};

// Reads the group that table entry i names into the block's buffer,
// reporting what is wrong with the entry itself; nullptr when there is no
// sound group to walk, with *unread set when the slot could not be read or
// failed the check (which the slot walk reported).
const uint8_t *ReadNamedGroup(DatasetControlBlock *block, Report *report, uint32_t i, uint32_t slots, uint8_t *seen,
                              bool *unread) {
  *unread = false;
  const uint32_t entry = block->groupTable[i];
  const uint32_t slot = SlotOf(entry);
  if ((entry >> 24) != 0) {
    AppendTableItem(report, i + 1, slot, "Table entry with a nonzero top byte");
    return nullptr;
  }
  if (slot == 0 || slot > slots) {
    AppendTableItem(report, i + 1, slot, "Slot beyond the data file");
    return nullptr;
  }
  if (seen[slot]) AppendTableItem(report, i + 1, slot, "Slot named twice in the table");
  seen[slot] = 1;
  const uint16_t groupSize = block->header.groupSize;
  uint8_t *g = block->groupBuffer.get();
  const int64_t offset = static_cast<int64_t>(slot - 1) * groupSize;
  if (SeekData(block->dataFile, offset, 0) != offset || ReadData(block->dataFile, g, groupSize) != groupSize ||
      CheckGroup(block, g) != GroupFault::kNone) {
    *unread = true;
    return nullptr;
  }
  return g;
}

// Checks one sound group against the one before it and follows its
// entries' chains.
void CheckNamedGroup(DatasetControlBlock *block, Report *report, CrossWalk *walk, const uint8_t *g, uint32_t i,
                     uint32_t slot) {
  if (block->firstKeyFile > 0 && !FirstKeyRecordMatches(block, g, slot)) {
    AppendTableItem(report, i + 1, slot, "First-key record differs from the first entry");
  }
  const uint8_t *first = g + GROUP_HEADER;
  if (EntryLength(first) == 0) {
    if (block->header.groupCount > 1) AppendTableItem(report, i + 1, slot, "Empty group among several");
    return;
  }
  if (walk->haveLast && ComparePlace(first, walk->last) <= 0) {
    AppendTableItem(report, i + 1, slot, "Keys not above the previous group");
  }
  bool broken = false;
  bool repeated = false;
  for (const uint8_t *e = first; EntryLength(e) != 0; e += EntryLength(e)) {
    // At the group's start the item above already tells of it.
    if (e != first && RecordRepeats(e, walk->last, walk->lastEnded)) repeated = true;
    walk->lastEnded = static_cast<int16_t>(EntrySegment(e)) < 0;
    if (!FollowsInChain(&walk->chain, e, walk->haveLast ? &walk->last : nullptr)) broken = true;
    PlaceOf(e, &walk->last);
    walk->haveLast = true;
  }
  walk->lastGroup = i + 1;
  walk->lastSlot = slot;
  walk->lastBroken = broken;
  if (broken) AppendTableItem(report, i + 1, slot, "Record pieces out of sequence");
  if (repeated) AppendTableItem(report, i + 1, slot, "Record stored twice");
}

// Walks the live groups in table order. slots is the number of whole slots
// the data file holds.
Status CheckAcrossGroups(DatasetControlBlock *block, Report *report, uint32_t slots) {
  OwnedBytes seen;
  if (!seen.Allocate(slots + 1, Fill::kZero)) return Status::kOutOfMemory;
  CrossWalk walk;
  for (uint32_t i = 0; i < block->header.groupCount && !gValidationCancel; ++i) {
    if (i % 5 != 0) PumpMessage();
    bool unread = false;
    const uint8_t *g = ReadNamedGroup(block, report, i, slots, seen.get(), &unread);
    if (unread) {
      // The chains cannot be followed through a group that cannot be read.
      walk.haveLast = false;
      walk.chain.open = false;
    }
    if (g == nullptr) continue;
    CheckNamedGroup(block, report, &walk, g, i, SlotOf(block->groupTable[i]));
  }
  // The last record must have had its last piece (one item per group).
  if (walk.chain.open && !walk.lastBroken && !gValidationCancel) {
    AppendTableItem(report, walk.lastGroup, walk.lastSlot, "Record pieces out of sequence");
  }
  return Status::kOk;
}

// ---- Secondary entries against their records ---------------------------------

// The entry's key as a zero-ended search key.
void EntryKeyText(const uint8_t *e, uint8_t *out) {
  std::memcpy(out, EntryKey(e), EntryKeyLength(e));
  out[EntryKeyLength(e)] = 0;
}

// The record under primary key text (with its prefix), its secondary
// values taken into the descriptors' oldEntry. False when it cannot be read.
bool ReadValues(DatasetControlBlock *block, const uint8_t *primaryKey) {
  ClearKeyEntries(block->keyTable.get(), block->keyCount);
  OwnedBytes record;
  if (Failed(FetchRecord(block, primaryKey, &record))) return false;
  if (!record.empty()) {
    (void)ExtractSecondaryKeys(block->keyTable.get(), block->keyCount, record.get(), block->definitionText, KeyValues::kOld);
  }
  return true;
}

// Checks one entry that starts a record or is a secondary entry: a
// secondary entry must name a record whose value gives exactly this entry;
// a record must have each secondary entry its values give.
void CheckEntry(DatasetControlBlock *block, Report *report, const uint8_t *e, uint32_t group, uint32_t slot) {
  uint8_t key[ENTRY_KEY_BUFFER], expected[ENTRY_KEY_BUFFER], primary[ENTRY_KEY_BUFFER];
  EntryKeyText(e, key);
  int16_t d = 0;
  if (key[0] == PRIMARY_KEY_PREFIX) {
    if (!ReadValues(block, key)) return;  // the walk above reports a broken record
    for (int16_t i = 1; i < block->keyCount; ++i) {
      if (!SecondaryEntryKey(block->keyTable[i], key + 1, expected)) continue;
      if (FindKey(block, expected).entry == nullptr) AppendTableItem(report, group, slot, "Record missing a secondary entry");
    }
    return;
  }
  if (!IsSecondaryPrefix(block->keyTable.get(), block->keyCount, key[0], &d)) return;
  const uint8_t *separator = static_cast<const uint8_t *>(std::memchr(key + 1, KEY_VALUE_SEPARATOR, EntryKeyLength(e)));
  if (separator == nullptr) {
    AppendTableItem(report, group, slot, "Secondary entry naming no record");
    return;
  }
  primary[0] = PRIMARY_KEY_PREFIX;
  const size_t length = std::strlen(reinterpret_cast<const char *>(separator + 1));
  std::memcpy(primary + 1, separator + 1, length + 1);
  if (!ReadValues(block, primary)) {
    AppendTableItem(report, group, slot, "Secondary entry naming no record");
    return;
  }
  if (!SecondaryEntryKey(block->keyTable[d], primary + 1, expected) ||
      CompareText(true, expected, UNBOUNDED, key, UNBOUNDED) != 0) {
    AppendTableItem(report, group, slot, "Secondary entry that disagrees with its record");
  }
}

// Walks the live groups in table order through a buffer of its own (the
// checks search with the block's), entry by entry.
Status CheckSecondaryEntries(DatasetControlBlock *block, Report *report, uint32_t slots) {
  const MapHeader &h = block->header;
  if (h.notesUsed < 0 || h.notesCapacity < 1 || h.notesCapacity < h.notesUsed) {
    AppendItem(report, "Header notes that no open accepts,");
  }
  if (!LoadKeyDefinitions(block)) {
    AppendItem(report, "Key definitions that cannot be read,");
    return Status::kOk;
  }
  if (block->keyCount <= 1) return Status::kOk;
  const uint16_t groupSize = block->header.groupSize;
  OwnedBytes group;
  if (!group.Allocate(groupSize, Fill::kAsIs)) return Status::kOutOfMemory;
  uint8_t *g = group.get();
  for (uint32_t i = 0; i < block->header.groupCount && !gValidationCancel; ++i) {
    if (i % 5 != 0) PumpMessage();
    const uint32_t entry = block->groupTable[i];
    const uint32_t slot = SlotOf(entry);
    if ((entry >> 24) != 0 || slot == 0 || slot > slots) continue;
    if (!ReadAt(block->dataFile, (slot - 1) * static_cast<uint32_t>(groupSize), g, groupSize) ||
        CheckGroup(block, g) != GroupFault::kNone) {
      continue;
    }
    for (const uint8_t *e = g + GROUP_HEADER; EntryLength(e) != 0; e += EntryLength(e)) {
      if (IsFirstSegment(EntrySegment(e))) CheckEntry(block, report, e, i + 1, slot);
    }
  }
  return Status::kOk;
}

// Walks the dataset open on block into the report.
Status WalkDataset(DatasetControlBlock *block, Report *report) {
  if (Status ready = EnsureDatasetReady(block); Failed(ready)) return ready;
  // Open refuses such a header too; the walk relies on it, since every full
  // read must move on through the file.
  if (block->header.groupSize < MIN_GROUP_SIZE || block->header.groupSize > MAX_GROUP_SIZE) return Status::kBadFile;
  uint32_t found = 0;
  uint32_t whole = 0;
  WalkSlots(block, report, &found, &whole);
  Status result = Status::kOk;
  if (!gValidationCancel) result = CheckAcrossGroups(block, report, whole);
  if (Ok(result) && !gValidationCancel) result = CheckSecondaryEntries(block, report, whole);
  AppendSummary(report, block->header.groupCount, found);
  return result;
}

// ValidateDataset but for the cancel, which the caller clears.
Status OpenAndWalk(const char *name, OwnedArray<char> *reportText, uint32_t *reportLength) {
  // The plain mode, no cache, no OPEN_REQUEST: the mode-0 sharing keeps
  // writers out for the whole walk, so no lock is needed.
  OpenedDataset opened;
  if (Status open = opened.Open(name, MODE_READ); Failed(open)) return open;
  Report report;
  if (!report.text.Allocate(REPORT_CAPACITY, Fill::kZero)) return Status::kOutOfMemory;
  const Status result = WalkDataset(opened.block(), &report);
  if (report.length != 0) {
    *reportText = std::move(report.text);
    *reportLength = report.length;
  }
  return result;
}

}  // namespace

Status ValidateDataset(const char *name, OwnedArray<char> *reportText, uint32_t *reportLength) {
  reportText->Reset();
  *reportLength = 0;
  const Status result = OpenAndWalk(name, reportText, reportLength);
  gValidationCancel = false;
  return result;
}

Status RunVal(const char *name, KorStr *report) {
  OwnedArray<char> text;
  uint32_t length = 0;
  if (Status result = ValidateDataset(name, &text, &length); Failed(result)) return result;
  if (text.empty()) return Status::kOutOfMemory;
  return SetOutput(report, text.get(), length);
}

void CancelValidation() { gValidationCancel = true; }

bool ReportIsClean(const char *text, uint32_t length) {
  // The end of the slots, then the two counts: three items, nothing more.
  static constexpr char START[] = "-EOF-,Groups Expected = ";
  if (text == nullptr || length < sizeof START - 1 || std::memcmp(text, START, sizeof START - 1) != 0) return false;
  uint32_t items = 0;
  for (uint32_t i = 0; i < length; ++i) items += text[i] == ',';
  return items == 3;
}

}  // namespace kor::repair
