#include "pairscan/pairscan.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "frame/ahead_pieces.h"
#include "frame/args.h"
#include "frame/byte_file.h"
#include "frame/checked_steps.h"
#include "frame/console_text.h"
#include "frame/cp437.h"
#include "frame/integer_text.h"
#include "frame/program.h"
#include "pairscan/screen_console.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace pairscan {
namespace {

// Shown between the two values of a pair: the right-pointing triangle.
constexpr char kTurnsInto = 16;
constexpr int kRunsPerPage = 23;
// The longest decimal text of an int64_t: a "-" and 19 digits.
constexpr size_t kMostDecimalChars = 20;

bool AtEndChecked(frame::ByteFile& file, frame::CallSite site = frame::CallSite::Here()) {
  bool at_end = frame::AtEnd(file);
  frame::CheckIo(site);
  return at_end;
}

void WriteClosingLine(const char* which, int64_t position, const char* other,
                      frame::CallSite site = frame::CallSite::Here()) {
  using frame::WriteText;
  WriteText(which);
  WriteText(" file ends at ");
  frame::WriteInteger(position);
  WriteText(", before ");
  WriteText(other);
  WriteText(" file.");
  frame::EndLine();
  frame::CheckIo(site);
}

// The listing's three write groups written through ConsoleText, each closed and
// checked.
struct ConsoleListing {
  void RunStart(int64_t position) {
    frame::WriteText("Pos ");
    frame::WriteInteger(position);
    frame::WriteChar(':');
    frame::EndWrite();
    frame::CheckIo();
  }
  void Pair(unsigned char first, unsigned char second) {
    frame::WriteChar(' ');
    frame::WriteInteger(first);
    frame::WriteChar(kTurnsInto);
    frame::WriteInteger(second);
    frame::EndWrite();
    frame::CheckIo();
  }
  void RunEnd(int64_t run_length) {
    frame::WriteText(". (len ");
    frame::WriteInteger(run_length);
    frame::WriteChar(')');
    frame::EndLine();
    frame::CheckIo();
  }
  // Each write group is shown and checked as it closes.
  void CheckClosedGroups() {}
};

// Screen text in a slot of fixed size, so that one copy of the whole slot
// puts it down; `size` says how many of its bytes count, and the next slot
// put down overwrites the rest.
template <size_t kSize>
struct ScreenSlot {
  char bytes[kSize - 1];
  uint8_t size;
};

// The screen form of console text that fits the slot.
template <size_t kSize>
ScreenSlot<kSize> SlotOf(std::string_view text) {
  char shown[kSize * frame::kMaxScreenBytes + 1];
  ScreenSlot<kSize> slot{};
  slot.size = static_cast<uint8_t>(frame::ScreenForm(text.data(), text.size(), shown));
  std::memcpy(slot.bytes, shown, slot.size);
  return slot;
}

template <size_t kSize>
char* Put(char* out, const ScreenSlot<kSize>& slot) {
  std::memcpy(out, &slot, sizeof slot);
  return out + slot.size;
}

// Decimal digits are their own screen forms. Written where they belong, as
// the console's DecimalDigits gives them (a "-" first when negative).
char* PutDecimal(char* out, int64_t value) {
  return std::to_chars(out, out + kMostDecimalChars, value).ptr;
}

// The same write groups put straight into the gathered screen bytes, from slots
// made once of the very console text that ConsoleListing writes.
class GatheredListing {
 public:
  // The most that one write group puts down, the rest of its last slot
  // included.
  static constexpr size_t kGroupRoom = 32;

