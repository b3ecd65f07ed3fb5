/*
 * Works out the tools' expected output as strings from inputs held whole in memory, through pure
 * functions that share no state and do not call one another.
 */
#include "tests/plain_models.h"

#include <algorithm>

namespace plain_models {

std::string Converted(const std::string& input) {
  std::string output;
  for (char c : input) {
    // Dropping each CR before handling LF makes an existing CR LF come out as one CR LF, not CR CR
    // LF.
    if (c == '\r') continue;
    if (c == '\n') output += '\r';
    output += c;
  }
  return output;
}

std::string MessageLine(const std::string& input, const std::string& output) {
  return "adding CRs to " + input + " and outputting to " + output + ".\r\n";
}

std::string PositionList(const std::string& data, const std::string& pattern) {
  std::string list;
  // An empty pattern gives no positions. The size test adds because data.size() - pattern.size()
  // would wrap for a longer pattern.
  for (size_t i = 0; !pattern.empty() && i + pattern.size() <= data.size(); ++i) {
    if (data.compare(i, pattern.size(), pattern) != 0) continue;
    std::string digits = std::to_string(i);
    // Position 42 gets 8 spaces.
    list += std::string(digits.size() < 10 ? 10 - digits.size() : 0, ' ');
    list += digits;
  }
  return list + "\r\n";
}

std::string Listing(const std::string& a, const std::string& b, const std::string& arrow,
                    bool filtered, unsigned char byte1, unsigned char byte2) {
  std::string listing;
  size_t length = std::min(a.size(), b.size());
  size_t run_start = 0;
  bool open = false;
  for (size_t i = 0; i < length; ++i) {
    auto first = static_cast<unsigned char>(a[i]);
    auto second = static_cast<unsigned char>(b[i]);
    bool differs = filtered ? first == byte1 && second == byte2 && byte1 != byte2 : first != second;
    if (differs) {
      if (!open) listing += "Pos " + std::to_string(i) + ":";
      if (!open) run_start = i;
      open = true;
      listing += ' ';
      listing += std::to_string(first);
      listing += arrow;
      listing += std::to_string(second);
    } else if (open) {
      // Differences at 2 and 3, then a match at 4, give "(len 2)"; a run that lasts to the shorter
      // input's end gets no length.
      listing += ". (len " + std::to_string(i - run_start) + ")\r\n";
      open = false;
    }
  }
  listing += "\r\n";
  if (a.size() < b.size()) {
    listing += "first file ends at " + std::to_string(length) + ", before second file.\r\n";
  } else if (b.size() < a.size()) {
    listing += "second file ends at " + std::to_string(length) + ", before first file.\r\n";
  }
  return listing;
}

}  // namespace plain_models
