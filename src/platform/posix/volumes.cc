// The kind and geometry of the volume that holds a path. A path that does
// not exist yet (a file about to be created) is answered for the nearest
// folder above it that does.
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/posix/posix_internal.h"
#include "platform/statistics.h"

namespace kor::plat {

namespace {

// File system types from statfs.
constexpr uint64_t kCifs = 0xFF534D42;
constexpr uint64_t kSmb2 = 0xFE534D42;
constexpr uint64_t kFuse = 0x65735546;
constexpr uint64_t kAfs = 0x5346414F;
constexpr uint64_t kCoda = 0x73757245;
constexpr uint64_t kNcp = 0x564C;
constexpr uint64_t kCeph = 0x00C36400;
constexpr uint64_t kNinePee = 0x01021997;
constexpr uint64_t kUdf = 0x15013346;

// Calls query on path, and on each folder above it while the path is not
// found.
// Replaces path with the folder that holds it: "a/b" gives "a", "/a"
// gives "/" and "a" gives ".". False when path is already "/" or ".".
bool ToParent(char *path) {
  size_t length = std::strlen(path);
  if ((length == 1 && (path[0] == '/' || path[0] == '.')) || length == 0) return false;
  while (length > 1 && path[length - 1] == '/') --length;  // trailing slashes
  while (length > 0 && path[length - 1] != '/') --length;  // the last component
  while (length > 1 && path[length - 1] == '/') --length;  // the slashes before it
  if (length == 0) {
    std::memcpy(path, ".", 2);
  } else {
    path[length] = 0;
  }
  return true;
}

// Calls query on path, and on each folder above it while the path is not
// found.
template <typename Query>
bool QueryNearest(const char *path, Query query) {
  if (path == nullptr || path[0] == 0) path = ".";
  char buffer[PATH_MAX];
  size_t length = std::strlen(path);
  if (length >= sizeof buffer) return posix::Fail(kErrFilenameTooLong);
  std::memcpy(buffer, path, length + 1);
  while (!query(buffer)) {
    if ((errno != ENOENT && errno != ENOTDIR) || !ToParent(buffer)) return posix::FailFromErrno();
  }
  return true;
}

uint32_t Clamp32(unsigned long long value) {
  return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

}  // namespace

uint32_t DriveType(const char *path) {
  struct statfs info {};
  if (!QueryNearest(path, [&](const char *p) { stats::Other(); return statfs(p, &info) == 0; })) return kDriveUnknown;
  switch (static_cast<uint64_t>(info.f_type) & 0xFFFFFFFFull) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case kCifs:
    case kSmb2:
    case kFuse:
    case kAfs:
    case kCoda:
    case kNcp:
    case kCeph:
    case kNinePee: return kDriveRemote;
    case ISOFS_SUPER_MAGIC:
    case kUdf: return kDriveCdrom;
    case TMPFS_MAGIC:
    case RAMFS_MAGIC: return kDriveRamdisk;
    default: return kDriveFixed;
  }
}

bool DiskFreeSpace(const char *path, uint32_t *sectorsPerCluster, uint32_t *bytesPerSector,
                   uint32_t *freeClusters, uint32_t *totalClusters) {
  struct statvfs info {};
  if (!QueryNearest(path, [&](const char *p) { stats::Other(); return statvfs(p, &info) == 0; })) return false;
  unsigned long cluster = info.f_bsize != 0 ? info.f_bsize : 512;
  unsigned long fragment = info.f_frsize != 0 ? info.f_frsize : cluster;
  // Clusters are the file system's blocks; sectors of 512 bytes when the
  // block is a multiple of that, else one sector per block.
  uint32_t sector = cluster % 512 == 0 ? 512u : Clamp32(cluster);
  uint32_t perCluster = Clamp32(cluster / sector);
  // Counts come in fragments; they are restated in blocks.
  unsigned long long freeBlocks =
      static_cast<unsigned long long>(info.f_bavail) * fragment / cluster;
  unsigned long long allBlocks = static_cast<unsigned long long>(info.f_blocks) * fragment / cluster;
  if (sectorsPerCluster != nullptr) *sectorsPerCluster = perCluster;
  if (bytesPerSector != nullptr) *bytesPerSector = sector;
  if (freeClusters != nullptr) *freeClusters = Clamp32(freeBlocks);
  if (totalClusters != nullptr) *totalClusters = Clamp32(allBlocks);
  return true;
}

}  // namespace kor::plat
