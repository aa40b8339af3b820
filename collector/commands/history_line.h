// One stored row as the history command prints it: a Json line whose
// members, in jsoncpp's order, and numbers read exactly as jsoncpp's writer
// (indentation "", precision 10) writes them, made without a Json::Value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "collector/history/schema.h"

namespace collector {

// "-327.68": the longest text of a point.
constexpr std::size_t kHundredthsChars = 7;

// A point's hundredths as the writer prints their double: 23.45, -0.05,
// 100.0 (jsoncpp marks a whole double with ".0").
void append_hundredths(std::string& text, std::int16_t hundredths);

// Appends the row's line, its newline included; with the row's seq where it
// has one, and the history's db where the file has one.
void append_history_line(std::string& text, const HistoryRow& row,
                         const std::optional<std::string>& db);

}  // namespace collector
