#pragma once
// Shared pieces of the morvia-pack commands.
#include <cstddef>
#include <string>
#include <vector>

// Exit statuses: 0 done, 1 failed while working, 2 refused input or command
// line; verify and info: 3 when what they check is refused, as the installer
// exits when it refuses.
inline constexpr int kPackOk = 0;
inline constexpr int kPackFailed = 1;
inline constexpr int kPackRefused = 2;
inline constexpr int kPackRejected = 3;

// Prints "morvia-pack: <message>" on stderr and returns status.
int pack_error(int status, const std::string& message);

// Signs the exact bytes of manifest with the private key through
// /usr/bin/openssl (argument vector, no shell) into signature. openssl's own
// diagnostics reach our stderr. 1 signed, 0 failed (message printed).
int pack_sign(const std::string& key, const std::string& manifest, const std::string& signature);

// 1 when the directory open as dir has no entries; otherwise the status of
// the refusal "<shown> exists and is not empty", or of the failure to list it
// (message printed). dir stays open.
int pack_empty_dir(int dir, const std::string& shown);

// The key used without --key: the simulator's key of the build tree that made
// this program, which a simulated player shows at a fixed place.
const char* pack_default_key();

// A publisher's public key in the form a device build takes (a PEM RSA
// 2048-bit SubjectPublicKeyInfo block of 451 bytes), with its fingerprint:
// "sha256:" and the digest text of its DER encoding, as
// `openssl pkey -pubin -outform DER | sha256sum` gives it.
struct pack_public_key {
  std::string path;
  std::string pem;
  std::string fingerprint;
};

// The simulator's public key, the counterpart of pack_default_key().
const char* pack_default_public_key();

// Loads and checks a public key file. 1, or kPackRefused after a message
// saying what to give instead (none when quiet).
int pack_load_public_key(const std::string& path, pack_public_key* out, bool quiet = false);

// The fingerprint of a PEM public key; empty when it is not one.
std::string pack_fingerprint(const std::string& pem);

// The command line of verify and info: one PATH and --key PUBLIC.pem (the
// simulator's public key without it); --json only where json is not null.
// takes ends the message for an unknown option ("verify takes --key
// PUBLIC.pem"). 1, or kPackRefused after a message.
int pack_key_and_path(int argc, char** argv, const char* command, const char* takes,
                      std::string* key, std::string* path, bool* json);

// Reads a small regular file whole; false with errno set (EFBIG past limit).
bool pack_read_small(const std::string& path, size_t limit, std::string* out);

// Runs /usr/bin/openssl with args (no shell), standard input /dev/null and
// standard output on out_fd (/dev/null when -1); its diagnostics reach our
// stderr. 1 when it exits with status 0.
int pack_run_openssl(const std::vector<std::string>& args, int out_fd);

// morvia-pack package [--key PRIVATE.pem] --release ID [--revision N] [--version V] SRC OUT
int pack_package(int argc, char** argv);

// morvia-pack update [--key PRIVATE.pem] --format stream|zip PACKAGE_DIR OUT_FILE
int pack_update(int argc, char** argv);

// morvia-pack verify [--key PUBLIC.pem] PATH
int pack_verify(int argc, char** argv);

// morvia-pack info [--key PUBLIC.pem] [--json] PATH
int pack_info(int argc, char** argv);

// morvia-pack keygen OUT_DIR
int pack_keygen(int argc, char** argv);

// morvia-pack demo-app [--start-script FILE] OUT_DIR
int pack_demo_app(int argc, char** argv);
