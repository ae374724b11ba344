// dump and load.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>

#include "byte_text.h"
#include "cli_common.h"
#include "commands.h"
#include "csv_format.h"
#include "dataset_files.h"
#include "dump_format.h"
#include "notes_dict.h"
#include "progress.h"
#include "record_codec.h"
#include "salvage.h"

namespace korcli {
namespace {

// Spaces trimmed at both ends and runs of spaces squeezed, as the library
// treats every key value it is given.
std::string NormalizedKey(const std::string &text) {
  // A space is taken only after a non-space character, so leading spaces never enter and at most
  // one trailing space is left to pop: "  a  b " becomes "a b". Input of nothing but spaces gives
  // an empty string.
  std::string out;
  for (char c : text) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Builds the list shown when --key names no key of the dataset. Key 0 comes first because it is
// not among the keyed fields; keyed fields 3 and 5 give "0 (the primary key), 3, 5".
std::string KeyList(const Definitions &defs) {
  std::string list = "0 (the primary key)";
  for (const FieldDef &f : defs.fields)
    if (f.keyed) list += ", " + std::to_string(f.number);
  return list;
}

// ---- dump -----------------------------------------------------------------

struct DumpArgs {
  // An empty from or to leaves that end of the walk open, and an empty output means standard
  // output. The format default has to stay one of the values that AddDump's check accepts.
  std::string name, from, to, format = "jsonl", output;
  int key = 0;
  bool recordsOnly = false, salvage = false;
};

// Shared by the walk and the record writer. The references point at locals of RunDump, so a
// DumpState must not outlive that call. Entries whose record is not stored are counted in
// dangling, apart from records, because one of them is enough to fail an otherwise complete dump.
struct DumpState {
  const DumpArgs &args;
  const Definitions &defs;
  std::ostream &out;
  bool csv;
  uint64_t records = 0, dangling = 0;
};

// Writes one record as one output line in the chosen format. The packed bytes are decoded through
// the dataset's definitions, and an empty packed string stands for a record of 0 bytes.
void EmitRecord(DumpState &s, const std::string &key, const std::string &packed) {
  if (!s.csv) {
    s.out << LineText(RecordLine(s.defs, key, packed)) << "\n";
    return;
  }
  s.out << CsvRow(s.defs, key, packed) << "\n";
}

// Marks the start of a walk that has no record in hand yet.
constexpr int16_t NOTHING_READ = -1;

// Walks the chosen key from --from (or its first entry) while the value
// found is at most --to, emitting each entry's record.
int DumpRecords(DumpState &s, KorHandle handle, Progress &progress) {
  // The walk has two phases: position at the start, by a find or by KorBOF, then loop over "handle
  // the last result, take one step". The code variable carries the result from one phase to the
  // next and from one pass to the next.
  const std::string command = "dump";
  int16_t keyNumber = static_cast<int16_t>(s.args.key);
  bool bounded = !s.args.to.empty();
  std::string to = NormalizedKey(s.args.to);
  OwnedStr value, found, primary, record;
  int16_t code;
  // With --from, an exact match is already the first record to emit, and a miss leaves the walk to
  // continue with the next entry above it.
  if (!s.args.from.empty()) {
    value.reset(s.args.from);
    int16_t options = static_cast<int16_t>(GET_FIND | RETURN_PACKED);
    code = KorGet(&handle, &keyNumber, &options, &value.s, &found.s, &primary.s, &record.s);
    // Reported as a usage error because the value came from the command line; other failures of
    // this call go into the loop, which ends on them and reports them below.
    if (code == KOR_INVALID_KEY)
      return Complain(command,
                      "--from '" + BriefBytes(s.args.from) + "' is not a usable value of key " +
                          std::to_string(keyNumber) +
                          " (empty after trimming spaces, or longer than its key length)",
                      EXIT_USAGE);
    // The find does not look at --to, so an exact match must be compared here. With --from m and
    // --to c the range is empty, and the dump ends successfully without a record.
    if (code == KOR_OK || code == 765) {
      if (bounded && CompareKeys(NormalizedKey(s.args.from), to) > 0) return EXIT_OK;
    }
  } else {
    code = KorBOF(&handle, &keyNumber);
    if (code != KOR_OK)
      return Fail(command, "cannot start the walk of key " + std::to_string(keyNumber), code,
                  Action::Read);
    // Gives a walk from the first entry the same state as a --from value that was not found, so
    // both continue through the next line.
    code = KOR_NOT_FOUND;
  }
  // Here "not found" means only that no record is in hand. Inside the loop the same code means the
  // end of the walk, so without this change a missing --from value would end the dump before its
  // first step.
  if (code == KOR_NOT_FOUND) code = NOTHING_READ;
  // From here on the value argument is the upper limit that MATCH_LESS_EQUAL compares with, no
  // longer the starting value. Without --to it is empty and the flag is left off.
  value.reset(to);
  int16_t step = static_cast<int16_t>(GET_NEXT | RETURN_PACKED | (bounded ? MATCH_LESS_EQUAL : 0));
  // Each pass deals with the result of the previous call before it steps on, so a record found by
  // --from is written before the first GET_NEXT.
  for (;;) {
    if (code == KOR_OK || code == 765) {
      // 765: a record of 0 bytes; the record argument kept what it held.
      EmitRecord(s, primary.bytes(), code == 765 ? std::string() : record.bytes());
      ++s.records;
      ProgressAdvance(progress);
    } else if (code == 345) {
      // The walk goes on past a missing record so that the rest is still dumped; the count turns
      // the final status into a failure.
      ++s.dangling;
      std::cerr << "korbase dump: warning: key " << keyNumber << " names the record '"
                << BriefBytes(primary.bytes()) << "', which is not stored; skipped\n";
    } else if (code != NOTHING_READ) {
      // Reached by the normal end, KOR_NOT_FOUND, and by real errors alike; the lines after the
      // loop tell them apart.
      break;
    }
    // Checked after the record in hand was emitted, so an interrupted dump does not stop in the
    // middle of a record's line.
    if (Interrupted()) {
      ProgressFinish(progress);
      return Complain(command, "interrupted; the dump is incomplete", EXIT_FAILED);
    }
    code = KorGet(&handle, &keyNumber, &step, &value.s, &found.s, &primary.s, &record.s);
    // Other programs changing the dataset all the while: the step is taken
    // again from the same place, a bounded number of times.
    for (int busy = 0; code == KOR_BUSY && busy < 1000 && !Interrupted(); ++busy) {
      // A dataset that is still busy after 1000 repeats leaves KOR_BUSY in code, which ends the
      // loop on the next pass and is reported as a failed walk.
      code = KorGet(&handle, &keyNumber, &step, &value.s, &found.s, &primary.s, &record.s);
    }
  }
  // Running out of entries is the one good end, yet the status is still a failure when some entry
  // named a record that is not stored.
  if (code == KOR_NOT_FOUND) return s.dangling == 0 ? EXIT_OK : EXIT_FAILED;
  ProgressFinish(progress);
  return Fail(command,
              "the walk of key " + std::to_string(keyNumber) + " stopped after " +
                  std::to_string(s.records) + " records",
              code, Action::Read);
}

// Checks everything that can be checked before the output is touched, then writes the dataset
// line, notes, dictionary and records in that order, and reports a summary.
int RunDump(const DumpArgs &a) {
  const std::string command = "dump";
  // Salvage branches off before the dataset is opened or its definitions are read, so a failure of
  // either does not stand in its way. It takes just the name and the output.
  if (a.salvage) return RunSalvage(a.name, a.output);
  if (a.from.size() > 255 || a.to.size() > 255)
    return Complain(command, "--from and --to are at most 255 bytes", EXIT_USAGE);
  Dataset ds;
  if (!OpenDataset(command, a.name, false, ds)) return EXIT_FAILED;
  InfoRecord info;
  int16_t code = ReadInfo(ds.handle, info);
  if (code != KOR_OK)
    return Fail(command, "cannot read the dataset information", code, Action::Read);
  Definitions defs;
  std::string error;
  if (!ParseDefinitions(info.definitions, defs, error))
    return Complain(command,
                    "the dataset's definitions '" + DisplayBytes(info.definitions) +
                        "' cannot be read: " + error,
                    EXIT_FAILED);
  // Key 0 is the primary key and needs no lookup in the definitions. The check has to come before
  // the output file is opened, since opening truncates it and a mistyped --key would otherwise
  // empty an existing dump.
  if (a.key != 0 && SecondaryKey(defs, a.key) == nullptr)
    return Complain(command,
                    "key " + std::to_string(a.key) + " is not a key of '" + a.name +
                        "'; its keys are " + KeyList(defs),
                    EXIT_USAGE);
  std::ofstream file;
  if (!a.output.empty()) {
    file.open(a.output, std::ios::binary | std::ios::trunc);
    if (!file)
      return Complain(command, "cannot write " + a.output + ": " + std::strerror(errno),
                      EXIT_FAILED);
  }
  // When no output name is given, file stays unopened and is not used; the rest of the function
  // writes through this one reference.
  std::ostream &out = a.output.empty() ? std::cout : file;
  bool csv = a.format == "csv";
  HandleInterrupts();
  // Used for the closing summary only; both stay 0 with --records-only.
  size_t notes = 0, entries = 0;
  if (csv) {
    out << CsvHeader(defs) << "\n";
  } else {
    // The dataset line must come first: load recognises it only as the first line that is not
    // blank, and takes from it the definitions to compare or to create a dataset with. It is
    // written even with --records-only.
    out << LineText(DatasetLine(info)) << "\n";
    if (!a.recordsOnly) {
      std::vector<NamedText> list;
      code = ReadAllNotes(ds.handle, list);
      if (code != KOR_OK) return Fail(command, "cannot read the notes", code, Action::Notes);
      for (const NamedText &n : list) out << LineText(NamedLine("note", n.first, n.second)) << "\n";
      notes = list.size();
      code = ReadAllDict(ds.handle, false, list);
      if (code != KOR_OK)
        return Fail(command, "cannot read the dictionary", code, Action::Dictionary);
      for (const NamedText &n : list) out << LineText(NamedLine("dict", n.first, n.second)) << "\n";
      entries = list.size();
    }
  }
  Progress progress;
  // The walk of a secondary key or of a range meets fewer records than the
  // dataset holds: the bar then counts without a total.
  bool whole = a.key == 0 && a.from.empty() && a.to.empty();
  // A total of 0 stands for "unknown", which is also what a negative record count is turned into
  // before the unsigned cast.
  ProgressStart(progress, "dumping",
                whole ? static_cast<uint64_t>(info.raw.records < 0 ? 0 : info.raw.records) : 0,
                "records");
  DumpState state{a, defs, out, csv, 0, 0};
  int status = DumpRecords(state, ds.handle, progress);
  ProgressFinish(progress);
  // Flushing before the test brings out write errors that were still waiting in the stream's
  // buffer. A failed write is reported in place of the walk's own status, which could be EXIT_OK.
  out.flush();
  if (!out) return Complain(command, "writing the dump failed (is the disk full?)", EXIT_FAILED);
  // The summary goes to standard error, so it cannot mix with a dump on standard output, and is
  // printed only when standard error is a terminal.
  if (status == EXIT_OK && isatty(2))
    std::cerr << "dumped " << state.records << " records"
              << (csv ? ""
                      : ", " + std::to_string(notes) + " notes, " + std::to_string(entries) +
                            " dictionary entries")
              << "\n";
  return status;
}

void AddDump(CLI::App &app, Commands &commands) {
  // The options write into this object when the command line is parsed, after this function has
  // returned. The lambda stored in commands holds a copy of the shared pointer and so keeps it
  // alive until the command runs.
  auto a = std::make_shared<DumpArgs>();
  CLI::App *sub = AddSub(
      app, "dump", "Write the records in key order with their fields decoded.",
      "Writes a dataset's records in key order with their fields decoded. In jsonl (one JSON\n"
      "object a line) the dump also holds the dataset's notes and dictionary, so that\n"
      "'korbase load' makes a copy of it. Strings that are not valid UTF-8 are written as\n"
      "{\"escaped\": text} with \\\\ for a backslash and \\xHH for each other byte; Currency\n"
      "as an exact decimal string; records whose bytes do not follow the definitions as\n"
      "\"raw\" hexadecimal. csv holds the records only, one row a record (see the README for\n"
      "its escapes); 'korbase load' reads both back. A walk of a secondary key leaves out\n"
      "the records whose value for it is empty; an entry naming a record that is not stored\n"
      "is reported and makes the exit status 1.");
  sub->add_option("NAME", a->name, "dataset name")->required();
  sub->add_option("--key", a->key,
                  "key to walk: 0 the primary key, or a secondary key's field number")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  sub->add_option("--from", a->from, "start at this key value (or the first one above it)");
  sub->add_option("--to", a->to, "stop after this key value");
  sub->add_option("--format", a->format, "jsonl or csv")
      ->check(CLI::IsMember({"jsonl", "csv"}))
      ->capture_default_str();
  sub->add_option("-o,--output", a->output, "write to this file instead of standard output");
  sub->add_flag("--records-only", a->recordsOnly, "leave out the notes and the dictionary (jsonl)");
  // The excluded options are the ones RunDump would drop on this path, so combining them is
  // refused rather than ignored.
  sub->add_flag("--salvage", a->salvage,
                "read every slot of the data file directly and dump every record that is whole, "
                "for a damaged dataset; what was left out goes to standard error (exit status 1)")
      ->excludes("--key", "--from", "--to", "--format", "--records-only");
  commands.push_back({sub, [a] { return RunDump(*a); }});
}

// ---- load -----------------------------------------------------------------

struct LoadArgs {
  // An empty format means that RunLoad chooses by the file name, so unlike DumpArgs there is no
  // default here.
  std::string name, file, format;
  bool addOnly = false, replaceOnly = false, stopOnError = false, dryRun = false, create = false,
       exclusive = false;
};

// Running totals of one load. The counters count accepted lines, while the sets hold distinct keys
// and names; the difference between the two is the number of repeats given in the summary. The
// handle is borrowed from RunLoad's Dataset.
struct LoadState {
  const LoadArgs &args;
  KorHandle handle = 0;
  Definitions defs;
  uint64_t records = 0, notes = 0, entries = 0, refused = 0, lines = 0;
  // The keys and names stored, letter case folded as the library compares
  // them: a line repeating one replaces what an earlier line stored.
  std::set<std::string> keys, noteNames, entryNames;
};

// Folds only the ASCII letters A to Z, by adding 32 ('A' 65 becomes 'a' 97); other bytes,
// including those of UTF-8 sequences, stay as they are.
std::string Folded(const std::string &key) {
  std::string out = key;
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Notes ignore runs of spaces in their names too.
std::string FoldedNoteName(const std::string &name) {
  std::string squeezed;
  for (char c : name) {
    if (c == ' ' && (squeezed.empty() || squeezed.back() == ' ')) continue;
    squeezed += c;
  }
  while (!squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
  return Folded(squeezed);
}

// "" when the line was stored (or, in a dry run, would be); else why not.
std::string LoadNamed(LoadState &s, const nlohmann::ordered_json &line, bool note) {
  std::string name, text, why;
  // The reason stays empty when the member is absent, because the || then skips JsonToBytes; that
  // is how "missing" is told from a value that cannot be converted.
  if (!line.contains("name") || !JsonToBytes(line["name"], name, why))
    return "its \"name\": " + (why.empty() ? std::string("missing") : why);
  if (!line.contains("text") || !JsonToBytes(line["text"], text, why))
    return "its \"text\": " + (why.empty() ? std::string("missing") : why);
  const char *what = note ? "note name" : "dictionary name";
  if (!UsableName(name, what, why)) return why;
  // Sizes are those of the decoded bytes, not of the JSON text. An empty text is refused for a
  // note but accepted for a dictionary entry.
  if (note && (text.empty() || text.size() > 255)) return "a note's text is 1 to 255 bytes";
  if (!note && text.size() > MAX_PACKED)
    return "a dictionary text is at most " + std::to_string(MAX_PACKED) + " bytes";
  // The calls that write notes and dictionary entries take no add or replace mode, unlike KorPut,
  // so the rule is applied by looking the name up first. This runs in a dry run too.
  if (s.args.addOnly || s.args.replaceOnly) {
    std::string old;
    int16_t code = note ? ReadOneNote(s.handle, name, old) : ReadOneDict(s.handle, name, old);
    if (code != KOR_OK && code != KOR_NOT_FOUND)
      return "cannot look it up: " + CodeLabel(code) + ": " +
             Explain(code, note ? Action::Notes : Action::Dictionary);
    if (s.args.addOnly && code == KOR_OK)
      return std::string(note ? "a note" : "a dictionary entry") +
             " of that name exists (--add-only)";
    if (s.args.replaceOnly && code == KOR_NOT_FOUND)
      return std::string(note ? "no note" : "no dictionary entry") +
             " of that name exists (--replace-only)";
  }
  if (!s.args.dryRun) {
    OwnedStr n(name), t(text);
    int16_t code = note ? KorWriteNote(&s.handle, &n.s, &t.s) : KorWriteDict(&s.handle, &n.s, &t.s);
    if (code != KOR_OK)
      return CodeLabel(code) + ": " + Explain(code, note ? Action::Notes : Action::Dictionary);
  }
  // Reached only when the line was accepted. A dry run counts here as well, which is what its
  // "would store" summary is made from.
  ++(note ? s.notes : s.entries);
  (note ? s.noteNames : s.entryNames).insert(note ? FoldedNoteName(name) : Folded(name));
  return "";
}

// Stores one record (or, in a dry run, checks that it could be).
std::string StoreRecord(LoadState &s, const std::string &key, const std::string &packed) {
  // The command line lets at most one of the two flags through; with neither, PUT_STORE accepts
  // both new and existing keys.
  int16_t mode = s.args.addOnly ? PUT_ADD_ONLY : s.args.replaceOnly ? PUT_REPLACE_ONLY : PUT_STORE;
  if (s.args.dryRun) {
    // A plain store needs no lookup, as it does not matter whether the key exists. For the other
    // modes a find on key 0 stands in for the answer KorPut would give; it asks for keys only and
    // passes no record argument.
    if (mode != PUT_STORE) {
      OwnedStr value(key), found, primary;
      int16_t keyNumber = 0, options = static_cast<int16_t>(GET_FIND | RETURN_KEYS);
      int16_t code =
          KorGet(&s.handle, &keyNumber, &options, &value.s, &found.s, &primary.s, nullptr);
      if (code != KOR_OK && code != KOR_NOT_FOUND)
        return CodeLabel(code) + ": " + Explain(code, Action::Read);
      if (mode == PUT_ADD_ONLY && code == KOR_OK)
        return "a record with that key exists (--add-only)";
      if (mode == PUT_REPLACE_ONLY && code == KOR_NOT_FOUND)
        return "no record with that key exists (--replace-only)";
    }
  } else {
    OwnedStr k(key), record(packed);
    int16_t options = static_cast<int16_t>(mode | PUT_PACKED);
    int16_t code = KorPut(&s.handle, &k.s, &record.s, &options);
    // The same code covers both modes, so the mode decides the wording: a key that exists under
    // --add-only, a key that does not under --replace-only.
    if (code == KOR_UPDATE_VIOLATION)
      return mode == PUT_ADD_ONLY ? "a record with that key exists (--add-only)"
                                  : "no record with that key exists (--replace-only)";
    if (code != KOR_OK) return WriteFailureText(s.handle, code);
  }
  ++s.records;
  // Normalized and folded, so that "Ab  c" and "ab c" count as one stored record in the summary.
  s.keys.insert(Folded(NormalizedKey(key)));
  return "";
}

// Turns the JSON line into key and packed bytes first, so a line that does not fit the definitions
// is refused before anything is written.
std::string LoadRecord(LoadState &s, const nlohmann::ordered_json &line) {
  std::string key, packed, why;
  if (!RecordBytes(s.defs, line, key, packed, why)) return why;
  return StoreRecord(s, key, packed);
}

// The CSV counterpart of LoadRecord: split into cells, convert by the definitions, then store. The
// || stops at the first step that fails, and that step's reason is returned.
std::string LoadCsvRow(LoadState &s, const std::string &text) {
  std::vector<CsvCell> cells;
  std::string key, packed, why;
  if (!SplitCsvLine(text, cells, why) || !CsvRecord(s.defs, cells, key, packed, why)) return why;
  return StoreRecord(s, key, packed);
}

std::string LoadLine(LoadState &s, const nlohmann::ordered_json &line) {
  // contains() is false for a value that is not a JSON object, so a line holding an array or a
  // number is refused here too.
  if (!line.contains("type") || !line["type"].is_string())
    return "no \"type\" (record, note, dict or dataset)";
  const std::string &type = line["type"].get_ref<const std::string &>();
  if (type == "record") return LoadRecord(s, line);
  if (type == "note") return LoadNamed(s, line, true);
  if (type == "dict") return LoadNamed(s, line, false);
  // RunLoad takes a leading dataset line out as the header before the loop starts, so one that
  // arrives here stands further down.
  if (type == "dataset") return "a dataset line may only come first";
  return "unknown \"type\" '" + type + "' (record, note, dict or dataset)";
}

// Reads lines, keeping count; strips the carriage return of a CRLF file.
bool NextLine(std::istream &in, std::string &line, uint64_t &number, uint64_t &bytes) {
  while (std::getline(in, line)) {
    // Blank lines are skipped but still counted, so that the number in a refusal is the line's
    // place in the file.
    ++number;
    // The 1 is the newline that getline removed, and the carriage return is still included:
    // "ab\r\n" counts 3 + 1 = 4 bytes. This keeps the progress in step with the file's size.
    bytes += line.size() + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") != std::string::npos) return true;
  }
  return false;
}

// Guards against storing records under another layout. It prints its own message, so the caller
// just returns a failure.
bool HeaderMatches(const std::string &command, const nlohmann::ordered_json &header,
                   const Definitions &target) {
  std::string text, why;
  Definitions source;
  if (!header.contains("definitions") || !JsonToBytes(header["definitions"], text, why) ||
      !ParseDefinitions(text, source, why)) {
    Complain(command, "line 1: the dataset line has no readable \"definitions\"", EXIT_FAILED);
    return false;
  }
  // Compares the parsed definitions, not their text, so the decision rests on what SameLayout
  // considers equal.
  if (SameLayout(source, target)) return true;
  Complain(command,
           "the dump was made from a dataset with the definitions '" + DisplayBytes(text) +
               "', which differ from this dataset's '" + DisplayBytes(target.text) +
               "'; nothing was loaded. Load it into a dataset made with: korbase create " +
               "NEW_NAME" + " --defs " + ShellQuoted(DisplayBytes(text)) +
               " (or with load --create)",
           EXIT_FAILED);
  return false;
}

bool CreateFromHeader(const std::string &command, const std::string &name,
                      const nlohmann::ordered_json &header) {
  std::string defs, why;
  // The header is null when the first line was no dataset line; there is then nothing to create
  // the dataset from.
  if (header.is_null() || !header.contains("definitions") ||
      !JsonToBytes(header["definitions"], defs, why)) {
    Complain(command, "--create needs a dump whose first line describes the dataset", EXIT_FAILED);
    return false;
  }
  // Gives the fallback when a member is missing or is not an integer, so a header with nothing but
  // definitions is enough to create a dataset.
  auto number = [&](const char *key, int fallback) {
    return header.contains(key) && header[key].is_number_integer() ? header[key].get<int>()
                                                                   : fallback;
  };
  OwnedStr n(name), d(defs);
  int16_t keyLength = static_cast<int16_t>(number("keyLength", 32));
  // Going through uint16_t keeps the 16 bits of values above 32767: 40000 is passed as -25536,
  // which is the same bit pattern.
  int16_t groupSize = static_cast<int16_t>(static_cast<uint16_t>(number("groupSize", 0)));
  int16_t groups = static_cast<int16_t>(static_cast<uint16_t>(number("initialGroups", 1)));
  int16_t options = static_cast<int16_t>(number("createOptions", 0));
  int16_t code = KorCreate(&n.s, &keyLength, &groupSize, &groups, &options, &d.s);
  if (code != KOR_OK) {
    Fail(command, "cannot create '" + name + "'", code, Action::Create);
    return false;
  }
  return true;
}

int RunLoad(const LoadArgs &a) {
  const std::string command = "load";
  std::ifstream file;
  if (a.file != "-") {
    file.open(a.file, std::ios::binary);
    if (!file)
      return Complain(command, "cannot read " + a.file + ": " + std::strerror(errno), EXIT_FAILED);
  }
  std::istream &in = a.file == "-" ? std::cin : file;
  int64_t size = a.file == "-" ? -1 : FileSizeOf(a.file);
  uint64_t number = 0, bytes = 0;
  std::string text;
  nlohmann::ordered_json first, header;
  // The first line is read before the dataset is opened because --create may need it to make the
  // dataset.
  bool haveFirst = NextLine(in, text, number, bytes);
  uint64_t firstNumber = number;
  std::string why;
  const std::string suffix = ".csv";
  // An explicit --format wins. Otherwise the name must end in ".csv", in lower case and with
  // something before it; standard input, named "-", is therefore read as jsonl unless --format
  // says otherwise.
  bool csv = a.format == "csv" ||
             (a.format.empty() && a.file.size() > suffix.size() &&
              a.file.compare(a.file.size() - suffix.size(), suffix.size(), suffix) == 0);
  // A parse error is not reported here: header stays null, and the loop parses the same line again
  // and refuses it with its number.
  if (!csv && haveFirst && ParseLine(text, first, why) && first.contains("type") &&
      first["type"] == "dataset")
    header = first;
  DatasetFiles files = DeriveFiles(a.name);
  if (a.create && csv)
    return Complain(command, "--create needs a jsonl dump, whose first line describes the dataset",
                    EXIT_USAGE);
  // An existing data file is left alone and loaded into. A dry run creates nothing, so the dataset
  // has to exist already for the opening below to succeed.
  if (a.create && FileSizeOf(files.data) < 0 && !a.dryRun &&
      !CreateFromHeader(command, a.name, header))
    return EXIT_FAILED;
  LoadState s{a, 0, {}, 0, 0, 0, 0, 0, {}, {}, {}};
  Dataset ds;
  // A dry run ignores --exclusive and asks for no write access.
  bool opened = a.exclusive && !a.dryRun ? OpenDatasetInMode(command, a.name, MODE_EXCLUSIVE, ds)
                                         : OpenDataset(command, a.name, !a.dryRun, ds);
  if (!opened) return EXIT_FAILED;
  s.handle = ds.handle;
  InfoRecord info;
  int16_t code = ReadInfo(ds.handle, info);
  if (code != KOR_OK)
    return Fail(command, "cannot read the dataset information", code, Action::Read);
  if (!ParseDefinitions(info.definitions, s.defs, why))
    return Complain(command, "the dataset's definitions cannot be read: " + why, EXIT_FAILED);
  if (!header.is_null() && !HeaderMatches(command, header, s.defs)) return EXIT_FAILED;
  // The CSV header does the work of the dataset line: it must equal the one built from this
  // dataset's definitions byte for byte, once the carriage return is stripped. An empty file fails
  // here as well.
  if (csv && (!haveFirst || text != CsvHeader(s.defs)))
    return Complain(command,
                    "line 1: a CSV file of this dataset begins with the header '" +
                        CsvHeader(s.defs) +
                        "' (as 'korbase dump --format csv' writes it); this "
                        "one begins with '" +
                        BriefBytes(haveFirst ? text : "") + "'; nothing was loaded",
                    EXIT_FAILED);
  HandleInterrupts();
  Progress progress;
  ProgressStart(progress, a.dryRun ? "checking" : "loading",
                size > 0 ? static_cast<uint64_t>(size) : 0, "bytes");
  bool stopped = false;
  // The first line has already been read. A dataset line or a CSV header is used up by now, but
  // any other first line is data and must go through the loop once.
  bool pending = !csv && haveFirst && header.is_null();
  for (;;) {
    uint64_t at;
    nlohmann::ordered_json line;
    std::string problem;
    if (pending) {
      pending = false;
      at = firstNumber;
      if (!ParseLine(text, line, problem)) line = nullptr;
    } else {
      if (!NextLine(in, text, number, bytes)) break;
      at = number;
      if (csv)
        problem = LoadCsvRow(s, text);
      else if (!ParseLine(text, line, problem))
        line = nullptr;
    }
    ++s.lines;
    // LoadLine sees only lines that parsed; a CSV row has already been stored by LoadCsvRow above.
    if (problem.empty() && !csv) problem = LoadLine(s, line);
    ProgressSet(progress, bytes);
    if (!problem.empty()) {
      ++s.refused;
      ProgressFinish(progress);
      std::cerr << "korbase load: line " << at << ": refused: " << problem << "\n";
      if (a.stopOnError) {
        stopped = true;
        break;
      }
    }
    // Checked between lines, so the line in hand is stored or refused as a whole before the load
    // stops.
    if (Interrupted()) {
      stopped = true;
      break;
    }
  }
  ProgressFinish(progress);
  // Tells a read error from the normal end of the file, as NextLine returns false for both.
  if (in.bad()) return Complain(command, "reading " + a.file + " failed", EXIT_FAILED);
  // A dry run has written nothing, so there is no outcome of writing to wait for; otherwise a
  // failed close makes the exit status 1 even when no line was refused.
  int closed = a.dryRun ? EXIT_OK : CloseAfterWriting(command, ds, EXIT_OK);
  // Reports distinct keys, not lines: 3 lines of which two share a key give "2 records (from 3
  // lines: 1 repeats an earlier line's key)".
  auto counted = [](size_t stored, uint64_t lines, const char *one, const char *many) {
    std::string text = std::to_string(stored) + " " + (stored == 1 ? one : many);
    if (lines > stored)
      text += " (from " + std::to_string(lines) + " lines: " + std::to_string(lines - stored) +
              (lines - stored == 1 ? " repeats" : " repeat") + " an earlier line's key)";
    return text;
  };
  std::cerr << (a.dryRun ? "checked: would store " : "loaded ")
            << counted(s.keys.size(), s.records, "record", "records") << ", "
            << counted(s.noteNames.size(), s.notes, "note", "notes") << ", "
            << counted(s.entryNames.size(), s.entries, "dictionary entry", "dictionary entries");
  if (s.refused > 0)
    std::cerr << "; " << s.refused << " line" << (s.refused == 1 ? "" : "s") << " refused";
  if (stopped)
    std::cerr << (Interrupted() ? "; interrupted" : "; stopped at the first refused line");
  std::cerr << "\n";
  return s.refused == 0 && !stopped && closed == EXIT_OK ? EXIT_OK : EXIT_FAILED;
}

void AddLoad(CLI::App &app, Commands &commands) {
  auto a = std::make_shared<LoadArgs>();
  CLI::App *sub = AddSub(
      app, "load", "Store a dump's records, notes and dictionary entries.",
      "Stores the records, notes and dictionary entries of a dump (jsonl, as 'korbase dump'\n"
      "writes it), or the records of a CSV file (as 'korbase dump --format csv' writes it),\n"
      "into a dataset with the same definitions. Each line is stored whole or not at all; a\n"
      "refused line is reported with its number and the reason. Exit status 1 when any line\n"
      "was refused.");
  sub->add_option("NAME", a->name, "dataset name")->required();
  sub->add_option("FILE", a->file, "the dump to read; - for standard input")->required();
  auto add = sub->add_flag("--add-only", a->addOnly, "store only what is not stored yet");
  auto replace =
      sub->add_flag("--replace-only", a->replaceOnly, "store only what is stored already");
  // Without this, StoreRecord would let --add-only win silently when both flags are given.
  add->excludes(replace);
  // No default is set, so that RunLoad can tell "not given" from an explicit jsonl and look at the
  // file name.
  sub->add_option("--format", a->format, "jsonl or csv (by default csv for a FILE named *.csv)")
      ->check(CLI::IsMember({"jsonl", "csv"}));
  sub->add_flag("--stop-on-error", a->stopOnError, "stop at the first refused line");
  sub->add_flag("--dry-run", a->dryRun, "check every line without changing the dataset");
  sub->add_flag(
      "--create", a->create,
      "create the dataset first, as the dump's first line describes it, if it does not exist");
  sub->add_flag("--exclusive", a->exclusive,
                "open the dataset exclusively (faster; nobody else may open it)");
  commands.push_back({sub, [a] { return RunLoad(*a); }});
}

}  // namespace

// The one entry point outside the unnamed namespace. It only registers the two subcommands; their
// work starts when the stored lambdas are called.
void AddDumpLoadCommands(CLI::App &app, Commands &commands) {
  AddDump(app, commands);
  AddLoad(app, commands);
}

}  // namespace korcli
