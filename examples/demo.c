/*
 * A walk-through of the library: a dataset of customers with two secondary
 * keys (town and country), filled, searched by each key, walked over a
 * range, changed, and checked; notes, the dictionary, a field store, a key
 * lock, the dataset information and a validation report along the way.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "korbase.h"

/* The record as the key definitions describe it: each $ field is a KorStr,
 * numbers in place, aligned as the definitions' packing expects. */
#pragma pack(push, 4)
typedef struct Customer {
  KorStr name;     /* field 1: $ */
  KorStr town;     /* field 2: X20$, secondary key 2 */
  KorStr country;  /* field 3: X12$, secondary key 3 */
  /* The fields must keep the order of DEFINITIONS. With 8-byte pointers the three strings fill
     offsets 0 to 23, visits sits at 24, two padding bytes follow, then orders at 28, balance at 32
     and credit at 40. */
  int16_t visits;  /* field 4: % */
  int32_t orders;  /* field 5: & */
  double balance;  /* field 6: # */
  int64_t credit;  /* field 7: @ (Currency: ten-thousandths) */
} Customer;
#pragma pack(pop)

static const char DEFINITIONS[] = "$,X20$,X12$,%,&,#,@";

/* Makes a new string that the caller must release with KorStrFree. The length comes from strlen,
   so text must not be NULL. */
static KorStr S(const char *text) { return KorStrAlloc(text, (uint32_t)strlen(text)); }

/* Copies the library's string into one static buffer so that callers have nothing to free. The
   result lasts only until the next call, so two results cannot be used in the same printf; names
   longer than 63 bytes are cut. */
static const char *Name(int16_t code) {
  static char buffer[64];
  KorStr name = KorReturnCode(&code);
  snprintf(buffer, sizeof buffer, "%.*s", (int)KorStrLen(name), name);
  KorStrFree(name);
  return buffer;
}

/* The call under test is an argument, so it has already run when its line is printed. A code other
   than the expected one ends the program with status 1; expected may itself be an error code, as
   in the second KorLock. */
static int Check(const char *what, int16_t code, int16_t expected) {
  printf("  %-46s %s\n", what, Name(code));
  if (code != expected) {
    fprintf(stderr, "demo: %s returned %s\n", what, Name(code));
    exit(1);
  }
  return code;
}

/* Strings carry their own length, so the precision limits what is printed, and the NULL test keeps
   a null pointer away from printf. */
static void Text(const char *label, KorStr s) {
  printf("    %s \"%.*s\"\n", label, (int)KorStrLen(s), s ? s : "");
}

/* Prints nothing when stat fails, so a missing file simply leaves no line. */
static void ShowFile(const char *path) {
  struct stat st;
  if (stat(path, &st) == 0) printf("    %-40s %8lld bytes\n", path, (long long)st.st_size);
}

static void FreeCustomer(Customer *c) {
  KorStrFree(c->name);
  KorStrFree(c->town);
  KorStrFree(c->country);
  /* Clearing the structure leaves no pointers to the released strings. */
  memset(c, 0, sizeof *c);
}

static int16_t PutCustomer(KorHandle *h, const char *key, const char *name, const char *town,
                           const char *country, int16_t visits, int32_t orders, double balance) {
  /* credit holds ten-thousandths, so a balance of 120.5 becomes 1205000; the cast drops any
     fraction left over. */
  Customer c = {S(name), S(town), S(country), visits, orders, balance, (int64_t)(balance * 10000)};
  KorStr k = S(key);
  int16_t options = PUT_STORE;
  int16_t code = KorPut(h, &k, &c, &options);
  KorStrFree(k);
  /* The record's strings still belong to this function after KorPut, so they are released whatever
     code it returned. */
  FreeCustomer(&c);
  return code;
}

/* Walks one key from a value (or the first one above it) while the key
 * found passes the match test against `to`. */
static void Walk(KorHandle *h, int16_t keyNumber, const char *from, const char *to, int16_t match) {
  KorStr value = S(from), found = NULL, primary = NULL;
  Customer c;
  /* KorGet receives this structure and FreeCustomer releases its strings even if no record was
     read, so the pointers must not start as stack garbage. */
  memset(&c, 0, sizeof c);
  int16_t options = GET_FIND | RETURN_STRUCTURE;
  int16_t code = KorGet(h, &keyNumber, &options, &value, &found, &primary, &c);
  KorStrFree(value);
  /* From here on value is the limit, not the start. A record that GET_FIND hit exactly is printed
     without being tested against it, so from should itself lie within the range. */
  value = S(to);
  if (code == KOR_NOT_FOUND) {
    /* No record has that value: carry on with the first one above it. */
    options = GET_NEXT | match | RETURN_STRUCTURE;
    code = KorGet(h, &keyNumber, &options, &value, &found, &primary, &c);
  }
  while (code == KOR_OK) {
    printf("    %-8.*s %-18.*s %-10.*s %-8.*s orders %3d  balance %9.2f\n", (int)KorStrLen(primary),
           primary, (int)KorStrLen(c.name), c.name, (int)KorStrLen(c.town), c.town,
           (int)KorStrLen(c.country), c.country, c.orders, c.balance);
    /* GET_NEXT continues from the position the previous KorGet left in the handle, so nothing else
       may move that handle during the walk. */
    options = GET_NEXT | match | RETURN_STRUCTURE;
    code = KorGet(h, &keyNumber, &options, &value, &found, &primary, &c);
  }
  printf("    (walk ended with %s)\n", Name(code));
  FreeCustomer(&c);
  KorStrFree(value);
  KorStrFree(found);
  KorStrFree(primary);
}

