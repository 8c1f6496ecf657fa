// The fake native program of the simulated player: a stand-in for the player's
// own program, with just the behaviour the installer relies on.
//
//   - its HTTP API on 127.0.0.1:436 (HTTP/1.0, one request per connection):
//     getglobalinfo, getmovieplayinfo, getmainfirmwareversion, sendremotekey;
//   - the login notice on UDP 127.0.0.1:7624;
//   - the home-screen state in its memory at the fixed addresses of its memory
//     layout, so that /proc/<pid>/mem reads at those addresses find it;
//   - a mode (home menu, SETUP, playing, broken answers, ...) that a control
//     socket switches while it runs, and counters the same socket reports.
//
// Padded copies of this executable carry a trailer naming the stock build they
// stand for ("#morvia-fake-native row=R layout=L"); a copy maps its state at
// the addresses of that layout.
//
// Usage: bdpprog [--mode MODE] [--layout N] [--control PATH] [--background]
//                [--late-ms N] [--player-style S] [--bbkver V]
// Control words (one line each on the control socket): a MODE, status,
// home-key-works, home-key-ignored, firmware=STYLE/VERSION, quit, and for
// tests of what happens between two steps of the installer:
//   after=ENDPOINT:N:ACTION  when the N-th request to ENDPOINT from now
//                            arrives: switch to the mode ACTION (the request
//                            is still answered in the mode it found), create
//                            the file touch:PATH, or restart once its
//                            connection is done (a new process takes over,
//                            this one ends);
//   reexec                   the same process runs whatever file now sits at
//                            the path it was started from.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kApiPort = 436;
constexpr int kLoginPort = 7624;
constexpr char kDefaultControl[] = "/tmp/morvia-sim/native.sock";
constexpr char kLoginNotice[] = "NOTIFY OREMOTE LOGIN";
constexpr char kHomeQuery[] = "%7B%22key%22%3A%22HOM%22%7D";
constexpr size_t kRequestLimit = 65536;
constexpr size_t kOversize = 2097152;     // the client's whole answer buffer
constexpr size_t kLargestBody = 1129216;  // the longest document the installer parses

// ---- modes ----

struct home_memory {
  uint32_t state, copy, guard_word;
  uint8_t guard_byte;
};

constexpr home_memory kAtHome = {1, 1, 0, 0};
constexpr home_memory kAway = {4, 4, 0, 1};  // a state elsewhere, guard byte set
constexpr home_memory kState7 = {7, 7, 0, 0};
constexpr home_memory kCopyDiffers = {1, 2, 0, 0};
constexpr home_memory kGuardWord = {1, 1, 1, 0};

// The form of every answer in a mode.
enum class answer_form {
  plain,              // HTTP/1.0 200 with Content-Length
  duplicated,         // every answer names its main member twice
  malformed,          // the body cut mid-document
  chunked,            // HTTP/1.1 with Transfer-Encoding: chunked
  chunked_lowercase,  // the same header in lower case
  redirect,           // a 200 that carries a Location header
  non_200,            // HTTP/1.1 204 No Content
  http2,              // HTTP/2 200
  oversize,           // exactly 2,097,152 bytes in all
  largest,            // every body as long as a parsed document may be
};

// What happens to a connection once its request has been read.
enum class conduct {
  answer,  // answer at once
  close,   // close without a word
  hold,    // accept, never answer, keep the connection until the peer leaves
  late,    // answer after --late-ms
};

struct mode_row {
  const char* name;
  const char* screen;   // "activeapp"
  const char* playing;  // the is_..._playing member that is true, or null
  bool film;            // getmovieplayinfo reports a loaded film
  home_memory memory;   // the home-screen words
  answer_form form;
  conduct how;
  bool home_key_moves;  // a working HOME key brings it to the home menu
  bool wakes_on_login;  // the login notice brings it to the home menu
};

