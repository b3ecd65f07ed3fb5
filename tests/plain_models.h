#ifndef TESTS_PLAIN_MODELS_H_
#define TESTS_PLAIN_MODELS_H_

#include <string>

// What each tool must produce, said as plainly as possible, one byte at a
// time: the yardstick for the tools' block-wise work.
namespace plain_models {

// Eolfix's output: every CR dropped, every LF as CR LF.
std::string Converted(const std::string& input);

// Eolfix's message line for the names `input` and `output` as given.
std::string MessageLine(const std::string& input, const std::string& output);

// Numscan's position list for `pattern` in `data`: every start, overlapping
// ones included, right-aligned in 10 columns, then the final line end.
std::string PositionList(const std::string& data, const std::string& pattern);

// Pairscan's listing after its heading (and filter line): the runs, the end
// line and the closing line. `arrow` stands between the two values of a pair.
// With `filtered`, only the change byte1 to byte2 counts.
std::string Listing(const std::string& a, const std::string& b, const std::string& arrow,
                    bool filtered = false, unsigned char byte1 = 0, unsigned char byte2 = 0);

}  // namespace plain_models

#endif  // TESTS_PLAIN_MODELS_H_
