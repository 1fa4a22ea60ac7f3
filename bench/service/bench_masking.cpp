// The catch-all search of maskSecrets on large response texts, beside the earlier search for the same secrets' raw
// and encoded forms only (what masking cost before JSON-escaped forms were searched as well).
#include "service/masking.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The reference: the earlier search, which looked for the raw and encoded forms only, longest first.
std::string plainMask(std::string text, std::vector<std::string> forms) {
    std::sort(forms.begin(), forms.end(), [](const auto &a, const auto &b) { return a.size() > b.size(); });
    for (const auto &form : forms) {
        for (auto pos = text.find(form); pos != std::string::npos; pos = text.find(form, pos)) {
            text.replace(pos, form.size(), kSecretMask);
            pos += sizeof(kSecretMask) - 1;
        }
    }
    return text;
}

template <typename Work> double bestSeconds(Work &&work) {
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

std::string handsetList(std::size_t count) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<handsets>\n";
    for (std::size_t i = 0; i < count; ++i) {
        xml += "  <handset>\n    <manufacturer>Samsung</manufacturer>\n    <model>Galaxy S23</model>\n"
               "    <os>Android</os>\n    <osversion>13</osversion>\n    <status>Available</status>\n"
               "    <deviceid>HS-" +
               std::to_string(i) +
               "</deviceid>\n    <resolution>1080x2340</resolution>\n    <location>Pune</location>\n"
               "  </handset>\n";
    }
    return xml + "</handsets>\n";
}

std::string usersPage(std::size_t count) {
    // Escapes in every user: a "\/" in a link and a "\u00e9" in a name, as an ASCII-only writer sends them.
    std::string json = "{\"truncated\":true,\"users\":[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i)
            json += ',';
        json += "{\"id\":" + std::to_string(i) + ",\"username\":\"user" + std::to_string(i) +
                "@example.com\",\"firstName\":\"Ren\\u00e9e\",\"lastName\":\"O\\u2019Neil\",\"link\":"
                "\"https:\\/\\/acme.app.tessaron.com\\/users\\/" +
                std::to_string(i) + "\",\"roles\":[\"USER\"],\"deviceGroups\":[\"Lab A\"],\"enabled\":true}";
    }
    return json + "]}";
}

} // namespace

int main() {
    const std::string token = [] {
        std::string t;
        for (int i = 0; t.size() < 1200; ++i)
            t += "eyJhbGciOiJSUzI1NiJ9" + std::to_string(i);
        return t;
    }();
    const std::vector<std::string> forms = secretVariants({token, "Proxy pass w0rd", "Row-Pa55 word!"});
    // One echo of each secret, so that both searches replace something.
    const std::string echo = "\"" + token + " Proxy pass w0rd Row-Pa55 word!\"";

    struct Input {
        const char *name;
        std::string text;
    };
    const Input inputs[] = {{"handset list, 20,000 handsets (no escapes)", handsetList(20000) + echo},
                            {"users page, 20,000 users (escapes in every user)", usersPage(20000) + echo}};
    std::printf("%-50s %10s %12s %12s %8s\n", "text", "MB", "reference", "maskSecrets", "ratio");
    for (const auto &input : inputs) {
        std::size_t sink = 0;
        const double reference = bestSeconds([&] { sink += plainMask(input.text, forms).size(); });
        const double ours = bestSeconds([&] { sink += maskSecrets(input.text, forms).size(); });
        const double mb = input.text.size() / 1e6;
        std::printf("%-50s %10.1f %9.0f MB/s %9.0f MB/s %7.2fx%s\n", input.name, mb, mb / reference, mb / ours,
                    ours / reference, sink == 0 ? "!" : "");
    }
    return 0;
}
