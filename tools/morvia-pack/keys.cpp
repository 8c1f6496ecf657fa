// Publisher keys: the public half as a device build takes it, its
// fingerprint, and morvia-pack keygen.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "digest/sha256.h"
#include "morvia-sim/layout.h"
#include "pack.h"

namespace {

// A device build takes exactly this form (src/package/profile_key.cmake):
// a PEM SubjectPublicKeyInfo block of an RSA 2048-bit key, 451 bytes with
// its line breaks.
constexpr size_t kPublicKeySize = 451;
// Both include the final line feed. pack_load_public_key needs the head at byte 0 and the tail as
// the very last bytes, so a file whose last line has no line feed is refused.
constexpr char kPemHead[] = "-----BEGIN PUBLIC KEY-----\n";
constexpr char kPemTail[] = "-----END PUBLIC KEY-----\n";
// The DER encoding of every RSA 2048-bit SubjectPublicKeyInfo starts so: the
// outer sequence, the rsaEncryption algorithm, the bit string and the
// sequence of a 257-byte modulus (with its leading zero).
constexpr unsigned char kRsa2048Prefix[] = {0x30, 0x82, 0x01, 0x22, 0x30, 0x0d, 0x06, 0x09, 0x2a,
                                            0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05,
                                            0x00, 0x03, 0x82, 0x01, 0x0f, 0x00, 0x30, 0x82, 0x01,
                                            0x0a, 0x02, 0x82, 0x01, 0x01, 0x00};

// The two files keygen creates inside OUT_DIR.
constexpr char kPrivateName[] = "publisher-key.pem";
constexpr char kPublicName[] = "publisher-public.pem";

// Maps the standard base64 alphabet to 0..63. Anything else gives -1, including '=' and line
// feeds, which base64_decode handles before calling this.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The bytes of the base64 body of a PEM block (line feeds skipped, padding
// only at the end). false on any other character.
bool base64_decode(const std::string& body, std::string* out) {
  out->clear();
  // Each character shifts six bits in, and a byte is emitted as soon as eight are held. For
  // "TWFu": after T have=6; after W have=12, so one byte and have=4; after F have=10, one byte,
  // have=2; after u have=8, one byte, have=0. That makes three bytes. Bits shifted past 32 are
  // lost, which does no harm because only the low have+8 bits are ever read.
  uint32_t bits = 0;
  int have = 0;
  bool padding = false;
  for (char c : body) {
    if (c == '\n') continue;
    // After the first '=', only more '=' or line feeds may follow. Fewer than eight bits left over
    // at the end are dropped.
    if (c == '=') {
      padding = true;
      continue;
    }
    const int v = base64_value(c);
    if (v < 0 || padding) return false;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out->push_back(static_cast<char>((bits >> have) & 0xFF));
    }
  }
  return true;
}

// A string shorter than the prefix compares unequal, so this gives false.
bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

}  // namespace

// Inside a simulated player this uses the simulator's shared key path. Elsewhere it uses the path
// fixed at build time.
const char* pack_default_public_key() {
  return sim_inside_player() ? kSimSharePublicKey : MORVIA_PACK_DEFAULT_PUBLIC_KEY;
}

// The digest covers the decoded DER bytes, not the PEM text, so changes in line breaks alone do
// not change it. Malformed input gives an empty string.
std::string pack_fingerprint(const std::string& pem) {
  const size_t head = strlen(kPemHead);
  // rfind takes the last END marker. It must not come before the head ends.
  const size_t tail = pem.rfind("-----END");
  std::string der;
  if (!starts_with(pem, kPemHead) || tail == std::string::npos || tail < head ||
      !base64_decode(pem.substr(head, tail - head), &der)) {
    return "";
  }
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, der.data(), der.size());
  uint8_t raw[32];
  sha256_final(&ctx, raw);
  char text[kDigestText];
  sha256_text(raw, text);
  return std::string("sha256:") + text;
}

// *out is written only on success. With quiet set, any failure returns kPackRefused and prints
// nothing.
int pack_load_public_key(const std::string& path, pack_public_key* out, bool quiet) {
  std::string pem;
  std::string der;
  const size_t head = strlen(kPemHead);
  const bool readable = pack_read_small(path, 65536, &pem);
  // errno is saved right after the read, so the later checks cannot overwrite the reason used in
  // the message.
  const int err = errno;
  // The exact 451-byte size is checked first. That keeps the tail offset pem.size() -
  // strlen(kPemTail) in range. The DER must also be longer than the RSA prefix it starts with.
  const bool form = readable && pem.size() == kPublicKeySize && starts_with(pem, kPemHead) &&
                    pem.compare(pem.size() - strlen(kPemTail), std::string::npos, kPemTail) == 0 &&
                    base64_decode(pem.substr(head, pem.size() - head - strlen(kPemTail)), &der) &&
                    der.size() > sizeof kRsa2048Prefix &&
                    memcmp(der.data(), kRsa2048Prefix, sizeof kRsa2048Prefix) == 0;
  if (form) {
    out->path = path;
    out->pem = pem;
    out->fingerprint = pack_fingerprint(pem);
    return 1;
  }
  if (quiet) return kPackRefused;
  if (!readable) {
    return pack_error(kPackRefused, "cannot read the public key " + path + ": " + strerror(err) +
                                        "; give a PEM public key with --key (morvia-pack keygen "
                                        "writes one as publisher-public.pem)");
  }
  // A private key gets its own message, showing how to take its public half.
  if (pem.find("PRIVATE KEY-----") != std::string::npos) {
    return pack_error(kPackRefused, path +
                                        " is a private key: give its public half with --key "
                                        "(keygen's publisher-public.pem, or `openssl pkey -in " +
                                        path + " -pubout`)");
  }
  return pack_error(kPackRefused,
                    path +
                        " is not a PEM RSA 2048-bit public key of 451 bytes, the form a device "
                        "build takes: give the publisher-public.pem that morvia-pack keygen "
                        "wrote, or `openssl pkey -in PRIVATE.pem -pubout` of a 2048-bit key");
}

