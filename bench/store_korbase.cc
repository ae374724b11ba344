// KORBASE through its public interface, as a C or C++ caller uses it:
// packed record Strings (PUT_PACKED / RETURN_PACKED), the largest first-key
// cache, and one secondary key on the record's first field.
#include <cstdio>
#include <cstring>

#include "bench.h"
#include "korbase.h"
#include "files/map_lock.h"

namespace kbench {
namespace {

// Field 1: the secondary value (a keyed String of 20 bytes); field 2: the
// body.
constexpr char DEFINITIONS[] = "X20$,$";

// Holds the open handle and the strings passed to each call, so that the timed operations do not
// allocate a key every time. All of them belong to the store until Close frees them.
struct KorStore {
  KorHandle handle = 0;
  KorStr key = nullptr;      // reused 20-byte key argument
  KorStr record = nullptr;   // record argument of KorPut, reused while its length fits
  uint32_t recordLength = 0;
  KorStr value = nullptr;    // key value of KorGet
  KorStr found = nullptr;    // outputs of KorGet, replaced by every call
  KorStr primary = nullptr;
  KorStr packed = nullptr;
  std::string error;
};

// Callers hold a Store pointer that is really a KorStore; each function of the table turns it back
// here.
KorStore *Of(Store *s) { return reinterpret_cast<KorStore *>(s); }

// Copies the library's name for a code into a std::string and frees the library's string, so
// callers have nothing to release.
std::string CodeName(int16_t code) {
  KorStr name = KorReturnCode(&code);
  std::string text(name != nullptr ? name : "", KorStrLen(name));
  KorStrFree(name);
  return text;
}

bool Fail(KorStore *s, const char *what, int16_t code) {
  char text[160];
  // A longer message is cut to fit the buffer, not written past it.
  std::snprintf(text, sizeof text, "%s: %s", what, CodeName(code).c_str());
  s->error = text;
  return false;
}

std::string DatasetName(const std::string &folder) { return folder + "/bench.dat"; }

// The default group size holds up to about 10^5 small records within the
// limit on the number of groups; larger data sets and long records need the
// largest groups, as a user would choose them.
int16_t GroupSizeFor(const Keyspace &space) {
  // 32768 does not fit in int16_t, so it travels as its bit pattern, which reads as -32768. Small
  // records switch over at 250001 records; up to 250000 the 0 asks for the default.
  return (space.big || space.count > 250000) ? static_cast<int16_t>(32768) : 0;
}

Store *OpenDataset(const std::string &folder, bool shared, std::string &error) {
  auto *s = new KorStore;
  KorStr name = KorStrAlloc(DatasetName(folder).data(), static_cast<uint32_t>(DatasetName(folder).size()));
  int16_t cache = 1;  // the largest first-key cache
  int16_t mode = shared ? MODE_SHARED_UPDATE : MODE_EXCLUSIVE;
  int16_t code = KorOpen(&name, &cache, &mode, &s->handle);
  KorStrFree(name);
  // Only the object itself exists at this point, since key and value are allocated after a
  // successful open, so deleting it is enough.
  if (code != KOR_OK) {
    error = "KorOpen: " + CodeName(code);
    delete s;
    return nullptr;
  }
  // Allocated without contents; SetKey fills both strings before they are passed on.
  s->key = KorStrAlloc(nullptr, KEY_BYTES);
  s->value = KorStrAlloc(nullptr, KEY_BYTES);
  return reinterpret_cast<Store *>(s);
}

// Makes the dataset, then goes through the same OpenDataset as a later Open, so both end up with
// the same kind of store.
Store *Create(const std::string &folder, const Keyspace &space, bool shared, std::string &error) {
  std::string path = DatasetName(folder);
  KorStr name = KorStrAlloc(path.data(), static_cast<uint32_t>(path.size()));
  // The length leaves out the terminating zero of the array.
  KorStr definitions = KorStrAlloc(DEFINITIONS, sizeof DEFINITIONS - 1);
  // The library takes its numbers by address, so even constants need a variable.
  int16_t keyLength = KEY_BYTES, groupSize = GroupSizeFor(space), initialGroups = 1, options = 0;
  int16_t code = KorCreate(&name, &keyLength, &groupSize, &initialGroups, &options, &definitions);
  KorStrFree(name);
  KorStrFree(definitions);
  if (code != KOR_OK) {
    error = "KorCreate: " + CodeName(code);
    return nullptr;
  }
  return OpenDataset(folder, shared, error);
}

Store *Open(const std::string &folder, const Keyspace &, bool shared, std::string &error) {
  return OpenDataset(folder, shared, error);
}

// The open mode belongs to the store kind, whatever the workload asks for.
Store *CreateExclusive(const std::string &f, const Keyspace &k, bool, std::string &e) {
  return Create(f, k, false, e);
}
Store *OpenExclusive(const std::string &f, const Keyspace &k, bool, std::string &e) {
  return Open(f, k, false, e);
}
// Ignores the flag in the other direction: a caller that passes shared = false, as korprobe does,
// still gets mode 3 from this kind.
Store *CreateShared(const std::string &f, const Keyspace &k, bool, std::string &e) {
  return Create(f, k, true, e);
}
Store *OpenShared(const std::string &f, const Keyspace &k, bool, std::string &e) {
  return Open(f, k, true, e);
}

// The lock settings that korbase.ini would give with LockTreeDepth=1 and
// MinDelay=1 (a single rung, retried every millisecond), for as long as a
// store of that kind is open in this process.
kor::LockSettings gSavedSettings;
void UseOneRung() {
  // There is one saved copy for the whole process, so only one store of this kind may be open at a
  // time; a second call would save the changed settings over the original ones.
  gSavedSettings = kor::gLockSettings;
  kor::gLockSettings.lockTreeDepth = 1;
  kor::gLockSettings.minDelay = 1;
}
Store *CreateSharedOneRung(const std::string &f, const Keyspace &k, bool, std::string &e) {
  // The settings are changed before the dataset is created and opened, so those calls already run
  // under them.
  UseOneRung();
  return Create(f, k, true, e);
}
Store *OpenSharedOneRung(const std::string &f, const Keyspace &k, bool, std::string &e) {
  UseOneRung();
  return Open(f, k, true, e);
}

// Frees everything even when KorClose reports an error, so the store pointer is dead after this
// call whatever it returns.
bool Close(Store *store, std::string &error) {
  KorStore *s = Of(store);
  int16_t code = KorClose(&s->handle);
  if (code != KOR_OK) error = "KorClose: " + CodeName(code);
  KorStrFree(s->key);
  KorStrFree(s->record);
  KorStrFree(s->value);
  KorStrFree(s->found);
  KorStrFree(s->primary);
  KorStrFree(s->packed);
  delete s;
  return code == KOR_OK;
}

// Copies exactly 20 bytes over the string in place, with no terminator; the target must have been
// allocated with KEY_BYTES.
void SetKey(KorStr target, const char *key) { std::memcpy(target, key, KEY_BYTES); }

bool Put(KorStore *s, const char *key, const uint8_t *record, size_t length, int16_t options) {
  SetKey(s->key, key);
  // Small records are all 100 bytes, so the string is allocated once and then overwritten. Big
  // records vary, and a new length needs a new string because a string carries its own length.
  if (s->record == nullptr || s->recordLength != length) {
    KorStrFree(s->record);
    s->record = KorStrAlloc(record, static_cast<uint32_t>(length));
    s->recordLength = static_cast<uint32_t>(length);
  } else {
    std::memcpy(s->record, record, length);
  }
  // Added to the caller's choice of add or replace: the bytes are already in packed form, length
  // words included.
  options |= PUT_PACKED;
  int16_t code = KorPut(&s->handle, &s->key, &s->record, &options);
  return code == KOR_OK || Fail(s, "KorPut", code);
}

bool Insert(Store *store, const char *key, const uint8_t *record, size_t length) {
  // Insert and Replace differ only in this option. Any result other than KOR_OK becomes a failure
  // with its code name in the store's error.
  return Put(Of(store), key, record, length, PUT_ADD_ONLY);
}

bool Replace(Store *store, const char *key, const uint8_t *record, size_t length) {
  return Put(Of(store), key, record, length, PUT_REPLACE_ONLY);
}

void TakeResult(KorStore *s, Found &out) {
  // Copies the results out, since the next KorGet replaces these strings. Lengths come from
  // KorStrLen and not from a terminator, because packed records contain zero bytes.
  out.key.assign(s->primary != nullptr ? s->primary : "", KorStrLen(s->primary));
  const auto *bytes = reinterpret_cast<const uint8_t *>(s->packed);
  out.record.assign(bytes, bytes + KorStrLen(s->packed));
}

// Serves both lookups: key number 0 is the primary key and 1 the secondary value. The primary key
// and the record come back either way.
bool Find(KorStore *s, int16_t keyNumber, const char *value, Found &out, bool &found) {
  SetKey(s->value, value);
  int16_t options = GET_FIND | RETURN_PACKED;
  int16_t code = KorGet(&s->handle, &keyNumber, &options, &s->value, &s->found, &s->primary, &s->packed);
  found = code == KOR_OK;
  // Returns before TakeResult, so out still holds the previous result; callers must look at found
  // first.
  if (code == KOR_NOT_FOUND) return true;
  if (code != KOR_OK) return Fail(s, "KorGet", code);
  TakeResult(s, out);
  return true;
}

bool Get(Store *store, const char *key, Found &out, bool &found) {
  return Find(Of(store), 0, key, out, found);
}

bool GetSecondary(Store *store, const char *value, Found &out, bool &found) {
  return Find(Of(store), 1, value, out, found);
}

// Walks the primary key in one of two ways: from the beginning of the file, or from a find on the
// given key. In code and seen it keeps whether the current record is still waiting to be visited.
bool Scan(Store *store, const char *from, uint64_t limit, ScanVisit visit, void *context) {
  KorStore *s = Of(store);
  int16_t keyNumber = 0;
  int16_t code;
  if (from == nullptr) {
    code = KorBOF(&s->handle, &keyNumber);
    if (code != KOR_OK) return Fail(s, "KorBOF", code);
    code = KOR_NOT_FOUND;  // the first step is a GET_NEXT
  } else {
    // A find that misses is no error here: code stays KOR_NOT_FOUND, and the loop steps to the
    // following key with GET_NEXT.
    SetKey(s->value, from);
    int16_t options = GET_FIND | RETURN_PACKED;
    code = KorGet(&s->handle, &keyNumber, &options, &s->value, &s->found, &s->primary, &s->packed);
    if (code != KOR_OK && code != KOR_NOT_FOUND) return Fail(s, "KorGet", code);
  }
  uint64_t seen = 0;
  Found item;
  while (limit == 0 || seen < limit) {
    // Skipped only in the first round after a successful find, whose record is already in hand.
    // With a found start and a limit of 2, the first round visits that record, the second does one
    // GET_NEXT and visits, and the loop ends. After KorBOF or a miss, the first round steps too.
    if (code == KOR_NOT_FOUND || seen > 0) {
      int16_t options = GET_NEXT | RETURN_PACKED;
      code = KorGet(&s->handle, &keyNumber, &options, &s->value, &s->found, &s->primary, &s->packed);
      // Running out of records ends the scan normally, so an empty dataset gives success without a
      // visit.
      if (code == KOR_NOT_FOUND) break;
      if (code != KOR_OK) return Fail(s, "KorGet", code);
    }
    ++seen;
    // The callback sees the store's own strings, which the next step replaces, so it must copy
    // what it wants to keep.
    if (!visit(context, s->primary, KorStrLen(s->primary), reinterpret_cast<const uint8_t *>(s->packed),
               KorStrLen(s->packed))) {
      break;
    }
  }
  return true;
}

bool Remove(Store *store, const char *key, bool &found) {
  KorStore *s = Of(store);
  SetKey(s->key, key);
  int16_t code = KorDelete(&s->handle, &s->key);
  found = code == KOR_OK;
  // Deleting an absent key succeeds with found set to false; other codes are failures.
  return code == KOR_OK || code == KOR_NOT_FOUND || Fail(s, "KorDelete", code);
}

const char *LastError(Store *store) { return Of(store)->error.c_str(); }

bool CloseOneRung(Store *store, std::string &error) {
  // Closes first, so the close still runs under the single-rung settings, and puts the saved ones
  // back even when it fails.
  bool ok = Close(store, error);
  kor::gLockSettings = gSavedSettings;
  return ok;
}

}  // namespace

const StoreKind KORBASE_EXCLUSIVE = {"korbase", "KORBASE (mode 1)", false, CreateExclusive,
                                     OpenExclusive, Close,
                                     Insert, Replace, Get, GetSecondary, Scan, Remove, LastError};
// Shares every operation with the exclusive kind; only create and open differ, and with them the
// mode.
const StoreKind KORBASE_SHARED = {"korbase-m3", "KORBASE (mode 3)", true, CreateShared,
                                  OpenShared, Close,
                                  Insert, Replace, Get, GetSecondary, Scan, Remove, LastError};
// The final true is processesOnly, which keeps this kind to the four-process workload. Its close
// must be CloseOneRung, or the changed lock settings would carry over to the next store in this
// process.
const StoreKind KORBASE_SHARED_ONE_RUNG = {"korbase-m3-1", "KORBASE (mode 3, one rung)", true,
                                           CreateSharedOneRung, OpenSharedOneRung, CloseOneRung,
                                           Insert, Replace, Get, GetSecondary, Scan, Remove,
                                           LastError, true};

}  // namespace kbench
