// morvia-pack: the publisher tool. One command per run; see usage().
#include <cstdio>
#include <cstring>

#include "pack.h"

namespace {

struct pack_command {
  const char* name;
  int (*run)(int argc, char** argv);  // argv[0] is the command name
};

constexpr pack_command kCommands[] = {
    {"package", pack_package},
    {"update", pack_update},
    {"demo-app", pack_demo_app},
};

int usage() {
  fputs(
      "usage: morvia-pack package [--key PRIVATE.pem] --release ID [--revision N]\n"
      "                           [--version V] SRC_DIR OUT_DIR\n"
      "\n"
      "package: from SRC_DIR holding the component files, write OUT_DIR with the\n"
      "  component files, manifest.json and manifest.sig (signed with --key, by\n"
      "  default the simulator's key of the build tree that made this program).\n"
      "  --release ID   release identifier, 32 lowercase hexadecimal characters\n"
      "  --revision N   1..2147483647 (default 1)\n"
      "  --version V    MAJOR.MINOR.PATCH[-alpha.N|-beta.N|-rc.N] (default 1.0.0)\n"
      "  Exit status 0 written, 1 failed, 2 refused (command line or components).\n"
      "\n"
      "usage: morvia-pack update [--key PRIVATE.pem] --format stream|zip PACKAGE_DIR OUT_FILE\n"
      "\n"
      "update: from the package directory PACKAGE_DIR (as written by package), write\n"
      "  the update file OUT_FILE (which must not exist), its manifest signed again\n"
      "  with --key (by default the simulator's key):\n"
      "  --format stream  \"MORUPD1\\n\", manifest length, signature, manifest, files\n"
      "  --format zip     a ZIP archive of stored entries: manifest.json,\n"
      "                   manifest.sig, then the files in manifest order\n"
      "  The file is private (mode 0600), ready to be placed as the update\n"
      "  service's `package`. Exit status 0 written, 1 failed, 2 refused.\n"
      "\n"
      "usage: morvia-pack demo-app [--start-script FILE] OUT_DIR\n"
      "\n"
      "demo-app: write into OUT_DIR (absent or empty) the twelve component files of\n"
      "  the demo application: the fake application under every executable name,\n"
      "  a logo.png, and a start.sh that hands over to the current release (or\n"
      "  the given FILE).\n",
      stderr);
  return kPackRefused;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  for (const pack_command& c : kCommands) {
    if (strcmp(argv[1], c.name) == 0) return c.run(argc - 1, argv + 1);
  }
  if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    usage();
    return kPackOk;
  }
  fprintf(stderr, "morvia-pack: unknown command '%s'\n", argv[1]);
  return usage();
}