// "--" ends option parsing, so an OUT_DIR starting with "--" can still be given. Trailing slashes
// are stripped, but "/" itself is kept.
int pack_keygen(int argc, char** argv) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      for (++i; i < argc; ++i) positional.push_back(argv[i]);
      break;
    }
    if (arg.rfind("--", 0) == 0) {
      return pack_error(kPackRefused, "unknown option '" + arg + "': keygen takes only OUT_DIR");
    }
    positional.push_back(arg);
  }
  if (positional.size() != 1) {
    return pack_error(kPackRefused, "keygen needs exactly one OUT_DIR (a new or empty directory)");
  }
  std::string out = positional[0];
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // A missing parent (ENOENT) is refused as the caller's error. Other mkdir failures count as
  // kPackFailed.
  if (mkdir(out.c_str(), 0700) != 0 && errno != EEXIST) {
    return pack_error(errno == ENOENT ? kPackRefused : kPackFailed,
                      "cannot create " + out + ": " + strerror(errno) +
                          (errno == ENOENT ? " (create its parent first)" : ""));
  }
  unique_fd dir(open(out.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) {
    return pack_error(kPackRefused, out + " is not a directory: name a new or empty directory");
  }
  if (int s = pack_empty_dir(dir.get(), out); s != 1) return s;
  char resolved[PATH_MAX];
  // An absolute path is needed because openssl, run as its own process, reads the private key by
  // path. The printed -D option also uses it.
  if (realpath(out.c_str(), resolved) == nullptr) {
    return pack_error(kPackFailed, "cannot resolve " + out + ": " + strerror(errno));
  }
  const std::string abs = resolved;
  const std::string private_path = abs + "/" + kPrivateName;
  const std::string public_path = abs + "/" + kPublicName;

  // The private key is created private before openssl writes a byte of it.
  unique_fd key(
      openat(dir.get(), kPrivateName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // fchmod sets exactly 0600 whatever the umask did to the open mode.
  if (!key.ok() || fchmod(key.get(), 0600) != 0) {
    return pack_error(kPackFailed, "cannot create " + private_path + ": " + strerror(errno));
  }
  // openssl writes the key straight into the already-private fd, and fsync makes it durable before
  // the fd is closed.
  if (!pack_run_openssl(
          {"genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"},
          key.get()) ||
      fsync(key.get()) != 0) {
    unlinkat(dir.get(), kPrivateName, 0);
    return pack_error(kPackFailed, "openssl could not make an RSA 2048-bit key");
  }
  // The private key is closed before openssl reads it back through private_path.
  key.reset();
  unique_fd pub(
      openat(dir.get(), kPublicName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!pub.ok() || fchmod(pub.get(), 0644) != 0 ||
      !pack_run_openssl({"pkey", "-in", private_path, "-pubout"}, pub.get()) ||
      fsync(pub.get()) != 0) {
    // Both files are removed on failure, so the directory is left as empty as it was found.
    unlinkat(dir.get(), kPublicName, 0);
    unlinkat(dir.get(), kPrivateName, 0);
    return pack_error(kPackFailed, "openssl could not write the public half of the key");
  }
  pub.reset();
  pack_public_key loaded;
  // The new public half must pass the same 451-byte RSA 2048-bit checks a device build applies.
  // Its message has already been printed because quiet is off, so only the files are removed here.
  if (pack_load_public_key(public_path, &loaded) != 1) {
    unlinkat(dir.get(), kPublicName, 0);
    unlinkat(dir.get(), kPrivateName, 0);
    return kPackFailed;
  }
  // Syncs the directory so that both new entries persist.
  if (fsync(dir.get()) != 0) return pack_error(kPackFailed, "cannot sync " + abs);
  printf(
      "private key: %s (mode 0600: signs with morvia-pack package/update --key; keep it secret)\n"
      "public key:  %s\n"
      "fingerprint: %s\n"
      "A device build trusts this key when configured with:\n"
      "  -DMORVIA_DEVICE_PUBLIC_KEY=%s\n",
      private_path.c_str(), public_path.c_str(), loaded.fingerprint.c_str(), public_path.c_str());
  return kPackOk;
}
