// The engine's main paths as a Visual Basic program drives them through
// the DLL: structures with BSTR fields laid out for 32 bits, Strings by
// reference, output Strings replaced, and the dataset's files on disk.

#include <cstddef>
#include <cstring>

#include "win_support.h"

using namespace wintest;

namespace {

// The structure a Visual Basic program declares for "$,X20$,X12$,%,&,#,@":
// three String handles of 4 bytes, then the numbers, aligned to at most 4.
#pragma pack(push, 4)
struct Customer {
  KorStr name;
  KorStr town;
  KorStr country;
  int16_t visits;
  int32_t orders;
  // The 4-byte packing puts this at offset 20, right after orders; the natural 8-byte alignment of
  // a double would move it to 24 and shift everything behind it.
  double balance;
  // Holds an amount scaled by 10000, as PutCustomer fills it: 42.0 is stored as 420000.
  int64_t credit;
};
#pragma pack(pop)
// These checks stop a build whose pointers are not 4 bytes: with 8-byte pointers town would sit at
// 8, and the library would read fields from the wrong places.
static_assert(offsetof(Customer, town) == 4 && offsetof(Customer, visits) == 12);
static_assert(offsetof(Customer, orders) == 16 && offsetof(Customer, balance) == 20);
static_assert(offsetof(Customer, credit) == 28 && sizeof(Customer) == 36);
static_assert(sizeof(KorDatasetInfo) == 28 && offsetof(KorDatasetInfo, definitions) == 24);

// One entry for each member of Customer, in the same order, so the two must change together. The
// field calls below count from 1: field 2 is town and field 4 is visits.
constexpr const char *kCustomerDefinitions = "$,X20$,X12$,%,&,#,@";

// SysFreeString accepts null, so a zeroed structure may be passed. Clearing it afterwards leaves
// no stale handles, and the structure can go straight into another KorGet.
void FreeCustomer(Customer *c) {
  SysFreeString(c->name);
  SysFreeString(c->town);
  SysFreeString(c->country);
  std::memset(c, 0, sizeof *c);
}

int16_t PutCustomer(KorHandle *h, const char *key, const char *name, const char *town,
                    const char *country, int16_t visits, int32_t orders, double balance) {
  // The structure owns three new strings until FreeCustomer releases them, whatever code KorPut
  // returns. The last member is derived from balance, so 120.5 gives 1205000; the cast drops any
  // remaining fraction.
  Customer c = {NewBstr(name), NewBstr(town), NewBstr(country), visits, orders, balance,
                static_cast<int64_t>(balance * 10000)};
  Bstr k(key);
  int16_t options = PUT_STORE;
  int16_t code = gKor.KorPut(h, &k, &c, &options);
  FreeCustomer(&c);
  return code;
}

// A dataset of five customers in its own folder, left open for shared update. folder must stay
// declared before base, because base is built from folder.File.
struct Fixture {
  TempFolder folder;
  std::string base;
  // Zero means there is nothing to close. A test that closes the dataset itself sets this back to
  // 0 so that the destructor leaves it alone.
  KorHandle h = 0;

