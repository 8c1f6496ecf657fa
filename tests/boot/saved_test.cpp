// The saved user startup: reading and vouching for it, known starters, the
// detached-overlay test, and the three ways of restoring the user's script.
#include "boot/saved.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/error.h"
#include "boot/hook.h"
#include "boot_fixture.h"
#include "package/manifest.h"

namespace {

// The three messages the reader leaves in inst_error; the cases compare them byte for byte, so a
// change of wording in the reader must be made here too.
const char kUnavailable[] = "saved user startup unavailable; boot files preserved";
const char kUnsafe[] = "saved user startup is unsafe; changes preserved";
const char kChanged[] = "saved user startup changed during an incomplete installation; preserved";
// Two different release strings; a record vouches for an edited file only when its release equals
// the one expected, so these must differ.
const char kRelease[] = "00112233445566778899aabbccddeeff";
const char kOther[] = "ffeeddccbbaa99887766554433221100";

// Each test gets its own temp_dir, which is the directory inst_saved_read looks in, and text_
// holds the text of the last successful read.
class SavedRead : public ::testing::Test {
 protected:
  // The explicit mode lets the cases reach the permission checks; for example, without a record
  // 0600 is accepted and 0640 is refused.
  void put(const std::string& text, mode_t mode) { write_file(dir_ / kSavedStartup, text, mode); }

  // Runs inst_saved_read; returns its result, the message on failure and
  // what it printed.
  int read(const std::string* record, const char* release, std::string* message,
           std::string* printed = nullptr) {
    std::unique_ptr<parsed> doc;
    // The record is parsed only when one is given, so nullptr drives the reader's no-record path
    // with a null root.
    if (record != nullptr) doc = std::make_unique<parsed>(*record);
    // Seeding inst_error with a sentinel lets a message set by this call be told apart from a
    // stale one.
    inst_error = "previous";
    unique_fd fd = dir_.open();
    wiped_buffer text;
    // Preallocating 3 bytes makes the buffer non-empty before the call, so the empty check on
    // failure proves the reader cleared it.
    EXPECT_TRUE(text.allocate(3));  // must be emptied on failure
    // The sentinel shows the digest is written only on success, where it must equal digest_of the
    // returned text.
    char digest[kDigestText] = "untouched";
    // Stdout is captured because an edit vouched for by a completed install is reported by a
    // printed line.
    testing::internal::CaptureStdout();
    const int r = inst_saved_read(fd.get(), doc ? doc->root() : nullptr, release, text, digest);
    const std::string out = testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = out;
    *message = inst_error;
    // On result 1 the text and digest must agree; on any other result both outputs must be left
    // empty or untouched.
    if (r == 1) {
      text_ = std::string(text.data(), text.size());
      EXPECT_EQ(digest, digest_of(text_));
    } else {
      EXPECT_TRUE(text.empty());
      EXPECT_STREQ(digest, "untouched");
    }
    return r;
  }

