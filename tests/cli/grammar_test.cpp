// Command lines that are not one of the accepted forms: status 2 and not a
// byte of output, from both builds. Every case here is refused before the
// program touches a file, so it runs directly on the host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

namespace {

// Each line has no action, an unknown or repeated option, two actions, a missing or misplaced
// operand, an option the action does not take, or a stray word; case matters, and shortened forms
// such as --ota- or --src are refused.
const std::vector<std::vector<std::string>> kMalformed = {
    {},
    {""},
    {"--bogus"},
    {"install"},
    {"--INSTALL"},
    {"--install=1"},
    {"--install", "--install"},
    {"--install", "--stop"},
    {"--uninstall", "--uninstall-keep-settings"},
    {"--install", "--source"},
    {"--source", "/x", "--install", "--source"},
    {"--no-start"},
    {"--source", "/x"},
    {"--no-start", "--source", "/x"},
    {"--install", "--bogus"},
    {"--install", "--lease", "5"},
    {"--install", "--ota-apply"},
    {"--service-home", "extra"},
    {"--service-home", "--install"},
    {"--install", "--service-home"},
    {"--ota-"},
    {"--ota-unknown"},
    {"--ota-idle", "extra"},
    {"--ota-recover", "extra"},
    {"--ota-recover", "--source", "/x"},
    {"--ota-inspect"},
    {"--ota-inspect", "--source"},
    {"--ota-inspect", "/x"},
    {"--ota-inspect", "--source", "/x", "extra"},
    {"--ota-inspect", "--lease", "/x"},
    {"--ota-inspect", "--source", "/x", "--lease", "5"},
    {"--ota-apply"},
    {"--ota-apply", "--source"},
    {"--ota-apply", "--src", "/x"},
    {"--ota-apply", "--source", "/x", "--lease"},
    {"--ota-apply", "--source", "/x", "--foo", "5"},
    {"--ota-apply", "--source", "/x", "--lease", "5", "extra"},
    {"--ota-apply", "--lease", "5", "--source", "/x"},
    {"--restart-services", "--lease", "5"},
    {"--restart-services", "--lease", "5", "--foo"},
    {"--restart-services", "--lease", "5", "--restart", "extra"},
    {"--restart-services", "--token", "5", "--restart"},
    {"--stop", "--lease", "5", "--restart"},
    {"--uninstall-keep-settings", "--web-reply", "extra"},
    {"--web-reply", "--uninstall-keep-settings"},
    {"--web-reply"},
};

// Brackets each argument so that empty strings and spaces stay visible in the trace: {""} shows as
// [] and {} as (no arguments).
std::string shown(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += "[" + a + "]";
  return s.empty() ? "(no arguments)" : s;
}

class Grammar : public ::testing::TestWithParam<const char*> {};

// Each build must refuse every line with status 2 and empty stdout and stderr; SCOPED_TRACE names
// the line behind any failure.
TEST_P(Grammar, MalformedLinesExitTwoSilently) {
  // The test parameter is the binary's file name under MORVIA_BIN_DIR.
  const std::string program = std::string(MORVIA_BIN_DIR) + "/" + GetParam();
  for (const auto& args : kMalformed) {
    SCOPED_TRACE(shown(args));
    process_result r = run_process(program, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

// Runs the suite once per build; the name generator gives the instances the suffixes device and
// simulator, because gtest parameter names may hold only letters, digits and underscores, and the
// binary names contain hyphens.
INSTANTIATE_TEST_SUITE_P(Builds, Grammar, ::testing::Values("morvia-install-sim", "morvia-install"),
                         [](const ::testing::TestParamInfo<const char*>& build) {
                           return std::string(build.param) == "morvia-install" ? "device"
                                                                               : "simulator";
                         });

}  // namespace
