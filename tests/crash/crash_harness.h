#pragma once
// Crash points of the install family and of the update, explored in simulated
// players.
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
// Recovery is what the system documents for the flow: for the install
// family the same command again, for updates --ota-recover and then the same
// update again. Afterwards the boot partition must be exactly what an
// uninterrupted run leaves (temporaries left beside a target aside), or the
// program refused with its message and changed nothing.
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "crash/crash_model.h"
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
  uint64_t ino = 0;
};
using crash_tree = std::map<std::string, crash_entry>;

struct crash_counts {
  unsigned explored = 0;
  unsigned held = 0;
  unsigned refused = 0;  // held by a refusal that changed nothing
  std::vector<std::string> faults;
};

class crash_player;

// One command of a flow or of its recovery, in a player of its own.
struct crash_step {
  std::vector<std::string> args;  // morvia-install arguments
  // Shell lines run before it in the same player (placing an update file,
  // the application's behaviour), and after it (showing status.json).
  std::string before;
  std::string after;
  // Judges a finished run: "" when accepted, else the reason. *refused is
  // set for a refusal, which must have changed nothing. Null: status 0, or
  // status 3 with one INSTALL_ERROR line as a refusal.
  std::function<std::string(const sim_result&, bool* refused)> judge;
};

// A refusal a flow expects after a crash or a failure in a window of its
// calls: the point is held only if the README documents the way out and
// that way out, run then, finishes.
struct crash_refusal {
  std::string message;  // the text after "INSTALL_ERROR "
  // The window: whether a crash before this call of the reference run (or
  // a failure of it) may be refused.
  std::function<bool(const crash_model& reference, unsigned point)> window;
  std::vector<crash_step> way_out;  // each must end with status 0
  // Texts the README must hold for this way out (the message, the command).
  std::vector<std::string> readme;
};

// A call of the reference run excepted from a check, and why.
struct crash_exception {
  std::function<bool(const crash_model& reference, unsigned call)> matches;
  std::string why;
};

// What the README says to do after a failure that was rolled back: a run
// that ends with this message must leave nothing that blocks that command.
struct crash_next {
  std::string message;  // the text after "INSTALL_ERROR "
  crash_step step;      // must end with status 0
  std::string readme;   // the README's advice, as it stands there
};

struct crash_flow {
  std::string name;
  // Builds the starting state on the mounted image.
  std::function<void(crash_player&)> prepare;
  crash_step command;  // the command whose points are explored
  int status = 0;      // its exit status when nothing interrupts it
  // What recovers it, in order; empty: the command again.
  std::vector<crash_step> recovery;
  // Judges the command's run after an injected error (null: status 3 with
  // one INSTALL_ERROR line); call is the failed call as the list names it.
  std::function<std::string(const sim_result&, const std::string& call)> failed;
  // The user's settings tree (under oppo-morvia/config) must survive.
  bool settings = false;
  // For a flow whose recovery ends without a successful command (nothing
  // collects the store): a stage that a crash left in the store may stay
  // after the recovery; this command must then succeed and leave no stage
  // or collection in the store. Null: the recovery itself must leave none.
  std::shared_ptr<crash_step> settle;
  // Refusals the flow expects; any other refusal after a crash or a failure
  // is a fault.
  std::vector<crash_refusal> refusals;
  // Calls that are not failed on purpose in the run of every sync, rename
  // and write (retried lock probes, failures the design ignores), each
  // with its reason.
  std::vector<crash_exception> error_exceptions;
  // The commands the README names after a failure rolled back.
  std::vector<crash_next> after_failure;
  // The flow installs through the Extras registration: no hook in the
  // overlay.
  bool extras = false;
};

// Time spent per kind of work while exploring, in seconds.
struct crash_cost {
  double image = 0;     // copying, mounting and unmounting images
  double command = 0;   // the command's runs under a kill or an error
  double recovery = 0;  // recovery runs, second crashes included
  double snapshot = 0;  // reading the boot partition
  double checks = 0;    // the checks of a crashed state
  double fsck = 0;
  double setup = 0;  // the starting state and the two uninterrupted runs
  double total = 0;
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

  // Runs a step, its command under morvia-crashpoint with the given
  // options (none: not traced).
  sim_result traced(const std::vector<std::string>& crash_args, const crash_step& step) const;
  sim_result traced(const std::vector<std::string>& crash_args,
                    const std::vector<std::string>& args) const {
    crash_step step;
    step.args = args;
    return traced(crash_args, step);
  }

