/*
 * Builds package directories on disk for the tests and runs programs for them. A fixture_package
 * renders its manifest JSON from its own fields and entries, and write puts each entry's content
 * and that manifest into a directory. component_names, make_package and standard_package produce
 * the entry lists that feed it. run forks and execs a program with standard input from /dev/null
 * and both output streams captured through one pipe, and sign_manifest calls openssl through it.
 */
#include "fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "digest/sha256.h"

std::string fixture_package::manifest() const {
  // Schema and revision are spliced in unquoted, so a test can place any JSON text there, such as
  // a string or a fraction.
  std::string m = "{\"schema\":" + schema + ",\"release\":\"" + release + "\",";
  if (!revision.empty()) m += "\"revision\":" + revision + ",";
  m += "\"version\":\"" + version + "\",\"product\":\"oppo-morvia-app\",\"update_format\":1,";
  m += extra + "\"files\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    const fixture_entry& e = entries[i];
    if (i > 0) m += ",";
    // An empty size or sha256 falls back to the computed value, so setting either one injects
    // exactly one wrong value.
    std::string size = e.size.empty() ? std::to_string(e.content.size()) : e.size;
    std::string sha = e.sha256.empty() ? digest_of(e.content) : e.sha256;
    m += "{\"name\":\"" + e.name + "\",\"size\":" + size + ",\"sha256\":\"" + sha + "\"}";
  }
  return m + "]}";
}

void fixture_package::write(const std::string& dir, bool store_modes) const {
  for (const fixture_entry& e : entries) {
    bool logo = e.name == "logo.png";
    int mode = store_modes ? (logo ? 0600 : 0700) : (logo ? 0644 : 0755);
    write_file(dir + "/" + e.name, e.content, mode);
  }
  write_file(dir + "/manifest.json", manifest(), store_modes ? 0600 : 0644);
}

// A name's position in the table is its slot. Without logo.png, every later name moves up by one.
// resize drops trailing names, or pads with empty strings when count exceeds the names left, as in
// 13 without the logo (12 names).
std::vector<std::string> component_names(uint32_t count, bool legacy, bool logo) {
  static const char* const all[] = {
      "morvia-manager", "morvia-playback", "morvia-browser", "emby-client", "scene-builder",
      "morvia-entry",   "morvia-config",   "lvgl-morvia",    "logo.png",    "start.sh",
      "morvia-install", "oppo-osd",        "morvia-smb",
  };
  std::vector<std::string> names;
  for (const char* n : all) {
    if (!logo && std::string(n) == "logo.png") continue;
    names.push_back(legacy && std::string(n) == "morvia-entry" ? "home-watch" : n);
  }
  names.resize(count);
  return names;
}

fixture_package make_package(const std::vector<std::string>& names) {
  fixture_package p;
  for (const std::string& n : names) {
    // Each content embeds its name, so every entry gets a distinct digest.
    p.entries.push_back({n, "#!/bin/sh\n# component " + n + "\nexit 0\n", "", ""});
  }
  return p;
}

fixture_package standard_package() {
  // Thirteen names minus the last: the list ends at oppo-osd.
  return make_package(component_names(12, false, true));
}

std::string digest_of(const std::string& bytes) {
  char text[kDigestText];
  inst_hash(bytes.data(), bytes.size(), text);
  return text;
}

// unlink first so an existing file, with its links and mode, is replaced rather than reused.
void sparse_file(const std::string& path, uint64_t size) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    throw std::runtime_error("cannot make " + path);
  }
  ::close(fd);
}

int run(const std::vector<std::string>& argv, std::string* output) {
  int pipe_fds[2];
  // Both ends close on exec. The dup2 copies on 1 and 2 do not carry the flag, so the program
  // keeps only those copies.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, 0) != 0 || ::dup2(pipe_fds[1], 1) != 1 ||
        ::dup2(pipe_fds[1], 2) != 2) {
      // Status 127 tells the caller the setup or exec failed. _exit skips the parent's exit
      // handlers in the child.
      _exit(127);
    }
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file, or any error other than EINTR, ends the read.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (output != nullptr) *output = out;
  // A death by signal gives -1, never a status that could be mistaken for an exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void sign_manifest(const std::string& dir, const std::string& key) {
  std::string out;
  int status = run({"/usr/bin/openssl", "dgst", "-sha256", "-sign", key, "-out",
                    dir + "/manifest.sig", dir + "/manifest.json"},
                   &out);
  // The combined openssl output goes into the exception.
  if (status != 0) throw std::runtime_error("openssl could not sign: " + out);
  // Private, as an update file's payload holds it.
  ::chmod((dir + "/manifest.sig").c_str(), 0600);
}