  // Only where GatheredRoom(kGroupRoom) has room.
  GatheredListing() : groups_(Screen.output, kGroupRoom) {
    for (int value = 0; value < 256; ++value) {
      std::string digits(frame::DecimalDigits(value).view());
      pair_first_[value] = SlotOf<8>(" " + digits + kTurnsInto);
      pair_second_[value] = SlotOf<4>(digits);
    }
    for (int value = 0; value < kLowEnd; ++value) {
      for (int digit = kLowDigits - 1, rest = value; digit >= 0; --digit, rest /= 10) {
        low_digits_[value][digit] = static_cast<char>('0' + rest % 10);
      }
    }
  }
  void RunStart(int64_t position) {
    groups_.CloseGroup(
        Put(PutPosition(Put(groups_.RoomForGroup(), run_start_), position), run_start_end_));
  }
  void Pair(unsigned char first, unsigned char second) {
    groups_.CloseGroup(Put(Put(groups_.RoomForGroup(), pair_first_[first]), pair_second_[second]));
  }
  void RunEnd(int64_t run_length) {
    groups_.CloseGroup(
        Put(PutDecimal(Put(groups_.RoomForGroup(), run_end_), run_length), run_end_end_));
  }
  void CheckClosedGroups() { groups_.CheckClosedGroups(); }

 private:
  // Runs near each other start at positions that differ in their last few
  // digits only: the digits above those are kept with their text from one
  // run start to the next, so that a run start costs one division.
  char* PutPosition(char* out, int64_t position) {
    if (position < kLowEnd) return PutDecimal(out, position);
    int64_t high = position / kLowEnd;
    if (high != high_) {
      high_ = high;
      frame::DecimalText digits = frame::DecimalDigits(high);
      std::memcpy(high_digits_, digits.view().data(), digits.view().size());
      high_size_ = static_cast<uint8_t>(digits.view().size());
    }
    std::memcpy(out, high_digits_, sizeof high_digits_);
    out += high_size_;
    std::memcpy(out, low_digits_[position - high * kLowEnd], kLowDigits);
    return out + kLowDigits;
  }

  static constexpr int kLowDigits = 4;
  static constexpr int64_t kLowEnd = 10000;  // 10 to the kLowDigits

  frame::GatheredGroups groups_;
  ScreenSlot<8> run_start_ = SlotOf<8>("Pos ");
  ScreenSlot<4> run_start_end_ = SlotOf<4>(":");
  ScreenSlot<8> run_end_ = SlotOf<8>(". (len ");
  ScreenSlot<4> run_end_end_ = SlotOf<4>(")\r\n");
  ScreenSlot<8> pair_first_[256];   // " N" and the triangle, for the first byte N
  ScreenSlot<4> pair_second_[256];  // "M", for the second byte M
  int64_t high_ = 0;                // no position text is kept while 0
  char high_digits_[16];
  uint8_t high_size_ = 0;
  char low_digits_[kLowEnd][kLowDigits];  // "0000" to "9999"
};

// Where the comparison stands between two pairs.
struct Comparison {
  int64_t position = 0;
  int64_t run_length = 0;
  int16_t run_count = 0;
};

// Whether a pair counts as differing, through the change filter.
bool Listed(unsigned char first, unsigned char second, const ChangeFilter& filter) {
  return first != second && (!filter.given || (first == filter.byte1 && second == filter.byte2));
}

// Pairs are taken in batches of 64, one bit of a mask for each pair.
constexpr size_t kBatchPairs = 64;

// The mask of the pairs that count as differing among the first `count`
// (at most kBatchPairs) of two stretches: bit i for pair i, none above
// `count`.
uint64_t ListedPairs(const unsigned char* first, const unsigned char* second, size_t count,
                     const ChangeFilter& filter) {
  uint64_t listed = 0;
#if defined(__x86_64__)
  if (count == kBatchPairs) {
    const __m128i byte1 = _mm_set1_epi8(static_cast<char>(filter.byte1));
    const __m128i byte2 = _mm_set1_epi8(static_cast<char>(filter.byte2));
    for (size_t part = 0; part < kBatchPairs / 16; ++part) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + 16 * part));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + 16 * part));
      __m128i wanted = _mm_set1_epi8(-1);
      if (filter.given) wanted = _mm_and_si128(_mm_cmpeq_epi8(a, byte1), _mm_cmpeq_epi8(b, byte2));
      __m128i differing = _mm_andnot_si128(_mm_cmpeq_epi8(a, b), wanted);
      listed |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(differing))} << (16 * part);
    }
    return listed;
  }
#endif
  for (size_t i = 0; i < count; ++i) listed |= uint64_t{Listed(first[i], second[i], filter)} << i;
  return listed;
}

