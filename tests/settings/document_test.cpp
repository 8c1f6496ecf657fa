// The settings document: a valid base document and one change per case.
#include "rapidjson/document.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"
#include "gtest/gtest.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"
#include "reasons_expected.h"
#include "settings/settings.h"
#include "support/tmpdir.h"

namespace {

// The base document passes the checker unchanged (the "base" case), and every case in this file
// edits a copy of it. Share 0 is an SMB share with an account. Share 1 is an NFS share that
// carries none of the SMB members. The single pin names library "films", which is share 0's
// library_id. Interface members other than language, motion and library_columns are absent, so
// their defaults apply.
const char kBase[] = R"json({
  "schema_version": 1,
  "generation": "0123456789abcdef0123456789abcdef",
  "storage_model": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
  "server": "http://media.local:8096",
  "server_id": "srv_01",
  "user_id": "user-7",
  "token": "abcdefghijklmnop0123",
  "username": "alice",
  "shares": [
    {"id": 1, "name": "Films", "protocol": "smb", "server": "192.168.1.20",
     "smb_host": "nas.local", "root": "Movies", "directory": "HD",
     "prefix": "C:\\Movies\\HD", "library_id": "films", "version": "1.0",
     "guest": false, "native_login": false,
     "username": "bob", "password": "pw", "domain": "WORKGROUP"},
    {"id": 2, "name": "Shows", "protocol": "nfs", "server": "192.168.1.21",
     "root": "/export/tv", "directory": "", "prefix": "/mnt/tv", "library_id": "shows"}
  ],
  "interface": {"language": "zh-CN", "motion": "standard", "library_columns": 6},
  "library_pins": [
    {"library_id": "films", "salt": "00112233445566778899aabbccddeeff",
     "verifier": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}
  ]
})json";

// apply() compares each edit's value with this marker before parsing it as JSON. So the marker
// itself is never parsed, and it means "erase the member at the path".
const char kRemove[] = "<remove>";

// Path "a/0/b" names a member or array element of the document. A path that
// starts with '+' adds one more member with that key (a duplicate) instead of
// replacing. The value is JSON text, or kRemove to erase the member.
struct edit {
  // Slash-separated segments. A segment indexes an array only when the node reached so far is an
  // array; otherwise it is used as a member name. An optional leading '+' selects the
  // duplicate-adding form.
  std::string path;
  // Parsed as a JSON text of its own, so string values must carry their quotes, as quoted()
  // supplies. For example "\"nas\"" stores the string nas, while "7" stores a number.
  std::string value;
};

// Cuts at every '/' and keeps empty segments, so "a//b" gives "a", "", "b". The loop runs one step
// past the end so the last segment is pushed too. An empty path therefore yields one empty part,
// never an empty vector, which keeps parts.back() in apply() valid.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  size_t begin = 0;
  for (size_t i = 0; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') {
      parts.push_back(path.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  return parts;
}

// Applies the edits in order, so a later edit sees the result of an earlier one. For each edit it
// walks to the parent of the last segment and then erases, replaces or appends there. The result
// is written with the compact Writer, so the text handed to the checker has no whitespace. It
// throws runtime_error when the base or a value fails to parse, or when a removal finds no member,
// so a mistyped case fails loudly.
std::string apply(const char* base, const std::vector<edit>& edits) {
  rapidjson::Document doc;
  doc.Parse(base);
  if (doc.HasParseError()) throw std::runtime_error("base document does not parse");
  auto& a = doc.GetAllocator();
  for (const edit& e : edits) {
    // The '+' is stripped before splitting, so "+shares/1/id" walks the same path as
    // "shares/1/id".
    bool add = !e.path.empty() && e.path[0] == '+';
    std::vector<std::string> parts = split(add ? e.path.substr(1) : e.path);
    rapidjson::Value* node = &doc;
    // Every segment except the last must already exist. The last one is resolved against the
    // parent below, so it can name a member that is not there yet.
    for (size_t i = 0; i + 1 < parts.size(); i++) {
      if (node->IsArray())
        node = &(*node)[static_cast<rapidjson::SizeType>(std::stoul(parts[i]))];
      else
        node = &(*node)[parts[i].c_str()];
    }
    // For an array parent this is an element index; for an object parent it is a member name.
    const std::string& key = parts.back();
    if (e.value == kRemove) {
      // A missing member throws instead of silently leaving the base document as it was, which
      // would make the case test something other than its name says.
      if (!node->EraseMember(key.c_str())) throw std::runtime_error("no member " + e.path);
      continue;
    }
    // The value is parsed separately, so a malformed value is reported against this edit's path
    // rather than corrupting doc.
    rapidjson::Document v(&a);
    v.Parse(e.value.c_str());
    if (v.HasParseError()) throw std::runtime_error("bad value for " + e.path);
    // Deep copy into the document's allocator, so the copied strings live as long as doc does.
    rapidjson::Value copy(v, a);
    // An array parent only has an existing element replaced by index; apply() never appends to an
    // array.
    if (node->IsArray()) {
      (*node)[static_cast<rapidjson::SizeType>(std::stoul(key))] = copy;
    } else if (!add && node->HasMember(key.c_str())) {
      (*node)[key.c_str()] = copy;
    } else {
      // AddMember appends even when the name already exists. That produces the duplicate keys the
      // "twice" cases need, and it also adds members absent from the base, such as "cleared" or
      // "server_name". The key string is copied into the document's allocator.
      node->AddMember(rapidjson::Value(key.c_str(), a), copy, a);
    }
  }
  // The compact output is what the checker receives. Its byte count is what LargestDocumentIsRead
  // pads up to the size limit.
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> w(out);
  doc.Accept(w);
  return out.GetString();
}

// Wraps the text in quotes without escaping anything. Callers pass only letters, digits and URL
// characters, so the result is valid JSON.
std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

// Builds n valid pin entries whose library ids lib0, lib1, … are all distinct, with one shared
// salt and a 64-byte verifier of 'a'. pins(2) gives lib0 and lib1; the "pin same library" case
// then renames the second to lib0 to force a duplicate.
std::string pins(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; i++) {
    if (i > 0) out += ",";
    out += R"({"library_id":"lib)" + std::to_string(i) +
           R"(","salt":"00112233445566778899aabbccddeeff","verifier":")" + std::string(64, 'a') +
           "\"}";
  }
  return out + "]";
}

