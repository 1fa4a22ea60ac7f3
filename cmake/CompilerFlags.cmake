# Compile flags for every target of the project, in one place.
add_compile_options(-Wall -Wextra -Wpedantic)
if(BUILD_FUZZERS)
    # Every library is instrumented for coverage; only the harnesses link libFuzzer's main.
    add_compile_options(-g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(ENABLE_SANITIZERS)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
