#pragma once
// The process-wide error channel. A failing operation points inst_error at its
// own constant text and returns 0; building blocks leave it alone so the caller
// chooses the words. Only the command-line layer prints it.

extern const char* inst_error;  // initially "installation rejected"
extern const char* cfg_error;   // initially "configuration rejected"; never printed

// Sets inst_error and returns 0, for the common "fail with this text" return.
inline int inst_fail(const char* message) {
  inst_error = message;
  return 0;
}