// check() stores this text in cfg_error before every call. A case that expects kKept therefore
// asserts the checker recorded no reason of its own, whether or not it accepted.
const std::string kKept = "previous reason";

// One case: a name for the trace, the edits applied to kBase, the expected verdict, and the
// expected cfg_error text afterwards.
struct doc_case {
  const char* name;
  std::vector<edit> edits;
  bool accepted;
  std::string reason;  // cfg_error afterwards; kKept when no reason is recorded
};

// Runs one document and reports verdict and reason.
int check(const std::string& text, cfg_settings& s) {
  cfg_error = kKept.c_str();
  return cfg_settings_check(text.data(), text.size(), s);
}

// Built once into a function-local static and returned by reference. Groups run in the order the
// checker tests members, and cases with two edits pin down that order: each breaks an early and a
// later check and expects the earlier reason. For example "smb_host before server" breaks both
// members, and want::SmbHost shows smb_host is checked first. Cases expecting kKept with accepted
// false are refused without a recorded reason.
const std::vector<doc_case>& document_cases() {
  // SMB share 0: server 12 + root 6 + username 3 bytes, so 363 password bytes
  // make exactly the 384 the player's own login can carry.
  static const std::vector<doc_case> cases = {
      {"base", {}, true, kKept},

      // Top level.
      {"schema 1 twice", {{"+schema_version", "1"}}, false, kKept},
      {"schema 2", {{"schema_version", "2"}}, false, kKept},
      {"schema 1.0", {{"schema_version", "1.0"}}, false, kKept},
      {"schema as text", {{"schema_version", "\"1\""}}, false, kKept},
      {"generation upper case", {{"generation", quoted(std::string(32, 'A'))}}, false, kKept},
      {"generation 31", {{"generation", quoted(std::string(31, 'a'))}}, false, kKept},
      {"storage model absent", {{"storage_model", kRemove}}, true, kKept},
      {"storage model upper case", {{"storage_model", quoted(std::string(64, 'F'))}}, false, kKept},
      {"cleared not boolean", {{"cleared", "\"yes\""}}, true, kKept},
      {"cleared false", {{"cleared", "false"}}, true, kKept},
      {"schema missing", {{"schema_version", kRemove}}, false, kKept},
      {"server_id bad char", {{"server_id", "\"srv.01\""}}, false, kKept},
      {"user_id 129", {{"user_id", quoted(std::string(129, 'u'))}}, false, kKept},
      {"token 15", {{"token", quoted(std::string(15, 't'))}}, false, kKept},
      {"token alphabet", {{"token", "\"abcdefghijklmnop0123!\""}}, false, kKept},
      {"token symbols", {{"token", "\"abcdefghijklmnop-._~+/=\""}}, true, kKept},
      {"username empty", {{"username", "\"\""}}, false, kKept},
      {"server_name empty", {{"server_name", "\"\""}}, true, kKept},
      {"server_name not text", {{"server_name", "5"}}, false, kKept},

      // The media server address.
      {"server port trailing slash", {{"server", "\"http://media.local:8096/\""}}, true, kKept},
      {"server with path", {{"server", "\"http://media.local:8096/web\""}}, false, kKept},
      {"server ipv6 port", {{"server", "\"https://[fe80::1]:8920\""}}, true, kKept},
      {"server ipv6 bad", {{"server", "\"http://[fe80::g]:8920\""}}, false, kKept},
      {"server ipv6 unclosed", {{"server", "\"http://[::1\""}}, false, kKept},
      {"server port 0", {{"server", "\"http://media.local:0\""}}, false, kKept},
      {"server port 65536", {{"server", "\"http://media.local:65536\""}}, false, kKept},
      {"server port 65535", {{"server", "\"http://media.local:65535\""}}, true, kKept},
      {"server port empty", {{"server", "\"http://media.local:\""}}, false, kKept},
      {"server scheme case", {{"server", "\"HTTP://media.local\""}}, false, kKept},
      {"server no host", {{"server", "\"https:///\""}}, false, kKept},
      {"server user info", {{"server", "\"http://me@media.local\""}}, false, kKept},
      {"server port six digits", {{"server", "\"http://media.local:008096\""}}, false, kKept},
      {"server ipv6 over 45",
       {{"server", quoted("http://[" + std::string(60, '1') + "]:8096")}},
       false,
       kKept},
      {"server host 253", {{"server", quoted("http://" + std::string(253, 'h'))}}, true, kKept},
      {"server host 254", {{"server", quoted("http://" + std::string(254, 'h'))}}, false, kKept},
      {"server host dash", {{"server", "\"http://my-media.local:8096\""}}, true, kKept},
      {"server host underscore", {{"server", "\"http://media_local\""}}, false, kKept},

      // Shares, in the order their checks run.
      {"shares empty", {{"shares", "[]"}}, true, kKept},
      {"shares missing", {{"shares", kRemove}}, false, kKept},
      {"shares twice", {{"+shares", "[]"}}, false, kKept},
      {"share empty object", {{"shares/1", "{}"}}, false, kKept},
      {"share id 0", {{"shares/1/id", "0"}}, false, kKept},
      {"share id 1000001", {{"shares/1/id", "1000001"}}, false, kKept},
      {"share id 1000000", {{"shares/1/id", "1000000"}}, true, kKept},
      {"share id twice", {{"+shares/1/id", "3"}}, false, kKept},
      {"share protocol", {{"shares/1/protocol", "\"NFS\""}}, false, kKept},
      {"share root empty", {{"shares/1/root", "\"\""}}, false, kKept},
      {"nfs with smb_host", {{"shares/1/smb_host", "\"nas.local\""}}, false, want::SmbHost},
      {"smb_host final dot", {{"shares/0/smb_host", "\"nas.local.\""}}, true, kKept},
      {"smb_host leading dash", {{"shares/0/smb_host", "\"-nas.local\""}}, false, want::SmbHost},
      {"smb_host trailing dash", {{"shares/0/smb_host", "\"nas-\""}}, false, want::SmbHost},
      {"smb_host label dash", {{"shares/0/smb_host", "\"nas-.local\""}}, false, want::SmbHost},
      {"smb_host empty label", {{"shares/0/smb_host", "\"nas..local\""}}, false, want::SmbHost},
      {"smb_host digits", {{"shares/0/smb_host", "\"192168\""}}, false, want::SmbHost},
      {"smb_host number", {{"shares/0/smb_host", "7"}}, false, want::SmbHost},
      {"smb_host underscore", {{"shares/0/smb_host", "\"nas_1.local\""}}, false, want::SmbHost},
      {"smb_host label 64",
       {{"shares/0/smb_host", quoted(std::string(64, 'n'))}},
       false,
       want::SmbHost},
      {"smb_host label 63", {{"shares/0/smb_host", quoted(std::string(63, 'n'))}}, true, kKept},
      {"smb_host before server",
       {{"shares/0/smb_host", "\"-\""}, {"shares/0/server", "\"nas\""}},
       false,
       want::SmbHost},
      {"smb server name", {{"shares/0/server", "\"nas.local\""}}, false, want::SmbServer},
      {"nfs server name", {{"shares/1/server", "\"nas.local\""}}, false, want::NfsServer},
      {"server before library_id",
       {{"shares/1/server", "\"nas\""}, {"shares/1/library_id", "\"tv shows\""}},
       false,
       want::NfsServer},
      {"library_id bad char", {{"shares/1/library_id", "\"tv shows\""}}, false, want::LibraryScope},
      {"library_id number", {{"shares/1/library_id", "7"}}, false, want::LibraryScope},
      {"library_id 81",
       {{"shares/1/library_id", quoted(std::string(81, 'l'))}},
       false,
       want::LibraryScope},
      {"nfs root relative", {{"shares/1/root", "\"export/tv\""}}, false, want::SharePath},
      {"library_id before paths",
       {{"shares/1/library_id", "\"tv shows\""}, {"shares/1/root", "\"export/tv\""}},
       false,
       want::LibraryScope},
      {"nfs root dot dot", {{"shares/1/root", "\"/export/../tv\""}}, false, want::SharePath},
      {"nfs root backslash", {{"shares/1/root", "\"/export\\\\tv\""}}, false, want::SharePath},
      {"nfs directory absolute", {{"shares/1/directory", "\"/season\""}}, false, want::SharePath},
      {"smb root slash", {{"shares/0/root", "\"Movies/HD\""}}, false, want::SharePath},
      {"smb root dot dot", {{"shares/0/root", "\"..\""}}, false, want::SharePath},
      {"smb root 256", {{"shares/0/root", quoted(std::string(256, 'r'))}}, false, want::SharePath},
      {"smb root 255", {{"shares/0/root", quoted(std::string(255, 'r'))}}, true, kKept},
      {"smb root dot", {{"shares/0/root", "\".\""}}, false, want::SharePath},
      {"smb root backslash", {{"shares/0/root", "\"Movies\\\\HD\""}}, false, want::SharePath},
      {"paths before version",
       {{"shares/0/root", "\"Movies/HD\""}, {"shares/0/version", "\"2.0\""}},
       false,
       want::SharePath},
      {"smb directory dot", {{"shares/0/directory", "\"HD/./x\""}}, false, want::SharePath},
      {"smb version 2.0", {{"shares/0/version", "\"2.0\""}}, false, want::SmbVersion},
      {"smb version number", {{"shares/0/version", "1"}}, false, kKept},
      {"smb version absent", {{"shares/0/version", kRemove}}, true, kKept},
      {"smb version empty", {{"shares/0/version", "\"\""}}, false, want::SmbVersion},
      {"version before guest",
       {{"shares/0/version", "\"2.0\""}, {"shares/0/guest", kRemove}},
       false,
       want::SmbVersion},
      {"guest before native_login",
       {{"shares/0/guest", kRemove}, {"shares/0/native_login", "\"yes\""}},
       false,
       want::Guest},
      {"guest missing", {{"shares/0/guest", kRemove}}, false, want::Guest},
      {"guest as text", {{"shares/0/guest", "\"false\""}}, false, want::Guest},
      {"native_login as text", {{"shares/0/native_login", "\"yes\""}}, false, want::NativeLogin},
      {"native_login before username",
       {{"shares/0/native_login", "\"yes\""}, {"shares/0/username", "\"\""}},
       false,
       want::NativeLogin},
      {"password not text", {{"shares/0/password", "0"}}, false, kKept},
      {"domain not text", {{"shares/0/domain", "0"}}, false, kKept},
      {"account without username", {{"shares/0/username", "\"\""}}, false, want::SmbUser},
      {"username before native login data",
       {{"shares/0/username", "\"\""},
        {"shares/0/native_login", "true"},
        {"shares/0/password", quoted(std::string(400, 'p'))}},
       false,
       want::SmbUser},
      {"guest with password", {{"shares/0/guest", "true"}}, true, kKept},
      {"native login with guest",
       {{"shares/0/guest", "true"}, {"shares/0/native_login", "true"}},
       false,
       want::NativeGuest},
      {"native login 384 bytes",
       {{"shares/0/native_login", "true"}, {"shares/0/password", quoted(std::string(363, 'p'))}},
       true,
       kKept},
      {"native login 385 bytes",
       {{"shares/0/native_login", "true"}, {"shares/0/password", quoted(std::string(364, 'p'))}},
       false,
       want::NativeTooLong},
      {"nfs ignores smb members",
       {{"shares/1/version", "\"3.0\""}, {"shares/1/guest", "1"}},
       true,
       kKept},
      {"prefix relative", {{"shares/1/prefix", "\"movies\""}}, false, want::SourceForm},
      {"prefix query", {{"shares/1/prefix", "\"smb://nas/tv?x\""}}, false, want::UrlQuery},
      {"login before prefix",
       {{"shares/0/guest", "true"},
        {"shares/0/native_login", "true"},
        {"shares/0/prefix", "\"movies\""}},
       false,
       want::NativeGuest},
      {"duplicate id", {{"shares/1/id", "1"}}, false, kKept},
      {"drive C twice",
       {{"shares/1/prefix", "\"c:/movies/hd/\""}, {"shares/1/library_id", "\"films\""}},
       false,
       kKept},
      {"drive C twice other library", {{"shares/1/prefix", "\"c:/movies/hd/\""}}, true, kKept},
      {"drive C folder and a longer one",
       {{"shares/0/prefix", R"("C:\\Movies\\HD2")"},
        {"shares/1/prefix", "\"c:/movies/hd\""},
        {"shares/1/library_id", "\"films\""}},
       true,
       kKept},
      {"UNC twice ignoring case",
       {{"shares/0/prefix", R"("\\\\NAS\\Films\\HD")"},
        {"shares/1/prefix", R"("\\\\nas\\films\\hd\\")"},
        {"shares/1/library_id", "\"films\""}},
       false,
       kKept},
      {"UNC and smb address of one folder",
       {{"shares/0/prefix", R"("\\\\nas\\films")"},
        {"shares/1/prefix", "\"smb://NAS/films/\""},
        {"shares/1/library_id", "\"films\""}},
       false,
       kKept},
      {"smb addresses keep case",
       {{"shares/0/prefix", "\"smb://nas/Films\""},
        {"shares/1/prefix", "\"smb://nas/films\""},
        {"shares/1/library_id", "\"films\""}},
       true,
       kKept},
      {"linux prefix case differs",
       {{"shares/0/prefix", "\"/MNT/TV\""}, {"shares/1/library_id", "\"films\""}},
       true,
       kKept},
      {"same linux prefix other library", {{"shares/0/prefix", "\"/mnt/tv/\""}}, true, kKept},
      {"same linux prefix same library",
       {{"shares/0/prefix", "\"/mnt/tv/\""}, {"shares/1/library_id", "\"films\""}},
       false,
       kKept},
      {"same prefix both without library",
       {{"shares/0/prefix", "\"/mnt//tv\""},
        {"shares/0/library_id", kRemove},
        {"shares/1/library_id", "\"\""}},
       false,
       kKept},
      {"empty prefixes never collide",
       {{"shares/0/prefix", "\"\""}, {"shares/1/prefix", "\"\""}},
       true,
       kKept},

      // Interface preferences.
      {"interface missing", {{"interface", kRemove}}, false, want::PrefsMissing},
      {"interface empty", {{"interface", "{}"}}, false, want::PrefsMissing},
      {"interface not object", {{"interface", "[]"}}, false, want::PrefsMissing},
      {"shares before interface",
       {{"shares/0/smb_host", "\"-\""}, {"interface", kRemove}},
       false,
       want::SmbHost},
      {"language twice", {{"+interface/language", "\"en\""}}, false, want::PrefsMissing},
      {"motion missing", {{"interface/motion", kRemove}}, false, want::PrefsMissing},
      {"only language and motion",
       {{"interface", R"({"language":"auto","motion":"reduced"})"}},
       true,
       kKept},
      {"columns 7.0", {{"interface/library_columns", "7.0"}}, false, want::Columns},
      {"columns 8", {{"interface/library_columns", "8"}}, false, want::Columns},
      {"columns before language",
       {{"interface/library_columns", "5"}, {"interface/language", "\"zh-cn\""}},
       false,
       want::Columns},
      {"language empty", {{"interface/language", "\"\""}}, false, kKept},
      {"language 16", {{"interface/language", quoted(std::string(16, 'e'))}}, false, kKept},
      {"rounded twice",
       {{"interface/rounded_corners", "true"}, {"+interface/rounded_corners", "true"}},
       false,
       want::Rounded},
      {"rounded as number", {{"interface/rounded_corners", "1"}}, false, want::Rounded},
      {"small corners as text",
       {{"interface/small_button_corners", "\"on\""}},
       false,
       want::SmallCorners},
      {"highlight as number", {{"interface/white_button_highlight", "0"}}, false, want::Highlight},
      {"logo center",
       {{"interface/detail_logo_position", "\"center\""}},
       false,
       want::LogoPosition},
      {"logo right", {{"interface/detail_logo_position", "\"right\""}}, true, kKept},
      {"logo left", {{"interface/detail_logo_position", "\"left\""}}, true, kKept},
      {"logo empty", {{"interface/detail_logo_position", "\"\""}}, false, want::LogoPosition},
      {"background oppo", {{"interface/background_style", "\"oppo\""}}, true, kKept},
      {"logo number", {{"interface/detail_logo_position", "1"}}, false, kKept},
      {"background blue", {{"interface/background_style", "\"blue\""}}, false, want::Background},
      {"background number", {{"interface/background_style", "1"}}, false, want::Background},
      {"language lower case", {{"interface/language", "\"zh-cn\""}}, false, want::Language},
      {"language before motion",
       {{"interface/language", "\"xx\""}, {"interface/motion", "\"fast\""}},
       false,
       want::Language},
      {"motion fast", {{"interface/motion", "\"fast\""}}, false, want::Motion},
      {"interface before pins",
       {{"interface/language", "\"xx\""}, {"+library_pins", "[]"}},
       false,
       want::Language},

      // Library PINs.
      {"pins absent", {{"library_pins", kRemove}}, true, kKept},
      {"pins empty", {{"library_pins", "[]"}}, true, kKept},
      {"pins twice", {{"+library_pins", "[]"}}, false, want::PinsTwice},
      {"pins object", {{"library_pins", "{}"}}, false, want::PinsTooMany},
      {"pins 64", {{"library_pins", pins(64)}}, true, kKept},
      {"pins 65", {{"library_pins", pins(65)}}, false, want::PinsTooMany},
      {"pin salt upper case",
       {{"library_pins/0/salt", "\"00112233445566778899AABBCCDDEEFF\""}},
       false,
       want::PinEntry},
      {"pin verifier short", {{"library_pins/0/verifier", "\"00\""}}, false, want::PinEntry},
      {"pin library empty", {{"library_pins/0/library_id", "\"\""}}, false, want::PinEntry},
      {"pin library bad char",
       {{"library_pins/0/library_id", "\"my films\""}},
       false,
       want::PinEntry},
      {"pin entry not object", {{"library_pins/0", "1"}}, false, want::PinEntry},
      {"pin same library",
       {{"library_pins", pins(2)}, {"library_pins/1/library_id", "\"lib0\""}},
       false,
       want::PinDuplicate},

      // storage_model is checked last.
      {"storage model after pins",
       {{"storage_model", "\"x\""}, {"library_pins", "{}"}},
       false,
       want::PinsTooMany},
  };
  // Callers get the same vector on every call; nothing here modifies it after construction.
  return cases;
}

