#pragma once
// The update file: the signed manifest, its signature and the release files in
// one container, either the stream form (magic "MORUPD1\n", a big-endian
// manifest length, the 256-byte signature, the manifest, then the files back
// to back) or a narrow ZIP subset (stored entries packed without gaps, in a
// fixed order, nothing optional). Either way it is unpacked into `payload`
// beside it, which then reads as an ordinary package directory.
//
// Nothing in the file is trusted before the manifest signature verifies, and
// no file before its digest matches the manifest: the ZIP structure only
// locates bytes (its CRC-32 values are ignored). Release files are streamed
// through one 32 KiB buffer while hashed, never held whole.
//
// Every function here is silent: no error message is set, nothing printed.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "base/buffer.h"
#include "package/manifest.h"

inline constexpr char kUpdateFile[] = "package";
inline constexpr char kPayloadDir[] = "payload";
inline constexpr char kStreamMagic[] = "MORUPD1\n";     // 8 bytes, no NUL in the file
inline constexpr uint64_t kUpdateFileLimit = 68157440;  // 65 MiB
inline constexpr uint32_t kUpdateManifestLimit = 65536;
inline constexpr uint32_t kUpdateSignatureSize = 256;
inline constexpr size_t kExtractChunk = 32768;
inline constexpr uint32_t kZipMaxEntries = 14;  // manifest, signature and 12 release files
inline constexpr size_t kVersionText = 64;      // "version": 1..63 characters and NUL

// Where each entry's data lies in a ZIP update file. Entry 0 is manifest.json,
// entry 1 manifest.sig, entries 2.. the release files in list order.
struct ota_zip_entry {
  uint64_t offset;
  uint32_t size;
};
struct ota_zip_table {
  uint32_t files;  // release files: 11 or 12
  ota_zip_entry entries[kZipMaxEntries];
};

// 1 when the file (descriptor and its size) is a ZIP of the accepted form:
// 13 or 14 entries with the expected names in order, single disk, no comment,
// no Zip64, every entry stored with flags 0, no extra field or file comment,
// a plain file type, each local header repeating its central header, and the
// whole packed without gaps. The table is filled only on 1.
int ota_zip_open(int fd, uint64_t file_size, ota_zip_table* table);

// 1 when exactly length bytes were read at offset (positioned with lseek; an
// interrupted or short read continues); 0 on a seek mismatch, a read error or
// end of file. The descriptor's position is left after the bytes read.
int ota_zip_read(int fd, uint64_t offset, void* buffer, size_t length);

// What an update file says before anything in it can be trusted: its form,
// the ZIP entry table, the signature and the manifest text, only located.
struct ota_update_head {
  bool zip;
  ota_zip_table table;  // the ZIP form's entries
  uint64_t file_size;
  uint64_t data;  // stream form: where the release files begin
  unsigned char signature[kUpdateSignatureSize];
  wiped_buffer manifest;
};

// Reads the head of the update file (descriptor and its size) from its
// start, wherever the descriptor stands: the first 12 bytes decide the form
// (a ZIP local header, else the stream magic); the stream form's manifest
// length comes from bytes 8..11, the ZIP form's entries from ota_zip_open;
// the manifest must be 1..65536 bytes. 1 with head filled and the
// descriptor's position right after the manifest; 0 otherwise.
int ota_read_head(int fd, uint64_t file_size, ota_update_head* head);

// Copies size bytes from the current position of fd into a new private file
// `name` in dir (exclusive creation: an existing name fails), hashing them on
// the way, through one 32 KiB buffer. 1 when every byte was copied, the digest
// text equals expected and the file was synced and closed; 0 otherwise (a
// partly written file stays for the caller's removal of the tree).
int ota_extract_file(int fd, int dir, const char* name, uint32_t size, const char* expected);

// What an update file says about itself, as far as it was read: filled once
// the signed manifest has passed its checks (empty before), so a rejection
// can still name what was rejected.
struct ota_update_info {
  char version[kVersionText];
  char release[kReleaseIdLength + 1];
};

// Where the release files of an update lie in its file, in list order (their
// sizes are the record's); end is where the last one ends.
struct ota_release_layout {
  uint32_t count;
  uint64_t offset[kComponentSlots];
  uint64_t end;
};

// The container once its manifest signature has verified: the manifest read
// as JSON and checked as an update manifest, then every release file located.
// The ZIP form needs one entry of the manifest's size per file (the counts
// equal); the stream form has them back to back from head->data. Every file
// lies inside the update file; whether a stream file ends right after the
// last one is for the reader to find out once it has read them. 1 with record
// and layout filled; 0 otherwise. info is filled as soon as the manifest has
// passed (and, in the ZIP form, the counts agree), even when a file then
// cannot be located, so that a rejection can name what was rejected.
int ota_parse_container(const ota_update_head* head, package_record* record, ota_update_info* info,
                        ota_release_layout* layout);

// The update reader: removes any earlier `payload` in the runtime directory,
// creates it again, opens and checks `package` (a private regular file of 1 to
// 68,157,440 bytes), verifies the manifest signature, checks the update
// manifest, extracts every release file against its digest and finally reads
// `payload` as a package directory. 1 with the record and info filled and
// `payload` complete and synced; 0 otherwise, with `payload` left for the
// caller to remove and info holding what was read. Sets no error message
// (the package reader underneath may change it; callers do not print it).
int ota_read_update(int runtime, package_record* record, ota_update_info* info);

// A PEM public key to check the manifest signature with.
struct ota_public_key {
  const unsigned char* pem;
  size_t size;
};

// ota_read_update with another key in place of the built-in one: the
// publisher's workstation tool reads an update file exactly as a device build
// carrying that key would.
int ota_read_update_with(int runtime, const ota_public_key& key, package_record* record,
                         ota_update_info* info);

// The same reader into an empty private directory the caller made (payload,
// borrowed) instead of `payload`, which it never touches: an inspection must
// not take away the payload of an apply that waits for its locks. 1 with the
// record and info filled and the directory complete and synced; 0 otherwise,
// with the directory left for the caller to remove.
int ota_read_update_into(int runtime, int payload, package_record* record, ota_update_info* info);

// The update manifest's own members, on a parsed manifest: "files" an array,
// "revision" present, "product" "oppo-morvia-app", "update_format" 1,
// "schema" 1, "revision" 1..2147483647, "version" 1..63 characters of the
// version alphabet, then the file set of an update (11 without logo.png, 12
// with it, never home-watch) with every entry's name, digest text and size.
// 1 with the record and version filled; 0 otherwise (outputs untouched).
int ota_update_manifest(const json_val* root, package_record* record, char version[kVersionText]);
