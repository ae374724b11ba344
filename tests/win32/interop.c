/*
 * Writes a dataset, or reads one back and lists everything in it, through
 * the public interface only. Built for Windows (against korbase.dll, by
 * ordinal) and for Linux (against libkorbase.so), so that a dataset written
 * by one build is read by the other:
 *
 *   korbase_interop write FOLDER   creates FOLDER/INTEROP.DAT and fills it
 *   korbase_interop read FOLDER    checks every record and prints a listing
 *
 * The listing is the same text on both builds for the same dataset; the
 * exit status is 0 when every record read back is the one written.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32

#include "kor_dll.h"
/* On Windows every library call goes through this table. main fills it with KorDllLoad before
   Write or Read runs and unloads it after them, so KOR(...) must not be used outside that span. */
static KorDll gKor;
#define KOR(name) gKor.name
#define SEPARATOR "\\"
static KorStr NewStr(const char *bytes, uint32_t length) { return SysAllocStringByteLen(bytes, length); }
static uint32_t StrLength(KorStr s) { return s != NULL ? SysStringByteLen(s) : 0; }
static void FreeStr(KorStr s) {
  if (s != NULL) SysFreeString(s);
}
#else
#include "korbase.h"
#define KOR(name) name
#define SEPARATOR "/"
static KorStr NewStr(const char *bytes, uint32_t length) { return KorStrAlloc(bytes, length); }
static uint32_t StrLength(KorStr s) { return KorStrLen(s); }
static void FreeStr(KorStr s) { KorStrFree(s); }
#endif

static KorStr S(const char *text) { return NewStr(text, (uint32_t)strlen(text)); }
/* A NULL handle becomes an empty text, so memcmp and "%.*s" always get a valid pointer to go with
   a length of zero. */
static const char *Bytes(KorStr s) { return s != NULL ? (const char *)s : ""; }

/* The record of "$,X16$,%,&,#,@,$*6": String handles are 4 bytes on 32 bits
 * and 8 on 64, and every field is aligned to at most 4 on both. */
#pragma pack(push, 4)
typedef struct Item {
  /* The fields follow DEFINITIONS in order, one for each entry. With the packing above, total is
     at offset 12 and the size is 40 with 4-byte handles; with 8-byte handles they are 20 and 48. */
  KorStr name;
  KorStr town;
  int16_t count;
  int32_t total;
  double weight;
  int64_t price;
  char code[6];
} Item;
#pragma pack(pop)

static const char DEFINITIONS[] = "$,X16$,%,&,#,@,$*6";
/* The first and last towns differ only in case, and each town is given to 25 of the 150 records,
   so the town values hold many duplicates. */
static const char *const TOWNS[] = {"Oslo", "lima", "Quito", "Bern", "Apia", "oslo"};
/* Read expects RECORDS - RECORDS / 10 live records, which agrees with Deleted for a multiple of
   ten: 150 leaves 135. With 145, 15 records would be deleted but only 14 subtracted. */
enum { RECORDS = 150 };

static int gFailures = 0;

/* A failure is counted and the run goes on, so one run can show several. Messages go to stderr,
   which keeps the listing on stdout comparable between builds. */
static void Expect(int ok, const char *what, int number) {
  if (!ok) {
    fprintf(stderr, "interop: %s (%d)\n", what, number);
    ++gFailures;
  }
}

/* The zero padding makes text order equal number order, and WalkKey turns the key back into i by
   skipping the "R". The buffer needs at least six bytes for numbers up to 9999. */
static void KeyOf(int i, char *key) { sprintf(key, "R%04d", i); }

/* Record i as written: long enough names to fill several groups. */
static void Fill(int i, Item *item) {
  char name[80];
  /* The precision i % 23 takes 0 to 22 letters, never past the alphabet's end: record 25 becomes
     "Item number 25 ab". */
  snprintf(name, sizeof name, "Item number %d %.*s", i, i % 23, "abcdefghijklmnopqrstuvwxyz");
  memset(item, 0, sizeof *item);
  item->name = S(name);
  item->town = S(TOWNS[i % 6]);
  /* Runs from -500 for record 0 to 543 for record 149, so both signs are stored and the cast loses
     nothing. total changes sign too, between records 69 and 70. */
  item->count = (int16_t)(i * 7 - 500);
  item->total = i * 100003 - 7000000;
  /* Eighths and quarters are exact in binary, so CheckItem can compare weights with ==. */
  item->weight = i / 8.0 - 3.25;
  item->price = (int64_t)i * 1234567 - 99;
  memset(item->code, ' ', sizeof item->code);
  snprintf(item->code, sizeof item->code, "C%02d", i % 97);
  /* snprintf ended the text with a zero byte; this puts the space back, so record 7 holds "C07"
     and three spaces. CheckItem compares all six bytes. */
  item->code[strlen(item->code)] = ' ';
}

/* Frees the two strings the item owns and clears it, so no stale handle stays behind. */
static void Release(Item *item) {
  FreeStr(item->name);
  FreeStr(item->town);
  memset(item, 0, sizeof *item);
}

