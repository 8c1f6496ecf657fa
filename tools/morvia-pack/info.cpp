// morvia-pack info: what a package directory or an update file says about
// itself, read with the installer's own manifest rules: the manifest as a
// table, the form, whether the signature verifies with the key given (and
// that key's fingerprint), and the room a first install needs. The files
// themselves are not read (verify does that).
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "install/storage.h"
#include "pack.h"
#include "shipped.h"
#include "update/container.h"

namespace {

// Filled only by parse_options through pack_key_and_path: key goes to pack_load_public_key, path
// to open_shipped, and json picks print_json over print_text.
struct info_options {
  std::string key;
  std::string path;
  bool json = false;
};

// Filled by read_manifest and then only read by the two printers, so both outputs report the same
// facts.
struct info_result {
  ship_form form = ship_form::package_dir;
  package_record record{};
  std::string version;  // empty when the manifest has none
  std::string product;  // likewise
  bool rollback_only = false;
  bool signed_ = false;    // manifest.sig present
  bool verified = false;   // and verifies with the key
  // Set only when read_manifest returns 1, so it must not be read otherwise. total is widened to
  // 64 bits before kStorageMargin is added, so a total near the 32-bit limit does not wrap.
  uint64_t first_install;  // bytes the storage plan asks for on an empty player
};

int parse_options(int argc, char** argv, info_options* o) {
  return pack_key_and_path(argc, argv, "info", "info takes --key PUBLIC.pem and --json", &o->key,
                           &o->path, &o->json);
}

// Yields an empty string when the member is absent or text() gives null. The printers turn that
// into "none" or JSON null.
std::string member_text(const json_val* root, const char* name) {
  const char* t = text(field(root, name), 63);
  return t != nullptr ? t : "";
}

// Every manifest-level rejection in read_manifest goes through here, so all of them share the
// kPackRejected status.
int refuse(const std::string& why) {
  return pack_error(kPackRejected, why);
}

// The manifest and signature bytes, and the record by the rules of the form.
int read_manifest(const shipped& s, const work_area& work, const pack_public_key& key,
                  info_result* r) {
  std::string manifest;
  std::string signature;
  // A package directory must hold a readable manifest. A missing or unreadable manifest.sig is no
  // error: signed_ just stays false, and verified follows it.
  if (s.form == ship_form::package_dir) {
    if (!read_entry(s.fd.get(), kManifestFile, kUpdateManifestLimit, &manifest)) {
      return refuse(explain_package(s.fd.get()));
    }
    r->signed_ = read_entry(s.fd.get(), kSignatureFile, 4096, &signature);
  } else {
    // An update file must be recognised and have a readable head. Its head always carries a
    // fixed-size signature, so signed_ is always true for this form.
    if (!s.recognised) return refuse(s.path + " is " + explain_unrecognised());
    ota_update_head head{};
    if (!ota_read_head(s.fd.get(), s.size, &head)) {
      return refuse(explain_update(s.fd.get(), s.size, work, key));
    }
    manifest.assign(head.manifest.data(), head.manifest.size());
    signature.assign(reinterpret_cast<const char*>(head.signature), kUpdateSignatureSize);
    r->signed_ = true;
  }
  json_handle doc;
  if (!json_read(manifest.data(), manifest.size(), doc)) {
    return refuse("the manifest is not strict JSON: build it again with morvia-pack");
  }
  if (s.form == ship_form::package_dir) {
    // The current install set is tried first and the legacy rollback set second. When both fail,
    // the explanation describes the install rules.
    if (!inst_manifest_record(doc.root(), file_set::install, &r->record)) {
      if (!inst_manifest_record(doc.root(), file_set::rollback, &r->record)) {
        return refuse(explain_manifest(doc.root(), file_set::install));
      }
      r->rollback_only = true;
    }
  } else {
    char version[kVersionText];
    if (!ota_update_manifest(doc.root(), &r->record, version)) {
      return refuse(explain_manifest(doc.root(), file_set::update));
    }
  }
  r->version = member_text(doc.root(), "version");
  r->product = member_text(doc.root(), "product");
  // Only a result of exactly 1 counts as verified, so any other return from signature_verifies
  // shows as not verified.
  r->verified = r->signed_ && signature_verifies(work, manifest, signature, key) == 1;
  // What the storage plan asks for when the application root is absent: the
  // release's bytes and the margin, nothing to reuse or reclaim.
  r->first_install = static_cast<uint64_t>(r->record.total) + kStorageMargin;
  r->form = s.form;
  return 1;
}

void print_text(const info_result& r, const pack_public_key& key) {
  const package_record& p = r.record;
  printf("form:      %s%s\n", ship_form_text(r.form),
         r.rollback_only ? " (legacy home-watch form: accepted only for a rollback)" : "");
  printf("release:   %s\n", p.release);
  // A revision of 0 is shown as none.
  if (p.revision != 0) {
    printf("revision:  %u\n", p.revision);
  } else {
    printf("revision:  none (0)\n");
  }
  printf("version:   %s\n", r.version.empty() ? "none" : r.version.c_str());
  printf("product:   %s\n", r.product.empty() ? "none" : r.product.c_str());
  if (!r.signed_) {
    printf("signature: none (no manifest.sig)\n");
  } else {
    printf("signature: %s %s (%s)\n", r.verified ? "verifies with key" : "does NOT verify with key",
           key.fingerprint.c_str(), key.path.c_str());
  }
  printf("files:     %u, %u bytes\n", p.count, p.total);
  // Component names come from the index together with the record's legacy and logo flags, so the
  // same index can name different files in different forms.
  for (uint32_t i = 0; i < p.count; ++i) {
    printf("  %-16s %9u  %s\n", inst_component_name(i, p.legacy, p.logo), p.files[i].size,
           p.files[i].sha256);
  }
  printf("first install: %llu bytes free needed on the boot partition (%u of files, %llu margin)\n",
         static_cast<unsigned long long>(r.first_install), p.total,
         static_cast<unsigned long long>(kStorageMargin));
}

// The JSON is built whole in memory and printed with one printf, so no partial object reaches
// stdout. An empty version or product becomes null rather than "none".
void print_json(const info_result& r, const pack_public_key& key) {
  const package_record& p = r.record;
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> w(out);
  w.StartObject();
  w.Key("form");
  w.String(ship_form_word(r.form));
  w.Key("rollback_only");
  w.Bool(r.rollback_only);
  w.Key("release");
  w.String(p.release);
  w.Key("revision");
  w.Uint(p.revision);
  w.Key("version");
  r.version.empty() ? w.Null() : w.String(r.version.c_str());
  w.Key("product");
  r.product.empty() ? w.Null() : w.String(r.product.c_str());
  w.Key("files");
  w.StartArray();
  for (uint32_t i = 0; i < p.count; ++i) {
    w.StartObject();
    w.Key("name");
    w.String(inst_component_name(i, p.legacy, p.logo));
    w.Key("size");
    w.Uint(p.files[i].size);
    w.Key("sha256");
    w.String(p.files[i].sha256);
    w.EndObject();
  }
  w.EndArray();
  w.Key("payload_bytes");
  w.Uint(p.total);
  w.Key("signature");
  w.StartObject();
  w.Key("present");
  w.Bool(r.signed_);
  w.Key("verified");
  w.Bool(r.verified);
  w.Key("key");
  w.String(key.path.c_str());
  w.Key("key_fingerprint");
  w.String(key.fingerprint.c_str());
  w.EndObject();
  w.Key("first_install_required_bytes");
  w.Uint64(r.first_install);
  w.EndObject();
  printf("%s\n", out.GetString());
}

}  // namespace

// Steps run in a fixed order: options, key, package, work area, manifest, output. Each failing
// step returns its own status at once. The key is loaded before the package is opened, so a bad
// key is reported even when the path is also bad.
int pack_info(int argc, char** argv) {
  info_options o;
  if (int st = parse_options(argc, argv, &o); st != 1) return st;
  pack_public_key key;
  if (int st = pack_load_public_key(o.key, &key); st != 1) return st;
  shipped s;
  if (int st = open_shipped(o.path, &s); st != 1) return st;
  work_area work;
  // The work area is needed to explain a bad update file and to check the signature.
  if (!work.make()) return kPackFailed;
  info_result r;
  if (int st = read_manifest(s, work, key, &r); st != 1) return st;
  if (o.json) {
    print_json(r, key);
  } else {
    print_text(r, key);
  }
  return kPackOk;
}
