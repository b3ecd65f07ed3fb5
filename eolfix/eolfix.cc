#include "eolfix/eolfix.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "frame/args.h"
#include "frame/byte_file.h"
#include "frame/checked_steps.h"
#include "frame/console_text.h"
#include "frame/program.h"

namespace eolfix {
namespace {

constexpr unsigned char kCr = 13;
constexpr unsigned char kLf = 10;
constexpr size_t kChunk = 32;
// A chunk reads up to the end of the next one and writes up to 3 chunks of
// room: twice its bytes, then one fixed-size copy.
constexpr size_t kChunkInput = 2 * kChunk;
constexpr size_t kChunkRoom = 3 * kChunk;
constexpr size_t kStagedRoom = 4096;

// Bit i set when byte i of the chunk is CR, respectively LF.
struct LineEnds {
  uint32_t cr;
  uint32_t lf;
};

// Each kernel finds the line ends of a chunk and writes it in one of two
// ways. WriteWithOneLf writes the chunk with a CR put in before byte lf_at
// (32: nowhere) and the bytes from there on one place later: 33 bytes, of
// which the first 32 + (lf_at < 32) count. WriteAny writes any chunk and
// returns the bytes made, at most 2 * kChunk, with up to kChunkRoom bytes
// of room. The chunk's input runs on to the end of the next chunk.
struct PlainChunks {
  static LineEnds Find(const unsigned char* chunk) {
    LineEnds ends = {0, 0};
    for (size_t i = 0; i < kChunk; ++i) {
      ends.cr |= static_cast<uint32_t>(chunk[i] == kCr) << i;
      ends.lf |= static_cast<uint32_t>(chunk[i] == kLf) << i;
    }
    return ends;
  }
  // Two overlapping copies, the second from the LF on.
  static void WriteWithOneLf(const unsigned char* chunk, unsigned lf_at, unsigned char* out) {
    std::memcpy(out, chunk, kChunk);
    out[lf_at] = kCr;
    std::memcpy(out + lf_at + 1, chunk + lf_at, kChunk);
  }
  // Each stretch between line ends moves as one fixed-size copy, of which
  // only the stretch's own bytes count; the next stretch overwrites the
  // rest, as it does the CR LF written after a CR.
  static size_t WriteAny(const unsigned char* chunk, LineEnds ends, unsigned char* out) {
    unsigned char* next = out;
    const unsigned char* stretch = chunk;
    for (uint32_t line_ends = ends.cr | ends.lf; line_ends != 0; line_ends &= line_ends - 1) {
      unsigned at = static_cast<unsigned>(std::countr_zero(line_ends));
      std::memcpy(next, stretch, kChunk);
      next += chunk + at - stretch;
      next[0] = kCr;
      next[1] = kLf;
      next += 2 * ((ends.lf >> at) & 1);
      stretch = chunk + at + 1;
    }
    std::memcpy(next, stretch, kChunk);
    next += chunk + kChunk - stretch;
    return static_cast<size_t>(next - out);
  }
};

#if defined(__x86_64__)
// Finds the line ends in two halves; the plain copies already compile to
// SSE2 moves.
struct Sse2Chunks : PlainChunks {
  static uint32_t Places(const unsigned char* half, unsigned char value) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(half));
    return static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(value)))));
  }
  static LineEnds Find(const unsigned char* chunk) {
    return {Places(chunk, kCr) | Places(chunk + 16, kCr) << 16,
            Places(chunk, kLf) | Places(chunk + 16, kLf) << 16};
  }
};

// The shuffles that convert 8 bytes, indexed by the places of the line ends
// among them. The bytes stand in the low half of a register whose high half
// is all CR. drop_cr[crs] gathers the bytes that are not CR at its start,
// zeros after them, and a CR in the last place; double_lf[lfs] then makes
// each LF among those CR LF, the CR taken from that last place.
struct Shuffles {
  alignas(16) unsigned char drop_cr[256][16];
  alignas(16) unsigned char double_lf[256][16];
};

constexpr Shuffles MakeShuffles() {
  constexpr unsigned char kZero = 0x80;
  constexpr unsigned char kCrPlace = 15;
  Shuffles shuffles = {};
  for (unsigned places = 0; places < 256; ++places) {
    unsigned kept = 0;
    unsigned made = 0;
    for (unsigned char i = 0; i < 8; ++i) {
      if ((places >> i & 1) == 0) shuffles.drop_cr[places][kept++] = i;
      if (places >> i & 1) shuffles.double_lf[places][made++] = kCrPlace;
      shuffles.double_lf[places][made++] = i;
    }
    while (kept < kCrPlace) shuffles.drop_cr[places][kept++] = kZero;
    shuffles.drop_cr[places][kCrPlace] = 8;
    while (made < 16) shuffles.double_lf[places][made++] = kZero;
  }
  return shuffles;
}

