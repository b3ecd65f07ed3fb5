// Writes the benchmark inputs into a folder, the same bytes on every run
// (N is the size in MiB, 256 unless given):
//   text.txt        N MiB of text lines with LF ends
//   lf.txt          N MiB of LF alone
//   crlf.txt        N MiB of text lines with CR LF ends
//   mixed.txt       N MiB of text lines with CR LF ends, about one in four
//                   of them a CR or an LF alone
//   random.bin      N MiB of random bytes, and random_copy.bin, the same
//   scattered.bin   random.bin with 1000 bytes changed at scattered offsets
//   tenpercent.bin  random.bin with about 10% of its bytes changed, in runs
//                   of 1 to 4 bytes
//   zeros60.bin     N MiB where 60% of the bytes are zero and the others
//                   random and not zero
//   hits.bin        random.bin with 78 56 34 12 written at every 1 KiB
//   sparse_4g_a.bin, sparse_4g_b.bin      4 GiB + 1 byte of zeros, sparse
//   sparse_256m_a.bin, sparse_256m_b.bin  the same at 256 MiB + 1 byte, the
//                                         base for the time per byte
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kHitSpacing = 1024;
constexpr unsigned char kHitPattern[] = {0x78, 0x56, 0x34, 0x12};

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

bool SaveSparse(const std::string& path, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool sized = ftruncate(fd, size) == 0;
  return close(fd) == 0 && sized;
}

// Lines of 10 to 120 printable characters, each ended by what `line_end`
// gives; the last one is cut at `size`.
template <typename LineEnd>
std::vector<unsigned char> Text(size_t size, Random& random, LineEnd line_end) {
  std::vector<unsigned char> text;
  text.reserve(size);
  while (text.size() < size) {
    size_t line = 10 + random.Next() % 111;
    for (size_t i = 0; i < line && text.size() < size - 1; ++i) {
      text.push_back(static_cast<unsigned char>(' ' + random.Next() % 95));
    }
    for (char c : std::string_view(line_end(random))) {
      if (text.size() < size) text.push_back(static_cast<unsigned char>(c));
    }
  }
  return text;
}

const char* MixedLineEnd(Random& random) {
  uint64_t draw = random.Next() % 8;
  return draw == 0 ? "\r" : draw == 1 ? "\n" : "\r\n";
}

std::vector<unsigned char> RandomBytes(size_t size, Random& random) {
  std::vector<unsigned char> data(size);
  for (size_t i = 0; i < size; i += 8) {
    uint64_t word = random.Next();
    for (size_t k = 0; k < 8 && i + k < size; ++k) {
      data[i + k] = static_cast<unsigned char>(word >> (8 * k));
    }
  }
  return data;
}

// Zero bytes this common make a pattern's first byte a poor filter.
std::vector<unsigned char> SixtyPercentZeros(size_t size, Random& random) {
  std::vector<unsigned char> data(size);
  for (unsigned char& byte : data) {
    uint64_t draw = random.Next();
    byte = draw % 10 < 6 ? 0 : static_cast<unsigned char>(1 + (draw >> 8) % 255);
  }
  return data;
}

std::vector<unsigned char> Scattered(std::vector<unsigned char> data, Random& random) {
  for (int i = 0; i < 1000; ++i) data[random.Next() % data.size()] ^= 0x5A;
  return data;
}

// Runs of 1 to 4 (mean 2.5) every 25 bytes on average: about 10%.
std::vector<unsigned char> TenPercent(std::vector<unsigned char> data, Random& random) {
  for (size_t at = random.Next() % 40; at < data.size(); at += 5 + random.Next() % 41) {
    size_t run = 1 + random.Next() % 4;
    for (size_t i = 0; i < run && at < data.size(); ++i, ++at) data[at] ^= 0xA5;
  }
  return data;
}

std::vector<unsigned char> ManyHits(std::vector<unsigned char> data) {
  for (size_t at = 0; at + sizeof kHitPattern <= data.size(); at += kHitSpacing) {
    for (size_t k = 0; k < sizeof kHitPattern; ++k) data[at + k] = kHitPattern[k];
  }
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  long mib = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 256;
  if ((argc != 2 && argc != 3) || mib <= 0) {
    std::fprintf(stderr, "usage: make_bench_data FOLDER [MIB]\n");
    return 2;
  }
  std::string folder = std::string(argv[1]) + "/";
  size_t size = static_cast<size_t>(mib) << 20;
  Random random;

  bool saved = Save(folder + "text.txt", Text(size, random, [](Random&) { return "\n"; })) &&
               Save(folder + "lf.txt", std::vector<unsigned char>(size, '\n')) &&
               Save(folder + "crlf.txt", Text(size, random, [](Random&) { return "\r\n"; })) &&
               Save(folder + "mixed.txt", Text(size, random, MixedLineEnd));
  std::vector<unsigned char> data = RandomBytes(size, random);
  saved = saved && Save(folder + "random.bin", data) && Save(folder + "random_copy.bin", data) &&
          Save(folder + "scattered.bin", Scattered(data, random)) &&
          Save(folder + "tenpercent.bin", TenPercent(data, random)) &&
          Save(folder + "hits.bin", ManyHits(data)) &&
          Save(folder + "zeros60.bin", SixtyPercentZeros(size, random));
  for (const char* name : {"sparse_4g_a.bin", "sparse_4g_b.bin"}) {
    saved = saved && SaveSparse(folder + name, (off_t{4} << 30) + 1);
  }
  for (const char* name : {"sparse_256m_a.bin", "sparse_256m_b.bin"}) {
    saved = saved && SaveSparse(folder + name, (off_t{256} << 20) + 1);
  }
  if (!saved) {
    std::perror("make_bench_data");
    return 1;
  }
  return 0;
}