// For each case, the edited document's verdict and recorded reason must both match. SCOPED_TRACE
// puts the case name into any failure message.
TEST(SettingsDocument, OneChangePerCase) {
  for (const doc_case& c : document_cases()) {
    SCOPED_TRACE(c.name);
    std::string text = apply(kBase, c.edits);
    // A fresh record for every case, so nothing read for an earlier case can influence this one.
    cfg_settings s;
    EXPECT_EQ(check(text, s), c.accepted ? 1 : 0);
    // cfg_error is compared by its text, so a reason that happens to read "previous reason" would
    // also pass.
    EXPECT_EQ(std::string(cfg_error), c.reason);
  }
}

// Every length limit at its edge, the longest value accepted (or refused for
// its content, proving the length passed) and one byte more refused for its
// length (no reason recorded where the content check would record one), and
// the hex members at exactly their length.
TEST(SettingsDocument, LimitsAtTheirEdges) {
  // A quoted string of n copies of c, for the single-character length cases below.
  const auto text = [](size_t n, char c) { return quoted(std::string(n, c)); };
  // smb_host of 253: labels of 63, 63, 63 and 61 letters.
  const std::string host253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                              std::string(63, 'c') + "." + std::string(61, 'd');
  // This prefix is 18 bytes, so "server 511" appends 493 slashes and "server 512" appends 494. The
  // length limit applies to the raw value, before the trailing slashes are dropped.
  const std::string server = "http://media.local";
  // Each pair pins one limit. For host253 the labels add to 63·3 + 61 = 250, plus 3 dots, making
  // 253; appending "d" lengthens the last label to 62, still within a label's 63, so "smb_host
  // 254" is refused for total length alone. "version 7" is "1.0" plus four spaces, refused for its
  // content with SmbVersion; one more space is refused for length with no reason recorded.
  const std::vector<doc_case> cases = {
      {"server 511",
       {{"server", quoted(server + std::string(511 - server.size(), '/'))}},
       true,
       kKept},
      {"server 512",
       {{"server", quoted(server + std::string(512 - server.size(), '/'))}},
       false,
       kKept},
      {"server_id 128", {{"server_id", text(128, 's')}}, true, kKept},
      {"server_id 129", {{"server_id", text(129, 's')}}, false, kKept},
      {"user_id 128", {{"user_id", text(128, 'u')}}, true, kKept},
      {"token 512", {{"token", text(512, 't')}}, true, kKept},
      {"token 513", {{"token", text(513, 't')}}, false, kKept},
      {"server_name 128", {{"server_name", text(128, 'n')}}, true, kKept},
      {"server_name 129", {{"server_name", text(129, 'n')}}, false, kKept},
      {"username 256", {{"username", text(256, 'u')}}, true, kKept},
      {"username 257", {{"username", text(257, 'u')}}, false, kKept},
      {"share name 128", {{"shares/1/name", text(128, 'n')}}, true, kKept},
      {"share name 129", {{"shares/1/name", text(129, 'n')}}, false, kKept},
      // A NAS address is read up to 253 bytes, then must be IPv4.
      {"share server 253", {{"shares/1/server", text(253, '1')}}, false, want::NfsServer},
      {"share server 254", {{"shares/1/server", text(254, '1')}}, false, kKept},
      {"nfs root 2048", {{"shares/1/root", quoted("/" + std::string(2047, 'r'))}}, true, kKept},
      {"nfs root 2049", {{"shares/1/root", quoted("/" + std::string(2048, 'r'))}}, false, kKept},
      {"directory 2048", {{"shares/1/directory", text(2048, 'd')}}, true, kKept},
      {"directory 2049", {{"shares/1/directory", text(2049, 'd')}}, false, kKept},
      // The source check would give its own reason above 4096 bytes.
      {"prefix 4096", {{"shares/1/prefix", quoted("/" + std::string(4095, 'p'))}}, true, kKept},
      {"prefix 4097", {{"shares/1/prefix", quoted("/" + std::string(4096, 'p'))}}, false, kKept},
      {"smb_host 253", {{"shares/0/smb_host", quoted(host253)}}, true, kKept},
      {"smb_host 254", {{"shares/0/smb_host", quoted(host253 + "d")}}, false, want::SmbHost},
      {"library_id 80", {{"shares/1/library_id", text(80, 'l')}}, true, kKept},
      {"share username 256", {{"shares/0/username", text(256, 'u')}}, true, kKept},
      {"share username 257", {{"shares/0/username", text(257, 'u')}}, false, kKept},
      {"password 2048", {{"shares/0/password", text(2048, 'p')}}, true, kKept},
      {"password 2049", {{"shares/0/password", text(2049, 'p')}}, false, kKept},
      {"domain 256", {{"shares/0/domain", text(256, 'w')}}, true, kKept},
      {"domain 257", {{"shares/0/domain", text(257, 'w')}}, false, kKept},
      {"version 7", {{"shares/0/version", "\"1.0    \""}}, false, want::SmbVersion},
      {"version 8", {{"shares/0/version", "\"1.0     \""}}, false, kKept},
      {"language 15", {{"interface/language", text(15, 'e')}}, false, want::Language},
      {"motion 15", {{"interface/motion", text(15, 'm')}}, false, want::Motion},
      {"motion 16", {{"interface/motion", text(16, 'm')}}, false, kKept},
      {"logo 7", {{"interface/detail_logo_position", "\"leftish\""}}, false, want::LogoPosition},
      {"logo 8", {{"interface/detail_logo_position", "\"leftmost\""}}, false, kKept},
      {"pin library 80", {{"library_pins/0/library_id", text(80, 'l')}}, true, kKept},
      {"pin library 81", {{"library_pins/0/library_id", text(81, 'l')}}, false, want::PinEntry},
      // Lowercase hexadecimal of exactly the length, never one more or less.
      {"generation 32", {{"generation", text(32, 'f')}}, true, kKept},
      {"generation 33", {{"generation", text(33, 'f')}}, false, kKept},
      {"storage model 63", {{"storage_model", text(63, 'a')}}, false, kKept},
      {"storage model 65", {{"storage_model", text(65, 'a')}}, false, kKept},
      {"storage model 64 not hex", {{"storage_model", text(64, 'g')}}, false, kKept},
      {"pin salt 31", {{"library_pins/0/salt", text(31, 'a')}}, false, want::PinEntry},
      {"pin salt 33", {{"library_pins/0/salt", text(33, 'a')}}, false, want::PinEntry},
      {"pin salt 32 not hex", {{"library_pins/0/salt", text(32, 'g')}}, false, want::PinEntry},
      {"pin verifier 63", {{"library_pins/0/verifier", text(63, 'a')}}, false, want::PinEntry},
      {"pin verifier 65", {{"library_pins/0/verifier", text(65, 'a')}}, false, want::PinEntry},
      {"pin verifier 64 not hex",
       {{"library_pins/0/verifier", text(64, 'g')}},
       false,
       want::PinEntry},
  };
  // The same checking loop as OneChangePerCase, applied to the edge cases.
  for (const doc_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text_in = apply(kBase, c.edits);
    cfg_settings s;
    EXPECT_EQ(check(text_in, s), c.accepted ? 1 : 0);
    EXPECT_EQ(std::string(cfg_error), c.reason);
  }
}

