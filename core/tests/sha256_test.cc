/*
 * Checks the SHA-256 digest and lower-hex helpers. Each input is hashed whole with sha256_hex, and
 * also streamed through sha256_update in pieces of varying size before sha256_finalize. The
 * streamed and whole results must match each other and known digests. On POSIX systems they must
 * also match the sha256sum tool for many lengths around the padding boundaries.
 */
#include "sha256.h"

#include "platform/target.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <vector>

namespace pellor {
namespace {

// std::mt19937 is fully specified by the standard, so a seed gives the same bytes on every
// platform; & 0xff keeps the low byte.
std::string pattern_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// Feeds `data` in pieces whose sizes cycle through `pieces`.
std::string hex_fed_in_pieces(std::string_view data, const std::vector<std::size_t>& pieces) {
  Sha256 s;
  std::size_t i = 0;
  while (!data.empty()) {
    // Piece sizes cycle through the list, and min trims the last piece. For 130 bytes with {63,
    // 64, 65} the feeds are 63, 64 and then 3.
    std::size_t n = std::min(pieces[i++ % pieces.size()], data.size());
    sha256_update(s, data.substr(0, n));
    data.remove_prefix(n);
    sha256_update(s, "");  // empty feeds change nothing
  }
  return to_lower_hex(sha256_finalize(s));
}

// Well-known inputs, including the empty string, two multi-block messages and a million 'a's. Each
// is hashed whole, byte by byte, and in pieces just below, at and above the 64-byte block size.
TEST(Sha256Test, StandardVectors) {
  struct Case {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // The trace shows the size rather than the input, which can be a million bytes long.
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(sha256_hex(c.input), c.hex);
    EXPECT_EQ(hex_fed_in_pieces(c.input, {1}), c.hex);
    EXPECT_EQ(hex_fed_in_pieces(c.input, {63, 64, 65}), c.hex);
  }
}

// Every length around the one- and two-block padding boundaries, fed whole
// and in every piece pattern, must agree with itself and with sha256sum.
TEST(Sha256Test, AgreesWithSha256sumAcrossPaddingBoundariesAndSplits) {
  const std::vector<std::vector<std::size_t>> splits = {
      {1}, {63}, {64}, {65}, {1, 63, 64, 65}, {65, 1, 64, 3}, {7, 120}, {128}};
  std::vector<std::size_t> lengths;
  // Padding adds at least 9 bytes, so 55 bytes fit one block while 56 need two, and 119 and 120
  // split two blocks from three. Lengths 0 to 130 cross both boundaries.
  for (std::size_t n = 0; n <= 130; ++n) lengths.push_back(n);
  for (std::size_t n : {1000u, 4095u, 65537u, 1048576u + 17u}) lengths.push_back(n);

  // The skip comes after the lists are built and before anything is written to disk.
  if (os::kWindows) GTEST_SKIP() << "sha256sum is a POSIX tool (the Windows black-box tests check exports with it)";
  auto dir = std::filesystem::temp_directory_path() /
             ("pellor-sha-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  std::map<std::string, std::string> ours;  // file name -> our hex
  std::string names;
  for (std::size_t n : lengths) {
    // The seed varies with the length, so each file holds different bytes.
    std::string data = pattern_bytes(n, static_cast<std::uint32_t>(n) + 7);
    std::string whole = sha256_hex(data);
    for (const auto& split : splits) {
      // split[0] is printed to tell the splits apart.
      ASSERT_EQ(hex_fed_in_pieces(data, split), whole) << "length " << n << " split " << split[0];
    }
    std::string name = "len" + std::to_string(n);
    std::ofstream(dir / name, std::ios::binary) << data;
    ours[name] = whole;
    names += " " + name;
  }
  auto out = dir / "sums";
  // Running in the folder makes sha256sum print the bare file names used as map keys. timeout
  // bounds the run to 30 seconds.
  std::string cmd = "cd '" + dir.string() + "' && timeout 30 sha256sum" + names + " > sums";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out);
  std::string hex, name;
  std::size_t seen = 0;
  // Each output line is a hex digest and a name. An unknown name would read an empty entry from
  // ours and fail the check.
  while (in >> hex >> name) {
    EXPECT_EQ(ours[name], hex) << name;
    ++seen;
  }
  // Counting the lines ensures that every file was listed.
  EXPECT_EQ(seen, lengths.size());
  std::filesystem::remove_all(dir);
}

// Each byte becomes two lowercase digits, and the empty string gives the empty string. A digest
// prints as 64 digits from 0-9a-f.
TEST(Sha256Test, LowerHex) {
  struct Case {
    std::string bytes;
    std::string hex;
  } cases[] = {
      {"", ""},
      {std::string("\x00\x0f\xa0\xff\x5c", 5), "000fa0ff5c"},
      {std::string(16, '\xAB'), "abababababababababababababababab"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_hex(c.bytes), c.hex);
  std::string digest = sha256_hex("x");
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace pellor
