// The naming of a dataset's file set from the name a program gives.
#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "files/files.h"
#include "support/test_support.h"

namespace {

using kor::FileKind;

const FileKind KINDS[] = {kor::KIND_DATA, kor::KIND_MAP, kor::KIND_FIRST_KEY, kor::KIND_LOCK,
                          kor::KIND_SPARE};

// The five file names the rule gives for a name, as the callers build them:
// the name up to the returned position (or all of it), then the extension.
std::vector<std::string> NamesFor(const std::string &name) {
  int position = kor::ApplyExtensionRule(name.c_str());
  std::string stem = position < 0 ? name : name.substr(0, static_cast<size_t>(position));
  std::vector<std::string> names;
  for (FileKind kind : KINDS) names.push_back(stem + kor::StoredExtension(kind));
  return names;
}

struct NamingCase {
  const char *name;
  const char *stem;    // what comes before the kind letter
};

// Each case is tried after a name that leaves a different prefix in the
// stored extensions, so that no result depends on an earlier name.
TEST(FileSetNaming, NamesGiveTheirFileSets) {
  const NamingCase cases[] = {
      {"CUST.DAT", "CUST.DA"},
      {"cust.dat", "cust.da"},
      {"CUST", "CUST.kr"},
      {"CUST.DATA", "CUST.DATA.kr"},
      {"CUST.", "CUST.kr"},
      {"A.B.C", "A.B.kr"},
      // Only the last part of the path can give the extension: a dot in a
      // folder's name changes nothing.
      {"/data/DIR.X/Y", "/data/DIR.X/Y.kr"},
      {"/data/DIR.X/CUST", "/data/DIR.X/CUST.kr"},
      {"s.d/a", "s.d/a.kr"},
      {"s.d/b", "s.d/b.kr"},
      {"a.b/c.DAT", "a.b/c.DA"},
      {"../y.Z", "../y.kr"},
      {"./x", "./x.kr"},
      {"dir.x/", "dir.x/.kr"},
      // A backslash is part of a file's name here (it separates folders only
      // on Windows).
      {"D:\\DIR.X\\Y", "D:\\DIR.X\\"},
      {"D:\\DIR.X\\CUST", "D:\\DIR.X\\CUST.kr"},
      // One or two characters after the dot: the prefix positions the name
      // does not fill take the letters of ".kr".
      {"X.A", "X.kr"},
      {"X.AB", "X.Ar"},
  };
  const char *before[] = {"OTHER", "OTHER.QZZ", "OTHER.Q"};
  for (const char *earlier : before) {
    for (const NamingCase &c : cases) {
      SCOPED_TRACE(std::string(c.name) + " after " + earlier);
      NamesFor(earlier);
      std::vector<std::string> names = NamesFor(c.name);
      const char letters[] = "dmfls";
      for (int k = 0; k < 5; ++k) EXPECT_EQ(names[k], std::string(c.stem) + letters[k]);
    }
  }
}

TEST(FileSetNaming, ThreeCharacterExtensionsSharingTwoLettersNameOneSet) {
  EXPECT_EQ(NamesFor("CUST.DAT"), NamesFor("CUST.DAX"));
  EXPECT_NE(NamesFor("CUST.DAT"), NamesFor("CUST.DBT"));
}

TEST(FileSetNaming, EveryStoredExtensionIsFourBytes) {
  for (const char *name : {"CUST.DAT", "CUST", "X.A", "CUST."}) {
    kor::ApplyExtensionRule(name);
    for (FileKind kind : KINDS) EXPECT_EQ(std::strlen(kor::StoredExtension(kind)), 4u) << name;
  }
}

TEST(FileSetNaming, DataPathIsTheFullPathOfTheDerivedName) {
  kortest::TempDir dir;
  char path[kor::PATH_BUFFER];
  ASSERT_TRUE(kor::DeriveDataPath((dir.path() + "/CUST.DAT").c_str(), path));
  EXPECT_EQ(std::string(path), dir.path() + "/CUST.DAd");

  ASSERT_TRUE(kor::DeriveDataPath((dir.path() + "/sub/../CUST").c_str(), path));
  EXPECT_EQ(std::string(path), dir.path() + "/CUST.krd");

  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_TRUE(kor::DeriveDataPath("CUST", path));
  EXPECT_EQ(std::string(path), std::string(cwd) + "/CUST.krd");
}

TEST(FileSetNaming, SiblingPathsReplaceTheExtension) {
  kortest::TempDir dir;
  char dataPath[kor::PATH_BUFFER];
  ASSERT_TRUE(kor::DeriveDataPath((dir.path() + "/CUST.DAT").c_str(), dataPath));
  const char *expected[] = {"CUST.DAd", "CUST.DAm", "CUST.DAf", "CUST.DAl", "CUST.DAs"};
  for (int k = 0; k < 5; ++k) {
    char sibling[kor::PATH_BUFFER];
    kor::DeriveSiblingPath(dataPath, KINDS[k], sibling);
    EXPECT_EQ(std::string(sibling), dir.path() + "/" + expected[k]);
  }
}

// The path buffers hold 254 characters: a path that would need more is
// refused, never cut short.
TEST(FileSetNaming, PathsLongerThanTheBufferAreRefused) {
  struct LengthCase {
    std::string name;
    bool fits;
  };
  const LengthCase cases[] = {
      {"/" + std::string(249, 'a'), true},            // "/aaa...a.krd": 254
      {"/" + std::string(250, 'a'), false},           // 255
      {"/" + std::string(249, 'a') + ".DAT", true},   // ".DAd" replaces ".DAT": 254
      {"/" + std::string(250, 'a') + ".DAT", false},  // 255
      {std::string(255, 'a'), false},                 // relative: the folder comes first
  };
  for (const LengthCase &c : cases) {
    char path[kor::PATH_BUFFER];
    std::memset(path, 'x', sizeof path);
    EXPECT_EQ(kor::DeriveDataPath(c.name.c_str(), path), c.fits) << c.name.size();
    if (c.fits) {
      EXPECT_EQ(std::strlen(path), 254u);
    } else {
      EXPECT_EQ(path[0], 0) << "a refused path leaves an empty buffer";
    }
  }
}

}  // namespace
