// Hashes one file the way the manifest pass does (64 KiB pieces through FileReader) and prints
// "<hex>  <path>", so a whole process of ours can be timed against sha256sum on the same file.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/file_reader.h"
#include "sha256.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sha256_file <path>\n");
    return 2;
  }
  auto reader = pellor::fs::FileReader::open(argv[1]);
  if (!reader) {
    std::fprintf(stderr, "%s: %s\n", argv[1], reader.error().text.c_str());
    return 1;
  }
  std::vector<char> buffer(std::size_t{1} << 16);
  pellor::Sha256 sha;
  for (;;) {
    auto n = reader->read(buffer.data(), buffer.size());
    if (!n) {
      std::fprintf(stderr, "%s: %s\n", argv[1], n.error().text.c_str());
      return 1;
    }
    if (*n == 0) break;
    pellor::sha256_update(sha, std::string_view(buffer.data(), *n));
  }
  std::printf("%s  %s\n", pellor::to_lower_hex(pellor::sha256_finalize(sha)).c_str(), argv[1]);
  return 0;
}