constexpr Shuffles kShuffles = MakeShuffles();

struct Avx2Chunks {
  __attribute__((target("avx2"))) static __m256i Places(__m256i bytes, unsigned char value) {
    return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(static_cast<char>(value)));
  }
  __attribute__((target("avx2"))) static LineEnds Find(const unsigned char* chunk) {
    __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunk));
    return {static_cast<uint32_t>(_mm256_movemask_epi8(Places(bytes, kCr))),
            static_cast<uint32_t>(_mm256_movemask_epi8(Places(bytes, kLf)))};
  }
  // One store: the chunk, CR at lf_at and the chunk moved up one place
  // after it; then the last byte, which the move pushed out. One store
  // fewer than two copies, which is faster here.
  __attribute__((target("avx2"))) static void WriteWithOneLf(const unsigned char* chunk,
                                                             unsigned lf_at, unsigned char* out) {
    __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunk));
    __m256i moved_up = _mm256_alignr_epi8(bytes, _mm256_permute2x128_si256(bytes, bytes, 0x08), 15);
    __m256i places = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                      18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    __m256i at = _mm256_set1_epi8(static_cast<char>(lf_at));
    __m256i made = _mm256_blendv_epi8(bytes, moved_up, _mm256_cmpgt_epi8(places, at));
    made = _mm256_blendv_epi8(made, _mm256_set1_epi8(kCr), _mm256_cmpeq_epi8(places, at));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), made);
    out[kChunk] = chunk[kChunk - 1];
  }
  // A lone CR, the usual such chunk in binary data, costs less as the two
  // copies around it. Any other chunk goes 8 bytes at a time, two shuffles
  // each and one store of 16 bytes, of which the next store overwrites what
  // does not count.
  __attribute__((target("avx2"))) static size_t WriteAny(const unsigned char* chunk, LineEnds ends,
                                                         unsigned char* out) {
    uint32_t line_ends = ends.cr | ends.lf;
    if ((line_ends & (line_ends - 1)) == 0) return PlainChunks::WriteAny(chunk, ends, out);
    const __m128i crs_above = _mm_unpacklo_epi64(_mm_setzero_si128(), _mm_set1_epi8(kCr));
    unsigned char* next = out;
    for (unsigned at = 0; at < kChunk; at += 8) {
      unsigned crs = ends.cr >> at & 0xff;
      unsigned lfs = ends.lf >> at & 0xff;
      __m128i bytes =
          _mm_or_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(chunk + at)), crs_above);
      __m128i kept = _mm_shuffle_epi8(
          bytes, _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffles.drop_cr[crs])));
      // Only the first 8 places can hold an LF: the rest are 0 and CR.
      unsigned lfs_kept =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(kept, _mm_set1_epi8(kLf))));
      __m128i made = _mm_shuffle_epi8(
          kept, _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffles.double_lf[lfs_kept])));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(next), made);
      next += 8 - std::popcount(crs) + std::popcount(lfs);
    }
    return static_cast<size_t>(next - out);
  }
};
#endif

// Converts one chunk whose input runs on to the end of the next chunk, into
// `out` with kChunkRoom bytes of room; returns the bytes made.
template <typename Chunks>
size_t ConvertChunk(const unsigned char* chunk, unsigned char* out) {
  LineEnds ends = Chunks::Find(chunk);
  // A CR LF pair converts to itself, and a CR at the chunk's end to nothing
  // at the end of what the chunk makes. So a chunk whose other line ends
  // are at most one LF takes one store: text in either line-end form is
  // mostly such chunks. Bit i of `unpaired` is an LF at i after no CR, or a
  // CR at i - 1 before no LF; the chunk takes one store when at most one
  // bit is set, and that one an LF's. The bit above the chunk and the
  // counts keep the compiler from branching on whether there is an LF or a
  // last CR.
  uint32_t unpaired = ends.lf ^ ends.cr << 1;
  if ((unpaired & ((unpaired - 1) | ~ends.lf)) == 0) [[likely]] {
    unsigned lf_at = static_cast<unsigned>(std::countr_zero(unpaired | uint64_t{1} << kChunk));
    Chunks::WriteWithOneLf(chunk, lf_at, out);
    return kChunk + 1 - (lf_at >> 5) - (ends.cr >> (kChunk - 1));
  }
  return Chunks::WriteAny(chunk, ends, out);
}