void ShowPauseLine() { frame::WriteLine("(Press any key to continue)"); }

// The `count` pairs of a batch, `listed` their mask, through the run's
// write groups and the page pause: each stretch of listed pairs is found in the
// mask at once, not pair by pair. Inlined into the comparison loop, so that
// its state stays in registers.
template <typename Listing>
[[gnu::always_inline]] inline void TakeBatch(Comparison& at, const unsigned char* first,
                                             const unsigned char* second, size_t count,
                                             uint64_t listed, Listing& listing) {
  // A terminate signal acts before the pairs' write groups, as after their
  // reads. Here every write group closed before is counted as shown.
  frame::CheckIo();
  size_t next = 0;
  while (next < count) {
    if (at.run_length == 0) {
      if (listed == 0) break;
      auto equal = static_cast<size_t>(std::countr_zero(listed));
      next += equal;
      listed >>= equal;
      listing.RunStart(at.position + static_cast<int64_t>(next));
    }
    auto differing = static_cast<size_t>(std::countr_one(listed));
    for (size_t i = next; i < next + differing; ++i) listing.Pair(first[i], second[i]);
    at.run_length += static_cast<int64_t>(differing);
    next += differing;
    listed = differing == kBatchPairs ? 0 : listed >> differing;
    if (next == count) break;
    // The equal pair at `next` ends the run.
    listing.RunEnd(at.run_length);
    at.run_length = 0;
    at.run_count = static_cast<int16_t>(at.run_count + 1);
    // Without a keyboard nobody could end the pause.
    if (at.run_count % kRunsPerPage == 0 && HasKeyboard()) {
      listing.CheckClosedGroups();
      WaitKey(ShowPauseLine);
    }
  }
  at.position += static_cast<int64_t>(count);
  listing.CheckClosedGroups();
}

// One pair, as a batch of its own.
template <typename Listing>
void TakePair(Comparison& at, unsigned char first, unsigned char second, const ChangeFilter& filter,
              Listing& listing) {
  TakeBatch(at, &first, &second, 1, uint64_t{Listed(first, second, filter)}, listing);
}

// The pairs of two stretches of `count` bytes that are had already. Where
// no run goes on and a batch lists nothing, the equal pairs from there on
// show nothing and are passed over together.
template <typename Listing>
void TakePairs(Comparison& at, const unsigned char* first, const unsigned char* second,
               size_t count, const ChangeFilter& filter, Listing& listing) {
  size_t next = 0;
  while (next < count) {
    size_t batch = std::min(count - next, kBatchPairs);
    uint64_t listed = ListedPairs(first + next, second + next, batch, filter);
    if (listed == 0 && at.run_length == 0 && !filter.given) {
      size_t same = EqualPrefix({first + next, count - next}, {second + next, count - next});
      next += same;
      at.position += static_cast<int64_t>(same);
      continue;
    }
    TakeBatch(at, first + next, second + next, batch, listed, listing);
    next += batch;
  }
}

// Equal pairs of `count` known to be equal, without their bytes: a run
// going on ends at the first of them.
template <typename Listing>
void TakeEqualPairs(Comparison& at, int64_t count, const ChangeFilter& filter, Listing& listing) {
  if (count == 0) return;
  if (at.run_length != 0) {
    TakePair(at, 0, 0, filter, listing);
    --count;
  }
  at.position += count;
}

// The first pair listed from `from` on, or `size`.
size_t NextListed(const unsigned char* first, const unsigned char* second, size_t from, size_t size,
                  const ChangeFilter& filter) {
  for (;;) {
    if (!filter.given) {
      from += EqualPrefix({first + from, size - from}, {second + from, size - from});
    }
    if (from == size) return from;
    const size_t batch = std::min(size - from, kBatchPairs);
    const uint64_t listed = ListedPairs(first + from, second + from, batch, filter);
    if (listed != 0) return from + static_cast<size_t>(std::countr_zero(listed));
    from += batch;
  }
}

// What the work found in a piece: from each pair listed on that no
// stretch before holds, a stretch of kBatchPairs pairs (fewer at the
// piece's end), rising, as its place and length and then its bytes of the
// first and of the second file. The tool takes each as it takes a batch
// of the block path.
struct ListedStretch {
  uint32_t offset;  // from the piece's start
  uint32_t length;
};

