// Fuzzes KorFetchField and KorStoreField with arbitrary definitions, record
// Strings, field numbers, field types and values.
#include <cstring>

#include "fuzz_support.h"

namespace {

const char *const TYPES[] = {"$", "%", "&", "!", "#", "@", "", "$*", "x"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  korfuzz::Input in{data, size};
  const uint8_t choice = in.Byte();
  int16_t field = static_cast<int16_t>(in.Word());
  const char *type = TYPES[(choice >> 1) % (sizeof TYPES / sizeof TYPES[0])];
  korfuzz::Str definitions(in.Part(300));
  korfuzz::Str kind{std::string(type)};
  std::string valueBytes = in.Part(300);
  korfuzz::Str record(in.Rest());
  KorHandle handle = 0;

  if ((choice & 1) == 0) {
    // A fetch: the value is a String variable or up to 8 number bytes.
    union {
      KorStr text;
      uint8_t bytes[16];
    } value;
    std::memset(&value, 0, sizeof value);
    int16_t rc = KorFetchField(&handle, &definitions.s, &record.s, &field, &kind.s, &value);
    if (rc == KOR_OK && type[0] == '$') KorStrFree(value.text);
  } else {
    korfuzz::Str text(valueBytes);
    uint8_t number[16] = {};
    std::memcpy(number, valueBytes.data(), valueBytes.size() < 16 ? valueBytes.size() : 16);
    void *value = type[0] == '$' ? static_cast<void *>(&text.s) : static_cast<void *>(number);
    KorStoreField(&handle, &definitions.s, &record.s, &field, &kind.s, value);
    // The record the store left must be readable again.
    korfuzz::Str fetchedKind{std::string(type)};
    union {
      KorStr text;
      uint8_t bytes[16];
    } back;
    std::memset(&back, 0, sizeof back);
    if (KorFetchField(&handle, &definitions.s, &record.s, &field, &fetchedKind.s, &back) ==
            KOR_OK &&
        type[0] == '$') {
      KorStrFree(back.text);
    }
  }
  return 0;
}