  explicit Fixture(const char *file = "CUST.DAT") : base(folder.File(file)) {
    Bstr name(base), defs(kCustomerDefinitions);
    // InfoFillsTheVisualBasicRecord expects exactly these values back, so a change here needs one
    // there.
    int16_t keyLength = 8, groupSize = 1024, groups = 4, options = 0;
    CHECK_EQ(gKor.KorCreate(&name, &keyLength, &groupSize, &groups, &options, &defs), KOR_OK);
    CHECK_EQ(OpenDataset(base, MODE_SHARED_UPDATE, &h), KOR_OK);
    // The towns are not in key order, and London occurs twice, under C001 and C005, so that a walk
    // by town differs from a walk by primary key and meets a duplicate.
    CHECK_EQ(PutCustomer(&h, "C001", "Ada Lovelace", "London", "UK", 3, 12, 120.5), KOR_OK);
    CHECK_EQ(PutCustomer(&h, "C002", "Blaise Pascal", "Paris", "France", 1, 4, 42.0), KOR_OK);
    CHECK_EQ(PutCustomer(&h, "C003", "Carl Gauss", "Brunswick", "Germany", 7, 30, 999.99), KOR_OK);
    CHECK_EQ(PutCustomer(&h, "C004", "Emmy Noether", "Erlangen", "Germany", 2, 9, 310.25), KOR_OK);
    CHECK_EQ(PutCustomer(&h, "C005", "Alan Turing", "London", "UK", 5, 21, 77.7), KOR_OK);
  }
  // The body runs before the members are destroyed, so the dataset is closed by the time folder
  // deletes its files.
  ~Fixture() {
    if (h != 0) gKor.KorClose(&h);
  }
};

// The primary keys a walk of one key visits, from value on, while the
// match test holds.
std::string Walk(KorHandle *h, int16_t keyNumber, const char *value, int16_t match) {
  Bstr key(value), found, primary;
  // Must start zeroed: KorGet replaces the strings it finds here, and random bytes would be taken
  // for string handles.
  Customer c = {};
  std::string visited;
  int16_t options = GET_FIND | RETURN_STRUCTURE;
  // The first get carries no match test; it only finds the starting entry. If that fails, the loop
  // is skipped and the result is just the name of the code.
  int16_t code = gKor.KorGet(h, &keyNumber, &options, &key, &found, &primary, &c);
  while (code == KOR_OK) {
    visited += primary.bytes() + "/" + BytesOf(c.town) + " ";
    // KorGet takes options by reference, so they are set anew for each step. The match test
    // compares against key, which still holds the starting value.
    options = GET_NEXT | match | RETURN_STRUCTURE;
    code = gKor.KorGet(h, &keyNumber, &options, &key, &found, &primary, &c);
  }
  FreeCustomer(&c);
  // Ending with the code's name lets one comparison check both the entries visited and why the
  // walk stopped, as in "C001/London KOR_NOT_FOUND".
  return visited + CodeName(code);
}

}  // namespace

WIN_TEST(CreateNamesTheFileSetAfterAThreeCharacterExtension) {
  Fixture f;
  for (const char *kind : {"CUST.DAd", "CUST.DAm", "CUST.DAf", "CUST.DAl"}) {
    CHECK_EQ_NOTE(FileExists(f.folder.File(kind)), 1, kind);
  }
  CHECK_EQ(FileExists(f.folder.File("CUST.DAs")), 0);
  // The map file starts with the signature and holds the 1068-byte header.
  std::string map = ReadWholeFile(f.folder.File("CUST.DAm"));
  CHECK(map.size() >= 1068);
  // The length is given because the signature's eighth byte is a zero, which a plain C string
  // would lose.
  CHECK_BYTES(map.substr(0, 8), std::string("KORBS20\0", 8));
}

WIN_TEST(StructuresGoInAndComeBackWithTheirStrings) {
  Fixture f;
  // The key is in lower case although C003 was stored, and both output strings start with text, so
  // a get that failed to replace them would show.
  Bstr key("c003"), found("left over"), primary("left over too");
  // The structure's Strings hold values before the call: they are replaced.
  Customer c = {NewBstr("old name"), NewBstr("old town"), nullptr, -1, -1, -1.0, -1};
  int16_t keyNumber = 0, options = GET_FIND | RETURN_STRUCTURE;
  CHECK_EQ(gKor.KorGet(&f.h, &keyNumber, &options, &key, &found, &primary, &c), KOR_OK);
  CHECK_BYTES(primary.bytes(), "C003");  // the stored letter case
  CHECK_BYTES(BytesOf(c.name), "Carl Gauss");
  CHECK_BYTES(BytesOf(c.town), "Brunswick");
  CHECK_BYTES(BytesOf(c.country), "Germany");
  CHECK_EQ(c.visits, 7);
  CHECK_EQ(c.orders, 30);
  CHECK(c.balance == 999.99);
  // Repeats PutCustomer's expression so that both sides round and truncate alike; a literal
  // 9999900 could be off by one.
  CHECK_EQ(c.credit, static_cast<int64_t>(999.99 * 10000));
  FreeCustomer(&c);

  Bstr missing("C999");
  CHECK_EQ(gKor.KorGet(&f.h, &keyNumber, &options, &missing, &found, &primary, &c), KOR_NOT_FOUND);
}

