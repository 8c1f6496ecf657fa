#pragma once
// Crash points of the install family, explored in simulated players.
//
// The boot partition lives on a small ext4 image, loop-mounted (in a private
// mount namespace of the test) over the test's state directory. A reference
// run of the flow under morvia-crashpoint lists every call by which the
// program changes a file; then, from the same starting image, the flow is
// run once per point and killed just before that call. Two crash models are
// checked at each point:
//   process: recovery runs on the files exactly as the kill left them;
//   power:   the image's backing file is copied at once, without a sync (what
//            the file system had not written back is lost, as on a device),
//            checked with e2fsck, mounted, and recovery runs there.
// Recovery is the same command again. Afterwards the boot partition must be
// exactly what an uninterrupted run leaves (temporaries left beside a target
// aside), or the program refused with its message and changed nothing.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "install/install_fixture.h"

// One entry of a boot partition: type and permission bits, owner, link count
// and, for files, the digest of the contents (links: the target).
struct crash_entry {
  unsigned mode = 0;
  unsigned uid = 0;
  unsigned gid = 0;
  unsigned nlink = 0;
  std::string data;  // digest of a file's bytes, a link's target, "" for a directory
  size_t size = 0;
};
using crash_tree = std::map<std::string, crash_entry>;

struct crash_counts {
  unsigned explored = 0;
  unsigned held = 0;
  unsigned refused = 0;  // held by a refusal that changed nothing
  std::vector<std::string> faults;
};

class crash_player;

struct crash_flow {
  std::string name;
  // Builds the starting state on the mounted image.
  std::function<void(crash_player&)> prepare;
  std::vector<std::string> args;  // morvia-install arguments
  // The user's settings tree (under oppo-morvia/config) must survive.
  bool settings = false;
};

class crash_player : public install_player {
 public:
  using install_player::installed;
  using install_player::installer;
  using install_player::package;

  void SetUp() override;
  void TearDown() override;

  // Runs every point of the flow (process model at each, power model at
  // every cut_stride-th point, errors at every error_stride-th point) and
  // reports the figures on standard output and as test failures.
  void explore(const crash_flow& flow);

  // Decoys the program must never touch, and a user settings tree.
  void place_decoys() const;
  void place_settings() const;

  // Runs morvia-install under morvia-crashpoint with the given options.
  sim_result traced(const std::vector<std::string>& crash_args,
                    const std::vector<std::string>& args) const;

  crash_tree snapshot() const;

 private:
  void mount_image(const std::string& image) const;
  void unmount_image() const;
  void copy_file(const std::string& from, const std::string& to) const;

  // Checks of a state left by a crash or an injected error. Returns the
  // reasons it is not acceptable.
  // recovered: the state after a successful recovery, whose contents a new
  // run may have made anew.
  std::vector<std::string> check_crashed(const crash_tree& t, bool recovered = false) const;
  // Recovery on the mounted image: the command again; returns "" when the
  // point held, else the reason. refused is set when it held by a refusal.
  std::string recover(const crash_flow& flow, const crash_tree& crashed, int second_crash,
                      bool* refused);
  std::string compare_end(const crash_tree& t) const;
  std::string check_decoys(const crash_tree& t) const;

  std::string image_dir_;
  std::string start_img_;
  std::string live_img_;
  std::string cut_img_;
  bool mounted_ = false;

  crash_tree start_;
  std::string user_text_;  // the user's own startup text
  crash_tree end_;
  std::set<std::string> starters_;  // start.sh contents of every package, as digests
  // Contents each path had in the start, the end and every process-crash
  // state: a file after a power cut must hold one of them.
  std::map<std::string, std::set<std::string>> seen_;
  unsigned reference_calls_ = 0;
  std::vector<std::string> reference_list_;
};

// The stride at which a model runs, from the environment (variable name), or
// the default.
unsigned crash_stride(const char* variable, unsigned fallback);
