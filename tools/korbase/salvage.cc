// dump --salvage: the records of a damaged dataset, read from its files
// directly rather than through the index, for a dataset that the library
// refuses to walk (or that KorFix cannot repair).
//
// Every slot of the data file is read and its entries parsed one after the
// other as far as they are whole. The slots are taken in the order of the
// group table (each named slot once); slots the table does not name are
// used too when the table itself is damaged, after the named ones, in the
// order of their first keys. A record is kept when its entry is whole (one
// piece) or when its pieces 1 to n follow each other unbroken; the first
// version met of a key wins. The dump has the lines that load reads; what
// was left out is reported on standard error.
#include "salvage.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "byte_text.h"
#include "cli_common.h"
#include "dataset_files.h"
#include "dump_format.h"

namespace korcli {
namespace {

constexpr size_t HEADER_SIZE = 1068;
constexpr size_t NOTES_OFFSET = 44;
constexpr size_t NOTES_END = 1056;
constexpr uint8_t PRIMARY_PREFIX = 0xFE;
constexpr uint8_t DICTIONARY_PREFIX = 0xFD;
constexpr uint16_t WHOLE = 0xFFFF;
const std::string DEFINITION_NOTE("\x04\x0f\x0e\x17", 4);

uint32_t Get16(const std::string &b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}
uint32_t Get32(const std::string &b, size_t at) { return Get16(b, at) | Get16(b, at + 2) << 16; }

std::string ReadWhole(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keys compare without regard to ASCII letter case, as the library orders
// them.
struct KeyOrder {
  bool operator()(const std::string &a, const std::string &b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
      return lower(static_cast<unsigned char>(x)) < lower(static_cast<unsigned char>(y));
    });
  }
};

struct Entry {
  std::string key;  // prefix byte and key
  uint16_t segment;
  std::string data;
};

struct Slot {
  uint32_t number = 0;
  std::vector<Entry> entries;
  bool damaged = false;
  size_t lostBytes = 0;  // after the last whole entry
};

bool Below(const std::string &a, const std::string &b) { return KeyOrder()(a, b); }

// The entries of one slot as far as they are whole.
Slot ParseSlot(const std::string &data, uint32_t number, uint32_t groupSize) {
  Slot slot;
  slot.number = number;
  const size_t base = static_cast<size_t>(number - 1) * groupSize;
  const uint32_t used = Get16(data, base + 2);
  const uint32_t longest = (groupSize - 10) / 2;
  size_t at = 4;
  for (;;) {
    if (at + 2 > groupSize) {
      slot.damaged = true;
      break;
    }
    const uint32_t length = Get16(data, base + at);
    if (length == 0) break;
    const uint32_t keyLength = static_cast<uint8_t>(data[base + at + 4]);
    if (length < 6 || length > longest || at + length > groupSize || keyLength == 0 || keyLength + 5 > length) {
      slot.damaged = true;
      break;
    }
    slot.entries.push_back({data.substr(base + at + 5, keyLength), static_cast<uint16_t>(Get16(data, base + at + 2)),
                            data.substr(base + at + 5 + keyLength, length - 5 - keyLength)});
    at += length;
  }
  if (!slot.damaged && at + 6 != used) slot.damaged = true;
  // Entries out of key order: a key was changed by the damage.
  for (size_t i = 1; i < slot.entries.size(); ++i) {
    if (Below(slot.entries[i].key, slot.entries[i - 1].key)) slot.damaged = true;
  }
  if (slot.damaged) slot.lostBytes = used > at && used <= groupSize ? used - at : groupSize - at;
  return slot;
}

// The notes of the header (name, text), the key-definition note included.
std::vector<std::pair<std::string, std::string>> ReadNotes(const std::string &map) {
  std::vector<std::pair<std::string, std::string>> notes;
  size_t at = NOTES_OFFSET;
  // Each note: its name's length, the name, its text's length, the text;
  // a zero byte ends the area.
  while (at < NOTES_END && map.size() >= HEADER_SIZE) {
    const size_t n = static_cast<uint8_t>(map[at]);
    if (n == 0) break;
    if (at + 1 + n >= NOTES_END) break;
    const size_t m = static_cast<uint8_t>(map[at + 1 + n]);
    if (at + 2 + n + m > NOTES_END) break;
    notes.emplace_back(map.substr(at + 1, n), map.substr(at + 2 + n, m));
    at += 2 + n + m;
  }
  return notes;
}

struct Tally {
  uint32_t slots = 0, damagedSlots = 0, unnamedSlotsUsed = 0;
  uint64_t foreignEntries = 0;            // a prefix no key of the dataset has
  std::set<std::string> named;            // primary keys the secondary entries name
  uint64_t entries = 0, lostBytes = 0, orphanPieces = 0, brokenChains = 0, duplicates = 0, leftUnnamed = 0;
  std::vector<uint32_t> damaged;
};

}  // namespace

