// morvia-crashpoint: runs a command under ptrace and numbers every call by
// which it changes a file: an open that creates, truncates or opens for
// writing, write, ftruncate, fsync, rename, link, unlink, mkdir, rmdir, chmod,
// chown and their *at forms. Only the command's own process and its forks
// before they exec are followed: what they start (openssl, the application)
// is let go at its exec, so its calls never shift the numbering.
//
//   morvia-crashpoint [--list FILE] [--journal FILE] [--from NAME:PATH]
//                     [--kill N | --fail N:ERRNO] -- COMMAND [ARG...]
//
// --list FILE   writes one line per call: "N PID NAME PATH" (PATH resolved
//               through /proc; "-" when unknown).
// --journal FILE  records what each call did once it returned, for a model
//               of what a power cut keeps (crash_model.h): one line per
//               call, "N NAME RC KIND ...", with the inode it changed, the
//               offset and length of a write, the directories a name
//               operation changed and their entries right after it
//               ("+ NAME INO MODE UID GID TARGET" lines), and, at a sync of
//               a file, its bytes (copied to FILE.d/N) or of a directory,
//               its entries. A rename copies the moved file's bytes too.
// --kill N      kills the command (SIGKILL, every followed process) at the
//               entry of call N, so that call never runs.
// --fail N:E    call N does not run and returns the error E (a number, or
//               EIO / ENOSPC / EDQUOT / EROFS).
// --from NAME:PATH  N of --kill and --fail counts from the first call NAME on
//               PATH (as --list names them; a PATH ending in '*' names every
//               path it begins), which is 1. Where a wait's
//               timing decides how many lock files are probed before it, a
//               number taken from another run would miss the call meant.
// Exit status: the command's (128+N when signal N ended it). On standard
// error a last line "crashpoint calls=C injected=0|1".
//
// strace's inject= counts every call of one syscall per process, read-only
// opens included; the polling loops of the program (readiness, /proc scans)
// make those counts differ from run to run, so a count taken in one run
// would point at another call in the next. Counting only the changing calls
// keeps the numbering of a reference run valid for the reruns.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#if !defined(__x86_64__)
#error "morvia-crashpoint reads and sets system call registers of x86-64 only"
#endif

