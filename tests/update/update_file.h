#pragma once
// Update files built by hand for the container tests: a package fixture
// (its manifest made from fields, so a test breaks one thing at a time)
// signed and laid out in the stream form or as a ZIP archive whose every
// structural detail a test may change.
#include <cstdint>
#include <string>
#include <vector>

#include "package/fixture.h"

// How a ZIP archive departs from the accepted form; all off by default.
struct zip_knobs {
  std::string comment;           // archive comment
  uint16_t method = 0;           // compression method written (data stays stored)
  bool data_descriptor = false;  // flag bit 3, zero local CRC and sizes, descriptor after data
  int stray_after = -1;          // one extra byte after the data of this entry
  int swap = -1;                 // entries swap and swap + 1 trade places
  bool local_extra = false;      // a 4-byte extra field in every local header
  uint32_t type = 8;             // the Unix file type nibble of the external attributes
  int local_time_differs = -1;   // this entry's local header has another time
  bool drop_signature = false;   // no manifest.sig entry
  std::string trailing;          // bytes after the end record
};

// One signed update: the manifest text, its signature and the release files.
struct update_parts {
  std::string manifest;
  std::string signature;
  std::vector<std::pair<std::string, std::string>> files;  // name, content
};

// Signs the package's manifest with key (default: the simulator's key).
update_parts sign_update(const fixture_package& package, const std::string& key = SIM_KEY);

// "MORUPD1\n", length, signature, manifest, files.
std::string stream_form(const update_parts& parts);
// A ZIP archive of the parts, CRC-32 values included.
std::string zip_form(const update_parts& parts, const zip_knobs& knobs = {});