// The first row is the home menu, where HOME and the login notice lead.
constexpr mode_row kModes[] = {
    {"home", "mediac", nullptr, false, kAtHome, answer_form::plain, conduct::answer, false, false},
    {"setup", "SETUP", nullptr, false, kAway, answer_form::plain, conduct::answer, true, false},
    {"screensaver", "scrn_svr", nullptr, false, kAway, answer_form::plain, conduct::answer, true,
     false},
    {"playing-video", "mediac", "is_video_playing", true, kAway, answer_form::plain,
     conduct::answer, false, false},
    {"playing-disc", "mediac", "is_disc_playing", true, kAway, answer_form::plain, conduct::answer,
     false, false},
    {"playing-bdmv", "mediac", "is_bdmv_playing", true, kAway, answer_form::plain, conduct::answer,
     false, false},
    {"playing-audio", "mediac", "is_audio_playing", false, kAway, answer_form::plain,
     conduct::answer, false, false},
    {"playing-picture", "mediac", "is_pic_playing", false, kAway, answer_form::plain,
     conduct::answer, false, false},
    // Home menu and home memory, nothing playing: only the film answer tells.
    {"film-loaded", "mediac", nullptr, true, kAtHome, answer_form::plain, conduct::answer, false,
     false},
    // Menu code 1 with memory that is not the home state, each in its own way.
    {"home-menu-not-home", "mediac", nullptr, false, kAway, answer_form::plain, conduct::answer,
     true, false},
    {"home-state-7", "mediac", nullptr, false, kState7, answer_form::plain, conduct::answer, true,
     false},
    {"home-copy-differs", "mediac", nullptr, false, kCopyDiffers, answer_form::plain,
     conduct::answer, true, false},
    {"home-guard-word", "mediac", nullptr, false, kGuardWord, answer_form::plain, conduct::answer,
     true, false},
    {"silent-until-login", "mediac", nullptr, false, kAtHome, answer_form::plain, conduct::close,
     false, true},
    {"silent", "mediac", nullptr, false, kAtHome, answer_form::plain, conduct::close, false, false},
    {"mute", "mediac", nullptr, false, kAtHome, answer_form::plain, conduct::hold, false, false},
    {"late", "mediac", nullptr, false, kAtHome, answer_form::plain, conduct::late, false, false},
    {"chunked", "mediac", nullptr, false, kAtHome, answer_form::chunked, conduct::answer, false,
     false},
    {"chunked-lowercase", "mediac", nullptr, false, kAtHome, answer_form::chunked_lowercase,
     conduct::answer, false, false},
    {"redirect", "mediac", nullptr, false, kAtHome, answer_form::redirect, conduct::answer, false,
     false},
    {"non-200", "mediac", nullptr, false, kAtHome, answer_form::non_200, conduct::answer, false,
     false},
    {"http2", "mediac", nullptr, false, kAtHome, answer_form::http2, conduct::answer, false, false},
    {"oversize", "mediac", nullptr, false, kAtHome, answer_form::oversize, conduct::answer, false,
     false},
    {"malformed", "mediac", nullptr, false, kAtHome, answer_form::malformed, conduct::answer, false,
     false},
    {"duplicated", "mediac", nullptr, false, kAtHome, answer_form::duplicated, conduct::answer,
     false, false},
    {"largest", "mediac", nullptr, false, kAtHome, answer_form::largest, conduct::answer, false,
     false},
};

const mode_row* const kHomeMode = &kModes[0];

const mode_row* parse_mode(const std::string& text) {
  for (const mode_row& row : kModes) {
    if (text == row.name) return &row;
  }
  return nullptr;
}

// ---- memory layouts ----

struct layout_addresses {
  uintptr_t state, copy, guard_word, guard_byte;
};

// Rows 0-3 and 5 share one address set; 4 and 6 have their own.
layout_addresses layout_row(int layout) {
  if (layout == 4) return {0x13FD718, 0x13FD720, 0x15ACFB4, 0x13FD9D6};
  if (layout == 6) return {0x13FD720, 0x13FD728, 0x15ACFBC, 0x13FD9DE};
  return {0x13F4718, 0x13F4720, 0x15A3FB4, 0x13F49D6};
}

// ---- state ----

struct counters {
  unsigned long global = 0, movie = 0, firmware = 0, remote = 0, other = 0;
  unsigned long malformed = 0, home_presses = 0, logins = 0, other_datagrams = 0;
};

// One thing to do once, when the count-th request to endpoint (counted from
// when it was set) arrives.
enum class trigger_action {
  none,
  mode,     // switch to a mode
  touch,    // create a file
  restart,  // hand over to a new process, as a restarted native program would
};

struct trigger {
  std::string endpoint;
  unsigned long count = 0;
  trigger_action action = trigger_action::none;
  const mode_row* mode = nullptr;
  std::string path;
};

