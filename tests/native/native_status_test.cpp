// The decisions the status probe and the device check make on one answer
// each. The requests around them are tested against the fake native program
// in the simulated player.
#include <gtest/gtest.h>

#include <string>

#include "native/identity.h"
#include "native/status.h"

namespace {

// The success flag and all five playing flags as literals, without braces, so each case can add an
// activeapp and close the object; cases that alter a flag spell the whole body out instead.
const std::string kIdle =
    "\"success\":true,\"is_video_playing\":false,\"is_disc_playing\":false,"
    "\"is_bdmv_playing\":false,\"is_audio_playing\":false,\"is_pic_playing\":false";

// Passes the bytes and the length rather than a terminated string, so the empty-body case reaches
// the parser with length zero.
int global(const std::string& body) {
  return native_global_code(body.data(), body.size());
}

// Only the exact strings "mediac", "SETUP" and "scrn_svr" map to the home, setup and saver codes.
// A different case, a trailing space, an empty or missing value, a duplicated key, a 65-character
// value, an array, an unterminated object or an empty body all fall to kMenuNotIdle.
TEST(NativeStatus, MenuCodeOfAGlobalAnswer) {
  struct {
    std::string body;
    int code;
  } cases[] = {
      {"{\"activeapp\":\"mediac\"," + kIdle + "}", kMenuHome},
      {"{\"activeapp\":\"SETUP\"," + kIdle + "}", kMenuSetup},
      {"{\"activeapp\":\"scrn_svr\"," + kIdle + "}", kMenuSaver},
      {"{\"activeapp\":\"setup\"," + kIdle + "}", kMenuNotIdle},
      {"{\"activeapp\":\"mediac \"," + kIdle + "}", kMenuNotIdle},
      {"{\"activeapp\":\"\"," + kIdle + "}", kMenuNotIdle},
      {"{" + kIdle + "}", kMenuNotIdle},
      {"{\"activeapp\":\"mediac\",\"activeapp\":\"mediac\"," + kIdle + "}", kMenuNotIdle},
      {"{\"activeapp\":\"" + std::string(65, 'm') + "\"," + kIdle + "}", kMenuNotIdle},
      // success must be the literal true, each flag present and the literal false.
      {"{\"activeapp\":\"mediac\",\"success\":1,\"is_video_playing\":false,"
       "\"is_disc_playing\":false,\"is_bdmv_playing\":false,\"is_audio_playing\":false,"
       "\"is_pic_playing\":false}",
       kMenuNotIdle},
      {"{\"activeapp\":\"mediac\",\"success\":true,\"is_video_playing\":false,"
       "\"is_disc_playing\":false,\"is_bdmv_playing\":false,\"is_audio_playing\":false}",
       kMenuNotIdle},
      {"{\"activeapp\":\"mediac\",\"success\":true,\"is_video_playing\":0,"
       "\"is_disc_playing\":false,\"is_bdmv_playing\":false,\"is_audio_playing\":false,"
       "\"is_pic_playing\":false}",
       kMenuNotIdle},
      {"{\"activeapp\":\"mediac\",\"success\":true,\"is_video_playing\":false,"
       "\"is_disc_playing\":false,\"is_bdmv_playing\":false,\"is_audio_playing\":false,"
       "\"is_pic_playing\":true}",
       kMenuNotIdle},
      {"[\"mediac\"]", kMenuNotIdle},
      {"{}", kMenuNotIdle},
      {"{\"activeapp\":\"mediac\"," + kIdle + "", kMenuNotIdle},
      {"", kMenuNotIdle},
  };
  for (const auto& c : cases) EXPECT_EQ(global(c.body), c.code) << c.body;
}

// A 1 needs success as the single literal false and the failure text, with or without its final
// period. The text may sit in retInfo, or in msg when retInfo is absent or not a string. A
// non-matching string retInfo ("no") blocks it, as do any playinfo key (even null), duplicated
// keys and a capital F.
TEST(NativeStatus, FilmStateOfAMovieAnswer) {
  struct {
    std::string body;
    int no_film;
  } cases[] = {
      {"{\"success\":false,\"retInfo\":\"function failed.\"}", 1},
      {"{\"success\":false,\"retInfo\":\"function failed\"}", 1},
      {"{\"success\":false,\"msg\":\"function failed\"}", 1},
      {"{\"success\":false,\"retInfo\":7,\"msg\":\"function failed\"}", 1},
      {"{\"success\":false,\"retInfo\":\"no\",\"msg\":\"function failed\"}", 0},
      {"{\"success\":false,\"retInfo\":\"function failed.\",\"playinfo\":null}", 0},
      {"{\"success\":false,\"retInfo\":\"function failed.\",\"playinfo\":1,\"playinfo\":2}", 0},
      {"{\"success\":true,\"retInfo\":\"function failed.\"}", 0},
      {"{\"retInfo\":\"function failed.\"}", 0},
      {"{\"success\":false,\"success\":false,\"retInfo\":\"function failed.\"}", 0},
      {"{\"success\":false,\"retInfo\":\"Function failed.\"}", 0},
      {"{\"success\":true,\"playinfo\":{\"title\":\"x\"}}", 0},
      {"{}", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(native_no_film(c.body.data(), c.body.size()), c.no_film) << c.body;
  }
}

// Stock takes UDP-205 with 20XCN-65-0132, or UDP-203 with 20XRU-65-0131 or UDP20X-65-0131. The
// ipuk profile takes only 8592PRO with 20XRU-65-0131. The boot copy takes only UDP-203 with
// 20XRU-65-0131, so the same answer can pass for one identity and fail for another.
TEST(NativeStatus, FirmwareRulesOfStockAndRegionBuilds) {
  const native_identity* stock = &native_identities[0];
  const native_identity* ipuk = &native_ru_profiles[2].identity;
  const native_identity* boot_copy = &native_ru_profiles[3].identity;
  // Builds a well-formed answer with success true, so that each case built with it is decided by
  // the model and version alone.
  auto answer = [](const std::string& style, const std::string& version) {
    return "{\"success\":true,\"player_style\":\"" + style + "\",\"bbkver\":\"" + version + "\"}";
  };
  struct {
    const native_identity* identity;
    std::string body;
    int supported;
  } cases[] = {
      {stock, answer("UDP-205", "20XCN-65-0132"), 1},
      {stock, answer("UDP-203", "20XRU-65-0131"), 1},
      {stock, answer("UDP-203", "UDP20X-65-0131"), 1},
      {stock, answer("UDP-203", "20XCN-65-0133"), 0},
      {stock, answer("UDP-204", "20XRU-65-0131"), 0},
      {stock, answer("8592PRO", "20XRU-65-0131"), 0},
      {stock, answer("UDP-203", std::string(65, '2')), 0},
      {stock, answer("UDP-203", ""), 0},
      {stock,
       "{\"player_style\":\"UDP-203\",\"player_style\":\"UDP-203\","
       "\"bbkver\":\"20XRU-65-0131\"}",
       0},
      {ipuk, answer("8592PRO", "20XRU-65-0131"), 1},
      {ipuk, answer("8592PRO", "20XCN-65-0132"), 0},
      {ipuk, answer("UDP-203", "20XRU-65-0131"), 0},
      {boot_copy, answer("UDP-203", "20XRU-65-0131"), 1},
      {boot_copy, answer("UDP-205", "20XCN-65-0132"), 0},
      {boot_copy, answer("UDP-205", "20XRU-65-0131"), 0},
      {stock, "{\"player_style\":\"UDP-203\",\"bbkver\":\"20XRU-65-0131\"", 0},
  };
  // The identity chosen by the case selects which model and version pairs count; the body goes in
  // as bytes and a length, as in the other two tests.
  for (const auto& c : cases) {
    EXPECT_EQ(native_firmware_supported(c.identity, c.body.data(), c.body.size()), c.supported)
        << c.body;
  }
}

}  // namespace