int RunSalvage(const std::string &name, const std::string &output) {
  const std::string command = "dump --salvage";
  const DatasetFiles files = DeriveFiles(name);
  const std::string data = ReadWhole(files.data), map = ReadWhole(files.map);
  if (data.empty()) return Complain(command, "cannot read " + files.data + " (or it is empty)", EXIT_FAILED);
  if (map.size() < HEADER_SIZE) return Complain(command, "cannot read the header of " + files.map, EXIT_FAILED);

  uint32_t groupSize = Get16(map, 12);
  if (groupSize < 1024 || groupSize > 32768) {
    return Complain(command, "the header's group size " + std::to_string(groupSize) + " is damaged", EXIT_FAILED);
  }
  std::string definitions;
  int keyLength = 0;
  std::vector<std::pair<std::string, std::string>> notes;
  for (auto &[noteName, text] : ReadNotes(map)) {
    if (noteName == DEFINITION_NOTE) {
      // The key length that create was given, plus 3, then the definitions.
      const size_t comma = text.find(',');
      if (comma != std::string::npos) {
        definitions = text.substr(comma + 1);
        keyLength = std::atoi(text.substr(0, comma).c_str()) - 3;
      }
    } else {
      notes.emplace_back(noteName, text);
    }
  }
  Definitions defs;
  std::string error;
  if (definitions.empty() || !ParseDefinitions(definitions, defs, error)) {
    return Complain(command, "the key definitions cannot be read from " + files.map, EXIT_FAILED);
  }

  // The order of the slots: the table's, then (when the table is damaged)
  // the slots it does not name.
  Tally tally;
  const uint32_t slotCount = static_cast<uint32_t>(data.size() / groupSize);
  tally.slots = slotCount;
  const uint32_t groups = Get16(map, 14);
  std::vector<uint32_t> order;
  std::set<uint32_t> named;
  bool tableSound = map.size() >= HEADER_SIZE + 4ull * groups && groups >= 1;
  for (uint32_t g = 0; g < groups && HEADER_SIZE + 4ull * g + 4 <= map.size(); ++g) {
    const uint32_t entry = Get32(map, HEADER_SIZE + 4 * g);
    const uint32_t slot = entry & 0xFFFFFF;
    if ((entry >> 24) != 0 || slot == 0 || slot > slotCount || !named.insert(slot).second) {
      tableSound = false;
      continue;
    }
    order.push_back(slot);
  }
  std::vector<Slot> slots(slotCount + 1);
  for (uint32_t s = 1; s <= slotCount; ++s) {
    slots[s] = ParseSlot(data, s, groupSize);
    if (slots[s].damaged) {
      ++tally.damagedSlots;
      tally.damaged.push_back(s);
      tally.lostBytes += slots[s].lostBytes;
    }
  }
  std::vector<uint32_t> unnamed;
  for (uint32_t s = 1; s <= slotCount; ++s) {
    if (named.count(s) == 0 && !slots[s].entries.empty()) unnamed.push_back(s);
  }
  if (tableSound) {
    for (uint32_t s : unnamed) tally.leftUnnamed += slots[s].entries.size();
  } else {
    std::stable_sort(unnamed.begin(), unnamed.end(), [&](uint32_t a, uint32_t b) {
      return KeyOrder()(slots[a].entries.front().key, slots[b].entries.front().key);
    });
    order.insert(order.end(), unnamed.begin(), unnamed.end());
    tally.unnamedSlotsUsed = static_cast<uint32_t>(unnamed.size());
  }

  // The records and dictionary entries, assembled along that order.
  std::map<std::string, std::string, KeyOrder> records, dictionary;
  std::set<uint8_t> secondaryPrefixes;
  for (const FieldDef &f : defs.fields) {
    if (f.keyed) secondaryPrefixes.insert(static_cast<uint8_t>(0x60 + f.number));
  }
  auto keep = [&](const std::string &key, const std::string &bytes) {
    const uint8_t prefix = static_cast<uint8_t>(key[0]);
    if (prefix != PRIMARY_PREFIX && prefix != DICTIONARY_PREFIX) {
      // A secondary entry is made again by load from its record; it tells
      // which records there were.
      const size_t separator = key.find('\x01');
      if (secondaryPrefixes.count(prefix) != 0 && separator != std::string::npos) {
        tally.named.insert(key.substr(separator + 1));
      } else {
        ++tally.foreignEntries;
      }
      return;
    }
    auto &into = prefix == PRIMARY_PREFIX ? records : dictionary;
    if (!into.emplace(key.substr(1), bytes).second) ++tally.duplicates;
  };
  // Each key's pieces, in the order met: a whole entry is the record; a
  // record of several pieces is whole when piece 1 to piece n (numbered n
  // negative) are all there, wherever the slots holding them stand.
  std::map<std::string, std::vector<const Entry *>> pieces;
  std::vector<std::string> keys;  // in the order first met
  for (uint32_t s : order) {
    for (const Entry &e : slots[s].entries) {
      ++tally.entries;
      if (e.segment == WHOLE) {
        keep(e.key, e.data);
        continue;
      }
      auto [it, fresh] = pieces.try_emplace(e.key);
      if (fresh) keys.push_back(e.key);
      it->second.push_back(&e);
    }
  }
  for (const std::string &key : keys) {
    std::map<uint32_t, const Entry *> numbered;  // piece number -> its first copy
    uint32_t last = 0;
    for (const Entry *e : pieces[key]) {
      const auto segment = static_cast<int16_t>(e->segment);
      const uint32_t number = segment < 0 ? static_cast<uint32_t>(-segment) : static_cast<uint32_t>(segment);
      if (segment < 0 && last == 0) last = number;
      numbered.emplace(number, e);
    }
    bool whole = last >= 2 && numbered.count(1) != 0;
    for (uint32_t n = 1; whole && n <= last; ++n) {
      auto it = numbered.find(n);
      whole = it != numbered.end() && (n == last) == (static_cast<int16_t>(it->second->segment) < 0);
    }
    if (!whole) {
      if (numbered.count(1) != 0) {
        ++tally.brokenChains;
      } else {
        tally.orphanPieces += pieces[key].size();
      }
      continue;
    }
    std::string bytes;
    for (uint32_t n = 1; n <= last; ++n) bytes += numbered[n]->data;
    keep(key, bytes);
  }

  std::ofstream file;
  if (!output.empty()) {
    file.open(output, std::ios::binary | std::ios::trunc);
    if (!file) return Complain(command, "cannot write " + output, EXIT_FAILED);
  }
  std::ostream &out = output.empty() ? std::cout : file;
  InfoRecord info;
  info.definitions = definitions;
  info.raw.keyLength = static_cast<int16_t>(keyLength >= 1 ? keyLength : 1);
  info.raw.groupSize = static_cast<int16_t>(groupSize);
  info.raw.initialGroups = static_cast<int16_t>(Get16(map, 30));
  info.raw.createOptions = static_cast<int16_t>(Get16(map, 32));
  info.raw.records = static_cast<int32_t>(records.size());
  out << LineText(DatasetLine(info)) << "\n";
  for (const auto &[noteName, text] : notes) out << LineText(NamedLine("note", noteName, text)) << "\n";
  for (const auto &[entryName, text] : dictionary) out << LineText(NamedLine("dict", entryName, text)) << "\n";
  for (const auto &[key, packed] : records) out << LineText(RecordLine(defs, key, packed)) << "\n";
  out.flush();
  if (!out) return Complain(command, "writing the dump failed (is the disk full?)", EXIT_FAILED);

  std::cerr << "korbase dump --salvage: " << tally.slots << " slots read, " << tally.entries << " entries, "
            << records.size() << " records and " << dictionary.size() << " dictionary entries recovered\n";
  std::vector<std::string> unrecovered;
  for (const std::string &key : tally.named) {
    if (records.count(key) == 0) unrecovered.push_back(key);
  }
  const bool skipped = tally.damagedSlots != 0 || tally.orphanPieces != 0 || tally.brokenChains != 0 ||
                       tally.duplicates != 0 || tally.leftUnnamed != 0 || tally.foreignEntries != 0 ||
                       !unrecovered.empty();
  if (tally.damagedSlots != 0) {
    std::cerr << "  damaged slots (entries after the damage skipped, " << tally.lostBytes << " bytes):";
    for (uint32_t s : tally.damaged) std::cerr << " " << s;
    std::cerr << "\n";
  }
  if (tally.brokenChains != 0) std::cerr << "  records of several pieces left out, a piece missing: " << tally.brokenChains << "\n";
  if (tally.orphanPieces != 0) std::cerr << "  pieces without the start of their record: " << tally.orphanPieces << "\n";
  if (tally.duplicates != 0) std::cerr << "  older copies of a key left out: " << tally.duplicates << "\n";
  if (tally.leftUnnamed != 0) {
    std::cerr << "  entries in slots the group table does not name left out: " << tally.leftUnnamed << "\n";
  }
  if (tally.foreignEntries != 0) std::cerr << "  entries under no key of the dataset: " << tally.foreignEntries << "\n";
  if (!unrecovered.empty()) {
    std::cerr << "  records that key entries name but that were not recovered: " << unrecovered.size() << " (";
    for (size_t i = 0; i < unrecovered.size() && i < 10; ++i) std::cerr << (i ? ", " : "") << DisplayBytes(unrecovered[i]);
    std::cerr << (unrecovered.size() > 10 ? ", ...)\n" : ")\n");
  }
  if (tally.unnamedSlotsUsed != 0) {
    std::cerr << "  the group table is damaged; " << tally.unnamedSlotsUsed << " slots it does not name were read too\n";
  }
  return skipped ? EXIT_FAILED : EXIT_OK;
}

}  // namespace korcli
