#pragma once
// What the fuzz targets share: a check that names the broken invariant before
// it stops the run (libFuzzer then saves the input), a JSON round trip, and
// the shell's own syntax check for the scripts the boot layer builds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/buffer.h"
#include "json/json.h"

#define FUZZ_CHECK(x)                                                            \
  do {                                                                           \
    if (!(x)) {                                                                  \
      fprintf(stderr, "invariant broken: %s (%s:%d)\n", #x, __FILE__, __LINE__); \
      abort();                                                                   \
    }                                                                            \
  } while (false)

// Writes value compactly and reads the text back into again: what json_write
// writes, json_read must accept. 1 when both worked.
int fuzz_json_again(const json_val& value, wiped_buffer& text, json_handle& again);

// 1 when /bin/sh, the shell the player runs autostart.sh with whatever its
// first line names, finds no syntax error in the text (sh -n). Every text is
// judged by the same shell: one judged by bash and another by sh would make a
// difference of shells look like a fault of the rewrite. The text goes to the
// shell through an anonymous memory file, so nothing is left on disk.
int fuzz_shell_parses(const char* text, size_t length);

// Whether this input gets the slow checks (the shell's). Replaying saved
// inputs checks every one; a fuzzing run checks one input in sixteen, chosen
// by the input's bytes so that a failure reproduces, or every one when
// MORVIA_FUZZ_SLOW_CHECKS is set in the environment.
bool fuzz_slow_checks(const uint8_t* data, size_t size);
// Set by the replay program before the first input.
extern bool fuzz_replaying;
