// A scripted process on one dataset, for tests that start several real
// processes against it and check what each one saw.
//
//   share_agent DATASET [SCRIPT] [-o OUTPUT]
//
// The script (a file, or standard input when absent or "-") holds one
// operation per line; the agent prints one line per operation to OUTPUT
// (standard output by default) and flushes it at once, so that a test that
// kills the agent knows how far it got. Operations:
//
//   create KEYLEN GROUPSIZE INITIAL OPTIONS DEFINITIONS
//                            KorCreate            -> create RC
//   open MODE [CACHE]        KorOpen              -> open RC
//   close                    KorClose             -> close RC
//   put KEY LEN SEED         KorPut of Pattern()  -> put KEY RC
//   rput KEY LEN SEED        KorPut of KeyedRecord() -> rput KEY RC
//   get KEY                  GET_FIND, packed     -> get KEY RC LEN HASH SEED
//   delete KEY               KorDelete            -> delete KEY RC
//   bof K | eof K            KorBOF / KorEOF      -> bof RC
//   next K | prev K          one step, keys only  -> next RC FOUND PRIMARY
//   walk K FORM              KorBOF, then GET_NEXT to the end; FORM is keys
//                            or packed, with a trailing v to list the keys
//                            -> walk count=N end=RC order=ok|bad:A>=B busy=N
//                               mixed=N [keys=a,b,...]
//   walks PATH MAX K FORM [MOVE]
//                            walks as above, again and again until the file
//                            PATH exists or MAX walks were made, each
//                            followed by a KorMovePtr of MOVE entries when
//                            given; one walk line (and movptr line) each
//   movptr K COUNT           KorMovePtr           -> movptr RC
//   note NAME TEXT...        KorWriteNote         -> note NAME RC
//   readnote NAME            KorReadNote          -> readnote NAME RC TEXT
//   dict NAME TEXT...        KorWriteDict         -> dict NAME RC
//   readdict NAME            KorReadDict (find)   -> readdict NAME RC TEXT
//   deldict NAME             KorDeleteDict        -> deldict NAME RC
//   dictwalk                 KorSetDictBof, DICT_NEXT to the end
//                            -> dictwalk end=RC names=a,b,...
//   flush                    KorFlush             -> flush RC
//   info                     KorInfo              -> info RC records=N groups=N spares=N
//   table                    this open's copy of the header's group counts,
//                            as it stands (no refresh)
//                            -> table groups=N spares=N structure=N
//   lock | unlock            the map lock itself  -> lock RC
//   sleep MS                                      -> sleep MS
//   touch PATH               makes a file         -> touch
//   wait PATH [MS]           until the file exists -> wait ok|timeout
//   crash                    SIGKILL to itself    -> crash (printed first)
//   trap EXT AT NTH ACTION [PAUSED RESUME]
//                            arms a trap on the library's writes to the
//                            file of the set with extension EXT (.krd, .krm,
//                            .krf or .krj; * for any of them): the NTH write that starts at offset
//                            AT (a number; * for any; + for at or past the
//                            file's length when the trap is armed) springs
//                            it. ACTION: kill (SIGKILL instead of the
//                            write), kill-after (the write, then SIGKILL),
//                            pause (makes PAUSED, waits for RESUME (two
//                            minutes at most), then writes and goes on)
//                            -> trap
//   rtrap EXT AT NTH PAUSED RESUME
//                            the same for the library's reads: after the
//                            NTH read at offset AT of that file, makes
//                            PAUSED and waits for RESUME  -> rtrap
//   noviews                  the library gets no shared views of its files
//                            (it then reads the map file's counters, so
//                            that an rtrap on them can spring)  -> noviews
//   exit [CODE]              leaves normally (the library's detach closes
//                            what is still open)  -> exit
//
// The exit status is 0 unless exit gives another, or a line could not be
// understood (2).
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "share_agent.h"
#include "format/key_text.h"
#include "korbase.h"
#include "files/map_lock.h"
#include "dataset/dataset.h"

