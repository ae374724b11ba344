// notes and dict: the named texts a dataset carries besides its records.
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "byte_text.h"
#include "cli_common.h"
#include "commands.h"
#include "dump_format.h"
#include "notes_dict.h"
#include "record_codec.h"

namespace korcli {
namespace {

// Shared by the four subcommands. Each fills only the members it has options for, and the rest
// keep their defaults.
struct NamedArgs {
  std::string name, entry, text, file;
  bool json = false, namesOnly = false;
};

// Notes and the dictionary differ in their limits, their library calls and
// their words; the commands are otherwise the same.
struct Kind {
  const char *command;   // "notes", "dict"
  const char *noun;      // "note", "dictionary entry"
  const char *nameWhat;  // how a refused name is called
  Action action;
  // The largest text in bytes that RunWrite accepts, checked before the dataset is opened.
  size_t maxText;
  int16_t (*readAll)(KorHandle, bool namesOnly, std::vector<NamedText> &);
  int16_t (*readOne)(KorHandle, const std::string &, std::string &);
  int16_t (*write)(KorHandle *, KorStr *, KorStr *);
  int16_t (*remove)(KorHandle *, KorStr *);
};

// Fits ReadAllNotes to the signature in Kind. The flag has no effect for notes, and AddKind offers
// --names-only for the dictionary alone.
int16_t AllNotes(KorHandle h, bool, std::vector<NamedText> &out) { return ReadAllNotes(h, out); }
// A note is deleted by writing an empty text under its name. For this reason RunWrite must not let
// an empty note text through.
int16_t RemoveNote(KorHandle *h, KorStr *name) {
  OwnedStr empty("");
  return KorWriteNote(h, name, &empty.s);
}

// RunWrite and AddKind recognise the kind by the address of this object. It must be passed on by
// reference; a copy would get the wrong lower limit.
const Kind NOTES{"notes",  "note",      "note name",  Action::Notes, 255,
                 AllNotes, ReadOneNote, KorWriteNote, RemoveNote};
const Kind DICT{"dict",      "dictionary entry", "entry name", Action::Dictionary, MAX_PACKED,
                ReadAllDict, ReadOneDict,        KorWriteDict, KorDeleteDict};

int RunList(const Kind &k, const NamedArgs &a) {
  std::string command = std::string(k.command) + " list";
  Dataset ds;
  if (!OpenDataset(command, a.name, false, ds)) return EXIT_FAILED;
  std::vector<NamedText> all;
  // Everything is read before anything is printed, so a failed read leaves no half list on
  // standard output.
  int16_t code = k.readAll(ds.handle, a.namesOnly, all);
  if (code != KOR_OK)
    return Fail(command, std::string("cannot read the ") + k.command, code, k.action);
  if (a.json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const NamedText &n : all) {
      nlohmann::ordered_json item{{"name", BytesToJson(n.first)}};
      if (!a.namesOnly) item["text"] = BytesToJson(n.second);
      list.push_back(item);
    }
    std::cout << LineText(list) << "\n";
    return EXIT_OK;
  }
  for (const NamedText &n : all) {
    // Names and texts go through DisplayBytes here; the read command is the one that gives the
    // exact bytes.
    std::cout << DisplayBytes(n.first);
    if (!a.namesOnly) std::cout << " = \"" << DisplayBytes(n.second) << "\"";
    std::cout << "\n";
  }
  return EXIT_OK;
}

int RunRead(const Kind &k, const NamedArgs &a) {
  std::string command = std::string(k.command) + " read";
  std::string error;
  // Checked before the dataset is opened, so an unusable name is a usage error even if the dataset
  // does not exist.
  if (!UsableName(a.entry, k.nameWhat, error)) return Complain(command, error, EXIT_USAGE);
  Dataset ds;
  if (!OpenDataset(command, a.name, false, ds)) return EXIT_FAILED;
  std::string text;
  int16_t code = k.readOne(ds.handle, a.entry, text);
  if (code == KOR_NOT_FOUND)
    return Complain(command,
                    std::string("there is no ") + k.noun + " named '" + BriefBytes(a.entry) + "'",
                    EXIT_FAILED);
  if (code != KOR_OK)
    return Fail(command, std::string("cannot read the ") + k.noun, code, k.action);
  // Written by length and without a line end, so zero bytes pass through and the output equals the
  // stored text.
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
  return EXIT_OK;
}

int RunWrite(const Kind &k, const NamedArgs &a) {
  std::string command = std::string(k.command) + " write";
  std::string error;
  if (!UsableName(a.entry, k.nameWhat, error)) return Complain(command, error, EXIT_USAGE);
  std::string text = a.text;
  if (!a.file.empty()) {
    // Binary mode keeps line ends as they are in the file, which byte for byte storage needs.
    std::ifstream in(a.file, std::ios::binary);
    if (!in) return Complain(command, "cannot read " + a.file, EXIT_FAILED);
    std::ostringstream all;
    // For an empty file this inserts nothing and marks the string stream as failed, but str()
    // still gives an empty text. The length check below then decides.
    all << in.rdbuf();
    text = all.str();
  }
  // An empty text would delete a note, so notes need at least 1 byte, while an empty dictionary
  // entry is allowed. A note of 255 bytes passes and one of 256 is refused, before the dataset is
  // opened for writing.
  size_t least = &k == &NOTES ? 1 : 0;
  if (text.size() < least || text.size() > k.maxText)
    return Complain(command,
                    std::string("a ") + k.noun + "'s text is " + std::to_string(least) + " to " +
                        std::to_string(k.maxText) + " bytes; this one has " +
                        std::to_string(text.size()),
                    EXIT_USAGE);
  Dataset ds;
  if (!OpenDataset(command, a.name, true, ds)) return EXIT_FAILED;
  OwnedStr name(a.entry), data(text);
  int16_t code = k.write(&ds.handle, &name.s, &data.s);
  if (code != KOR_OK)
    return Fail(command, std::string("cannot write the ") + k.noun, code, k.action);
  // The exit status comes out of the close, so success is not returned before the dataset has been
  // closed.
  return CloseAfterWriting(command, ds, EXIT_OK);
}

int RunDelete(const Kind &k, const NamedArgs &a) {
  std::string command = std::string(k.command) + " delete";
  std::string error;
  if (!UsableName(a.entry, k.nameWhat, error)) return Complain(command, error, EXIT_USAGE);
  Dataset ds;
  if (!OpenDataset(command, a.name, true, ds)) return EXIT_FAILED;
  OwnedStr name(a.entry);
  int16_t code = k.remove(&ds.handle, &name.s);
  // Told apart from other failures so that the message can name the entry that is missing.
  if (code == KOR_NOT_FOUND)
    return Complain(command,
                    std::string("there is no ") + k.noun + " named '" + BriefBytes(a.entry) + "'",
                    EXIT_FAILED);
  if (code != KOR_OK)
    return Fail(command, std::string("cannot delete the ") + k.noun, code, k.action);
  return CloseAfterWriting(command, ds, EXIT_OK);
}

// Builds the same four subcommands for either kind. The lambdas hold k by reference, so it must
// outlive the parsing and the run; NOTES and DICT exist for the whole program.
void AddKind(CLI::App &app, Commands &commands, const Kind &k, const char *summary,
             const char *details) {
  CLI::App *group = AddSub(app, k.command, summary, details);
  group->require_subcommand(1);
  std::string noun = k.noun;

  // Each subcommand has arguments of its own, kept alive by the lambda that shares them, so
  // options of one cannot reach another.
  auto list = std::make_shared<NamedArgs>();
  CLI::App *sub = group->add_subcommand("list", "List the " + noun + " names with their texts.");
  sub->add_option("NAME", list->name, "dataset name")->required();
  sub->add_flag("--json", list->json, "print a JSON array");
  if (&k == &DICT) sub->add_flag("--names-only", list->namesOnly, "leave out the texts");
  commands.push_back({sub, [&k, list] { return RunList(k, *list); }});

  auto read = std::make_shared<NamedArgs>();
  sub = group->add_subcommand("read",
                              "Write a " + noun + "'s text, byte for byte, to standard output.");
  sub->add_option("NAME", read->name, "dataset name")->required();
  sub->add_option("ENTRY", read->entry, noun + " name")->required();
  commands.push_back({sub, [&k, read] { return RunRead(k, *read); }});

  auto write = std::make_shared<NamedArgs>();
  sub = group->add_subcommand("write", "Store a " + noun + ", replacing one of the same name.");
  sub->add_option("NAME", write->name, "dataset name")->required();
  sub->add_option("ENTRY", write->entry, noun + " name")->required();
  auto text = sub->add_option("TEXT", write->text, "the text");
  auto file = sub->add_option("--file", write->file, "take the text from this file, byte for byte");
  // The parser refuses TEXT and --file together; that neither was given is only caught when the
  // command runs.
  text->excludes(file);
  // Asks whether the options were given, not whether they are empty: an explicit empty TEXT goes
  // on to RunWrite, where the dictionary accepts it and notes do not.
  commands.push_back({sub, [&k, write, text, file] {
                        if (text->count() == 0 && file->count() == 0)
                          return Complain(std::string(k.command) + " write",
                                          "give the TEXT or --file", EXIT_USAGE);
                        return RunWrite(k, *write);
                      }});

  auto remove = std::make_shared<NamedArgs>();
  sub = group->add_subcommand("delete", "Delete a " + noun + ".");
  sub->add_option("NAME", remove->name, "dataset name")->required();
  sub->add_option("ENTRY", remove->entry, noun + " name")->required();
  commands.push_back({sub, [&k, remove] { return RunDelete(k, *remove); }});
}

}  // namespace

void AddNotesDictCommands(CLI::App &app, Commands &commands) {
  AddKind(app, commands, NOTES, "List, read, write and delete the notes.",
          "Notes: short named texts (1 to 255 bytes each, about a thousand bytes in all) kept in\n"
          "the dataset's header. Names ignore letter case and extra spaces.");
  AddKind(app, commands, DICT, "List, read, write and delete dictionary entries.",
          "Dictionary: named texts of up to 65500 bytes kept in the index, in name order. Names\n"
          "ignore letter case only.");
}

}  // namespace korcli