// A whole input text fed straight to the checker. Malformed JSON such as a trailing comma, a
// byte-order mark or empty input would make apply() throw, so those cases cannot be expressed as
// edits.
struct whole_case {
  const char* name;
  std::string text;
  bool accepted;
};

// A document with cleared true needs only schema_version 1 and a generation; its other members are
// ignored. storage_model is refused in it even in a well-formed value. cleared counts only as a
// single boolean true: a duplicate or a text value makes the document a normal one, which then
// lacks required members.
TEST(SettingsDocument, ClearedAndMalformed) {
  // 32 lowercase hex digits, the form a generation must have.
  const std::string gen = R"("generation":"0123456789abcdef0123456789abcdef")";
  // 64 lowercase hex letters, well-formed, yet "cleared with storage model" expects refusal.
  const std::string model = R"("storage_model":")" + std::string(64, 'a') + "\"";
  const std::vector<whole_case> cases = {
      {"cleared minimal", "{\"cleared\":true,\"schema_version\":1," + gen + "}", true},
      {"cleared with storage model",
       "{\"cleared\":true,\"schema_version\":1," + gen + "," + model + "}", false},
      {"cleared with broken storage model",
       "{\"cleared\":true,\"schema_version\":1," + gen + ",\"storage_model\":7}", false},
      {"cleared ignores the rest",
       "{\"cleared\":true,\"schema_version\":1," + gen + ",\"server\":\"ftp://x\"}", true},
      {"cleared schema 2", "{\"cleared\":true,\"schema_version\":2," + gen + "}", false},
      {"cleared without generation", "{\"cleared\":true,\"schema_version\":1}", false},
      {"cleared twice is not cleared",
       "{\"cleared\":true,\"cleared\":true,\"schema_version\":1," + gen + "}", false},
      {"cleared as text", "{\"cleared\":\"true\",\"schema_version\":1," + gen + "}", false},
      {"empty object", "{}", false},
      {"array root", "[1]", false},
      {"trailing comma", std::string(kBase).insert(std::strlen(kBase) - 1, ","), false},
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(kBase), false},
      {"empty input", "", false},
  };
  for (const whole_case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_settings s;
    EXPECT_EQ(check(c.text, s), c.accepted ? 1 : 0);
    // None of these refusals records a reason; every case expects cfg_error to keep its preset
    // text.
    EXPECT_EQ(std::string(cfg_error), kKept);
    // An accepted cleared document leaves the record marked cleared and holding no shares.
    if (c.accepted) {
      EXPECT_TRUE(s.cleared);
      EXPECT_EQ(s.share_count, 0u);
    }
  }
}

