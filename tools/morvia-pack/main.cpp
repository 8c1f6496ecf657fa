// morvia-pack: the publisher tool. One command per run; see help().
#include <cstdio>
#include <cstring>
#include <string>

#include "pack.h"

namespace {

struct pack_command {
  const char* name;
  // run receives argc - 1 and argv + 1 from main, so the command's own options start at its
  // argv[1]. Whatever it returns becomes the program's exit status.
  int (*run)(int argc, char** argv);  // argv[0] is the command name
};

// main and usage_error walk this table front to back. main compares argv[1] with each name
// exactly, so "Package" or "pack" matches nothing. usage_error lists the names in this order.
constexpr pack_command kCommands[] = {
    {"package", pack_package}, {"update", pack_update}, {"verify", pack_verify},
    {"info", pack_info},       {"keygen", pack_keygen}, {"demo-app", pack_demo_app},
};

// Help goes to stdout, not stderr, because asking for it is a success: both callers return kPackOk
// after it. The same full text is printed whichever command asked for it.
void help() {
  fputs(
      "Usage: morvia-pack package [--key PRIVATE.pem] --release ID [--revision N]\n"
      "                           [--version V] SRC_DIR OUT_DIR\n"
      "       morvia-pack update [--key PRIVATE.pem] --format stream|zip PACKAGE_DIR OUT_FILE\n"
      "       morvia-pack verify [--key PUBLIC.pem] PATH\n"
      "       morvia-pack info [--key PUBLIC.pem] [--json] PATH\n"
      "       morvia-pack keygen OUT_DIR\n"
      "       morvia-pack demo-app [--start-script FILE] OUT_DIR\n"
      "       morvia-pack --help\n"
      "\n"
      "The publisher tool of the Morvia add-on application.\n"
      "\n"
      "package: from SRC_DIR holding the component files, write OUT_DIR (absent or\n"
      "  empty) with the component files, manifest.json and manifest.sig.\n"
      "  --key PRIVATE.pem  the publisher's RSA 2048-bit private key (PEM); by default\n"
      "                     the simulator's key of the build tree that made this\n"
      "                     program, or inside a simulated player the key it brings\n"
      "                     in, so that the simulator build accepts the package\n"
      "  --release ID       release identifier, 32 lowercase hexadecimal characters\n"
      "  --revision N       1..2147483647 (default 1)\n"
      "  --version V        MAJOR.MINOR.PATCH[-alpha.N|-beta.N|-rc.N], numbers without\n"
      "                     leading zeros (default 1.0.0)\n"
      "  SRC_DIR holds exactly the components of one file set (each 1 byte to 16 MiB,\n"
      "  64 MiB in all); a missing, extra or misnamed file is refused.\n"
      "\n"
      "update: from the package directory PACKAGE_DIR (as written by package), write\n"
      "  the update file OUT_FILE (which must not exist), its manifest signed again\n"
      "  with --key (same default as for package):\n"
      "  --format stream  \"MORUPD1\\n\", manifest length, signature, manifest, files\n"
      "  --format zip     a ZIP archive of stored entries: manifest.json,\n"
      "                   manifest.sig, then the files in manifest order\n"
      "  The file is private (mode 0600), ready to be placed as the update\n"
      "  service's `package`.\n"
      "\n"
      "verify: check PATH, a package directory or an update file in either form,\n"
      "  exactly as the installer does, with the installer's own readers: the\n"
      "  signature with the public key, every manifest rule, every file's size and\n"
      "  digest. Accepted: prints the identity line morvia-install --ota-inspect\n"
      "  prints, exit 0. Refused: prints on stderr the installer's own words for it\n"
      "  (the INSTALL_ERROR line of --install, or the status document --ota-apply\n"
      "  leaves) and what to change, exit 3. A package directory must also carry\n"
      "  what an update file needs (product, update_format, revision, version).\n"
      "  --key PUBLIC.pem  the public key a device build carries (keygen's\n"
      "                    publisher-public.pem); by default the simulator's\n"
      "\n"
      "info: print what PATH says about itself: the form, release, revision,\n"
      "  version, product, each file with its size and digest, whether the\n"
      "  signature verifies with --key (default the simulator's) and that key's\n"
      "  fingerprint, and the free bytes a first install needs on the boot\n"
      "  partition. Reads only the manifest; verify checks the files.\n"
      "  --json  the same as one JSON object, for scripts\n"
      "\n"
      "keygen: write a new RSA 2048-bit key pair into OUT_DIR (absent or empty;\n"
      "  created 0700): publisher-key.pem (mode 0600) for package/update --key,\n"
      "  publisher-public.pem for verify/info --key and a device build. Prints the\n"
      "  key's fingerprint and the option that configures a device build with it.\n"
      "\n"
      "demo-app: write into OUT_DIR (absent or empty) the twelve component files of\n"
      "  the demo application: the fake application under every executable name, a\n"
      "  logo.png, and a start.sh that hands over to the current release (or FILE).\n"
      "  The application's behaviour can be changed in a simulated player with\n"
      "  `morvia-sim app INSTRUCTION`.\n"
      "\n"
      "Examples:\n"
      "  morvia-pack demo-app /tmp/demo-app\n"
      "  morvia-pack package --release 0123456789abcdef0123456789abcdef \\\n"
      "      --version 1.2.0 /tmp/demo-app /tmp/demo-package\n"
      "  morvia-pack package --key publisher.pem --release ID --revision 2 src pkg\n"
      "  morvia-pack update --format zip /tmp/demo-package /tmp/demo-update.zip\n"
      "  morvia-pack keygen keys\n"
      "  morvia-pack verify --key keys/publisher-public.pem update.zip\n"
      "  morvia-pack info --json package\n"
      "\n"
      "Exit status: 0 written (verify: accepted), 1 failed while working, 2 refused\n"
      "(the command line, the components or a key; the message says what to\n"
      "change), 3 verify or info: the package or update file is refused.\n",
      stdout);
}

// These three spellings count only as the first argument. After a command word, main's inner loop
// accepts just --help and -h, so a directory named "help" still reaches the command as a
// positional argument.
bool help_word(const char* word) {
  return strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0 || strcmp(word, "help") == 0;
}

// Builds the list of valid command words from kCommands, giving "package, update, verify, info,
// keygen, demo-app". It returns kPackRefused (2) because the command line itself is what was
// refused.
int usage_error(const std::string& message) {
  std::string commands;
  for (const pack_command& c : kCommands) {
    // A separator goes before every name except the first.
    if (!commands.empty()) commands += ", ";
    commands += c.name;
  }
  fprintf(stderr, "morvia-pack: %s; commands: %s\nTry 'morvia-pack --help'.\n", message.c_str(),
          commands.c_str());
  return kPackRefused;
}

}  // namespace

