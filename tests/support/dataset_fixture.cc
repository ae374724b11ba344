/*
 * Builds a dataset's files byte by byte, opens them into a control block, and checks afterwards
 * what the files hold. A shape is turned into a header, a group table and empty groups, and the
 * open step reads its sizes back from that header rather than from the shape. The fixture object
 * owns both the folder and the block. The final check reads the files by the paths stored in the
 * block and compares them with each other and with the copies the block keeps in memory.
 */
#include "support/dataset_fixture.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "index/first_keys.h"
#include "index/group.h"
#include "files/group_cache.h"
#include "format/key_text.h"
#include "files/files.h"
#include "files/journal.h"

namespace kortest {

using kor::DatasetControlBlock;
using kor::MapHeader;

DatasetPaths PathsOf(const std::string &base) {
  return DatasetPaths{base + ".krd", base + ".krm", base + ".krf", base + ".krl"};
}

// Needs initialGroups of at least 1, since one group is live from the start and the others are
// spare: 4 initial groups give groupCount 1 and spareGroups 3.
MapHeader MakeHeader(const DatasetShape &shape) {
  MapHeader h;
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.signature, "KORBS20", 8);
  h.groupSize = shape.groupSize;
  h.groupCount = 1;
  h.groupTableOffset = kor::GROUP_TABLE_OFFSET;
  // The 3 extra bytes are the two-byte segment in front of the key and a zero after it. A
  // keyLength of 40 gives 43; a keyLength of 253 would give 256 and is held at 255.
  h.firstKeyRecordSize = shape.firstKeyRecordSize != 0
                             ? shape.firstKeyRecordSize
                             : static_cast<uint16_t>(shape.keyLength + 3 > 255 ? 255 : shape.keyLength + 3);
  h.initialGroups = shape.initialGroups;
  h.createOptions = shape.firstKeyFile ? 0 : 1;
  h.spareGroups = static_cast<uint16_t>(shape.initialGroups - 1);
  h.notesUsed = 1;
  h.notesCapacity = kor::NOTES_CAPACITY;
  return h;
}

// The table length is not compared with the counts in the header, so a test can write a map file
// whose parts disagree.
void WriteMapFile(const std::string &path, const MapHeader &header, const std::vector<uint32_t> &table) {
  std::string bytes(reinterpret_cast<const char *>(&header), sizeof header);
  for (uint32_t v : table) {
    uint8_t le[4];
    kor::Put32(le, v);
    bytes.append(reinterpret_cast<const char *>(le), 4);
  }
  WriteFileBytes(path, bytes);
}

void WriteDatasetFiles(const std::string &base, const DatasetShape &shape) {
  DatasetPaths p = PathsOf(base);
  MapHeader h = MakeHeader(shape);
  std::vector<uint32_t> table(shape.initialGroups, 0);
  // Slots are numbered from 1, so the first group sits in slot 1, and 0 marks a spare entry.
  table[0] = 1;
  WriteMapFile(p.map, h, table);
  std::vector<uint8_t> empty = MakeGroup(shape.groupSize, {});
  std::string data;
  for (int i = 0; i < shape.initialGroups; ++i) data.append(empty.begin(), empty.end());
  WriteFileBytes(p.data, data);
  if (shape.firstKeyFile) {
    WriteFileBytes(p.firstKey, std::string(static_cast<size_t>(shape.initialGroups) * h.firstKeyRecordSize, '\0'));
  } else {
    // OpenFixtureBlock goes by whether this file exists, not by the shape, so one left from an
    // earlier set would be opened.
    std::remove(p.firstKey.c_str());
  }
  if (shape.lockFile) WriteFileBytes(p.lock, std::string());
}