// Each edit exercises one normalisation. Trailing slashes leave server, repeated slashes collapse
// in root and directory, a directory of "/" becomes empty, and guest access drops the account.
// Removed or absent members fall back to their defaults.
TEST(SettingsDocument, RecordHoldsNormalisedValues) {
  std::string text = apply(kBase, {{"server", "\"https://media.local:8920//\""},
                                   {"storage_model", kRemove},
                                   {"shares/1/root", "\"/export//tv/\""},
                                   {"shares/1/directory", "\"/\""},
                                   {"shares/0/directory", "\"HD//2160p/\""},
                                   {"shares/0/guest", "true"},
                                   {"interface/library_columns", kRemove}});
  cfg_settings s;
  ASSERT_EQ(check(text, s), 1);
  EXPECT_STREQ(s.server, "https://media.local:8920");
  // With no server_name in the document, the name is derived from the server by dropping the
  // scheme and keeping host and port.
  EXPECT_STREQ(s.server_name, "media.local:8920");
  EXPECT_STREQ(s.generation, "0123456789abcdef0123456789abcdef");
  EXPECT_STREQ(s.storage_model, "");
  EXPECT_FALSE(s.cleared);
  EXPECT_STREQ(s.language, "zh-CN");
  EXPECT_STREQ(s.motion, "standard");
  EXPECT_STREQ(s.detail_logo_position, "left");
  EXPECT_STREQ(s.background_style, "oppo");
  // The base carried 6; removing the member yields the default 7.
  EXPECT_EQ(s.library_columns, 7u);
  EXPECT_FALSE(s.rounded_corners);
  ASSERT_EQ(s.pin_count, 1u);
  EXPECT_STREQ(s.pins[0].library_id, "films");

  ASSERT_EQ(s.share_count, 2u);
  const cfg_share& smb = s.shares[0];
  EXPECT_EQ(smb.id, 1u);
  EXPECT_STREQ(smb.directory, "HD/2160p");
  EXPECT_STREQ(smb.version, "1.0");
  EXPECT_TRUE(smb.guest);
  // Guest access keeps no account even when the document carried one.
  EXPECT_STREQ(smb.username, "");
  EXPECT_STREQ(smb.password, "");
  EXPECT_STREQ(smb.domain, "");
  // The share's server text is stored parsed as an address. htonl compares it in network byte
  // order.
  EXPECT_EQ(smb.address.s_addr, htonl(0xC0A80114u));
  const cfg_share& nfs = s.shares[1];
  EXPECT_STREQ(nfs.root, "/export/tv");
  // The NFS directory given as "/" is stored empty.
  EXPECT_STREQ(nfs.directory, "");
  EXPECT_STREQ(nfs.prefix, "/mnt/tv");
  EXPECT_STREQ(nfs.library_id, "shows");
}

