// get, put, delete and hash: single records by any key.
#include <iostream>
#include <memory>

#include "byte_text.h"
#include "cli_common.h"
#include "commands.h"
#include "dump_format.h"
#include "record_codec.h"

namespace korcli {
namespace {

// An open dataset with its definitions read.
struct Target {
  Dataset ds;
  Definitions defs;
};

// Opens the dataset, reads its information record and parses the definitions in it, in that order
// since each step needs the one before. Callers add no message of their own when this gives false;
// they only return a status. After a failure in a later step, t.ds is already open while t.defs is
// not usable.
bool OpenTarget(const std::string &command, const std::string &name, bool write, Target &t) {
  if (!OpenDataset(command, name, write, t.ds)) return false;
  InfoRecord info;
  int16_t code = ReadInfo(t.ds.handle, info);
  if (code != KOR_OK) {
    Fail(command, "cannot read the dataset information", code, Action::Read);
    return false;
  }
  std::string error;
  if (!ParseDefinitions(info.definitions, t.defs, error)) {
    Complain(command, "the dataset's definitions cannot be read: " + error, EXIT_FAILED);
    return false;
  }
  return true;
}

// Key 0 is the primary key and passes without a look at the definitions; another number must be
// that of a keyed field. With fields 1 and 3 keyed, asking for key 2 is refused with the list "0,
// 1, 3". The message is printed here, so a caller only has to return EXIT_USAGE.
bool KeyUsable(const std::string &command, const Definitions &defs, int key) {
  if (key == 0 || SecondaryKey(defs, key) != nullptr) return true;
  std::string list = "0";
  for (const FieldDef &f : defs.fields)
    if (f.keyed) list += ", " + std::to_string(f.number);
  Complain(command,
           "key " + std::to_string(key) + " is not a key of this dataset; its keys are " + list,
           EXIT_USAGE);
  return false;
}

std::string NotFound(int key, const std::string &value) {
  return "no record has the value '" + BriefBytes(value) + "' under key " + std::to_string(key);
}

// ---- get ------------------------------------------------------------------

struct GetArgs {
  // The initial values here are the defaults of the options: capture_default_str in AddGet takes
  // them from these fields for the help text, so a default is changed in this one place.
  std::string name, value, format = "json";
  int key = 0;
};

int RunGet(const GetArgs &a) {
  const std::string command = "get";
  // A value of exactly 255 bytes still passes. The test comes before the dataset is opened, so a
  // value that is too long is refused without touching any file.
  if (a.value.size() > 255)
    return Complain(command, "a key value is at most 255 bytes", EXIT_USAGE);
  Target t;
  if (!OpenTarget(command, a.name, false, t)) return EXIT_FAILED;
  if (!KeyUsable(command, t.defs, a.key)) return EXIT_USAGE;
  OwnedStr value(a.value), found, primary, record;
  // KorGet takes its numbers by pointer, hence the named variables. The narrowing loses nothing,
  // because the parser accepts only 0 to 255 for --key.
  int16_t keyNumber = static_cast<int16_t>(a.key);
  int16_t options = static_cast<int16_t>(GET_FIND | RETURN_PACKED);
  int16_t code =
      KorGet(&t.ds.handle, &keyNumber, &options, &value.s, &found.s, &primary.s, &record.s);
  if (code == KOR_NOT_FOUND) return Complain(command, NotFound(a.key, a.value), EXIT_FAILED);
  // Code 765 counts as a record that was found: it passes this test, and the record then stands
  // for zero packed bytes instead of what record holds.
  if (code != KOR_OK && code != 765)
    return Fail(command, "cannot read the record", code, Action::Read);
  std::string packed = code == 765 ? std::string() : record.bytes();
  if (a.format == "json") {
    // Both formats print the primary key that the find gave back, not the value asked for; under a
    // secondary key the two differ in meaning, and only the primary key names the record.
    std::cout << LineText(RecordLine(t.defs, primary.bytes(), packed)) << "\n";
    return EXIT_OK;
  }
  std::cout << "key " << DisplayBytes(primary.bytes()) << "\n";
  std::vector<std::string> pieces;
  // A record that cannot be split by the definitions is still a successful get: its bytes are
  // printed as hexadecimal and the status stays EXIT_OK.
  if (!SplitRecord(t.defs.fields, packed, pieces)) {
    std::cout << "  (the record's " << packed.size() << " bytes do not follow the definitions) "
              << ToHex(packed) << "\n";
    return EXIT_OK;
  }
  // Runs over the definitions rather than the pieces, so that fields missing at the end are named
  // too: with three definitions and two pieces, the third line says absent. The size test has to
  // come first, since pieces[i] does not exist for such a field.
  for (size_t i = 0; i < t.defs.fields.size(); ++i) {
    const FieldDef &f = t.defs.fields[i];
    std::cout << "  field " << f.number << " (" << TypeName(f) << "): ";
    if (i >= pieces.size())
      std::cout << "(absent: the record ends before it)\n";
    else if (f.type == '$')
      std::cout << "\"" << DisplayBytes(pieces[i]) << "\"\n";
    else
      std::cout << FieldToText(f, pieces[i]) << "\n";
  }
  return EXIT_OK;
}

void AddGet(CLI::App &app, Commands &commands) {
  // The parser fills these fields only after this function has returned. The copy of the shared
  // pointer in the run function keeps them alive until then; a local struct bound by reference
  // would be gone.
  auto a = std::make_shared<GetArgs>();
  CLI::App *sub =
      AddSub(app, "get", "Print the record found under a key value.",
             "By a secondary key: the first record, in primary key order, that holds the value.");
  sub->add_option("NAME", a->name, "dataset name")->required();
  sub->add_option("VALUE", a->value, "the key value")->required();
  sub->add_option("--key", a->key, "0 for the primary key, or a secondary key's field number")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  sub->add_option("--format", a->format, "json (a dump's record line) or text")
      ->check(CLI::IsMember({"json", "text"}))
      ->capture_default_str();
  commands.push_back({sub, [a] { return RunGet(*a); }});
}

// ---- put ------------------------------------------------------------------

struct PutArgs {
  std::string name, key, json;
  std::vector<std::string> values;
  // The parser lets at most one of these be set. With neither, the record is stored whether or not
  // the key exists.
  bool addOnly = false, replaceOnly = false;
};

// Builds the packed record from --json when that holds text, else from the separate values. A
// false return has printed its message and left EXIT_USAGE in status. Status holds EXIT_USAGE
// after success as well, so the caller must set it anew before returning it, as RunPut does with
// the result of closing.
bool PackedFromArgs(const std::string &command, const PutArgs &a, const Definitions &defs,
                    std::string &packed, int &status) {
  status = EXIT_USAGE;
  std::string error;
  if (!a.json.empty()) {
    nlohmann::ordered_json line;
    // A bare array is wrapped to look like a dump's record line: [1, "a"] becomes {"fields":[1,
    // "a"]}. Both forms then go through the same parsing.
    if (!ParseLine(a.json.front() == '[' ? "{\"fields\":" + a.json + "}" : a.json, line, error)) {
      Complain(command, "--json: " + error, EXIT_USAGE);
      return false;
    }
    // The KEY argument replaces a key that the line brings along, so a line copied from a dump can
    // be stored under another key. The key RecordBytes gives back is dropped; RunPut stores under
    // a.key.
    line["key"] = BytesToJson(a.key);
    std::string key;
    if (!RecordBytes(defs, line, key, packed, error)) {
      Complain(command, "--json: " + error, EXIT_USAGE);
      return false;
    }
    return true;
  }
  // Only too many values are refused; fewer are allowed. The loop below relies on this test, as it
  // uses the index of a value to pick its definition.
  if (a.values.size() > defs.fields.size()) {
    std::string fields;
    for (const FieldDef &f : defs.fields) fields += (fields.empty() ? "" : ", ") + TypeName(f);
    Complain(command,
             std::to_string(a.values.size()) + " values given; the dataset's records have " +
                 std::to_string(defs.fields.size()) + " field" +
                 (defs.fields.size() == 1 ? "" : "s") + " (" + fields + ")",
             EXIT_USAGE);
    return false;
  }
  // Fields left out end the record early, as in a dump's record line: the
  // record is stored shorter, and reads give those fields as absent.
  std::vector<std::string> pieces(a.values.size());
  for (size_t i = 0; i < a.values.size(); ++i) {
    if (!FieldFromText(defs.fields[i], a.values[i], pieces[i], error)) {
      Complain(command,
               "value " + std::to_string(i + 1) + " '" + BriefBytes(a.values[i]) + "' for field " +
                   std::to_string(i + 1) + " (" + TypeName(defs.fields[i]) + ") " + error,
               EXIT_USAGE);
      return false;
    }
  }
  if (!JoinRecord(defs.fields, pieces, packed, error)) {
    Complain(command, error, EXIT_USAGE);
    return false;
  }
  return true;
}

// The key is checked before the dataset is opened, and the values are converted before KorPut is
// called, so a bad argument never leads to a write. The definitions are needed for the conversion,
// which is why opening comes in between.
int RunPut(const PutArgs &a) {
  const std::string command = "put";
  std::string error;
  if (!UsableName(a.key, "key", error)) return Complain(command, error, EXIT_USAGE);
  Target t;
  if (!OpenTarget(command, a.name, true, t)) return EXIT_FAILED;
  std::string packed;
  int status;
  if (!PackedFromArgs(command, a, t.defs, packed, status)) return status;
  OwnedStr key(a.key), record(packed);
  int16_t mode = a.addOnly ? PUT_ADD_ONLY : a.replaceOnly ? PUT_REPLACE_ONLY : PUT_STORE;
  int16_t options = static_cast<int16_t>(mode | PUT_PACKED);
  int16_t code = KorPut(&t.ds.handle, &key.s, &record.s, &options);
  // One code stands for both refusals, so the flag that was given decides which explanation is
  // printed.
  if (code == KOR_UPDATE_VIOLATION)
    return Complain(
        command,
        a.addOnly ? "a record with the key '" + BriefBytes(a.key) + "' exists already (--add-only)"
                  : "no record has the key '" + BriefBytes(a.key) + "' (--replace-only)",
        EXIT_FAILED);
  if (code != KOR_OK) return FailWriting(command, "cannot store the record", t.ds.handle, code);
  // The record is reported as stored only once closing has also succeeded, since its status
  // decides the outcome of the command.
  status = CloseAfterWriting(command, t.ds, EXIT_OK);
  if (status == EXIT_OK) std::cout << "stored record '" << BriefBytes(a.key) << "'\n";
  return status;
}

void AddPut(CLI::App &app, Commands &commands) {
  auto a = std::make_shared<PutArgs>();
  CLI::App *sub = AddSub(
      app, "put", "Store a record under a primary key.",
      "Stores a record under a primary key, replacing one stored under the same key. Give\n"
      "the field values in definition order (numbers as decimals, Currency with up to four\n"
      "decimals, strings as they are; fields left out at the end are left out of the record,\n"
      "which then ends early), or --json with a JSON array of values or a dump's record line.\n"
      "When a value begins with - and is not a number, put -- before the KEY.");
  sub->add_option("NAME", a->name, "dataset name")->required();
  sub->add_option("KEY", a->key, "primary key")->required();
  auto values = sub->add_option("VALUES", a->values, "field values in definition order");
  auto json = sub->add_option("--json", a->json,
                              "the values as JSON: [1, \"text\", ...] or {\"fields\": [...]}");
  // Values given both ways would leave it open which ones to store, so the parser refuses the
  // combination before RunPut is called.
  json->excludes(values);
  auto add = sub->add_flag("--add-only", a->addOnly, "refuse a key that is stored already");
  auto replace = sub->add_flag("--replace-only", a->replaceOnly, "refuse a key that is not stored");
  add->excludes(replace);
  commands.push_back({sub, [a] { return RunPut(*a); }});
}

// ---- delete ---------------------------------------------------------------

struct DeleteArgs {
  std::string name, value;
  int key = 0;
  // Matters only with a secondary key; under key 0 the value names a single record and this flag
  // is not looked at.
  bool all = false;
};

// The primary keys of the records that hold value under a secondary key,
// in primary key order.
int16_t RecordsHolding(KorHandle handle, int16_t keyNumber, const std::string &wanted,
                       std::vector<std::string> &keys) {
  // RunDelete passes a vector that already holds the secondary value itself. Left in, it would be
  // taken for a primary key and deleted as one.
  keys.clear();
  OwnedStr value(wanted), found, primary;
  // A find takes no match; the steps after it keep to the value.
  int16_t options = static_cast<int16_t>(GET_FIND | RETURN_KEYS);
  // No record is asked for, hence the null pointer: the walk needs only primary keys.
  int16_t code = KorGet(&handle, &keyNumber, &options, &value.s, &found.s, &primary.s, nullptr);
  options = static_cast<int16_t>(GET_NEXT | MATCH_EQUAL | RETURN_KEYS);
  while (code == KOR_OK) {
    keys.push_back(primary.bytes());
    code = KorGet(&handle, &keyNumber, &options, &value.s, &found.s, &primary.s, nullptr);
  }
  // Not found is the normal end of the walk, whether at the first find or after the last match, so
  // it is turned into KOR_OK and the caller tells "none" by the empty vector. Another code is
  // passed on, with the keys gathered so far left in place.
  return code == KOR_NOT_FOUND ? static_cast<int16_t>(KOR_OK) : code;
}

// Works in two phases: the primary keys are all collected first, then deleted one by one. The walk
// along the secondary key is therefore over before the first deletion changes the dataset.
int RunDelete(const DeleteArgs &a) {
  const std::string command = "delete";
  if (a.value.size() > 255)
    return Complain(command, "a key value is at most 255 bytes", EXIT_USAGE);
  Target t;
  if (!OpenTarget(command, a.name, true, t)) return EXIT_FAILED;
  if (!KeyUsable(command, t.defs, a.key)) return EXIT_USAGE;
  // Under key 0 the value is the primary key already, so nothing is looked up; whether the record
  // exists shows when KorDelete is called.
  std::vector<std::string> primaryKeys{a.value};
  if (a.key != 0) {
    // A secondary value may be held by several records; without --all only
    // a value that names one record is deleted.
    int16_t code = RecordsHolding(t.ds.handle, static_cast<int16_t>(a.key), a.value, primaryKeys);
    if (code != KOR_OK) return Fail(command, "cannot find the records", code, Action::Read);
    if (primaryKeys.empty()) return Complain(command, NotFound(a.key, a.value), EXIT_FAILED);
    // The refusal names at most ten keys: for 12 holders it gives the count 12, the first ten keys
    // and then "...".
    if (primaryKeys.size() > 1 && !a.all) {
      std::string list;
      for (size_t i = 0; i < primaryKeys.size() && i < 10; ++i)
        list += (i == 0 ? "'" : ", '") + BriefBytes(primaryKeys[i]) + "'";
      if (primaryKeys.size() > 10) list += ", ...";
      return Complain(command,
                      std::to_string(primaryKeys.size()) + " records hold the value '" +
                          BriefBytes(a.value) + "' under key " + std::to_string(a.key) + " (" +
                          list +
                          "); nothing was deleted: give a primary key, or --all to delete "
                          "every one of them",
                      EXIT_FAILED);
    }
  }
  // The first failure ends the command, and the keys after it are not tried.
  for (const std::string &primaryKey : primaryKeys) {
    OwnedStr key(primaryKey);
    int16_t code = KorDelete(&t.ds.handle, &key.s);
    if (code == KOR_NOT_FOUND) return Complain(command, NotFound(0, primaryKey), EXIT_FAILED);
    if (code != KOR_OK) return FailWriting(command, "cannot delete the record", t.ds.handle, code);
  }
  int status = CloseAfterWriting(command, t.ds, EXIT_OK);
  // Printed after closing and in a loop of its own, so no deletion is announced when a later one
  // or the close fails.
  if (status == EXIT_OK)
    for (const std::string &primaryKey : primaryKeys)
      std::cout << "deleted record '" << BriefBytes(primaryKey) << "'\n";
  return status;
}

void AddDelete(CLI::App &app, Commands &commands) {
  auto a = std::make_shared<DeleteArgs>();
  CLI::App *sub = AddSub(app, "delete", "Delete the record found under a key value.",
                         "Deletes the record with its secondary-key entries. A secondary-key\n"
                         "value held by several records deletes nothing unless --all is given.");
  sub->add_option("NAME", a->name, "dataset name")->required();
  sub->add_option("VALUE", a->value, "the key value")->required();
  sub->add_option("--key", a->key, "0 for the primary key, or a secondary key's field number")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  sub->add_flag("--all", a->all, "delete every record that holds the secondary-key value");
  commands.push_back({sub, [a] { return RunDelete(*a); }});
}

// ---- hash -----------------------------------------------------------------

struct HashArgs {
  std::string name, key;
};

// Hashing uses only the handle and the key, so the dataset is opened without reading its
// definitions.
int RunHash(const HashArgs &a) {
  const std::string command = "hash";
  if (a.key.size() > 255) return Complain(command, "a key is at most 255 bytes", EXIT_USAGE);
  Dataset ds;
  if (!OpenDataset(command, a.name, false, ds)) return EXIT_FAILED;
  OwnedStr key(a.key);
  int32_t hash = KorHash(&ds.handle, &key.s);
  // The hash comes back signed but is printed as an unsigned 32-bit number: -1 shows as
  // 4294967295.
  std::cout << static_cast<uint32_t>(hash) << "\n";
  return EXIT_OK;
}

void AddHash(CLI::App &app, Commands &commands) {
  auto a = std::make_shared<HashArgs>();
  CLI::App *sub =
      AddSub(app, "hash", "Print the lock-file offset of a key.",
             "The offset under which cooperating programs lock the key in this dataset.");
  sub->add_option("NAME", a->name, "dataset name")->required();
  sub->add_option("KEY", a->key, "the key")->required();
  commands.push_back({sub, [a] { return RunHash(*a); }});
}

}  // namespace

void AddRecordCommands(CLI::App &app, Commands &commands) {
  AddGet(app, commands);
  AddPut(app, commands);
  AddDelete(app, commands);
  AddHash(app, commands);
}

}  // namespace korcli
