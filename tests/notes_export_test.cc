// KorWriteNote and KorReadNote on real datasets: names, the reserved
// key-definition note, modes, persistence and sharing between processes.
#include <string>

#include <gtest/gtest.h>

#include "helpers/life_agent.h"
#include "korbase.h"
#include "dataset/dataset.h"
#include "support/test_support.h"

namespace {

using kortest::LifeAgent;
using kortest::ReadFileBytes;
using kortest::Str;
using kortest::TempDir;

// The name of the note that holds the dataset's key definitions. Callers must not be able to
// write, delete, read or list it, although it sits in the same area as their own notes.
const std::string RESERVED("\x04\x0F\x0E\x17", 4);

// Creates a dataset in a temporary directory and opens it in the requested mode. `dir` must stay
// declared before `base`, whose initialiser uses it; it is also destroyed after the destructor
// body has closed the handle. The constructor uses EXPECT because gtest's ASSERT macros return
// from the function and cannot be used in a constructor.
struct Dataset {
  TempDir dir;
  std::string base = dir.File("notes");
  KorHandle h = 0;
  explicit Dataset(int16_t mode = MODE_EXCLUSIVE) {
    Str name(base), defs("%X8$");
    int16_t k = 10, g = 2048, n = 2, o = 0;
    EXPECT_EQ(KorCreate(&name, &k, &g, &n, &o, &defs), KOR_OK);
    EXPECT_EQ(Open(mode), KOR_OK);
  }
  ~Dataset() {
    if (h != 0) KorClose(&h);
  }
  int16_t Open(int16_t mode) {
    Str name(base);
    int16_t cache = 0;
    return KorOpen(&name, &cache, &mode, &h);
  }
  // The handle is zeroed whatever the code was, so the destructor does not close it a second time
  // and Open can fill it again.
  int16_t Close() {
    int16_t code = KorClose(&h);
    h = 0;
    return code;
  }
  int16_t Write(const std::string &name, const std::string &text) {
    Str n(name), t(text);
    return KorWriteNote(&h, &n, &t);
  }
  // The data, or "<code>" after a failure.
  std::string Read(const std::string &name) {
    Str n(name), t;
    int16_t code = KorReadNote(&h, &n, &t);
    if (code != KOR_OK) return "<" + std::to_string(code) + ">";
    return t.bytes();
  }
};

// An empty, blank or null name asks for the list. At this level an empty list is KOR_NOT_FOUND
// with the output left alone, whereas ReadNoteEntry succeeds with length 0.
TEST(NoteExports, NewDatasetListsNoNotes) {
  Dataset ds;
  Str name(""), text("kept");
  EXPECT_EQ(KorReadNote(&ds.h, &name, &text), KOR_NOT_FOUND);
  EXPECT_EQ(text.bytes(), "kept");
  Str spaces("   ");
  EXPECT_EQ(KorReadNote(&ds.h, &spaces, &text), KOR_NOT_FOUND);
  KorStr missing = nullptr;
  EXPECT_EQ(KorReadNote(&ds.h, &missing, &text), KOR_NOT_FOUND);
  EXPECT_EQ(text.bytes(), "kept");
}

TEST(NoteExports, WriteReadReplaceDeleteAndList) {
  Dataset ds;
  ASSERT_EQ(ds.Write("Colour", "red"), KOR_OK);
  EXPECT_EQ(ds.Read("COLOUR"), "red");
  ASSERT_EQ(ds.Write("COLOUR", "green"), KOR_OK);
  EXPECT_EQ(ds.Read("colour"), "green");
  EXPECT_EQ(ds.Read(""), "Colour");
  for (const char *n : {"Red", "Green", "Blue"}) ASSERT_EQ(ds.Write(n, n), KOR_OK);
  // Deleting and rewriting moves Green behind Blue, while the replaced Colour keeps both its place
  // and its first spelling.
  ASSERT_EQ(ds.Write("Green", ""), KOR_OK);
  ASSERT_EQ(ds.Write("Green", "back"), KOR_OK);
  EXPECT_EQ(ds.Read(""), "Colour,Red,Blue,Green");
  EXPECT_EQ(ds.Write("Purple", ""), KOR_NOT_FOUND);
  EXPECT_EQ(ds.Read("Purple"), "<1>");
  // The explicit length 4 carries both zero bytes into the text; without it the string would stop
  // after "a".
  std::string binary("a\0b\0", 4);
  ASSERT_EQ(ds.Write("bin", binary), KOR_OK);
  EXPECT_EQ(ds.Read("bin"), binary);
}

// Outer spaces are dropped and inner runs shrink to one, for writing and reading alike, so "  a
// b  " is found as "a b". The list shows the normalised name in the case it was written with.
TEST(NoteExports, NamesAreNormalised) {
  struct Case {
    std::string written, read, listed;
  } cases[] = {
      {"  a   b  ", "a b", "a b"},
      {"x", "  x ", "x"},
      {"Cut\0here", "cut", "Cut"},
      {"p  q", "P Q", "p q"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.written);
    // A fresh dataset per case, since the list must hold exactly the one name.
    Dataset ds;
    ASSERT_EQ(ds.Write(c.written, "v"), KOR_OK);
    EXPECT_EQ(ds.Read(c.read), "v");
    EXPECT_EQ(ds.Read(""), c.listed);
  }
}

// The reserved name is recognised after normalising, so added spaces or a zero byte with more text
// behind it do not get past the check, and an empty text cannot delete it. Reading it gives
// KOR_NOT_FOUND, as if it did not exist.
TEST(NoteExports, RefusedNamesAndTexts) {
  Dataset ds;
  struct Case {
    std::string name, text;
    int16_t writeCode, readCode;
  } cases[] = {
      {"", "t", KOR_BAD_PARAMETER_VALUE, KOR_NOT_FOUND},
      {"   ", "t", KOR_BAD_PARAMETER_VALUE, KOR_NOT_FOUND},
      {std::string("\0abc", 4), "t", KOR_BAD_PARAMETER_VALUE, KOR_NOT_FOUND},
      {std::string(256, 'n'), "t", KOR_BAD_PARAMETER_VALUE, KOR_BAD_PARAMETER_VALUE},
      {"n", std::string(256, 't'), KOR_BAD_PARAMETER_VALUE, KOR_NOT_FOUND},
      {RESERVED, "t", KOR_BAD_PARAMETER_VALUE, KOR_NOT_FOUND},
      {" " + RESERVED + "  ", "t", KOR_BAD_PARAMETER_VALUE, KOR_NOT_FOUND},
      {RESERVED + std::string("\0x", 2), "t", KOR_BAD_PARAMETER_VALUE, KOR_NOT_FOUND},
      {RESERVED, "", KOR_BAD_PARAMETER_VALUE, KOR_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name.size());
    uint32_t changes = kor::BlockOf(ds.h)->header.changeCount;
    EXPECT_EQ(ds.Write(c.name, c.text), c.writeCode);
    EXPECT_EQ(kor::BlockOf(ds.h)->header.changeCount, changes) << "counters not raised";
    EXPECT_EQ(ds.Read(c.name), "<" + std::to_string(c.readCode) + ">");
  }
  // The definitions are untouched and hidden.
  EXPECT_EQ(ds.Read(""), "<1>");
  EXPECT_EQ(ds.Close(), KOR_OK);
  std::string map = ReadFileBytes(ds.base + ".krm");
  // The area starts at byte 44 of the map: name length 4, the four name bytes, data length 7,
  // "13,%X8$" and the closing zero, 1+4+1+7+1 = 14 bytes. The literal is split after \x07 because
  // the hex escape would otherwise swallow the digits "13".
  EXPECT_EQ(map.substr(44, 14), std::string("\x04\x04\x0F\x0E\x17\x07" "13,%X8$\0", 14));
  ASSERT_EQ(ds.Open(MODE_EXCLUSIVE), KOR_OK);
  EXPECT_EQ(kor::BlockOf(ds.h)->keyCount, 2);
}

TEST(NoteExports, LongestNameAndText) {
  Dataset ds;
  std::string name(255, 'n'), text(255, 't');
  ASSERT_EQ(ds.Write(name, text), KOR_OK);
  EXPECT_EQ(ds.Read(name), text);
  EXPECT_EQ(ds.Read(""), name);
}

// The lookup comes before the check of the output pointer, so a missing note gives KOR_NOT_FOUND
// even with a null output. For writing, a null name is refused like an empty one.
TEST(NoteExports, NullOutputIsRefusedOnceANoteIsFound) {
  Dataset ds;
  ASSERT_EQ(ds.Write("here", "x"), KOR_OK);
  Str here("here"), gone("gone"), all("");
  EXPECT_EQ(KorReadNote(&ds.h, &here, nullptr), KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(KorReadNote(&ds.h, &all, nullptr), KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(KorReadNote(&ds.h, &gone, nullptr), KOR_NOT_FOUND);
  Str text;
  EXPECT_EQ(KorWriteNote(&ds.h, nullptr, &text), KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(KorWriteNote(&ds.h, &here, nullptr), KOR_OK) << "a missing text deletes";
  EXPECT_EQ(ds.Read("here"), "<1>");
}

TEST(NoteExports, ChangesRaiseTheCountersAndReachTheFileAtClose) {
  Dataset ds;
  kor::DatasetControlBlock *b = kor::BlockOf(ds.h);
  uint32_t changes = b->header.changeCount, structure = b->header.structureCount;
  ASSERT_EQ(ds.Write("k", "v"), KOR_OK);
  EXPECT_EQ(b->header.changeCount, changes + 1);
  EXPECT_EQ(b->header.structureCount, structure + 1);
  ASSERT_EQ(ds.Close(), KOR_OK);
  ASSERT_EQ(ds.Open(MODE_READ), KOR_OK);
  EXPECT_EQ(ds.Read("k"), "v");
  // The block is looked up again because `b` belongs to the earlier open. The count is still just
  // one higher, so closing and reopening added nothing.
  EXPECT_EQ(kor::BlockOf(ds.h)->header.changeCount, changes + 1);
}

TEST(NoteExports, ReadOnlyModesRefuseWrites) {
  for (int16_t mode : {MODE_READ, MODE_SHARED_READ}) {
    SCOPED_TRACE(mode);
    Dataset ds(mode);
    std::string before = ReadFileBytes(ds.base + ".krm");
    EXPECT_EQ(ds.Write("k", "v"), KOR_ACCESS_DENIED);
    // The mode is checked before the name: the reserved name gives KOR_ACCESS_DENIED here, not
    // KOR_BAD_PARAMETER_VALUE.
    EXPECT_EQ(ds.Write(RESERVED, "v"), KOR_ACCESS_DENIED);
    EXPECT_EQ(ds.Read("k"), "<1>");
    EXPECT_EQ(ds.Close(), KOR_OK);
    EXPECT_EQ(ReadFileBytes(ds.base + ".krm"), before);
  }
}

TEST(NoteExports, SharedWritersSeeEachOthersNotes) {
  Dataset ds(MODE_SHARED_UPDATE);
  LifeAgent agent;
  ASSERT_EQ(agent.AskCode("open " + ds.base + " 3 0"), KOR_OK);
  // Written by the other process: seen at once, from the map file.
  ASSERT_EQ(agent.AskCode("write Colour red"), KOR_OK);
  EXPECT_EQ(ds.Read("colour"), "red");
  ASSERT_EQ(ds.Write("Size", "L"), KOR_OK);
  // The agent answers with the code, a space and the data.
  EXPECT_EQ(agent.Ask("read size"), "0 L");
  ASSERT_EQ(agent.AskCode("write Colour blue"), KOR_OK);
  // A text of "-" makes the agent delete the note, which is why only Colour is listed next.
  ASSERT_EQ(agent.AskCode("write Size -"), KOR_OK);
  EXPECT_EQ(ds.Read(""), "Colour");
  EXPECT_EQ(ds.Read("Colour"), "blue");
  // A note written here after the other's changes keeps theirs.
  ASSERT_EQ(ds.Write("Mine", "1"), KOR_OK);
  EXPECT_EQ(agent.AskCode("close"), KOR_OK);
  EXPECT_EQ(ds.Read(""), "Colour,Mine");
}

// The second value matters: a reader that kept its first copy of the notes would still answer
// "ready".
TEST(NoteExports, SharedReaderSeesTheWritersNotes) {
  Dataset ds(MODE_SHARED_READ);
  LifeAgent agent;
  ASSERT_EQ(agent.AskCode("open " + ds.base + " 3 0"), KOR_OK);
  ASSERT_EQ(agent.AskCode("write Status ready"), KOR_OK);
  EXPECT_EQ(ds.Read("status"), "ready");
  ASSERT_EQ(agent.AskCode("write Status done"), KOR_OK);
  EXPECT_EQ(ds.Read("status"), "done");
}

}  // namespace
