#include "io/logger.h"

#include <iostream>

namespace Brova {

namespace {

constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kReset = "\x1b[0m";

// Errors go to standard output too, so that one stream carries the whole story in order.
void write_line(const char* colour, const char* level, const std::string& message) {
    std::cout << colour << "[Brova][" << level << "] " << message << kReset << std::endl;
}

}  // namespace

void Logger::info(const std::string& message) {
    write_line(kGreen, "INFO", message);
}
void Logger::warn(const std::string& message) {
    write_line(kYellow, "WARN", message);
}
void Logger::error(const std::string& message) {
    write_line(kRed, "ERROR", message);
}

}  // namespace Brova