int main(void) {
  char folder[] = "/tmp/korbase-demo.XXXXXX";
  /* mkdtemp replaces the X characters in place, which is why folder is a writable array and not a
     pointer to a literal. */
  if (mkdtemp(folder) == NULL) return 1;
  char path[256];
  snprintf(path, sizeof path, "%s/CUST.DAT", folder);

  printf("Return codes have names:\n");
  static const int16_t codes[] = {0, 1, 4, 19, 22, 345};
  for (size_t i = 0; i < sizeof codes / sizeof codes[0]; ++i)
    printf("  %5d  %s\n", codes[i], Name(codes[i]));

  printf("\nCreating %s (key length 8, groups of 1024 bytes):\n", path);
  KorStr name = S(path), defs = S(DEFINITIONS);
  int16_t keyLength = 8, groupSize = 1024, groups = 4, createOptions = 0;
  Check("KorCreate", KorCreate(&name, &keyLength, &groupSize, &groups, &createOptions, &defs), KOR_OK);
  printf("  the file set, named after the three-character extension:\n");
  const char *kinds = "dmfl";
  for (int i = 0; kinds[i]; ++i) {
    char file[256];
    /* Only the last letter of the extension changes: DAT gives DAd, DAm, DAf and DAl. */
    snprintf(file, sizeof file, "%s/CUST.DA%c", folder, kinds[i]);
    ShowFile(file);
  }

  KorHandle h = 0;
  int16_t cache = 8, mode = MODE_SHARED_UPDATE;
  Check("KorOpen in shared update mode", KorOpen(&name, &cache, &mode, &h), KOR_OK);

  printf("\nStoring customers:\n");
  Check("put C001 Ada Lovelace, London", PutCustomer(&h, "C001", "Ada Lovelace", "London", "UK", 3, 12, 120.5), KOR_OK);
  Check("put C002 Blaise Pascal, Paris", PutCustomer(&h, "C002", "Blaise Pascal", "Paris", "France", 1, 4, 42.0), KOR_OK);
  Check("put C003 Carl Gauss, Brunswick", PutCustomer(&h, "C003", "Carl Gauss", "Brunswick", "Germany", 7, 30, 999.99), KOR_OK);
  Check("put C004 Emmy Noether, Erlangen", PutCustomer(&h, "C004", "Emmy Noether", "Erlangen", "Germany", 2, 9, 310.25), KOR_OK);
  Check("put C005 Alan Turing, London", PutCustomer(&h, "C005", "Alan Turing", "London", "UK", 5, 21, 77.7), KOR_OK);
  Check("put C006 Marie Curie, Paris", PutCustomer(&h, "C006", "Marie Curie", "Paris", "France", 4, 15, 501.0), KOR_OK);

  printf("\nBy primary key, everything in order:\n");
  Walk(&h, 0, "C001", "", MATCH_ANY);
  printf("\nBy town (key 2), the customers in london (letter case does not matter):\n");
  Walk(&h, 2, "london", "london", MATCH_EQUAL);
  printf("\nBy country (key 3), a range: from F up to and including Germany:\n");
  /* No country equals F, so the walk starts at France (C002, C006), goes on through Germany (C003,
     C004) and stops when UK fails the test. */
  Walk(&h, 3, "F", "Germany", MATCH_LESS_EQUAL);

  printf("\nChanging C002 (moves to another town) and deleting C005:\n");
  /* The primary key already exists, so this put replaces the record, and its entry under key 2 has
     to move from Paris to Rouen. */
  Check("put C002 again, now in Rouen", PutCustomer(&h, "C002", "Blaise Pascal", "Rouen", "France", 2, 5, 50.0), KOR_OK);
  KorStr key = S("c005");
  Check("delete c005 (keys ignore case)", KorDelete(&h, &key), KOR_OK);
  KorStrFree(key);
  /* Shows both changes: Rouen now leads to C002, and London is left with C001 alone. */
  Walk(&h, 2, "A", "", MATCH_ANY);

  printf("\nNotes and the dictionary:\n");
  KorStr noteName = S("Owner"), noteText = S("Sales department"), readBack = NULL;
  Check("KorWriteNote Owner", KorWriteNote(&h, &noteName, &noteText), KOR_OK);
  KorStr empty = S("");
  Check("KorReadNote with an empty name lists notes", KorReadNote(&h, &empty, &readBack), KOR_OK);
  Text("notes:", readBack);
  const char *entries[][2] = {{"Beta", "second letter"}, {"alpha", "first letter"}, {"Gamma", "third letter"}};
  for (int i = 0; i < 3; ++i) {
    KorStr n = S(entries[i][0]), t = S(entries[i][1]);
    Check("KorWriteDict", KorWriteDict(&h, &n, &t), KOR_OK);
    KorStrFree(n);
    KorStrFree(t);
  }
  /* Puts the dictionary position before the first entry, so that the DICT_NEXT calls below visit
     all of them. */
  Check("KorSetDictBof", KorSetDictBof(&h), KOR_OK);
  KorStr dictName = NULL, dictText = NULL;
  int16_t dictOptions = DICT_NEXT;
  while (KorReadDict(&h, &dictName, &dictText, &dictOptions) == KOR_OK)
    printf("    %.*s: %.*s\n", (int)KorStrLen(dictName), dictName, (int)KorStrLen(dictText), dictText);

  printf("\nOne field of a packed record:\n");
  KorStr record = NULL, kf = NULL, pk = NULL, c1 = S("C001");
  int16_t keyZero = 0, packed = GET_FIND | RETURN_PACKED;
  /* The last argument is a KorStr here, where Walk passes a Customer; the RETURN_ option must
     agree with the type handed over. */
  Check("KorGet C001 as a packed String", KorGet(&h, &keyZero, &packed, &c1, &kf, &pk, &record), KOR_OK);
  KorStr none = S(""), dollar = S("$"), value = NULL;
  KorHandle dataset = h;
  int16_t field = 1;
  Check("KorFetchField 1 (the name)", KorFetchField(&dataset, &none, &record, &field, &dollar, &value), KOR_OK);
  Text("name:", value);
  KorStrFree(value);
  value = S("Augusta Ada King");
  /* The name grows from 12 to 16 bytes, so the record string may have to change size; it is passed
     by address for that. */
  Check("KorStoreField 1 with a longer name", KorStoreField(&dataset, &none, &record, &field, &dollar, &value), KOR_OK);
  int16_t putPacked = PUT_STORE | PUT_PACKED;
  /* PUT_PACKED tells KorPut that the record is a String and not a structure. */
  Check("KorPut C001 from the packed String", KorPut(&h, &c1, &record, &putPacked), KOR_OK);
  Walk(&h, 0, "C001", "C001", MATCH_EQUAL);

  printf("\nA key lock, as cooperating programs take them:\n");
  KorStr lockKey = S("C003");
  printf("    KorHash(C003) = %d\n", KorHash(&h, &lockKey));
  Check("KorLock C003", KorLock(&h, &lockKey), KOR_OK);
  Check("KorLock C003 again through the same handle", KorLock(&h, &lockKey), KOR_ALREADY_EXISTS);
  Check("KorUnlock C003", KorUnlock(&h, &lockKey), KOR_OK);

  printf("\nWhat the dataset says about itself:\n");
  KorDatasetInfo info;
  /* KorInfo fills in a string, definitions, which is released at the end of main, after the handle
     is closed. */
  memset(&info, 0, sizeof info);
  Check("KorInfo", KorInfo(&h, &info), KOR_OK);
  printf("    records %d, groups %d (+%d spare) of %d bytes, key length %d, free note bytes %d\n",
         info.records, info.groups, info.spareGroups, info.groupSize, info.keyLength, info.freeNoteBytes);
  Text("definitions:", info.definitions);
  Check("KorClose", KorClose(&h), KOR_OK);

  printf("\nValidation of the closed dataset:\n");
  KorStr report = NULL;
  int16_t flag = 0;
  /* KorVal and KorKill take the dataset's name, not a handle, so name must outlive KorClose. */
  Check("KorVal", KorVal(&name, &report, &flag), KOR_OK);
  Text("report:", report);

  printf("\nRemoving the dataset:\n");
  Check("KorKill", KorKill(&name), KOR_OK);

  KorStrFree(info.definitions);
  KorStrFree(report);
  KorStrFree(name);
  KorStrFree(defs);
  KorStrFree(noteName);
  KorStrFree(noteText);
  KorStrFree(readBack);
  KorStrFree(empty);
  KorStrFree(dictName);
  KorStrFree(dictText);
  KorStrFree(record);
  KorStrFree(kf);
  KorStrFree(pk);
  KorStrFree(c1);
  KorStrFree(none);
  KorStrFree(dollar);
  KorStrFree(value);
  KorStrFree(lockKey);
  /* rmdir removes only an empty directory, so it has to come after KorKill has deleted the file
     set. */
  rmdir(folder);
  printf("\nDone.\n");
  return 0;
}
