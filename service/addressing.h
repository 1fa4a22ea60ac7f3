// The cloud name and service addresses derived from the Cloud URL text, and the check that a target names a cloud.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The text in front of the first ".", less one lower-case "http://" or "https://" in front; nothing else is changed.
std::string cloudName(const std::string &cloudUrl);

// "https://" + cloud name + ".app." + domain + "/": the base of the REST interface.
std::string baseUri(const std::string &cloudUrl, const std::string &domain);

// "https://" + cloud name + "." + domain + "/": the base of the XML interface.
std::string devicesBaseUri(const std::string &cloudUrl, const std::string &domain);

// True when the host is one DNS label (1 to 63 letters, digits or hyphens, no hyphen at either end) followed by
// ".app." + domain or "." + domain; the domain's letter case does not matter.
bool isCloudHost(std::string_view host, std::string_view domain);

// Why the target may not receive the token: libcurl's URL parser finds no host in it, or a host that is no cloud
// under the domain. Empty when the target names a cloud.
std::optional<std::string> cloudTargetProblem(const std::string &target, const std::string &domain);