struct fake {
  const mode_row* current = kHomeMode;
  int layout = 1;
  int row = -1;
  bool home_key_works = true;
  int late_ms = 2000;
  std::string player_style = "UDP-205";
  std::string bbkver = "20XCN-65-0132";
  std::string last_request;
  std::string self_path;  // the path this program was started from
  std::string control_path;
  int tcp = -1;
  int udp = -1;
  counters count;
  trigger after;
  layout_addresses addr{};
};

fake g;

int64_t now_ms() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bdpprog: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void write_memory() {
  const home_memory& v = g.current->memory;
  std::memcpy(reinterpret_cast<void*>(g.addr.state), &v.state, 4);
  std::memcpy(reinterpret_cast<void*>(g.addr.copy), &v.copy, 4);
  std::memcpy(reinterpret_cast<void*>(g.addr.guard_word), &v.guard_word, 4);
  std::memcpy(reinterpret_cast<void*>(g.addr.guard_byte), &v.guard_byte, 1);
  // Stops the compiler from treating the stores as dead: the only reader is
  // another process.
  __asm__ __volatile__("" ::: "memory");
}

void set_mode(const mode_row* m) {
  g.current = m;
  write_memory();
}

// Maps the pages that hold the four words at their fixed addresses. Every
// other byte of those pages is 0xFF, so a reader that uses the wrong address
// within a page does not see a home state by accident.
void map_layout() {
  g.addr = layout_row(g.layout);
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t pages[2] = {g.addr.state & ~(page - 1), g.addr.guard_word & ~(page - 1)};
  for (int i = 0; i < 2; ++i) {
    if (i == 1 && pages[1] == pages[0]) break;
    void* want = reinterpret_cast<void*>(pages[i]);
    void* got = mmap(want, page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED) die("cannot map the home-screen state");
    if (got != want) {
      errno = EEXIST;
      die("the home-screen state address is taken");
    }
    std::memset(got, 0xFF, page);
  }
  // The state and copy of each layout lie in the first page with the guard byte.
  if (((g.addr.copy | g.addr.guard_byte) & ~(page - 1)) != pages[0]) {
    errno = EINVAL;
    die("layout does not fit the mapped pages");
  }
  write_memory();
}

// The trailer of a padded copy: "#morvia-fake-native row=R layout=L".
void read_trailer() {
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  char tail[129] = {};
  if (fstat(fd, &st) == 0 && st.st_size > 128) {
    ssize_t n = pread(fd, tail, 128, st.st_size - 128);
    if (n == 128) {
      const char* mark = static_cast<const char*>(memmem(tail, 128, "#morvia-fake-native ", 20));
      int row = -1;
      int layout = -1;
      if (mark != nullptr &&
          std::sscanf(mark, "#morvia-fake-native row=%d layout=%d", &row, &layout) == 2 &&
          layout >= 0 && layout <= 6) {
        g.row = row;
        g.layout = layout;
      }
    }
  }
  close(fd);
}

// ---- answers ----

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

constexpr const char* kPlayingFlags[] = {
    "is_video_playing", "is_disc_playing", "is_bdmv_playing", "is_audio_playing", "is_pic_playing",
};

std::string global_info(const mode_row& m) {
  const bool twice = m.form == answer_form::duplicated;
  std::string app = ",\"activeapp\":" + json_string(m.screen);
  std::string body = "{\"success\":true" + app + (twice ? app : "");
  for (const char* f : kPlayingFlags) {
    const bool on = m.playing != nullptr && std::strcmp(m.playing, f) == 0;
    body += ",\"" + std::string(f) + "\":" + (on ? "true" : "false");
  }
  return body + "}";
}

std::string movie_info(const mode_row& m) {
  if (m.film) {
    return "{\"success\":true,\"playinfo\":{\"title\":\"Sample\",\"elapsed\":1234,\"total\":5400}}";
  }
  if (m.form == answer_form::duplicated) {
    return "{\"success\":false,\"success\":false,\"retInfo\":\"function failed.\"}";
  }
  return "{\"success\":false,\"retInfo\":\"function failed.\"}";
}

