#include "crash/crash_harness.h"

#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/unique_fd.h"
#include "digest/sha256.h"
#include "json/json.h"
#include "package/store.h"
#include "record/metadata.h"
#include "record/pointer.h"
#include "service/demo_install.h"
#include "support/tmpdir.h"
#include "uninstall/purge_record.h"

namespace {

// The directory part of a path ("" for a bare name).
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Big enough for two releases of the demo application and the 2 MiB margin.
constexpr char kImageSize[] = "40M";
// Writes back only on fsync: nothing reaches the image by a timer during a
// run, so a copy taken after a kill holds what the program synced and what
// the file system itself committed with it. Without the rename heuristic an
// unsynced file renamed over another is not flushed for the program.
constexpr char kMountOptions[] = "loop,commit=600,noauto_da_alloc";

const char kMarker[] = "# OPPO_MORVIA_MANAGED_V";

bool is_hex(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string base_name(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// A temporary of an atomic replacement, left where a crash interrupted it.
bool residue(const std::string& path) {
  const std::string b = base_name(path);
  for (const char* prefix : {".save-", ".morvia-"}) {
    const std::string p = prefix;
    if (b.rfind(p, 0) == 0 && is_hex(b.substr(p.size()), 16)) return true;
  }
  return false;
}

bool in_store(const std::string& path) {
  return path.rfind("/oppo-morvia/releases/", 0) == 0;
}

// A stage or collection directory of the store, or anything in one.
bool store_residue(const std::string& path) {
  return path.rfind("/oppo-morvia/releases/.stage-", 0) == 0 ||
         path.rfind("/oppo-morvia/releases/.gc-", 0) == 0;
}

unique_fd open_dir(const std::string& path) {
  return unique_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The digest of a file's bytes, read in large pieces: the snapshots read
// every release on the partition several times per point.
std::string file_digest(const char* path) {
  unique_fd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return "";
  sha256_ctx ctx;
  sha256_init(&ctx);
  static char buf[1 << 17];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    sha256_update(&ctx, buf, static_cast<size_t>(n));
  }
  uint8_t digest[32];
  sha256_final(&ctx, digest);
  char text[kDigestText];
  sha256_text(digest, text);
  return text;
}

crash_tree* g_tree = nullptr;
size_t g_root = 0;

int walk_entry(const char* path, const struct stat* st, int, struct FTW*) {
  std::string rel = std::string(path).substr(g_root);
  if (rel.rfind("/lost+found", 0) == 0) return 0;
  crash_entry e;
  e.mode = st->st_mode;
  e.uid = st->st_uid;
  e.gid = st->st_gid;
  e.nlink = S_ISDIR(st->st_mode) ? 0 : static_cast<unsigned>(st->st_nlink);
  e.ino = static_cast<uint64_t>(st->st_ino);
  if (S_ISREG(st->st_mode)) {
    e.data = file_digest(path);
    e.size = static_cast<size_t>(st->st_size);
  } else if (S_ISLNK(st->st_mode)) {
    char target[4096];
    const ssize_t n = readlink(path, target, sizeof target);
    if (n > 0) e.data = std::string(target, static_cast<size_t>(n));
  }
  (*g_tree)[rel] = e;
  return 0;
}

std::string describe(const crash_entry& e) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%o %u:%u n%u ", e.mode, e.uid, e.gid, e.nlink);
  return buf + e.data.substr(0, 16);
}

bool same(const crash_entry& a, const crash_entry& b) {
  return a.mode == b.mode && a.uid == b.uid && a.gid == b.gid && a.nlink == b.nlink &&
         a.data == b.data;
}

// The state a recovery starts from, with the random parts of temporary and
// stage names taken out: two points that left the same state recover alike.
std::string without_nonces(std::string p) {
  for (const char* prefix : {"/.save-", "/.morvia-", "/.stage-"}) {
    for (size_t at = p.find(prefix); at != std::string::npos; at = p.find(prefix, at + 1)) {
      const size_t from = at + std::strlen(prefix);
      if (from + 16 <= p.size() && is_hex(p.substr(from, 16), 16)) p.replace(from, 16, "*");
    }
  }
  return p;
}

std::string state_key(const crash_tree& t) {
  std::string key;
  for (const auto& [path, e] : t) key += without_nonces(path) + " " + describe(e) + e.data + "\n";
  return key;
}

// A line of morvia-crashpoint's list ("N PID NAME PATH") without the process
// and the random parts of names: what must be the same in every run.
std::string call_of(const std::string& line) {
  std::istringstream in(line);
  std::string number, pid, name, path;
  in >> number >> pid >> name;
  std::getline(in, path);
  return name + without_nonces(path);
}

int host(const std::vector<std::string>& argv, std::string* log = nullptr) {
  std::string out;
  int rc = run_host(argv, &out);
  if (log != nullptr) *log = out;
  return rc;
}

// Adds the time from its making to its end to a figure of crash_cost.
class timed {
 public:
  explicit timed(double* into) : into_(into), from_(std::chrono::steady_clock::now()) {}
  ~timed() {
    *into_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - from_).count();
  }
  timed(const timed&) = delete;
  timed& operator=(const timed&) = delete;

 private:
  double* into_;
  std::chrono::steady_clock::time_point from_;
};

// The program's own lines on standard error, without morvia-crashpoint's.
std::vector<std::string> program_lines(const std::string& err) {
  std::vector<std::string> lines;
  for (const std::string& l : sim_lines(err)) {
    if (l.rfind("crashpoint ", 0) != 0) lines.push_back(l);
  }
  return lines;
}

// The changing calls a traced run made, from morvia-crashpoint's last line.
unsigned traced_calls(const std::string& err) {
  const size_t at = err.rfind("crashpoint calls=");
  if (at == std::string::npos) return 0;
  return static_cast<unsigned>(std::strtoul(err.c_str() + at + 17, nullptr, 10));
}

// Status 0, or a refusal: status 3 and one INSTALL_ERROR line.
std::string install_judge(const sim_result& r, bool* refused) {
  if (r.status == 0) return "";
  const std::vector<std::string> lines = program_lines(r.err);
  if (r.status == 3 && lines.size() == 1 && lines[0].rfind("INSTALL_ERROR ", 0) == 0) {
    *refused = true;
    return lines[0];
  }
  std::ostringstream o;
  o << "recovery failed: " << r;
  return o.str();
}

std::string judge(const crash_step& step, const sim_result& r, bool* refused) {
  *refused = false;
  return step.judge ? step.judge(r, refused) : install_judge(r, refused);
}

}  // namespace

