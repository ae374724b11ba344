// Writes the seed corpus of every fuzz target into fuzz/corpus/<target>:
// key-definition texts, packed records with their formats, and the files
// of small real datasets (fresh, filled, split over several groups, with
// long records, dictionary entries and notes). Run by `fuzz/run.sh seeds`.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

// Low byte first, the order in which korfuzz::Input::Word reads it back: 300 becomes 0x2C 0x01.
// Only 16 bits are kept, so a part over 65535 bytes would get a wrapped length.
std::string Word(size_t n) {
  return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF)};
}
std::string Part(const std::string &s) { return Word(s.size()) + s; }
std::string Packed(const std::vector<std::string> &fields) {
  std::string out;
  for (const std::string &f : fields) out += Word(f.size()) + f;
  return out;
}
// A file that cannot be opened gives an empty string, which Part then writes as a zero length.
std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
// The target's folder must exist beforehand: WriteFile creates no folders and aborts when the open
// fails.
void Seed(const std::string &root, const std::string &target, int n, const std::string &bytes) {
  std::string path = root + "/" + target + "/seed" + std::to_string(n);
  korfuzz::WriteFile(path, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

// A dataset made through the exports, then its three files in one input.
std::string DatasetSeed(const std::string &defs, int records, size_t size, bool dictionary,
                        int16_t initialGroups, uint8_t present, const std::string &tail) {
  int16_t groups = initialGroups;
  const std::string base = korfuzz::Folder() + "/seed";
  korfuzz::RemoveSet(base);
  korfuzz::Str n(base), d(defs);
  int16_t k = 12, g = 1024, o = 0;
  if (KorCreate(&n.s, &k, &g, &groups, &o, &d.s) != KOR_OK) std::abort();
  int16_t cache = 0, mode = MODE_EXCLUSIVE;
  KorHandle h = 0;
  if (KorOpen(&n.s, &cache, &mode, &h) != KOR_OK) std::abort();
  for (int i = 0; i < records; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "k%02d", i);
    // Above 100 the length cycles with i: a size of 900 gives 900, 1300 and 1700 bytes, the last
    // two longer than the 1024-byte group asked for. Sizes up to 100 stay constant.
    std::string payload(size + (i % 3) * 400 * (size > 100), static_cast<char>('a' + i % 26));
    korfuzz::Str kk(key), body(defs == "$" ? Packed({payload}) : Packed({payload.substr(0, 3), payload}));
    int16_t options = PUT_PACKED;
    KorPut(&h, &kk.s, &body.s, &options);
  }
  if (dictionary) {
    korfuzz::Str name("colour"), text("blue"), entry("entry"), long_text(std::string(1500, 'x'));
    KorWriteNote(&h, &name.s, &text.s);
    KorWriteDict(&h, &entry.s, &long_text.s);
  }
  // Closing writes the buffers back, so the files are read only after it. They are then joined in
  // the order open_files.cc takes them: map, data, first-key.
  KorClose(&h);
  std::string out(1, static_cast<char>(present));
  out += Part(ReadAll(base + ".krm")) + Part(ReadAll(base + ".krd")) + Part(ReadAll(base + ".krf"));
  korfuzz::RemoveSet(base);
  return out + tail;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string root = argc > 1 ? argv[1] : "fuzz/corpus";
  const std::vector<std::string> defs = {
      "$", "X12$,$", "%,&,!,#,@,$", "R3 A2 %, X10 $*8, $", "A4#,X8$,X9$,$*20,R2&", "", "R", "X300$"};
  int i = 0;
  for (const std::string &text : defs) {
    Seed(root, "keydefs", i++, Part("15," + text) + Packed({"abc", "payload"}));
  }
  Seed(root, "keydefs", i++, Part("258,X250$") + Packed({std::string(250, 'k')}));

  i = 0;
  const std::vector<std::pair<std::string, std::string>> records = {
      {"$", Packed({"hello"})},
      {"%,&,$", std::string("\x01\x00\x02\x00\x00\x00", 6) + Packed({"x"})},
      {"#,@,!", std::string(20, '\x01')},
      {"R2 $*4,$", Packed({"ab", "cdef", "tail"})},
      {"A3%,X8$", std::string(6, '\0') + Packed({"key"})},
  };
  for (const auto &[format, packed] : records) {
    Seed(root, "decode", i, std::string(1, '\x01') + Word(i * 4) + Part(format) + packed);
    ++i;
  }

  i = 0;
  for (const auto &[format, packed] : records) {
    // i runs on across the records, so the word after the choice shifts against it: the first
    // record gets 1, 2, 3, 1 and the second 2, 3, 1, 2.
    for (uint8_t choice : {0, 1, 2, 3}) {
      Seed(root, "fields", i,
           std::string(1, static_cast<char>(choice)) + Word(1 + i % 3) + Part(format) +
               Part("value") + packed);
      ++i;
    }
  }

  i = 0;
  const std::string tail = Part("k03") + Part("k05") + Part(std::string(40, 'b')) + Part("k01") +
                           Part("dname") + Part("text");
  // The byte before the tail is tested bit by bit in open_files.cc: 1, 2 and 4 write the three
  // files, 8 gives a cache, 16 adds the exclusive pass, 32 runs KorFix and 64 sets its mode to 1.
  // So 0x17 goes without a cache.
  Seed(root, "open_files", i++, DatasetSeed("$", 0, 10, false, 1, 0x1F, tail));
  Seed(root, "open_files", i++, DatasetSeed("$", 12, 100, false, 3, 0x17, tail));
  Seed(root, "open_files", i++, DatasetSeed("X12$,$", 8, 200, true, 2, 0x3F, tail));
  Seed(root, "open_files", i++, DatasetSeed("$", 6, 900, true, 1, 0x7F, tail));

  i = 0;
  for (uint8_t shape : {0x00, 0x13, 0x0A, 0x15}) {
    std::string ops(1, static_cast<char>(shape));
    // Each step has the layout a Put in sequence.cc reads: operation, key byte, secondary byte,
    // counted payload. An operation that takes fewer bytes leaves the rest to be read as further
    // operations.
    for (int step = 0; step < 40; ++step) {
      ops += static_cast<char>(step * 7 % 13);
      ops += static_cast<char>(step * 5);
      ops += static_cast<char>(step * 3);
      ops += Word(step * 37 % 700) + std::string(step * 37 % 700, static_cast<char>('a' + step % 26));
    }
    Seed(root, "sequence", i++, ops);
  }
  korfuzz::RemoveSet(korfuzz::Folder() + "/seed");
  // rmdir removes only an empty folder, so the dataset files have to go first.
  rmdir(korfuzz::Folder().c_str());
  return 0;
}
