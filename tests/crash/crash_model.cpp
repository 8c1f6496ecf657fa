/*
 * Builds the states a power cut could leave on the boot partition, and checks a run's journal for
 * unsafe write patterns. load_start records the start image's directory listings and file copies
 * by inode. load_journal reads each call, the directory listings it left and the synced bytes kept
 * beside the journal, and tags every inode with the call that created it, so a reused inode number
 * counts as a new file. persisted, moved_away and build assemble the tree at a cut before call n
 * from each directory's last synced listing and each file's last synced bytes; states varies which
 * unsynced name operations survive. materialize writes such a tree out as real files, and the
 * queries read only what the two loads filled.
 */
#include "crash/crash_model.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// True only for exactly 16 characters of 0-9 and lowercase a-f, so ".save-0123456789ABCDEF" is not
// temporary.
bool is_hex16(const std::string& s) {
  if (s.size() != 16) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Undoes the journal's quoting: "-" is an empty field and each %XX becomes the byte of those two
// hex digits, so "a%20b" gives "a b"; a % with fewer than two characters after it stays as it is.
std::string unquote(const std::string& s) {
  if (s == "-") return "";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Calls that change a directory's entries: renames, the name-kind calls, and opens that created
// their file; an open of an existing file changes no listing.
bool is_name_call(const journal_call& c) {
  return c.kind == "rename" || c.kind == "name" || (c.kind == "open" && !c.existed);
}

// Walks a directory of the start, recording its entries by inode.
void walk_start(const std::string& dir, const std::string& rel, const std::string& copy,
                std::map<model_inode, model_listing>* dirs, std::map<uint64_t, std::string>* files,
                int depth) {
  struct stat ds {};
  if (depth > 64 || lstat(dir.c_str(), &ds) != 0) return;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  // Listings are keyed by inode with birth 0, the tag at() gives any inode that existed before the
  // run; deeper than 64 levels or an unreadable directory simply ends the walk there.
  model_listing& listing = (*dirs)[model_inode{ds.st_ino, 0}];
  std::vector<std::string> subdirs;
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // lost+found at the image root belongs to the file system, not the partition's contents; build
    // skips it as well.
    if (rel.empty() && n == "lost+found") continue;
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    model_entry entry;
    entry.inode = {st.st_ino, 0};
    entry.mode = st.st_mode;
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    // Symlinks keep their target (cut at 4095 bytes, empty if unreadable), a regular file's inode
    // points at the same relative path under copy rather than under dir, and only directories are
    // walked further; of several names for one inode, the last walked wins.
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      const ssize_t k = readlinkat(dirfd(d), e->d_name, buf, sizeof buf - 1);
      if (k > 0) entry.target.assign(buf, static_cast<size_t>(k));
    } else if (S_ISREG(st.st_mode)) {
      (*files)[st.st_ino] = copy + rel + "/" + n;
    } else if (S_ISDIR(st.st_mode)) {
      subdirs.push_back(n);
    }
    listing[n] = entry;
  }
  closedir(d);
  // Subdirectories are descended only after closedir, so at most one directory handle is open at a
  // time.
  for (const std::string& n : subdirs) {
    walk_start(dir + "/" + n, rel + "/" + n, copy, dirs, files, depth + 1);
  }
}

}  // namespace

// Temporary when any component begins ".stage-" or ".gc-" (its whole subtree counts), or when the
// last component is ".save-" or ".morvia-" followed by exactly 16 lowercase hex digits:
// "/a/.morvia-00000000000000ff" is, "/a/.morvia-ff" is not.
bool crash_temporary(const std::string& path) {
  if (path.find("/.stage-") != std::string::npos || path.find("/.gc-") != std::string::npos) {
    return true;
  }
  // With no slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the base name.
  const std::string b = path.substr(path.rfind('/') + 1);
  for (const char* prefix : {".save-", ".morvia-"}) {
    const std::string p = prefix;
    if (b.rfind(p, 0) == 0 && is_hex16(b.substr(p.size()))) return true;
  }
  return false;
}

