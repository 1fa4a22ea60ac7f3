// Runs a short python3 script on a file, for tests that compare our workbooks with openpyxl's view of them.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

// openpyxl is a peer of the Linux run: under Wine the test goes no further than the checks before it.
#ifdef _WIN32
#define SKIP_WITHOUT_PYTHON() GTEST_SKIP() << "openpyxl, the peer reader, runs in the Linux suite only"
#else
#define SKIP_WITHOUT_PYTHON() static_cast<void>(0)
#endif

// What a python3 script prints (standard error included) when given the path as its argument.
#ifdef _WIN32
inline std::string runPython(const char *, const std::filesystem::path &) {
    return {};
}
#else
inline std::string runPython(const char *script, const std::filesystem::path &path) {
    std::string command = "/usr/bin/python3 -c '" + std::string(script) + "' '" + path.string() + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    char buffer[4096];
    while (std::size_t got = fread(buffer, 1, sizeof buffer, pipe.get()))
        output.append(buffer, got);
    return output;
}
#endif
