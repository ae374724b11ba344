// Fuzzes opening and reading a dataset whose files are arbitrary: the input
// holds a map file, a data file and a first-key file (either may be cut or
// missing), then bytes that choose what is done with the open dataset. The
// walk, finds, dictionary and notes are read; KorVal and KorFix run on the
// files; and an exclusive open stores and deletes a record in them.
#include <string>

#include "fuzz_support.h"

namespace {

void Walk(KorHandle handle, int16_t key, int limit) {
  int16_t k = key;
  KorBOF(&handle, &k);
  for (int i = 0; i < limit; ++i) {
    korfuzz::Str value(""), found, primary, record;
    int16_t options = GET_NEXT | RETURN_PACKED;
    if (KorGet(&handle, &k, &options, &value.s, &found.s, &primary.s, &record.s) != KOR_OK) break;
  }
  KorEOF(&handle, &k);
  for (int i = 0; i < limit; ++i) {
    korfuzz::Str value(""), found, primary, record;
    int16_t options = GET_PREVIOUS | RETURN_PACKED;
    if (KorGet(&handle, &k, &options, &value.s, &found.s, &primary.s, &record.s) != KOR_OK) break;
  }
}

void Read(KorHandle handle, korfuzz::Input &in) {
  Walk(handle, 0, 64);
  Walk(handle, static_cast<int16_t>(in.Byte() % 4), 16);
  korfuzz::Str key(in.Part(40)), found, primary, record;
  int16_t k = 0, options = GET_FIND | RETURN_PACKED;
  KorGet(&handle, &k, &options, &key.s, &found.s, &primary.s, &record.s);
  KorSetDictBof(&handle);
  for (int i = 0; i < 16; ++i) {
    korfuzz::Str name, text;
    int16_t dict = DICT_NEXT;
    if (KorReadDict(&handle, &name.s, &text.s, &dict) != KOR_OK) break;
  }
  korfuzz::Str empty(""), list;
  KorReadNote(&handle, &empty.s, &list.s);
  KorDatasetInfo info{};
  if (KorInfo(&handle, &info) == KOR_OK) KorStrFree(info.definitions);
}

void Change(KorHandle handle, korfuzz::Input &in) {
  korfuzz::Str key(in.Part(20)), body(in.Part(3000));
  int16_t options = PUT_PACKED;
  KorPut(&handle, &key.s, &body.s, &options);
  korfuzz::Str other(in.Part(20));
  KorDelete(&handle, &other.s);
  korfuzz::Str name(in.Part(20)), text(in.Part(600));
  KorWriteDict(&handle, &name.s, &text.s);
  KorWriteNote(&handle, &name.s, &text.s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  korfuzz::Input in{data, size};
  const std::string base = korfuzz::Folder() + "/ds";
  korfuzz::RemoveSet(base);
  const uint8_t present = in.Byte();
  std::string map = in.Part(40000), groups = in.Part(40000), firstKeys = in.Part(8000);
  if (present & 1) korfuzz::WriteFile(base + ".krm", reinterpret_cast<const uint8_t *>(map.data()), map.size());
  if (present & 2) korfuzz::WriteFile(base + ".krd", reinterpret_cast<const uint8_t *>(groups.data()), groups.size());
  if (present & 4) {
    korfuzz::WriteFile(base + ".krf", reinterpret_cast<const uint8_t *>(firstKeys.data()), firstKeys.size());
  }
  korfuzz::Str name(base);
  int16_t cache = static_cast<int16_t>(present & 8 ? 4 : 0);

  int16_t mode = MODE_READ;
  KorHandle handle = 0;
  if (KorOpen(&name.s, &cache, &mode, &handle) == KOR_OK) {
    Read(handle, in);
    KorClose(&handle);
  }
  korfuzz::Str report;
  int16_t flag = 0;
  KorVal(&name.s, &report.s, &flag);
  if (present & 16) {
    mode = MODE_EXCLUSIVE;
    if (KorOpen(&name.s, &cache, &mode, &handle) == KOR_OK) {
      Change(handle, in);
      Read(handle, in);
      KorClose(&handle);
    }
  }
  if (present & 32) {
    int16_t fixMode = present & 64 ? 1 : 0;
    if (KorFix(&name.s, &fixMode) == KOR_OK) {
      mode = MODE_READ;
      if (KorOpen(&name.s, &cache, &mode, &handle) == KOR_OK) {
        Read(handle, in);
        KorClose(&handle);
      }
    }
  }
  korfuzz::RemoveSet(base);
  return 0;
}
