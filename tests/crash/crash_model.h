#pragma once
// What a power cut may keep of a run, built offline from the journal of its
// reference run (morvia-crashpoint --journal), in the manner of an abstract
// persistence model: a file's bytes are those of its last sync (before any,
// the bytes it had at the start, or nothing for a file the run made), a
// directory's entries those of its last sync (before any, its entries at the
// start, or none for a directory the run made). A sync of one file or
// directory says nothing about another: a rename whose directory was never
// synced may be lost although a later sync of some file was kept. What the
// run did after a directory's last sync (the unsynced tail) may be dropped,
// kept, or kept in part and out of order; the variants here are the tail
// dropped, the tail kept, and each operation of the tail kept alone. A
// directory moved between directories is never kept under both names: a
// rename is one journal transaction on the file systems the player uses.
//
// The same journal feeds a lint of the run's calls: no truncating open or
// in-place write of a final name, no written file renamed or left without a
// sync of its bytes, no name operation without a later sync of its directory.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// An inode as it lived in one stretch of the run: inode numbers are reused
// once a file is deleted, so the call that made it (0: there at the start)
// tells two lives of a number apart.
struct model_inode {
  uint64_t ino = 0;
  unsigned birth = 0;
  bool operator<(const model_inode& o) const {
    return ino != o.ino ? ino < o.ino : birth < o.birth;
  }
  bool operator==(const model_inode& o) const { return ino == o.ino && birth == o.birth; }
};

struct model_entry {
  model_inode inode;
  unsigned mode = 0;
  unsigned uid = 0;
  unsigned gid = 0;
  std::string target;  // a link's target
};
using model_listing = std::map<std::string, model_entry>;

struct journal_call {
  unsigned number = 0;
  std::string name;  // the system call
  long rc = 0;
  std::string kind;  // write, attr, syncdir, syncfile, failed, open, rename, name, other
  uint64_t ino = 0;
  long long offset = -1;
  long long length = 0;
  unsigned long flags = 0;
  bool existed = false;
  std::string path;
  std::string path2;
  unsigned mode = 0, uid = 0, gid = 0;
  std::string blob;  // host path of the bytes copied at a sync or rename, "" when none
  // Directories this call changed, with their entries right after it
  // (a name operation), or the directory a sync made durable.
  std::vector<std::pair<uint64_t, model_listing>> after;
  std::vector<std::string> after_paths;
};

// One entry of a state the model builds: a path of the boot partition.
struct model_file {
  unsigned mode = 0, uid = 0, gid = 0;
  std::string source;    // host file holding the bytes; "" for empty
  std::string target;    // a link's target
  model_inode inode;     // for hard links
  bool foreign = false;  // bytes no traced call wrote and the start did not hold
};
using model_tree = std::map<std::string, model_file>;  // "" is the root

class crash_model {
 public:
  // The start: every directory's entries and every file's host copy, from
  // the boot partition as mounted (root) and a copy of it (copy).
  void load_start(const std::string& root, const std::string& copy);
  // The reference run's journal (written inside the player at the host path
  // journal; blobs in journal + ".d").
  bool load_journal(const std::string& journal, const std::string& boot_prefix);

  unsigned calls() const { return calls_; }
  const std::vector<journal_call>& journal() const { return journal_; }

  // The states a power cut before call n may leave (n = calls() + 1: after
  // the run), each with a label naming its variant; at most limit of them
  // (the tail dropped first, then the tail kept, then single operations).
  std::vector<std::pair<std::string, model_tree>> states(unsigned n, unsigned limit) const;

  // Writes a state as a directory tree at host path dir (made anew).
  bool materialize(const model_tree& t, const std::string& dir, std::string* why) const;

  // Every content (as a host file) some path held at any time of the run,
  // by path relative to the boot partition.
  std::map<std::string, std::vector<std::string>> contents_held() const;

 private:
  model_inode at(uint64_t ino, unsigned when) const;
  const model_listing* persisted(const model_inode& dir, unsigned n,
                                 const std::map<model_inode, model_listing>* override) const;
  model_tree build(unsigned n, const std::map<model_inode, model_listing>& dirs) const;
  std::set<std::string> moved_away(unsigned n,
                                   const std::map<model_inode, model_listing>& dirs) const;

  std::string boot_;  // the boot partition's path inside the player
  std::map<uint64_t, std::vector<unsigned>> births_;
  std::map<model_inode, model_listing> start_dirs_;
  std::map<uint64_t, std::string> start_files_;  // inode at the start -> host copy
  model_inode root_{};
  unsigned root_mode_ = 040755;
  std::vector<journal_call> journal_;
  unsigned calls_ = 0;
};

// Findings of the lint over a run's journal: each a line naming the call.
// succeeded: the run reported success (the directory syncs are owed only
// then). boot: the boot partition's path prefix inside the player.
std::vector<std::string> crash_lint(const std::vector<journal_call>& journal, bool succeeded,
                                    const std::string& boot);

// A temporary name of the program (an atomic replacement's temporary, a
// stage or collection directory, or anything in one).
bool crash_temporary(const std::string& path);