int main(int argc, char** argv) {
  // With no argument at all, argc is 1, and the result is the refusal status 2 rather than the
  // help text.
  if (argc < 2) return usage_error("no command given");
  if (help_word(argv[1])) {
    help();
    return kPackOk;
  }
  // Only argv[1] selects the command. An option placed before the command word, as in "morvia-pack
  // --key k package", falls through to the unknown-command refusal.
  for (const pack_command& c : kCommands) {
    if (strcmp(argv[1], c.name) != 0) continue;
    // `morvia-pack COMMAND --help` too, up to a "--" that ends the options.
    for (int i = 2; i < argc && strcmp(argv[i], "--") != 0; ++i) {
      // The scan stops at "--", so in "morvia-pack package -- --help" the command receives
      // "--help" as a positional argument instead of triggering help.
      if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
        help();
        return kPackOk;
      }
    }
    // Shifting by one makes the command word the command's argv[0]. For example, "morvia-pack
    // keygen keys" becomes argc 2, argv {"keygen", "keys"}.
    return c.run(argc - 1, argv + 1);
  }
  // Reached only when no table name matched, e.g. "morvia-pack pakage" gives "unknown command
  // 'pakage'" and status 2.
  return usage_error(std::string("unknown command '") + argv[1] + "'");
}
