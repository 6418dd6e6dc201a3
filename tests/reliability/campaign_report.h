// The figures a campaign reports: printed with the test's output, recorded as properties of
// the test (they land in the XML report of `--gtest_output`), and, when the environment
// names a file in VRNIC_CAMPAIGN_REPORT, appended to it one line each, for the figures of
// docs/reliability.md.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace vr::test {

class CampaignReport {
 public:
  explicit CampaignReport(std::string campaign) : campaign_(std::move(campaign)) {}

  CampaignReport& Figure(const std::string& name, std::uint64_t value) {
    Emit(name + " = " + std::to_string(value));
    testing::Test::RecordProperty(Key(name), std::to_string(value));
    return *this;
  }
  CampaignReport& Note(const std::string& text) {
    Emit(text);
    return *this;
  }

 private:
  static std::string Key(std::string name) {
    for (char& c : name) {
      if (c == ' ') c = '_';
    }
    return name;
  }
  void Emit(const std::string& line) {
    const std::string text = "[" + campaign_ + "] " + line;
    std::cout << text << '\n';
    if (const char* path = std::getenv("VRNIC_CAMPAIGN_REPORT"); path != nullptr && *path) {
      std::ofstream(path, std::ios::app) << text << '\n';
    }
  }

  std::string campaign_;
};

}  // namespace vr::test
