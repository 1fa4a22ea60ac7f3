// Names the cases of a parameterised test after their `name` member.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

// The case's name as GoogleTest takes it: letters and digits kept, anything else an underscore.
struct CaseName {
    template <typename Case> std::string operator()(const testing::TestParamInfo<Case> &info) const {
        std::string name;
        for (const char c : std::string(info.param.name))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    }
};