// A server_name derived from a 200-byte host keeps only the first 128 bytes, the same length an
// explicit server_name may have at most. An explicit server_name is stored as given instead of the
// derived one. The second check reuses the record, so the check must overwrite the first result.
TEST(SettingsDocument, LongServerNameIsCut) {
  std::string host(200, 'h');
  std::string text = apply(kBase, {{"server", quoted("http://" + host)}});
  cfg_settings s;
  ASSERT_EQ(check(text, s), 1);
  EXPECT_EQ(std::string(s.server_name), host.substr(0, 128));
  text = apply(kBase, {{"server_name", "\"Living room\""}});
  ASSERT_EQ(check(text, s), 1);
  EXPECT_STREQ(s.server_name, "Living room");
}

// Builds n valid NFS shares with ids 1..n and prefixes /m/0, /m/1, …. The prefixes differ, so the
// shares never collide even though they share one server and root and have no library_id.
std::string share_list(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; i++) {
    if (i > 0) out += ",";
    out += R"({"id":)" + std::to_string(i + 1) +
           R"(,"name":"","protocol":"nfs","server":"10.0.0.1","root":"/e","directory":"",)" +
           R"("prefix":"/m/)" + std::to_string(i) + "\"}";
  }
  return out + "]";
}

// Capacity stays 0 when there are no shares, becomes 4 on the first share, then doubles: 5 shares
// give 8, 9 give 16, 33 give 64. Each id and prefix is checked so entries must survive every move
// to a larger array.
TEST(SettingsDocument, ShareArrayGrowsByDoubling) {
  const struct {
    size_t shares;
    size_t capacity;
  } cases[] = {{0, 0}, {1, 4}, {4, 4}, {5, 8}, {9, 16}, {33, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shares);
    std::string text = apply(kBase, {{"shares", share_list(c.shares)}});
    cfg_settings s;
    ASSERT_EQ(check(text, s), 1);
    EXPECT_EQ(s.share_count, c.shares);
    EXPECT_EQ(s.share_capacity, c.capacity);
    for (size_t i = 0; i < c.shares; i++) {
      EXPECT_EQ(s.shares[i].id, i + 1);
      EXPECT_EQ(std::string(s.shares[i].prefix), "/m/" + std::to_string(i));
    }
  }
}

