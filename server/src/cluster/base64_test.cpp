// Base64 as etcd's gateway writes it: the RFC 4648 vectors, every byte, and refused texts.

#include "cluster/base64.h"

#include <gtest/gtest.h>

namespace kord::cluster {
namespace {

TEST(Base64, EncodesTheStandardVectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"/kord/g/leader", "L2tvcmQvZy9sZWFkZXI="},
  };
  for (const auto& [plain, coded] : cases) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(base64_encode(plain), coded);
    // For the empty text this expects a present but empty string, which differs from nullopt.
    EXPECT_EQ(base64_decode(coded), std::optional<std::string>(plain));
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // These lengths leave 2, 0 and 1 bytes after the full groups, so each way of ending the text is
  // covered.
  for (std::size_t len : {254u, 255u, 256u}) {
    const auto part = all.substr(0, len);
    EXPECT_EQ(base64_decode(base64_encode(part)), std::optional<std::string>(part));
  }
  EXPECT_EQ(base64_encode(std::string("\xff\xfe", 2)), "//4=");
}

TEST(Base64, RefusesTextThatIsNotCanonical) {
  // "Zh==" has the right shape but packs to 0x661000, whose low 16 bits are not zero; accepting it
  // would give "f" a second spelling besides "Zg==". "Zg==Zg==" fails because its first group is
  // padded.
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Z===", "Zg=a", "Zh==", "Zm9=", "Zm!v", "Zg==Zg==",
                          "Zm9v\n", "Zm9 "}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(base64_decode(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace kord::cluster
