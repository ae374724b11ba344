// The table behind file handles: handle n is slot n - 1. One mutex guards
// the whole table; no call made under it can block for long (byte locks are
// never waited for).
#include <pthread.h>
#include <unistd.h>

#include "platform/posix/posix_internal.h"

namespace kor::plat::posix {

namespace {

pthread_mutex_t gTableMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t gForkHandlerOnce = PTHREAD_ONCE_INIT;
FileEntry *gEntries = nullptr;
uint32_t gCapacity = 0;

// Handles stay positive 32-bit numbers.
constexpr uint32_t kMaxEntries = 1u << 24;

void LockTable() { pthread_mutex_lock(&gTableMutex); }
void UnlockTable() { pthread_mutex_unlock(&gTableMutex); }

void ClearEntry(FileEntry *entry) {
  MemFree(entry->ranges);
  *entry = FileEntry{-1, 0, 0, nullptr, 0, 0};
}

// A forked child shares its parent's open file descriptions, and with them
// the parent's byte locks and sharing announcements: keeping them would let
// the child hold the parent's locks alive after the parent closed its
// handles. The child therefore starts with no handles of its own.
void ForgetInheritedHandles() {
  for (uint32_t i = 0; i < gCapacity; ++i) {
    if (gEntries[i].fd >= 0) close(gEntries[i].fd);
    ClearEntry(&gEntries[i]);
  }
}

void BeforeFork() { LockTable(); }
void AfterForkParent() { UnlockTable(); }
void AfterForkChild() {
  ForgetInheritedHandles();
  UnlockTable();
}

void RegisterForkHandler() { pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild); }

bool Grow() {
  if (gCapacity >= kMaxEntries) return Fail(kErrTooManyOpenFiles);
  uint32_t capacity = gCapacity == 0 ? 64 : gCapacity * 2;
  auto *grown = static_cast<FileEntry *>(MemRealloc(gEntries, capacity * sizeof(FileEntry)));
  if (grown == nullptr) return Fail(kErrNotEnoughMemory);
  for (uint32_t i = gCapacity; i < capacity; ++i) grown[i] = FileEntry{-1, 0, 0, nullptr, 0, 0};
  gEntries = grown;
  gCapacity = capacity;
  return true;
}

}  // namespace

FileEntry *AcquireEntry(FileHandle file) {
  LockTable();
  if (file > 0 && static_cast<uint32_t>(file) <= gCapacity && gEntries[file - 1].fd >= 0) {
    return &gEntries[file - 1];
  }
  UnlockTable();
  Fail(kErrInvalidHandle);
  return nullptr;
}

void ReleaseEntry() { UnlockTable(); }

FileHandle AddEntry(int fd, uint8_t access) {
  pthread_once(&gForkHandlerOnce, RegisterForkHandler);
  LockTable();
  uint32_t slot = 0;
  while (slot < gCapacity && gEntries[slot].fd >= 0) ++slot;
  if (slot == gCapacity && !Grow()) {
    UnlockTable();
    close(fd);
    return kBadFile;
  }
  gEntries[slot] = FileEntry{fd, access, 0, nullptr, 0, 0};
  UnlockTable();
  return static_cast<FileHandle>(slot + 1);
}

// Removes a handle's entry and hands back its descriptor (-1 when the
// handle is not open).
int RemoveEntry(FileHandle file) {
  FileEntry *entry = AcquireEntry(file);
  if (entry == nullptr) return -1;
  int fd = entry->fd;
  ClearEntry(entry);
  UnlockTable();
  return fd;
}

}  // namespace kor::plat::posix
