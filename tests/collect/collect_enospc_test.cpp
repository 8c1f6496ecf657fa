// The rename of a release to its collection name can fail with ENOSPC on a
// full file system. This program replaces renameat() so that chosen calls
// fail that way, and checks the make-room path: the largest file goes, the
// rename is tried once more, and nothing else is touched.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "collect/store_fixture.h"
#include "package/collect.h"
#include "support/tmpdir.h"
#include "tree/private_ns.h"

namespace {
int enospc_left = 0;  // renameat calls still to fail
int renames = 0;      // renameat calls made
}  // namespace

extern "C" int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  ++renames;
  if (enospc_left > 0) {
    --enospc_left;
    errno = ENOSPC;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, 0));
}

namespace {

struct enospc_case {
  temp_dir root;
  std::string store = root / "releases";
  std::string id = random_release_id();
  uint64_t total = 0;
  // Components 2 and 7 share the largest size: the first of them goes.
  std::vector<uint32_t> sizes{10, 20, 900, 30, 40, 50, 60, 900, 70, 80, 90};

  enospc_case() {
    EXPECT_EQ(::mkdir(store.c_str(), 0700), 0);
    total = make_release(store, id, id, sizes);
  }
  // The walk runs in a world of its own (see collect_isolated); the
  // replacement counts there, and the count comes back with the counters.
  collect_counters run(int failures) {
    auto out = run_isolated(root.path(), [&] {
      unique_fd dir(::open(kIsolatedStore, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      collect_counters c;
      enospc_left = failures;
      renames = 0;
      inst_collect(dir.get(), nullptr, nullptr, true, &c);
      std::string result(reinterpret_cast<const char*>(&c), sizeof c);
      return result.append(reinterpret_cast<const char*>(&renames), sizeof renames);
    });
    EXPECT_TRUE(out && out->size() == sizeof(collect_counters) + sizeof(int));
    collect_counters c{99, 99, 99};
    if (out && out->size() == sizeof(collect_counters) + sizeof(int)) {
      memcpy(&c, out->data(), sizeof c);
      memcpy(&renames, out->data() + sizeof c, sizeof renames);
    }
    return c;
  }
};

}  // namespace

TEST(CollectEnospc, MakesRoomOnceAndFinishesTheRemoval) {
  enospc_case t;
  collect_counters c = t.run(1);
  EXPECT_EQ(renames, 2);
  EXPECT_EQ(c.removed, 1u);
  EXPECT_EQ(c.preserved, 0u);
  EXPECT_EQ(c.verified_bytes, t.total);
  EXPECT_TRUE(snapshot(t.store).empty());
}

TEST(CollectEnospc, ASecondFailurePreservesTheReleaseWithoutItsLargestFile) {
  enospc_case t;
  collect_counters c = t.run(2);
  EXPECT_EQ(renames, 2);
  EXPECT_EQ(c.removed, 0u);
  EXPECT_EQ(c.preserved, 1u);
  const std::string release = t.store + "/" + t.id;
  EXPECT_FALSE(exists(release + "/" + component(2)));
  for (uint32_t i = 0; i < 11; ++i) {
    if (i != 2) {
      EXPECT_EQ(size_of(release + "/" + component(i)), t.sizes[i]) << i;
    }
  }
  EXPECT_TRUE(exists(release + "/manifest.json"));
  EXPECT_FALSE(exists(t.store + "/.gc-" + t.id));

  // The next walk, with space again, removes what is left of it.
  collect_counters next = t.run(0);
  EXPECT_EQ(next.removed, 1u);
  EXPECT_EQ(next.verified_bytes, t.total - t.sizes[2]);
  EXPECT_TRUE(snapshot(t.store).empty());
}
