// The Windows side of the platform layer, called directly (linked with the
// static library): the engine's open flags as sharing modes, positions
// beyond 4 GiB, byte locks per handle, path roots, memory regions, strings
// and posted callbacks. Each answer is the one the POSIX side gives.
#include <cstring>
#include <string>

#include "platform/win32/win32_internal.h"
#include "win_check.h"

namespace plat = kor::plat;

namespace {

// Only builds the name; no file is created. The process id keeps runs going on at the same time
// apart, and GetTempPathA already ends the folder with a backslash.
std::string TempFile(const char *name) {
  char folder[MAX_PATH];
  GetTempPathA(sizeof folder, folder);
  return std::string(folder) + "korplat" + std::to_string(GetCurrentProcessId()) + "_" + name;
}

// A file of known contents, deleted with the object.
struct Scratch {
  std::string path;
  // The handle is closed again before the test body starts, so the only opens that can conflict
  // are the test's own.
  explicit Scratch(const char *name, const std::string &bytes = "0123456789") : path(TempFile(name)) {
    plat::FileHandle f = plat::CreateFile(path.c_str());
    plat::WriteFile(f, bytes.data(), static_cast<uint32_t>(bytes.size()));
    plat::CloseFile(f);
  }
  ~Scratch() { DeleteFileA(path.c_str()); }
};

}  // namespace

WIN_TEST(OpenFlagsAreTheSystemsSharingModes) {
  Scratch file("sharing");
  // Each row opens the file twice, and the check works in both directions: the first open's
  // sharing must admit the second's access, and the second's sharing must tolerate the access the
  // first already has. So 0x40 held admits 0x20, but 0x42 held refuses it because the holder can
  // write.
  struct Case {
    uint16_t held, opened;
    bool allowed;
  } cases[] = {
      {0x20, 0x20, true},  {0x20, 0x40, true},  {0x20, 0x42, false}, {0x20, 0x41, false},
      {0x12, 0x40, false}, {0x12, 0x20, false}, {0x10, 0x40, false}, {0x40, 0x10, false},
      {0x42, 0x42, true},  {0x42, 0x20, false}, {0x40, 0x20, true},  {0x30, 0x41, true},
      {0x30, 0x40, false}, {0x00, 0x40, false},  // sharing 0 is exclusive
  };
  for (const Case &c : cases) {
    // The note prints the flags in decimal, so 0x20 then 0x42 shows up as "32 then 66".
    std::string note = std::to_string(c.held) + " then " + std::to_string(c.opened);
    plat::FileHandle first = plat::OpenFile(file.path.c_str(), c.held);
    CHECK_EQ_NOTE(first > 0, 1, note);
    plat::FileHandle second = plat::OpenFile(file.path.c_str(), c.opened);
    if (c.allowed) {
      CHECK_EQ_NOTE(second > 0, 1, note);
      plat::CloseFile(second);
    } else {
      CHECK_EQ_NOTE(second, plat::kBadFile, note);
      // The error code is read straight after the refused open, before another call can replace
      // it.
      CHECK_EQ_NOTE(plat::GetLastError(), plat::kErrSharingViolation, note);
    }
    plat::CloseFile(first);
  }
}

WIN_TEST(AccessIsEnforcedAndCreateRespectsOtherOpens) {
  Scratch file("access");
  plat::FileHandle reader = plat::OpenFile(file.path.c_str(), 0x40);
  CHECK_EQ(plat::WriteFile(reader, "x", 1), -1);
  CHECK_EQ(plat::GetLastError(), plat::kErrAccessDenied);
  char byte = 0;
  // The refused write must not move the position, so this read still gets the first byte, '0'.
  CHECK_EQ(plat::ReadFile(reader, &byte, 1), 1);
  CHECK_EQ(byte, '0');
  plat::CloseFile(reader);

  // A file another open keeps from writers is neither emptied nor deleted.
  plat::FileHandle keeper = plat::OpenFile(file.path.c_str(), 0x20);
  CHECK_EQ(plat::CreateFile(file.path.c_str()), plat::kBadFile);
  CHECK_EQ(plat::GetLastError(), plat::kErrSharingViolation);
  CHECK_EQ(plat::DeleteFile(file.path.c_str()), false);
  // Seeking to the end returns the size, so 10 shows that the refused create cut nothing from the
  // ten bytes Scratch wrote.
  CHECK_EQ(plat::SeekFile(keeper, 0, 2), 10);
  plat::CloseFile(keeper);

  // A missing file and an empty path are both refused, but with different error codes.
  CHECK_EQ(plat::OpenFile(TempFile("absent").c_str(), 0x40), plat::kBadFile);
  CHECK_EQ(plat::GetLastError(), plat::kErrFileNotFound);
  CHECK_EQ(plat::OpenFile("", 0x40), plat::kBadFile);
  CHECK_EQ(plat::GetLastError(), plat::kErrPathNotFound);
  CHECK_EQ(plat::OpenFile(nullptr, 0x40), plat::kBadFile);
  // Both 0 and -1 must be refused as handles, which is why the tests take a good open to be one
  // greater than zero.
  for (plat::FileHandle bad : {0, -1}) {
    CHECK_EQ(plat::CloseFile(bad), false);
    CHECK_EQ(plat::GetLastError(), plat::kErrInvalidHandle);
    CHECK_EQ(plat::ReadFile(bad, &byte, 1), -1);
    CHECK_EQ(plat::SeekFile(bad, 0, 0), -1);
  }
}

