// The table behind file handles: handle n is slot n - 1. Slots live in
// chunks that never move once made, and each slot has a mutex of its own,
// held for one call on its handle (a read, a write, a lock), so that calls
// on different handles never wait for each other. The table's mutex guards
// only which slots are taken and the making of chunks; it is taken before a
// slot's mutex, never after.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "platform/posix/posix_internal.h"

namespace kor::plat::posix {

namespace {

struct Slot {
  FileEntry entry;
  pthread_mutex_t mutex;
  bool taken;  // under the table's mutex
};

static_assert(offsetof(Slot, entry) == 0, "ReleaseEntry finds the slot from its entry");

// Handles stay positive 32-bit numbers.
constexpr uint32_t kChunkSlots = 256;
constexpr uint32_t kMaxChunks = (1u << 24) / kChunkSlots;

pthread_mutex_t gTableMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t gForkHandlerOnce = PTHREAD_ONCE_INIT;
std::atomic<Slot *> gChunks[kMaxChunks];
uint32_t gChunkCount = 0;  // under the table's mutex

constexpr FileEntry kFreeEntry{-1, 0, 0, nullptr, 0, 0, false, 0, 0};

void ClearEntry(FileEntry *entry) {
  MemFree(entry->ranges);
  *entry = kFreeEntry;
}

Slot *SlotOf(FileHandle file) {
  if (file <= 0) return nullptr;
  uint32_t index = static_cast<uint32_t>(file) - 1;
  if (index / kChunkSlots >= kMaxChunks) return nullptr;
  Slot *chunk = gChunks[index / kChunkSlots].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : &chunk[index % kChunkSlots];
}

// A forked child shares its parent's open file descriptions, and with them
// the parent's byte locks and sharing announcements: keeping them would let
// the child hold the parent's locks alive after the parent closed its
// handles. The child therefore starts with no handles of its own. The fork
// holds the table's mutex, so no slot is being taken or given back; a call
// that another thread was making on a slot ends in the parent only, so the
// child makes each slot's mutex anew and forgets the slot's state without
// freeing it (its ranges may be half way through a change).
void BeforeFork() { pthread_mutex_lock(&gTableMutex); }
void AfterForkParent() { pthread_mutex_unlock(&gTableMutex); }
void AfterForkChild() {
  for (uint32_t c = 0; c < gChunkCount; ++c) {
    Slot *chunk = gChunks[c].load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < kChunkSlots; ++i) {
      Slot *slot = &chunk[i];
      pthread_mutex_init(&slot->mutex, nullptr);
      if (slot->entry.fd >= 0) close(slot->entry.fd);
      slot->entry = kFreeEntry;
      slot->taken = false;
    }
  }
  pthread_mutex_unlock(&gTableMutex);
}

void RegisterForkHandler() { pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild); }

// Under the table's mutex: a free slot's index, making a chunk when every
// slot is taken; false with the error set when none can be had.
bool TakeSlot(uint32_t *index) {
  for (uint32_t c = 0; c < gChunkCount; ++c) {
    Slot *chunk = gChunks[c].load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < kChunkSlots; ++i) {
      if (!chunk[i].taken) {
        chunk[i].taken = true;
        *index = c * kChunkSlots + i;
        return true;
      }
    }
  }
  if (gChunkCount >= kMaxChunks) return Fail(kErrTooManyOpenFiles);
  auto *chunk = static_cast<Slot *>(MemAlloc(kChunkSlots * sizeof(Slot), false));
  if (chunk == nullptr) return Fail(kErrNotEnoughMemory);
  for (uint32_t i = 0; i < kChunkSlots; ++i) {
    chunk[i].entry = kFreeEntry;
    pthread_mutex_init(&chunk[i].mutex, nullptr);
    chunk[i].taken = false;
  }
  chunk[0].taken = true;
  *index = gChunkCount * kChunkSlots;
  gChunks[gChunkCount].store(chunk, std::memory_order_release);
  ++gChunkCount;
  return true;
}

}  // namespace

FileEntry *AcquireEntry(FileHandle file) {
  Slot *slot = SlotOf(file);
  if (slot != nullptr) {
    pthread_mutex_lock(&slot->mutex);
    if (slot->entry.fd >= 0) return &slot->entry;
    pthread_mutex_unlock(&slot->mutex);
  }
  Fail(kErrInvalidHandle);
  return nullptr;
}

// The entry is the first member of its slot.
void ReleaseEntry(FileEntry *entry) {
  pthread_mutex_unlock(&reinterpret_cast<Slot *>(entry)->mutex);
}

FileHandle AddEntry(int fd, uint8_t access) {
  pthread_once(&gForkHandlerOnce, RegisterForkHandler);
  pthread_mutex_lock(&gTableMutex);
  uint32_t index = 0;
  if (!TakeSlot(&index)) {
    pthread_mutex_unlock(&gTableMutex);
    close(fd);
    return kBadFile;
  }
  FileHandle file = static_cast<FileHandle>(index + 1);
  Slot *slot = SlotOf(file);
  pthread_mutex_lock(&slot->mutex);
  slot->entry = FileEntry{fd, access, 0, nullptr, 0, 0, false, 0, 0};
  pthread_mutex_unlock(&slot->mutex);
  pthread_mutex_unlock(&gTableMutex);
  return file;
}

// Removes a handle's entry and hands back its descriptor (-1 when the
// handle is not open). The slot is given back only after its entry is
// cleared, so a new open never meets the old handle's state.
int RemoveEntry(FileHandle file) {
  FileEntry *entry = AcquireEntry(file);
  if (entry == nullptr) return -1;
  int fd = entry->fd;
  ClearEntry(entry);
  ReleaseEntry(entry);
  pthread_mutex_lock(&gTableMutex);
  SlotOf(file)->taken = false;
  pthread_mutex_unlock(&gTableMutex);
  return fd;
}

}  // namespace kor::plat::posix
