#include "cli_common.h"

#include <csignal>
#include <cstdio>
#include <iostream>

#include "dataset_files.h"

namespace korcli {
namespace {

volatile std::sig_atomic_t gInterrupted = 0;

extern "C" void OnInterrupt(int) { gInterrupted = 1; }

const char *GeneralAdvice(int16_t code) {
  switch (code) {
    case KOR_OK: return "the operation succeeded.";
    case KOR_NOT_FOUND: return "nothing is stored under that name or key.";
    case KOR_UPDATE_VIOLATION:
      return "with --add-only the key must be new, with --replace-only it must already be stored.";
    case KOR_ACCESS_DENIED:
      return "another program has the dataset open in a way that excludes this one (exclusively, "
             "or read-only while this command must write); close it there and try again.";
    case KOR_BAD_DATASET_NUMBER:
      return "the dataset was closed while in use; run the command again.";
    case KOR_BAD_FORMAT: return "a definition or format text was refused; check its field letters.";
    case KOR_INVALID_KEY:
      return "the key is empty, longer than the dataset's key length, or holds the byte 0x01.";
    case KOR_BAD_PARAMETER_VALUE:
      return "an argument is out of range (a name or text longer than 255 bytes, a key number that "
             "is not a key of the dataset, or a value outside its limits).";
    case KOR_BAD_FILE:
      return "the map file is not a valid dataset header (signature or group size wrong) or the "
             "key "
             "definitions are missing; the dataset is damaged: see 'korbase verify' and "
             "'korbase rebuild'.";
    case KOR_ALREADY_EXISTS: return "it exists already.";
    case KOR_NO_ROOM:
      return "there is no room left (the notes area holds about a thousand bytes in all, and a "
             "handle holds at most 32 key locks).";
    case KOR_DISK_FULL: return "a write failed: the disk may be full.";
    case KOR_OUT_OF_MEMORY: return "the library ran out of memory.";
    case KOR_DOS_ERROR:
      return "a dataset file was not found or could not be opened, created or deleted; check the "
             "name, the folder and its permissions.";
    case KOR_DISK_ERROR:
      return "reading or writing a dataset file failed; the files may be damaged or cut short: run "
             "'korbase verify'.";
    case KOR_DATA_VALIDITY_CHECK:
      return "a group failed its structure check twice: the data file is damaged; run "
             "'korbase verify' to see where.";
    case KOR_INVALID_SECONDARY_KEY:
      return "a secondary-key field is longer than its key length or holds the byte 0x01.";
    case KOR_SEQUENCE_ERROR:
      return "the index was met out of order: the group table may be damaged; run "
             "'korbase rebuild'.";
    case KOR_OUT_OF_FILE_HANDLES:
      return "the system ran out of file handles; close other programs or raise the limit.";
    case KOR_BUSY:
      return "another program holds the dataset's lock (or a long operation runs); try again "
             "later.";
    case KOR_INTERUPTED: return "the operation was cancelled.";
    case 321:
    case 333:
    case 555:
    case 666:
      return "a long record's chain of pieces is broken: the data file is damaged; run "
             "'korbase verify'.";
    case 345:
      return "a secondary-key entry names a record that is not stored: the index is inconsistent; "
             "'korbase dump' and 'korbase load' into a new dataset rebuild it.";
    case 346:
    case 347:
    case 348:
      return "the record and its secondary-key entries could not be changed together; the index "
             "may be inconsistent: run 'korbase verify'.";
    case 456: return "the library could not tell the size of the record memory.";
    case 501:
    case 502:
    case 503:
    case 504: return "the stored record does not follow the dataset's definitions.";
    case 765: return "the record is empty (0 bytes).";
    case 888:
      return "the dataset's files or tables could not be made ready; the dataset may be damaged.";
    case 1001:
    case 1002:
    case 1003:
    case 1004:
    case 1005:
    case 1006:
      return "the first-key file does not match the data file; run 'korbase rebuild NAME' to "
             "write it anew.";
    case 1014:
      return "the group table names an impossible group; run 'korbase rebuild NAME' to write it "
             "anew.";
    case 2001:
    case 2002:
    case 2003:
    case 2005: return "a group of the data file is damaged; run 'korbase verify' to see which.";
    default: return "the library reported an unexpected status.";
  }
}

// Advice that depends on what the tool was doing.
const char *ContextAdvice(int16_t code, Action action) {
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
    default: break;
  }
  return nullptr;
}

}  // namespace

void OwnedStr::reset(const std::string &bytes) {
  KorStrFree(s);
  s = KorStrAlloc(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::string OwnedStr::bytes() const {
  return s == nullptr ? std::string() : std::string(s, KorStrLen(s));
}

std::string CodeName(int16_t code) {
  OwnedStr name;
  name.s = KorReturnCode(&code);
  return name.bytes();
}

std::string CodeLabel(int16_t code) {
  std::string name = CodeName(code);
  if (name.find('(') != std::string::npos) return name;
  return name + " (" + std::to_string(code) + ")";
}

std::string Explain(int16_t code, Action action) {
  const char *contextual = ContextAdvice(code, action);
  return contextual != nullptr ? contextual : GeneralAdvice(code);
}

int Fail(const std::string &command, const std::string &what, int16_t code, Action action) {
  std::cerr << "korbase " << command << ": " << what << ": " << CodeLabel(code) << ": "
            << Explain(code, action) << "\n";
  return EXIT_FAILED;
}

int Complain(const std::string &command, const std::string &message, int status) {
  std::cerr << "korbase " << command << ": " << message;
  if (status == EXIT_USAGE) std::cerr << " (see 'korbase " << command << " --help')";
  std::cerr << "\n";
  return status;
}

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
  handle = 0;
  return code;
}

namespace {

int16_t TryOpen(const std::string &name, int16_t mode, KorHandle &handle) {
  OwnedStr arg(name);
  int16_t cache = 8;
  handle = 0;
  return KorOpen(&arg.s, &cache, &mode, &handle);
}

bool Opened(const std::string &name, KorHandle handle, Dataset &out) {
  out.Close();
  out.handle = handle;
  out.name = name;
  return true;
}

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
  if (!name.empty() && name.size() <= 255) return true;
  Complain(command, "a dataset name is 1 to 255 bytes long", EXIT_FAILED);
  return false;
}

}  // namespace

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
  if (code == KOR_ACCESS_DENIED) {
    int16_t plain = TryOpen(name, write ? MODE_EXCLUSIVE : MODE_READ, handle);
    if (plain == KOR_OK) return Opened(name, handle, out);
  }
  if (code == KOR_OK) return Opened(name, handle, out);
  return ReportOpenFailure(command, name, code);
}

int16_t ReadInfo(KorHandle handle, InfoRecord &info) {
  info.raw = KorDatasetInfo{};
  int16_t code = KorInfo(&handle, &info.raw);
  if (info.raw.definitions != nullptr) {
    info.definitions.assign(info.raw.definitions, KorStrLen(info.raw.definitions));
    KorStrFree(info.raw.definitions);
    info.raw.definitions = nullptr;
  }
  return code;
}

bool Interrupted() { return gInterrupted != 0; }

void HandleInterrupts() {
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
}

}  // namespace korcli