WIN_TEST(PositionsReadsWritesAndTheEndOfFile) {
  Scratch file("positions");
  plat::FileHandle f = plat::OpenFile(file.path.c_str(), 0x42);
  // Beyond 4 GiB, and with a low half that looks like the failure value.
  const int64_t beyond = (int64_t{5} << 32) + 0xFFFFFFFF;
  CHECK_EQ(plat::SeekFile(f, beyond, 0), beyond);
  // A move of 0 from the current position reads the position back. The high half is 5 and the low
  // half 0xFFFFFFFF, so both halves must survive the trip.
  CHECK_EQ(plat::SeekFile(f, 0, 1), beyond);
  CHECK_EQ(plat::SeekFile(f, -1, 0), -1);
  CHECK_EQ(plat::GetLastError(), plat::kErrNegativeSeek);
  // Origins are 0 for the start, 1 for the current position and 2 for the end; 3 is refused.
  CHECK_EQ(plat::SeekFile(f, 0, 3), -1);
  CHECK_EQ(plat::GetLastError(), plat::kErrInvalidParameter);

  // 10 - 2 = 8 also shows that seeking far past the end did not grow the file. Two bytes remain,
  // so a read of 4 returns 2 and the next returns 0, which means end of file and not failure (-1).
  CHECK_EQ(plat::SeekFile(f, -2, 2), 8);
  char two[4] = {};
  CHECK_EQ(plat::ReadFile(f, two, 4), 2);  // short at the end
  CHECK_EQ(plat::ReadFile(f, two, 4), 0);
  CHECK_EQ(plat::SeekFile(f, 4, 0), 4);
  // Cuts the file at the current position, 4; the three bytes then written at the end bring the
  // size to 7.
  CHECK(plat::SetEndOfFile(f));
  CHECK_EQ(plat::SeekFile(f, 0, 2), 4);
  CHECK_EQ(plat::WriteFile(f, "abc", 3), 3);
  CHECK_EQ(plat::SeekFile(f, 0, 2), 7);
  plat::CloseFile(f);
}

WIN_TEST(ByteLocksBelongToOneHandle) {
  Scratch file("locks", "");
  // Both handles belong to one process, so the refusals below show that a lock's owner is the
  // handle and not the process.
  plat::FileHandle a = plat::OpenFile(file.path.c_str(), 0x40);
  plat::FileHandle b = plat::OpenFile(file.path.c_str(), 0x40);
  CHECK(plat::LockFile(a, 0, 1));
  CHECK_EQ(plat::LockFile(a, 0, 1), false);  // not re-entrant
  CHECK_EQ(plat::GetLastError(), plat::kErrLockViolation);
  CHECK_EQ(plat::LockFile(b, 0, 1), false);
  CHECK_EQ(plat::GetLastError(), plat::kErrLockViolation);
  CHECK(plat::LockFile(b, 1, 1));             // beyond the end of an empty file
  // Neither a byte that another handle holds nor one that nobody holds is
  // this handle's to release.
  for (uint32_t offset : {0u, 3u}) {
    CHECK_EQ(plat::UnlockFile(b, offset, 1), false);
    CHECK_EQ(plat::GetLastError(), plat::kErrNotLocked);
  }
  // b holds byte 1 only, so a request for bytes 1 and 2 releases nothing.
  CHECK_EQ(plat::UnlockFile(b, 1, 2), false);  // more than the range held
  CHECK_EQ(plat::GetLastError(), plat::kErrNotLocked);
  CHECK_EQ(plat::LockFile(a, 5, 0), false);
  CHECK_EQ(plat::GetLastError(), plat::kErrInvalidParameter);
  // This offset would be negative as a signed 32-bit number; it has to work as an unsigned one.
  CHECK(plat::LockFile(a, 0x80000001u, 1));
  CHECK_EQ(plat::LockFile(b, 0x80000001u, 1), false);
  // Closing a handle releases what it held.
  plat::CloseFile(a);
  // Both bytes that a held are free now, though a never unlocked them.
  CHECK(plat::LockFile(b, 0, 1));
  CHECK(plat::LockFile(b, 0x80000001u, 1));
  CHECK(plat::UnlockFile(b, 0, 1));
  plat::CloseFile(b);
}