namespace {

using shareagent::Pattern;
using shareagent::SeedOf;

std::FILE *gOut = stdout;
std::string gName;
KorHandle gHandle = 0;

void Say(const std::string &line) {
  std::fputs(line.c_str(), gOut);
  std::fputc('\n', gOut);
  std::fflush(gOut);
}

// An owned String argument.
struct Arg {
  KorStr s = nullptr;
  Arg() = default;
  explicit Arg(const std::string &bytes) { s = KorStrAlloc(bytes.data(), static_cast<uint32_t>(bytes.size())); }
  ~Arg() { KorStrFree(s); }
  Arg(const Arg &) = delete;
  Arg &operator=(const Arg &) = delete;
  std::string Text() const { return s ? std::string(s, KorStrLen(s)) : std::string(); }
};

std::string Num(long long v) { return std::to_string(v); }

std::string Rest(std::istringstream &in) {
  std::string rest;
  std::getline(in, rest);
  size_t start = rest.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : rest.substr(start);
}

// ---- Records ----------------------------------------------------------------

int16_t Put(const std::string &key, uint32_t length, uint32_t seed) {
  Arg k(key), record(Pattern(key, length, seed));
  int16_t options = PUT_PACKED;
  return KorPut(&gHandle, &k.s, &record.s, &options);
}

struct Read {
  int16_t code = -1;
  std::string found, primary, record;
};

Read Get(int16_t keyNumber, int options, const std::string &value = std::string()) {
  Arg v(value), found, primary, record;
  auto o = static_cast<int16_t>(options);
  Read r;
  r.code = KorGet(&gHandle, &keyNumber, &o, &v.s, &found.s, &primary.s, &record.s);
  r.found = found.Text();
  r.primary = primary.Text();
  r.record = record.Text();
  return r;
}

std::string DescribeGet(const std::string &key) {
  Read r = Get(0, GET_FIND | RETURN_PACKED, key);
  std::string line = "get " + key + " " + Num(r.code);
  if (r.code != KOR_OK) return line;
  int64_t seed = SeedOf(key, r.record);
  line += " " + Num(static_cast<long long>(r.record.size())) + " " + Num(shareagent::Fnv(r.record));
  line += seed >= 0 ? " " + Num(seed) : seed == shareagent::SEED_MIXED ? " mixed" : " -";
  return line;
}

int Compare(const std::string &a, const std::string &b) {
  return kor::CompareText(true, reinterpret_cast<const uint8_t *>(a.c_str()), kor::UNBOUNDED,
                          reinterpret_cast<const uint8_t *>(b.c_str()), kor::UNBOUNDED);
}

// A walk from the first entry to the end. A step that answers KOR_BUSY (the
// walk met another process's change and its place could not be taken up
// again in one step, or the map lock for a table re-read was not had) is
// taken again; a long run of them ends the walk rather than spin forever.
std::string Walk(int16_t keyNumber, const std::string &form) {
  const bool packed = form.rfind("packed", 0) == 0;
  const bool list = !form.empty() && form.back() == 'v';
  int16_t code = KorBOF(&gHandle, &keyNumber);
  long count = 0, busy = 0, mixed = 0, busyRun = 0;
  bool ordered = true;
  std::string previous, keys, disorder;
  while (code == KOR_OK) {
    Read r = Get(keyNumber, GET_NEXT | (packed ? RETURN_PACKED : RETURN_KEYS));
    if (r.code == KOR_BUSY && busyRun < 1000) {
      ++busy;
      ++busyRun;
      continue;
    }
    busyRun = 0;
    // A record of 0 bytes is refused as a packed String, with its keys
    // already returned.
    if (packed && r.code == kor::ERR_EMPTY_PACKED_RECORD) r.code = KOR_OK;
    code = r.code;
    if (code != KOR_OK) break;
    if (count > 0 && Compare(previous, r.found) >= 0 && ordered) {
      ordered = false;
      disorder = previous + ">=" + r.found;
    }
    if (packed && SeedOf(r.primary, r.record) == shareagent::SEED_MIXED) ++mixed;
    previous = r.found;
    ++count;
    if (list) keys += (keys.empty() ? "" : ",") + r.found;
  }
  std::string line = "walk count=" + Num(count) + " end=" + Num(code) + " order=" + (ordered ? "ok" : "bad:" + disorder) +
                     " busy=" + Num(busy) + " mixed=" + Num(mixed);
  if (list) line += " keys=" + keys;
  return line;
}

// ---- Notes and dictionary -----------------------------------------------------

std::string DictWalk() {
  int16_t code = KorSetDictBof(&gHandle);
  std::string names;
  while (code == KOR_OK) {
    Arg name, text;
    int16_t options = DICT_NEXT | DICT_NAMES_ONLY;
    code = KorReadDict(&gHandle, &name.s, &text.s, &options);
    if (code == KOR_OK) names += (names.empty() ? "" : ",") + name.Text();
  }
  return "dictwalk end=" + Num(code) + " names=" + names;
}

// ---- Stopping at a chosen write ----------------------------------------------
//
// The library reads and writes its files only through pread and pwrite.
// This program defines both itself, so every read and write of the library
// passes here first, and a trap can stop the process at an exact point
// inside an operation: before or after one particular write, or after one
// particular read.

enum class TrapAction { NONE, KILL, KILL_AFTER, PAUSE };

struct Trap {
  TrapAction action = TrapAction::NONE;
  std::string extension;
  bool anyOffset = false;
  int64_t offset = 0;       // exact offset, or the least one with atOrPast
  bool atOrPast = false;
  long remaining = 0;       // matching writes until it springs
  std::string paused, resume;
};
Trap gTrap, gReadTrap;
bool gNoViews = false;
bool gInTrap = false;

std::string PathOf(int fd) {
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return std::string();
  return std::string(path, static_cast<size_t>(n));
}

bool EndsWith(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether this call springs the trap (counting it when it matches).
bool Springs(Trap &trap, int fd, int64_t offset) {
  if (trap.action == TrapAction::NONE || gInTrap) return false;
  gInTrap = true;
  const std::string path = PathOf(fd);
  const std::string stem = gName.substr(gName.find_last_of('/') + 1) + ".";
  const bool anyFile = trap.extension == "*" && path.size() > stem.size() &&
                       path.compare(path.find_last_of('/') + 1, stem.size(), stem) == 0;
  bool match = (anyFile || EndsWith(path, trap.extension)) &&
               (trap.anyOffset || (trap.atOrPast ? offset >= trap.offset : offset == trap.offset));
  gInTrap = false;
  return match && --trap.remaining == 0;
}

ssize_t RealWrite(int fd, const void *bytes, size_t count, int64_t offset) {
  return static_cast<ssize_t>(syscall(SYS_pwrite64, fd, bytes, count, offset));
}

// Bounded, so that an agent whose test died does not wait for ever.
void WaitForFileToExist(const std::string &path) {
  struct stat st;
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (stat(path.c_str(), &st) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ssize_t TrappedWrite(int fd, const void *bytes, size_t count, int64_t offset) {
  if (!Springs(gTrap, fd, offset)) return RealWrite(fd, bytes, count, offset);
  const TrapAction action = gTrap.action;
  gTrap.action = TrapAction::NONE;
  if (action == TrapAction::KILL) kill(getpid(), SIGKILL);
  if (action == TrapAction::PAUSE) {
    std::ofstream(gTrap.paused).put('x');
    WaitForFileToExist(gTrap.resume);
  }
  ssize_t written = RealWrite(fd, bytes, count, offset);
  if (action == TrapAction::KILL_AFTER) kill(getpid(), SIGKILL);
  return written;
}

int64_t FileLengthOf(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

ssize_t TrappedRead(int fd, void *bytes, size_t count, int64_t offset) {
  ssize_t got = static_cast<ssize_t>(syscall(SYS_pread64, fd, bytes, count, offset));
  if (Springs(gReadTrap, fd, offset)) {
    gReadTrap.action = TrapAction::NONE;
    std::ofstream(gReadTrap.paused).put('x');
    WaitForFileToExist(gReadTrap.resume);
  }
  return got;
}

// Reads the arguments of a trap line into trap.
void ArmTrap(std::istringstream &in, Trap *trap, bool reads) {
  std::string at, action = "pause";
  long nth = 1;
  in >> trap->extension >> at >> nth;
  if (!reads) in >> action;
  in >> trap->paused >> trap->resume;
  trap->anyOffset = at == "*";
  trap->atOrPast = at == "+";
  trap->offset = trap->atOrPast ? FileLengthOf(gName + trap->extension) : trap->anyOffset ? 0 : std::stoll(at);
  trap->remaining = nth < 1 ? 1 : nth;
  trap->action = action == "kill"         ? TrapAction::KILL
                 : action == "kill-after" ? TrapAction::KILL_AFTER
                 : action == "pause"      ? TrapAction::PAUSE
                                          : TrapAction::NONE;
}


// ---- The script ---------------------------------------------------------------

bool Run(const std::string &line) {
  std::istringstream in(line);
  std::string op;
  in >> op;
  if (op.empty() || op[0] == '#') return true;
  if (op == "create") {
    int keyLength = 0, groupSize = 0, initial = 0, options = 0;
    std::string definitions;
    in >> keyLength >> groupSize >> initial >> options >> definitions;
    Arg n(gName), d(definitions);
    int16_t k = static_cast<int16_t>(keyLength), g = static_cast<int16_t>(groupSize),
            i = static_cast<int16_t>(initial), o = static_cast<int16_t>(options);
    Say("create " + Num(KorCreate(&n.s, &k, &g, &i, &o, &d.s)));
  } else if (op == "noviews") {
    gNoViews = true;
    Say("noviews");
  } else if (op == "open") {
    int mode = -1, cache = 0;
    in >> mode >> cache;
    Arg n(gName);
    int16_t m = static_cast<int16_t>(mode), c = static_cast<int16_t>(cache);
    Say("open " + Num(KorOpen(&n.s, &c, &m, &gHandle)));
  } else if (op == "close") {
    Say("close " + Num(KorClose(&gHandle)));
  } else if (op == "put") {
    std::string key;
    uint32_t length = 0, seed = 0;
    in >> key >> length >> seed;
    Say("put " + key + " " + Num(Put(key, length, seed)));
  } else if (op == "rput") {
    std::string key;
    uint32_t length = 0, seed = 0;
    in >> key >> length >> seed;
    Arg k(key), record(shareagent::KeyedRecord(key, length, seed));
    int16_t options = PUT_PACKED;
    Say("rput " + key + " " + Num(KorPut(&gHandle, &k.s, &record.s, &options)));
  } else if (op == "get") {
    std::string key;
    in >> key;
    Say(DescribeGet(key));
  } else if (op == "delete") {
    std::string key;
    in >> key;
    Arg k(key);
    Say("delete " + key + " " + Num(KorDelete(&gHandle, &k.s)));
  } else if (op == "bof" || op == "eof") {
    int keyNumber = 0;
    in >> keyNumber;
    int16_t k = static_cast<int16_t>(keyNumber);
    Say(op + " " + Num(op == "bof" ? KorBOF(&gHandle, &k) : KorEOF(&gHandle, &k)));
  } else if (op == "next" || op == "prev") {
    int keyNumber = 0;
    in >> keyNumber;
    Read r = Get(static_cast<int16_t>(keyNumber), (op == "next" ? GET_NEXT : GET_PREVIOUS) | RETURN_KEYS);
    Say(op + " " + Num(r.code) + " " + r.found + " " + r.primary);
  } else if (op == "walk") {
    int keyNumber = 0;
    std::string form = "keys";
    in >> keyNumber >> form;
    Say(Walk(static_cast<int16_t>(keyNumber), form));
  } else if (op == "walks") {
    std::string path, form = "keys";
    long max = 0;
    int keyNumber = 0;
    int32_t move = 0;
    in >> path >> max >> keyNumber >> form >> move;
    struct stat st;
    for (long i = 0; i < max && stat(path.c_str(), &st) != 0; ++i) {
      Say(Walk(static_cast<int16_t>(keyNumber), form));
      if (move != 0) {
        int16_t k = static_cast<int16_t>(keyNumber), messages = 1;
        int32_t count = move;
        Say("movptr " + Num(KorMovePtr(&gHandle, &k, &count, &messages)));
      }
    }
  } else if (op == "movptr") {
    int keyNumber = 0;
    int32_t count = 0;
    in >> keyNumber >> count;
    int16_t k = static_cast<int16_t>(keyNumber), messages = 1;
    Say("movptr " + Num(KorMovePtr(&gHandle, &k, &count, &messages)));
  } else if (op == "note" || op == "dict") {
    std::string name;
    in >> name;
    Arg n(name), t(Rest(in));
    int16_t code = op == "note" ? KorWriteNote(&gHandle, &n.s, &t.s) : KorWriteDict(&gHandle, &n.s, &t.s);
    Say(op + " " + name + " " + Num(code));
  } else if (op == "readnote" || op == "readdict") {
    std::string name;
    in >> name;
    Arg n(name), t;
    int16_t options = 0;
    int16_t code = op == "readnote" ? KorReadNote(&gHandle, &n.s, &t.s) : KorReadDict(&gHandle, &n.s, &t.s, &options);
    Say(op + " " + name + " " + Num(code) + " " + t.Text());
  } else if (op == "deldict") {
    std::string name;
    in >> name;
    Arg n(name);
    Say("deldict " + name + " " + Num(KorDeleteDict(&gHandle, &n.s)));
  } else if (op == "dictwalk") {
    Say(DictWalk());
  } else if (op == "flush") {
    Say("flush " + Num(KorFlush(&gHandle)));
  } else if (op == "info") {
    KorDatasetInfo info;
    std::memset(&info, 0, sizeof info);
    int16_t code = KorInfo(&gHandle, &info);
    KorStrFree(info.definitions);
    Say("info " + Num(code) + " records=" + Num(info.records) + " groups=" + Num(info.groups) +
        " spares=" + Num(info.spareGroups));
  } else if (op == "table") {
    // The table's own length is not kept beside it, so only the counts are
    // shown: reading entries by a count that may not match the table
    // would be the very overrun to look for.
    const kor::DatasetControlBlock *block = kor::BlockOf(gHandle);
    Say("table groups=" + Num(gHandle ? block->header.groupCount : 0) + " spares=" +
        Num(gHandle ? block->header.spareGroups : 0) + " structure=" +
        Num(gHandle ? block->header.structureCount : 0));
  } else if (op == "lock" || op == "unlock") {
    kor::DatasetControlBlock *block = kor::BlockOf(gHandle);
    int16_t code = KOR_BAD_DATASET_NUMBER;
    if (gHandle != 0) code = op == "lock" ? kor::Code(kor::SetMapLock(block, 0)) : kor::Code(kor::ClearMapLock(block, 0));
    Say(op + " " + Num(code));
  } else if (op == "sleep") {
    long ms = 0;
    in >> ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    Say("sleep " + Num(ms));
  } else if (op == "touch") {
    std::string path;
    in >> path;
    std::ofstream(path).put('x');
    Say("touch");
  } else if (op == "wait") {
    std::string path;
    long ms = 60000;
    in >> path >> ms;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    struct stat st;
    bool there = false;
    while (!(there = stat(path.c_str(), &st) == 0) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Say(std::string("wait ") + (there ? "ok" : "timeout"));
  } else if (op == "crash") {
    Say("crash");
    kill(getpid(), SIGKILL);
  } else if (op == "trap" || op == "rtrap") {
    ArmTrap(in, op == "trap" ? &gTrap : &gReadTrap, op == "rtrap");
    Say(op);
  } else if (op == "exit") {
    int code = 0;
    in >> code;
    Say("exit");
    std::exit(code);
  } else {
    Say("? " + line);
    return false;
  }
  return true;
}

}  // namespace

// Shared read-only views of files are refused after noviews; every other
// mapping (the allocator's among them) goes through.
extern "C" void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
  if (gNoViews && fd >= 0 && (flags & MAP_SHARED) != 0) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  return reinterpret_cast<void *>(syscall(SYS_mmap, address, length, protection, flags, fd, offset));
}
extern "C" void *mmap64(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
  return mmap(address, length, protection, flags, fd, offset);
}

extern "C" ssize_t pread(int fd, void *bytes, size_t count, off_t offset) {
  return TrappedRead(fd, bytes, count, offset);
}
extern "C" ssize_t pread64(int fd, void *bytes, size_t count, off_t offset) {
  return TrappedRead(fd, bytes, count, offset);
}
extern "C" ssize_t pwrite(int fd, const void *bytes, size_t count, off_t offset) {
  return TrappedWrite(fd, bytes, count, offset);
}
extern "C" ssize_t pwrite64(int fd, const void *bytes, size_t count, off_t offset) {
  return TrappedWrite(fd, bytes, count, offset);
}

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: share_agent DATASET [SCRIPT|-] [-o OUTPUT]\n");
    return 2;
  }
  gName = argv[1];
  std::string script = "-";
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      gOut = std::fopen(argv[++i], "w");
      if (gOut == nullptr) return 2;
    } else {
      script = argv[i];
    }
  }
  std::ifstream file;
  std::istream *in = &std::cin;
  if (script != "-") {
    file.open(script);
    if (!file) return 2;
    in = &file;
  }
  int status = 0;
  std::string line;
  while (std::getline(*in, line)) {
    if (!Run(line)) status = 2;
  }
  return status;
}