// The six listed shares outgrow the first capacity of 4, so the array has moved before the seventh
// is read. Its prefix "/m/1/" matches share 2's "/m/1" once the trailing slash is dropped. Neither
// share has a library_id, so the pair collides, like "same prefix both without library".
TEST(SettingsDocument, LateDuplicateAfterGrowthIsFound) {
  // The duplicate sits beyond the first growth, so the earlier shares must
  // have survived the move to the larger array.
  std::string list = share_list(6);
  // Inserted just before the closing ']' so it becomes the seventh element.
  list.insert(list.size() - 1, R"(,{"id":7,"name":"","protocol":"nfs","server":"10.0.0.1",)"
                               R"("root":"/e","directory":"","prefix":"/m/1/"})");
  std::string text = apply(kBase, {{"shares", list}});
  cfg_settings s;
  EXPECT_EQ(check(text, s), 0);
}

// Byte-by-byte scan, so it also covers padding bytes inside a struct.
bool all_zero(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i] != 0) return false;
  return true;
}

// Clearing must zero every byte of the record, the shares pointer included. The refused document
// breaks storage_model, which is checked last, so everything else was read before the failure. The
// record must still end all zeros.
TEST(SettingsDocument, ClearLeavesOnlyZeros) {
  std::string text = apply(kBase, {});
  cfg_settings s;
  ASSERT_EQ(check(text, s), 1);
  ASSERT_NE(s.shares, nullptr);
  cfg_settings_clear(s);
  EXPECT_TRUE(all_zero(&s, sizeof s));
  // A refused document leaves nothing of what was read before the failure.
  ASSERT_EQ(check(apply(kBase, {{"storage_model", "\"x\""}}), s), 0);
  EXPECT_TRUE(all_zero(&s, sizeof s));
}

