#pragma once

#include <string>

namespace Brova {

// Coloured one-line console messages on the native standard output. No levels to filter,
// no file, no timestamps: scripts read these lines as they are.
class Logger {
public:
    static void info(const std::string& message);
    static void warn(const std::string& message);
    static void error(const std::string& message);
};

}  // namespace Brova
