#pragma once
// The release pointer `current` in the application root: a private file of
// exactly 33 bytes, the 32 lowercase hex characters of the release identifier
// and one newline. Switching releases is a replacement of this file.
#include <cstddef>

inline constexpr char kPointerFile[] = "current";
inline constexpr size_t kReleaseId = 33;  // 32 hex characters and NUL

// 1 with id empty when `current` does not exist; 1 with id set when it is
// valid; 0 when it exists but is unsafe, unreadable or malformed (id empty).
int inst_read_pointer(int root, char id[kReleaseId]);
// Replaces `current` with id and a newline (cfg_atomic). id must be 32
// lowercase hex characters. 1 replaced; 0 otherwise.
int inst_write_pointer(int root, const char* id);
