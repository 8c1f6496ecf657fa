// bench-json: the memory and time json_read takes for documents of the largest
// accepted length built to cost as much as the format allows, valid and not.
//
//   bench-json
//
// Each document is parsed in a child process of its own. The child builds the
// text, resets its peak resident set (/proc/self/clear_refs), parses, and
// reports how far the peak rose above what it held before the parse: the
// memory the parse itself made resident, pool and work space together. One
// line per document: "NAME RESULT PEAK_KIB MILLISECONDS".
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json/json.h"

namespace {

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string padded(std::string s) {
  if (s.size() < kJsonMaxInput) s.append(kJsonMaxInput - s.size(), ' ');
  return s;
}

std::string nested(const std::string& open, const std::string& inner, const std::string& close) {
  const size_t levels = (kJsonMaxInput - inner.size()) / (open.size() + close.size());
  return padded(repeat(open, levels) + inner + repeat(close, levels));
}

std::string flat(const char* open, const std::string& item, const char* close) {
  const size_t n = (kJsonMaxInput - 2) / (item.size() + 1);
  std::string s = open + item;
  s.reserve(kJsonMaxInput);
  for (size_t i = 1; i < n; ++i) s += "," + item;
  return padded(s + close);
}

std::string document(int which) {
  switch (which) {
    case 0:
      return nested("[", "", "]");
    case 1:
      return nested(R"({"":)", "{}", "}");
    case 2:
      return flat("[", "0", "]");
    case 3:
      return flat("{", R"("":0)", "}");
    case 4:
      return flat("[", R"("")", "]");
    case 5:
      return flat("[", R"(")" + std::string(14, 'a') + R"(")", "]");
    case 6:
      return R"([")" + std::string(kJsonMaxInput - 4, 'a') + R"("])";
    case 7:
      return padded(R"({"success":true,"state":"HOME","playinfo":{"is_video_playing":false}})");
    case 8:
      return std::string(kJsonMaxInput, '[');
    case 9: {
      std::string s = repeat("[0,", kJsonMaxInput / 3);
      return s + std::string(kJsonMaxInput - s.size(), '[');
    }
    case 10: {
      // Balanced, so only the parser finds the fault, after building it all.
      const size_t levels = (kJsonMaxInput - 1) / 2;
      std::string s = repeat("[", levels) + repeat("]", levels);
      s.resize(kJsonMaxInput - 1, ' ');
      return s + "x";
    }
    case 11: {
      std::string s = flat("[", "0", "]");
      s.back() = 'x';
      return s;
    }
    default:
      return std::string();
  }
}

constexpr const char* kNames[] = {
    "nested-arrays",     "nested-objects",        "many-zeros",
    "many-tiny-members", "many-empty-strings",    "many-14-byte-strings",
    "one-long-string",   "small-object-padded",   "unclosed-arrays",
    "unclosed-zeros",    "nested-arrays+bad-end", "many-zeros+bad-end",
};
constexpr int kCases = sizeof kNames / sizeof kNames[0];

long status_kib(const char* key) {
  FILE* f = fopen("/proc/self/status", "re");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  const size_t n = strlen(key);
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, key, n) == 0) {
      kib = strtol(line + n, nullptr, 10);
      break;
    }
  }
  fclose(f);
  return kib;
}

bool reset_peak() {
  int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, "5", 1) == 1;
  close(fd);
  return ok;
}

double now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

int run_case(int which) {
  const std::string text = document(which);
  if (text.size() != kJsonMaxInput) {
    fprintf(stderr, "bench-json: %s is %zu bytes, not %zu\n", kNames[which], text.size(),
            kJsonMaxInput);
    return 1;
  }
  if (!reset_peak()) {
    perror("clear_refs");
    return 1;
  }
  const long before = status_kib("VmRSS:");
  json_handle h;
  const double start = now_ms();
  const int parsed = json_read(text.data(), text.size(), h);
  json_release(h);
  const double took = now_ms() - start;
  const long peak = status_kib("VmHWM:");
  printf("%s %s %ld %.1f\n", kNames[which], parsed ? "parsed" : "refused", peak - before, took);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 1) {
    fprintf(stderr, "usage: %s\n", argv[0]);
    return 2;
  }
  fflush(stdout);
  int failed = 0;
  for (int i = 0; i < kCases; ++i) {
    pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      return 1;
    }
    if (pid == 0) {
      int code = run_case(i);
      fflush(stdout);
      _exit(code);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "bench-json: %s failed\n", kNames[i]);
      failed = 1;
    }
  }
  return failed;
}
