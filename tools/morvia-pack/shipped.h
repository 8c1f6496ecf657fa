#pragma once
// What a publisher ships, as verify and info see it: a package directory or an
// update file in either form, a private scratch directory to check it in, and
// the explanation of a refusal.
//
// The verdict is always the installer's own readers' (inst_package_read,
// ota_read_update_with, morvia_verify_signature_with). They are silent about
// why, so when one refuses, the explain_* functions walk the same rules with
// the same building blocks to name the first one broken and what to change.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/unique_fd.h"
#include "json/json.h"
#include "pack.h"
#include "package/manifest.h"

enum class ship_form { package_dir, stream, zip };

// "package directory", "update file, stream form", "update file, ZIP form".
const char* ship_form_text(ship_form form);
// "package", "stream", "zip" (info --json).
const char* ship_form_word(ship_form form);

struct shipped {
  ship_form form = ship_form::package_dir;
  std::string path;
  unique_fd fd;       // the directory, or the update file
  uint64_t size = 0;  // an update file's size
  // A directory, or a file that starts as one of the forms. A file that does
  // not is still opened (as the stream form): the reader refuses it.
  bool recognised = true;
};

// Opens PATH (following a link the publisher named) and recognises its form
// by its type and its first bytes. 1 for a directory or a regular file;
// otherwise the status after the message: kPackRefused when PATH cannot be
// opened, kPackRejected when it is of another type.
int open_shipped(const std::string& path, shipped* out);

// A private directory (mode 0700) under $TMPDIR or /tmp, removed with
// everything in it when the object goes.
struct work_area {
  std::string path;
  unique_fd dir;
  work_area() = default;
  work_area(const work_area&) = delete;
  work_area& operator=(const work_area&) = delete;
  ~work_area();
  // 1 made; 0 after the message.
  int make();
};

// 1 when the manifest and signature bytes verify with the key: both are
// written into a fresh directory under the work area and checked there by
// the installer's own signature check.
int signature_verifies(const work_area& work, const std::string& manifest,
                       const std::string& signature, const pack_public_key& key);

// Why a parsed manifest fails the rules of the row ("the manifest's ...: what
// to change"); empty when it passes them.
std::string explain_manifest(const json_val* root, file_set row);

// Why the installer's package reader refuses the directory; empty when the
// walk finds nothing (the caller then prints the reader's verdict alone).
std::string explain_package(int dir);

// "neither a package directory nor an update file: ..." and what to give.
std::string explain_unrecognised();

// Why the update file (a private copy in the work area, opened as fd, of
// size bytes) is refused with this key; empty when the walk finds nothing.
std::string explain_update(int fd, uint64_t size, const work_area& work,
                           const pack_public_key& key);

// Reads a regular file of at most limit bytes from dir; false otherwise.
bool read_entry(int dir, const char* name, size_t limit, std::string* out);
