// Runs a fuzz target over its saved inputs as an ordinary test: every file of
// the directory named on the command line, in name order. Each input is copied
// into a buffer of exactly its size, as libFuzzer does, so that the sanitizers
// see any read past its end.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Defined by targets that keep slow checks for some inputs (fuzz_check.cpp).
extern __attribute__((weak)) bool fuzz_replaying;

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  if (&fuzz_replaying != nullptr) fuzz_replaying = true;
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

  std::error_code ec;
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1], ec)) {
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  if (ec) {
    fprintf(stderr, "cannot list %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  if (inputs.empty()) {
    fprintf(stderr, "no saved inputs in %s\n", argv[1]);
    return 1;
  }
  std::sort(inputs.begin(), inputs.end());
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    printf("%s (%zu bytes)\n", path.filename().c_str(), bytes.size());
    fflush(stdout);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    LLVMFuzzerTestOneInput(exact.get(), bytes.size());
  }
  printf("%zu inputs\n", inputs.size());
  return 0;
}