WIN_TEST(SecondaryKeysWalkInKeyOrderIgnoringCase) {
  Fixture f;
  // In town order Paris follows London, so the walk ends because the match fails, not because
  // entries run out. The two Londons come in primary key order.
  CHECK_BYTES(Walk(&f.h, 2, "london", MATCH_EQUAL), "C001/London C005/London KOR_NOT_FOUND");
  CHECK_BYTES(Walk(&f.h, 0, "C002", MATCH_ANY),
              "C002/Paris C003/Brunswick C004/Erlangen C005/London KOR_NOT_FOUND");
  Bstr gone("c005");
  CHECK_EQ(gKor.KorDelete(&f.h, &gone), KOR_OK);
  // Deleting by primary key must also take the record's entry out of the town key, or C005 would
  // still be visited here.
  CHECK_BYTES(Walk(&f.h, 2, "london", MATCH_EQUAL), "C001/London KOR_NOT_FOUND");
  CHECK_EQ(gKor.KorDelete(&f.h, &gone), KOR_NOT_FOUND);
}

WIN_TEST(PackedRecordsAndSingleFields) {
  Fixture f;
  Bstr key("C001"), found, primary, record("stale bytes");
  int16_t keyNumber = 0, options = GET_FIND | RETURN_PACKED;
  CHECK_EQ(gKor.KorGet(&f.h, &keyNumber, &options, &key, &found, &primary, &record), KOR_OK);
  // Name, town and country as a length and bytes each, then the numbers.
  std::string packed = record.bytes();
  // The two length bytes hold 12, low byte first, and 12 bytes of name follow, 14 in all. The
  // literal is split because "\x00A" would be read as one escape.
  CHECK_BYTES(packed.substr(0, 14), std::string("\x0C\x00" "Ada Lovelace", 14));

  KorHandle dataset = f.h;
  Bstr none(""), dollar("$"), value("previous");
  int16_t field = 2;
  CHECK_EQ(gKor.KorFetchField(&dataset, &none, &record, &field, &dollar, &value), KOR_OK);
  CHECK_BYTES(value.bytes(), "London");
  // Three bytes longer than London, so the packed record has to grow and the fields behind town
  // have to move.
  value.reset("Cambridge");
  CHECK_EQ(gKor.KorStoreField(&dataset, &none, &record, &field, &dollar, &value), KOR_OK);
  int16_t putOptions = PUT_STORE | PUT_PACKED;
  CHECK_EQ(gKor.KorPut(&f.h, &key, &record, &putOptions), KOR_OK);
  // Finding the record under its new town shows that the put updated the secondary key as well as
  // the data.
  CHECK_BYTES(Walk(&f.h, 2, "Cambridge", MATCH_EQUAL), "C001/Cambridge KOR_NOT_FOUND");

  // Without a dataset the definitions come from the argument; an Integer
  // field is fetched into an Integer variable.
  KorHandle noDataset = 0;
  Bstr definitions(kCustomerDefinitions), percent("%");
  int16_t visits = 0;
  field = 4;
  CHECK_EQ(gKor.KorFetchField(&noDataset, &definitions, &record, &field, &percent, &visits), KOR_OK);
  CHECK_EQ(visits, 3);
}