WIN_TEST(FullPathsAndVolumeRoots) {
  char out[16];
  // The filler shows whether a call touched the buffer. C:\b.krd needs 9 bytes with its terminator
  // and fits in 16; the long name has 27 characters and does not.
  std::memset(out, '#', sizeof out);
  CHECK_EQ(plat::FullPathName("C:\\a\\..\\b.krd", out, sizeof out), true);
  CHECK_BYTES(std::string(out), "C:\\b.krd");
  std::memset(out, '#', sizeof out);
  CHECK_EQ(plat::FullPathName("C:\\a-name-that-does-not-fit", out, sizeof out), false);
  CHECK_EQ(plat::GetLastError(), plat::kErrFilenameTooLong);
  CHECK_EQ(out[0], '#');  // left as it was
  CHECK_EQ(plat::FullPathName("", out, sizeof out), false);

  char cwd[MAX_PATH], full[MAX_PATH];
  GetCurrentDirectoryA(sizeof cwd, cwd);
  CHECK(plat::FullPathName("rel.krd", full, sizeof full));
  // The current directory ends in a backslash only at a drive's root, so the separator is added
  // only when it is missing.
  std::string expected = std::string(cwd) + (std::string(cwd).back() == '\\' ? "" : "\\") + "rel.krd";
  CHECK_BYTES(std::string(full), expected);

  char root[MAX_PATH];
  CHECK(plat::win32::VolumeRoot("C:\\dir\\file.krd", root, sizeof root));
  CHECK_BYTES(std::string(root), "C:\\");
  CHECK(plat::win32::VolumeRoot("\\\\server\\share\\dir\\file.krd", root, sizeof root));
  CHECK_BYTES(std::string(root), "\\\\server\\share\\");
  // A server without a share has no volume root.
  CHECK_EQ(plat::win32::VolumeRoot("\\\\server", root, sizeof root), false);

  // The file is never created: both queries must work from a path that names nothing yet.
  std::string temp = TempFile("volume");
  CHECK_EQ(plat::DriveType(temp.c_str()), plat::kDriveFixed);
  uint32_t perCluster = 0, sector = 0, freeClusters = 0, total = 0;
  CHECK(plat::DiskFreeSpace(temp.c_str(), &perCluster, &sector, &freeClusters, &total));
  CHECK(perCluster * sector >= 512);
}

WIN_TEST(MemoryRegionsStringsClockAndCallbacks) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  // Three pages are reserved and the first two committed, which leaves an unusable third page
  // right after the usable memory.
  auto *pages = static_cast<uint8_t *>(VirtualAlloc(nullptr, 3 * info.dwPageSize, MEM_RESERVE, PAGE_NOACCESS));
  VirtualAlloc(pages, 2 * info.dwPageSize, MEM_COMMIT, PAGE_READWRITE);
  const uint8_t *base = nullptr;
  CHECK_EQ(plat::MemoryRegion(pages + 10, 0, &base), 2 * info.dwPageSize);
  CHECK(base == pages);
  // The region is counted from the start of the page that holds the address, not from the start of
  // the allocation: with 4096-byte pages the first query gives 8192 and this one 4096.
  CHECK_EQ(plat::MemoryRegion(pages + info.dwPageSize + 1, 1, &base), info.dwPageSize);
  CHECK(base == pages + info.dwPageSize);
  CHECK_EQ(plat::MemoryRegion(pages + 2 * info.dwPageSize, 16, &base), 0);
  VirtualFree(pages, 0, MEM_RELEASE);

  KorStr zeroed = plat::StrAlloc(nullptr, 5);
  CHECK_EQ(plat::StrLen(zeroed), 5);
  // The length is passed explicitly because a plain C string conversion would stop at the first
  // zero byte.
  CHECK_BYTES(std::string(reinterpret_cast<const char *>(zeroed), 5), std::string(5, '\0'));
  plat::StrFree(zeroed);
  CHECK_EQ(plat::StrLen(nullptr), 0);
  plat::StrFree(nullptr);

  char time[9];
  plat::LocalTimeText(time);
  CHECK_EQ(std::strlen(time), 8);
  CHECK(time[2] == ':' && time[5] == ':');
  CHECK_EQ(plat::ProfileInt("Options", "NoSuchKeyAnywhere", 1234), 1234);

  static int ran = 0;
  // Empties the queue first, so that the single dispatch below can only run the callback posted
  // here and the last one finds nothing.
  while (plat::DispatchOneMessage()) {
  }
  plat::PostCallback([](void *context) { *static_cast<int *>(context) += 1; }, &ran);
  // Posting only queues the callback; it must not run before a message is dispatched.
  CHECK_EQ(ran, 0);
  CHECK(plat::DispatchOneMessage());
  CHECK_EQ(ran, 1);
  CHECK_EQ(plat::DispatchOneMessage(), false);
}

int main(int argc, char **argv) {
  // Keeps system error boxes from halting a run that nobody is watching.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  return wincheck::RunAll(argc >= 2 ? argv[1] : nullptr);
}