  temp_dir dir_;
  std::string text_;
};

// Builds the JSON record the reader checks: the installed flag, the release and the original
// script's digest, spliced in without escaping, so the arguments must hold no quote or backslash.
std::string record_with(const std::string& original, bool installed, const char* release) {
  return "{\"installed\":" + std::string(installed ? "true" : "false") + ",\"release\":\"" +
         release + "\",\"original_script\":\"" + original + "\"}";
}

// Without a record, only the stock overlay script is accepted, and only with mode 0600 and the
// effective user and group as owners.
TEST_F(SavedRead, WithoutRecordOnlyTheStockScriptWithMode0600) {
  const std::string stock = sim_fixture("overlay/jb_overlay/autostart.sh");
  std::string message;
  put(stock, 0600);
  EXPECT_EQ(read(nullptr, kRelease, &message), 1);
  EXPECT_EQ(text_, stock);

  put(stock, 0640);
  EXPECT_EQ(read(nullptr, kRelease, &message), 0);
  EXPECT_EQ(message, kUnsafe);

  // One appended line changes the digest, so the file no longer matches the stock script; it reads
  // as changed rather than unsafe.
  put(stock + "echo mine\n", 0600);
  EXPECT_EQ(read(nullptr, kRelease, &message), 0);
  EXPECT_EQ(message, kChanged);

  put(stock, 0600);
  // Only the group is moved, to egid+1; the ASSERT stops the test if the process cannot make that
  // change.
  ASSERT_EQ(::chown((dir_ / kSavedStartup).c_str(), geteuid(), getegid() + 1), 0);
  EXPECT_EQ(read(nullptr, kRelease, &message), 0);
  EXPECT_EQ(message, kUnsafe);
}

// With a record, a file is vouched for either by matching original_script's digest, whatever the
// flag and release, or by installed being true for the expected release; only the second way
// prints the preserved line.
TEST_F(SavedRead, RecordVouchesByDigestOrCompletedInstall) {
  const std::string user = "#!/bin/sh\necho mine\n";
  // 0644 passes here, since with a record only the group and other write bits are checked.
  put(user, 0644);  // with a record, only group and other write matter
  struct vouch_case {
    const char* what;
    std::string record;
    const char* release;
    int ok;
    const char* printed;
  };
  // Traced: the first case matches by digest although installed is false and the release is
  // kOther; the second has a wrong digest but installed true for kRelease, so it passes and
  // prints; the next three each break one of those conditions; an empty record gives nothing to
  // vouch by.
  const vouch_case cases[] = {
      {"original_script matches", record_with(digest_of(user), false, kOther), kRelease, 1, ""},
      {"edited after a completed install", record_with(digest_of("x"), true, kRelease), kRelease, 1,
       "INSTALL_USER_AUTOSTART preserved=1\n"},
      {"edited, installed false", record_with(digest_of("x"), false, kRelease), kRelease, 0, ""},
      {"edited, other release", record_with(digest_of("x"), true, kOther), kRelease, 0, ""},
      {"edited, no release expected", record_with(digest_of("x"), true, kRelease), nullptr, 0, ""},
      {"empty record", "{}", kRelease, 0, ""},
  };
  for (const vouch_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string message;
    std::string printed;
    EXPECT_EQ(read(&c.record, c.release, &message, &printed), c.ok);
    EXPECT_EQ(printed, c.printed);
    // The file itself is readable and safe in every case here, so each failure is reported as
    // changed.
    if (c.ok == 0) {
      EXPECT_EQ(message, kChanged);
    }
  }
}

// Splits files that cannot be read at all (kUnavailable) from files that are read but refused
// (kUnsafe); the record has installed true for kRelease, so any failure comes from the file alone.
TEST_F(SavedRead, UnsafeOrUnavailable) {
  const std::string record = record_with(digest_of("x"), true, kRelease);
  struct unsafe_case {
    const char* what;
    // A captureless lambda converts to this function pointer, so each case builds its own shape of
    // file in the given directory.
    void (*make)(const temp_dir& d);
    const char* message;
  };
  const unsafe_case cases[] = {
      {"missing", [](const temp_dir&) {}, kUnavailable},
      {"dangling link",
       [](const temp_dir& d) {
         // A link whose target does not exist counts as unavailable.
         ASSERT_EQ(::symlink("/nonexistent", (d / kSavedStartup).c_str()), 0);
       },
       kUnavailable},
      {"two links",
       [](const temp_dir& d) {
         write_file(d / "other", "#!/bin/sh\n", 0600);
         // The hard link raises the file's link count to two, which the reader treats as
         // unavailable.
         ASSERT_EQ(::link((d / "other").c_str(), (d / kSavedStartup).c_str()), 0);
       },
       kUnavailable},
      {"65537 bytes",
       [](const temp_dir& d) { write_file(d / kSavedStartup, std::string(65537, '#'), 0600); },
       kUnavailable},
      {"empty", [](const temp_dir& d) { write_file(d / kSavedStartup, "", 0600); }, kUnsafe},
      {"NUL byte",
       [](const temp_dir& d) {
         // The explicit length 11 keeps the trailing NUL inside the string; the literal alone
         // would stop at it.
         write_file(d / kSavedStartup, std::string("#!/bin/sh\n\0", 11), 0600);
       },
       kUnsafe},
      {"group-writable",
       [](const temp_dir& d) { write_file(d / kSavedStartup, "#!/bin/sh\n", 0620); }, kUnsafe},
      {"other owner",
       [](const temp_dir& d) {
         write_file(d / kSavedStartup, "#!/bin/sh\n", 0600);
         // The owner becomes euid+1, which is refused as unsafe; the ASSERT stops the test if the
         // process cannot change owners.
         ASSERT_EQ(::chown((d / kSavedStartup).c_str(), geteuid() + 1, getegid()), 0);
       },
       kUnsafe},
  };
  for (const unsafe_case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((dir_ / kSavedStartup).c_str());
    ::unlink((dir_ / "other").c_str());
    // The unlinks just above clear the saved name and the helper file left by an earlier case,
    // since link and symlink fail on a name that exists.
    c.make(dir_);
    std::string message;
    EXPECT_EQ(read(&record, kRelease, &message), 0);
    EXPECT_EQ(message, c.message);
  }
  // Exactly the limit is read.
  put("#!/bin/sh\n" + std::string(65536 - 10, '#'), 0600);
  std::string message;
  // 10 bytes of first line plus 65526 filler make exactly 65536, which is accepted while 65537 was
  // unavailable, so the limit is inclusive.
  EXPECT_EQ(read(&record, kRelease, &message), 1);
  EXPECT_EQ(text_.size(), 65536u);
}

TEST(KnownStarter, EarlierReleasesAndThePackage) {
  for (int i = 1; i <= 7; ++i) {
    const std::string d = digest_of(sim_fixture("fixtures/starter-" + std::to_string(i) + ".sh"));
    EXPECT_EQ(inst_known_starter(d.c_str(), nullptr), 1) << i;
  }
  const std::string mine = digest_of("#!/bin/sh\nexec ./morvia-manager\n");
  EXPECT_EQ(inst_known_starter(mine.c_str(), nullptr), 0);
  EXPECT_EQ(inst_known_starter(nullptr, nullptr), 0);

  // The package's start.sh, wherever the package's forms put it.
  for (bool logo : {false, true}) {
    SCOPED_TRACE(logo ? "logo form" : "no logo");
    // The record is zero-initialised and only the count and file digests are filled; the logo form
    // has 13 components, one more than the 12 without it.
    package_record pkg{};
    pkg.logo = logo;
    pkg.count = logo ? 13 : 12;
    for (uint32_t i = 0; i < pkg.count; ++i) {
      // Names come from inst_component_name, so the test follows wherever each form puts start.sh;
      // every other component gets the digest of its own name, which keeps the digests distinct.
      const std::string name = inst_component_name(i, false, logo);
      const std::string d =
          digest_of(name == "start.sh" ? "#!/bin/sh\nexec ./morvia-manager\n" : name);
      memcpy(pkg.files[i].sha256, d.c_str(), kDigestText);
    }
    // The same digest that gave 0 without a package is accepted once the package lists it as
    // start.sh.
    EXPECT_EQ(inst_known_starter(mine.c_str(), &pkg), 1);
    const std::string component = digest_of("morvia-manager");
    // A digest that is not start.sh's gives 0 even with the package passed.
    EXPECT_EQ(inst_known_starter(component.c_str(), &pkg), 0);
  }
}

// inst_overlay_detached gives 1 only when the autostart text carries no trace of the application
// and nothing stands at the saved startup name; a marker, the entry path even in a comment, any
// file or link at that name, or a failed look-up gives 0.
TEST(OverlayDetached, TracesOfTheApplication) {
  temp_dir dir;
  unique_fd fd = dir.open();
  struct detached_case {
    const char* what;
    std::string autostart;
    int expected;
  };
  // Matching is on the text, so both marker versions and the entry path count even inside
  // comments.
  const detached_case cases[] = {
      {"user script", "#!/bin/sh\necho user\n", 1},
      {"direct marker", "#!/bin/sh\n# OPPO_MORVIA_MANAGED_V1\n", 0},
      {"loader marker", "#!/bin/sh\n# OPPO_MORVIA_MANAGED_V2\n", 0},
      {"entry path in a comment", "#!/bin/sh\n# was /mnt/ubi_boot/oppo-morvia/start.sh\n", 0},
  };
  for (const detached_case& c : cases) {
    EXPECT_EQ(inst_overlay_detached(fd.get(), c.autostart.data(), c.autostart.size()), c.expected)
        << c.what;
  }
  const std::string user = "#!/bin/sh\n";
  // Even a dangling link at the saved name is a trace, so the check is on the name, not on what it
  // points to.
  ASSERT_EQ(::symlink("/nonexistent", (dir / kSavedStartup).c_str()), 0);
  EXPECT_EQ(inst_overlay_detached(fd.get(), user.data(), user.size()), 0);
  ASSERT_EQ(::unlink((dir / kSavedStartup).c_str()), 0);
  write_file(dir / kSavedStartup, user, 0600);
  EXPECT_EQ(inst_overlay_detached(fd.get(), user.data(), user.size()), 0);
  // A look-up that fails for another reason is a trace too.
  EXPECT_EQ(inst_overlay_detached(-1, user.data(), user.size()), 0);
}

// Restores env's autostart.sh (its layout found for the waits) with the saved text.
std::string restore(const std::string& current, int network, int usb, const std::string& saved,
                    bool keep_waits, int expected = 1) {
  // Builds boot files around the given autostart text, finds its layout for the network and usb
  // wait settings, then restores; the layout must be found or the restore result means nothing.
  boot_files env;
  env_with_autostart(&env, current);
  hook_layout layout;
  EXPECT_EQ(inst_hook_layout(env, network, usb, &layout), 1);
  wiped_buffer out;
  // inst_error must still read "previous" afterwards, so the restore never reports through it,
  // whether it succeeds or not.
  inst_error = "previous";
  EXPECT_EQ(inst_restore_hook(env, layout, saved.data(), saved.size(), keep_waits, out), expected);
  EXPECT_STREQ(inst_error, "previous");
  // On an expected failure the buffer is not read, and callers get an empty string.
  return expected == 1 ? std::string(out.data(), out.size()) : std::string();
}

// The function name part of a wrapped restore, checking the wrapper's shape:
// head, the saved text, tail, all inside one background block.
std::string wrapped_name(const std::string& restored, const std::string& saved) {
  // The leading space and the fixed 16-byte name match the wrapper the restore writes, with the
  // name right after this head.
  const std::string head = " oppo_morvia_user_";
  const size_t at = restored.find(head);
  EXPECT_NE(at, std::string::npos);
  if (at == std::string::npos) return "";
  const std::string name = restored.substr(at + head.size(), 16);
  // Everything from the head on is rebuilt and compared, so any byte between head and tail other
  // than the saved text fails; the part after the last ") &\n" is taken as it stands, since it
  // differs from form to form.
  EXPECT_EQ(restored.substr(at), head + name + "() {\n :\n" + saved + "\n }\n oppo_morvia_user_" +
                                     name + "\n) &\n" +
                                     restored.substr(restored.rfind(") &\n") + 4));
  return name;
}

const std::string kSaved = "#!/bin/sh\necho saved\n";

// An unedited direct-form hook is replaced byte for byte by the saved text, with no wrapper.
TEST(RestoreHook, VerbatimForAnExactDirectHook) {
  EXPECT_EQ(restore(rendered_hook(1, 1, false), 1, 1, kSaved, false), kSaved);
}

// An unedited loader-form file gets the shared loader, and any block after it, put back right
// after the saved first line.
TEST(RestoreHook, UntouchedLoaderFormGetsItsPrefixBack) {
  const std::string loader = shared_apps_loader;
  EXPECT_EQ(restore(managed_script(0, 0), 0, 0, kSaved, false),
            "#!/bin/sh\n" + loader + "echo saved\n");
  const std::string block = sim_fixture("fixtures/fenra-block-1.sh");
  EXPECT_EQ(restore(managed_script(1, 0, block), 1, 0, kSaved, false),
            "#!/bin/sh\n" + loader + block + "echo saved\n");
  // The same for a direct-form hook that carries the loader.
  const std::string direct = rendered_hook(0, 0, false);
  // 12 is the length of "#!/bin/bash\n", so the loader lands right after the hook's first line.
  EXPECT_EQ(restore(direct.substr(0, 12) + loader + direct.substr(12), 0, 0, kSaved, false),
            "#!/bin/sh\n" + loader + "echo saved\n");
}

// A line after the managed script marks an edit: the saved text goes into a function inside a
// background subshell in place of the body, and the appended line stays after exit 0.
TEST(RestoreHook, WrappedWhenTheFileWasEdited) {
  const std::string managed = managed_script(0, 0);
  const std::string restored = restore(managed + "echo appended\n", 0, 0, kSaved, false);
  const std::string name = wrapped_name(restored, kSaved);
  // The " :" line gives the function a command of its own, and the newline before " }" ends a
  // saved text whose last line has none.
  EXPECT_EQ(restored, "#!/bin/bash\n" + std::string(shared_apps_loader) + "(\n oppo_morvia_user_" +
                          name + "() {\n :\n" + kSaved + "\n }\n oppo_morvia_user_" + name +
                          "\n) &\nexit 0\necho appended\n");
}

// A text a function body cannot hold as it is goes in as the single-quoted
// argument of eval, inside the same wrapper.
TEST(RestoreHook, QuotedWhenAFunctionCannotHoldTheText) {
  // Each saved text here, put raw in a function, would run into the wrapper's closing line or
  // leave a here-document open, so it goes in as a single-quoted eval argument, with each '
  // written as '\''.
  struct quoted_case {
    const char* what;
    std::string saved;
    std::string quoted;  // the text between the wrapper's head and tail
  };
  const quoted_case cases[] = {
      {"final backslash without a newline", "#!/bin/sh\necho 'x' \\",
       " eval '#!/bin/sh\necho '\\''x'\\'' \\'"},
      {"here-document closed by the end of the file", "#!/bin/sh\ncat <<EOF\nhi\n",
       " eval '#!/bin/sh\ncat <<EOF\nhi\n'"},
      {"any << at all", "#!/bin/sh\necho '<<'\n", " eval '#!/bin/sh\necho '\\''<<'\\''\n'"},
  };
  const std::string managed = managed_script(0, 0);
  for (const quoted_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string restored = restore(managed + "echo appended\n", 0, 0, c.saved, false);
    const size_t at = restored.find(" oppo_morvia_user_");
    ASSERT_NE(at, std::string::npos);
    // 18 is the length of the head found just above; the 16 bytes after it are the name.
    const std::string name = restored.substr(at + 18, 16);
    EXPECT_EQ(restored, "#!/bin/bash\n" + std::string(shared_apps_loader) +
                            "(\n oppo_morvia_user_" + name + "() {\n :\n" + c.quoted +
                            "\n }\n oppo_morvia_user_" + name + "\n) &\nexit 0\necho appended\n");
  }
  // A backslash before the final newline is held as it is.
  const std::string plain = "#!/bin/sh\necho a \\\n";
  wrapped_name(restore(managed + "echo appended\n", 0, 0, plain, false), plain);
}

// A saved text with a shared block's marker words, or with no "#!" first line, is not given the
// loader back: it is wrapped, and the result carries no loader marker.
TEST(RestoreHook, WrappedWhenTheSavedTextCarriesSharedBlocks) {
  for (const std::string& saved :
       {std::string("#!/bin/sh\n# OPPO_APPS_ note\n"), std::string("#!/bin/sh\n# OPPO_FENRA_x\n"),
        std::string("echo no first line\n")}) {
    SCOPED_TRACE(saved);
    const std::string restored = restore(managed_script(0, 0), 0, 0, saved, false);
    wrapped_name(restored, saved);
    EXPECT_EQ(restored.find(kMarkerLoader), std::string::npos);
  }
}

TEST(RestoreHook, KeepWaitsKeepsTheWaitTests) {
  const std::string hook = rendered_hook(1, 0, true);
  // The wait tests are the slice of the rendered hook from the first " if [ '1'" up to the first "
  // if [ -r '".
  const std::string waits =
      hook.substr(hook.find(" if [ '1'"), hook.find(" if [ -r '") - hook.find(" if [ '1'"));
  // With keep_waits the waits open the subshell, ahead of the function, so they run before the
  // saved script inside the background block.
  const std::string restored = restore(managed_script(1, 0), 1, 0, kSaved, true);
  const std::string name = wrapped_name(restored, kSaved);
  EXPECT_EQ(restored, "#!/bin/bash\n" + std::string(shared_apps_loader) + "(\n" + waits +
                          " oppo_morvia_user_" + name + "() {\n :\n" + kSaved +
                          "\n }\n oppo_morvia_user_" + name + "\n) &\nexit 0\n");
  // keep_waits wraps even an exact hook.
  const std::string exact = restore(rendered_hook(1, 0, false), 1, 0, kSaved, true);
  // keep_waits forces the wrapper even for an exact hook, which would otherwise be restored
  // verbatim.
  EXPECT_NE(exact.find("(\n" + waits + " oppo_morvia_user_"), std::string::npos);
}

// In the direct form the marker line and the start block are dropped, while user lines before and
// between them stay in order; this hook has no loader, so none is kept.
TEST(RestoreHook, DirectFormDropsMarkerAndStartBlockKeepsUserLines) {
  std::string direct = rendered_hook(0, 0, false);
  // Adding 25 to the marker's position skips its text and newline, so the line lands just after
  // the marker line.
  direct.insert(direct.find(kMarkerDirect) + 25, "echo between\n");
  // 12 places this line straight after the hook's "#!/bin/bash\n".
  direct.insert(12, "echo first\n");
  const std::string restored = restore(direct, 0, 0, kSaved, false);
  const std::string name = wrapped_name(restored, kSaved);
  EXPECT_EQ(restored, "#!/bin/bash\necho first\necho between\n(\n oppo_morvia_user_" + name +
                          "() {\n :\n" + kSaved + "\n }\n oppo_morvia_user_" + name +
                          "\n) &\nexit 0\n");
}

// A line of the user's anywhere between the owned blocks means the file was
// edited: the restore wraps, and the line stays where it was.
TEST(RestoreHook, UserLineBetweenTheOwnedBlocksIsKept) {
  const std::string loader = shared_apps_loader;
  const std::string direct_marker = kMarkerDirect;
  const std::string loader_marker = kMarkerLoader;
  const std::string direct_block = inst_direct_start;
  const std::string hook = rendered_hook(0, 0, true);
  // The body runs from the hook's "(\n" to 7 bytes before its end, which leaves out the closing
  // "exit 0\n", so the cases can set their own lines around it.
  const std::string body = hook.substr(hook.find("(\n"), hook.size() - 7 - hook.find("(\n"));
  const std::string line = "echo user-line\n";
  struct gap_case {
    const char* what;
    std::string current;
    std::string kept;  // what remains of the file in front of the new "("
  };
  // Whatever gap the line sits in, the markers, the start block and the body are dropped, and the
  // line ends up right in front of the new wrapper.
  const gap_case cases[] = {
      {"loader form, after the loader",
       "#!/bin/bash\n" + loader + line + loader_marker + body + "exit 0\n",
       "#!/bin/bash\n" + loader + line},
      {"loader form, between marker and body",
       "#!/bin/bash\n" + loader + loader_marker + line + body + "exit 0\n",
       "#!/bin/bash\n" + loader + line},
      {"direct form, between marker and start block",
       "#!/bin/bash\n" + loader + direct_marker + line + direct_block + body + "exit 0\n",
       "#!/bin/bash\n" + loader + line},
      {"direct form, between start block and body",
       "#!/bin/bash\n" + loader + direct_marker + direct_block + line + body + "exit 0\n",
       "#!/bin/bash\n" + loader + line},
  };
  for (const gap_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string restored = restore(c.current, 0, 0, kSaved, false);
    const std::string name = wrapped_name(restored, kSaved);
    EXPECT_EQ(restored, c.kept + "(\n oppo_morvia_user_" + name + "() {\n :\n" + kSaved +
                            "\n }\n oppo_morvia_user_" + name + "\n) &\nexit 0\n");
  }
}

// Two restores of the same input must give different 16-byte names, so the name does not follow
// from the input alone.
TEST(RestoreHook, FreshNameEachTime) {
  const std::string current = managed_script(0, 0) + "echo appended\n";
  const std::string a = wrapped_name(restore(current, 0, 0, kSaved, false), kSaved);
  const std::string b = wrapped_name(restore(current, 0, 0, kSaved, false), kSaved);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
}

// Results over 65536 bytes are refused, and so is a layout whose body end runs past the text.
TEST(RestoreHook, NoResult) {
  const std::string current = managed_script(0, 0);
  // A result over 65536 bytes.
  restore(current, 0, 0, "#!/bin/sh\n" + std::string(65536 - 10, '#'), false, 0);
  // A wrapped result of exactly 65536 bytes is still given, one more is not.
  const std::string edited = current + "echo appended\n";
  // overhead is all that the kept lines and the wrapper add to kSaved; the filler is then 65536 -
  // overhead - 10, since "#!/bin/sh\n" takes 10, which lands the result exactly on the limit.
  const size_t overhead = restore(edited, 0, 0, kSaved, false).size() - kSaved.size();
  const std::string fits = "#!/bin/sh\n" + std::string(65536 - overhead - 10, '#');
  EXPECT_EQ(restore(edited, 0, 0, fits, false).size(), 65536u);
  restore(edited, 0, 0, fits + "#", false, 0);
  // A layout that does not describe the text.
  boot_files env;
  env_with_autostart(&env, current);
  hook_layout layout;
  ASSERT_EQ(inst_hook_layout(env, 0, 0, &layout), 1);
  // A body end one byte past the text cannot describe it, and the restore returns 0.
  layout.body_end = current.size() + 1;
  wiped_buffer out;
  EXPECT_EQ(inst_restore_hook(env, layout, kSaved.data(), kSaved.size(), false, out), 0);
}

// Restores with the unsound flag: the text, or "" when refused, with *unsound.
std::string restore_checked(const std::string& current, const std::string& saved, bool keep_waits,
                            bool* unsound) {
  boot_files env;
  env_with_autostart(&env, current);
  hook_layout layout;
  EXPECT_EQ(inst_hook_layout(env, 0, 0, &layout), 1);
  wiped_buffer out;
  *unsound = false;
  inst_error = "previous";
  const int r =
      inst_restore_hook(env, layout, saved.data(), saved.size(), keep_waits, out, unsound);
  EXPECT_STREQ(inst_error, "previous");
  // On a refusal the buffer must be empty; on success unsound must have stayed false, so the flag
  // goes only with a refusal.
  if (r != 1) {
    EXPECT_TRUE(out.empty());
    return "";
  }
  EXPECT_FALSE(*unsound);
  return std::string(out.data(), out.size());
}

// Where dropping the marker line and the direct start block, or putting the
// wrapper in place of the body, would join the user's lines to other ones,
// cut them apart or move the wrapper into a string, the restore gives nothing
// and says why; where the shell stands between commands it goes ahead.
TEST(RestoreHook, RefusedWhenTheUsersLinesWouldChangeMeaning) {
  const std::string loader = shared_apps_loader;
  const std::string marker_v1 = kMarkerDirect;
  const std::string marker_v2 = kMarkerLoader;
  const std::string block = inst_direct_start;
  const std::string hook = rendered_hook(0, 0, true);
  const std::string body = hook.substr(hook.find("(\n"), hook.size() - 7 - hook.find("(\n"));
  const std::string head = "#!/bin/bash\n" + loader;
  struct meaning_case {
    const char* what;
    std::string current;
    bool refused;
  };
  // Refused cases leave the user's lines open where a dropped part was, by a continuation, an open
  // quote, a here-document, or a compound command the start block alone filled; accepted cases put
  // the body where the shell stands between commands, even inside the user's if or after &&.
  const meaning_case cases[] = {
      {"a line continued into the marker", head + "echo x \\\n" + marker_v2 + body + "exit 0\n",
       true},
      {"a line continued into the body", head + marker_v2 + "echo x \\\n" + body + "exit 0\n",
       true},
      {"a quote open across the body", head + marker_v2 + "echo '\n" + body + "'\nexit 0\n", true},
      {"a quote open across the marker",
       head + "echo \"\n" + marker_v2 + "\"\n" + body + "exit 0\n", true},
      {"the direct start block alone in the user's if",
       head + marker_v1 + "if true; then\n" + block + "fi\n" + body + "exit 0\n", true},
      {"the direct start block after the user's &&",
       head + marker_v1 + "true &&\n" + block + body + "exit 0\n", true},
      {"the body alone in a here-document",
       head + marker_v2 + "cat <<EOF\n" + body + "EOF\nexit 0\n", true},
      {"the body inside the user's if",
       head + "if true; then\n" + marker_v2 + body + "fi\nexit 0\n", false},
      {"the body after the user's &&", head + marker_v2 + "true &&\n" + body + "exit 0\n", false},
      {"complete lines of the user's everywhere",
       head + "if true; then echo a; fi\n" + marker_v1 + "echo 'b'\n" + block +
           "f() { echo c; }\n" + body + "exit 0\ncase x in *) ;; esac\n",
       false},
  };
  for (const meaning_case& c : cases) {
    // Each case runs with and without keep_waits, since the waits change what takes the body's
    // place.
    for (bool keep_waits : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (keep_waits ? ", waits kept" : ""));
      bool unsound = false;
      const std::string out = restore_checked(c.current, kSaved, keep_waits, &unsound);
      EXPECT_EQ(out.empty(), c.refused);
      EXPECT_EQ(unsound, c.refused);
    }
  }
}

