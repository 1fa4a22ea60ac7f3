// Console renderings of request parts with their secrets replaced by a mask.
#pragma once

#include "text/mask.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using text::kSecretMask;

// The JSON body as sent, but with the value of every member named "password" (at any depth) masked.
std::string maskedJsonBody(const nlohmann::ordered_json &body);

// Every occurrence of each non-empty secret in the text replaced by the mask.
std::string maskSecrets(std::string text, const std::vector<std::string> &secrets);
