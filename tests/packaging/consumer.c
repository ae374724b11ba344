/*
 * A program outside the source tree, built against an installed (or
 * embedded) KORBASE: it stores a record, finds it by its secondary key and
 * checks that the library it loaded is the one its header describes. It
 * keeps names of its own that the header's short option names would take.
 */
#define KORBASE_NO_SHORT_NAMES
#include <korbase.h>

#include <stdio.h>
#include <string.h>

#define MODE_READ "the program's own MODE_READ"
enum { GET_NEXT = -1, PUT_STORE = -2 };

#pragma pack(push, 4)
typedef struct Customer {
  KorStr name; /* $ */
  KorStr town; /* X20$: secondary key 2 */
} Customer;
#pragma pack(pop)

static KorStr S(const char *text) { return KorStrAlloc(text, (uint32_t)strlen(text)); }

static int Fail(const char *what, int code) {
  fprintf(stderr, "consumer: %s: %d\n", what, code);
  return 1;
}

int main(int argc, char **argv) {
  if (strcmp(KorVersion(), KORBASE_VERSION_STRING) != 0)
    return Fail("library and header versions differ", 0);
  KorStr name = S(argc > 1 ? argv[1] : "CONSUMER"), defs = S("$,X20$");
  int16_t keyLength = 8, groupSize = 0, groups = 1, options = 0, cache = 8;
  int16_t mode = KOR_MODE_EXCLUSIVE, code;
  KorKill(&name);
  if ((code = KorCreate(&name, &keyLength, &groupSize, &groups, &options, &defs)) != KOR_OK)
    return Fail("KorCreate", code);
  KorHandle h;
  if ((code = KorOpen(&name, &cache, &mode, &h)) != KOR_OK) return Fail("KorOpen", code);

  Customer c = {S("Ada Lovelace"), S("London")};
  KorStr key = S("C001");
  int16_t put = KOR_PUT_STORE;
  if ((code = KorPut(&h, &key, &c, &put)) != KOR_OK) return Fail("KorPut", code);

  KorStr town = S("LONDON"), found = NULL, primary = NULL;
  int16_t keyNumber = 2, get = KOR_GET_FIND | KOR_RETURN_STRUCTURE;
  Customer out = {NULL, NULL};
  if ((code = KorGet(&h, &keyNumber, &get, &town, &found, &primary, &out)) != KOR_OK)
    return Fail("KorGet", code);
  if (KorStrLen(primary) != 4 || memcmp(primary, "C001", 4) != 0 || KorStrLen(out.name) != 12)
    return Fail("KorGet returned another record", 0);
  if ((code = KorClose(&h)) != KOR_OK) return Fail("KorClose", code);
  if ((code = KorKill(&name)) != KOR_OK) return Fail("KorKill", code);

  printf("korbase %s: stored and found %.*s (%s, %d, %d)\n", KorVersion(), (int)KorStrLen(out.name),
         out.name, MODE_READ, GET_NEXT, PUT_STORE);
  KorStrFree(out.name);
  KorStrFree(out.town);
  KorStrFree(c.name);
  KorStrFree(c.town);
  KorStrFree(found);
  KorStrFree(primary);
  KorStrFree(town);
  KorStrFree(key);
  KorStrFree(defs);
  KorStrFree(name);
  return 0;
}
