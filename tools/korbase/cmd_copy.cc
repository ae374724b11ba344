// backup and compact: whole copies of a dataset.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>

#include "byte_text.h"
#include "cli_common.h"
#include "commands.h"
#include "dataset_files.h"
#include "notes_dict.h"
#include "progress.h"

namespace korcli {
namespace {

// Both commands apply this to the names they are given before they touch a file. It prints its own
// complaint, so a caller that gets false has only to return EXIT_USAGE. The length is counted in
// bytes, not characters.
bool UsableDatasetName(const std::string &command, const std::string &name) {
  if (!name.empty() && name.size() <= 255) return true;
  Complain(command, "a dataset name is 1 to 255 bytes long", EXIT_USAGE);
  return false;
}

// FileSizeOf gives a negative number for a file that is not there, so an empty file still counts
// as present. The lock file is left out: a name with nothing but a lock file counts as free for a
// backup and as no dataset for a compaction.
bool AnyFileOf(const DatasetFiles &files) {
  return FileSizeOf(files.data) >= 0 || FileSizeOf(files.map) >= 0 ||
         FileSizeOf(files.firstKey) >= 0;
}

// Copies a file byte for byte; "" or why not.
std::string CopyFile(const std::string &from, const std::string &to, uint64_t &bytes) {
  // bytes is added to, not set, so that RunBackup can pass one counter through up to three copies
  // and report their sum. The figure means something only when "" comes back.
  std::ifstream in(from, std::ios::binary);
  if (!in) return "cannot read " + from + ": " + std::strerror(errno);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) return "cannot write " + to + ": " + std::strerror(errno);
  char buffer[1 << 16];
  while (in) {
    // A last, short read sets the stream's fail state but still delivers bytes, so gcount is asked
    // before the loop tests the stream again. A file of 100,000 bytes arrives as 65,536 and then
    // 34,464; one of exactly 65,536 needs a second read, which gets 0 and ends the loop.
    in.read(buffer, sizeof buffer);
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    out.write(buffer, got);
    bytes += static_cast<uint64_t>(got);
  }
  // Reaching the end of the file sets the end and fail bits but not the bad bit, so this test
  // tells a real read error from the normal end.
  if (in.bad()) return "reading " + from + " failed";
  // Bytes may still sit in the stream's buffer, and a full disk may show only when they are
  // flushed. A write that failed earlier in the loop is caught here too, because the stream keeps
  // its fail state.
  out.flush();
  if (!out) return "writing " + to + " failed (is the disk full?)";
  return "";
}

// The results of the removals are ignored, so this also serves when only some of the files were
// made, or none.
void RemoveFiles(const DatasetFiles &files) {
  for (const std::string *path : {&files.data, &files.map, &files.firstKey, &files.lock})
    std::remove(path->c_str());
}

// ---- backup ---------------------------------------------------------------

struct BackupArgs {
  std::string name, dest;
};

// The order matters: DEST is checked before anything is opened, the files are copied under the map
// lock, the source is released and closed, and only then is the copy given its lock file and
// verified. The status of that verification is the status of the command.
int RunBackup(const BackupArgs &a) {
  const std::string command = "backup";
  if (!UsableDatasetName(command, a.name) || !UsableDatasetName(command, a.dest)) return EXIT_USAGE;
  DatasetFiles from = DeriveFiles(a.name), to = DeriveFiles(a.dest);
  // The copies open their targets with trunc, which would empty existing files, and a failed
  // backup removes DEST's files. Both rely on this check having found no data, map or first-key
  // file there.
  if (AnyFileOf(to))
    return Complain(command,
                    "'" + a.dest + "' exists already (" + to.map +
                        "); pick another name, or remove it first with 'korbase kill " +
                        ShellQuoted(a.dest) + "'",
                    EXIT_FAILED);
  Dataset ds;
  if (!OpenDataset(command, a.name, false, ds)) return EXIT_FAILED;
  // Every writer in a shared mode changes the files only while it holds
  // the map lock, and has written the whole change before it releases it:
  // files copied under the lock hold every change whole or not at all.
  int16_t hold = 1;
  int16_t code = KorHoldMapLock(&ds.handle, &hold);
  if (code != KOR_OK)
    return Fail(command, "cannot take the map lock of '" + a.name + "'", code, Action::Read);
  uint64_t bytes = 0;
  std::string problem = CopyFile(from.data, to.data, bytes);
  if (problem.empty()) problem = CopyFile(from.map, to.map, bytes);
  // A dataset may have no first-key file; its absence is no error, and the copy then has none
  // either.
  if (problem.empty() && FileSizeOf(from.firstKey) >= 0)
    problem = CopyFile(from.firstKey, to.firstKey, bytes);
  // The same call with 0 gives the lock back. It runs whether or not the copying worked, so that
  // writers wait no longer than the copy takes, and its code is kept for later because a copy
  // problem is reported first.
  hold = 0;
  int16_t released = KorHoldMapLock(&ds.handle, &hold);
  ds.Close();
  if (problem.empty()) {
    // The lock file holds no data; the copy gets an empty one of its own.
    std::ofstream lock(to.lock, std::ios::binary | std::ios::trunc);
    if (!lock) problem = "cannot write " + to.lock + ": " + std::strerror(errno);
  }
  if (!problem.empty()) {
    // Whatever step failed, partly written files go too, so that DEST is free again for another
    // try.
    RemoveFiles(to);
    return Complain(command, problem + "; nothing was kept of the copy", EXIT_FAILED);
  }
  // The copy is complete at this point, so a failed release is only a warning and does not change
  // the exit status.
  if (released != KOR_OK)
    std::cerr << "korbase backup: warning: releasing the map lock gave " << CodeLabel(released)
              << "; it ended with this program all the same\n";
  std::cout << "copied '" << a.name << "' to '" << a.dest << "' (" << bytes
            << " bytes, taken under the map lock)\n";
  return VerifyDataset(command, a.dest, VerifyOutput::Text);
}

void AddBackup(CLI::App &app, Commands &commands) {
  // The parser writes the arguments through references into this object after AddBackup has
  // returned. The callback holds a share of the pointer, which keeps the object alive until the
  // command runs.
  auto a = std::make_shared<BackupArgs>();
  CLI::App *sub = AddSub(
      app, "backup", "Copy a dataset while other programs use it, then verify the copy.",
      "Copies a dataset's files to a new dataset DEST while holding its map lock, which every\n"
      "writer in a shared mode holds for the whole of a change: the copy holds each change\n"
      "whole or not at all, while other programs go on reading and, once the copy is taken,\n"
      "writing. The copy is then verified. Refused when DEST exists, and while a program has\n"
      "the dataset open exclusively.");
  sub->add_option("NAME", a->name, "dataset name")->required();
  sub->add_option("DEST", a->dest, "name of the copy")->required();
  commands.push_back({sub, [a] { return RunBackup(*a); }});
}

// ---- compact --------------------------------------------------------------

// The name of the dataset a compaction builds beside NAME: the same folder
// and extension, so that its files can be renamed onto NAME's.
std::string CompactionName(const std::string &name) {
  // "data/orders" gives "data/.korbase-compact-orders", and "orders", which has no slash, gives
  // ".korbase-compact-orders". Staying in the same folder keeps the later renames within one file
  // system, where rename can work.
  size_t slash = name.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  return name.substr(0, base) + ".korbase-compact-" + name.substr(base);
}

// Copies the notes, the dictionary and every record from one open dataset
// into another; "" or why not.
std::string CopyContents(KorHandle from, KorHandle to, uint64_t records, uint64_t &copied) {
  // Notes go first, then the dictionary, then the records, and the first failure ends the copy.
  // The target may then be half filled; RunCompact throws it away whenever the text returned is
  // not empty.
  std::vector<NamedText> named;
  int16_t code = ReadAllNotes(from, named);
  if (code != KOR_OK) return "reading the notes: " + CodeLabel(code);
  for (const NamedText &n : named) {
    OwnedStr name(n.first), text(n.second);
    code = KorWriteNote(&to, &name.s, &text.s);
    if (code != KOR_OK) return "writing a note: " + CodeLabel(code);
  }
  code = ReadAllDict(from, false, named);
  if (code != KOR_OK) return "reading the dictionary: " + CodeLabel(code);
  for (const NamedText &n : named) {
    OwnedStr name(n.first), text(n.second);
    code = KorWriteDict(&to, &name.s, &text.s);
    if (code != KOR_OK) return "writing a dictionary entry: " + CodeLabel(code);
  }
  // KorBOF sets the starting point for key number 0, and each KorGet below moves one record on
  // from there until KOR_NOT_FOUND, which is the normal end and leaves problem empty.
  int16_t keyNumber = 0;
  code = KorBOF(&from, &keyNumber);
  if (code != KOR_OK) return "starting the walk: " + CodeLabel(code);
  Progress progress;
  ProgressStart(progress, "compacting", records, "records");
  OwnedStr value, found, primary, record;
  // Records are both read and stored in packed form, so their fields are never taken apart on the
  // way.
  int16_t step = static_cast<int16_t>(GET_NEXT | RETURN_PACKED);
  int16_t put = static_cast<int16_t>(PUT_ADD_ONLY | PUT_PACKED);
  std::string problem;
  for (;;) {
    code = KorGet(&from, &keyNumber, &step, &value.s, &found.s, &primary.s, &record.s);
    if (code == KOR_NOT_FOUND) break;
    if (code != KOR_OK && code != 765) {
      // copied counts the records already stored, so the one that failed is the next: after 41
      // good records the message names record 42.
      problem = "reading record " + std::to_string(copied + 1) + ": " + CodeLabel(code);
      break;
    }
    // 765: a record of 0 bytes, stored as one.
    OwnedStr key(primary.bytes()), packed(code == 765 ? std::string() : record.bytes());
    code = KorPut(&to, &key.s, &packed.s, &put);
    if (code != KOR_OK) {
      problem = "storing '" + BriefBytes(primary.bytes()) + "': " + CodeLabel(code);
      break;
    }
    ++copied;
    ProgressAdvance(progress);
    // The test comes after a record has been stored and counted, so an interrupt stops the walk
    // between records. It is treated like any other problem, and RunCompact then cleans up in the
    // usual way.
    if (Interrupted()) {
      problem = "interrupted";
      break;
    }
  }
  // Every way out of the loop is a break, so the progress display is finished on errors and
  // interrupts as well.
  ProgressFinish(progress);
  return problem;
}

// Works in stages: open the old dataset exclusively, create and fill a new one under a temporary
// name, verify it, compare record counts, then rename its files over the old ones. Until the first
// rename the old files are only read, so any earlier failure can drop the new files and leave the
// dataset as it was.
int RunCompact(const std::string &name) {
  const std::string command = "compact";
  if (!UsableDatasetName(command, name)) return EXIT_USAGE;
  DatasetFiles files = DeriveFiles(name);
  if (!AnyFileOf(files))
    return Complain(command,
                    "there is no dataset named '" + name + "' (no file " + files.data + ")",
                    EXIT_FAILED);
  // The exclusive open proves that nobody else has the dataset open, and
  // keeps it so while the copy is made.
  Dataset old;
  {
    OwnedStr arg(name);
    int16_t cache = 8, mode = MODE_EXCLUSIVE;
    int16_t code = KorOpen(&arg.s, &cache, &mode, &old.handle);
    // These two codes are taken to mean that another program has the dataset open, and get advice
    // of their own; other codes go through Fail.
    if (code == KOR_ACCESS_DENIED || code == KOR_BUSY)
      return Complain(command,
                      "'" + name +
                          "' is open in another program; close it everywhere before "
                          "compacting",
                      EXIT_FAILED);
    if (code != KOR_OK) return Fail(command, "cannot open '" + name + "'", code, Action::Open);
  }
  InfoRecord info;
  int16_t code = ReadInfo(old.handle, info);
  if (code != KOR_OK)
    return Fail(command, "cannot read the dataset information", code, Action::Read);
  const std::string temp = CompactionName(name);
  const DatasetFiles tempFiles = DeriveFiles(temp);
  RemoveFiles(tempFiles);  // what an interrupted compaction left
  {
    // Key length, group size, options and definitions come from the old dataset. The number of
    // groups does not: the new one starts with a single group slot, so that an old large
    // allocation is not carried over.
    OwnedStr n(temp), d(info.definitions);
    int16_t keyLength = info.raw.keyLength, groupSize = static_cast<int16_t>(info.raw.groupSize);
    int16_t groups = 1, options = info.raw.createOptions;
    code = KorCreate(&n.s, &keyLength, &groupSize, &groups, &options, &d.s);
    if (code != KOR_OK)
      return Fail(command, "cannot create the new dataset " + temp, code, Action::Create);
  }
  uint64_t copied = 0;
  std::string problem;
  {
    // The inner block ends the life of this handle before the verification, since the new dataset
    // is open exclusively while it is being filled.
    Dataset fresh;
    OwnedStr n(temp);
    int16_t cache = 8, mode = MODE_EXCLUSIVE;
    code = KorOpen(&n.s, &cache, &mode, &fresh.handle);
    if (code != KOR_OK) {
      problem = "opening the new dataset: " + CodeLabel(code);
    } else {
      // Installed only now, so that from here on SIGINT and SIGTERM set the flag that CopyContents
      // polls, and the temporary files can be removed.
      HandleInterrupts();
      problem =
          CopyContents(old.handle, fresh.handle,
                       static_cast<uint64_t>(info.raw.records < 0 ? 0 : info.raw.records), copied);
      // Closed by hand because the destructor would drop the code, and a failed close can mean
      // that buffers were not written back. An earlier problem keeps its place in the message.
      int16_t closed = fresh.Close();
      if (problem.empty() && closed != KOR_OK)
        problem = "closing the new dataset: " + CodeLabel(closed);
    }
  }
  // The new files replace the old only when they are whole and sound.
  if (problem.empty() && VerifyDataset(command, temp, VerifyOutput::Quiet) != EXIT_OK)
    problem = "the new dataset did not verify";
  InfoRecord after;
  if (problem.empty()) {
    Dataset check;
    if (!OpenDatasetInMode(command, temp, MODE_READ, check) ||
        ReadInfo(check.handle, after) != KOR_OK)
      problem = "the new dataset cannot be read back";
    else if (after.raw.records != info.raw.records ||
             static_cast<int64_t>(copied) != info.raw.records)
      problem = "the new dataset holds " + std::to_string(after.raw.records) +
                " records, the old " + std::to_string(info.raw.records);
  }
  if (!problem.empty()) {
    old.Close();
    RemoveFiles(tempFiles);
    return Complain(command,
                    "cannot compact '" + name + "': " + problem + "; '" + name + "' is as it was",
                    EXIT_FAILED);
  }
  // The map file goes last: it names the geometry of the data file beside
  // it. The old dataset stays open exclusively until the new files are in
  // place, so that no program opens it (and writes into files about to be
  // replaced) between its close and the renames; its close afterwards
  // reaches only the replaced files, which it still holds.
  bool renamed = std::rename(tempFiles.data.c_str(), files.data.c_str()) == 0;
  // When the new dataset has no first-key file, an old one must not stay beside the new data, so
  // it is removed instead of replaced.
  if (renamed && FileSizeOf(tempFiles.firstKey) >= 0)
    renamed = std::rename(tempFiles.firstKey.c_str(), files.firstKey.c_str()) == 0;
  else if (renamed)
    std::remove(files.firstKey.c_str());
  if (renamed) renamed = std::rename(tempFiles.map.c_str(), files.map.c_str()) == 0;
  // Closing the old dataset may change errno, so the reason a rename failed is saved before the
  // close and put back after it.
  const int renameError = errno;
  old.Close();
  errno = renameError;
  if (!renamed)
    return Complain(command,
                    "moving the new files into place failed: " + std::string(std::strerror(errno)) +
                        "; the new dataset is " + temp + ": run 'korbase verify " +
                        ShellQuoted(name) + "'",
                    EXIT_FAILED);
  // The other temporary files have been renamed away; only the lock file is left under the
  // temporary name. The dataset's own lock file was never replaced.
  std::remove(tempFiles.lock.c_str());
  std::cout << "compacted '" << name << "': " << static_cast<uint16_t>(info.raw.groups) << " group"
            << (info.raw.groups == 1 ? "" : "s") << " to "
            << static_cast<uint16_t>(after.raw.groups) << ", " << copied << " record"
            << (copied == 1 ? "" : "s") << " with the same notes and dictionary\n";
  return EXIT_OK;
}

void AddCompact(CLI::App &app, Commands &commands) {
  auto name = std::make_shared<std::string>();
  CLI::App *sub =
      AddSub(app, "compact", "Rewrite a dataset into the fewest groups.",
             "Rewrites a dataset into the fewest groups: a new dataset with the same definitions,\n"
             "notes, dictionary and records is made beside it, verified, and only then put in its\n"
             "place. Refused while any program has the dataset open.");
  sub->add_option("NAME", *name, "dataset name")->required();
  commands.push_back({sub, [name] { return RunCompact(*name); }});
}

}  // namespace

// The one function here visible outside this file; the rest sits in the unnamed namespace and is
// reached through the callbacks registered here.
void AddCopyCommands(CLI::App &app, Commands &commands) {
  AddBackup(app, commands);
  AddCompact(app, commands);
}

}  // namespace korcli