// root_ and root_mode_ give build its "" entry; if lstat fails they keep their earlier values.
void crash_model::load_start(const std::string& root, const std::string& copy) {
  struct stat st {};
  if (lstat(root.c_str(), &st) == 0) {
    root_ = {st.st_ino, 0};
    root_mode_ = st.st_mode;
  }
  walk_start(root, "", copy, &start_dirs_, &start_files_, 0);
}

bool crash_model::load_journal(const std::string& journal, const std::string& boot_prefix) {
  boot_ = boot_prefix;
  std::ifstream in(journal);
  if (!in) return false;
  // The bytes of a successful file sync, and of some renames, lie beside the journal as
  // <journal>.d/<call number>.
  const std::string blobs = journal + ".d/";
  // The raw listings, tagged with inodes once every birth is known.
  struct raw_entry {
    std::string name;
    uint64_t ino;
    unsigned mode, uid, gid;
    std::string target;
  };
  // Parallel to journal_, one element per call: the (directory inode, raw entries) listings that
  // call left, held until every birth is known so the entries can be tagged.
  std::vector<std::vector<std::pair<uint64_t, std::vector<raw_entry>>>> raw;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream words(line);
    // A '~' or '=' line opens a listing after the last call, with the directory's inode, an entry
    // count and its path; before any call it fails the load.
    if (line[0] == '~' || line[0] == '=') {
      std::string mark, path;
      uint64_t ino = 0;
      size_t count = 0;
      words >> mark >> ino >> count >> path;
      if (journal_.empty()) return false;
      raw.back().push_back({ino, {}});
      journal_.back().after_paths.push_back(unquote(path));
      continue;
    }
    if (line[0] == '+') {
      std::string plus, name, target;
      raw_entry e{};
      // A '+' line is one entry of the listing opened last: quoted name, inode, octal mode, uid,
      // gid and quoted link target.
      words >> plus >> name >> e.ino >> std::oct >> e.mode >> std::dec >> e.uid >> e.gid >> target;
      e.name = unquote(name);
      e.target = unquote(target);
      if (raw.empty() || raw.back().empty()) return false;
      raw.back().back().second.push_back(e);
      continue;
    }
    journal_call c;
    // Any other line is a call: number, system call name, return code and kind, followed by fields
    // that depend on the kind.
    words >> c.number >> c.name >> c.rc >> c.kind;
    std::string path, path2;
    if (c.kind == "write") {
      words >> c.ino >> c.offset >> c.length >> path;
    } else if (c.kind == "attr") {
      words >> c.ino >> c.length >> path;
    } else if (c.kind == "syncfile") {
      words >> c.ino >> std::oct >> c.mode >> std::dec >> c.uid >> c.gid >> c.length >> path;
      c.blob = blobs + std::to_string(c.number);
    } else if (c.kind == "open") {
      int existed = 0;
      words >> c.ino >> std::hex >> c.flags >> std::dec >> existed >> path;
      c.existed = existed != 0;
    } else if (c.kind == "rename") {
      words >> c.ino >> path >> path2;
      // A rename has a blob only when a file exists for its number; otherwise blob stays empty and
      // contents_held passes it by.
      if (access((blobs + std::to_string(c.number)).c_str(), R_OK) == 0) {
        c.blob = blobs + std::to_string(c.number);
      }
    } else {
      words >> c.ino >> path;
    }
    c.path = unquote(path);
    c.path2 = unquote(path2);
    journal_.push_back(c);
    raw.emplace_back();
    // calls_ ends as the highest call number read.
    calls_ = std::max(calls_, c.number);
  }
  // Inode numbers are those of the boot partition only: a call elsewhere
  // (the update's runtime directory under /tmp) names another file system.
  auto on_boot = [&](const std::string& p) { return p.rfind(boot_ + "/", 0) == 0 || p == boot_; };
  // Calls off the boot prefix keep their place and number but lose inode, listings and paths, and
  // their syncs become "elsewhere", so no query takes them for syncs of the partition.
  for (size_t i = 0; i < journal_.size(); ++i) {
    journal_call& c = journal_[i];
    if (on_boot(c.path)) continue;
    c.kind = c.kind == "syncfile" || c.kind == "syncdir" ? "elsewhere" : c.kind;
    c.ino = 0;
    raw[i].clear();
    c.after_paths.clear();
  }
  // A successful open that created a file, mkdir or symlink with a known inode is a birth; births_
  // keeps those call numbers in journal order, so a reused inode number lists several.
  for (const journal_call& c : journal_) {
    const bool made = (c.kind == "open" && !c.existed) ||
                      (c.kind == "name" && (c.name == "mkdir" || c.name == "mkdirat" ||
                                            c.name == "symlink" || c.name == "symlinkat"));
    if (made && c.rc >= 0 && c.ino != 0) births_[c.ino].push_back(c.number);
  }
  // Entries are tagged only now, each with the birth in effect at the call that listed it.
  for (size_t i = 0; i < journal_.size(); ++i) {
    journal_call& c = journal_[i];
    for (const auto& [dir, entries] : raw[i]) {
      model_listing l;
      for (const raw_entry& e : entries) {
        model_entry m;
        m.inode = at(e.ino, c.number);
        m.mode = e.mode;
        m.uid = e.uid;
        m.gid = e.gid;
        m.target = e.target;
        l[e.name] = m;
      }
      c.after.emplace_back(dir, std::move(l));
    }
  }
  return true;
}

