// A writer or a reader of a dataset shared in mode 3, for the test that
// checks every answer a reader gets against what the writers did.
//
//   share_answers writer DATASET OUTPUT ID WRITERS MILLISECONDS SEED
//   share_answers reader DATASET OUTPUT MODE MILLISECONDS SEED
//
// The dataset's records have the definitions "X12$,$": a keyed value
// (key number 1) and a payload that names its own primary key, writer and
// sequence number, so that a reader can tell which version of which record
// it was given and whether the bytes are whole.
//
// A writer owns the keys whose number modulo WRITERS is ID and, until its
// time is up, stores and deletes them; it prints one line per call:
//   P KEY VALUE ID SEQ LENGTH T0 T1 RC      (KorPut)
//   D KEY T0 T1 RC                          (KorDelete)
// A reader makes finds and walks until its time is up, one line per call:
//   OP WALK T0 T1 RC ASKED PRIMARY FOUND ID SEQ VALUE WHOLE
// OP is F (GET_FIND on the primary key), N (GET_NEXT on the primary key),
// B (GET_PREVIOUS on the primary key), S (GET_FIND of a value on key 1) or
// M (GET_NEXT with MATCH_EQUAL on key 1); WALK numbers the walk the call
// belongs to (0 for a single find). T0 and T1 are the monotonic clock in
// microseconds before and after the call; ASKED is the key value given
// ("-" for none). For an answer without a record
// the last five fields are "-". A walk ends with its line
//   E WALK T0 T1 KIND ARG
// KIND being N, B or M (ARG the value walked, or "-").
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "share_answers.h"
#include "korbase.h"

