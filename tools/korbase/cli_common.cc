/*
 * Shared groundwork for the tool's commands: it opens and closes datasets, owns library strings,
 * and turns return codes into messages with advice. Opening a dataset first records its name,
 * which later messages put into the commands they suggest, so advice refers to the name set last.
 * Explain prefers advice for the current action and falls back to the general code table. Failures
 * go to standard error and come back as false or an exit status, which lets a caller report and
 * return in one statement.
 */
#include "cli_common.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "dataset_files.h"
#include "return_codes.h"

namespace korcli {
namespace {

// This is the type a signal handler may write portably; the flag is not set back to 0 here, so an
// interrupt stays visible.
volatile std::sig_atomic_t gInterrupted = 0;

// The dataset the command works on, for advice that names it.
std::string gDatasetName;

// Only sets the flag, because printing, allocating or closing a dataset is not allowed inside a
// signal handler.
extern "C" void OnInterrupt(int) { gInterrupted = 1; }

// Advice that depends on what the tool was doing.
const char *ContextAdvice(int16_t code, Action action) {
  // The same code can mean different things for different actions, so the action is chosen first.
  // A null result sends Explain to the general table. The word NAME after a space in these texts
  // is a placeholder that Explain fills in.
  switch (action) {
    case Action::Create:
      if (code == KOR_ALREADY_EXISTS)
        return "a dataset of that name exists already; pick another name, or remove it first "
               "with 'korbase kill NAME'.";
      if (code == KOR_BAD_FORMAT)
        return "the key definitions were refused: each X before $ needs a key length (X10$), an X "
               "before $*n takes none (X$*8), X is for string fields only, at most 80 secondary "
               "keys on fields numbered up to 157, and at most 250 characters in all.";
      if (code == KOR_DOS_ERROR)
        return "the dataset's files could not be created; check that the folder exists and is "
               "writable.";
      break;
    case Action::Open:
      if (code == KOR_DOS_ERROR)
        return "the dataset's files were not found or could not be opened; check the name, or "
               "create the dataset with 'korbase create'.";
      break;
    case Action::Kill:
      if (code == KOR_ACCESS_DENIED)
        return "the dataset is open in some program; close it everywhere and try again.";
      break;
    case Action::Write:
      if (code == KOR_ACCESS_DENIED) return "the dataset is not open for writing.";
      break;
    case Action::Notes:
      if (code == KOR_BAD_PARAMETER_VALUE)
        return "note names and texts are 1 to 255 bytes (a name made only of spaces is empty), "
               "and the name the library keeps the definitions under is reserved.";
      if (code == KOR_NOT_FOUND) return "there is no note of that name.";
      if (code == KOR_NO_ROOM)
        return "the notes area is full: all notes together, with their names, hold at most 1,012 "
               "bytes ('korbase info NAME' shows how many are free); delete or shorten a note.";
      break;
    case Action::Dictionary:
      if (code == KOR_BAD_PARAMETER_VALUE || code == KOR_INVALID_KEY)
        return "the entry name is empty or too long for this dataset's keys.";
      if (code == KOR_NOT_FOUND) return "there is no dictionary entry of that name.";
      break;
    case Action::Validate:
      if (code == KOR_DATA_VALIDITY_CHECK || (code >= 2001 && code <= 2005))
        return "a group of the data file is damaged (see the validation above).";
      // The files exist (that was checked first), so a refused read-only
      // open means that another program has them open for writing.
      if (code == KOR_ACCESS_DENIED || code == KOR_DOS_ERROR)
        return "validation opens the dataset read-only, which fails while a program has it open "
               "for writing; close it there and try again.";
      break;
    default:
      break;
  }
  return nullptr;
}

}  // namespace

void OwnedStr::reset(const std::string &bytes) {
  KorStrFree(s);
  // The length is passed explicitly, so the text does not depend on a terminating zero.
  s = KorStrAlloc(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::string OwnedStr::bytes() const {
  // A missing string and an empty one both come out as "".
  return s == nullptr ? std::string() : std::string(s, KorStrLen(s));
}

std::string CodeName(int16_t code) {
  OwnedStr name;
  name.s = KorReturnCode(&code);
  return name.bytes();
}

std::string CodeLabel(int16_t code) {
  std::string name = CodeName(code);
  // A name that already contains a parenthesis is used as it stands; otherwise the number is
  // added.
  if (name.find('(') != std::string::npos) return name;
  return name + " (" + std::to_string(code) + ")";
}

// Lets a suggested command be pasted into a POSIX shell. An empty word becomes '', and it's
// becomes 'it'\''s', since a single quote cannot be escaped inside single quotes.
std::string ShellQuoted(const std::string &word) {
  bool plain = !word.empty();
  for (char c : word)
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string("-_./=:,+@%").find(c) == std::string::npos)
      plain = false;
  if (plain) return word;
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void SetDatasetName(const std::string &name) { gDatasetName = name; }

std::string Explain(int16_t code, Action action) {
  const char *contextual = ContextAdvice(code, action);
  std::string text;
  if (contextual != nullptr) {
    text = contextual;
  } else if (const CodeEntry *entry = FindCode(code)) {
    std::string todo = entry->todo;
    // Verify does not send its user to verify.
    if (action == Action::Validate && todo.find("korbase verify") != std::string::npos)
      todo = "the validation above tells what is damaged";
    text = std::string(entry->meaning) + "; " + todo + ".";
  } else {
    text =
        "the library reported a status this tool does not know; 'korbase codes' lists the "
        "known ones.";
  }
  // Commands name the dataset they work on.
  if (!gDatasetName.empty()) {
    // The search restarts after the inserted text. For a dataset called "a NAME" the replacement
    // is 'a NAME' in quotes, and searching inside it would match again and grow the text without
    // end.
    for (size_t at = text.find(" NAME"); at != std::string::npos; at = text.find(" NAME", at + 1)) {
      std::string quoted = " " + ShellQuoted(gDatasetName);
      text.replace(at, 5, quoted);
      at += quoted.size() - 1;
    }
  }
  return text;
}

int Fail(const std::string &command, const std::string &what, int16_t code, Action action) {
  std::cerr << "korbase " << command << ": " << what << ": " << CodeLabel(code) << ": "
            << Explain(code, action) << "\n";
  return EXIT_FAILED;
}

// The pointer to --help is added for usage errors only; the given status is handed back for the
// caller to return.
int Complain(const std::string &command, const std::string &message, int status) {
  std::cerr << "korbase " << command << ": " << message;
  if (status == EXIT_USAGE) std::cerr << " (see 'korbase " << command << " --help')";
  std::cerr << "\n";
  return status;
}

// The handle must still be open, because a disk-full code makes this ask the library for the group
// count, to tell a dataset at its size limit from a full disk.
std::string WriteFailureText(KorHandle handle, int16_t code) {
  if (code == KOR_DISK_FULL) {
    KorDatasetInfo info{};
    int16_t got = KorInfo(&handle, &info);
    // Released whether or not KorInfo succeeded, as the string belongs to the caller.
    if (info.definitions != nullptr) KorStrFree(info.definitions);
    // Going through uint16_t reads a count of -2 as 65534; direct conversion to 32 bits would give
    // 4294967294.
    uint32_t groups = static_cast<uint16_t>(info.groups);
    // One group below the limit already counts as full. If KorInfo failed, the count is not used
    // and the general advice follows.
    if (got == KOR_OK && groups + 1 >= MAX_LIVE_GROUPS)
      return CodeLabel(code) + ": the dataset is full: it holds " + std::to_string(groups) +
             " groups of " + std::to_string(info.groupSize) +
             " bytes, the most a dataset can have (" + std::to_string(MAX_LIVE_GROUPS) +
             "), while the disk has room. 'korbase compact " + ShellQuoted(gDatasetName) +
             "' packs it into fewer groups; for more records, load its dump into a dataset made "
             "with a larger --group-size.";
  }
  return CodeLabel(code) + ": " + Explain(code, Action::Write);
}

// Call this before closing the dataset, since the explanation may need the handle.
int FailWriting(const std::string &command, const std::string &what, KorHandle handle,
                int16_t code) {
  std::cerr << "korbase " << command << ": " << what << ": " << WriteFailureText(handle, code)
            << "\n";
  return EXIT_FAILED;
}

// A failed close turns even a successful status into EXIT_FAILED; a clean close keeps the status
// the command had reached.
int CloseAfterWriting(const std::string &command, Dataset &dataset, int status) {
  int16_t code = dataset.Close();
  if (code == KOR_OK) return status;
  Fail(command, "closing the dataset failed, so the last changes may not have reached its files",
       code, Action::Write);
  return EXIT_FAILED;
}

int16_t Dataset::Close() {
  if (handle == 0) return KOR_OK;
  int16_t code = KorClose(&handle);
  // Cleared even when KorClose fails, so a second Close does nothing and returns KOR_OK instead of
  // using the old handle again.
  handle = 0;
  return code;
}

namespace {

int16_t TryOpen(const std::string &name, int16_t mode, KorHandle &handle) {
  OwnedStr arg(name);
  int16_t cache = 8;
  // Cleared before the call, so an earlier attempt's handle is not carried into this one.
  handle = 0;
  return KorOpen(&arg.s, &cache, &mode, &handle);
}

bool Opened(const std::string &name, KorHandle handle, Dataset &out) {
  // Closes whatever out still held, because overwriting its handle would leave that dataset open
  // with no way to reach it.
  out.Close();
  out.handle = handle;
  out.name = name;
  return true;
}

// Returns false in every case, so an opener can return its result directly. A DOS error alone does
// not say whether the dataset exists, so the data file's size is checked to separate a missing one
// from one that will not open.
bool ReportOpenFailure(const std::string &command, const std::string &name, int16_t code) {
  if (code == KOR_DOS_ERROR && FileSizeOf(DeriveFiles(name).data) < 0) {
    Complain(command,
             "there is no dataset named '" + name + "' (no file " + DeriveFiles(name).data +
                 "); check the name, or create it with 'korbase create'",
             EXIT_FAILED);
  } else {
    Fail(command, "cannot open '" + name + "'", code, Action::Open);
  }
  return false;
}

bool NameUsable(const std::string &command, const std::string &name) {
  // Recorded before the length check and the open, so that messages about a failed open can
  // already name the dataset.
  SetDatasetName(name);
  if (!name.empty() && name.size() <= 255) return true;
  Complain(command, "a dataset name is 1 to 255 bytes long", EXIT_FAILED);
  return false;
}

}  // namespace

// Tries just the requested mode, without the fallback that OpenDataset has.
bool OpenDatasetInMode(const std::string &command, const std::string &name, int16_t mode,
                       Dataset &out) {
  if (!NameUsable(command, name)) return false;
  KorHandle handle = 0;
  int16_t code = TryOpen(name, mode, handle);
  if (code == KOR_OK) return Opened(name, handle, out);
  return ReportOpenFailure(command, name, code);
}

bool OpenDataset(const std::string &command, const std::string &name, bool write, Dataset &out) {
  if (!NameUsable(command, name)) return false;
  // The shared modes let other programs go on working with the dataset.
  // They need byte locks; where the file system has none, only the plain
  // modes open.
  KorHandle handle = 0;
  int16_t code = TryOpen(name, write ? MODE_SHARED_UPDATE : MODE_SHARED_READ, handle);
  // Only a denied access leads to a second try, for example MODE_EXCLUSIVE after
  // MODE_SHARED_UPDATE. If that fails too, code still holds the first refusal, and that is what
  // gets reported.
  if (code == KOR_ACCESS_DENIED) {
    int16_t plain = TryOpen(name, write ? MODE_EXCLUSIVE : MODE_READ, handle);
    if (plain == KOR_OK) return Opened(name, handle, out);
  }
  if (code == KOR_OK) return Opened(name, handle, out);
  return ReportOpenFailure(command, name, code);
}

int16_t ReadInfo(KorHandle handle, InfoRecord &info) {
  // Cleared first, so the test below cannot find a pointer left from an earlier read and free it
  // again.
  info.raw = KorDatasetInfo{};
  int16_t code = KorInfo(&handle, &info.raw);
  if (info.raw.definitions != nullptr) {
    // Copied before the library's string is freed; the raw pointer is then nulled so that nobody
    // follows it.
    info.definitions.assign(info.raw.definitions, KorStrLen(info.raw.definitions));
    KorStrFree(info.raw.definitions);
    info.raw.definitions = nullptr;
  }
  return code;
}

bool Interrupted() { return gInterrupted != 0; }

// Once this has run, the first Ctrl+C no longer ends the process by itself, so long loops have to
// poll Interrupted and stop on their own.
void HandleInterrupts() {
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
}

}  // namespace korcli