std::vector<unsigned> crash_points(unsigned calls, unsigned stride, unsigned sample,
                                   unsigned offset) {
  std::vector<unsigned> points;
  const unsigned shift = offset > 0 ? offset - 1 : 0;
  if (sample == 0 || sample >= calls) {
    const unsigned step = sample >= calls && sample != 0 ? 1 : std::max(1u, stride);
    for (unsigned n = 1 + shift % step; n <= calls; n += step) points.push_back(n);
    return points;
  }
  // sample points, one in each of sample equal stretches of the run, at the
  // same place in each: the offset chooses the place.
  const unsigned gap = calls / sample;
  for (unsigned i = 0; i < sample; ++i) {
    const unsigned n = 1 +
                       static_cast<unsigned>(static_cast<unsigned long long>(i) * calls / sample) +
                       shift % gap;
    if (n <= calls && (points.empty() || points.back() < n)) points.push_back(n);
  }
  return points;
}

unsigned crash_default_offset() {
  // The product's sources, every file in name order: the same tree always
  // gives the same offset, a changed one (almost always) another, with or
  // without a repository around it.
  std::vector<std::string> files;
  std::error_code ec;
  const std::string src = std::string(MORVIA_SOURCE_DIR) + "/src";
  for (auto it = std::filesystem::recursive_directory_iterator(src, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path().string());
  }
  if (files.empty()) return 1;
  std::sort(files.begin(), files.end());
  std::string all;
  for (const std::string& f : files) {
    all += f.substr(src.size()) + "\n" + file_digest(f.c_str()) + "\n";
  }
  char digest[kDigestText];
  inst_hash(all.data(), all.size(), digest);
  return static_cast<unsigned>(std::strtoul(std::string(digest, 8).c_str(), nullptr, 16) % 997) + 1;
}

unsigned crash_stride(const char* variable, unsigned fallback) {
  const char* v = std::getenv(variable);
  if (v == nullptr || *v == '\0') return fallback;
  const long n = std::strtol(v, nullptr, 10);
  return n > 0 ? static_cast<unsigned>(n) : fallback;
}

