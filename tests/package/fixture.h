#pragma once
// Package directories built by hand for the package and store tests, and a
// small runner for openssl and morvia-pack.
#include <cstdint>
#include <string>
#include <vector>

#include "support/tmpdir.h"

inline constexpr char kRelease[] = "0123456789abcdef0123456789abcdef";

struct fixture_entry {
  std::string name;
  std::string content;
  std::string size;    // JSON text of "size"; empty: the content's length
  std::string sha256;  // empty: the content's digest
};

// A package: its manifest text is made from these fields, so a test breaks
// exactly one thing by changing one field.
struct fixture_package {
  std::string release = kRelease;
  std::string schema = "1";
  std::string revision = "1";  // JSON text; empty: no "revision" member
  std::string version = "1.2.3";
  std::string extra;  // raw members placed before "files", each ending in ","
  std::vector<fixture_entry> entries;

  std::string manifest() const;
  // Writes every entry's content and manifest.json into dir (modes 0700/0600
  // like a stored release when store_modes, else 0755/0644).
  void write(const std::string& dir, bool store_modes = false) const;
};

// The names of an accepted (or deliberately wrong) file set.
std::vector<std::string> component_names(uint32_t count, bool legacy, bool logo);
// A package whose entries are the given names with distinct small contents.
fixture_package make_package(const std::vector<std::string>& names);
// The usual 12-file package (logo form).
fixture_package standard_package();

std::string digest_of(const std::string& bytes);
// A file of size bytes of zeros that takes no space (ftruncate).
void sparse_file(const std::string& path, uint64_t size);

// Runs argv[0] with the argument vector; standard input /dev/null, standard
// output and error captured together into output. Returns the exit status, or
// -1 when the program did not exit normally.
int run(const std::vector<std::string>& argv, std::string* output = nullptr);
// Signs dir/manifest.json into dir/manifest.sig (mode 0600) with the private key.
void sign_manifest(const std::string& dir, const std::string& key);