/* Write deletes by this rule and WalkKey checks by it, so both sides agree on the missing records
   without passing a list. */
static int Deleted(int i) { return i % 10 == 3; }

static KorStr DatasetName(const char *folder) {
  char path[512];
  snprintf(path, sizeof path, "%s" SEPARATOR "INTEROP.DAT", folder);
  return S(path);
}

static int Write(const char *folder) {
  KorStr name = DatasetName(folder), defs = S(DEFINITIONS);
  int16_t keyLength = 12, groupSize = 1024, groups = 3, options = 0;
  int16_t code = KOR(KorCreate)(&name, &keyLength, &groupSize, &groups, &options, &defs);
  Expect(code == KOR_OK, "KorCreate", code);
  KorHandle h = 0;
  int16_t cache = 8, mode = MODE_EXCLUSIVE;
  code = KOR(KorOpen)(&name, &cache, &mode, &h);
  Expect(code == KOR_OK, "KorOpen", code);
  for (int i = 0; i < RECORDS; ++i) {
    char key[16];
    KeyOf(i, key);
    KorStr k = S(key);
    Item item;
    Fill(i, &item);
    int16_t put = PUT_STORE;
    code = KOR(KorPut)(&h, &k, &item, &put);
    Expect(code == KOR_OK, "KorPut", i);
    Release(&item);
    FreeStr(k);
  }
  /* Deletion is a second pass, after every record is in, so it takes records out of groups that
     are already filled. */
  for (int i = 0; i < RECORDS; ++i) {
    if (!Deleted(i)) continue;
    char key[16];
    KeyOf(i, key);
    KorStr k = S(key);
    code = KOR(KorDelete)(&h, &k);
    Expect(code == KOR_OK, "KorDelete", i);
    FreeStr(k);
  }
  const char *notes[][2] = {{"Owner", "interop"}, {"Purpose", "read by the other build"}};
  for (int i = 0; i < 2; ++i) {
    KorStr n = S(notes[i][0]), t = S(notes[i][1]);
    code = KOR(KorWriteNote)(&h, &n, &t);
    Expect(code == KOR_OK, "KorWriteNote", i);
    FreeStr(n);
    FreeStr(t);
  }
  for (int i = 0; i < 12; ++i) {
    char entry[32], text[64];
    /* Names are written from entry11 down to entry00, the reverse of name order; entry11 gets text
       0 and entry00 gets text 121. */
    snprintf(entry, sizeof entry, "entry%02d", 11 - i);
    snprintf(text, sizeof text, "dictionary text %d", i * i);
    KorStr n = S(entry), t = S(text);
    code = KOR(KorWriteDict)(&h, &n, &t);
    Expect(code == KOR_OK, "KorWriteDict", i);
    FreeStr(n);
    FreeStr(t);
  }
  code = KOR(KorClose)(&h);
  Expect(code == KOR_OK, "KorClose", code);
  FreeStr(name);
  FreeStr(defs);
  return gFailures == 0 ? 0 : 1;
}

/* Builds record i afresh with Fill and compares field by field. String lengths are compared first,
   so memcmp never reads past a shorter string that came back. */
static void CheckItem(int i, const Item *got) {
  Item want;
  Fill(i, &want);
  Expect(StrLength(got->name) == StrLength(want.name) &&
             memcmp(Bytes(got->name), Bytes(want.name), StrLength(want.name)) == 0,
         "name", i);
  Expect(StrLength(got->town) == StrLength(want.town) &&
             memcmp(Bytes(got->town), Bytes(want.town), StrLength(want.town)) == 0,
         "town", i);
  Expect(got->count == want.count, "count", i);
  Expect(got->total == want.total, "total", i);
  Expect(got->weight == want.weight, "weight", i);
  Expect(got->price == want.price, "price", i);
  Expect(memcmp(got->code, want.code, sizeof want.code) == 0, "code", i);
  Release(&want);
}

/* Walks a key from its first entry, printing the primary keys reached. */
static int WalkKey(KorHandle *h, int16_t keyNumber, int check) {
  /* The same handles and item are passed to every KorGet and freed once after the loop, so they
     must start out as NULL. */
  KorStr value = S(""), found = NULL, primary = NULL;
  Item item;
  memset(&item, 0, sizeof item);
  int16_t code = KOR(KorBOF)(h, &keyNumber);
  Expect(code == KOR_OK, "KorBOF", keyNumber);
  int seen = 0;
  printf("key %d:", keyNumber);
  for (;;) {
    int16_t options = GET_NEXT | RETURN_STRUCTURE;
    code = KOR(KorGet)(h, &keyNumber, &options, &value, &found, &primary, &item);
    /* Any code but KOR_OK ends the walk; the check after the loop tells the normal end,
       KOR_NOT_FOUND, from a real error. */
    if (code != KOR_OK) break;
    printf(" %.*s", (int)StrLength(primary), Bytes(primary));
    if (check) {
      int i = atoi(Bytes(primary) + 1);
      Expect(!Deleted(i), "deleted record found", i);
      CheckItem(i, &item);
    }
    ++seen;
  }
  printf(" (%d, ended with %d)\n", seen, code);
  Expect(code == KOR_NOT_FOUND, "walk end", code);
  Release(&item);
  FreeStr(value);
  FreeStr(found);
  FreeStr(primary);
  return seen;
}