std::string firmware_info(const mode_row& m) {
  std::string style = "\"player_style\":" + json_string(g.player_style);
  std::string body = "{\"success\":true," + style;
  if (m.form == answer_form::duplicated) body += "," + style;
  return body + ",\"bbkver\":" + json_string(g.bbkver) + "}";
}

// The answer's object with one more member, arrays nested as deep as fits,
// so that the body is exactly as long as a document the installer parses may
// be (1,129,216 bytes) and costs the parser the most memory such a length can.
std::string largest_body(const std::string& body) {
  std::string open = body.substr(0, body.size() - 1) + ",\"padding\":";
  const size_t levels = (kLargestBody - open.size() - 1) / 2;
  std::string all = open + std::string(levels, '[') + std::string(levels, ']') + "}";
  all.resize(kLargestBody, ' ');
  return all;
}

std::string response(const mode_row& m, const std::string& endpoint) {
  std::string body;
  if (endpoint == "getglobalinfo") {
    body = global_info(m);
  } else if (endpoint == "getmovieplayinfo") {
    body = movie_info(m);
  } else if (endpoint == "getmainfirmwareversion") {
    body = firmware_info(m);
  } else if (endpoint == "sendremotekey") {
    body = m.form == answer_form::duplicated ? "{\"success\":true,\"success\":true}"
                                             : "{\"success\":true}";
  } else {
    return "HTTP/1.0 404 Not Found\r\nConnection: close\r\n\r\n";
  }
  if (m.form == answer_form::malformed) body.resize(body.size() / 2);  // cut mid-document
  if (m.form == answer_form::largest) body = largest_body(body);

  const std::string length = std::to_string(body.size());
  switch (m.form) {
    case answer_form::plain:
    case answer_form::duplicated:
    case answer_form::malformed:
    case answer_form::largest:
      break;
    case answer_form::chunked:
    case answer_form::chunked_lowercase: {
      char size[16];
      std::snprintf(size, sizeof size, "%zx", body.size());
      return std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n") +
             (m.form == answer_form::chunked ? "Transfer-Encoding" : "transfer-encoding") +
             ": chunked\r\n\r\n" + size + "\r\n" + body + "\r\n0\r\n\r\n";
    }
    case answer_form::redirect:
      return "HTTP/1.0 200 OK\r\nLocation: http://127.0.0.1:436/elsewhere\r\nContent-Length: " +
             length + "\r\n\r\n" + body;
    case answer_form::non_200:
      return "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    case answer_form::http2:
      return "HTTP/2 200\r\ncontent-type: application/json\r\ncontent-length: " + length +
             "\r\n\r\n" + body;
    case answer_form::oversize: {
      // A valid answer padded with JSON whitespace to the client's whole
      // buffer, so only its length can be the reason to refuse it.
      std::string all = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + body;
      all.resize(kOversize, ' ');
      return all;
    }
  }
  return "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + length +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A query must be percent-encoded: unreserved bytes and "%" with two
// upper-case hexadecimal digits only.
bool encoded_properly(const std::string& query) {
  for (size_t i = 0; i < query.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(query[i]);
    bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) continue;
    if (c != '%' || i + 2 >= query.size()) return false;
    for (int k = 1; k <= 2; ++k) {
      char h = query[i + k];
      if (!((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'))) return false;
    }
    i += 2;
  }
  return true;
}

// ---- connections ----

struct connection {
  int fd = -1;
  bool control = false;
  bool handled = false;
  bool hold = false;      // never answer; keep the connection until the peer leaves
  bool eof = false;       // the peer has finished sending
  bool restart = false;   // hand over to a new process once this connection ends
  int64_t answer_at = 0;  // monotonic ms; the answer waits until then
  std::string in;
  std::string out;
  size_t sent = 0;
  ~connection() {
    if (fd >= 0) close(fd);
  }
};

std::vector<std::unique_ptr<connection>> conns;

enum class outcome { keep, close_now };

// The whole request as the installer must send it; anything else is counted.
bool exact_request(const std::string& req, const std::string& target) {
  return req == "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:436\r\nConnection: close\r\n\r\n";
}

// Runs the trigger when this request is its count-th one.
void count_for_trigger(connection& c, const std::string& endpoint) {
  trigger& t = g.after;
  if (t.action == trigger_action::none || endpoint != t.endpoint || --t.count != 0) return;
  const trigger_action action = t.action;
  t.action = trigger_action::none;
  switch (action) {
    case trigger_action::none:
      break;
    case trigger_action::mode:
      set_mode(t.mode);
      break;
    case trigger_action::touch: {
      int fd = open(t.path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
      break;
    }
    case trigger_action::restart:
      c.restart = true;
      break;
  }
}

outcome handle_request(connection& c) {
  c.handled = true;
  size_t end = c.in.find("\r\n\r\n");
  std::string req = c.in.substr(0, end + 4);
  size_t line_end = req.find("\r\n");
  std::string line = req.substr(0, line_end);
  g.last_request = line;

  std::string target;
  if (line.compare(0, 4, "GET ") == 0) {
    size_t sp = line.find(' ', 4);
    if (sp != std::string::npos) target = line.substr(4, sp - 4);
  }
  std::string endpoint;
  std::string query;
  bool has_query = false;
  if (!target.empty() && target[0] == '/') {
    size_t q = target.find('?');
    endpoint = target.substr(1, q == std::string::npos ? std::string::npos : q - 1);
    if (q != std::string::npos) {
      has_query = true;
      query = target.substr(q + 1);
    }
  }
  if (target.empty() || !exact_request(c.in, target) || !encoded_properly(query)) {
    ++g.count.malformed;
  }

  // The mode the request arrived in answers it, whatever it changes into.
  const mode_row& m = *g.current;
  if (endpoint == "getglobalinfo") {
    ++g.count.global;
  } else if (endpoint == "getmovieplayinfo") {
    ++g.count.movie;
  } else if (endpoint == "getmainfirmwareversion") {
    ++g.count.firmware;
  } else if (endpoint == "sendremotekey") {
    ++g.count.remote;
    if (has_query && query == kHomeQuery) {
      ++g.count.home_presses;
      if (g.home_key_works && m.home_key_moves) set_mode(kHomeMode);
    }
  } else {
    ++g.count.other;
  }
  count_for_trigger(c, endpoint);

  switch (m.how) {
    case conduct::close:
      return outcome::close_now;
    case conduct::hold:
      c.hold = true;
      return outcome::keep;
    case conduct::late:
      c.answer_at = now_ms() + g.late_ms;
      break;
    case conduct::answer:
      break;
  }
  c.out = response(m, endpoint);
  return outcome::keep;
}

std::string status_json() {
  const counters& n = g.count;
  std::string s = "{\"pid\":" + std::to_string(getpid());
  s += ",\"mode\":" + json_string(g.current->name);
  s += ",\"layout\":" + std::to_string(g.layout);
  s += ",\"row\":" + std::to_string(g.row);
  s += ",\"home_key\":" + json_string(g.home_key_works ? "works" : "ignored");
  s += ",\"requests\":{\"getglobalinfo\":" + std::to_string(n.global);
  s += ",\"getmovieplayinfo\":" + std::to_string(n.movie);
  s += ",\"getmainfirmwareversion\":" + std::to_string(n.firmware);
  s += ",\"sendremotekey\":" + std::to_string(n.remote);
  s += ",\"other\":" + std::to_string(n.other) + "}";
  s += ",\"malformed_requests\":" + std::to_string(n.malformed);
  s += ",\"home_presses\":" + std::to_string(n.home_presses);
  s += ",\"login_notices\":" + std::to_string(n.logins);
  s += ",\"other_datagrams\":" + std::to_string(n.other_datagrams);
  s += ",\"last_request\":" + json_string(g.last_request) + "}\n";
  return s;
}

// after=ENDPOINT:COUNT:ACTION, ACTION a MODE, "restart" or "touch:PATH".
bool parse_trigger(const std::string& word, trigger* t) {
  const size_t first = word.find(':', 6);
  const size_t second = first == std::string::npos ? first : word.find(':', first + 1);
  if (word.compare(0, 6, "after=") != 0 || second == std::string::npos) return false;
  t->endpoint = word.substr(6, first - 6);
  const std::string count = word.substr(first + 1, second - first - 1);
  const std::string action = word.substr(second + 1);
  if (t->endpoint.empty() || count.empty() || count.size() > 6 ||
      count.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  t->count = std::stoul(count);
  if (t->count == 0) return false;
  if (action == "restart") {
    t->action = trigger_action::restart;
  } else if (action.compare(0, 6, "touch:") == 0 && action.size() > 7 && action[6] == '/') {
    t->action = trigger_action::touch;
    t->path = action.substr(6);
  } else if ((t->mode = parse_mode(action)) != nullptr) {
    t->action = trigger_action::mode;
  } else {
    return false;
  }
  return true;
}

[[noreturn]] void reexec();

void handle_control(connection& c) {
  c.handled = true;
  std::string word = c.in.substr(0, c.in.find('\n'));
  trigger t;
  if (word == "status") {
    c.out = status_json();
  } else if (const mode_row* m = parse_mode(word)) {
    set_mode(m);
    c.out = "ok\n";
  } else if (word == "home-key-works" || word == "home-key-ignored") {
    g.home_key_works = word == "home-key-works";
    c.out = "ok\n";
  } else if (word.compare(0, 9, "firmware=") == 0 && word.find('/') != std::string::npos) {
    size_t slash = word.find('/');
    g.player_style = word.substr(9, slash - 9);
    g.bbkver = word.substr(slash + 1);
    c.out = "ok\n";
  } else if (parse_trigger(word, &t)) {
    g.after = t;
    c.out = "ok\n";
  } else if (word == "reexec") {
    // The answer first: the connection closes with the old program image.
    if (send(c.fd, "ok\n", 3, MSG_NOSIGNAL) != 3) _exit(1);
    reexec();
  } else if (word == "quit") {
    // The answer's connection closes only as the process exits, after its
    // memory (and so its executable link) is gone: once the caller sees the
    // end of the answer, no scan finds this process any more, and a
    // successor started then is the only native program.
    unlink(g.control_path.c_str());
    if (send(c.fd, "ok\n", 3, MSG_NOSIGNAL) == 3) _exit(0);
    _exit(1);
  } else {
    c.out = "error: unknown control word: " + word + "\n";
  }
}

// ---- sockets ----

// A socket bound to a loopback port. A second fake (two native processes)
// shares both ports, hence SO_REUSEPORT.
int bind_loopback(int type, uint16_t port, const char* what) {
  int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die(what);
  return fd;
}

int listen_tcp() {
  int fd = bind_loopback(SOCK_STREAM, kApiPort, "bind 127.0.0.1:436");
  if (listen(fd, 64) != 0) die("listen");
  return fd;
}

int listen_udp() {
  return bind_loopback(SOCK_DGRAM, kLoginPort, "bind 127.0.0.1:7624");
}

int listen_control(const char* path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof a.sun_path) {
    errno = ENAMETOOLONG;
    die(path);
  }
  std::strcpy(a.sun_path, path);
  // The directory of the default path is the simulator's scratch directory.
  std::string dir(path);
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) mkdir(dir.substr(0, slash).c_str(), 0755);
  unlink(path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die(path);
  if (listen(fd, 16) != 0) die("listen");
  return fd;
}

// The same process (number and start time) runs a fresh image of whatever
// file now sits at the path it was started from, in the current mode; its
// counters start again from zero.
[[noreturn]] void reexec() {
  const std::string layout = std::to_string(g.layout);
  const std::string late = std::to_string(g.late_ms);
  execl(g.self_path.c_str(), g.self_path.c_str(), "--mode", g.current->name, "--layout",
        layout.c_str(), "--late-ms", late.c_str(), "--player-style", g.player_style.c_str(),
        "--bbkver", g.bbkver.c_str(), "--control", g.control_path.c_str(),
        static_cast<char*>(nullptr));
  die("reexec");
}

// A restart as a process watcher would do it: a new process (another number
// and start time) takes over every socket and the state, and this one ends.
// The predecessor's copy of the finished connection closes only with its
// exit, after its memory (and so its executable link) is gone, so a client
// that sees the end of the answer finds only the successor.
void restart_now() {
  pid_t child = fork();
  if (child < 0) die("fork");
  if (child > 0) _exit(0);
}

void accept_from(int listener, bool control) {
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    auto c = std::make_unique<connection>();
    c->fd = fd;
    c->control = control;
    conns.push_back(std::move(c));
  }
}

void read_datagrams(int fd) {
  for (;;) {
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return;
    if (static_cast<size_t>(n) == sizeof kLoginNotice - 1 &&
        std::memcmp(buf, kLoginNotice, sizeof kLoginNotice - 1) == 0) {
      ++g.count.logins;
      if (g.current->wakes_on_login) set_mode(kHomeMode);
    } else {
      ++g.count.other_datagrams;
    }
  }
}

// Reads what arrived; false when the connection is finished.
bool read_connection(connection& c) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (n == 0) {
      // A client that gave up on a late answer is not waited for.
      c.eof = true;
      return c.handled && !c.hold && !c.out.empty();
    }
    if (c.handled) continue;  // anything after the request is ignored
    c.in.append(buf, static_cast<size_t>(n));
    if (c.in.size() > kRequestLimit) return false;
    if (c.control) {
      if (c.in.find('\n') != std::string::npos) handle_control(c);
    } else if (c.in.find("\r\n\r\n") != std::string::npos) {
      if (handle_request(c) == outcome::close_now) return false;
    }
  }
}

// Writes what is due; false when the connection is finished.
bool write_connection(connection& c) {
  while (c.sent < c.out.size()) {
    ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    c.sent += static_cast<size_t>(n);
  }
  return false;  // answered: close, which the HTTP/1.0 client waits for
}

bool due(const connection& c, int64_t now) {
  return c.handled && !c.hold && !c.out.empty() && now >= c.answer_at;
}

[[noreturn]] void serve(int control) {
  for (;;) {
    std::vector<pollfd> fds = {{g.tcp, POLLIN, 0}, {g.udp, POLLIN, 0}, {control, POLLIN, 0}};
    const int64_t now = now_ms();
    int timeout = -1;
    for (auto& c : conns) {
      short ev = c->eof ? 0 : POLLIN;
      if (due(*c, now)) ev |= POLLOUT;
      if (c->handled && !c->hold && !c->out.empty() && c->answer_at > now) {
        int wait = static_cast<int>(c->answer_at - now);
        if (timeout < 0 || wait < timeout) timeout = wait;
      }
      fds.push_back({c->fd, ev, 0});
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) die("poll");
    if (fds[0].revents & POLLIN) accept_from(g.tcp, false);
    if (fds[1].revents & POLLIN) read_datagrams(g.udp);
    if (fds[2].revents & POLLIN) accept_from(control, true);

    std::vector<std::unique_ptr<connection>> keep;
    const size_t polled = fds.size() - 3;
    for (size_t i = 0; i < conns.size(); ++i) {
      connection& c = *conns[i];
      bool alive = true;
      if (i < polled) {
        short rev = fds[i + 3].revents;
        if (rev & (POLLIN | POLLHUP | POLLERR)) alive = read_connection(c);
      }
      if (alive && due(c, now_ms())) alive = write_connection(c);
      if (!alive && c.restart) restart_now();
      if (alive) keep.push_back(std::move(conns[i]));
    }
    conns = std::move(keep);
  }
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bdpprog [--mode MODE] [--layout N] [--control PATH] [--background]\n"
               "               [--late-ms N] [--player-style S] [--bbkver V]\nmodes:");
  for (const mode_row& m : kModes) std::fprintf(stderr, " %s", m.name);
  std::fprintf(stderr, "\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  read_trailer();
  g.self_path = argv[0];
  const char* control_path = kDefaultControl;
  bool background = false;
  const mode_row* start = kHomeMode;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--background") {
      background = true;
    } else if (a == "--mode" && has_value) {
      start = parse_mode(argv[++i]);
      if (start == nullptr) usage();
    } else if (a == "--layout" && has_value) {
      g.layout = std::atoi(argv[++i]);
      if (g.layout < 0 || g.layout > 6) usage();
    } else if (a == "--control" && has_value) {
      control_path = argv[++i];
    } else if (a == "--late-ms" && has_value) {
      g.late_ms = std::atoi(argv[++i]);
    } else if (a == "--player-style" && has_value) {
      g.player_style = argv[++i];
    } else if (a == "--bbkver" && has_value) {
      g.bbkver = argv[++i];
    } else {
      usage();
    }
  }
  g.current = start;
  map_layout();
  g.tcp = listen_tcp();
  g.udp = listen_udp();
  int control = listen_control(control_path);
  g.control_path = control_path;

  // Everything listens before the caller is told to go on.
  if (background) {
    pid_t child = fork();
    if (child < 0) die("fork");
    if (child > 0) _exit(0);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
  }
  serve(control);
}
