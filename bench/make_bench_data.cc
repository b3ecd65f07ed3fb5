// Writes the benchmark inputs into a folder, the same bytes on every run:
//   text.txt       256 MiB of text lines with LF ends
//   random.bin     256 MiB of random bytes, and random_copy.bin, the same
//   scattered.bin  random.bin with 1000 bytes changed at scattered offsets
//   tenpercent.bin random.bin with about 10% of its bytes changed, in runs of
//                  1 to 4 bytes
//   sparse_a.bin, sparse_b.bin  4 GiB + 1 byte of zeros, as sparse files
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr size_t kSize = 256u << 20;
constexpr off_t kSparseSize = (off_t{4} << 30) + 1;

// xorshift64*: fast and the same everywhere.
struct Random {
  uint64_t state = 0x9E3779B97F4A7C15u;
  uint64_t Next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 2685821657736338717u;
  }
};

bool Save(const std::string& path, const std::vector<unsigned char>& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

bool SaveSparse(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool sized = ftruncate(fd, kSparseSize) == 0;
  return close(fd) == 0 && sized;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_bench_data FOLDER\n");
    return 2;
  }
  std::string folder = argv[1];
  Random random;

  std::vector<unsigned char> text;
  text.reserve(kSize);
  while (text.size() < kSize) {
    size_t line = 10 + random.Next() % 111;
    for (size_t i = 0; i < line && text.size() < kSize - 1; ++i) {
      text.push_back(static_cast<unsigned char>(' ' + random.Next() % 95));
    }
    text.push_back('\n');
  }

  std::vector<unsigned char> data(kSize);
  for (size_t i = 0; i < kSize; i += 8) {
    uint64_t word = random.Next();
    for (int k = 0; k < 8; ++k) data[i + k] = static_cast<unsigned char>(word >> (8 * k));
  }
  std::vector<unsigned char> scattered = data;
  for (int i = 0; i < 1000; ++i) scattered[random.Next() % kSize] ^= 0x5A;
  // Runs of 1 to 4 (mean 2.5) every 25 bytes on average: about 10%.
  std::vector<unsigned char> ten_percent = data;
  for (size_t at = random.Next() % 40; at < kSize; at += 5 + random.Next() % 41) {
    size_t run = 1 + random.Next() % 4;
    for (size_t i = 0; i < run && at < kSize; ++i, ++at) ten_percent[at] ^= 0xA5;
  }

  bool saved = Save(folder + "/text.txt", text) && Save(folder + "/random.bin", data) &&
               Save(folder + "/random_copy.bin", data) &&
               Save(folder + "/scattered.bin", scattered) &&
               Save(folder + "/tenpercent.bin", ten_percent) &&
               SaveSparse(folder + "/sparse_a.bin") && SaveSparse(folder + "/sparse_b.bin");
  if (!saved) {
    std::perror("make_bench_data");
    return 1;
  }
  return 0;
}