// The conversion with `Chunks`: chunk by chunk while a whole chunk fits,
// then byte by byte up to the end of the room. Each kernel's entry point
// below is flattened, so that the kernel's code is inlined into it, where
// its instruction set is enabled.
template <typename Chunks>
Conversion ConvertWith(std::span<const unsigned char> in, std::span<unsigned char> room) {
  const unsigned char* bytes = in.data();
  unsigned char* out = room.data();
  size_t taken = 0;
  size_t made = 0;
  while (taken + kChunkInput <= in.size() && made + kChunkRoom <= room.size()) {
    // A chunk makes at most 2 * kChunk bytes, so this many fit unchecked.
    size_t chunks = 1 + std::min((in.size() - taken - kChunkInput) / kChunk,
                                 (room.size() - made - kChunkRoom) / (2 * kChunk));
    // Pointers rather than counts: fewer values live through the loop.
    unsigned char* next = out + made;
    const unsigned char* end = bytes + taken + chunks * kChunk;
    for (const unsigned char* chunk = bytes + taken; chunk != end; chunk += kChunk) {
      next += ConvertChunk<Chunks>(chunk, next);
    }
    taken += chunks * kChunk;
    made = static_cast<size_t>(next - out);
  }
  while (taken < in.size() && made < room.size()) {
    unsigned char byte = bytes[taken++];
    if (byte == kCr) continue;
    if (byte == kLf) {
      out[made++] = kCr;
      if (made == room.size()) return {taken, made, true};
    }
    out[made++] = byte;
  }
  return {taken, made, false};
}

[[gnu::flatten]] Conversion PlainConvert(std::span<const unsigned char> in,
                                         std::span<unsigned char> room) {
  return ConvertWith<PlainChunks>(in, room);
}

#if defined(__x86_64__)
[[gnu::flatten]] Conversion Sse2Convert(std::span<const unsigned char> in,
                                        std::span<unsigned char> room) {
  return ConvertWith<Sse2Chunks>(in, room);
}

__attribute__((target("avx2"), flatten)) Conversion Avx2Convert(std::span<const unsigned char> in,
                                                                std::span<unsigned char> room) {
  return ConvertWith<Avx2Chunks>(in, room);
}
#endif

}  // namespace

std::string DefaultOutputName(std::string_view input_name) {
  return std::string(input_name.substr(0, input_name.find('.'))) + ".CRS";
}

Conversion ConvertInto(std::span<const unsigned char> in, std::span<unsigned char> room,
                       frame::SimdLevel level) {
#if defined(__x86_64__)
  if (level == frame::SimdLevel::kAvx2) return Avx2Convert(in, room);
  if (level == frame::SimdLevel::kSse2) return Sse2Convert(in, room);
#endif
  return PlainConvert(in, room);
}

void ConvertBytes(std::span<const unsigned char> bytes, frame::ByteFile& output,
                  frame::SimdLevel level) {
  // The bytes are made in the write block itself; only a file that gathers
  // no block gets them through this stage, which is kept off the stack, as
  // that may be small.
  static unsigned char staged[kStagedRoom];
  while (!bytes.empty() && frame::PendingError == 0) {
    std::span<unsigned char> room = frame::WriteRoom(output);
    bool staging = room.empty();
    if (staging) room = staged;
    Conversion done = ConvertInto(bytes, room, level);
    if (staging) {
      frame::WriteBytes(output, staged, done.made);
    } else {
      frame::CommitWritten(output, done.made);
    }
    // A failed write drops the rest, so the LF is not kept for a later one.
    if (done.lf_owed && frame::PendingError == 0) frame::WriteByte(output, kLf);
    bytes = bytes.subspan(done.taken);
  }
}

void CopyConverted(frame::ByteFile& input, frame::ByteFile& output, frame::SimdLevel level) {
  frame::ReadThrough(input, [&](std::span<const unsigned char> bytes) {
    ConvertBytes(bytes, output, level);
    frame::CheckIo();
  });
}

void Run() {
  using namespace frame;
  if (ArgCount() == 0) {
    WriteLine("Usage: Eolfix inputfile [outputfile]");
    EndProgram(0);
  }
  std::string input_name(ArgText(1));
  std::string output_name =
      ArgCount() == 1 ? DefaultOutputName(input_name) : std::string(ArgText(2));
  // The message line waits until the input is known not to be the output.
  ConsoleText.Withhold();
  WriteText("adding CRs to ");
  WriteName(input_name);
  WriteText(" and outputting to ");
  WriteName(output_name);
  WriteChar('.');
  EndLine();
  CheckIo();

  ByteFile input;
  OpenInputApartFromOutput("Eolfix", input, input_name);
  ByteFile output;
  BindName(output, output_name);
  bool apart = CreateApartFrom(output, input);
  CheckIo();
  if (!apart) {
    WriteLine("Output file is the input file; nothing written.");
    EndProgram(5);
  }
  CopyConverted(input, output);
  CloseFile(input);
  CheckIo();
  CloseFile(output);
  CheckIo();
  EndProgram(0);
}

}  // namespace eolfix
