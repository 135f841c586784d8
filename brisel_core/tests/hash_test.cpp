/*
 * Checks a keyed 64-bit SipHash-1-3 and the "fn_" identity string that is built from a function's
 * instructions, name and argument count. The hash is held to fixed values, to itself when the
 * input arrives in pieces, and to the bytes hash of a real Python interpreter. That last check
 * runs only when the environment and a recorded interpreter path allow it, and is skipped
 * otherwise. The first fixed value returns as the identity of an empty function, which ties the
 * two halves together.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/hash/code_id.h"
#include "brisel_core/src/hash/siphash.h"

namespace brisel::hash {
namespace {

TEST(HashSip13, KnownVectors) {
  // The initializer sets the first byte and the language zeroes the other eight.
  const unsigned char ff_zeros[9] = {0xFF};
  EXPECT_EQ(siphash13(ff_zeros, 9), 0x8c2c67c27dc55de3ull);
  EXPECT_EQ(siphash13("hello", 5), 0xe2e77b41cb4e1f9eull);
}

TEST(HashSip13, StreamingEqualsOneShotAcrossBlockBoundaries) {
  std::mt19937 rng(3);
  std::vector<unsigned char> data(70);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  for (std::size_t len = 0; len <= data.size(); ++len) {
    std::uint64_t whole = siphash13(data.data(), len, 11, 22);
    // Cuts the input into three pieces, some of them empty. With len 20 and cut1 15, cut2 is
    // min(20, 24), so the writes are 15, 5 and 0 bytes.
    for (std::size_t cut1 = 0; cut1 <= len; cut1 += 3) {
      std::size_t cut2 = std::min(len, cut1 + 9);
      SipHasher13 h(11, 22);
      h.write(data.data(), cut1);
      h.write(data.data() + cut1, cut2 - cut1);
      h.write(data.data() + cut2, len - cut2);
      ASSERT_EQ(h.finish(), whole) << len << " " << cut1;
    }
  }
}

// CPython hashes bytes with SipHash-1-3 under a zero key when
// PYTHONHASHSEED=0; the code identity hash relies on that agreement.
TEST(HashSip13, MatchesCPythonBytesHashUnderSeedZero) {
  const char* src = std::getenv("BRISEL_SOURCE_DIR");
  if (!src) GTEST_SKIP() << "BRISEL_SOURCE_DIR not set";
  std::ifstream record(std::string(src) + "/.deps/python");
  std::string python;
  if (!std::getline(record, python) || python.empty()) GTEST_SKIP() << "no recorded interpreter";
  // The lengths sit on and around multiples of eight, the hash's block size. Python's hash is
  // signed, so the modulo turns it into the unsigned value siphash13 returns.
  std::string cmd = "PYTHONHASHSEED=0 '" + python +
                    "' -c \"import random; r=random.Random(5)\n"
                    "for n in [1,2,7,8,9,15,16,17,31,64]:\n"
                    " b=bytes(r.randrange(256) for _ in range(n)); print(b.hex(), hash(b)%2**64)\"";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512];
  int lines = 0;
  while (std::fgets(line, sizeof line, p)) {
    // The longest input, 64 bytes, prints as 128 digits; the width in the scan format keeps room
    // for the terminator.
    char hex[256];
    unsigned long long expected;
    ASSERT_EQ(std::sscanf(line, "%255s %llu", hex, &expected), 2) << line;
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
      bytes.push_back(static_cast<unsigned char>(std::stoul(std::string(hex + i, 2), nullptr, 16)));
    }
    EXPECT_EQ(siphash13(bytes.data(), bytes.size()), expected) << hex;
    ++lines;
  }
  ASSERT_EQ(pclose(p), 0);
  // Without the count, an interpreter that printed nothing would pass.
  EXPECT_EQ(lines, 10);
}

std::string code_id(std::vector<std::pair<std::uint8_t, std::uint32_t>> code, std::string name, std::uint64_t nargs) {
  FunctionHashBuilder b;
  for (auto [op, arg] : code) b.add_instruction(op, arg);
  return b.finish(name, nargs);
}

TEST(HashCodeId, DependsOnInstructionsNameAndNargsOnly) {
  // With no instructions and an empty name, only the name's 0xFF terminator and eight zero bytes
  // of nargs are hashed, the same nine bytes as in KnownVectors.
  EXPECT_EQ(code_id({}, "", 0), "fn_8c2c67c27dc55de3");
  std::string base = code_id({{1, 7}, {86, 0}}, "f", 1);
  EXPECT_EQ(code_id({{1, 7}, {86, 0}}, "f", 1), base);
  EXPECT_NE(code_id({{1, 8}, {86, 0}}, "f", 1), base);
  EXPECT_NE(code_id({{2, 7}, {86, 0}}, "f", 1), base);
  EXPECT_NE(code_id({{1, 7}, {86, 0}}, "g", 1), base);
  EXPECT_NE(code_id({{1, 7}, {86, 0}}, "f", 2), base);
  // The name is terminated, so it cannot trade bytes with nargs.
  EXPECT_NE(code_id({}, "a", 0), code_id({}, "", 0x61));
}

}  // namespace
}  // namespace brisel::hash
