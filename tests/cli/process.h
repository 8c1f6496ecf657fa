#pragma once
// Runs a program directly on the host (through the emulator in a cross build)
// with its standard streams captured.
#include <string>
#include <vector>

struct process_result {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

process_result run_process(const std::string& program, const std::vector<std::string>& args);
