/*
 * Builds update files byte by byte for the container tests. sign_update gathers a fixture
 * package's manifest, the signature sign_manifest writes beside it in a temporary directory, and
 * the package files. stream_form and zip_form then lay those parts out. zip_form writes each
 * entry's local header and data while building the central directory alongside, then appends the
 * directory and the end record. zip_knobs can bend single fields along the way. ZIP fields are
 * little-endian through put16 and put32, while the stream's length field is big-endian.
 */
#include "update/update_file.h"

#include <stdexcept>

#include "support/tmpdir.h"

namespace {

// Reflected CRC-32 with polynomial 0xEDB88320, starting at all ones and inverted at the end, the
// form ZIP records. An empty string gives 0.
uint32_t crc32_of(const std::string& s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

// Low byte first. Bits above 16 are dropped, so put16(s, 0x12345) writes 45 23.
void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

}  // namespace

update_parts sign_update(const fixture_package& package, const std::string& key) {
  temp_dir dir;
  update_parts parts;
  parts.manifest = package.manifest();
  write_file(dir / "manifest.json", parts.manifest);
  sign_manifest(dir.path(), key);
  parts.signature = read_file(dir / "manifest.sig");
  for (const fixture_entry& e : package.entries) parts.files.emplace_back(e.name, e.content);
  return parts;
}

std::string stream_form(const update_parts& parts) {
  std::string s = "MORUPD1\n";
  const uint32_t n = static_cast<uint32_t>(parts.manifest.size());
  // Most significant byte first, so a 300-byte manifest gives 00 00 01 2C.
  for (int i = 3; i >= 0; --i) s += static_cast<char>((n >> (8 * i)) & 0xFF);
  s += parts.signature + parts.manifest;
  for (const auto& f : parts.files) s += f.second;
  return s;
}

std::string zip_form(const update_parts& parts, const zip_knobs& k) {
  std::vector<std::pair<std::string, std::string>> entries;
  entries.emplace_back("manifest.json", parts.manifest);
  if (!k.drop_signature) entries.emplace_back("manifest.sig", parts.signature);
  for (const auto& f : parts.files) entries.push_back(f);
  // swap must be below entries.size() - 1 so that both indices exist.
  if (k.swap >= 0) std::swap(entries[k.swap], entries[k.swap + 1]);

  std::string out;
  std::string central;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].first;
    const std::string& data = entries[i].second;
    const uint32_t crc = crc32_of(data);
    const uint32_t size = static_cast<uint32_t>(data.size());
    const uint16_t flags = k.data_descriptor ? 8 : 0;
    // Fields shared by the local and central headers, in order: version needed 20, flags, method,
    // time, date 0x21, CRC, both sizes, and name length. The data is always stored uncompressed,
    // so both sizes are equal.
    auto shared = [&](bool local) {
      std::string s;
      put16(s, 20);
      put16(s, flags);
      put16(s, k.method);
      // Only the chosen entry's local header gets time 0x6000, so its local and central headers
      // disagree.
      put16(s, local && k.local_time_differs == static_cast<int>(i) ? 0x6000 : 0);
      put16(s, 0x21);
      // With a data descriptor, only the local header carries zeros. The central record keeps the
      // real CRC and sizes.
      const bool hidden = local && k.data_descriptor;
      put32(s, hidden ? 0 : crc);
      put32(s, hidden ? 0 : size);
      put32(s, hidden ? 0 : size);
      put16(s, static_cast<uint32_t>(name.size()));
      return s;
    };
    const uint32_t offset = static_cast<uint32_t>(out.size());
    out += "PK\x03\x04" + shared(true);
    put16(out, k.local_extra ? 4 : 0);
    out += name;
    if (k.local_extra) out += std::string("\xfe\xca\x00\x00", 4);
    out += data;
    if (k.data_descriptor) {
      out += "PK\x07\x08";
      put32(out, crc);
      put32(out, size);
      put32(out, size);
    }
    // The stray byte sits between this entry's data and the next local header. Later offsets are
    // taken from out.size(), so they still point at the headers.
    if (k.stray_after == static_cast<int>(i)) out += '\0';

    central += "PK\x01\x02";
    // Version made by: the high byte 3 marks Unix, which makes the upper half of the external
    // attributes a Unix mode.
    put16(central, (3 << 8) | 20);
    central += shared(false);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // With the default type 8 and permissions 0644, the mode is 0x81A4, a regular file.
    put32(central, (k.type << 28) | (0644u << 16));
    put32(central, offset);
    central += name;
  }
  const uint32_t directory = static_cast<uint32_t>(out.size());
  out += central;
  out += "PK\x05\x06";
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, directory);
  put16(out, static_cast<uint32_t>(k.comment.size()));
  // The end record states the comment length, so the comment follows it directly. trailing goes
  // beyond anything the record accounts for.
  return out + k.comment + k.trailing;
}