namespace {

enum class arg_kind { none, fd, path_at, path, path2_at, fd_path };

struct call_info {
  const char* name;
  arg_kind kind;
  int path_arg;   // index of the path argument, or of the descriptor for fd kinds
  int dir_arg;    // index of the directory descriptor for *_at kinds, -1 for AT_FDCWD
  int flags_arg;  // index of the open flags, -1 when the call always changes something
};

const std::map<long, call_info>& calls() {
  static const std::map<long, call_info> table = {
      {SYS_open, {"open", arg_kind::path, 0, -1, 1}},
      {SYS_creat, {"creat", arg_kind::path, 0, -1, -1}},
      {SYS_openat, {"openat", arg_kind::path_at, 1, 0, 2}},
      {SYS_write, {"write", arg_kind::fd, 0, -1, -1}},
      {SYS_pwrite64, {"pwrite64", arg_kind::fd, 0, -1, -1}},
      {SYS_writev, {"writev", arg_kind::fd, 0, -1, -1}},
      {SYS_pwritev, {"pwritev", arg_kind::fd, 0, -1, -1}},
      {SYS_pwritev2, {"pwritev2", arg_kind::fd, 0, -1, -1}},
      {SYS_ftruncate, {"ftruncate", arg_kind::fd, 0, -1, -1}},
      {SYS_truncate, {"truncate", arg_kind::path, 0, -1, -1}},
      {SYS_fallocate, {"fallocate", arg_kind::fd, 0, -1, -1}},
      {SYS_fsync, {"fsync", arg_kind::fd, 0, -1, -1}},
      {SYS_fdatasync, {"fdatasync", arg_kind::fd, 0, -1, -1}},
      {SYS_syncfs, {"syncfs", arg_kind::fd, 0, -1, -1}},
      {SYS_rename, {"rename", arg_kind::path, 0, -1, -1}},
      {SYS_renameat, {"renameat", arg_kind::path_at, 1, 0, -1}},
      {SYS_renameat2, {"renameat2", arg_kind::path_at, 1, 0, -1}},
      {SYS_link, {"link", arg_kind::path, 0, -1, -1}},
      {SYS_linkat, {"linkat", arg_kind::path_at, 1, 0, -1}},
      {SYS_symlink, {"symlink", arg_kind::path, 1, -1, -1}},
      {SYS_symlinkat, {"symlinkat", arg_kind::path_at, 2, 1, -1}},
      {SYS_unlink, {"unlink", arg_kind::path, 0, -1, -1}},
      {SYS_unlinkat, {"unlinkat", arg_kind::path_at, 1, 0, -1}},
      {SYS_mkdir, {"mkdir", arg_kind::path, 0, -1, -1}},
      {SYS_mkdirat, {"mkdirat", arg_kind::path_at, 1, 0, -1}},
      {SYS_rmdir, {"rmdir", arg_kind::path, 0, -1, -1}},
      {SYS_chmod, {"chmod", arg_kind::path, 0, -1, -1}},
      {SYS_fchmod, {"fchmod", arg_kind::fd, 0, -1, -1}},
      {SYS_fchmodat, {"fchmodat", arg_kind::path_at, 1, 0, -1}},
      {SYS_chown, {"chown", arg_kind::path, 0, -1, -1}},
      {SYS_lchown, {"lchown", arg_kind::path, 0, -1, -1}},
      {SYS_fchown, {"fchown", arg_kind::fd, 0, -1, -1}},
      {SYS_fchownat, {"fchownat", arg_kind::path_at, 1, 0, -1}},
  };
  return table;
}

unsigned long long arg(const user_regs_struct& r, int i) {
  switch (i) {
    case 0:
      return r.rdi;
    case 1:
      return r.rsi;
    case 2:
      return r.rdx;
    case 3:
      return r.r10;
    case 4:
      return r.r8;
    default:
      return r.r9;
  }
}

std::string read_link(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// A NUL-terminated string from the tracee's memory (at most 4095 bytes).
std::string peek_string(pid_t pid, unsigned long long addr) {
  std::string out;
  char buf[256];
  while (out.size() < 4096) {
    struct iovec local {
      buf, sizeof buf
    };
    struct iovec remote {
      reinterpret_cast<void*>(addr + out.size()), sizeof buf
    };
    ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) {
      // The string may end just before an unmapped page: byte by byte.
      errno = 0;
      long word = ptrace(PTRACE_PEEKDATA, pid, addr + out.size(), nullptr);
      if (errno != 0) break;
      const char* w = reinterpret_cast<const char*>(&word);
      for (size_t i = 0; i < sizeof word; ++i) {
        if (w[i] == '\0') return out;
        out += w[i];
      }
      continue;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\0') return out;
      out += buf[i];
    }
  }
  return out;
}

std::string resolve(pid_t pid, long dirfd, const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string base = static_cast<int>(dirfd) == AT_FDCWD
                         ? read_link(proc + "/cwd")
                         : read_link(proc + "/fd/" + std::to_string(static_cast<int>(dirfd)));
  if (base.empty()) return "-";
  return name.empty() ? base : base + "/" + name;
}

bool special_path(const std::string& p) {
  return p.rfind("/dev/", 0) == 0 || p.rfind("/proc/", 0) == 0 || p.rfind("/sys/", 0) == 0;
}

// Whether the call at this entry stop changes a file, and what it names.
bool changes_file(pid_t pid, const user_regs_struct& r, std::string* what, std::string* path) {
  const auto& table = calls();
  auto it = table.find(static_cast<long>(r.orig_rax));
  if (it == table.end()) return false;
  const call_info& c = it->second;
  *what = c.name;
  if (c.kind == arg_kind::fd) {
    const int fd = static_cast<int>(arg(r, c.path_arg));
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    struct stat st {};
    // Pipes, sockets and devices (the standard streams, /dev/null, the
    // native program's connection) change no file.
    if (stat(link.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
    *path = read_link(link);
    return !special_path(*path);
  }
  if (c.flags_arg >= 0) {
    const long flags = static_cast<long>(arg(r, c.flags_arg));
    if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) == 0) return false;
  }
  const long dirfd = c.dir_arg >= 0 ? static_cast<long>(arg(r, c.dir_arg)) : AT_FDCWD;
  *path = resolve(pid, dirfd, peek_string(pid, arg(r, c.path_arg)));
  return !special_path(*path);
}

struct tracee {
  bool in_call = false;
  bool failing = false;  // the current call is the one made to fail
  // The counted call in progress, for the journal.
  long number = 0;
  std::string name;
  std::string path;       // the name the call acts on (its first path)
  std::string path2;      // a rename's or link's target
  long long offset = -1;  // a write's position
  unsigned long long length = 0;
  unsigned long long ino = 0;  // the file a descriptor call acts on
  long flags = 0;
  bool existed = false;  // an open's name was there before it
  int fd = -1;           // the descriptor a descriptor call acts on
};

// The journal: what each counted call did, recorded at its return.
FILE* g_journal = nullptr;
std::string g_blobs;

std::string dir_of(const std::string& path) {
  const size_t at = path.rfind('/');
  if (at == std::string::npos || at == 0) return "/";
  return path.substr(0, at);
}

// Names in the journal carry no spaces or newlines.
std::string quoted(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '%') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02x", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out.empty() ? "-" : out;
}