// Reads "active.json" relative to the directory descriptor. A missing file is accepted with
// defaults (generation "none", no shares). A refused read leaves the shares pointer null. The file
// must have mode 0600 (0640 is refused), be at most 65536 bytes, and be a regular file rather than
// a symbolic link, even one pointing at a valid document.
TEST(SettingsFile, ReadFromSettingsDirectory) {
  temp_dir dir;
  unique_fd fd = dir.open();
  ASSERT_TRUE(fd.ok());
  cfg_settings s;

  // Absent: accepted, the record holds the defaults.
  EXPECT_EQ(cfg_settings_read(fd.get(), s), 1);
  EXPECT_EQ(s.share_count, 0u);
  EXPECT_STREQ(s.generation, "none");
  EXPECT_STREQ(s.language, "auto");
  EXPECT_STREQ(s.motion, "standard");
  EXPECT_STREQ(s.detail_logo_position, "left");
  EXPECT_STREQ(s.background_style, "oppo");
  EXPECT_EQ(s.library_columns, 7u);

  // The exact base document with owner-only permissions, accepted with its two shares.
  write_file(dir / "active.json", kBase, 0600);
  EXPECT_EQ(cfg_settings_read(fd.get(), s), 1);
  EXPECT_EQ(s.share_count, 2u);

  write_file(dir / "active.json", apply(kBase, {{"schema_version", "2"}}), 0600);
  EXPECT_EQ(cfg_settings_read(fd.get(), s), 0);
  // A refused read leaves no share array behind.
  EXPECT_EQ(s.shares, nullptr);

  write_file(dir / "active.json", kBase, 0640);
  EXPECT_EQ(cfg_settings_read(fd.get(), s), 0);

  // 65537 bytes, one over the limit. Refused; the test does not depend on the content being
  // whitespace only.
  write_file(dir / "active.json", std::string(65537, ' '), 0600);
  EXPECT_EQ(cfg_settings_read(fd.get(), s), 0);

  write_file(dir / "real.json", kBase, 0600);
  ::unlink((dir / "active.json").c_str());
  // The link target holds the valid base document, so the refusal can come only from the link
  // itself.
  ASSERT_EQ(::symlink("real.json", (dir / "active.json").c_str()), 0);
  EXPECT_EQ(cfg_settings_read(fd.get(), s), 0);
}

// The compact base plus whitespace reaches the limit exactly and is accepted. One more space is
// refused when read from a file, while the same text passed directly to cfg_settings_check is
// still accepted. That isolates the file size as the only reason for the refusal.
TEST(SettingsFile, LargestDocumentIsRead) {
  // Whitespace before the closing brace brings the document to exactly 65536 bytes.
  std::string text = apply(kBase, {});
  // Pad size is 65536 minus the compact text's length, inserted before the final '}' so the JSON
  // stays valid.
  std::string pad(65536 - text.size(), ' ');
  text.insert(text.size() - 1, pad);
  ASSERT_EQ(text.size(), 65536u);
  temp_dir dir;
  unique_fd fd = dir.open();
  write_file(dir / "active.json", text, 0600);
  cfg_settings s;
  EXPECT_EQ(cfg_settings_read(fd.get(), s), 1);
  // The same valid document one byte longer is refused for its size alone.
  text.insert(text.size() - 1, " ");
  // The in-memory check has no size limit of its own here, so a result of 1 proves the 65537-byte
  // text is otherwise valid.
  ASSERT_EQ(cfg_settings_check(text.data(), text.size(), s), 1);
  write_file(dir / "active.json", text, 0600);
  EXPECT_EQ(cfg_settings_read(fd.get(), s), 0);
}

}  // namespace
