#include "package/collect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "collect/store_fixture.h"
#include "support/tmpdir.h"

namespace {

// A store: <temp>/releases, private.
struct store {
  temp_dir root;
  std::string path = root / "releases";
  store() { EXPECT_EQ(::mkdir(path.c_str(), 0700), 0); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

collect_counters collect(const store& s, const char* keep, const char* keep2, bool apply,
                         const std::function<bool()>& hold = {}) {
  std::optional<collect_counters> c = collect_isolated(s.root.path(), keep, keep2, apply, hold);
  EXPECT_TRUE(c.has_value());
  return c.value_or(collect_counters{99, 99, 99});
}

void make_dir(const std::string& path) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
}

}  // namespace

TEST(Collect, OnlyTheKeptReleasesGivesNothingToDo) {
  store s;
  const std::string a = random_release_id(), b = random_release_id();
  make_release(s.path, a, a);
  make_release(s.path, b, b);
  auto before = snapshot(s.path);
  for (bool apply : {false, true}) {
    collect_counters c = collect(s, a.c_str(), b.c_str(), apply);
    EXPECT_EQ(c.removed, 0u);
    EXPECT_EQ(c.preserved, 0u);
    EXPECT_EQ(c.verified_bytes, 0u);
  }
  EXPECT_EQ(snapshot(s.path), before);
}

// One store with every class of entry. The dry run predicts exactly what the
// removal then does, and changes nothing itself.
TEST(Collect, DryRunPredictsTheRemovalAndChangesNothing) {
  store s;
  const std::string current = random_release_id();
  const std::string old = random_release_id();
  const std::string extra = random_release_id();
  const std::string staged = random_release_id();
  const std::string empty_stage = ".stage-" + random_nonce();
  const std::string full_stage = ".stage-" + random_nonce();
  make_release(s.path, current, current);
  uint64_t old_total = make_release(s.path, old, old);
  make_release(s.path, extra, extra);
  write_file(s / extra + "/.save-0123456789abcdef", "left over", 0600);
  uint64_t stage_total = make_release(s.path, full_stage, staged);
  make_dir(s / empty_stage);
  make_dir(s / "tmp");
  write_file(s / "tmp/keep", "x", 0600);
  write_file(s / "notes", "x", 0600);
  make_dir(s / ".stage-short");
  // Only the collection names are cleared away when empty; an empty directory
  // under a release's name is not a release.
  const std::string hollow = random_release_id();
  make_dir(s / hollow);

  auto before = snapshot(s.path);
  collect_counters dry = collect(s, current.c_str(), nullptr, false);
  EXPECT_EQ(dry.removed, 3u);    // old, empty stage, full stage
  EXPECT_EQ(dry.preserved, 5u);  // release with an extra file, tmp, notes, .stage-short, hollow
  EXPECT_EQ(dry.verified_bytes, old_total + stage_total);
  EXPECT_EQ(snapshot(s.path), before);

  collect_counters done = collect(s, current.c_str(), nullptr, true);
  EXPECT_EQ(done.removed, dry.removed);
  EXPECT_EQ(done.preserved, dry.preserved);
  EXPECT_EQ(done.verified_bytes, dry.verified_bytes);
  EXPECT_FALSE(exists(s / old));
  EXPECT_FALSE(exists(s / empty_stage));
  EXPECT_FALSE(exists(s / full_stage));
  EXPECT_FALSE(exists(s / (".gc-" + old)));
  EXPECT_FALSE(exists(s / (".gc-" + staged)));
  EXPECT_TRUE(exists(s / extra + "/.save-0123456789abcdef"));
  EXPECT_TRUE(exists(s / current + "/manifest.json"));
  EXPECT_TRUE(exists(s / "tmp/keep"));
  EXPECT_TRUE(exists(s / "notes"));
  EXPECT_TRUE(exists(s / ".stage-short"));
  EXPECT_TRUE(exists(s / hollow));
}

// A removal interrupted after the rename, with some files already unlinked, is
// finished by the next walk; so is one interrupted after the last unlink.
TEST(Collect, InterruptedRemovalIsFinishedByTheNextWalk) {
  store s;
  const std::string partly = random_release_id();
  const std::string emptied = random_release_id();
  uint64_t total = make_release(s.path, ".gc-" + partly, partly);
  for (uint32_t i : {0u, 4u, 10u}) {
    total -= static_cast<uint64_t>(size_of(s / (".gc-" + partly) + "/" + component(i)));
    ASSERT_EQ(::unlink((s / (".gc-" + partly) + "/" + component(i)).c_str()), 0);
  }
  make_dir(s / (".gc-" + emptied));

  collect_counters c = collect(s, nullptr, nullptr, true);
  EXPECT_EQ(c.removed, 2u);
  EXPECT_EQ(c.preserved, 0u);
  EXPECT_EQ(c.verified_bytes, total);
  EXPECT_TRUE(snapshot(s.path).empty());
}

// What the inventory does not prove to be a release is never emptied: a
// .gc- directory holding a file that is not its own, or a changed file.
TEST(Collect, UnprovenCollectionLeftoversArePreserved) {
  store s;
  const std::string foreign = random_release_id();
  const std::string changed = random_release_id();
  make_release(s.path, ".gc-" + foreign, foreign);
  write_file(s / (".gc-" + foreign) + "/photo.jpg", "mine", 0600);
  make_release(s.path, ".gc-" + changed, changed);
  ASSERT_EQ(::chmod((s / (".gc-" + changed) + "/" + component(3)).c_str(), 0755), 0);
  auto before = snapshot(s.path);
  collect_counters c = collect(s, nullptr, nullptr, true);
  EXPECT_EQ(c.removed, 0u);
  EXPECT_EQ(c.preserved, 2u);
  EXPECT_EQ(snapshot(s.path), before);
}

// At most 256 entries are examined per walk; the rest wait for the next one.
TEST(Collect, WalkStopsAfter256Entries) {
  store s;
  for (int i = 0; i < 300; ++i) make_dir(s / (".stage-" + random_nonce()));
  collect_counters first = collect(s, nullptr, nullptr, true);
  EXPECT_EQ(first.removed, 256u);
  EXPECT_EQ(first.preserved, 1u);
  EXPECT_EQ(snapshot(s.path).size(), 44u);
  collect_counters second = collect(s, nullptr, nullptr, true);
  EXPECT_EQ(second.removed, 44u);
  EXPECT_EQ(second.preserved, 0u);
  EXPECT_TRUE(snapshot(s.path).empty());
}

// A kept entry is skipped but still counts as examined: with 256 other
// entries beside it, one of them waits for the next walk.
TEST(Collect, KeptEntriesCountTowardTheLimit) {
  store s;
  const std::string kept = random_release_id();
  make_release(s.path, kept, kept);
  for (int i = 0; i < 256; ++i) make_dir(s / (".stage-" + random_nonce()));
  collect_counters c = collect(s, kept.c_str(), nullptr, true);
  EXPECT_EQ(c.preserved, 1u);
  EXPECT_GE(c.removed, 255u);
  uint32_t stages_left = 0;
  for (const std::string& e : snapshot(s.path)) stages_left += e.rfind("/.stage-", 0) == 0 ? 1 : 0;
  EXPECT_EQ(c.removed + stages_left, 256u);
  EXPECT_TRUE(exists(s / kept + "/manifest.json"));
}

TEST(Collect, AStoreThatCannotBeListedIsOnePreserved) {
  collect_counters c{5, 5, 5};
  inst_collect(-1, nullptr, nullptr, true, &c);
  EXPECT_EQ(c.removed, 0u);
  EXPECT_EQ(c.preserved, 1u);
}

// A process holding a descriptor or a mapping under one release keeps it;
// the other release is removed in the same walk.
TEST(Collect, AReleaseInUseByAProcessIsPreserved) {
  struct row {
    const char* what;
    std::function<bool(const std::string& file)> hold;
  };
  const row rows[] = {
      {"descriptor", [](const std::string& file) { return ::open(file.c_str(), O_RDONLY) >= 0; }},
      {"mapping",
       [](const std::string& file) {
         int fd = ::open(file.c_str(), O_RDONLY);
         if (fd < 0) return false;
         void* m = ::mmap(nullptr, 64, PROT_READ, MAP_PRIVATE, fd, 0);
         ::close(fd);
         return m != MAP_FAILED;
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    store s;
    const std::string busy = random_release_id();
    const std::string idle = random_release_id();
    make_release(s.path, busy, busy);
    uint64_t idle_total = make_release(s.path, idle, idle);
    auto busy_before = snapshot(s / busy);
    const std::string held = std::string(kIsolatedStore) + "/" + busy + "/" + component(1);
    collect_counters c = collect(s, nullptr, nullptr, true, [&] { return r.hold(held); });
    EXPECT_EQ(c.removed, 1u);
    EXPECT_EQ(c.preserved, 1u);
    EXPECT_EQ(c.verified_bytes, idle_total);
    EXPECT_FALSE(exists(s / idle));
    EXPECT_EQ(snapshot(s / busy), busy_before);
  }
}

// An empty leftover is cleared away only when nothing uses it: a process
// holding the directory open keeps it.
TEST(Collect, AnEmptyLeftoverInUseIsPreserved) {
  store s;
  const std::string held = ".stage-" + random_nonce();
  const std::string free = ".gc-" + random_release_id();
  make_dir(s / held);
  make_dir(s / free);
  const std::string path = std::string(kIsolatedStore) + "/" + held;
  for (bool apply : {false, true}) {
    SCOPED_TRACE(apply ? "removal" : "dry run");
    collect_counters c = collect(s, nullptr, nullptr, apply, [&] {
      return ::open(path.c_str(), O_RDONLY | O_DIRECTORY) >= 0;  // kept open on purpose
    });
    EXPECT_EQ(c.removed, 1u);
    EXPECT_EQ(c.preserved, 1u);
    EXPECT_EQ(c.verified_bytes, 0u);
    EXPECT_TRUE(exists(s / held));
    EXPECT_EQ(exists(s / free), !apply);
  }
}

namespace {

// Sum of the sizes of the files directly in a directory.
uint64_t bytes_in(const std::string& dir) {
  uint64_t total = 0;
  for (const std::string& e : snapshot(dir)) {
    // "/name mode size inode mtime"
    size_t mode_end = e.find(' ', e.find(' ') + 1);
    total += std::stoull(e.substr(mode_end + 1, e.find(' ', mode_end + 1) - mode_end - 1));
  }
  return total;
}

const std::string kTemp = ".save-0123456789abcdef";

}  // namespace

// What a crash while staging leaves: the stage can never become a release, so
// it is removed whatever its inner state, its bytes counted, and the dry run
// predicts exactly that.
TEST(Collect, CrashResidueOfAStageIsRemoved) {
  struct residue_case {
    const char* what;
    std::function<void(const std::string& stage)> crash;
  };
  const residue_case cases[] = {
      {"inside the atomic write of a component",
       [](const std::string& st) {
         for (uint32_t i = 4; i < 11; ++i)
           ASSERT_EQ(::unlink((st + "/" + component(i)).c_str()), 0);
         write_file(st + "/" + kTemp, "half of morvia-config", 0600);
       }},
      {"before the chmod of a component",
       [](const std::string& st) {
         for (uint32_t i = 6; i < 11; ++i)
           ASSERT_EQ(::unlink((st + "/" + component(i)).c_str()), 0);
         ASSERT_EQ(::chmod((st + "/" + component(5)).c_str(), 0600), 0);
       }},
      {"with every file written and the last still 0600",
       [](const std::string& st) {
         ASSERT_EQ(::chmod((st + "/" + component(10)).c_str(), 0600), 0);
       }},
      {"inside the atomic write of the manifest",
       [](const std::string& st) {
         for (uint32_t i = 0; i < 11; ++i)
           ASSERT_EQ(::unlink((st + "/" + component(i)).c_str()), 0);
         ASSERT_EQ(::rename((st + "/manifest.json").c_str(), (st + "/" + kTemp).c_str()), 0);
       }},
      {"after the manifest, inside the first component",
       [](const std::string& st) {
         for (uint32_t i = 0; i < 11; ++i)
           ASSERT_EQ(::unlink((st + "/" + component(i)).c_str()), 0);
         write_file(st + "/.save-fedcba9876543210", "", 0600);
       }},
  };
  for (const residue_case& c : cases) {
    SCOPED_TRACE(c.what);
    store s;
    const std::string stage = ".stage-" + random_nonce();
    make_release(s.path, stage, random_release_id());
    c.crash(s / stage);
    const uint64_t bytes = bytes_in(s / stage);
    auto before = snapshot(s.path);
    collect_counters dry = collect(s, nullptr, nullptr, false);
    EXPECT_EQ(dry.removed, 1u);
    EXPECT_EQ(dry.preserved, 0u);
    EXPECT_EQ(dry.verified_bytes, bytes);
    EXPECT_EQ(snapshot(s.path), before);
    collect_counters done = collect(s, nullptr, nullptr, true);
    EXPECT_EQ(done.removed, 1u);
    EXPECT_EQ(done.preserved, 0u);
    EXPECT_EQ(done.verified_bytes, bytes);
    EXPECT_TRUE(snapshot(s.path).empty());
  }
}

// A stage is only ever filled by staging: anything staging does not write
// there, or a file in a state it never leaves one in, keeps the whole stage.
TEST(Collect, StageHoldingAnythingElseIsPreserved) {
  struct foreign_case {
    const char* what;
    std::function<void(const std::string& stage)> add;
  };
  const foreign_case cases[] = {
      {"a file of another name", [](const std::string& st) { write_file(st + "/photo.jpg", "x"); }},
      {"a temporary of another writer",
       [](const std::string& st) { write_file(st + "/.morvia-0123456789abcdef", "x"); }},
      {"a temporary without its nonce",
       [](const std::string& st) { write_file(st + "/.save-", "x"); }},
      {"a directory",
       [](const std::string& st) { ASSERT_EQ(::mkdir((st + "/cache").c_str(), 0700), 0); }},
      {"a directory under a component name",
       [](const std::string& st) {
         ASSERT_EQ(::unlink((st + "/" + component(2)).c_str()), 0);
         ASSERT_EQ(::mkdir((st + "/" + component(2)).c_str(), 0700), 0);
       }},
      {"a link under a component name",
       [](const std::string& st) {
         ASSERT_EQ(::unlink((st + "/" + component(2)).c_str()), 0);
         ASSERT_EQ(::symlink("/etc/passwd", (st + "/" + component(2)).c_str()), 0);
       }},
      {"a component with a second link outside the stage",
       [](const std::string& st) {
         ASSERT_EQ(
             ::link((st + "/" + component(2)).c_str(), (st + "/../../kept-elsewhere").c_str()), 0);
       }},
      {"a component readable by others",
       [](const std::string& st) {
         ASSERT_EQ(::chmod((st + "/" + component(2)).c_str(), 0744), 0);
       }},
      {"a temporary owned by another user",
       [](const std::string& st) {
         write_file(st + "/" + kTemp, "x", 0600);
         ASSERT_EQ(::chown((st + "/" + kTemp).c_str(), 1234, 1234), 0);
       }},
      {"a FIFO under a temporary's name",
       [](const std::string& st) { ASSERT_EQ(::mkfifo((st + "/" + kTemp).c_str(), 0600), 0); }},
  };
  for (const foreign_case& c : cases) {
    SCOPED_TRACE(c.what);
    store s;
    const std::string stage = ".stage-" + random_nonce();
    make_release(s.path, stage, random_release_id());
    ASSERT_EQ(::chmod((s / stage + "/" + component(0)).c_str(), 0600), 0);  // a crash's residue
    c.add(s / stage);
    auto before = snapshot(s.path);
    for (bool apply : {false, true}) {
      SCOPED_TRACE(apply ? "removal" : "dry run");
      collect_counters r = collect(s, nullptr, nullptr, apply);
      EXPECT_EQ(r.removed, 0u);
      EXPECT_EQ(r.preserved, 1u);
      EXPECT_EQ(r.verified_bytes, 0u);
    }
    EXPECT_EQ(snapshot(s.path), before);
  }
}

// Residue that a process still uses is not abandoned.
TEST(Collect, StageResidueInUseIsPreserved) {
  store s;
  const std::string stage = ".stage-" + random_nonce();
  make_release(s.path, stage, random_release_id());
  write_file(s / stage + "/" + kTemp, "half a file", 0600);
  auto before = snapshot(s.path);
  const std::string held = std::string(kIsolatedStore) + "/" + stage + "/" + kTemp;
  for (bool apply : {false, true}) {
    collect_counters c =
        collect(s, nullptr, nullptr, apply, [&] { return ::open(held.c_str(), O_RDONLY) >= 0; });
    EXPECT_EQ(c.removed, 0u);
    EXPECT_EQ(c.preserved, 1u);
  }
  EXPECT_EQ(snapshot(s.path), before);
}