WIN_TEST(InfoFillsTheVisualBasicRecord) {
  Fixture f;
  KorDatasetInfo info;
  // A recognisable fill, so that the check of the gaps below can tell an untouched byte from one
  // set to zero.
  std::memset(&info, 0xAB, sizeof info);
  // The fill would be a wild pointer in this field, and the call replaces the string it finds, so
  // a real one must be put in first.
  info.definitions = NewBstr("replaced");
  CHECK_EQ(gKor.KorInfo(&f.h, &info), KOR_OK);
  CHECK_EQ(info.records, 5);
  CHECK_EQ(info.keyLength, 8);
  CHECK_EQ(info.groupSize, 1024);
  CHECK_EQ(info.initialGroups, 4);
  CHECK_EQ(info.createOptions, 0);
  // Four groups were asked for at creation; only the sum is checked, not how it divides between
  // used and spare.
  CHECK_EQ(info.groups + info.spareGroups >= 4, 1);
  CHECK(info.freeNoteBytes > 0 && info.freeNoteBytes < 1012);
  CHECK_BYTES(BytesOf(info.definitions), kCustomerDefinitions);
  // The alignment gaps are never written.
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&info);
  // The two holes come before 4-byte fields; the second ends where definitions starts, at offset
  // 24.
  for (int gap : {10, 11, 22, 23}) CHECK_EQ_NOTE(bytes[gap], 0xAB, "byte " + std::to_string(gap));
  SysFreeString(info.definitions);
}

WIN_TEST(NotesAndDictionaryThroughStrings) {
  Fixture f;
  Bstr noteName("Owner"), noteText("Sales"), readBack("held a value before");
  CHECK_EQ(gKor.KorWriteNote(&f.h, &noteName, &noteText), KOR_OK);
  CHECK_EQ(gKor.KorReadNote(&f.h, &noteName, &readBack), KOR_OK);
  CHECK_BYTES(readBack.bytes(), "Sales");
  Bstr unknown("Nobody"), untouched("kept");
  // A note that is not found leaves the output string as it was, unlike a successful read, which
  // replaces it.
  CHECK_EQ(gKor.KorReadNote(&f.h, &unknown, &untouched), KOR_NOT_FOUND);
  CHECK_BYTES(untouched.bytes(), "kept");

  // Written out of order and in mixed case on purpose: by plain byte values alpha would come last,
  // but the walk must return it first.
  const char *entries[][2] = {{"Beta", "second"}, {"alpha", "first"}, {"Gamma", "third"}};
  for (auto &e : entries) {
    Bstr n(e[0]), t(e[1]);
    CHECK_EQ(gKor.KorWriteDict(&f.h, &n, &t), KOR_OK);
  }
  // Puts the position before the first entry, so that the first DICT_NEXT returns alpha.
  CHECK_EQ(gKor.KorSetDictBof(&f.h), KOR_OK);
  Bstr name, text;
  int16_t options = DICT_NEXT;
  std::string walked;
  while (gKor.KorReadDict(&f.h, &name, &text, &options) == KOR_OK) {
    walked += name.bytes() + "=" + text.bytes() + " ";
  }
  CHECK_BYTES(walked, "alpha=first Beta=second Gamma=third ");
  Bstr beta("BETA");
  CHECK_EQ(gKor.KorDeleteDict(&f.h, &beta), KOR_OK);
  int16_t find = 0;
  CHECK_EQ(gKor.KorReadDict(&f.h, &beta, &text, &find), KOR_NOT_FOUND);
}

WIN_TEST(KeyLocksAndHashesThroughOneHandle) {
  Fixture f;
  // The two differ only in letter case, so they must give the same hash and name the same lock.
  Bstr key("C003"), upper("c003");
  int32_t hash = gKor.KorHash(&f.h, &key);
  CHECK(hash >= 1000);
  CHECK_EQ(gKor.KorHash(&f.h, &upper), hash);
  CHECK_EQ(gKor.KorLock(&f.h, &key), KOR_OK);
  // Locking again through the holder's own handle is told apart from a conflict: it gives
  // KOR_ALREADY_EXISTS, while another handle gets KOR_ACCESS_DENIED.
  CHECK_EQ(gKor.KorLock(&f.h, &upper), KOR_ALREADY_EXISTS);
  // A second handle of the same process is a separate holder.
  KorHandle second = 0;
  CHECK_EQ(OpenDataset(f.base, MODE_SHARED_UPDATE, &second), KOR_OK);
  CHECK_EQ(gKor.KorLock(&second, &key), KOR_ACCESS_DENIED);
  CHECK_EQ(gKor.KorUnlock(&f.h, &key), KOR_OK);
  CHECK_EQ(gKor.KorLock(&second, &key), KOR_OK);
  CHECK_EQ(gKor.KorUnlock(&second, &key), KOR_OK);
  // One unlock ends the lock, so a second finds nothing to release.
  CHECK_EQ(gKor.KorUnlock(&second, &key), KOR_NOT_FOUND);
  CHECK_EQ(gKor.KorClose(&second), KOR_OK);
}