void copy_bytes(const std::string& from, long number) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  const std::string to = g_blobs + "/" + std::to_string(number);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out >= 0) {
    char buf[1 << 16];
    off_t at = 0;
    for (;;) {
      const ssize_t n = pread(in, buf, sizeof buf, at);
      if (n <= 0) break;
      if (write(out, buf, static_cast<size_t>(n)) != n) break;
      at += n;
    }
    ::close(out);
  }
  ::close(in);
}

// The entries of a directory now, as "+ NAME INO MODE UID GID TARGET" lines.
void list_dir(const std::string& label, const std::string& dir, const std::string& shown = "") {
  struct stat ds {};
  if (stat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) return;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> lines;
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string target = "-";
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      const ssize_t k = readlinkat(dirfd(d), e->d_name, buf, sizeof buf - 1);
      if (k > 0) target = quoted(std::string(buf, static_cast<size_t>(k)));
    }
    char line[640];
    std::snprintf(line, sizeof line, "+ %s %llu %o %u %u %s\n", quoted(n).c_str(),
                  static_cast<unsigned long long>(st.st_ino), st.st_mode, st.st_uid, st.st_gid,
                  target.c_str());
    lines.push_back(line);
  }
  closedir(d);
  std::fprintf(g_journal, "%s %llu %zu %s\n", label.c_str(),
               static_cast<unsigned long long>(ds.st_ino), lines.size(),
               quoted(shown.empty() ? dir : shown).c_str());
  for (const std::string& l : lines) std::fputs(l.c_str(), g_journal);
}

unsigned long long ino_of(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

long long fd_position(pid_t pid, int fd) {
  FILE* f =
      std::fopen(("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd)).c_str(), "re");
  if (f == nullptr) return -1;
  long long pos = -1;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "pos: %lld", &pos) == 1) break;
  }
  std::fclose(f);
  return pos;
}

