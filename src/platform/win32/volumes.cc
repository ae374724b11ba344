// The kind and geometry of the volume that holds a path, asked of the
// volume's root folder as the system's queries expect.
#include "platform/win32/win32_internal.h"

namespace kor::plat {

uint32_t DriveType(const char *path) {
  char root[MAX_PATH];
  if (!win32::VolumeRoot(path, root, sizeof root)) return kDriveUnknown;
  return ::GetDriveTypeA(root);
}

bool DiskFreeSpace(const char *path, uint32_t *sectorsPerCluster, uint32_t *bytesPerSector,
                   uint32_t *freeClusters, uint32_t *totalClusters) {
  char root[MAX_PATH];
  if (!win32::VolumeRoot(path, root, sizeof root)) return false;
  DWORD perCluster = 0, sector = 0, free = 0, total = 0;
  if (!::GetDiskFreeSpaceA(root, &perCluster, &sector, &free, &total)) return false;
  if (sectorsPerCluster != nullptr) *sectorsPerCluster = perCluster;
  if (bytesPerSector != nullptr) *bytesPerSector = sector;
  if (freeClusters != nullptr) *freeClusters = free;
  if (totalClusters != nullptr) *totalClusters = total;
  return true;
}

}  // namespace kor::plat
