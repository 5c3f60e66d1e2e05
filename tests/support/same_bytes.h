// Compares long byte strings and, when they differ, names the first offset
// where they do instead of printing them whole.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

inline ::testing::AssertionResult same_bytes(const std::string& actual,
                                             const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  const auto at = static_cast<std::size_t>(a - actual.begin());
  auto around = [at](const std::string& s) {
    const std::size_t from = at < 16 ? 0 : at - 16;
    return ::testing::PrintToString(s.substr(from, 32));
  };
  return ::testing::AssertionFailure()
         << "lengths " << actual.size() << " and " << expected.size() << " (expected); first "
         << "difference at byte " << at << ": " << around(actual) << " where expected "
         << around(expected) << (e == expected.end() ? " (expected ends there)" : "");
}
