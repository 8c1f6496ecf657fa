#pragma once
// Media source paths as users write them, reduced to one comparable form: an
// origin (which machine or drive) and an absolute path, so that two spellings
// of the same folder are recognised as one source.
#include <cstddef>

inline constexpr size_t kCfgOriginSize = 320;
inline constexpr size_t kCfgSourceSize = 4097;

// text is a share's "prefix" (NUL-terminated). 1: origin (320 bytes) receives
// "" for a Linux path, "windows:<drive>" for a drive path, "smb://<server>" for
// a UNC path, or the lowercased "smb://"/"nfs://" scheme and server of a URL;
// path (4097 bytes) receives the absolute path with separators as "/", runs of
// "/" collapsed and no trailing "/" (percent escapes of a URL decoded).
// 0: outputs untouched; cfg_error holds the reason, except for a backslash
// outside the Windows forms and an escape that decodes to a separator, which
// record none.
int cfg_source(const char* text, char* origin, char* path);

// Relative folder inside a share: "" and "/" pass; otherwise no leading "/",
// no "\", and no "." or ".." segment or control byte.
int cfg_path(const char* text);

// In place: runs of "/" become one, then trailing "/" go while more than one
// character remains ("//" -> "/", "a//b/" -> "a/b").
void cfg_clean_path(char* text);