// The last birth in births_ order that is not after when, 0 if none: with births_[42] = {5, 17},
// at(42, 10) gives birth 5, at(42, 20) gives 17 and at(42, 3) gives 0, the file of the start.
model_inode crash_model::at(uint64_t ino, unsigned when) const {
  model_inode m{ino, 0};
  auto it = births_.find(ino);
  if (it == births_.end()) return m;
  for (unsigned b : it->second) {
    if (b <= when) m.birth = b;
  }
  return m;
}

// The listing a cut before call n leaves: the override's if it has one, else the last successful
// syncdir before n whose first listing is this directory, else the start's, else null for a
// directory made and never synced.
const model_listing* crash_model::persisted(
    const model_inode& dir, unsigned n,
    const std::map<model_inode, model_listing>* override) const {
  if (override != nullptr) {
    auto o = override->find(dir);
    if (o != override->end()) return &o->second;
  }
  const model_listing* found = nullptr;
  for (const journal_call& c : journal_) {
    if (c.number >= n) break;
    if (c.kind != "syncdir" || c.rc < 0 || c.after.empty()) continue;
    if (at(c.after[0].first, c.number) == dir) found = &c.after[0].second;
  }
  if (found != nullptr) return found;
  auto s = start_dirs_.find(dir);
  return s == start_dirs_.end() ? nullptr : &s->second;
}

// A directory moved from one directory to another is in both listings when
// only the target's sync came before the cut. No file system here leaves a
// directory under two names (a rename is one transaction of the journal, which
// any later sync commits whole), so the names it was moved away from go: of
// the names a directory has in the state, the target of the last rename among
// them stays.
std::set<std::string> crash_model::moved_away(
    unsigned n, const std::map<model_inode, model_listing>& dirs) const {
  std::map<model_inode, std::vector<std::string>> names;
  std::vector<std::pair<std::string, model_inode>> todo{{"", root_}};
  std::set<model_inode> visited;
  while (!todo.empty()) {
    auto [path, dir] = todo.back();
    todo.pop_back();
    // visited stops cycles and a second walk of one inode; both of its paths are still recorded in
    // names, since they are added when the parent's listing is read. Paths longer than 4096 stop
    // the walk.
    if (!visited.insert(dir).second || path.size() > 4096) continue;
    const model_listing* l = persisted(dir, n, &dirs);
    if (l == nullptr) continue;
    for (const auto& [name, e] : *l) {
      if (!S_ISDIR(e.mode)) continue;
      const std::string p = path + "/" + name;
      names[e.inode].push_back(p);
      todo.push_back({p, e.inode});
    }
  }
  std::set<std::string> dropped;
  for (const auto& [inode, paths] : names) {
    if (paths.size() < 2) continue;
    std::string keep;
    // The last successful rename before n whose target, relative to the boot prefix, is one of the
    // paths decides the name kept; with no such rename every name stays.
    for (const journal_call& c : journal_) {
      if (c.number >= n) break;
      if (c.kind != "rename" || c.rc < 0 || c.path2.rfind(boot_ + "/", 0) != 0) continue;
      const std::string target = c.path2.substr(boot_.size());
      for (const std::string& p : paths) {
        if (p == target) keep = target;
      }
    }
    if (keep.empty()) continue;
    for (const std::string& p : paths) {
      if (p != keep) dropped.insert(p);
    }
  }
  return dropped;
}