// At a counted call's entry: what the journal needs that the return no
// longer shows.
void note_entry(pid_t pid, const user_regs_struct& r, tracee* t) {
  const long nr = static_cast<long>(r.orig_rax);
  t->offset = -1;
  t->length = 0;
  t->ino = 0;
  t->flags = 0;
  t->existed = false;
  t->path2.clear();
  const call_info& c = calls().at(nr);
  t->fd = -1;
  if (c.kind == arg_kind::fd) {
    const int fd = static_cast<int>(arg(r, 0));
    t->fd = fd;
    struct stat st {};
    if (stat(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), &st) == 0) {
      t->ino = static_cast<unsigned long long>(st.st_ino);
    }
    if (nr == SYS_write || nr == SYS_writev) {
      t->offset = fd_position(pid, fd);
    } else if (nr == SYS_pwrite64 || nr == SYS_pwritev || nr == SYS_pwritev2) {
      t->offset = static_cast<long long>(arg(r, 3));
    } else if (nr == SYS_ftruncate) {
      t->length = arg(r, 1);
    }
    return;
  }
  if (c.flags_arg >= 0) {
    t->flags = static_cast<long>(arg(r, c.flags_arg));
    struct stat st {};
    t->existed = lstat(t->path.c_str(), &st) == 0;
  }
  if (nr == SYS_rename || nr == SYS_link || nr == SYS_symlink) {
    const int i = nr == SYS_symlink ? 0 : 1;
    t->path2 = nr == SYS_symlink ? t->path : resolve(pid, AT_FDCWD, peek_string(pid, arg(r, i)));
  } else if (nr == SYS_renameat || nr == SYS_renameat2 || nr == SYS_linkat) {
    t->path2 = resolve(pid, static_cast<long>(arg(r, 2)), peek_string(pid, arg(r, 3)));
  }
  if (nr == SYS_rename || nr == SYS_renameat || nr == SYS_renameat2 || nr == SYS_unlink ||
      nr == SYS_unlinkat || nr == SYS_rmdir || nr == SYS_link || nr == SYS_linkat) {
    t->ino = ino_of(t->path);
  }
}

// At its return: one journal record.
void note_return(pid_t pid, long rc, tracee* t) {
  if (g_journal == nullptr || t->number == 0) return;
  const std::string& n = t->name;
  std::fprintf(g_journal, "%ld %s %ld", t->number, n.c_str(), rc);
  const bool ok = rc >= 0;
  if (n == "write" || n == "pwrite64" || n == "writev" || n == "pwritev" || n == "pwritev2") {
    std::fprintf(g_journal, " write %llu %lld %ld %s\n", t->ino, t->offset, ok ? rc : 0L,
                 quoted(t->path).c_str());
  } else if (n == "ftruncate" || n == "fallocate" || n == "fchmod" || n == "fchown") {
    std::fprintf(g_journal, " attr %llu %llu %s\n", t->ino, t->length, quoted(t->path).c_str());
  } else if (n == "fsync" || n == "fdatasync" || n == "syncfs") {
    // Through the process's own descriptor: the file's name may be gone.
    const std::string through = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(t->fd);
    struct stat st {};
    const bool dir = stat(through.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!ok) {
      std::fprintf(g_journal, " failed %llu %s\n", t->ino, quoted(t->path).c_str());
    } else if (dir) {
      std::fprintf(g_journal, " syncdir %llu %s\n", t->ino, quoted(t->path).c_str());
      list_dir("=", through, t->path);
    } else {
      std::fprintf(g_journal, " syncfile %llu %o %u %u %lld %s\n", t->ino, st.st_mode, st.st_uid,
                   st.st_gid, static_cast<long long>(st.st_size), quoted(t->path).c_str());
      copy_bytes(through, t->number);
    }
  } else if (n == "open" || n == "openat" || n == "creat") {
    // The magic link of the new descriptor is followed: its inode is the file's.
    struct stat st {};
    unsigned long long real = 0;
    if (ok && stat(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(static_cast<int>(rc)))
                       .c_str(),
                   &st) == 0) {
      real = static_cast<unsigned long long>(st.st_ino);
    }
    std::fprintf(g_journal, " open %llu %lx %d %s\n", real, static_cast<unsigned long>(t->flags),
                 t->existed ? 1 : 0, quoted(t->path).c_str());
    if (ok && !t->existed) list_dir("~", dir_of(t->path));
  } else if (n == "rename" || n == "renameat" || n == "renameat2") {
    std::fprintf(g_journal, " rename %llu %s %s\n", t->ino, quoted(t->path).c_str(),
                 quoted(t->path2).c_str());
    if (ok) {
      struct stat st {};
      if (lstat(t->path2.c_str(), &st) == 0 && S_ISREG(st.st_mode)) copy_bytes(t->path2, t->number);
      list_dir("~", dir_of(t->path));
      if (dir_of(t->path2) != dir_of(t->path)) list_dir("~", dir_of(t->path2));
    }
  } else if (n == "link" || n == "linkat" || n == "symlink" || n == "symlinkat") {
    const std::string& made = t->path2.empty() ? t->path : t->path2;
    std::fprintf(g_journal, " name %llu %s\n", ok ? ino_of(made) : 0ULL, quoted(made).c_str());
    if (ok) list_dir("~", dir_of(made));
  } else if (n == "mkdir" || n == "mkdirat") {
    std::fprintf(g_journal, " name %llu %s\n", ok ? ino_of(t->path) : 0ULL,
                 quoted(t->path).c_str());
    if (ok) list_dir("~", dir_of(t->path));
  } else if (n == "unlink" || n == "unlinkat" || n == "rmdir") {
    std::fprintf(g_journal, " name %llu %s\n", t->ino, quoted(t->path).c_str());
    if (ok) list_dir("~", dir_of(t->path));
  } else {
    std::fprintf(g_journal, " other %llu %s\n", t->ino, quoted(t->path).c_str());
  }
  t->number = 0;
}