bool FindPieceDifferences(const frame::PieceBytes& bytes, frame::PieceResult& result,
                          const void* context) {
  const auto& filter = *static_cast<const ChangeFilter*>(context);
  const unsigned char* first = bytes.first.data();
  const unsigned char* second = bytes.second.data();
  const size_t size = bytes.first.size();
  for (size_t at = NextListed(first, second, 0, size, filter); at < size;
       at = NextListed(first, second, at, size, filter)) {
    const size_t length = std::min(kBatchPairs, size - at);
    const ListedStretch stretch = {static_cast<uint32_t>(at), static_cast<uint32_t>(length)};
    if (!frame::AddToResult(result, &stretch, sizeof stretch) ||
        !frame::AddToResult(result, first + at, length) ||
        !frame::AddToResult(result, second + at, length)) {
      return false;
    }
    at += length;
  }
  return true;
}

// Takes a piece's pairs from what the work found: its stretches, and the
// pairs between them, none listed, which end a run as equal pairs do.
template <typename Listing>
void TakePieceDifferences(Comparison& at, const frame::PieceResult& result,
                          const ChangeFilter& filter, Listing& listing) {
  int64_t taken = 0;
  for (size_t next = 0; next < result.size;) {
    ListedStretch stretch;
    std::memcpy(&stretch, result.bytes + next, sizeof stretch);
    const unsigned char* first = result.bytes + next + sizeof stretch;
    TakeEqualPairs(at, stretch.offset - taken, filter, listing);
    TakePairs(at, first, first + stretch.length, stretch.length, filter, listing);
    taken = stretch.offset + stretch.length;
    next += sizeof stretch + 2 * size_t{stretch.length};
  }
  TakeEqualPairs(at, static_cast<int64_t>(frame::kAheadPieceSize) - taken, filter, listing);
}

// The comparison loop; gives the number of pairs compared.
template <typename Listing>
int64_t ComparePairs(frame::ByteFile& first_file, frame::ByteFile& second_file,
                     const ChangeFilter& filter, Listing& listing) {
  Comparison at;
  bool pieces_tried = false;
  for (;;) {
    // The pairs that both blocks hold: their end tests are false and their
    // reads cannot fail, so they are taken from the blocks at once.
    std::span<const unsigned char> first_held = frame::HeldBytes(first_file);
    std::span<const unsigned char> second_held = frame::HeldBytes(second_file);
    size_t held = std::min(first_held.size(), second_held.size());
    TakePairs(at, first_held.data(), second_held.data(), held, filter, listing);
    frame::TakeHeld(first_file, held);
    frame::TakeHeld(second_file, held);
    // After the first blocks, read as always: small files need no pieces.
    if (!pieces_tried && at.position > 0) {
      pieces_tried = true;
      auto take = [&](const frame::PieceResult& result) {
        TakePieceDifferences(at, result, filter, listing);
      };
      frame::ReadAhead(first_file, &second_file, FindPieceDifferences, filter, take);
    }

    // The next pair through the end tests and the reads, which fetch blocks.
    if (AtEndChecked(first_file)) break;
    if (AtEndChecked(second_file)) break;
    unsigned char first = 0;
    unsigned char second = 0;
    frame::ReadByte(first_file, first);
    frame::CheckIo();
    frame::ReadByte(second_file, second);
    frame::CheckIo();
    // As a pair of a block: an equal one outside a run closes no write group.
    TakePairs(at, &first, &second, 1, filter, listing);
  }
  return at.position;
}

// The normal end: what the screen still gathers is written out and checked
// as every other write is, so that a lost text is no success.
[[noreturn]] void EndShown(frame::CallSite site = frame::CallSite::Here()) {
  WriteOutGathered();
  frame::CheckIo(site);
  frame::EndProgram(0);
}

// Opens an input, which the screen must not be written into.
void OpenInputApartFromScreen(frame::ByteFile& file, const std::string& name,
                              frame::CallSite site = frame::CallSite::Here()) {
  frame::OpenInput(file, name, site);
  if (frame::WritesInto(Screen.fd, file.handle)) {
    DropGathered();
    frame::EndAsInputIsOutput("Pairscan", file);
  }
}

}  // namespace