model_tree crash_model::build(unsigned n, const std::map<model_inode, model_listing>& dirs) const {
  model_tree t;
  model_file root;
  root.mode = root_mode_;
  root.inode = root_;
  t[""] = root;
  // The last synced bytes of each file before call n.
  std::map<model_inode, std::string> synced;
  // Synced bytes are keyed by tagged inode, so a sync of an earlier file that had the same inode
  // number never fills a later one.
  for (const journal_call& c : journal_) {
    if (c.number >= n) break;
    if (c.kind == "syncfile" && c.rc >= 0) synced[at(c.ino, c.number)] = c.blob;
  }
  const std::set<std::string> dropped = moved_away(n, dirs);
  std::vector<std::pair<std::string, model_inode>> todo{{"", root_}};
  std::set<model_inode> visited;
  while (!todo.empty()) {
    auto [path, dir] = todo.back();
    todo.pop_back();
    if (!visited.insert(dir).second || path.size() > 4096) continue;
    const model_listing* l = persisted(dir, n, &dirs);
    if (l == nullptr) continue;
    for (const auto& [name, e] : *l) {
      if (path.empty() && name == "lost+found") continue;
      const std::string p = path + "/" + name;
      // A dropped path is neither added nor walked into, so its subtree appears only under the
      // name kept.
      if (dropped.count(p) != 0) continue;
      model_file f;
      f.mode = e.mode;
      f.uid = e.uid;
      f.gid = e.gid;
      f.inode = e.inode;
      f.target = e.target;
      if (S_ISDIR(e.mode)) {
        todo.push_back({p, e.inode});
      } else if (S_ISREG(e.mode)) {
        auto s = synced.find(e.inode);
        if (s != synced.end()) {
          f.source = s->second;
        } else if (e.inode.birth == 0) {
          auto b = start_files_.find(e.inode.ino);
          if (b != start_files_.end()) {
            f.source = b->second;
          } else {
            f.foreign = true;
          }
        }
      }
      t[p] = f;
    }
  }
  return t;
}