// The caller owns the block and gives it back through CloseFixtureBlock. A failure at any step
// closes the files opened so far and returns nullptr.
DatasetControlBlock *OpenFixtureBlock(const std::string &base, const DatasetShape &shape) {
  DatasetPaths p = PathsOf(base);
  DatasetControlBlock *b = kor::NewDatasetBlock();
  if (b == nullptr) return nullptr;
  b->self = b;
  b->openFlags = shape.shared ? 0x42 : 0x12;
  b->sharedMode = shape.shared ? 1 : 0;
  b->writable = shape.writable ? 1 : 0;
  b->lockSupport = 1;
  b->cursor.Pend();
  b->cacheKilobytes = shape.cacheKilobytes;
  b->cacheCapacity = shape.cacheKilobytes;
  b->groupCacheKilobytes = shape.groupCacheKilobytes;
  std::snprintf(b->dataPath, sizeof b->dataPath, "%s", p.data.c_str());
  std::snprintf(b->mapPath, sizeof b->mapPath, "%s", p.map.c_str());
  const uint16_t flags = static_cast<uint16_t>(b->openFlags);
  b->dataFile = kor::OpenDataFile(b->dataPath, flags);
  b->mapFile = kor::OpenDataFile(b->mapPath, flags);
  if (FileExists(p.firstKey)) {
    std::snprintf(b->firstKeyPath, sizeof b->firstKeyPath, "%s", p.firstKey.c_str());
    b->firstKeyFile = kor::OpenDataFile(b->firstKeyPath, flags);
  }
  if (shape.lockFile) b->lockFile = kor::OpenDataFile(p.lock.c_str(), shape.shared ? 0x40 : 0x10);
  // A handle counts as open only above 0. An empty firstKeyPath means the set has no first-key
  // file, so its handle is then not required.
  bool ok = b->dataFile > 0 && b->mapFile > 0 && (b->firstKeyPath[0] == 0 || b->firstKeyFile > 0) &&
            (!shape.lockFile || b->lockFile > 0);
  // The header must be read first: the group buffer and the table take their sizes from it.
  ok = ok && kor::ReadAt(b->mapFile, 0, &b->header, sizeof b->header);
  if (ok) {
    const uint32_t entries = static_cast<uint32_t>(b->header.groupCount) + b->header.spareGroups;
    // A header that counts no groups still gets a one-entry table, and the read is skipped.
    ok = b->groupBuffer.Allocate(b->header.groupSize, kor::Fill::kZero) &&
         b->groupTable.Allocate(entries ? entries : 1, kor::Fill::kZero) &&
         (entries == 0 || kor::ReadAt(b->mapFile, kor::GROUP_TABLE_OFFSET, b->groupTable.get(), entries * 4u));
  }
  if (!ok) {
    CloseFixtureBlock(b);
    return nullptr;
  }
  return b;
}

// Accepts nullptr and a block only partly opened. The journal is released while the block still
// exists, because the call takes the block.
void CloseFixtureBlock(DatasetControlBlock *b) {
  if (b == nullptr) return;
  for (kor::FileHandle *f : {&b->dataFile, &b->mapFile, &b->firstKeyFile, &b->lockFile}) {
    if (*f > 0) kor::CloseDataFile(*f);
    *f = 0;
  }
  kor::JournalRelease(b);
  kor::FreeDatasetBlock(b);  // with the buffers and tables it owns
}

// base_ is built from dir_, which works because dir_ is declared first. It is also destroyed last,
// after the destructor has closed the files in the folder. block() is nullptr when the open
// failed.
FixtureDataset::FixtureDataset(const DatasetShape &shape) : spec_(shape), base_(dir_.File(shape.name)) {
  WriteDatasetFiles(base_, spec_);
  block_ = OpenFixtureBlock(base_, spec_);
}

FixtureDataset::~FixtureDataset() { CloseFixtureBlock(block_); }

// Pointers taken from block() earlier are invalid after this call. The files are not written
// afresh.
void FixtureDataset::Reopen() {
  CloseFixtureBlock(block_);
  block_ = OpenFixtureBlock(base_, spec_);
}

// A file shorter than the header leaves the remaining fields 0.
MapHeader ReadMapHeader(const std::string &mapPath) {
  MapHeader h;
  std::memset(&h, 0, sizeof h);
  std::string bytes = ReadFileBytes(mapPath);
  std::memcpy(&h, bytes.data(), bytes.size() < sizeof h ? bytes.size() : sizeof h);
  return h;
}

// Stops at the last whole entry in the file, so the result can be shorter than asked: 4 entries
// wanted with 10 bytes after the header give 2.
std::vector<uint32_t> ReadGroupTable(const std::string &mapPath, uint32_t entries) {
  std::string bytes = ReadFileBytes(mapPath);
  std::vector<uint32_t> table;
  for (uint32_t i = 0; i < entries; ++i) {
    size_t at = kor::MAP_HEADER_SIZE + 4u * i;
    if (at + 4 > bytes.size()) break;
    table.push_back(kor::Get32(reinterpret_cast<const uint8_t *>(bytes.data() + at)));
  }
  return table;
}

// With a size of 1024, slot 3 starts at byte 2048. A slot past the end gives an empty string, and
// one the file cuts off gives a short string.
std::string ReadSlotBytes(const std::string &path, uint32_t slot, uint32_t size) {
  std::string bytes = ReadFileBytes(path);
  size_t at = static_cast<size_t>(slot - 1) * size;
  if (at >= bytes.size()) return std::string();
  return bytes.substr(at, size);
}

