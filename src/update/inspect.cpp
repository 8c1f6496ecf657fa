// --ota-inspect: the update file is verified exactly as an apply would verify
// it, and only its identity is reported.
#include <cstring>

#include "base/unique_fd.h"
#include "fs/dir.h"
#include "fs/tree.h"
#include "update/container.h"
#include "update/update.h"

int ota_inspect(const char* source, ota_identity* identity) {
  unique_fd runtime = runtime_directory(source, false);
  if (!runtime.ok()) return 0;
  package_record record{};
  ota_update_info info{};
  const int read = ota_read_update(runtime.get(), &record, &info);
  // The inspection leaves nothing behind, whatever its outcome.
  const int removed = ota_remove_tree(runtime.get(), kPayloadDir);
  if (!read || !removed) return 0;
  ota_identity id{};
  memcpy(id.version, info.version, sizeof id.version);
  memcpy(id.release, record.release, sizeof id.release);
  id.revision = record.revision;
  *identity = id;
  return 1;
}