namespace {

using shareanswers::KeyName;
using shareanswers::Payload;
using shareanswers::ValueName;

std::FILE *gOut = nullptr;
KorHandle gHandle = 0;

long long Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

struct Arg {
  KorStr s = nullptr;
  Arg() = default;
  explicit Arg(const std::string &bytes) { s = KorStrAlloc(bytes.data(), static_cast<uint32_t>(bytes.size())); }
  ~Arg() { KorStrFree(s); }
  Arg(const Arg &) = delete;
  Arg &operator=(const Arg &) = delete;
  std::string Text() const { return s ? std::string(s, KorStrLen(s)) : std::string(); }
};

std::string Field(const std::string &bytes) {
  std::string out;
  out.push_back(static_cast<char>(bytes.size() & 0xFF));
  out.push_back(static_cast<char>(bytes.size() >> 8));
  return out + bytes;
}

int RunWriter(int id, int writers, long long until, unsigned seed) {
  std::mt19937 random(seed);
  long long seq = 0;
  while (Now() < until) {
    int slot = std::uniform_int_distribution<int>(0, shareanswers::KEYS / writers - 1)(random);
    const std::string key = KeyName(slot * writers + id);
    const long long t0 = Now();
    if (std::uniform_int_distribution<int>(0, 99)(random) < 70) {
      const std::string value = ValueName(std::uniform_int_distribution<int>(0, shareanswers::VALUES - 1)(random));
      const int kind = std::uniform_int_distribution<int>(0, 9)(random);
      const uint32_t length = kind < 5 ? std::uniform_int_distribution<uint32_t>(0, 300)(random)
                                       : std::uniform_int_distribution<uint32_t>(300, 2400)(random);
      ++seq;
      Arg k(key), record(Field(value) + Field(Payload(key, id, seq, length)));
      int16_t options = PUT_PACKED;
      const int16_t rc = KorPut(&gHandle, &k.s, &record.s, &options);
      std::fprintf(gOut, "P %s %s %d %lld %u %lld %lld %d\n", key.c_str(), value.c_str(), id, seq,
                   static_cast<unsigned>(Payload(key, id, seq, length).size()), t0, Now(), rc);
    } else {
      Arg k(key);
      const int16_t rc = KorDelete(&gHandle, &k.s);
      std::fprintf(gOut, "D %s %lld %lld %d\n", key.c_str(), t0, Now(), rc);
    }
  }
  return 0;
}

// One KorGet with the record returned packed, printed as a reader's line.
int16_t Ask(char op, long walk, int16_t keyNumber, int options, const std::string &value) {
  Arg v(value), found, primary, record;
  auto o = static_cast<int16_t>(options | RETURN_PACKED);
  const long long t0 = Now();
  const int16_t rc = KorGet(&gHandle, &keyNumber, &o, &v.s, &found.s, &primary.s, &record.s);
  const long long t1 = Now();
  std::string tail = "- - - - - -";
  if (rc == KOR_OK) {
    shareanswers::Version version;
    const bool whole = shareanswers::ParseRecord(primary.Text(), record.Text(), &version);
    char text[160];
    std::snprintf(text, sizeof text, "%s %d %lld %s %d", found.Text().empty() ? "-" : found.Text().c_str(),
                  version.writer, version.seq, version.value.empty() ? "-" : version.value.c_str(), whole ? 1 : 0);
    tail = primary.Text() + " " + text;
  }
  std::fprintf(gOut, "%c %ld %lld %lld %d %s %s\n", op, walk, t0, t1, rc, value.empty() ? "-" : value.c_str(),
               tail.c_str());
  return rc;
}

// Steps until the walk's end; a step answered KOR_BUSY is asked again (a
// long run of them ends the walk).
void Walk(char op, long walk, int16_t keyNumber, int options, const std::string &value) {
  int busy = 0;
  for (;;) {
    const int16_t rc = Ask(op, walk, keyNumber, options, value);
    if (rc == KOR_BUSY && ++busy < 1000) continue;
    if (rc != KOR_OK) return;
    busy = 0;
  }
}

int RunReader(long long until, unsigned seed) {
  std::mt19937 random(seed);
  long walk = 0;
  while (Now() < until) {
    const int kind = std::uniform_int_distribution<int>(0, 9)(random);
    if (kind < 3) {
      Ask('F', 0, 0, GET_FIND, KeyName(std::uniform_int_distribution<int>(0, shareanswers::KEYS - 1)(random)));
      continue;
    }
    ++walk;
    const long long t0 = Now();
    if (kind < 6) {
      const std::string value = ValueName(std::uniform_int_distribution<int>(0, shareanswers::VALUES - 1)(random));
      const int16_t rc = Ask('S', walk, 1, GET_FIND, value);
      if (rc == KOR_OK) Walk('M', walk, 1, GET_NEXT | MATCH_EQUAL, value);
      std::fprintf(gOut, "E %ld %lld %lld M %s\n", walk, t0, Now(), value.c_str());
    } else if (kind < 9) {
      int16_t key = 0;
      KorBOF(&gHandle, &key);
      Walk('N', walk, 0, GET_NEXT, "");
      std::fprintf(gOut, "E %ld %lld %lld N -\n", walk, t0, Now());
    } else {
      int16_t key = 0;
      KorEOF(&gHandle, &key);
      Walk('B', walk, 0, GET_PREVIOUS, "");
      std::fprintf(gOut, "E %ld %lld %lld B -\n", walk, t0, Now());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: share_answers writer|reader DATASET OUTPUT ...\n");
    return 2;
  }
  const std::string role = argv[1];
  gOut = std::fopen(argv[3], "w");
  if (gOut == nullptr) return 2;
  // Large buffers: the lines are read once the process has ended.
  std::setvbuf(gOut, nullptr, _IOFBF, 1 << 20);
  Arg name(argv[2]);
  int16_t cache = 0;
  int16_t mode = role == "writer" ? static_cast<int16_t>(MODE_SHARED_UPDATE) : static_cast<int16_t>(std::atoi(argv[4]));
  const int16_t opened = KorOpen(&name.s, &cache, &mode, &gHandle);
  if (opened != KOR_OK) {
    std::fprintf(gOut, "open %d\n", opened);
    std::fclose(gOut);
    return 1;
  }
  int status = 0;
  if (role == "writer" && argc >= 8) {
    status = RunWriter(std::atoi(argv[4]), std::atoi(argv[5]), Now() + std::atoll(argv[6]) * 1000,
                       static_cast<unsigned>(std::strtoul(argv[7], nullptr, 10)));
  } else if (role == "reader") {
    status = RunReader(Now() + std::atoll(argv[5]) * 1000, static_cast<unsigned>(std::strtoul(argv[6], nullptr, 10)));
  } else {
    status = 2;
  }
  std::fprintf(gOut, "close %d\n", KorClose(&gHandle));
  std::fclose(gOut);
  return status;
}