static int Read(const char *folder) {
  KorStr name = DatasetName(folder);
  KorHandle h = 0;
  int16_t cache = 8, mode = MODE_READ;
  int16_t code = KOR(KorOpen)(&name, &cache, &mode, &h);
  Expect(code == KOR_OK, "KorOpen", code);
  /* Everything below needs an open handle, so this is the one failure that stops the run at once. */
  if (code != KOR_OK) return 1;

  KorDatasetInfo info;
  memset(&info, 0, sizeof info);
  code = KOR(KorInfo)(&h, &info);
  Expect(code == KOR_OK, "KorInfo", code);
  printf("info: records %d, groups %d + %d spare of %d bytes, key length %d, initial %d, "
         "options %d, free note bytes %d, definitions %.*s\n",
         info.records, info.groups, info.spareGroups, info.groupSize, info.keyLength,
         info.initialGroups, info.createOptions, info.freeNoteBytes,
         (int)StrLength(info.definitions), Bytes(info.definitions));
  Expect(info.records == RECORDS - RECORDS / 10, "record count", info.records);

  int live = WalkKey(&h, 0, 1);
  Expect(live == RECORDS - RECORDS / 10, "records walked", live);
  /* Here only the order is printed, without checking the records; a difference in this key's order
     shows when the two builds' listings are compared. */
  WalkKey(&h, 2, 0);

  KorStr empty = S(""), list = NULL;
  code = KOR(KorReadNote)(&h, &empty, &list);
  Expect(code == KOR_OK, "KorReadNote", code);
  printf("notes: %.*s\n", (int)StrLength(list), Bytes(list));
  /* Write stored this note as "Purpose", so the lookup also requires that case does not matter. 23
     is the length of "read by the other build". */
  KorStr purpose = S("purpose"), text = NULL;
  code = KOR(KorReadNote)(&h, &purpose, &text);
  Expect(code == KOR_OK && StrLength(text) == 23, "note Purpose", code);
  printf("note purpose: %.*s\n", (int)StrLength(text), Bytes(text));

  code = KOR(KorSetDictBof)(&h);
  Expect(code == KOR_OK, "KorSetDictBof", code);
  KorStr entry = NULL, entryText = NULL;
  int16_t next = DICT_NEXT;
  int entries = 0;
  printf("dictionary:");
  /* The loop stops on any code but KOR_OK, so an early error shows up only through the count of 12
     below. */
  while (KOR(KorReadDict)(&h, &entry, &entryText, &next) == KOR_OK) {
    printf(" %.*s=%.*s;", (int)StrLength(entry), Bytes(entry), (int)StrLength(entryText),
           Bytes(entryText));
    ++entries;
  }
  printf("\n");
  Expect(entries == 12, "dictionary entries", entries);

  printf("hashes:");
  /* The hashes are printed, not checked, so only comparing listings reveals a difference. Two keys
     differ just in case, and the last is longer than the dataset's key length of 12. */
  const char *keys[] = {"R0001", "r0001", "order-17", "a much longer key used to lock with"};
  for (int i = 0; i < 4; ++i) {
    KorStr k = S(keys[i]);
    printf(" %ld", (long)KOR(KorHash)(&h, &k));
    FreeStr(k);
  }
  printf("\n");

  code = KOR(KorClose)(&h);
  Expect(code == KOR_OK, "KorClose", code);

  KorStr report = NULL;
  int16_t option = 0;
  /* Validation takes the dataset's name, not a handle, and runs after the close. */
  code = KOR(KorVal)(&name, &report, &option);
  Expect(code == KOR_OK, "KorVal", code);
  printf("validation: %d, %u report bytes\n", code, (unsigned)StrLength(report));

  FreeStr(info.definitions);
  FreeStr(name);
  FreeStr(empty);
  FreeStr(list);
  FreeStr(purpose);
  FreeStr(text);
  FreeStr(entry);
  FreeStr(entryText);
  FreeStr(report);
  return gFailures == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
  if (argc != 3 || (strcmp(argv[1], "write") != 0 && strcmp(argv[1], "read") != 0)) {
    fprintf(stderr, "usage: korbase_interop write|read FOLDER\n");
    /* Status 2 means that nothing was tested, as against 1 for a failed check. */
    return 2;
  }
#ifdef _WIN32
  char error[512];
  if (!KorDllLoad(&gKor, NULL, error, sizeof error)) {
    fprintf(stderr, "interop: %s\n", error);
    return 2;
  }
#endif
  int result = strcmp(argv[1], "write") == 0 ? Write(argv[2]) : Read(argv[2]);
#ifdef _WIN32
  KorDllUnload(&gKor);
#endif
  return result;
}
