#include "return_codes.h"

#include <iostream>
#include <memory>

#include "cli_common.h"
#include "commands.h"

namespace korcli {

const std::vector<CodeEntry> &CodeTable() {
  static const std::vector<CodeEntry> table = {
      {0, 0, "success", "nothing"},
      {1, 1, "nothing is stored under that key or name (or no long operation runs to cancel)",
       "check the key or name; 'korbase dump NAME' lists the records"},
      {2, 2,
       "a put refused by its option: adding a key that is stored, or replacing one that is not",
       "with --add-only the key must be new, with --replace-only it must already be stored"},
      {3, 3,
       "another program has the dataset open in a way that excludes this open (exclusively, or "
       "read-only while this one must write), or the handle was not opened for writing",
       "close the dataset in the other program and try again"},
      {4, 4, "the dataset handle is not open in this process",
       "open the dataset again; a program that closed it must not use the handle afterwards"},
      {5, 5, "a key definition or format text was refused",
       "check the field letters and key lengths against 'korbase create --help'"},
      {6, 6, "the key is empty, longer than the dataset's key length, or holds the byte 0x01",
       "give a key of 1 to key-length bytes ('korbase info NAME' shows the key length)"},
      {7, 7,
       "an argument is out of range: a name or text longer than 255 bytes, a key number that is "
       "not a key of the dataset, an open mode, cache size or key length outside its limits",
       "check the argument against the limits table"},
      {8, 8,
       "the map file is not a dataset header (signature or group size wrong), its group table "
       "cannot be read, or the key definitions are missing",
       "'korbase verify NAME' tells what is damaged; 'korbase rebuild NAME' writes the group "
       "table anew"},
      {9, 9, "a dataset of that name exists already",
       "pick another name, or remove the old one with 'korbase kill NAME'"},
      {10, 10,
       "no room left: the notes area (1,012 bytes for all notes) is full, or a handle already "
       "holds 32 key locks",
       "delete or shorten notes; release key locks before taking more"},
      {11, 11,
       "a write failed for lack of space: the disk is full, or the dataset holds 16,379 groups, "
       "the most it can have",
       "free disk space; for a full dataset 'korbase compact NAME' packs it into fewer groups, "
       "or load its dump into a dataset with larger groups (--group-size)"},
      {12, 12, "the library ran out of memory", "close other programs, or open fewer datasets"},
      {13, 13,
       "a dataset file was not found or could not be opened, created or deleted, or the name is "
       "missing",
       "check the name, the folder and its permissions; 'korbase create' makes a dataset"},
      {14, 14, "reading or writing the map or data file failed; the files may be cut short",
       "'korbase verify NAME' tells what is damaged"},
      {15, 15, "a group failed its structure check twice: the data file is damaged",
       "'korbase verify NAME' names the group; recover its records from a dump or a backup"},
      {16, 16, "a secondary-key field is longer than its key length or holds the byte 0x01",
       "shorten the field's value to the key length the definitions give it"},
      {17, 17, "the index was met out of order: the group table may be damaged",
       "'korbase rebuild NAME' writes the group table anew"},
      {18, 18, "the process ran out of file handles",
       "close other datasets or programs, or raise the limit (ulimit -n)"},
      {19, 19,
       "another program holds the dataset's map lock for too long, or a long operation is "
       "running on this handle",
       "try again later; several writers do better with the settings LockTreeDepth=1 and "
       "MinDelay=1"},
      {22, 22, "the operation was cancelled (KorCancel, KorClose, or a second KorVal or KorFix)",
       "run it again if it should finish"},
      {101, 103, "a step of the cursor had no position to step from",
       "find a key (or move to the beginning or end) before stepping"},
      {105, 105, "a key is too long for the dataset's groups",
       "use shorter keys, or a dataset with larger groups"},
      {111, 111, "a group split had no position in the group",
       "report it: this is a fault of the library"},
      {158, 158, "a key lock was released that the handle does not hold",
       "unlock only keys that this handle locked"},
      {222, 222, "an entry does not fit in a group",
       "use shorter keys or records, or a dataset with larger groups"},
      {321, 321, "a long record's chain of pieces is broken: the data file is damaged",
       "'korbase verify NAME' tells where"},
      {333, 333, "a long record's chain of pieces is broken: the data file is damaged",
       "'korbase verify NAME' tells where"},
      {345, 345,
       "a secondary-key entry names a record that is not stored: the index is inconsistent",
       "dump the dataset and load the dump into a new one ('korbase load --create')"},
      {346, 348,
       "the record and its secondary-key entries could not be changed together; the index may be "
       "inconsistent",
       "'korbase verify NAME' tells what is damaged"},
      {456, 456, "the library could not tell the size of the record memory",
       "pass a structure (or a packed String) that lies in the program's memory"},
      {501, 504, "the record does not follow the dataset's definitions",
       "'korbase get NAME KEY --format text' shows the stored bytes"},
      {555, 555, "a long record's chain of pieces is broken: the data file is damaged",
       "'korbase verify NAME' tells where"},
      {666, 666, "the record is longer than 65,500 bytes packed", "store a shorter record"},
      {765, 765, "the record is empty (0 bytes)",
       "nothing to do: the key is stored with an empty record"},
      {888, 888, "the dataset's files or tables could not be made ready",
       "'korbase verify NAME' tells what is damaged"},
      {1001, 1006, "the first-key file does not match the data file",
       "'korbase rebuild NAME' writes it anew"},
      {1014, 1014, "the group table names an impossible group",
       "'korbase rebuild NAME' writes it anew"},
      {2001, 2005, "a group of the data file is damaged (the code is 2000 and the check's status)",
       "'korbase verify NAME' names the group"},
      {7001, 7003, "the spare group slots could not be made or cut back",
       "free disk space; 'korbase verify NAME' tells whether anything is damaged"},
      {7010, 7010, "a group moved while it was read, because another program changed the dataset",
       "try again"},
  };
  return table;
}

const CodeEntry *FindCode(int16_t code) {
  for (const CodeEntry &e : CodeTable())
    if (code >= e.first && code <= e.last) return &e;
  return nullptr;
}

std::string CodeTableText(bool markdown) {
  std::string out;
  if (markdown) out = "| Code | Name | Meaning | What to do |\n|---|---|---|---|\n";
  for (const CodeEntry &e : CodeTable()) {
    std::string codes = std::to_string(e.first);
    if (e.last != e.first)
      codes += (e.last == e.first + 1 ? ", " : " to ") + std::to_string(e.last);
    // A named code shows its name; the unnamed ones are all named alike.
    std::string name = e.first <= 22 ? CodeName(e.first) : "KOR_OTHER_ERROR (code)";
    if (markdown)
      out += "| " + codes + " | `" + name + "` | " + e.meaning + " | " + e.todo + " |\n";
    else
      out += codes + "  " + name + "\n  " + e.meaning + ".\n  What to do: " + e.todo + ".\n";
  }
  return out;
}

void AddCodesCommand(CLI::App &app, Commands &commands) {
  auto markdown = std::make_shared<bool>(false);
  auto code = std::make_shared<int>(0);
  CLI::App *sub =
      AddSub(app, "codes", "List the return codes: their names, meanings and what to do.",
             "Lists every return code the library gives, or only CODE, with its name,\n"
             "what it means and what to do about it.");
  auto one = sub->add_option("CODE", *code, "a single code")->check(CLI::Range(-32768, 32767));
  sub->add_flag("--markdown", *markdown, "print a Markdown table");
  commands.push_back(
      {sub, [markdown, code, one] {
         if (one->count() == 0) {
           std::cout << CodeTableText(*markdown);
           return EXIT_OK;
         }
         int16_t c = static_cast<int16_t>(*code);
         const CodeEntry *entry = FindCode(c);
         std::cout << CodeLabel(c) << "\n  "
                   << (entry != nullptr ? entry->meaning : "not a code the library gives") << ".\n";
         if (entry != nullptr) std::cout << "  What to do: " << entry->todo << ".\n";
         return entry != nullptr ? EXIT_OK : EXIT_FAILED;
       }});
}

}  // namespace korcli
