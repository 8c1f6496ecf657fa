#include "fs/proven.h"

#include <gtest/gtest.h>

#include <string>

namespace {

fs_fingerprint in_pieces(const std::string& bytes, size_t piece) {
  fs_fingerprint fp;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t n = bytes.size() - at < piece ? bytes.size() - at : piece;
    fs_fingerprint_update(&fp, reinterpret_cast<const unsigned char*>(bytes.data()) + at, n);
  }
  return fp;
}

}  // namespace

// The extraction, the package reader and the staging copy read the same bytes
// in pieces of different sizes; the fingerprint must not depend on them, and
// must tell any change of a byte, of the length or of the order of words.
TEST(Fingerprint, SameBytesAnyPiecesAndEveryChangeTold) {
  std::string bytes;
  for (int i = 0; i < 100003; ++i) bytes.push_back(static_cast<char>((i * 7919) >> 3));
  const fs_fingerprint whole = in_pieces(bytes, bytes.size());
  for (size_t piece : {1, 7, 31, 32, 33, 4096, 65536}) {
    EXPECT_EQ(fs_fingerprint_same(whole, in_pieces(bytes, piece)), 1) << piece;
  }
  std::string flipped = bytes;
  flipped[50000] ^= 1;
  std::string last = bytes;
  last.back() ^= 0x80;
  std::string swapped = bytes;
  for (int i = 0; i < 8; ++i) std::swap(swapped[i], swapped[32 + i]);
  std::string shorter = bytes.substr(0, bytes.size() - 1);
  for (const std::string* other : {&flipped, &last, &swapped, &shorter}) {
    EXPECT_EQ(fs_fingerprint_same(whole, in_pieces(*other, 65536)), 0);
  }
}

// A proof holds for the exact status and digest it was noted with.
TEST(Proven, OnlyTheSameStatusAndDigest) {
  fs_proven_clear();
  struct stat st {};
  st.st_dev = 1;
  st.st_ino = 2;
  st.st_size = 3;
  st.st_mtim = {4, 5};
  st.st_ctim = {6, 7};
  const std::string digest(64, 'a');
  fs_fingerprint fp;
  const unsigned char byte = 1;
  fs_fingerprint_update(&fp, &byte, 1);
  fs_proven_note(st, digest.c_str(), &fp);
  fs_fingerprint got;
  bool has_fp = false;
  EXPECT_EQ(fs_proven(st, digest.c_str(), &got, &has_fp), 1);
  EXPECT_TRUE(has_fp);
  EXPECT_EQ(fs_fingerprint_same(got, fp), 1);
  EXPECT_EQ(fs_proven(st, std::string(64, 'b').c_str()), 0);
  struct stat moved = st;
  moved.st_ctim.tv_nsec = 8;
  EXPECT_EQ(fs_proven(moved, digest.c_str()), 0);
  moved = st;
  moved.st_mtim.tv_nsec = 6;
  EXPECT_EQ(fs_proven(moved, digest.c_str()), 0);
  moved = st;
  moved.st_ino = 9;
  EXPECT_EQ(fs_proven(moved, digest.c_str()), 0);
  fs_proven_clear();
  EXPECT_EQ(fs_proven(st, digest.c_str()), 0);
}