// Up to limit distinct trees, each labelled; trees equal in paths, modes, sources and targets
// count once, keeping the first label.
std::vector<std::pair<std::string, model_tree>> crash_model::states(unsigned n,
                                                                    unsigned limit) const {
  std::vector<std::pair<std::string, model_tree>> out;
  std::set<std::string> keys;
  auto add = [&](const std::string& label, const std::map<model_inode, model_listing>& dirs) {
    if (out.size() >= limit) return;
    model_tree t = build(n, dirs);
    std::string key;
    for (const auto& [p, f] : t) {
      key += p + " " + std::to_string(f.mode) + " " + f.source + " " + f.target + "\n";
    }
    if (keys.insert(key).second) out.emplace_back(label, std::move(t));
  };
  // Only what syncs made durable: no overrides.
  add("tail dropped", {});
  // The last sync of each directory before n, and its entries as the
  // processes saw them at each call.
  std::map<model_inode, unsigned> last_sync;
  std::map<model_inode, model_listing> latest;
  // Each directory as the last successful call before n listed it, so every unsynced name
  // operation is kept.
  for (const journal_call& c : journal_) {
    if (c.number >= n) break;
    if (c.rc < 0) continue;
    for (const auto& [ino, l] : c.after) {
      const model_inode d = at(ino, c.number);
      latest[d] = l;
      if (c.kind == "syncdir") last_sync[d] = c.number;
    }
  }
  add("tail kept", latest);
  // Each unsynced name operation kept alone, on top of what was synced.
  std::map<model_inode, model_listing> before;
  // before starts from the start's listings and follows every listing read, so each call's change
  // is taken against what processes saw just before it.
  for (const auto& [d, l] : start_dirs_) before[d] = l;
  for (const journal_call& c : journal_) {
    if (c.number >= n || out.size() >= limit) break;
    if (c.rc < 0) continue;
    std::map<model_inode, model_listing> dirs;
    bool unsynced = false;
    for (const auto& [ino, l] : c.after) {
      const model_inode d = at(ino, c.number);
      auto s = last_sync.find(d);
      // A tail is a name call's listing whose directory had no successful sync after that call and
      // before n.
      const bool tail = is_name_call(c) && (s == last_sync.end() || s->second < c.number);
      if (tail) {
        unsynced = true;
        const model_listing* base = persisted(d, n, nullptr);
        // The call's own change goes onto the durable listing: names it removed leave, names it
        // added or pointed at another inode join; with prior {a} and listing {a, b}, only b is
        // added.
        model_listing kept = base != nullptr ? *base : model_listing{};
        const model_listing& prior = before[d];
        for (const auto& [name, e] : prior) {
          if (l.count(name) == 0) kept.erase(name);
        }
        for (const auto& [name, e] : l) {
          auto p = prior.find(name);
          if (p == prior.end() || !(p->second.inode == e.inode)) kept[name] = e;
        }
        dirs[d] = kept;
      }
      before[d] = l;
    }
    if (unsynced) add("only call " + std::to_string(c.number) + " kept", dirs);
  }
  return out;
}

bool crash_model::materialize(const model_tree& t, const std::string& dir, std::string* why) const {
  std::error_code ec;
  // Whatever was at dir goes first; map order puts each directory before the paths under it, since
  // a parent path is a prefix of its children's.
  std::filesystem::remove_all(dir, ec);
  // The first path made for each tagged inode; later names of the same inode become hard links to
  // it.
  std::map<model_inode, std::string> made;
  for (const auto& [rel, f] : t) {
    const std::string p = dir + rel;
    if (rel.empty()) {
      if (mkdir(p.c_str(), 0700) != 0) {
        *why = "cannot make " + p;
        return false;
      }
    } else if (S_ISDIR(f.mode)) {
      if (mkdir(p.c_str(), 0700) != 0) {
        *why = "cannot make " + p;
        return false;
      }
    } else if (S_ISLNK(f.mode)) {
      if (symlink(f.target.c_str(), p.c_str()) != 0) {
        *why = "cannot link " + p;
        return false;
      }
      if (lchown(p.c_str(), f.uid, f.gid) != 0) {
        *why = "cannot own " + p;
        return false;
      }
      // A symlink gets its owner but no chmod, and skips the step below.
      continue;
    } else if (S_ISREG(f.mode)) {
      auto m = made.find(f.inode);
      if (m != made.end()) {
        if (link(m->second.c_str(), p.c_str()) != 0) {
          *why = "cannot hard-link " + p;
          return false;
        }
        continue;
      }
      made[f.inode] = p;
      if (f.source.empty()) {
        // O_EXCL makes an already existing path an error rather than reusing it.
        const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
          *why = "cannot make " + p;
          return false;
        }
        close(fd);
      } else if (!std::filesystem::copy_file(f.source, p, ec) || ec) {
        *why = "cannot copy " + f.source + " to " + p;
        return false;
      }
    } else {
      continue;  // devices and fifos are no part of the boot partition
    }
    // The model's ids and permission bits are applied; any failure stops the whole build with the
    // reason in *why.
    if (chown(p.c_str(), f.uid, f.gid) != 0 || chmod(p.c_str(), f.mode & 07777) != 0) {
      *why = "cannot set the owner or mode of " + p;
      return false;
    }
  }
  return true;
}

