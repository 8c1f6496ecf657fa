/*
 * Reads and replaces the release pointer file: reading accepts only a complete read of exactly 32
 * hex characters and a newline, and writing rebuilds that same 33-byte line for cfg_atomic.
 */
#include "record/pointer.h"

#include <cstring>

#include "base/buffer.h"
#include "base/paths.h"
#include "digest/sha256.h"
#include "fs/atomic.h"
#include "fs/read.h"

int inst_read_pointer(int root, char id[kReleaseId]) {
  id[0] = '\0';
  wiped_buffer bytes;
  const private_read got = cfg_read_private_limit(root, kPointerFile, bytes, kRecordLimit);
  if (got == private_read::absent) return 1;
  // A file of any other length, or whose last byte is not a newline, is malformed.
  if (got != private_read::read || bytes.size() != kReleaseId ||
      bytes.data()[kReleaseId - 1] != '\n')
    return 0;
  char candidate[kReleaseId];
  memcpy(candidate, bytes.data(), kReleaseId - 1);
  candidate[kReleaseId - 1] = '\0';
  if (inst_hex(candidate, kReleaseId - 1) != 1) return 0;
  memcpy(id, candidate, kReleaseId);
  return 1;
}

int inst_write_pointer(int root, const char* id) {
  if (inst_hex(id, kReleaseId - 1) != 1) return 0;
  char line[kReleaseId + 1];
  memcpy(line, id, kReleaseId - 1);
  line[kReleaseId - 1] = '\n';
  line[kReleaseId] = '\0';
  return cfg_atomic(root, kPointerFile, line, kReleaseId) == 1 ? 1 : 0;
}