bool SetOpenFileLength(kor::FileHandle file, uint32_t length) {
  if (kor::SeekData(file, length, 0) != static_cast<int64_t>(length)) return false;
  // A write of no bytes ends the file where the file pointer stands.
  return kor::WriteData(file, "", 0) == 0;
}

// Each entry is a two-byte length, a two-byte segment, a one-byte key length, the key and the
// data; the length counts all of it, so key "ab" with data "xyz" gives 10. The entries and
// terminator must fit in groupSize, and a key in 255 bytes. Order and segments are not checked, so
// a test can also build groups that break the rules.
std::vector<uint8_t> MakeGroup(uint16_t groupSize, const std::vector<EntrySpec> &entries) {
  std::vector<uint8_t> g(groupSize, 0);
  size_t at = kor::GROUP_HEADER;
  for (const EntrySpec &e : entries) {
    size_t length = e.key.size() + e.data.size() + 5;
    kor::Put16(&g[at], static_cast<uint16_t>(length));
    kor::Put16(&g[at + 2], e.segment);
    g[at + 4] = static_cast<uint8_t>(e.key.size());
    std::memcpy(&g[at + 5], e.key.data(), e.key.size());
    std::memcpy(&g[at + 5 + e.key.size()], e.data.data(), e.data.size());
    at += length;
  }
  kor::Put16(&g[2], static_cast<uint16_t>(at + kor::TERMINATOR_SIZE));
  return g;
}

