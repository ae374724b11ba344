// verify and rebuild.
#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>

#include "byte_text.h"
#include "cli_common.h"
#include "commands.h"
#include "dataset_files.h"
#include "definitions.h"
#include "progress.h"
#include "record_codec.h"

namespace korcli {
namespace {

// ---- the validation report ------------------------------------------------

// What verify finds, as text for a reader (text) and as one JSON object
// (json); with --json the text goes nowhere.
struct Verification {
  // Bound to std::cout or to a stream without a buffer, so the checks write their text
  // unconditionally. It is a reference: the stream must outlive this object.
  std::ostream &text;
  nlohmann::ordered_json json;
  // One item of the validation report: its kind, the slot and the place in
  // the key order it names (-1: none), the explanation, the report's own
  // text; shown says whether the text lists it.
  void Item(const char *kind, long slot, long group, const std::string &explanation,
            const std::string &raw, bool shown = true) {
    // Leaving an item out affects only the text; the JSON below still receives it.
    if (shown) text << "  " << explanation << "\n";
    nlohmann::ordered_json item{{"kind", kind}};
    if (slot >= 0) item["slot"] = slot;
    if (group >= 0) item["group"] = group;
    item["explanation"] = explanation;
    item["item"] = raw;
    json["validation"]["items"].push_back(item);
  }
};

// ExplainReport fills this and ReportShowsDamage judges it. The two group counts stay at -1 until
// the report states them, so a missing count is told apart from a count of 0.
struct ReportSummary {
  int damagedSlots = 0;
  int unreadableSlots = 0;
  bool sawEnd = false;
  long expected = -1, found = -1;
  int unknownItems = 0;
  int tableItems = 0;  // faults across groups: the group table, keys, record pieces
};

// The faults found across the live groups, by the text the report gives
// them, and what each means.
const char *TableMeaning(const std::string &what) {
  // The match is exact and case-sensitive, against what the report gives between the slot number
  // and the next comma. A text with a comma in it could therefore not match here.
  static const std::pair<const char *, const char *> known[] = {
      {"Table entry with a nonzero top byte", "the group table entry is damaged"},
      {"Slot beyond the data file", "the group table names a slot the data file does not hold"},
      {"Slot named twice in the table", "the group table names this slot a second time"},
      {"First-key record differs from the first entry",
       "the first-key file does not match the group's first key"},
      {"Empty group among several", "the group is empty, but other groups are live"},
      {"Keys not above the previous group",
       "the group's keys do not come after those of the group before it in the table"},
      {"Record pieces out of sequence", "the pieces of a long record do not follow each other"},
      {"Record stored twice",
       "a record is stored twice in a row (a replacement that was cut off halfway)"},
  };
  for (const auto &[text, meaning] : known)
    if (what == text) return meaning;
  // Null tells ExplainReport to print the report's own wording, so a fault without an entry in the
  // table is still shown.
  return nullptr;
}

// The default covers statuses without a wording of their own; ExplainReport prints the number
// beside the words, so nothing is lost there.
const char *CheckMeaning(long status) {
  switch (status) {
    case 1:
      return "an entry has an impossible length";
    case 2:
      return "an entry has an empty key";
    case 3:
      return "an entry runs past the end of the group";
    case 5:
      return "the group's used-bytes count does not match its entries";
    default:
      return "the group fails its structure check";
  }
}

// Explains each item of the report in words. The items end with commas,
// and one kind also holds a comma inside, so they are matched one by one.
constexpr int SHOWN_TABLE_ITEMS = 20;

// Reads the report from left to right: at each position it tries the patterns in turn, records
// what matched and moves behind it. From "Groups Expected = 5,Groups Found = 3," it takes expected
// 5 and found 3, which counts as damage. Each pattern ends in a comma, so a match consumes at
// least one character and the loop must end.
ReportSummary ExplainReport(const std::string &report, Verification &v) {
  static const std::regex seek(R"(Group (-?\d+) seek error,)");
  static const std::regex shortRead(R"(Group (-?\d+) read error,)");
  static const std::regex end(R"(-EOF-,)");
  static const std::regex check(
      R"( *Pgroup = *(-?\d+) +Length = *(-?\d+), Offset = *(-?\d+) +Status = *(-?\d+),)");
  static const std::regex expected(R"(Groups Expected = *(-?\d+),)");
  static const std::regex found(R"(Groups Found *= *(-?\d+),)");
  static const std::regex across(R"( *Lgroup = *(-?\d+) +Pgroup = *(-?\d+) +([^,]*),)");
  ReportSummary s;
  auto it = report.cbegin();
  // Ties a match to the current position. Without it the search would run ahead to a later item
  // and pass over whatever lies between, unknown items included.
  const auto flags = std::regex_constants::match_continuous;
  while (it != report.cend()) {
    std::smatch m;
    if (std::regex_search(it, report.cend(), m, seek, flags)) {
      ++s.unreadableSlots;
      v.Item("seek error", std::stol(m[1]), -1,
             "group slot " + m[1].str() + " could not be positioned in the data file", m[0]);
    } else if (std::regex_search(it, report.cend(), m, shortRead, flags)) {
      ++s.unreadableSlots;
      v.Item("read error", std::stol(m[1]), -1,
             "group slot " + m[1].str() + " is cut short: the data file ends inside it", m[0]);
    } else if (std::regex_search(it, report.cend(), m, end, flags)) {
      s.sawEnd = true;
      v.text << "  the walk reached the end of the data file\n";
    } else if (std::regex_search(it, report.cend(), m, check, flags)) {
      ++s.damagedSlots;
      // The captures are slot, length, offset and status in that order; the explanation names the
      // offset before the length.
      long status = std::stol(m[4]);
      v.Item("damaged group", std::stol(m[1]), -1,
             "group slot " + m[1].str() + " (byte offset " + m[3].str() + ", " + m[2].str() +
                 " bytes) is damaged: " + CheckMeaning(status) + " (status " +
                 std::to_string(status) + ")",
             m[0]);
    } else if (std::regex_search(it, report.cend(), m, across, flags)) {
      // A cut data file can give one item for each group past the cut;
      // the first ones tell the story (the JSON report holds them all).
      const char *meaning = TableMeaning(m[3]);
      // The report gives the place in the key order first and the slot second, while Item takes
      // the slot first, hence m[2] before m[1]. The counter rises for hidden items too: the 20th
      // is listed, the 21st is not, and the closing line can say how many were left out.
      v.Item("across groups", std::stol(m[2]), std::stol(m[1]),
             "group " + m[1].str() + " of the key order (slot " + m[2].str() +
                 "): " + (meaning != nullptr ? meaning : m[3].str()),
             m[0], ++s.tableItems <= SHOWN_TABLE_ITEMS);
    } else if (std::regex_search(it, report.cend(), m, expected, flags)) {
      s.expected = std::stol(m[1]);
    } else if (std::regex_search(it, report.cend(), m, found, flags)) {
      s.found = std::stol(m[1]);
    } else {
      // Takes the text up to the next comma, or to the end if there is none, and steps over the
      // comma. From "abc,-EOF-," it records "abc" and goes on at "-EOF-,", so one strange item
      // does not hide those after it.
      auto comma = std::find(it, report.cend(), ',');
      std::string item(it, comma);
      ++s.unknownItems;
      v.Item("unknown", -1, -1, "unrecognised report item: \"" + item + "\"", item);
      it = comma == report.cend() ? comma : comma + 1;
      continue;
    }
    // The match holds iterators into the report itself, so its end is directly the next position.
    it = m[0].second;
  }
  if (s.tableItems > SHOWN_TABLE_ITEMS)
    v.text << "  ... and " << s.tableItems - SHOWN_TABLE_ITEMS
           << " more faults across groups like these\n";
  // The comparison needs both numbers; with only one of them, neither the text nor the JSON
  // mentions the counts.
  if (s.expected >= 0 && s.found >= 0) {
    v.text << "  the header expects " << s.expected << " live group" << (s.expected == 1 ? "" : "s")
           << "; " << s.found << " group slot" << (s.found == 1 ? " was" : "s were")
           << " read (live and spare)\n";
    // More slots than live groups is normal, since spare slots are counted as found. Only fewer is
    // a fault: 5 expected and 3 found means at least two live groups have no slot.
    if (s.found < s.expected)
      v.text << "  the data file holds fewer group slots than the header's live groups\n";
    v.json["validation"]["groupsExpected"] = s.expected;
    v.json["validation"]["groupsFound"] = s.found;
  }
  return s;
}

// An item that could not be recognised counts as damage, so a report in a new wording cannot pass
// as sound. Missing group counts alone do not.
bool ReportShowsDamage(const ReportSummary &s) {
  return s.damagedSlots > 0 || s.unreadableSlots > 0 || s.unknownItems > 0 || s.tableItems > 0 ||
         (s.expected >= 0 && s.found >= 0 && s.found < s.expected);
}

// ---- the walk of the index ------------------------------------------------

// What the walk of the primary key learns for checking the others: how
// many records hold a value in each keyed field.
struct KeyCounts {
  // When false, the totals in expected are incomplete and must not be compared with a secondary
  // key's entries.
  bool known = true;                 // false once a record does not follow the definitions
  std::map<int, uint64_t> expected;  // key number -> records with a non-empty value
};

// A walk that reached the end of its key leaves code at KOR_OK and problem empty; callers must
// look at both. An entry found out of order is not included in entries.
struct WalkResult {
  uint64_t entries = 0;
  int16_t code = KOR_OK;  // the code that ended the walk early, if any
  std::string problem;    // an order fault or a runaway walk, in words
};

// A keyed field makes an index entry when its value, cut at a zero byte as
// the library cuts it, holds something besides spaces.
bool MakesEntry(const std::string &value) {
  // Without a zero byte find gives npos and substr keeps the whole value. "  a" makes an entry; "
  // ", an empty value and a value that starts with a zero byte do not.
  std::string cut = value.substr(0, value.find('\0'));
  return cut.find_first_not_of(' ') != std::string::npos;
}

// Adds one primary record to the totals that the secondary walks are compared with. A single
// record that cannot be split makes the totals unusable, because its values would be missing from
// them.
void CountKeys(const Definitions &defs, const std::string &packed, KeyCounts &counts) {
  std::vector<std::string> pieces;
  if (!SplitRecord(defs.fields, packed, pieces)) {
    counts.known = false;
    return;
  }
  // Key numbers start at 1, since 0 is the primary key: the piece at index 2 counts for key 3.
  // WalkIndex looks the totals up by the field's own number, so that number must be its position
  // plus one.
  for (size_t i = 0; i < pieces.size(); ++i)
    if (defs.fields[i].keyed && MakesEntry(pieces[i])) ++counts.expected[static_cast<int>(i + 1)];
}

// Steps through one key from its first entry, reading each entry's record
// as a reader of the dataset would, and checks that the entries come in
// key order: the primary keys rising, a secondary key's values not falling
// and, for equal values, their primary keys rising.
WalkResult WalkKey(KorHandle handle, int16_t keyNumber, const Definitions &defs,
                   uint64_t entryLimit, KeyCounts &counts, Progress &progress) {
  // KorBOF sets the position and each KorGet with GET_NEXT moves it on by one entry. Only the
  // previous entry is kept for comparison, so memory use does not grow with the dataset.
  WalkResult w;
  int16_t code = KorBOF(&handle, &keyNumber);
  if (code != KOR_OK) {
    w.code = code;
    return w;
  }
  OwnedStr value, found, primary, record;
  std::string lastValue, lastPrimary;
  int16_t options = static_cast<int16_t>(GET_NEXT | RETURN_PACKED);
  for (;;) {
    code = KorGet(&handle, &keyNumber, &options, &value.s, &found.s, &primary.s, &record.s);
    // The regular end of a key: the result goes back with no code and no problem, also when there
    // was no entry at all.
    if (code == KOR_NOT_FOUND) return w;
    if (code != KOR_OK && code != 765) {  // 765: a record of 0 bytes, which is allowed
      w.code = code;
      return w;
    }
    std::string foundValue = found.bytes(), primaryKey = primary.bytes();
    if (w.entries > 0) {
      // For the primary key the value comparison is set to equal, which leaves the decision to the
      // primary keys alone.
      int byValue = keyNumber == 0 ? 0 : CompareKeys(lastValue, foundValue);
      int byPrimary = CompareKeys(lastPrimary, primaryKey);
      // Equal primary keys under an equal value are a fault as well, as they mean the same entry
      // twice. For a secondary key A/1, A/3, B/2 passes, while A/3, A/1 and A/1, A/1 both stop the
      // walk.
      if (byValue > 0 || (byValue == 0 && byPrimary >= 0)) {
        // The count does not yet include this entry, hence the + 1. For a secondary key the inner
        // quotes close the value and open the primary key, giving a form like 'Smith' of '17'.
        w.problem =
            "entry " + std::to_string(w.entries + 1) + " ('" +
            DisplayBytes(keyNumber == 0 ? primaryKey : foundValue + "' of '" + primaryKey) +
            "') comes after '" +
            DisplayBytes(keyNumber == 0 ? lastPrimary : lastValue + "' of '" + lastPrimary) +
            "': the index is out of order (the group table may be damaged; a rebuild "
            "writes it anew)";
        return w;
      }
    }
    lastValue = foundValue;
    lastPrimary = primaryKey;
    ++w.entries;
    // Only the primary walk counts, since it meets each record once. For code 765 an empty record
    // is counted without looking at the buffer.
    if (keyNumber == 0) CountKeys(defs, code == 765 ? std::string() : record.bytes(), counts);
    // Ends the loop even if KorGet never reports the end of the key. A data file of 6000 bytes
    // gives a limit of 1001, so the walk stops at entry 1002.
    if (w.entries > entryLimit) {
      w.problem = "the walk goes on past the number of entries the data file can hold";
      return w;
    }
    ProgressAdvance(progress);
    // The interrupt travels back as a code; WalkIndex singles it out so that it is not taken for
    // damage.
    if (Interrupted()) {
      w.code = KOR_INTERUPTED;
      return w;
    }
  }
}

// Walks the primary key and then each keyed field, with its own read handle. It only ever sets
// damaged to true, so what the validation report found before stays in force. False means a fault,
// or a walk that could not be finished.
bool WalkIndex(const std::string &command, const std::string &name, bool &damaged,
               Verification &v) {
  Dataset ds;
  if (!OpenDatasetInMode(command, name, MODE_READ, ds)) {
    // A dataset that cannot be opened or whose information cannot be read is reported as damaged,
    // not just as unchecked.
    damaged = true;
    return false;
  }
  InfoRecord info;
  int16_t code = ReadInfo(ds.handle, info);
  if (code != KOR_OK) {
    Fail(command, "cannot read the dataset information", code, Action::Read);
    damaged = true;
    return false;
  }
  Definitions defs;
  std::string error;
  // The primary key must stay first: its walk fills the totals that the later keys are compared
  // with.
  std::vector<int16_t> keys{0};
  KeyCounts counts;
  if (ParseDefinitions(info.definitions, defs, error)) {
    for (const FieldDef &f : defs.fields)
      if (f.keyed) keys.push_back(static_cast<int16_t>(f.number));
  } else {
    // Without usable definitions the secondary keys are not known, so only the primary key is
    // walked. This by itself is not counted as damage.
    counts.known = false;
  }
  // Every entry takes at least 6 bytes of a group.
  uint64_t entryLimit = static_cast<uint64_t>(FileSizeOf(DeriveFiles(name).data) / 6 + 1);
  v.text << "Walk of the index (every key, every record read):\n";
  // A negative header count becomes 0 for the progress bar only; the comparison after the walk
  // uses the count as stored.
  uint64_t records = static_cast<uint64_t>(info.raw.records < 0 ? 0 : info.raw.records);
  bool ok = true;
  for (int16_t key : keys) {
    // A bar for each key: the primary key has a record a entry, and the
    // walk of it counts how many entries each secondary key should have.
    Progress progress;
    // The total serves the bar alone. Looking up a key that no record has a value for creates its
    // entry with 0, which is the right expectation for it.
    uint64_t total = key == 0 ? records : counts.known ? counts.expected[key] : 0;
    ProgressStart(progress, "walking key " + std::to_string(key), total, "entries");
    WalkResult w = WalkKey(ds.handle, key, defs, entryLimit, counts, progress);
    ProgressFinish(progress);
    std::string label =
        key == 0 ? "key 0 (primary)" : "key " + std::to_string(key) + " (secondary)";
    std::string entries = std::to_string(w.entries) + (w.entries == 1 ? " entry" : " entries");
    nlohmann::ordered_json walked{{"key", key}, {"entries", w.entries}};
    if (w.code != KOR_OK) walked["code"] = CodeLabel(w.code);
    if (!w.problem.empty()) walked["problem"] = w.problem;
    if (key != 0 && counts.known) walked["expected"] = counts.expected[key];
    v.json["walk"].push_back(walked);
    // Returns without setting damaged. VerifyDataset asks Interrupted() before it looks at the
    // result, so a stopped walk is not announced as a damaged dataset.
    if (w.code == KOR_INTERUPTED) {
      v.text << "  interrupted\n";
      return false;
    }
    // Either sign of an early stop is damage. The problem text, when there is one, takes the place
    // of the explained code.
    if (w.code != KOR_OK || !w.problem.empty()) {
      v.text << "  " << label << ": the walk stopped after " << entries << ": "
             << (w.problem.empty() ? CodeLabel(w.code) + ": " + Explain(w.code, Action::Validate)
                                   : w.problem)
             << "\n";
      damaged = true;
      ok = false;
      // A primary walk that broke off has counted only some of the records. Comparing with those
      // totals would report sound secondary keys as inconsistent; their order is still checked.
      if (key == 0) counts.known = false;
      continue;
    }
    if (key == 0) {
      v.text << "  " << label << ": " << w.entries << " record" << (w.entries == 1 ? "" : "s")
             << ", each readable, in order\n";
      // A difference from the header's record count is only noted and does not make the dataset
      // damaged.
      if (static_cast<int64_t>(w.entries) != info.raw.records)
        v.text << "  note: the header counts " << info.raw.records << " records; the walk found "
               << w.entries << "\n";
      continue;
    }
    v.text << "  " << label << ": " << entries << ", in order, each naming a stored record\n";
    uint64_t expected = counts.expected[key];
    // If 3 of 10 records have a blank value in the field, 7 entries are expected; 6 or 8 are a
    // fault. The walk cannot see this by itself, because the entries it does meet may all be in
    // order.
    if (counts.known && w.entries != expected) {
      v.text << "  " << label << ": " << expected << " record" << (expected == 1 ? "" : "s")
             << " hold a value for this key, but the walk met " << w.entries
             << ": the index is inconsistent\n";
      damaged = true;
      ok = false;
    }
  }
  return ok;
}

// Run by the PumpWatch that VerifyDataset starts around KorVal. Option -1 asks for the cancel,
// where the validation itself passes 0. The context must point to a std::string that lives until
// the watch is stopped.
void CancelValidation(void *context) {
  OwnedStr name(*static_cast<std::string *>(context)), report;
  int16_t option = -1;
  KorVal(&name.s, &report.s, &option);
}

// The counterpart for KorFix: mode -1 cancels, while RunRebuild passes 0 or 1 for a real rebuild.
void CancelRebuild(void *context) {
  OwnedStr name(*static_cast<std::string *>(context));
  int16_t mode = -1;
  KorFix(&name.s, &mode);
}

// The number of group slots in the data file, for the progress bar.
uint64_t SlotCount(const DatasetFiles &files) {
  // A group size of 0 or a missing or empty data file gives 0 slots, which also avoids a division
  // by zero. A slot cut off at the end is not counted: 10000 bytes at 4096 a group make 2.
  uint32_t groupSize = MapGroupSize(files.map);
  int64_t size = FileSizeOf(files.data);
  return groupSize == 0 || size <= 0 ? 0 : static_cast<uint64_t>(size) / groupSize;
}

bool NoDataset(const std::string &command, const std::string &name) {
  DatasetFiles files = DeriveFiles(name);
  // One of the two files is enough, even with 0 bytes, so a dataset that lost its map file can
  // still be verified or rebuilt.
  if (FileSizeOf(files.data) >= 0 || FileSizeOf(files.map) >= 0) return false;
  Complain(command, "there is no dataset named '" + name + "' (no file " + files.data + ")",
           EXIT_FAILED);
  return true;
}

// ---- verify ---------------------------------------------------------------

void AddVerify(CLI::App &app, Commands &commands) {
  // The parser fills these after this function has returned. The command's lambda holds a share of
  // each, which keeps them alive until it runs.
  auto name = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  CLI::App *sub = AddSub(
      app, "verify", "Check a dataset and explain what is damaged.",
      "Checks a dataset: the library's validation of every group slot, explained item by item,\n"
      "then a walk of every key reading every record. Exit status 1 when anything is damaged.\n"
      "The dataset must not be open for writing meanwhile.");
  sub->add_option("NAME", *name, "dataset name")->required();
  sub->add_flag("--json", *json,
                "print one JSON object: every report item, every key's walk, the result");
  commands.push_back({sub, [name, json] {
                        return VerifyDataset("verify", *name,
                                             *json ? VerifyOutput::Json : VerifyOutput::Text);
                      }});
}

// ---- rebuild --------------------------------------------------------------

const char *RebuildMeaning(int16_t code) {
  // These are the codes as KorFix gives them, worded for a rebuild, above all to say what state
  // the files are left in. RunRebuild uses this table in place of Explain.
  switch (code) {
    case 1:
      return "no memory, or a group slot of the data file could not be positioned";
    case 2:
      return "a group slot of the data file could not be read (or the data file is empty)";
    case 3:
      return "writing the first-key file failed (is the disk full?)";
    case 4:
      return "a group slot in use follows an empty one, so the live groups cannot be told; the "
             "data file needs repair beyond a rebuild";
    case KOR_BAD_PARAMETER_VALUE:
      return "the arguments were missing";
    case KOR_BAD_FILE:
      return "the map file's header holds a damaged geometry";
    case KOR_INTERUPTED:
      return "the rebuild was cancelled; the map file is as it was";
    case 90:
      return "the rebuilt files would not pass validation (a damaged group cannot be taken "
             "apart); nothing was changed";
    case 91:
      return "writing the new data file failed (is the disk full?); nothing was changed";
    case 92:
    case 93:
      return "writing the new map file failed (is the disk full?); nothing was changed";
    case 94:
      return "the new map file could not be created or renamed into place; rebuild again to "
             "finish";
    case 95:
      return "the new first-key file could not be read back";
    case 96:
      return "the first-key file could not be created or renamed into place";
    case 97:
      return "the data file could not be opened";
    case 98:
      return "no memory for the group table";
    case 99:
      return "the map file could not be opened for reading";
    default:
      return "the rebuild failed";
  }
}

struct RebuildArgs {
  std::string name;
  bool dropFirstKeyFile = false;
};

int RunRebuild(const RebuildArgs &a) {
  const std::string command = "rebuild";
  if (a.name.empty() || a.name.size() > 255)
    return Complain(command, "a dataset name is 1 to 255 bytes long", EXIT_USAGE);
  // NoDataset has already printed the complaint, so only the status is left to return.
  if (NoDataset(command, a.name)) return EXIT_FAILED;
  // The rebuild itself takes no lock and would rewrite files under another
  // program's feet; an exclusive open tells whether anyone has them open.
  {
    OwnedStr arg(a.name);
    int16_t cache = 0, mode = MODE_EXCLUSIVE;
    KorHandle handle = 0;
    // Only the two codes for a dataset in use stop the rebuild. Other failures pass, because a
    // damaged dataset may refuse to open and is just what a rebuild is for. A successful open is
    // closed at once, before KorFix works on the files.
    int16_t code = KorOpen(&arg.s, &cache, &mode, &handle);
    if (code == KOR_OK) KorClose(&handle);
    if (code == KOR_ACCESS_DENIED || code == KOR_BUSY)
      return Complain(command,
                      "'" + a.name +
                          "' is open in another program; close it everywhere before "
                          "rebuilding",
                      EXIT_FAILED);
  }
  HandleInterrupts();
  // A copy that can be changed, as the watch hands its context on as a plain void pointer and the
  // arguments are const here. It has to live until PumpWatchStop.
  std::string name = a.name;
  Progress progress;
  uint64_t slots = SlotCount(DeriveFiles(a.name));
  ProgressStart(progress, "rebuilding", DispatchedSteps(0, slots), "slots", slots);
  PumpWatch watch{&progress, CancelRebuild, &name};
  PumpWatchStart(watch);
  OwnedStr arg(a.name);
  // 1 removes the first-key file, 0 writes it anew.
  int16_t mode = a.dropFirstKeyFile ? 1 : 0;
  int16_t code = KorFix(&arg.s, &mode);
  // The watch holds a pointer to the progress bar, so it is stopped before the bar is finished.
  PumpWatchStop(watch);
  ProgressFinish(progress);
  if (code != KOR_OK) {
    Complain(command, "cannot rebuild '" + a.name + "': " + CodeLabel(code) + ": " + RebuildMeaning(code),
             EXIT_FAILED);
    // What stood in the way is what the verification names.
    if (code == 90) VerifyDataset(command, a.name, VerifyOutput::Text);
    // The status is a failure whatever the verification above returned.
    return EXIT_FAILED;
  }
  std::cout << "rebuilt the group table"
            << (a.dropFirstKeyFile ? " (first-key file removed)" : " and the first-key file")
            << " of '" << a.name << "'\n";
  // The verification decides the exit status: a rebuild that went through still fails if the
  // groups themselves are damaged.
  return VerifyDataset(command, a.name, VerifyOutput::Text);
}

void AddRebuild(CLI::App &app, Commands &commands) {
  auto a = std::make_shared<RebuildArgs>();
  CLI::App *sub = AddSub(
      app, "rebuild", "Rebuild the group table and first-key file, then verify.",
      "Rebuilds a dataset's group table and first-key file from its data file, then verifies it.\n"
      "No program may have the dataset open meanwhile.");
  sub->add_option("NAME", a->name, "dataset name")->required();
  sub->add_flag("--drop-first-key-file", a->dropFirstKeyFile,
                "remove the first-key file instead of rewriting it");
  commands.push_back({sub, [a] { return RunRebuild(*a); }});
}

}  // namespace

namespace {

// The end of a verification: the text's last lines, or the JSON object.
int VerifyResult(Verification &v, const std::string &name, const char *result,
                 const std::string &advice, int status, VerifyOutput output) {
  // The result word is compared again below to choose the closing text, so the words here and in
  // VerifyDataset must stay the same.
  v.json["result"] = result;
  if (!advice.empty()) v.json["advice"] = advice;
  // With Quiet the caller gets the status alone; the JSON has been built but is not printed.
  if (output == VerifyOutput::Quiet) return status;
  if (output == VerifyOutput::Json) {
    // By default dump throws on bytes that are not valid UTF-8, and a damaged dataset can well
    // yield such bytes in names or report items. With replace they are printed as replacement
    // characters.
    std::cout << v.json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
              << "\n";
  } else if (std::string(result) == "sound") {
    std::cout << "Result: no damage found in '" << name << "'.\n";
  } else if (std::string(result) == "damaged") {
    // For "not validated" nothing is printed here, since VerifyDataset has written that line
    // already.
    std::cout << advice << "\n";
  }
  return status;
}

}  // namespace

// Lets KorVal check the slots, has ExplainReport turn its report into items, then walks the keys
// through WalkIndex, even when the report already shows damage. Both findings meet in one flag,
// from which VerifyResult gets the result, the advice and the exit status.
int VerifyDataset(const std::string &command, const std::string &name, VerifyOutput output) {
  // True for Quiet too: both modes silence the running text.
  const bool json = output != VerifyOutput::Text;
  if (name.empty() || name.size() > 255)
    return Complain(command, "a dataset name is 1 to 255 bytes long", EXIT_USAGE);
  if (NoDataset(command, name)) return EXIT_FAILED;
  HandleInterrupts();
  std::string target = name;
  Progress progress;
  // Validation reads every slot and then the end of the file, then checks
  // every live group across; it dispatches a message before four of every
  // five steps of each walk.
  uint64_t slots = SlotCount(DeriveFiles(name));
  uint32_t live = MapLiveGroups(DeriveFiles(name).map);
  ProgressStart(progress, "validating", DispatchedSteps(1, slots + 1) + DispatchedSteps(0, live),
                "slots", slots);
  PumpWatch watch{&progress, CancelValidation, &target};
  PumpWatchStart(watch);
  OwnedStr arg(name), report;
  int16_t option = 0;
  int16_t code = KorVal(&arg.s, &report.s, &option);
  PumpWatchStop(watch);
  ProgressFinish(progress);
  // A stream with a null buffer discards what is written to it. It is declared before v, which
  // keeps a reference to it.
  std::ostream nowhere(nullptr);
  Verification v{json ? nowhere : std::cout, nlohmann::ordered_json::object()};
  v.json["dataset"] = BytesToJson(name);
  // No report to explain in this case, so the walk is skipped. With --json the object is still
  // printed, holding the code and the result.
  if (code != KOR_OK) {
    Fail(command, "cannot validate '" + name + "'", code, Action::Validate);
    v.json["code"] = CodeLabel(code);
    if (output == VerifyOutput::Text)
      std::cout << "Result: '" << name << "' could not be validated.\n";
    return VerifyResult(v, name, "not validated", Explain(code, Action::Validate), EXIT_FAILED,
                        output);
  }
  // A cancelled validation ends here even if KorVal returned KOR_OK, so its report is not judged.
  // No JSON object is printed for an interrupted run.
  if (watch.cancelled) return Complain(command, "interrupted", EXIT_FAILED);
  v.text << "Validation of '" << name << "' (every group slot of the data file):\n";
  // Set up front so that a report without items shows an empty array and not a missing member; the
  // walk gets the same below.
  v.json["validation"]["items"] = nlohmann::ordered_json::array();
  ReportSummary summary = ExplainReport(report.bytes(), v);
  bool damaged = ReportShowsDamage(summary);
  v.json["walk"] = nlohmann::ordered_json::array();
  bool walked = WalkIndex(command, name, damaged, v);
  if (Interrupted()) return Complain(command, "interrupted", EXIT_FAILED);
  if (damaged || !walked) {
    // Only faults inside slots count as bad. 2 damaged and 1 unreadable slot make 3, and the
    // advice is to recover the records; 0 bad slots with faults in the group table lead to the
    // advice to rebuild.
    int bad = summary.damagedSlots + summary.unreadableSlots;
    v.text << "Result: '" << name << "' is DAMAGED";
    if (bad > 0) v.text << " (" << bad << " bad group slot" << (bad == 1 ? "" : "s") << ")";
    v.text << ".\n";
    v.json["badSlots"] = bad;
    std::string advice = bad > 0 ? "A rebuild does not change the groups themselves: recover the "
                                   "records from a dump or a backup."
                                 : "'korbase rebuild " + ShellQuoted(name) +
                                       "' writes the group table and the first-key file anew "
                                       "from the groups.";
    return VerifyResult(v, name, "damaged", advice, EXIT_FAILED, output);
  }
  return VerifyResult(v, name, "sound", "", EXIT_OK, output);
}

void AddMaintenanceCommands(CLI::App &app, Commands &commands) {
  AddVerify(app, commands);
  AddRebuild(app, commands);
}

}  // namespace korcli