WIN_TEST(ClosedDatasetValidatesReopensReadOnlyAndIsKilled) {
  // The rebuild names the map file with the default extension, so this
  // dataset's name has none of its own.
  Fixture f("customers");
  CHECK_EQ(gKor.KorClose(&f.h), KOR_OK);
  CHECK_EQ(gKor.KorClose(&f.h), KOR_BAD_DATASET_NUMBER);  // no longer listed
  // Keeps the fixture's destructor from closing a handle that is already gone, should a later
  // check end the test.
  f.h = 0;

  Bstr name(f.base), report;
  int16_t option = 0;
  CHECK_EQ(gKor.KorVal(&name, &report, &option), KOR_OK);
  CHECK(!report.missing());

  int16_t mode = 0;
  CHECK_EQ(gKor.KorFix(&name, &mode), KOR_OK);

  CHECK_EQ(OpenDataset(f.base, MODE_READ, &f.h), KOR_OK);
  std::string text;
  CHECK_BYTES(Walk(&f.h, 0, "C004", MATCH_EQUAL), "C004/Erlangen KOR_NOT_FOUND");
  CHECK_EQ(PutCustomer(&f.h, "C009", "Nobody", "Nowhere", "None", 0, 0, 0), KOR_ACCESS_DENIED);
  CHECK_EQ(gKor.KorFlush(&f.h), KOR_ACCESS_DENIED);
  // The kill is refused even though the dataset is open only for reading and in this same process;
  // it succeeds after the close below.
  CHECK_EQ(gKor.KorKill(&name), KOR_ACCESS_DENIED);  // still open here
  CHECK_EQ(gKor.KorClose(&f.h), KOR_OK);
  f.h = 0;

  CHECK_EQ(gKor.KorKill(&name), KOR_OK);
  for (const char *kind : {"customers.krd", "customers.krm", "customers.krf", "customers.krl"}) {
    CHECK_EQ_NOTE(FileExists(f.folder.File(kind)), 0, kind);
  }
}

WIN_TEST(BadArgumentsAreRefusedWithoutHarm) {
  TempFolder folder;
  KorHandle h = 0;
  int16_t cache = 0, mode = 0;
  // A missing name, a name longer than the 255 bytes a name may have, and
  // argument pointers that are null.
  CHECK(gKor.KorOpen(nullptr, &cache, &mode, &h) != KOR_OK);
  KorStr missing = nullptr;
  CHECK_EQ(gKor.KorOpen(&missing, &cache, &mode, &h), KOR_DOS_ERROR);
  Bstr longName(folder.File(std::string(300, 'n')));
  CHECK(gKor.KorOpen(&longName, &cache, &mode, &h) != KOR_OK);
  Bstr defs("$");
  int16_t keyLength = 8, groupSize = 1024, groups = 1, options = 0;
  CHECK(gKor.KorCreate(&longName, &keyLength, &groupSize, &groups, &options, &defs) != KOR_OK);
  // None of the refused opens may leave anything in the caller's handle.
  CHECK_EQ(h, 0);

  KorHandle bogus = 0x12345678, zero = 0;
  CHECK_EQ(gKor.KorClose(&bogus), KOR_BAD_DATASET_NUMBER);
  CHECK_EQ(gKor.KorFlush(&zero), KOR_BAD_DATASET_NUMBER);
  CHECK_EQ(gKor.KorCancel(&bogus), KOR_BAD_DATASET_NUMBER);
  Bstr key("K");
  CHECK_EQ(gKor.KorLock(&bogus, &key), KOR_BAD_DATASET_NUMBER);
  KorDatasetInfo info = {};
  CHECK_EQ(gKor.KorInfo(&bogus, &info), KOR_BAD_DATASET_NUMBER);
}
