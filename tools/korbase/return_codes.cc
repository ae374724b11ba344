/*
 * Explains the library's numeric return codes from one fixed table. FindCode looks a code up in
 * it, CodeTableText lays the whole table out as plain text or Markdown, and AddCodesCommand
 * registers the "codes" subcommand, which prints either the full listing or a single entry. The
 * texts are stored once and shared by these paths, so a change to a row shows up in all of them.
 * The subcommand's work is done in a callback that runs only after the command line has been
 * parsed.
 */
#include "return_codes.h"

#include <iostream>
#include <memory>

#include "cli_common.h"
#include "commands.h"

namespace korcli {

// The table is built on the first call and lives until the program ends, so the reference returned
// here and the pointers that FindCode hands out stay valid. It is const, and callers share the one
// copy.
const std::vector<CodeEntry> &CodeTable() {
  // Each row gives the first and last code of a run, the meaning and the advice; a single code
  // repeats its number. Keep the rows ascending and their runs apart: listings follow this order,
  // and FindCode stops at the first row that fits. Leave out the final full stop, because the
  // plain-text printers add it, and avoid a vertical bar, which would end a Markdown cell early.
  static const std::vector<CodeEntry> table = {
      {0, 0, "done", "nothing"},
      {1, 1,
       "no such key or entry; the end of a walk or of a range; a match test that failed; "
       "KorCancel with no move running",
       "check the key or name; 'korbase dump NAME' lists the records"},
      {2, 2, "PUT_ADD_ONLY of a key that is there, PUT_REPLACE_ONLY of one that is not",
       "with --add-only the key must be new, with --replace-only it must already be stored"},
      {3, 3,
       "an open refused by another open (see \"Which modes coexist\"), a change through a "
       "read-only open, the lock file missing, unusable, or deleted or replaced under an open "
       "dataset, KorKill of a dataset open anywhere",
       "close the dataset in the other program, or open it again, and try again"},
      {4, 4, "the handle is not an open dataset of this process",
       "open the dataset again; a program that closed it must not use the handle afterwards"},
      {5, 5, "key definitions or a packed record that do not follow the grammar",
       "check the field letters and key lengths against 'korbase create --help'"},
      {6, 6, "the key is empty, longer than the dataset's key length, or holds the byte 0x01",
       "give a key of 1 to key-length bytes ('korbase info NAME' shows the key length)"},
      {7, 7,
       "an argument out of range (options, mode, key number, cache size, a name over 255 "
       "bytes)",
       "check the argument against the limits table"},
      {8, 8,
       "the files are damaged: a bad signature or geometry, no key definitions, groups out of "
       "order or a slot named twice met by a read, a walk that would revisit a key, a record "
       "its own entry does not lead to",
       "'korbase verify NAME' tells what is damaged, 'korbase rebuild NAME' writes the group "
       "table anew, and 'korbase dump NAME --salvage' recovers the whole records"},
      {9, 9, "KorCreate over an existing dataset",
       "pick another name, or remove the old one with 'korbase kill NAME'"},
      {10, 10, "a note that does not fit the notes area; no room for another key lock",
       "delete or shorten notes (1,012 bytes for all of them); release key locks (32 a "
       "handle) before taking more"},
      {11, 11,
       "KorCreate could not write the new files, or the group table is full (16,379 groups, the "
       "most a dataset can have)",
       "free disk space; for a full dataset 'korbase compact NAME' packs it into fewer groups, "
       "or load its dump into a dataset with larger groups (--group-size)"},
      {12, 12, "memory could not be had", "close other programs, or open fewer datasets"},
      {13, 13,
       "a name that gives no path, a data file that is not there, a map file that cannot be "
       "opened (also a MODE_READ open beside a MODE_SHARED_UPDATE one), byte locks that do not "
       "work",
       "check the name, the folder and its permissions; 'korbase create' makes a dataset"},
      {14, 14, "a read or write of a dataset file failed, also on a full disk during a change",
       "free disk space; 'korbase verify NAME' tells whether anything is damaged"},
      {15, 15, "a group failed its structure check twice",
       "'korbase verify NAME' names the group; 'korbase dump NAME --salvage' recovers the whole "
       "records"},
      {16, 16, "a secondary key value that does not fit its entry",
       "shorten the field's value to the key length the definitions give it"},
      {17, 17, "a walk met entries out of key order (damage)",
       "'korbase rebuild NAME' writes the group table anew"},
      {18, 18, "the process has no file handle left",
       "close other datasets or programs, or raise the limit (ulimit -n)"},
      {19, 19,
       "the map lock was not had in time, a long operation runs on the dataset, or a read kept "
       "meeting other processes' changes; nothing was changed",
       "make the call again; several writers do better with the settings LockTreeDepth=1 and "
       "MinDelay=1"},
      {22, 22, "KorMovePtr stopped by KorCancel or KorClose", "run it again if it should finish"},
      {101, 103, "a step without a position",
       "find a key (or move to the beginning or end) before stepping"},
      {105, 105, "an entry that cannot fit a group",
       "use shorter keys or records, or a dataset with larger groups"},
      {111, 111, "a group split without a position in the group",
       "report it: this is a fault of the library"},
      {158, 158, "unlocking a byte not held", "unlock only keys that this handle locked"},
      {222, 222, "an entry that cannot fit a group",
       "use shorter keys or records, or a dataset with larger groups"},
      {321, 321, "a record's pieces out of sequence", "'korbase verify NAME' tells where"},
      {333, 333, "a record's pieces out of sequence", "'korbase verify NAME' tells where"},
      {345, 345, "a secondary entry whose record is not stored",
       "dump the dataset and load the dump into a new one ('korbase load --create')"},
      {346, 348, "a secondary entry that could not be updated",
       "'korbase verify NAME' tells what is damaged"},
      {456, 456, "the size of the record memory could not be told",
       "pass a structure (or a packed String) that lies in the program's memory"},
      {501, 504, "a structure that does not match the definitions",
       "'korbase get NAME KEY --format text' shows the stored bytes"},
      {555, 555, "a record's piece missing", "'korbase verify NAME' tells where"},
      {666, 666, "a record over 65,500 bytes", "store a shorter record"},
      {765, 765, "RETURN_PACKED of a record of 0 bytes; the keys are returned",
       "nothing to do: the key is stored with an empty record"},
      {888, 888, "the files could not be made ready", "'korbase verify NAME' tells what is damaged"},
      {1001, 1003, "open: the first data slot cannot be read or is damaged",
       "'korbase verify NAME' tells what is damaged; 'korbase dump NAME --salvage' recovers the "
       "whole records"},
      {1014, 1014, "a group-table entry naming no slot of the data file",
       "'korbase rebuild NAME' writes the group table anew"},
      {7001, 7003, "the spare slots could not be grown or cut",
       "free disk space; 'korbase verify NAME' tells whether anything is damaged"},
  };
  return table;
}

// Both ends of a run count, so 502 finds the row for 501 to 504. A number in a gap, such as 20,
// matches no row and gives nullptr, which callers must test before using the entry. The scan is
// linear over a few dozen rows.
const CodeEntry *FindCode(int16_t code) {
  for (const CodeEntry &e : CodeTable())
    if (code >= e.first && code <= e.last) return &e;
  return nullptr;
}

std::string CodeTableText(bool markdown) {
  std::string out;
  // The Markdown header has four columns, and the row built in the loop must keep the same number
  // and order. Plain text needs no header.
  if (markdown) out = "| Code | Name | Meaning | What to do |\n|---|---|---|---|\n";
  for (const CodeEntry &e : CodeTable()) {
    std::string codes = std::to_string(e.first);
    // A single code stands alone, a run of two is joined by a comma, and a longer one is
    // shortened: 346 and 348 become "346 to 348".
    if (e.last != e.first)
      codes += (e.last == e.first + 1 ? ", " : " to ") + std::to_string(e.last);
    // A named code shows its name; the unnamed ones are all named alike.
    std::string name = e.first <= 22 ? CodeName(e.first) : "KOR_OTHER_ERROR (code)";
    // NAME inside the advice is printed as it stands, since a general listing has no dataset to
    // put in its place. The Markdown form leaves the texts without a closing full stop, while the
    // plain form ends both the meaning and the advice with one.
    if (markdown)
      out += "| " + codes + " | `" + name + "` | " + e.meaning + " | " + e.todo + " |\n";
    else
      out += codes + "  " + name + "\n  " + e.meaning + ".\n  What to do: " + e.todo + ".\n";
  }
  return out;
}

void AddCodesCommand(CLI::App &app, Commands &commands) {
  // The parser writes into these two variables after this function has returned, so they cannot be
  // locals on the stack. The shared pointers captured by the callback keep them alive for as long
  // as the command itself is held.
  auto markdown = std::make_shared<bool>(false);
  auto code = std::make_shared<int>(0);
  CLI::App *sub =
      AddSub(app, "codes", "List the return codes: their names, meanings and what to do.",
             "Lists every return code the library gives, or only CODE, with its name,\n"
             "what it means and what to do about it.");
  // The range is that of int16_t, so the cast in the callback cannot change the number. A value
  // outside it is refused during parsing, before the callback runs. The returned option is kept to
  // tell later whether CODE was given.
  auto one = sub->add_option("CODE", *code, "a single code")->check(CLI::Range(-32768, 32767));
  sub->add_flag("--markdown", *markdown, "print a Markdown table");
  commands.push_back(
      {sub, [markdown, code, one] {
         // The count decides, not the value: code starts as 0, and 0 is also a real code with its
         // own row, so testing the number could not tell "codes" from "codes 0". The Markdown flag
         // applies to this full listing; a single code is printed as plain text.
         if (one->count() == 0) {
           std::cout << CodeTableText(*markdown);
           return EXIT_OK;
         }
         int16_t c = static_cast<int16_t>(*code);
         const CodeEntry *entry = FindCode(c);
         // The label is printed for an unlisted number too, followed by a line saying that the
         // library does not give it. The pointer is tested before each use for that reason.
         std::cout << CodeLabel(c) << "\n  "
                   << (entry != nullptr ? entry->meaning : "not a code the library gives") << ".\n";
         if (entry != nullptr) std::cout << "  What to do: " << entry->todo << ".\n";
         // An unlisted code ends the command with EXIT_FAILED, so a script can tell from the exit
         // status whether the number has an entry.
         return entry != nullptr ? EXIT_OK : EXIT_FAILED;
       }});
}

}  // namespace korcli