int parse_errno(const char* s) {
  static const std::map<std::string, int> names = {
      {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EROFS", EROFS}};
  auto it = names.find(s);
  if (it != names.end()) return it->second;
  int v = 0;
  auto [end, ec] = std::from_chars(s, s + std::strlen(s), v);
  if (ec != std::errc() || *end != '\0' || v <= 0) return -1;
  return v;
}

bool parse_count(const char* s, const char* end, long* out) {
  auto [p, ec] = std::from_chars(s, end, *out);
  return ec == std::errc() && p == end && *out > 0;
}

// path is pattern, or begins with pattern less its final '*'.
bool named(const std::string& path, const std::string& pattern) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return path == pattern;
}

int usage() {
  std::fprintf(stderr,
               "usage: morvia-crashpoint [--list FILE] [--journal FILE] [--from NAME:PATH] "
               "[--kill N | --fail N:ERRNO] -- COMMAND [ARG...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* list_path = nullptr;
  const char* journal_path = nullptr;
  long kill_at = 0;
  long fail_at = 0;
  int fail_errno = 0;
  std::string from_name;
  std::string from_path;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) return usage();
    if (a == "--list") {
      list_path = argv[++i];
    } else if (a == "--journal") {
      journal_path = argv[++i];
    } else if (a == "--kill") {
      const char* v = argv[++i];
      if (!parse_count(v, v + std::strlen(v), &kill_at)) return usage();
    } else if (a == "--from") {
      const std::string v = argv[++i];
      const size_t colon = v.find(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == v.size()) return usage();
      from_name = v.substr(0, colon);
      from_path = v.substr(colon + 1);
    } else if (a == "--fail") {
      const char* v = argv[++i];
      const char* colon = std::strchr(v, ':');
      if (colon == nullptr || !parse_count(v, colon, &fail_at)) return usage();
      fail_errno = parse_errno(colon + 1);
      if (fail_errno < 0) return usage();
    } else {
      return usage();
    }
  }
  if (i >= argc || (kill_at != 0 && fail_at != 0)) return usage();

  FILE* list = nullptr;
  if (list_path != nullptr) {
    list = std::fopen(list_path, "we");
    if (list == nullptr) {
      std::perror(list_path);
      return 2;
    }
  }

  if (journal_path != nullptr) {
    g_journal = std::fopen(journal_path, "we");
    g_blobs = std::string(journal_path) + ".d";
    if (g_journal == nullptr || (mkdir(g_blobs.c_str(), 0700) != 0 && errno != EEXIST)) {
      std::perror(journal_path);
      return 2;
    }
  }

  const pid_t main_pid = fork();
  if (main_pid < 0) {
    std::perror("fork");
    return 2;
  }
  if (main_pid == 0) {
    // A sanitizer build's leak check cannot run under ptrace and would end
    // every traced run with its own failure.
    std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    asan += asan.empty() ? "detect_leaks=0" : ":detect_leaks=0";
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    raise(SIGSTOP);
    execvp(argv[i], argv + i);
    _exit(errno == ENOENT ? 127 : 126);
  }
  int st = 0;
  if (waitpid(main_pid, &st, 0) != main_pid || !WIFSTOPPED(st)) {
    std::fprintf(stderr, "morvia-crashpoint: the command did not start\n");
    return 2;
  }
  const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                       PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (ptrace(PTRACE_SETOPTIONS, main_pid, nullptr, options) != 0) {
    std::perror("PTRACE_SETOPTIONS");
    return 2;
  }
  std::map<pid_t, tracee> followed;
  followed[main_pid] = {};
  std::set<pid_t> exec_seen;  // the command's own first exec is not a child's
  ptrace(PTRACE_SYSCALL, main_pid, nullptr, nullptr);

  long count = 0;
  long from = from_name.empty() ? 0 : -1;  // the count before the first numbered call
  bool injected = false;
  int status = 0;
  while (!followed.empty()) {
    pid_t pid = waitpid(-1, &st, __WALL);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      if (pid == main_pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      followed.erase(pid);
      continue;
    }
    if (!WIFSTOPPED(st)) continue;
    // A new child may report before its parent's fork event: follow it.
    tracee& t = followed[pid];
    const int sig = WSTOPSIG(st);
    const int event = st >> 16;
    int deliver = 0;
    if (sig == (SIGTRAP | 0x80)) {
      user_regs_struct regs{};
      ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
      if (!t.in_call) {
        t.in_call = true;
        std::string what;
        std::string path;
        if (changes_file(pid, regs, &what, &path)) {
          ++count;
          if (list != nullptr) {
            std::fprintf(list, "%ld %d %s %s\n", count, static_cast<int>(pid), what.c_str(),
                         path.c_str());
          }
          if (g_journal != nullptr) {
            t.number = count;
            t.name = what;
            t.path = path;
            note_entry(pid, regs, &t);
          }
          if (from < 0 && what == from_name && named(path, from_path)) from = count - 1;
          const long numbered = from < 0 ? 0 : count - from;
          if (numbered == 0) {
            // Before the call --from names: nothing is injected.
          } else if (numbered == kill_at) {
            injected = true;
            for (const auto& [p, unused] : followed) kill(p, SIGKILL);
          } else if (numbered == fail_at) {
            injected = true;
            t.failing = true;
            regs.orig_rax = static_cast<unsigned long long>(-1);
            ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
          }
        }
      } else {
        t.in_call = false;
        if (t.failing) {
          t.failing = false;
          regs.rax = static_cast<unsigned long long>(-static_cast<long long>(fail_errno));
          ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
        }
        note_return(pid, static_cast<long>(regs.rax), &t);
      }
    } else if (sig == SIGTRAP && event == PTRACE_EVENT_EXEC) {
      // The exec's own exit stop follows this event.
      if (pid != main_pid || exec_seen.count(pid) != 0) {
        // A child became another program (openssl, the runtime entry).
        ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        followed.erase(pid);
        continue;
      }
      exec_seen.insert(pid);
    } else if (sig == SIGTRAP && event != 0) {
      // fork, vfork, clone: the new child is followed from its first stop.
    } else if (sig == SIGSTOP && event == 0 && pid != main_pid && !t.in_call) {
      // A new child's first stop.
    } else if (event == 0) {
      deliver = sig;
    }
    ptrace(PTRACE_SYSCALL, pid, nullptr, deliver);
  }
  if (list != nullptr) std::fclose(list);
  if (g_journal != nullptr) std::fclose(g_journal);
  std::fprintf(stderr, "crashpoint calls=%ld injected=%d\n", count, injected ? 1 : 0);
  return status;
}