// A saved text whose last bytes are a marker's words without the newline:
// the wrapper's tail would complete the marker line, and the uninstalled
// overlay would still read as carrying the hook.
TEST(RestoreHook, SavedTextEndingInAMarkerIsQuoted) {
  const std::string edited = managed_script(0, 0) + "echo appended\n";
  for (const char* marker : {"# OPPO_MORVIA_MANAGED_V1", "# OPPO_MORVIA_MANAGED_V2"}) {
    SCOPED_TRACE(marker);
    // The apostrophe makes the eval quoting escape a quote, and the marker, with no newline, is
    // the text's last bytes.
    const std::string saved = std::string("#!/bin/sh\necho it's\n") + marker;
    bool unsound = false;
    const std::string out = restore_checked(edited, saved, false, &unsound);
    // The result must not read as carrying the hook, and the marker must sit inside the eval's
    // single-quoted string, right before the wrapper's close.
    EXPECT_EQ(inst_has_morvia_hook(out.data(), out.size()), 0);
    EXPECT_NE(out.find(" eval '#!/bin/sh\necho it'\\''s\n" + std::string(marker) + "'\n }\n"),
              std::string::npos)
        << out;
  }
}

// Whatever the case, a restored text reads as detached, or there is none.
TEST(RestoreHook, RefusedWhenTheResultWouldNotReadAsDetached) {
  // The entry path inside a comment is enough to count as a trace, as in the detached test.
  const std::string entry_line = "# started /mnt/ubi_boot/oppo-morvia/start.sh by hand\n";
  struct trace_case {
    const char* what;
    std::string current;
    std::string saved;
  };
  // Verbatim, prefixed and wrapped restores are all covered; each would leave a marker or the
  // entry path in the result, so every one is refused with unsound set.
  const trace_case cases[] = {
      {"verbatim, a marker line in the saved text", rendered_hook(0, 0, false),
       "#!/bin/sh\n" + std::string(kMarkerLoader)},
      {"with the prefix, the runtime entry in the saved text", managed_script(0, 0),
       kSaved + entry_line},
      {"wrapped, a marker line in the saved text", managed_script(0, 0) + "echo appended\n",
       "#!/bin/sh\n" + std::string(kMarkerDirect)},
      {"wrapped, the runtime entry after exit 0", managed_script(0, 0) + entry_line, kSaved},
  };
  for (const trace_case& c : cases) {
    SCOPED_TRACE(c.what);
    bool unsound = false;
    // restore_checked returns an empty string for a refusal.
    EXPECT_EQ(restore_checked(c.current, c.saved, false, &unsound), "");
    EXPECT_TRUE(unsound);
  }
}

}  // namespace