  // The numbered calls ("N PID NAME PATH") the command makes from the state
  // on the image now, found on a copy of it: the state is left as it is.
  std::vector<std::string> list_calls(const std::vector<std::string>& args);

  crash_tree snapshot() const;

  // A player of its own whose boot partition the model or a cut made: the
  // image is built from a directory tree (model) or copied from the live
  // image without a sync and repaired (cut), then mounted.
  std::string mount_model_state(const model_tree& t);
  std::string mount_cut_of_live();

  const crash_model& model() const { return model_; }

 private:
  void mount_image(const std::string& image);
  void unmount_image();
  void copy_file(const std::string& from, const std::string& to);
  // A new name for an image of this kind ("live", "cut"), the last one of
  // the kind removed: a name is never mounted twice, so a loop device the
  // kernel has not yet let go of is never taken up again, nor can it write
  // into a later copy.
  std::string fresh_image(const std::string& kind);

  // Checks of a state left by a crash or an injected error. Returns the
  // reasons it is not acceptable.
  // recovered: the state after a successful recovery, whose contents a new
  // run may have made anew.
  std::vector<std::string> check_crashed(const crash_tree& t, bool recovered = false) const;
  // Recovery on the mounted image: the command again; returns "" when the
  // point held, else the reason. refused is set when it held by a refusal.
  // second_crash: the recovery is first killed at its nth changing call
  // (counted over its steps) and then run again whole.
  std::string recover(const crash_flow& flow, const crash_tree& crashed, int second_crash,
                      bool* refused);
  // The recovery's steps once: "" when every step was accepted; on a
  // refusal *refused is set and the state before that step is in *before.
  std::string run_recovery(const crash_flow& flow, bool* refused, crash_tree* before);
  // Calls of the recovery up to a kill at the nth; *hit when it happened.
  std::string killed_recovery(const crash_flow& flow, int nth, bool* hit);
  // stages: stage and collection directories in the store are left out.
  // locks: lock files may be missing or left (after a power cut).
  std::string compare_end(const crash_tree& t, bool stages = false, bool locks = false) const;
  std::string check_decoys(const crash_tree& t) const;
  // Whether a refusal at the point being explored is one the flow declares,
  // and its way out then finishes: "" when it does, else the reason.
  std::string declared_refusal(const crash_flow& flow, const std::string& line);
  // A power cut right after the recovery exited: the state it reported must
  // still be there; its journal passes the lint.
  std::string cut_after_recovery(const crash_flow& flow);
  // The points of the model at point n: "" when every state held.
  std::string explore_model(const crash_flow& flow, unsigned n, unsigned limit,
                            std::map<std::string, std::pair<std::string, bool>>* verdicts,
                            crash_counts* counts);

  std::string image_dir_;
  std::string start_img_;
  std::string live_img_;
  std::string cut_img_;
  bool mounted_ = false;
  std::string mounted_image_;
  dev_t mounted_dev_ = 0;  // the device of the image mounted now
  unsigned images_ = 0;
  std::map<std::string, std::string> last_image_;

  crash_tree start_;
  std::string user_text_;  // the user's own startup text
  crash_tree end_;
  std::set<std::string> starters_;  // start.sh contents of every package, as digests
  // Contents each path had in the start, the end and every process-crash
  // state: a file after a power cut must hold one of them.
  std::map<std::string, std::set<std::string>> seen_;
  unsigned reference_calls_ = 0;
  std::vector<std::string> reference_list_;
  std::string recovery_out_;  // standard output of the last recovery's steps
  mutable crash_cost cost_;
  crash_model model_;
  std::vector<journal_call> recovery_journal_;  // of the last journalled recovery
  bool journal_recovery_ = false;
  unsigned point_ = 0;                // the point being explored
  std::set<std::string> foreign_;     // paths of a model state no traced call wrote
  std::set<std::string> model_seen_;  // model states already explored
};

// The points to explore among calls 1..calls: every stride-th from offset
// (1-based), or, with sample > 0, that many spread evenly over the whole run
// (the first and the last call among them), shifted by offset - 1.
std::vector<unsigned> crash_points(unsigned calls, unsigned stride, unsigned sample,
                                   unsigned offset);

// The offset of the CI sample when none is given: derived from the product's
// sources under test (the same verdict for the same commit, other calls for
// the next).
unsigned crash_default_offset();

// The stride at which a model runs, from the environment (variable name), or
// the default.
unsigned crash_stride(const char* variable, unsigned fallback);
