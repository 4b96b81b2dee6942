// The escape cases the Python module's test reads too (tests/fixtures/escape_cases.json).
#pragma once

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace privhelper::testing {

struct EscapeCase {
  std::string name;
  std::string text;  // raw bytes
  std::string escaped;
};

inline std::vector<EscapeCase> SharedEscapeCases() {
  std::ifstream file(PRIVHELPER_ESCAPE_CASES);
  const nlohmann::json json = nlohmann::json::parse(file);
  std::vector<EscapeCase> cases;
  for (const nlohmann::json& entry : json.at("cases")) {
    const std::string hex = entry.at("text").get<std::string>();
    std::string text;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    cases.push_back({entry.at("name").get<std::string>(), text, entry.at("escaped").get<std::string>()});
  }
  return cases;
}

}  // namespace privhelper::testing
