// A second program on a dataset of three string fields (two of them keyed),
// opened in shared update mode for one command, then closed:
//   rec_peer <dataset> put <key> <first> <second>   store one record
//   rec_peer <dataset> fill <prefix> <count>         store count records
//                                                    <prefix>000 ... with
//                                                    first = <prefix> and a
//                                                    200-byte payload
//   rec_peer <dataset> delete <key>
//   rec_peer <dataset> get <key>                     find it; prints its
//                                                    first field too
//   rec_peer <dataset> dict <name> <text>            write a dictionary entry
// Prints the return code of the command (and of get, the primary key and
// the first field) on one line; the exit status is 0 when the dataset
// opened and closed, else 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korbase.h"

namespace {

KorStr Make(const std::string &s) { return KorStrAlloc(s.data(), static_cast<uint32_t>(s.size())); }

std::string Text(KorStr s) { return s ? std::string(s, KorStrLen(s)) : std::string(); }

std::string Packed(const std::string &a, const std::string &b, const std::string &c) {
  std::string out;
  for (const std::string *f : {&a, &b, &c}) {
    out.push_back(static_cast<char>(f->size() & 0xFF));
    out.push_back(static_cast<char>(f->size() >> 8));
    out += *f;
  }
  return out;
}

int16_t Put(KorHandle *handle, const std::string &key, const std::string &record) {
  KorStr k = Make(key), r = Make(record);
  int16_t options = PUT_PACKED;
  int16_t code = KorPut(handle, &k, &r, &options);
  KorStrFree(k);
  KorStrFree(r);
  return code;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) return 2;
  std::string command = argv[2];
  KorStr name = Make(argv[1]);
  int16_t cache = 0, mode = MODE_SHARED_UPDATE;
  KorHandle handle = 0;
  int16_t code = KorOpen(&name, &cache, &mode, &handle);
  KorStrFree(name);
  if (code != 0) {
    std::printf("open %d\n", code);
    return 1;
  }
  std::string line;
  if (command == "put" && argc == 6) {
    code = Put(&handle, argv[3], Packed(argv[4], argv[5], "peer"));
    line = std::to_string(code);
  } else if (command == "fill" && argc == 5) {
    int count = std::atoi(argv[4]);
    for (int i = 0; i < count && code == 0; ++i) {
      char key[64];
      std::snprintf(key, sizeof key, "%s%03d", argv[3], i);
      code = Put(&handle, key, Packed(argv[3], key, std::string(200, 'f')));
    }
    line = std::to_string(code);
  } else if (command == "delete" && argc == 4) {
    KorStr k = Make(argv[3]);
    code = KorDelete(&handle, &k);
    KorStrFree(k);
    line = std::to_string(code);
  } else if (command == "get" && argc == 4) {
    KorStr value = Make(argv[3]), found = nullptr, primary = nullptr, record = nullptr;
    int16_t key = 0, options = GET_FIND | RETURN_PACKED;
    code = KorGet(&handle, &key, &options, &value, &found, &primary, &record);
    std::string bytes = Text(record);
    std::string first;
    if (bytes.size() >= 2) {
      size_t length = static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8;
      first = bytes.substr(2, length);
    }
    line = std::to_string(code) + " " + Text(primary) + " " + first;
    for (KorStr s : {value, found, primary, record}) KorStrFree(s);
  } else if (command == "dict" && argc == 5) {
    KorStr n = Make(argv[3]), t = Make(argv[4]);
    code = KorWriteDict(&handle, &n, &t);
    KorStrFree(n);
    KorStrFree(t);
    line = std::to_string(code);
  } else {
    line = "usage";
  }
  int16_t closed = KorClose(&handle);
  std::printf("%s\n", line.c_str());
  return closed == 0 ? 0 : 1;
}