// Every byte set a partition path was durably given, keyed relative to the boot prefix in journal
// order: a synced file under its own path, a rename's blob under its target; failed calls are left
// out.
std::map<std::string, std::vector<std::string>> crash_model::contents_held() const {
  std::map<std::string, std::vector<std::string>> held;
  for (const journal_call& c : journal_) {
    if (c.rc < 0 || c.blob.empty()) continue;
    const std::string& p = c.kind == "rename" ? c.path2 : c.path;
    if (p.rfind(boot_ + "/", 0) == 0) held[p.substr(boot_.size())].push_back(c.blob);
  }
  return held;
}

// One line per finding, naming the call; succeeded adds the checks only a run that finished must
// pass.
std::vector<std::string> crash_lint(const std::vector<journal_call>& journal, bool succeeded,
                                    const std::string& boot) {
  std::vector<std::string> found;
  auto on_boot = [&](const std::string& p) { return p.rfind(boot + "/", 0) == 0 || p == boot; };
  auto say = [&](const journal_call& c, const std::string& what) {
    found.push_back("call " + std::to_string(c.number) + " " + c.name + " " + c.path +
                    (c.path2.empty() ? "" : " -> " + c.path2) + ": " + what);
  };
  // Which inodes were removed later (a directory whose entries then need no
  // sync), and where each written file's last write and sync are.
  for (size_t i = 0; i < journal.size(); ++i) {
    const journal_call& c = journal[i];
    if (c.rc < 0 || !on_boot(c.path)) continue;
    // An existing final file may be neither truncated nor written in place; only temporaries may.
    if (c.kind == "open" && (c.flags & O_TRUNC) != 0 && c.existed && !crash_temporary(c.path)) {
      say(c, "truncating open of a final name");
    }
    if ((c.kind == "write" || (c.kind == "attr" && c.name == "ftruncate")) &&
        !crash_temporary(c.path)) {
      say(c, "in-place write of a final name");
    }
    if (c.kind == "write") {
      // Its bytes must be synced before the file is renamed or the run ends.
      bool synced = false;
      bool removed = false;
      // Forward from the write: a sync of the same inode ends the search clean, a rename of it
      // first is a finding, and an unlink of it first means its bytes need no sync.
      for (size_t k = i + 1; k < journal.size() && !synced; ++k) {
        const journal_call& d = journal[k];
        if (d.rc < 0) continue;
        if (d.kind == "syncfile" && d.ino == c.ino) synced = true;
        if (d.kind == "rename" && d.ino == c.ino) {
          say(c, "written and renamed (call " + std::to_string(d.number) + ") without a sync");
          removed = true;
          break;
        }
        if (d.kind == "name" && d.ino == c.ino && (d.name == "unlink" || d.name == "unlinkat")) {
          removed = true;
          break;
        }
      }
      if (!synced && !removed && succeeded) say(c, "written and never synced");
    }
    // Only a finished run must have synced every directory its name operations changed.
    if (!succeeded || !is_name_call(c)) continue;
    // Every directory a name operation changed must be synced later, unless
    // the directory itself went away.
    for (size_t j = 0; j < c.after.size(); ++j) {
      const uint64_t dir = c.after[j].first;
      const std::string& dir_path = c.after_paths[j];
      if (!on_boot(dir_path)) continue;
      bool synced = false;
      bool gone = false;
      // A later syncdir whose first listing is this inode syncs it, an rmdir or unlinkat naming it
      // makes it gone; the match is on raw inode numbers.
      for (size_t k = i + 1; k < journal.size() && !synced && !gone; ++k) {
        const journal_call& d = journal[k];
        if (d.rc < 0) continue;
        if (d.kind == "syncdir" && !d.after.empty() && d.after[0].first == dir) synced = true;
        if (d.kind == "name" && d.ino == dir && (d.name == "rmdir" || d.name == "unlinkat")) {
          gone = true;
        }
      }
      if (!synced && !gone) say(c, "no later sync of " + dir_path);
    }
  }
  return found;
}