void crash_player::SetUp() {
  // The power-cut model needs a loop device for the image.
  if (access("/dev/loop-control", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "no loop devices here (/dev/loop-control): crash points not explored";
  }
  install_player::SetUp();
  if (HasFatalFailure()) return;
  // The image is mounted in a namespace of this test alone: nothing of it is
  // seen on the host, and the mount goes away with the test's process.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  image_dir_ = scratch() + "/images";
  ASSERT_EQ(mkdir(image_dir_.c_str(), 0700), 0);
  // The images live in memory: the loop device passes every flush of the
  // mounted file system on to its backing file, and on a disk each of the
  // program's syncs would wait for the host's disk, which has nothing to do
  // with what reaches the image. Three images of 40 MiB at most.
  ASSERT_EQ(
      mount("tmpfs", image_dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=160m,mode=0700"), 0)
      << std::strerror(errno);
  start_img_ = image_dir_ + "/start.img";
  live_img_ = fresh_image("live");
  std::string log;
  // The partition starts as the fixture the first player run laid out.
  ASSERT_EQ(
      host({"/sbin/mkfs.ext4", "-q", "-F", "-b", "1024", "-d", boot_dir(), live_img_, kImageSize},
           &log),
      0)
      << log;
  mount_image(live_img_);
}

void crash_player::TearDown() {
  if (mounted_) unmount_image();
  install_player::TearDown();
}

void crash_player::mount_image(const std::string& image) {
  timed t(&cost_.image);
  std::string log;
  ASSERT_EQ(host({"/bin/mount", "-t", "ext4", "-o", kMountOptions, image, boot_dir()}, &log), 0)
      << log;
  mounted_ = true;
  mounted_image_ = image;
  foreign_.clear();
  struct stat here {};
  struct stat parent {};
  ASSERT_EQ(stat(boot_dir().c_str(), &here), 0);
  ASSERT_EQ(stat((boot_dir() + "/..").c_str(), &parent), 0);
  ASSERT_NE(here.st_dev, parent.st_dev) << "the image is not mounted over the boot partition";
  mounted_dev_ = here.st_dev;
}

std::string crash_player::fresh_image(const std::string& kind) {
  auto last = last_image_.find(kind);
  if (last != last_image_.end()) unlink(last->second.c_str());
  const std::string name = image_dir_ + "/" + kind + "-" + std::to_string(++images_) + ".img";
  last_image_[kind] = name;
  return name;
}

void crash_player::unmount_image() {
  timed t(&cost_.image);
  std::string log;
  // The player's processes are gone with it; a detach finishes what an
  // exiting one may still hold.
  int rc = host({"/bin/umount", boot_dir()}, &log);
  if (rc != 0) rc = host({"/bin/umount", "-l", boot_dir()}, &log);
  EXPECT_EQ(rc, 0) << log;
  mounted_ = false;
}

void crash_player::copy_file(const std::string& from, const std::string& to) {
  timed t(&cost_.image);
  std::string log;
  ASSERT_EQ(host({"/bin/cp", "--sparse=always", from, to}, &log), 0) << log;
}

crash_tree crash_player::snapshot() const {
  timed timer(&cost_.snapshot);
  crash_tree t;
  struct stat here {};
  if (!mounted_ || stat(boot_dir().c_str(), &here) != 0 || here.st_dev != mounted_dev_) {
    ADD_FAILURE() << "the boot partition read is not the image mounted for it";
    return t;
  }
  g_tree = &t;
  g_root = boot_dir().size();
  nftw(boot_dir().c_str(), walk_entry, 16, FTW_PHYS);
  g_tree = nullptr;
  return t;
}

void crash_player::place_decoys() const {
  // Another application's registration, a user's notes, a link out of the
  // partition and a pair of hard links, in the overlay and beside it.
  mkdir(boot_path("jb_overlay/oppo-apps.d").c_str(), 0755);
  mkdir(boot_path("jb_overlay/oppo-apps.d/otherapp").c_str(), 0755);
  write_boot("jb_overlay/oppo-apps.d/otherapp/start.sh", "#!/bin/sh\nexit 0\n", 0755);
  write_boot("jb_overlay/notes.txt", "the user's notes\n", 0644);
  ASSERT_EQ(symlink("/etc/hostname", boot_path("jb_overlay/outside-link").c_str()), 0);
  mkdir(boot_path("user-data").c_str(), 0755);
  write_boot("user-data/hard-a", "linked twice\n", 0644);
  ASSERT_EQ(link(boot_path("user-data/hard-a").c_str(), boot_path("user-data/hard-b").c_str()), 0);
}

void crash_player::place_settings() const {
  const std::string config = "oppo-morvia/config";
  mkdir(boot_path(config + "/library").c_str(), 0700);
  write_boot(config + "/library/index.db", std::string(5000, 'L') + "\n", 0600);
  write_boot(config + "/user-notes", "kept across uninstall and update\n", 0600);
}

sim_result crash_player::traced(const std::vector<std::string>& crash_args,
                                const crash_step& step) const {
  sim_options o;
  o.native = {"home"};
  std::vector<std::string> argv;
  if (!crash_args.empty()) {
    argv.push_back(sim_path(sim_bin("morvia-crashpoint")));
    argv.insert(argv.end(), crash_args.begin(), crash_args.end());
    argv.push_back("--");
  }
  argv.push_back("morvia-install");
  argv.insert(argv.end(), step.args.begin(), step.args.end());
  if (step.before.empty() && step.after.empty()) return run(argv, o);
  o.script = step.before + "\n\"$@\"\nrc=$?\n" + step.after + "\nexit $rc\n";
  return run(argv, o);
}

std::vector<std::string> crash_player::list_calls(const std::vector<std::string>& args) {
  std::vector<std::string> lines;
  const std::string list = scratch() + "/calls.list";
  const std::string kept = live_img_;
  unmount_image();
  const std::string copy = fresh_image("listed");
  copy_file(kept, copy);
  mount_image(copy);
  if (HasFatalFailure()) return lines;
  const sim_result r = traced({"--list", sim_path(list)}, args);
  EXPECT_EQ(r.status, 0) << r;
  unmount_image();
  mount_image(kept);
  std::istringstream in(read_file(list));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string crash_player::check_decoys(const crash_tree& t) const {
  for (const auto& [path, e] : start_) {
    const bool decoy = path.rfind("/user-data", 0) == 0 ||
                       path.rfind("/jb_overlay/oppo-apps.d/otherapp", 0) == 0 ||
                       path == "/jb_overlay/notes.txt" || path == "/jb_overlay/outside-link" ||
                       path.rfind("/jb_overlay/etc", 0) == 0 ||
                       path.rfind("/jb_overlay/bin", 0) == 0;
    if (!decoy) continue;
    auto it = t.find(path);
    if (it == t.end()) return "decoy " + path + " went away";
    if (!same(e, it->second)) return "decoy " + path + " changed";
  }
  return "";
}

std::vector<std::string> crash_player::check_crashed(const crash_tree& t, bool recovered) const {
  timed timer(&cost_.checks);
  std::vector<std::string> bad;
  const std::string d = check_decoys(t);
  if (!d.empty()) bad.push_back(d);

  // The overlay stays bootable: a script the shell accepts, the user's own or
  // one carrying the managed hook.
  auto a = t.find("/jb_overlay/autostart.sh");
  if (a == t.end() || !S_ISREG(a->second.mode)) {
    bad.push_back("autostart.sh missing");
  } else {
    std::string log;
    if (host({"/bin/sh", "-n", boot_path("jb_overlay/autostart.sh")}, &log) != 0) {
      bad.push_back("autostart.sh does not parse: " + log);
    }
    const std::string text = read_boot("jb_overlay/autostart.sh");
    // The user's script is the one found at the start or the one an
    // uninstall gives back at the end.
    bool users = false;
    for (const crash_tree* known : {&start_, &end_}) {
      const auto s = known->find("/jb_overlay/autostart.sh");
      users = users || (s != known->end() && s->second.data == a->second.data);
    }
    // With another application's registration the loader stays and the
    // user's text comes back wrapped in a function of a random name.
    users = users || (!user_text_.empty() && text.find(user_text_) != std::string::npos &&
                      text.find(kMarker) == std::string::npos);
    if (!users && text.find(kMarker) == std::string::npos) {
      bad.push_back("autostart.sh is neither the user's nor managed (" +
                    a->second.data.substr(0, 12) + ")");
    }
    // The managed hook runs the saved user startup: while the hook is there
    // the saved copy must be, with the user's own text.
    if (text.find(kMarker) != std::string::npos && !user_text_.empty()) {
      auto saved = t.find("/jb_overlay/.oppo-morvia-autostart.saved");
      if (saved == t.end()) {
        bad.push_back("managed hook in autostart.sh without the saved user startup");
      } else if (saved->second.data != sha(user_text_)) {
        bad.push_back("managed hook in autostart.sh, the saved user startup is not the user's");
      }
    }
  }
  for (const char* name : {"/jb_overlay/config.ini", "/jb_overlay/.oppo-morvia-autostart.saved"}) {
    auto it = t.find(name);
    if (it == t.end()) continue;
    std::set<std::string> ok;
    for (const crash_tree* known : {&start_, &end_}) {
      for (const char* p : {"/jb_overlay/autostart.sh", name}) {
        auto k = known->find(p);
        if (k != known->end()) ok.insert(k->second.data);
      }
    }
    if (std::string(name) == "/jb_overlay/config.ini") {
      ok.clear();
      for (const crash_tree* known : {&start_, &end_}) {
        auto k = known->find(name);
        if (k != known->end()) ok.insert(k->second.data);
      }
    }
    if (ok.count(it->second.data) == 0) bad.push_back(std::string(name) + " holds unknown bytes");
  }

  // The application root's own files, by the program's own readers.
  if (t.count("/oppo-morvia") != 0) {
    unique_fd root = open_dir(boot_path("oppo-morvia"));
    if (t.count("/oppo-morvia/install.json") != 0) {
      json_handle doc;
      if (inst_metadata(root.get(), doc) != 1 || inst_metadata_valid(doc.root()) != 1) {
        bad.push_back("install.json unreadable or invalid");
      }
    }
    char id[kReleaseId] = {};
    if (inst_read_pointer(root.get(), id) != 1) bad.push_back("current malformed");
    if (t.count("/oppo-morvia/purge.pending") != 0 &&
        inst_purge_record(root.get(), nullptr) == -1) {
      bad.push_back("purge.pending invalid");
    }
    auto e = t.find("/oppo-morvia/start.sh");
    if (e != t.end() && starters_.count(e->second.data) == 0) {
      bad.push_back("start.sh is no package's runtime entry");
    }
    unique_fd store = open_dir(boot_path("oppo-morvia/releases"));
    // A purge deletes releases in place once its record says so.
    const bool purging = t.count("/oppo-morvia/purge.pending") != 0;
    for (const auto& [path, entry] : t) {
      if (purging || !in_store(path)) continue;
      const std::string name = path.substr(std::string("/oppo-morvia/releases/").size());
      if (name.find('/') != std::string::npos || !is_hex(name, 32)) continue;
      release_inventory inv{};
      if (inst_release_inventory(store.get(), name.c_str(), name.c_str(), 0, &inv) != 1) {
        bad.push_back("release " + name + " incomplete under its final name");
      }
    }
  }
  // Nothing empty or cut short at a name whose contents the program owns.
  // Files whose contents differ from run to run (a wrapper's random name,
  // a record holding its digest, the application's own files) are left to
  // the checks above.
  for (const auto& [path, e] : t) {
    if (recovered) break;
    if (!S_ISREG(e.mode) || residue(path) || seen_.count("runtime:" + path) != 0) continue;
    // Checked by the program's own readers above; their bytes carry digests
    // of a restored script whose wrapper has a random name.
    if (path == "/oppo-morvia/purge.pending" || path == "/oppo-morvia/install.json" ||
        path == "/jb_overlay/autostart.sh") {
      continue;
    }
    auto s = seen_.find(path);
    if (s == seen_.end()) continue;
    if (s->second.count(e.data) == 0) {
      bad.push_back(path + " holds bytes no uninterrupted prefix wrote (" + std::to_string(e.size) +
                    " bytes)");
    }
  }
  return bad;
}

std::string crash_player::compare_end(const crash_tree& t, bool stages, bool locks) const {
  std::string diff;
  // A lock file carries no state: whoever takes the lock makes it again.
  auto lock = [&](const std::string& path) {
    return locks && path.size() > 5 && path.compare(path.size() - 5, 5, ".lock") == 0;
  };
  for (const auto& [path, e] : t) {
    if (stages && store_residue(path)) continue;
    if (lock(path)) continue;
    // The program collects its own temporaries on its next run: one left
    // behind by a recovery stays for good (in the overlay, it survives an
    // uninstall, so the overlay is not given back byte for byte). Not in
    // config, which the running application writes as well.
    if (residue(path)) {
      if (path.rfind("/oppo-morvia/config/", 0) != 0) diff += " stranded:" + path;
      continue;
    }
    auto it = end_.find(path);
    if (it != end_.end() && foreign_.count(path) != 0) continue;
    if (it == end_.end()) {
      diff += " extra:" + path;
    } else if (!same(e, it->second) && seen_.count("runtime:" + path) == 0) {
      diff += " differs:" + path + "(" + describe(e) + " vs " + describe(it->second) + ")";
    } else if (S_ISDIR(e.mode) != S_ISDIR(it->second.mode) || e.mode != it->second.mode) {
      diff += " mode:" + path;
    }
  }
  for (const auto& [path, e] : end_) {
    if (t.count(path) == 0 && !lock(path)) diff += " missing:" + path;
  }
  return diff;
}

std::string crash_player::run_recovery(const crash_flow& flow, bool* refused, crash_tree* before) {
  timed timer(&cost_.recovery);
  *refused = false;
  recovery_out_.clear();
  const std::vector<crash_step> once{flow.command};
  const std::vector<crash_step>& steps = flow.recovery.empty() ? once : flow.recovery;
  for (size_t i = 0; i < steps.size(); ++i) {
    // A step that may refuse is judged against the state it started from.
    if (i > 0 && !steps[i].judge) *before = snapshot();
    const std::string journal = scratch() + "/recovery-" + std::to_string(i) + ".journal";
    if (journal_recovery_) {
      std::error_code ec;
      std::filesystem::remove_all(journal + ".d", ec);
    }
    const sim_result r = journal_recovery_ ? traced({"--journal", sim_path(journal)}, steps[i])
                                           : traced({}, steps[i]);
    recovery_out_ += r.out;
    if (journal_recovery_) {
      crash_model m;
      if (!m.load_journal(journal, "/mnt/ubi_boot")) return "the recovery's journal is unreadable";
      for (const journal_call& c : m.journal()) recovery_journal_.push_back(c);
      const std::vector<std::string> lint = crash_lint(m.journal(), r.status == 0, "/mnt/ubi_boot");
      if (!lint.empty()) return "lint of the recovery's calls: " + lint[0];
    }
    if (std::getenv("MORVIA_CRASH_VERBOSE") != nullptr) {
      std::string words;
      for (const std::string& a : steps[i].args) words += " " + a;
      std::printf("  recovery%s: status %d\n%s%s", words.c_str(), r.status, r.out.c_str(),
                  r.err.c_str());
    }
    const std::string why = judge(steps[i], r, refused);
    if (!why.empty()) return why;
  }
  return "";
}

std::string crash_player::killed_recovery(const crash_flow& flow, int nth, bool* hit) {
  timed timer(&cost_.recovery);
  *hit = false;
  const std::vector<crash_step> once{flow.command};
  const std::vector<crash_step>& steps = flow.recovery.empty() ? once : flow.recovery;
  unsigned left = static_cast<unsigned>(nth);
  for (const crash_step& step : steps) {
    const sim_result r = traced({"--kill", std::to_string(left)}, step);
    if (r.err.find("injected=1") != std::string::npos) {
      *hit = true;
      const std::vector<std::string> bad = check_crashed(snapshot());
      return bad.empty() ? "" : "second crash at " + std::to_string(nth) + ": " + bad[0];
    }
    bool refused = false;
    // A step that did not get through leaves the rest to the whole recovery
    // that follows.
    if (!judge(step, r, &refused).empty()) {
      *hit = true;
      return "";
    }
    const unsigned calls = traced_calls(r.err);
    left = calls < left ? left - calls : 1;
  }
  return "";
}

std::string crash_player::recover(const crash_flow& flow, const crash_tree& crashed,
                                  int second_crash, bool* refused) {
  *refused = false;
  crash_tree before = crashed;
  bool again = true;
  if (second_crash > 0) {
    bool hit = false;
    const std::string why = killed_recovery(flow, second_crash, &hit);
    if (!why.empty()) return why;
    // A recovery that ran through without the kill is the one judged.
    again = hit;
    if (hit) before = snapshot();
  }
  if (again) {
    const std::string why = run_recovery(flow, refused, &before);
    if (!why.empty() && !*refused) return why;
    if (*refused) {
      // A refusal must change nothing the program did not create for
      // itself while looking (its lease, its private directories).
      const crash_tree after = snapshot();
      const std::string decoys = check_decoys(after);
      if (!decoys.empty()) return decoys;
      std::string changed;
      for (const auto& [path, e] : after) {
        if (residue(path) || path == "/oppo-morvia/install.lock") continue;
        auto it = before.find(path);
        if (it == before.end()) {
          if (!S_ISDIR(e.mode)) changed += " appeared:" + path;
        } else if (!same(e, it->second) && seen_.count("runtime:" + path) == 0) {
          changed += " changed:" + path;
        }
      }
      for (const auto& [path, e] : before) {
        if (after.count(path) == 0 && !residue(path)) changed += " went away:" + path;
      }
      if (!changed.empty()) {
        *refused = false;
        return "refused (" + why + ") but changed" + changed;
      }
      const std::string undeclared = declared_refusal(flow, why);
      if (!undeclared.empty()) {
        *refused = false;
        return "refused (" + why + "): " + undeclared;
      }
      return "";
    }
  }
  const crash_tree after = snapshot();
  const std::string decoys = check_decoys(after);
  if (!decoys.empty()) return decoys;
  const std::vector<std::string> bad = check_crashed(after, true);
  if (flow.settings) {
    for (const auto& [path, e] : start_) {
      const bool users = path.rfind("/oppo-morvia/config/library", 0) == 0 ||
                         path == "/oppo-morvia/config/user-notes";
      auto it = after.find(path);
      if (users && (it == after.end() || !same(e, it->second))) {
        return "the user's settings lost " + path;
      }
    }
  }
  if (!bad.empty()) return "recovered state: " + bad[0];
  const std::string diff = compare_end(after, flow.settle != nullptr);
  if (!diff.empty()) return "recovered to another state:" + diff + "\n    after: " + recovery_out_;
  if (journal_recovery_) {
    const std::string cut = cut_after_recovery(flow);
    if (!cut.empty()) return cut;
  }
  bool stages = false;
  for (const auto& [path, e] : after) stages = stages || store_residue(path);
  if (!stages) return "";
  // What the crash left in the store goes with the next successful command.
  timed timer(&cost_.recovery);
  const sim_result r = traced({}, *flow.settle);
  bool settle_refused = false;
  const std::string why = judge(*flow.settle, r, &settle_refused);
  if (!why.empty()) return "the next command after the recovery: " + why;
  std::string stranded;
  for (const auto& [path, e] : snapshot()) {
    if (store_residue(path) || (in_store(path) && residue(path))) stranded += " " + path;
  }
  return stranded.empty() ? "" : "stranded after the next successful command:" + stranded;
}

std::string crash_player::mount_model_state(const model_tree& t) {
  const std::string tree = scratch() + "/model-tree";
  std::string why;
  if (!model_.materialize(t, tree, &why)) return "the model's state could not be written: " + why;
  if (mounted_) unmount_image();
  const std::string image = fresh_image("model");
  std::string log;
  {
    timed timer(&cost_.image);
    if (host({"/sbin/mkfs.ext4", "-q", "-F", "-b", "1024", "-d", tree, image, kImageSize}, &log) !=
        0) {
      return "mkfs.ext4 of the model's state failed: " + log;
    }
  }
  mount_image(image);
  if (HasFatalFailure()) return "the model's state could not be mounted";
  for (const auto& [path, f] : t) {
    if (f.foreign) foreign_.insert(path);
  }
  return "";
}

std::string crash_player::mount_cut_of_live() {
  // Copied while still mounted: what the file system had not written back
  // is not in the copy, as after a power cut.
  const std::string cut = fresh_image("after");
  copy_file(mounted_image_, cut);
  unmount_image();
  std::string log;
  int fsck = 0;
  {
    timed timer(&cost_.fsck);
    fsck = host({"/sbin/e2fsck", "-f", "-y", cut}, &log);
  }
  if (fsck >= 4) return "e2fsck could not repair the image: " + log;
  mount_image(cut);
  if (HasFatalFailure()) return "the image could not be mounted";
  return "";
}

std::string crash_player::declared_refusal(const crash_flow& flow, const std::string& line) {
  const std::string prefix = "INSTALL_ERROR ";
  const std::string message = line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line;
  const crash_refusal* declared = nullptr;
  for (const crash_refusal& r : flow.refusals) {
    if (r.message == message && r.window && r.window(model_, point_)) declared = &r;
  }
  if (declared == nullptr) return "a refusal the flow does not declare at this point";
  const std::string readme = read_file(std::string(MORVIA_SOURCE_DIR) + "/README.md");
  for (const std::string& text : declared->readme) {
    if (readme.find(text) == std::string::npos) {
      return "the README does not document the way out (\"" + text + "\")";
    }
  }
  timed timer(&cost_.recovery);
  for (const crash_step& step : declared->way_out) {
    const sim_result r = traced({}, step);
    bool refused = false;
    const std::string why = judge(step, r, &refused);
    if (!why.empty() || r.status != 0) {
      std::ostringstream o;
      o << "its way out did not finish: " << r;
      std::string out = o.str();
      std::replace(out.begin(), out.end(), '\n', ' ');
      return out;
    }
  }
  const std::vector<std::string> bad = check_crashed(snapshot(), true);
  return bad.empty() ? "" : "the state after its way out: " + bad[0];
}

std::string crash_player::cut_after_recovery(const crash_flow& flow) {
  const std::string why = mount_cut_of_live();
  if (!why.empty()) return "power cut after the recovery: " + why;
  const std::string diff = compare_end(snapshot(), flow.settle != nullptr, true);
  return diff.empty() ? "" : "power cut after the recovery exited lost its end state:" + diff;
}

std::string crash_player::explore_model(
    const crash_flow& flow, unsigned n, unsigned limit,
    std::map<std::string, std::pair<std::string, bool>>* verdicts, crash_counts* counts) {
  std::string first;
  for (auto& [label, tree] : model_.states(n, limit)) {
    std::string key;
    for (const auto& [path, f] : tree) {
      key += path + " " + std::to_string(f.mode) + " " + f.source + " " + f.target + "\n";
    }
    if (!model_seen_.insert(key).second) continue;
    ++counts->explored;
    std::string why = mount_model_state(tree);
    bool refused = false;
    if (why.empty()) {
      const crash_tree lost = snapshot();
      const std::vector<std::string> bad = check_crashed(lost);
      const std::string state = "m" + state_key(lost);
      auto known = verdicts->find(state);
      if (!bad.empty()) {
        why = "state after the power cut: " + bad[0];
      } else if (known != verdicts->end() && !known->second.second) {
        why = known->second.first;
      } else {
        why = recover(flow, lost, 0, &refused);
        (*verdicts)[state] = {why, refused};
      }
    }
    if (mounted_) unmount_image();
    if (why.empty()) {
      ++counts->held;
      if (refused) ++counts->refused;
    } else {
      const std::string call =
          n - 1 < reference_list_.size() ? reference_list_[n - 1] : "after the run";
      counts->faults.push_back(flow.name + " model point " + std::to_string(n) + " (" + label +
                               ") [" + call + "]: " + why);
      std::printf("  %s\n", counts->faults.back().c_str());
      std::fflush(stdout);
      if (first.empty()) first = why;
    }
  }
  return first;
}

void crash_player::explore(const crash_flow& flow) {
  const auto began = std::chrono::steady_clock::now();
  const unsigned stride = crash_stride("MORVIA_CRASH_STRIDE", 1);
  const unsigned sample = crash_stride("MORVIA_CRASH_SAMPLE", 0);
  const unsigned offset = crash_stride("MORVIA_CRASH_OFFSET", crash_default_offset());
  const unsigned cut_stride = crash_stride("MORVIA_CRASH_CUT_STRIDE", 8);
  const unsigned error_stride = crash_stride("MORVIA_CRASH_ERROR_STRIDE", 1);
  const unsigned second_stride = crash_stride("MORVIA_CRASH_SECOND_STRIDE", 16);
  const unsigned model_stride = crash_stride("MORVIA_CRASH_MODEL_STRIDE", 1);
  const unsigned model_variants = crash_stride("MORVIA_CRASH_MODEL_VARIANTS", 1000);

  place_decoys();
  flow.prepare(*this);
  if (HasFatalFailure()) return;
  start_ = snapshot();
  user_text_ = boot_exists("jb_overlay/.oppo-morvia-autostart.saved")
                   ? read_boot("jb_overlay/.oppo-morvia-autostart.saved")
                   : read_boot("jb_overlay/autostart.sh");
  if (flow.extras) user_text_.clear();
  // The start as the model knows it: every directory's entries by inode,
  // and a copy of every file.
  const std::string start_copy = scratch() + "/start-copy";
  {
    std::string log;
    ASSERT_EQ(host({"/bin/cp", "-a", boot_dir(), start_copy}, &log), 0) << log;
  }
  model_.load_start(boot_dir(), start_copy);
  unmount_image();
  copy_file(live_img_, start_img_);

  // Two uninterrupted runs: the points, the end state, and the files whose
  // contents differ from run to run (the application's own runtime files).
  // The first is journalled for the model and the lint, and cut off right
  // after it exits.
  crash_tree ends[2];
  crash_tree cut_after_exit;
  std::string cut_after_exit_why;
  std::vector<std::string> lists[2];
  const std::string journal = scratch() + "/reference.journal";
  for (int i = 0; i < 2; ++i) {
    const std::string list = scratch() + "/reference-" + std::to_string(i) + ".list";
    live_img_ = fresh_image("live");
    copy_file(start_img_, live_img_);
    mount_image(live_img_);
    if (HasFatalFailure()) return;
    std::vector<std::string> tracing{"--list", sim_path(list)};
    if (i == 0) tracing.insert(tracing.end(), {"--journal", sim_path(journal)});
    sim_result r = traced(tracing, flow.command);
    ASSERT_EQ(r.status, flow.status) << "the uninterrupted run ended otherwise\n" << r;
    ends[i] = snapshot();
    if (i == 0) {
      cut_after_exit_why = mount_cut_of_live();
      if (cut_after_exit_why.empty()) cut_after_exit = snapshot();
    }
    unmount_image();
    std::istringstream in(read_file(list));
    for (std::string line; std::getline(in, line);) lists[i].push_back(line);
  }
  // The points are numbered by the reference run: every run must make the
  // same calls in the same order.
  for (size_t k = 0; k < std::max(lists[0].size(), lists[1].size()); ++k) {
    const std::string a = k < lists[0].size() ? call_of(lists[0][k]) : "(none)";
    const std::string b = k < lists[1].size() ? call_of(lists[1][k]) : "(none)";
    if (a != b) {
      ADD_FAILURE() << "uninterrupted runs differ at call " << k + 1 << ": " << a << " / " << b;
      break;
    }
  }
  end_ = ends[0];
  for (const auto& [path, e] : ends[1]) {
    auto it = end_.find(path);
    if (it != end_.end() && !same(e, it->second)) seen_["runtime:" + path].insert("");
  }
  for (const auto& [path, e] : ends[0]) {
    if (ends[1].count(path) == 0) ADD_FAILURE() << "uninterrupted runs differ at " << path;
  }
  reference_list_ = lists[0];
  reference_calls_ = static_cast<unsigned>(reference_list_.size());
  if (std::getenv("MORVIA_CRASH_LIST") != nullptr) {
    for (const std::string& l : reference_list_) std::printf("  call %s\n", l.c_str());
  }
  ASSERT_GT(reference_calls_, 0u);
  ASSERT_TRUE(model_.load_journal(journal, "/mnt/ubi_boot")) << "the journal is unreadable";
  ASSERT_EQ(model_.calls(), reference_calls_) << "the journal and the list disagree";
  // What a file at a final name may hold after a power cut: bytes it held
  // at the start, at the end, or at some moment of the reference run.
  for (const crash_tree* t : {&start_, &end_}) {
    for (const auto& [path, e] : *t) {
      if (S_ISREG(e.mode)) seen_[path].insert(e.data);
    }
    auto s = t->find("/oppo-morvia/start.sh");
    if (s != t->end()) starters_.insert(s->second.data);
  }
  for (const auto& [path, blobs] : model_.contents_held()) {
    for (const std::string& b : blobs) seen_[path].insert(file_digest(b.c_str()));
  }

  std::vector<std::string> found;  // faults of the whole run (lint, after exit)
  // The lint of the reference run's calls.
  for (const std::string& l : crash_lint(model_.journal(), flow.status == 0, "/mnt/ubi_boot")) {
    found.push_back(flow.name + " lint: " + l);
  }
  // A power cut right after the run exited keeps what it reported: on the
  // image (ext4's ordered journal) and in the model.
  if (!cut_after_exit_why.empty()) {
    found.push_back(flow.name + " power cut after exit: " + cut_after_exit_why);
  } else {
    const std::string diff = compare_end(cut_after_exit, false, true);
    if (!diff.empty()) found.push_back(flow.name + " power cut after exit lost:" + diff);
  }
  {
    const auto states = model_.states(reference_calls_ + 1, 1);
    std::string why = mount_model_state(states.at(0).second);
    if (why.empty()) {
      const std::string diff = compare_end(snapshot(), false, true);
      if (!diff.empty()) why = "lost:" + diff;
    }
    if (mounted_) unmount_image();
    if (!why.empty()) found.push_back(flow.name + " power cut after exit (model): " + why);
  }
  for (const std::string& f : found) {
    std::printf("  %s\n", f.c_str());
    std::fflush(stdout);
  }

  cost_.setup = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  // Verdicts by starting state and model ("p", "c" or "m"), and whether they
  // were refusals (those are judged again: a refusal is declared for a
  // window of calls).
  std::map<std::string, std::pair<std::string, bool>> verdicts;
  crash_counts process;
  crash_counts power;
  crash_counts modelled;
  crash_counts errors;
  unsigned not_reached = 0;
  unsigned reused = 0;  // recoveries spared: the state was one already recovered
  auto fault = [&](crash_counts& c, unsigned point, const std::string& model,
                   const std::string& why) {
    const std::string call = point - 1 < reference_list_.size() ? reference_list_[point - 1] : "?";
    c.faults.push_back(flow.name + " " + model + " point " + std::to_string(point) + " [" + call +
                       "]: " + why);
    std::printf("  %s\n", c.faults.back().c_str());
    std::fflush(stdout);
  };

  // One point alone, for a closer look at a fault.
  const unsigned only = crash_stride("MORVIA_CRASH_ONLY", 0);
  std::vector<unsigned> points;
  if (only != 0) {
    points = {only};
  } else if (sample == 0) {
    points = crash_points(reference_calls_, stride, 0, offset);
  } else {
    // A sample is spread over the calls on the boot partition: a kill at
    // any other call (the update's runtime directory under /tmp, gone with
    // a restart) leaves the partition as a kill at the next call on it.
    std::vector<unsigned> boot;
    for (unsigned k = 0; k < reference_calls_; ++k) {
      if (call_of(reference_list_[k]).find(" /mnt/ubi_boot") != std::string::npos) {
        boot.push_back(k + 1);
      }
    }
    for (unsigned k : crash_points(static_cast<unsigned>(boot.size()), 1, sample, offset)) {
      points.push_back(boot[k - 1]);
    }
    // Every write of a final name is a point of its own, and the call after
    // it: a torn write is not left to the luck of the sample.
    for (const journal_call& c : model_.journal()) {
      if (c.path.rfind("/mnt/ubi_boot/", 0) != 0 || crash_temporary(c.path)) continue;
      const bool truncating = c.kind == "open" && (c.flags & O_TRUNC) != 0;
      if (truncating || c.kind == "write" || (c.kind == "attr" && c.name == "ftruncate")) {
        points.push_back(c.number);
        if (c.number < reference_calls_) points.push_back(c.number + 1);
      }
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
  }
  // A rename from one directory into another is durable only once both
  // directories are synced, in some order: the calls right after it are
  // explored with every model state, even in a sample, since keeping a name
  // under neither directory takes a state between the tail dropped and the
  // tail kept.
  std::set<unsigned> moves;
  if (only == 0) {
    for (const journal_call& c : model_.journal()) {
      if (c.kind != "rename" || c.rc != 0 || c.path.rfind("/mnt/ubi_boot/", 0) != 0) continue;
      if (parent_of(c.path) == parent_of(c.path2)) continue;
      for (unsigned n = c.number + 1; n <= c.number + 3 && n <= reference_calls_; ++n) {
        moves.insert(n);
      }
    }
    points.insert(points.end(), moves.begin(), moves.end());
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
  }
  // A stretch of calls alone ("FROM-TO"), for a closer look at a window.
  if (const char* range = std::getenv("MORVIA_CRASH_RANGE")) {
    unsigned from = 0;
    unsigned to = 0;
    if (std::sscanf(range, "%u-%u", &from, &to) == 2) {
      std::vector<unsigned> kept;
      for (unsigned n : points) {
        if (n >= from && n <= to) kept.push_back(n);
      }
      points = kept;
    }
  }
  for (size_t i = 0; i < points.size(); ++i) {
    const unsigned n = points[i];
    point_ = n;
    live_img_ = fresh_image("live");
    copy_file(start_img_, live_img_);
    mount_image(live_img_);
    if (HasFatalFailure()) return;
    sim_result r;
    {
      timed timer(&cost_.command);
      r = traced({"--kill", std::to_string(n)}, flow.command);
    }
    if (r.err.find("injected=1") == std::string::npos) {
      // This run made fewer calls than the reference: nothing to explore.
      ++not_reached;
      unmount_image();
      continue;
    }
    const bool cut = i % cut_stride == 0;
    if (cut) {
      cut_img_ = fresh_image("cut");
      copy_file(live_img_, cut_img_);
    }

    // Process crash: the files as the kill left them. At a point with a
    // power cut the recovery is journalled, linted and cut off after it.
    ++process.explored;
    crash_tree crashed = snapshot();
    std::vector<std::string> bad = check_crashed(crashed);
    bool refused = false;
    std::string why;
    const int second = i % second_stride == 0 ? static_cast<int>((reference_calls_ + 1) / 2) : 0;
    const std::string key = "p" + state_key(crashed);
    auto known = verdicts.find(key);
    journal_recovery_ = cut;
    if (!bad.empty()) {
      why = "state after the crash: " + bad[0];
    } else if (known != verdicts.end() && second == 0 && !cut && !known->second.second) {
      why = known->second.first;
      ++reused;
    } else {
      why = recover(flow, crashed, second, &refused);
      if (second == 0) verdicts[key] = {why, refused};
    }
    journal_recovery_ = false;
    if (why.empty()) {
      ++process.held;
      if (refused) ++process.refused;
    } else {
      fault(process, n, "process", why);
    }
    unmount_image();

    if (cut) {
      ++power.explored;
      std::string log;
      int fsck = 0;
      {
        timed timer(&cost_.fsck);
        fsck = host({"/sbin/e2fsck", "-f", "-y", cut_img_}, &log);
      }
      if (fsck >= 4) {
        fault(power, n, "power", "e2fsck could not repair the image: " + log);
      } else {
        mount_image(cut_img_);
        if (HasFatalFailure()) return;
        crash_tree lost = snapshot();
        bad = check_crashed(lost);
        const std::string cut_key = "c" + state_key(lost);
        auto cut_known = verdicts.find(cut_key);
        refused = false;
        if (bad.empty() && cut_known != verdicts.end() && !cut_known->second.second) {
          why = cut_known->second.first;
          ++reused;
        } else if (bad.empty()) {
          why = recover(flow, lost, 0, &refused);
          verdicts[cut_key] = {why, refused};
        } else {
          why = "state after the power cut: " + bad[0];
        }
        if (why.empty()) {
          ++power.held;
          if (refused) ++power.refused;
        } else {
          fault(power, n, "power", why);
        }
        if (mounted_) unmount_image();
      }
    }
    // The persistence model: what a cut before this call may keep when
    // unsynced directory operations are lost or kept out of order.
    if (moves.count(n) != 0) {
      explore_model(flow, n, 1000, &verdicts, &modelled);
    } else if (i % model_stride == 0) {
      explore_model(flow, n, model_variants, &verdicts, &modelled);
    }
  }

  // Errors: every sync and every rename fails once with EIO, every write
  // with ENOSPC (a stride of them with MORVIA_CRASH_ERROR_STRIDE). The
  // program must fail (a failed sync is never success), leave a state the
  // crash checks accept, and the recovery must then finish.
  std::vector<std::pair<unsigned, const char*>> candidates;
  unsigned excepted = 0;
  for (unsigned k = 0; k < reference_calls_; ++k) {
    const std::string call = call_of(reference_list_[k]);
    const std::string name = call.substr(0, call.find(' '));
    const char* err = nullptr;
    if (name == "fsync" || name == "fdatasync" || name.rfind("rename", 0) == 0) {
      err = "EIO";
    } else if (name.find("write") != std::string::npos) {
      err = "ENOSPC";
    }
    if (err == nullptr) continue;
    const crash_exception* except = nullptr;
    for (const crash_exception& e : flow.error_exceptions) {
      if (e.matches(model_, k + 1)) except = &e;
    }
    if (except != nullptr) {
      ++excepted;
      if (std::getenv("MORVIA_CRASH_VERBOSE") != nullptr) {
        std::printf("  not failed: %s (%s)\n", reference_list_[k].c_str(), except->why.c_str());
      }
      continue;
    }
    candidates.emplace_back(k + 1, err);
  }
  std::vector<std::pair<unsigned, const char*>> error_points;
  if (only != 0) {
    for (const auto& c : candidates) {
      if (c.first == only) error_points.push_back(c);
    }
  } else {
    for (unsigned k :
         crash_points(static_cast<unsigned>(candidates.size()), error_stride, 0, offset)) {
      error_points.push_back(candidates[k - 1]);
    }
  }
  for (const auto& [n, err] : error_points) {
    point_ = n;
    live_img_ = fresh_image("live");
    copy_file(start_img_, live_img_);
    mount_image(live_img_);
    if (HasFatalFailure()) return;
    sim_result r;
    {
      timed timer(&cost_.command);
      r = traced({"--fail", std::to_string(n) + ":" + err}, flow.command);
    }
    if (r.err.find("injected=1") == std::string::npos) {
      unmount_image();
      continue;
    }
    ++errors.explored;
    const std::string call = n - 1 < reference_list_.size() ? reference_list_[n - 1] : "?";
    std::string why;
    if (flow.failed) {
      why = flow.failed(r, call);
    } else {
      const std::vector<std::string> lines = program_lines(r.err);
      size_t error_lines = 0;
      for (const std::string& l : lines) {
        if (l.rfind("INSTALL_ERROR ", 0) == 0) ++error_lines;
      }
      if (r.status == 0) {
        why = std::string("succeeded although the call failed with ") + err;
      } else if (r.status != 3 || error_lines != 1) {
        std::ostringstream o;
        o << "did not fail cleanly with " << err << ": " << r;
        why = o.str();
      }
    }
    bool refused = false;
    // A failure rolled back blocks nothing: the command the README names
    // for it must go through.
    for (const crash_next& next : flow.after_failure) {
      if (!why.empty() ||
          program_lines(r.err) != std::vector<std::string>{"INSTALL_ERROR " + next.message}) {
        continue;
      }
      const std::string readme = read_file(std::string(MORVIA_SOURCE_DIR) + "/README.md");
      if (readme.find(next.readme) == std::string::npos) {
        why = "the README no longer advises \"" + next.readme + "\"";
        break;
      }
      const sim_result after = traced({}, next.step);
      bool unused = false;
      const std::string bad = judge(next.step, after, &unused);
      if (!bad.empty() || after.status != 0) {
        std::ostringstream o;
        o << "after \"" << next.message << "\" the command the README names failed: " << after;
        why = o.str();
        std::replace(why.begin(), why.end(), '\n', ' ');
      }
    }
    if (why.empty()) {
      crash_tree failed = snapshot();
      std::vector<std::string> bad = check_crashed(failed);
      why = bad.empty() ? recover(flow, failed, 0, &refused) : "state after the error: " + bad[0];
    }
    if (why.empty()) {
      ++errors.held;
      if (refused) ++errors.refused;
    } else {
      fault(errors, n, err, why);
    }
    if (mounted_) unmount_image();
  }

  cost_.total = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf(
      "CRASH flow=%s calls=%u not_reached=%u reused=%u sample=%u offset=%u "
      "errors_excepted=%u lint_and_exit_faults=%zu\n",
      flow.name.c_str(), reference_calls_, not_reached, reused, sample, offset, excepted,
      found.size());
  const struct {
    const char* model;
    const crash_counts* c;
    unsigned stride;
  } rows[] = {{"process", &process, stride},
              {"power", &power, stride * cut_stride},
              {"model", &modelled, stride * model_stride},
              {"errors", &errors, error_stride}};
  for (const auto& row : rows) {
    std::printf("CRASH flow=%s model=%s stride=%u explored=%u held=%u refused=%u\n",
                flow.name.c_str(), row.model, row.stride, row.c->explored, row.c->held,
                row.c->refused);
  }
  // Where the time went, and what one explored point cost with its share
  // of power cuts, errors and second crashes.
  const double per_point =
      process.explored == 0 ? 0 : (cost_.total - cost_.setup) / process.explored;
  std::printf(
      "CRASH flow=%s cost total=%.1fs setup=%.1fs per_point=%.2fs image=%.1fs command=%.1fs "
      "recovery=%.1fs snapshot=%.1fs checks=%.1fs fsck=%.1fs\n",
      flow.name.c_str(), cost_.total, cost_.setup, per_point, cost_.image, cost_.command,
      cost_.recovery, cost_.snapshot, cost_.checks, cost_.fsck);
  std::fflush(stdout);
  for (const auto& row : rows) {
    EXPECT_EQ(row.c->held, row.c->explored) << flow.name << " " << row.model;
  }
  std::vector<std::string> all = found;
  for (const crash_counts* c : {&process, &power, &modelled, &errors}) {
    all.insert(all.end(), c->faults.begin(), c->faults.end());
  }
  for (const std::string& f : all) ADD_FAILURE() << f;
}
