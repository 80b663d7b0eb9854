// Reading the service's event lines back in tests.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace pellor::keepd::testing {

// Each line of the text without its "<unix seconds> " prefix, which must be there.
inline std::vector<std::string> events(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t blank = line.find(' ');
    EXPECT_NE(blank, std::string::npos) << line;
    EXPECT_EQ(line.find_first_not_of("0123456789"), blank) << line;
    out.push_back(line.substr(blank + 1));
  }
  return out;
}

}  // namespace pellor::keepd::testing