namespace {

// In several calls the second number is context rather than a wanted value, such as the highest
// slot allowed or the offset of a stray byte.
std::string Describe(const char *what, uint64_t a, uint64_t b) {
  char text[160];
  std::snprintf(text, sizeof text, "%s: %llu, expected %llu", what, static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return text;
}

int CompareKeys(const std::string &a, const std::string &b) {
  return kor::CompareText(true, reinterpret_cast<const uint8_t *>(a.c_str()), kor::UNBOUNDED,
                          reinterpret_cast<const uint8_t *>(b.c_str()), kor::UNBOUNDED);
}

}  // namespace

// Lengths are checked before contents, so the later steps can index the table and the file bytes
// without bounds tests. The records argument is left untouched unless every check passes.
std::string CheckDatasetFiles(DatasetControlBlock *block, std::vector<StoredRecord> *records) {
  const std::string map = ReadFileBytes(block->mapPath);
  if (map.size() < kor::MAP_HEADER_SIZE) return "map file shorter than its header";
  MapHeader h;
  std::memcpy(&h, map.data(), sizeof h);
  if (std::memcmp(&h, &block->header, sizeof h) != 0) return "header on disk differs from the copy";
  const uint32_t gc = h.groupCount;
  const uint32_t entries = gc + h.spareGroups;
  const uint32_t gs = h.groupSize;
  const uint32_t frs = h.firstKeyRecordSize;
  if (map.size() != kor::MAP_HEADER_SIZE + 4u * entries) return Describe("map file length", map.size(), kor::MAP_HEADER_SIZE + 4u * entries);
  std::vector<uint32_t> table = ReadGroupTable(block->mapPath, entries);
  std::vector<bool> seen(gc + 1, false);
  for (uint32_t i = 0; i < entries; ++i) {
    if (i >= gc) {
      if (table[i] != 0) return Describe("spare table entry", table[i], 0);
      continue;
    }
    if ((table[i] >> 24) != 0) return "live table entry with a nonzero top byte";
    uint32_t slot = table[i];
    // With groupCount entries, each from 1 to groupCount and none repeated, every live slot is
    // named once. For 3 groups, 2 3 1 passes, while 2 2 1 fails at the second entry.
    if (slot < 1 || slot > gc || seen[slot]) return Describe("live slot out of place", slot, gc);
    seen[slot] = true;
  }
  const std::string data = ReadFileBytes(block->dataPath);
  if (data.size() != static_cast<size_t>(entries) * gs) return Describe("data file length", data.size(), static_cast<uint64_t>(entries) * gs);
  // A copy of a group held in memory must be the slot's bytes on disk, and
  // no copy may outlive the end of the file.
  std::vector<uint8_t> copy(gs);
  // Looks 64 slots beyond the end to find copies left behind when the file shrank. The test
  // against entries must come before the comparison, which would otherwise read past the file's
  // bytes.
  for (uint32_t slot = 1; slot <= entries + 64; ++slot) {
    if (!kor::GroupCacheRead(block, block->header.groupSize, slot, copy.data(), gs)) continue;
    if (slot > entries) return Describe("copy held of a slot past the end", slot, entries);
    if (std::memcmp(copy.data(), data.data() + static_cast<size_t>(slot - 1) * gs, gs) != 0) {
      return Describe("copy in memory differs from the slot on disk", slot, 0);
    }
  }
  std::string keys;
  const bool withFirstKeys = block->firstKeyPath[0] != 0;
  if (withFirstKeys) {
    keys = ReadFileBytes(block->firstKeyPath);
    if (keys.size() != static_cast<size_t>(entries) * frs) return Describe("first-key file length", keys.size(), static_cast<uint64_t>(entries) * frs);
    // The copy held in memory, when there is one, must be the file.
    if (!block->firstKeyImage.empty() &&
        (block->firstKeyImageSize != keys.size() ||
         std::memcmp(block->firstKeyImage.get(), keys.data(), keys.size()) != 0)) {
      return Describe("first-key copy in memory differs from the file; its length", block->firstKeyImageSize, keys.size());
    }
  }

  std::vector<StoredRecord> found;
  std::string previousKey;
  bool havePrevious = false;
  int expectSegment = 0;  // 0: a first segment is due; else the next piece number
  for (uint32_t i = 0; i < gc; ++i) {
    const uint32_t slot = table[i];
    std::vector<uint8_t> g(data.begin() + static_cast<std::ptrdiff_t>((slot - 1) * gs),
                           data.begin() + static_cast<std::ptrdiff_t>(slot * gs));
    // Comes before the walks below, which follow the entry lengths without a bounds test of their
    // own.
    const int code = static_cast<int>(kor::CheckGroup(block, g.data()));
    if (code != 0) return Describe("group check of logical group", i + 1, 0) + " (code " + std::to_string(code) + ")";
    const uint32_t used = kor::GroupUsedBytes(g.data());
    if (used <= kor::EMPTY_GROUP_USED && gc > 1) return Describe("empty group among several", i + 1, 0);
    for (uint32_t at = used; at < gs; ++at) {
      if (g[at] != 0) return Describe("nonzero byte after usedBytes in group", i + 1, at);
    }
    if (withFirstKeys) {
      std::string expect(frs, '\0');
      const uint8_t *first = g.data() + kor::GROUP_HEADER;
      if (kor::EntryLength(first) != 0) {
        kor::Put16(reinterpret_cast<uint8_t *>(&expect[0]), kor::EntrySegment(first));
        // The key is cut to leave a zero at the end: a record of 43 bytes holds at most 40 key
        // bytes. An empty group expects a record of zeros.
        size_t n = kor::EntryKeyLength(first);
        if (n > frs - 3) n = frs - 3;
        std::memcpy(&expect[2], kor::EntryKey(first), n);
      }
      // First-key records are placed by slot, not by the group's position in the table.
      if (keys.compare(static_cast<size_t>(slot - 1) * frs, frs, expect) != 0) {
        return Describe("first-key record differs from the first entry of logical group", i + 1, 0);
      }
    }
    // A zero length ends the group. The segment state lives outside this loop, because a record
    // may continue in the next group.
    for (uint32_t at = kor::GROUP_HEADER; kor::Get16(&g[at]) != 0; at += kor::Get16(&g[at])) {
      const uint8_t *e = &g[at];
      std::string key(reinterpret_cast<const char *>(kor::EntryKey(e)), kor::EntryKeyLength(e));
      std::string piece(reinterpret_cast<const char *>(kor::EntryData(e)), kor::EntryDataLength(e));
      const uint16_t segment = kor::EntrySegment(e);
      if (expectSegment == 0) {
        if (!kor::IsFirstSegment(segment)) return "a record begins with a continuation: " + key;
        // Equal keys fail too, so a duplicate record is reported here. Only first segments are
        // compared, as later pieces repeat the key.
        if (havePrevious && CompareKeys(previousKey, key) >= 0) return "keys out of order: " + previousKey + " then " + key;
        found.push_back(StoredRecord{key, piece});
        expectSegment = segment == 1 ? 2 : 0;
      } else {
        if (key != found.back().key) return "a segment chain breaks off: " + found.back().key;
        found.back().data += piece;
        // The last piece carries its number negated in 16 bits: a record of three pieces has
        // segments 1, 2 and 0xFFFD. A first segment other than 1 is a whole record and leaves
        // expectSegment at 0.
        if (segment == static_cast<uint16_t>(0x10000 - expectSegment)) {
          expectSegment = 0;
        } else if (segment == expectSegment) {
          ++expectSegment;
        } else {
          return "a segment out of sequence in " + key;
        }
      }
      previousKey = key;
      havePrevious = true;
    }
  }
  if (expectSegment != 0) return "the last record has no last segment";
  if (h.recordCount != found.size()) return Describe("recordCount", h.recordCount, found.size());
  if (records != nullptr) *records = std::move(found);
  return std::string();
}

}  // namespace kortest
