// Times the properties reader on files of 8,000 to 800,000 keys against a bare pass that only splits the same
// bytes into key and value copies, so that the ratio shows what the reader costs and that it grows linearly.
#include "settings/propertiesfile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

std::string makeFile(int keys) {
    std::string bytes;
    for (int i = 0; i < keys; ++i)
        bytes += "cloud.setting" + std::to_string(i) + "=https\\://acme" + std::to_string(i) + ".example/caf\xE9\n";
    return bytes;
}

// The least a reader does: one key and one value copied per line.
std::vector<std::pair<std::string, std::string>> bareSplit(std::string_view bytes) {
    std::vector<std::pair<std::string, std::string>> entries;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t end = bytes.find('\n', pos);
        if (end == std::string_view::npos)
            end = bytes.size();
        const std::string_view line = bytes.substr(pos, end - pos);
        const size_t separator = std::min(line.find('='), line.size());
        entries.emplace_back(line.substr(0, separator), line.substr(std::min(separator + 1, line.size())));
        pos = end + 1;
    }
    return entries;
}

// The best of five runs, in milliseconds.
template <typename Work> double bestOf(Work work) {
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

} // namespace

int main() {
    std::printf("%9s %9s %12s %12s %8s %14s\n", "keys", "MB", "bare ms", "reader ms", "ratio", "reader ns/key");
    for (const int keys : {8000, 80000, 800000}) {
        const std::string bytes = makeFile(keys);
        size_t sink = 0;
        const double bare = bestOf([&] { sink += bareSplit(bytes).size(); });
        const double reader = bestOf([&] { sink += PropertiesFile::parse(bytes).entries().size(); });
        if (sink != static_cast<size_t>(keys) * 10)
            return 1;
        std::printf("%9d %9.1f %12.2f %12.2f %8.1f %14.0f\n", keys, bytes.size() / 1048576.0, bare, reader,
                    reader / bare, reader * 1e6 / keys);
    }
    return 0;
}
