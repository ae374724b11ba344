// create, info and kill.
#include <iomanip>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "byte_text.h"
#include "cli_common.h"
#include "commands.h"
#include "dataset_files.h"
#include "definitions.h"
#include "notes_dict.h"

namespace korcli {
namespace {

// ---- create ---------------------------------------------------------------

struct CreateArgs {
  // Both are required options, but the parser accepts an empty word for them, so RunCreate checks
  // their lengths itself.
  std::string name, defs;
  int keyLength = 32;
  // Held as int because the permitted 32768 does not fit a signed 16-bit number, nor does a group
  // count of 65535; RunCreate narrows them just before the library call.
  int groupSize = 0;
  int groups = 1;
  bool noFirstKeyFile = false;
};

// Everything that can be judged from the command line alone is checked first and ends with
// EXIT_USAGE; only then is the library called, and its refusal ends with EXIT_FAILED.
int RunCreate(const CreateArgs &a) {
  const std::string command = "create";
  if (a.name.empty() || a.name.size() > 255)
    return Complain(command, "a dataset name is 1 to 255 bytes long", EXIT_USAGE);
  if (a.defs.empty() || a.defs.size() > 250)
    return Complain(command, "the key definitions (--defs) are 1 to 250 characters long",
                    EXIT_USAGE);
  // The parsed form serves the checks and the field count in the closing message. The library is
  // given the text as it was typed.
  Definitions defs;
  std::string error;
  if (!ParseDefinitions(a.defs, defs, error))
    return Complain(command,
                    "the key definitions '" + a.defs + "' are malformed: " + error +
                        "; see 'korbase create --help'",
                    EXIT_USAGE);
  uint32_t longestSecondary = 0;
  for (const FieldDef &f : defs.fields)
    if (f.keyed && f.keyLength > longestSecondary) longestSecondary = f.keyLength;
  // With a key length of 240 and a longest secondary key of 20 the sum is 260 and the command is
  // refused; 233 and 20 make exactly 253 and pass. Without a secondary key the test is skipped, so
  // a key length of 255 by itself gets through and is shortened below.
  if (longestSecondary > 0 && a.keyLength + longestSecondary > MAX_KEYS_TOGETHER)
    return Complain(command,
                    "the key length " + std::to_string(a.keyLength) +
                        " and the longest secondary key, " + std::to_string(longestSecondary) +
                        " bytes, come to more than " + std::to_string(MAX_KEYS_TOGETHER) +
                        " together, the most an index entry holds; shorten one of them",
                    EXIT_USAGE);
  // Must come before Fail can run, because the advice it prints names this dataset.
  SetDatasetName(a.name);
  OwnedStr name(a.name), text(a.defs);
  int16_t keyLength = static_cast<int16_t>(a.keyLength);
  // The library takes signed 16-bit numbers, so values above 32767 travel as their bit pattern: a
  // group size of 32768 is passed as -32768, and 65535 groups, on the next line, as -1. Readers of
  // such fields turn them back with a cast to uint16_t.
  int16_t groupSize = static_cast<int16_t>(static_cast<uint16_t>(a.groupSize));
  int16_t groups = static_cast<int16_t>(static_cast<uint16_t>(a.groups));
  // Bit 1 means no first-key file; the info command tests the same bit when it reports on one.
  int16_t options = a.noFirstKeyFile ? 1 : 0;
  int16_t code = KorCreate(&name.s, &keyLength, &groupSize, &groups, &options, &text.s);
  if (code != KOR_OK) return Fail(command, "cannot create '" + a.name + "'", code, Action::Create);
  // The library keeps a key length above its longest as its longest; say
  // the length the dataset has.
  int keyLengthKept = a.keyLength < MAX_KEY_LENGTH ? a.keyLength : MAX_KEY_LENGTH;
  std::cout << "created dataset '" << a.name << "' with " << defs.fields.size() << " field"
            << (defs.fields.size() == 1 ? "" : "s") << ", key length " << keyLengthKept;
  if (keyLengthKept != a.keyLength)
    std::cout << " (the longest a key can be; " << a.keyLength << " was asked)";
  std::cout << "\n";
  return EXIT_OK;
}

void AddCreate(CLI::App &app, Commands &commands) {
  // The options below keep references into this object and fill it during parsing, after this
  // function has returned; the callback's copy of the pointer keeps it alive that long.
  auto a = std::make_shared<CreateArgs>();
  CLI::App *sub = AddSub(
      app, "create", "Create an empty dataset.",
      "The definitions list the record's fields in order, one letter each: % Integer, & Long,\n"
      "! Single, # Double, @ Currency, $ String, $*n fixed String of n bytes. R n repeats the\n"
      "next field n times (A n likewise); X n before $ makes that string a secondary key of\n"
      "length n, X alone before $*n makes the fixed string one. Spaces and commas separate.\n"
      "Example: --defs '$,X20$,%,&,#,@'\n"
      "Limits: keys of at most 252 bytes, and the key length and the longest secondary key\n"
      "at most 253 together; at most 80 secondary keys; records of at most 65,500 bytes\n"
      "packed; at most 16,379 groups, so a dataset holds at most 16,379 x the group size\n"
      "(16 MB with 1024-byte groups, 512 MB with 32768-byte groups).");
  sub->add_option("NAME", a->name, "dataset name (files NAME.krd, NAME.krm, ...)")->required();
  sub->add_option("--defs", a->defs, "key definitions, 1 to 250 characters")->required();
  sub->add_option("--key-length", a->keyLength, "longest primary key, 1 to 255 (252 kept at most)")
      ->check(CLI::Range(1, 255))
      ->capture_default_str();
  // The two checks are joined by "or": 0 passes as the default, and otherwise the value must lie
  // between 1024 and 32768. RunCreate relies on these ranges and does not test them again.
  sub->add_option("--group-size", a->groupSize,
                  "bytes per group: 0 for the volume's default, or 1024 to 32768")
      ->check(CLI::IsMember({0}) | CLI::Range(1024, 32768))
      ->capture_default_str();
  sub->add_option("--groups", a->groups, "group slots to allocate at once, 1 to 65535")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  sub->add_flag("--no-first-key-file", a->noFirstKeyFile, "work without a first-key file");
  commands.push_back({sub, [a] { return RunCreate(*a); }});
}

// ---- info -----------------------------------------------------------------

struct InfoArgs {
  std::string name;
  bool json = false;
};

// RunInfo fills this completely before anything is printed, so the text and JSON forms show the
// same facts and a failed library read leaves no half-printed report. defsError and fillError are
// different: when one is not empty, that part alone is marked as unreadable and the rest is still
// shown.
struct InfoData {
  InfoRecord info;
  Definitions defs;
  std::string defsError;
  std::vector<NamedText> notes;
  size_t dictEntries = 0;
  DatasetFiles files;
  GroupFill fill;
  std::string fillError;
};

// Describes one field, or a run of count alike fields by its first; number is then the number of
// that first field. The members count, fixedLength, secondaryKey and keyLength appear only where
// they apply, so a reader must take a missing one as "does not apply".
nlohmann::ordered_json FieldJson(const FieldDef &field, uint32_t count) {
  nlohmann::ordered_json f{
      {"number", field.number}, {"code", TypeCode(field)}, {"type", TypeName(field)}};
  if (count > 1) f["count"] = count;
  if (field.fixed) f["fixedLength"] = field.fixedLength;
  if (field.keyed) {
    f["secondaryKey"] = true;
    f["keyLength"] = field.keyLength;
  }
  return f;
}

// Members come out in the order they are added here, because ordered_json keeps insertion order.
// Names and texts that come from the dataset or the command line go through BytesToJson, since
// they are byte strings.
nlohmann::ordered_json InfoJson(const std::string &name, const InfoData &d) {
  const KorDatasetInfo &r = d.info.raw;
  nlohmann::ordered_json j;
  j["name"] = BytesToJson(name);
  j["records"] = r.records;
  // The group counts are signed 16-bit fields holding unsigned values: an initial count of 40000
  // is stored as -25536, and the cast brings it back.
  j["groups"] = {{"live", static_cast<uint16_t>(r.groups)},
                 {"spare", static_cast<uint16_t>(r.spareGroups)},
                 {"initial", static_cast<uint16_t>(r.initialGroups)},
                 {"size", r.groupSize},
                 {"limit", MAX_LIVE_GROUPS}};
  j["keyLength"] = r.keyLength;
  j["createOptions"] = r.createOptions;
  // True needs both: the option bit must be clear and the file must be there. PrintInfo uses the
  // same rule, so the two forms agree.
  j["firstKeyFile"] = (r.createOptions & 1) == 0 && FileSizeOf(d.files.firstKey) >= 0;
  j["freeNoteBytes"] = r.freeNoteBytes;
  j["definitions"] = BytesToJson(d.info.definitions);
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  // fields has one entry for each run of alike fields, while the keys on the next line and
  // fieldCount are taken from the single fields. A run of three keyed fields gives one entry in
  // fields and three in secondaryKeys.
  for (const FieldGroup &g : d.defs.groups) fields.push_back(FieldJson(g.first, g.count));
  for (const FieldDef &f : d.defs.fields)
    if (f.keyed) keys.push_back({{"keyNumber", f.number}, {"keyLength", f.keyLength}});
  j["fields"] = fields;
  j["fieldCount"] = d.defs.fields.size();
  j["secondaryKeys"] = keys;
  if (!d.defsError.empty()) j["definitionsError"] = d.defsError;
  nlohmann::ordered_json notes = nlohmann::ordered_json::array();
  for (const NamedText &n : d.notes)
    notes.push_back({{"name", BytesToJson(n.first)}, {"text", BytesToJson(n.second)}});
  j["notes"] = notes;
  j["dictionaryEntries"] = d.dictEntries;
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  const std::pair<const char *, const std::string *> kinds[] = {{"data", &d.files.data},
                                                                {"map", &d.files.map},
                                                                {"firstKey", &d.files.firstKey},
                                                                {"lock", &d.files.lock}};
  for (const auto &k : kinds) {
    int64_t size = FileSizeOf(*k.second);
    nlohmann::ordered_json file{{"kind", k.first}, {"path", BytesToJson(*k.second)}};
    // An absent file is listed with a size of null, which keeps it apart from an empty file of
    // size 0.
    file["size"] = size < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(size);
    files.push_back(file);
  }
  j["files"] = files;
  nlohmann::ordered_json fill;
  nlohmann::ordered_json buckets = nlohmann::ordered_json::array();
  // Each bucket spans ten percent by whole numbers, 0 to 9, 10 to 19 and so on; the last runs from
  // 90 to 100, so that a full group has a place.
  for (int b = 0; b < GroupFill::BUCKETS; ++b)
    buckets.push_back({{"fromPercent", b * 10},
                       {"toPercent", b == 9 ? 100 : b * 10 + 9},
                       {"groups", d.fill.buckets[b]}});
  fill["buckets"] = buckets;
  fill["groupsRead"] = d.fill.groups;
  fill["damaged"] = d.fill.damaged;
  fill["missing"] = d.fill.missing;
  // Damaged groups have no usable byte count, so they are left out of the average. With 4 good
  // groups of 1024 bytes and 2048 bytes used, 2048 * 100 / 4 / 1024 gives 50 percent. With no good
  // group the average is given as 0, which avoids a division by zero.
  uint32_t good = d.fill.groups - d.fill.damaged;
  fill["averagePercent"] =
      good == 0 ? 0.0 : static_cast<double>(d.fill.usedBytes) * 100.0 / good / r.groupSize;
  if (!d.fillError.empty()) fill["error"] = d.fillError;
  j["groupFill"] = fill;
  j["korbaseVersion"] = KorVersion();  // of the library that read the dataset
  return j;
}

// The raw definitions are printed first, so they can be seen even when they could not be parsed;
// in that case the reason follows and the field list is left out.
void PrintFields(const InfoData &d) {
  std::cout << "Definitions: " << DisplayBytes(d.info.definitions) << "\n";
  if (!d.defsError.empty()) {
    std::cout << "  (cannot be read: " << d.defsError << ")\n";
    return;
  }
  for (const FieldGroup &g : d.defs.groups) {
    const FieldDef &f = g.first;
    // The label is built apart because setw pads only the next item written; as one string,
    // "fields 3-5" is padded as a whole. A run of 3 fields starting at 3 ends at 3 + 3 - 1 = 5.
    std::ostringstream label;
    if (g.count == 1)
      label << "field " << f.number;
    else
      label << "fields " << f.number << "-" << f.number + g.count - 1;
    std::cout << "  " << std::left << std::setw(16) << label.str() << TypeName(f) << " ("
              << TypeCode(f) << ")";
    if (g.count > 1) std::cout << ", " << g.count << " fields";
    if (f.keyed) {
      // A secondary key has the number of its field, so a run of keyed fields gives a run of key
      // numbers with the same bounds.
      if (g.count == 1)
        std::cout << ", secondary key " << f.number;
      else
        std::cout << ", each a secondary key (keys " << f.number << "-" << f.number + g.count - 1
                  << ")";
      std::cout << ", key length " << f.keyLength;
    }
    std::cout << "\n";
  }
}

// Draws one bar for each bucket, scaled so that the fullest bucket gets 40 marks. When the data
// file could not be read, the reason replaces the bars.
void PrintFill(const InfoData &d) {
  std::cout << "Group fill (" << d.fill.groups << " live group" << (d.fill.groups == 1 ? "" : "s")
            << " read from the data file):\n";
  if (!d.fillError.empty()) {
    std::cout << "  (cannot be read: " << d.fillError << ")\n";
    return;
  }
  // Starts at 1, not 0, because it is the divisor below and all buckets may be empty.
  uint32_t most = 1;
  for (uint32_t n : d.fill.buckets) most = n > most ? n : most;
  for (int b = 0; b < GroupFill::BUCKETS; ++b) {
    std::ostringstream range;
    range << b * 10 << "-" << (b == 9 ? 100 : b * 10 + 9) << "%";
    uint32_t n = d.fill.buckets[b];
    // With a fullest bucket of 8, a bucket of 2 gets 2 * 40 / 8 = 10 marks. Whole-number division
    // would give 1 group out of 100 no mark at all, so a bucket that is not empty but comes to 0
    // gets one mark; an empty one stays blank.
    std::cout << "  " << std::right << std::setw(8) << range.str() << " " << std::left
              << std::setw(40) << std::string(n * 40 / most + (n > 0 && n * 40 / most == 0), '#')
              << " " << n << "\n";
  }
  if (d.fill.damaged > 0)
    std::cout << "  " << d.fill.damaged << " group(s) with an impossible used-bytes count\n";
  if (d.fill.missing > 0)
    std::cout << "  " << d.fill.missing << " live group(s) beyond the end of the data file\n";
}

// Stream settings outlast the statement that makes them, so the percentage's fixed notation is
// undone with defaultfloat, and the later columns set left or right alignment for themselves.
void PrintInfo(const std::string &name, const InfoData &d) {
  const KorDatasetInfo &r = d.info.raw;
  bool firstKeyFile = (r.createOptions & 1) == 0 && FileSizeOf(d.files.firstKey) >= 0;
  std::cout << "Dataset " << DisplayBytes(name) << "\n"
            << "  records           " << r.records << "\n"
            << "  groups            " << static_cast<uint16_t>(r.groups) << " live, "
            << static_cast<uint16_t>(r.spareGroups) << " spare, " << r.groupSize << " bytes each ("
            << static_cast<uint16_t>(r.initialGroups) << " allocated at create)\n"
            << "  group limit       " << static_cast<uint16_t>(r.groups) << " of "
            << MAX_LIVE_GROUPS << " used (" << std::fixed << std::setprecision(1)
            << static_cast<uint16_t>(r.groups) * 100.0 / MAX_LIVE_GROUPS << "%)"
            << std::defaultfloat << "\n"
            << "  key length        " << r.keyLength << "\n"
            << "  create options    " << r.createOptions
            << (firstKeyFile ? " (with a first-key file)" : " (without a first-key file)") << "\n"
            << "  free note bytes   " << r.freeNoteBytes << "\n";
  PrintFields(d);
  std::cout << "Notes (" << d.notes.size() << "):\n";
  for (const NamedText &n : d.notes)
    std::cout << "  " << DisplayBytes(n.first) << " = \"" << DisplayBytes(n.second) << "\"\n";
  std::cout << "Dictionary entries: " << d.dictEntries << "\n";
  std::cout << "Files:\n";
  for (const std::string *path : {&d.files.data, &d.files.map, &d.files.firstKey, &d.files.lock}) {
    int64_t size = FileSizeOf(*path);
    std::cout << "  " << std::left << std::setw(48) << DisplayBytes(*path) << " "
              << (size < 0 ? std::string("(absent)") : std::to_string(size) + " bytes") << "\n";
  }
  PrintFill(d);
}

// The dataset stays open until the function returns, when the destructor closes it. A library call
// that fails ends the command; trouble with parsing the definitions or reading the group fill is
// only noted in the result.
int RunInfo(const InfoArgs &a) {
  const std::string command = "info";
  Dataset ds;
  if (!OpenDataset(command, a.name, false, ds)) return EXIT_FAILED;
  InfoData d;
  int16_t code = ReadInfo(ds.handle, d.info);
  if (code != KOR_OK)
    return Fail(command, "cannot read the dataset information", code, Action::Read);
  // The printing code takes an empty error text as success, so a failure that came without a text
  // is given one here. The group fill below is handled the same way.
  if (!ParseDefinitions(d.info.definitions, d.defs, d.defsError) && d.defsError.empty())
    d.defsError = "unreadable";
  code = ReadAllNotes(ds.handle, d.notes);
  if (code != KOR_OK) return Fail(command, "cannot read the notes", code, Action::Notes);
  // Only the number of entries is reported, so the list itself is dropped when the function ends.
  std::vector<NamedText> entries;
  code = ReadAllDict(ds.handle, true, entries);
  if (code != KOR_OK) return Fail(command, "cannot walk the dictionary", code, Action::Dictionary);
  d.dictEntries = entries.size();
  d.files = DeriveFiles(a.name);
  // This takes the path of the data file, not the open handle, with the group size and live group
  // count from the information record. The record must therefore have been read first.
  if (!ReadGroupFill(d.files.data, static_cast<uint32_t>(d.info.raw.groupSize),
                     static_cast<uint16_t>(d.info.raw.groups), d.fill, d.fillError) &&
      d.fillError.empty())
    d.fillError = "unreadable";
  // The replace handler matters: by default dump throws on bytes that are not valid UTF-8, while
  // here such bytes become replacement characters and the command still prints.
  if (a.json)
    std::cout << InfoJson(a.name, d).dump(2, ' ', false,
                                          nlohmann::ordered_json::error_handler_t::replace)
              << "\n";
  else
    PrintInfo(a.name, d);
  return EXIT_OK;
}

void AddInfo(CLI::App &app, Commands &commands) {
  auto a = std::make_shared<InfoArgs>();
  CLI::App *sub = AddSub(
      app, "info", "Show geometry, counts, fields, notes, dictionary size, files and group fill.",
      "Shows a dataset's geometry and counts, its definitions field by field, its notes, the\n"
      "number of dictionary entries, its files with their sizes and how full its groups are.");
  sub->add_option("NAME", a->name, "dataset name")->required();
  sub->add_flag("--json", a->json, "print one JSON object instead of text");
  commands.push_back({sub, [a] { return RunInfo(*a); }});
}

// ---- kill -----------------------------------------------------------------

struct KillArgs {
  std::string name;
  bool force = false;
};

// Runs three tests before deleting: the length of the name, the presence of files, and whether
// they are a dataset. The deletion itself is left to KorKill, whose refusal is reported with the
// advice for this action.
int RunKill(const KillArgs &a) {
  const std::string command = "kill";
  const std::string &name = a.name;
  if (name.empty() || name.size() > 255)
    return Complain(command, "a dataset name is 1 to 255 bytes long", EXIT_USAGE);
  DatasetFiles files = DeriveFiles(name);
  // One of the two files is enough to go on, so the remains of a damaged dataset can still be
  // removed. A first-key or lock file alone does not count as a dataset.
  if (FileSizeOf(files.data) < 0 && FileSizeOf(files.map) < 0)
    return Complain(command,
                    "there is no dataset named '" + name + "' (no file " + files.data + ")",
                    EXIT_FAILED);
  // The files carry the dataset's names, but only a map file that begins
  // with a dataset header makes them a dataset.
  std::string why = NotADataset(files);
  // An empty text from NotADataset means the files pass as a dataset. --force skips only this
  // refusal; the missing-file test above and any refusal by KorKill still apply.
  if (!why.empty() && !a.force)
    return Complain(command,
                    "'" + name + "' is not a dataset: " + why +
                        "; nothing was deleted (--force deletes the files all the same)",
                    EXIT_FAILED);
  OwnedStr arg(name);
  // KorKill gets the name, not the paths worked out above; those serve only the checks and
  // messages.
  int16_t code = KorKill(&arg.s);
  if (code != KOR_OK) return Fail(command, "cannot remove '" + name + "'", code, Action::Kill);
  std::cout << "removed dataset '" << name << "'\n";
  return EXIT_OK;
}

void AddKill(CLI::App &app, Commands &commands) {
  auto a = std::make_shared<KillArgs>();
  CLI::App *sub = AddSub(app, "kill", "Delete a dataset's files.",
                         "Refused while any program has the dataset open, and for files that\n"
                         "are not a dataset (a map file without a dataset header) unless --force.");
  sub->add_option("NAME", a->name, "dataset name")->required();
  sub->add_flag("--force", a->force, "delete files with the dataset's names that are no dataset");
  commands.push_back({sub, [a] { return RunKill(*a); }});
}

}  // namespace

// The entry point for the three commands of this file. It only registers them; a command's work
// starts when its callback is called, after the command line has been parsed.
void AddDatasetCommands(CLI::App &app, Commands &commands) {
  AddCreate(app, commands);
  AddInfo(app, commands);
  AddKill(app, commands);
}

}  // namespace korcli