size_t EqualPrefix(std::span<const unsigned char> a, std::span<const unsigned char> b) {
  constexpr size_t kStep = 4096;
  constexpr size_t kShortStretch = 64;
  size_t length = std::min(a.size(), b.size());
  size_t same = 0;
  // Eight bytes a step: the lowest differing bit of the two words tells the
  // first differing byte. False when a word differs, `same` then at its
  // first differing byte.
  static_assert(std::endian::native == std::endian::little);
  auto words_match_up_to = [&](size_t end) {
    for (; same + sizeof(uint64_t) <= end; same += sizeof(uint64_t)) {
      uint64_t word_a;
      uint64_t word_b;
      std::memcpy(&word_a, a.data() + same, sizeof word_a);
      std::memcpy(&word_b, b.data() + same, sizeof word_b);
      if (word_a != word_b) {
        same += std::countr_zero(word_a ^ word_b) / 8;
        return false;
      }
    }
    return true;
  };
  // Stretches between nearby differences are short: a few words find their
  // end before a long compare is worth its start.
  if (!words_match_up_to(std::min(length, kShortStretch))) return same;
  while (same + kStep <= length && std::memcmp(a.data() + same, b.data() + same, kStep) == 0) {
    same += kStep;
  }
  if (!words_match_up_to(length)) return same;
  while (same < length && a[same] == b[same]) ++same;
  return same;
}

void ListDifferences(frame::ByteFile& first_file, frame::ByteFile& second_file,
                     const ChangeFilter& filter) {
  int64_t position;
  // A gathered screen takes the listing straight in its screen form; a
  // terminal or device gets each write group handed over as it is closed.
  if (!GatheredRoom(GatheredListing::kGroupRoom).empty()) {
    // Its tables, some 45 KiB, are kept off the stack, which may be small.
    auto listing = std::make_unique<GatheredListing>();
    position = ComparePairs(first_file, second_file, filter, *listing);
  } else {
    ConsoleListing listing;
    position = ComparePairs(first_file, second_file, filter, listing);
  }

  frame::EndLine();
  frame::CheckIo();
  // One CheckIo site a line, so that each end test has its own location.
  if (AtEndChecked(first_file)) {
    if (!AtEndChecked(second_file)) {
      WriteClosingLine("first", position, "second");
    }
  }
  if (AtEndChecked(second_file)) {
    if (!AtEndChecked(first_file)) {
      WriteClosingLine("second", position, "first");
    }
  }
}

void Run() {
  OpenScreenConsole();
  if (frame::ArgCount() < 2) {
    frame::WriteLine("Usage: Pairscan file1 file2 [byte1 byte2]");
    EndShown();
  }
  std::string first_name(frame::ArgText(1));
  std::string second_name(frame::ArgText(2));
  ChangeFilter filter;

  frame::WriteText("Comparing ");
  frame::WriteText(first_name);
  frame::WriteText(" with ");
  frame::WriteText(second_name);
  frame::WriteChar('.');
  frame::EndLine();
  frame::CheckIo();

  if (frame::ArgCount() == 4) {
    filter.given = true;
    filter.byte1 = static_cast<unsigned char>(frame::ParseInteger(frame::ArgText(3)).value);
    filter.byte2 = static_cast<unsigned char>(frame::ParseInteger(frame::ArgText(4)).value);
    frame::WriteText("Only displaying the change ");
    frame::WriteInteger(filter.byte1);
    frame::WriteText(" to ");
    frame::WriteInteger(filter.byte2);
    frame::EndLine();
    frame::CheckIo();
  }

  frame::ByteFile first_file;
  frame::ByteFile second_file;
  OpenInputApartFromScreen(first_file, first_name);
  OpenInputApartFromScreen(second_file, second_name);

  ListDifferences(first_file, second_file, filter);
  frame::CloseFile(first_file);
  frame::CheckIo();
  frame::CloseFile(second_file);
  frame::CheckIo();
  EndShown();
}

}  // namespace pairscan
