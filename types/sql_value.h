// A value as it crosses the SQL boundary: what a column yields when scanned
// and what a parameter binds. NULL is the monostate alternative.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace types {

using SQLTime = std::chrono::system_clock::time_point;

using SQLValue =
    std::variant<std::monostate, int64_t, double, bool, std::string, std::vector<uint8_t>, SQLTime>;

inline bool IsSQLNull(const SQLValue& v) { return std::holds_alternative<std::monostate>(v); }

// Name of the value's type as "%T" prints it ("<nil>" for NULL, "int64",
// "float64", "bool", "string", "[]uint8", "time.Time").
const char* SQLValueTypeName(const SQLValue& v);

}  // namespace types
