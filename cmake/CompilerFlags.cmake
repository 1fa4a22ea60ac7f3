# Compile flags for every target of the project, in one place.
option(WARNINGS_AS_ERRORS "Fail the build on any compiler warning (scripts/test.sh turns this on)" OFF)
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow)
if(WARNINGS_AS_ERRORS)
    # Only where the compiler is known: a newer compiler's new warnings must not break a user's Release build.
    add_compile_options(-Werror)
endif()
if(BUILD_FUZZERS)
    # Every library is instrumented for coverage; only the harnesses link libFuzzer's main.
    add_compile_options(-g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(ENABLE_SANITIZERS)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

# The core libraries, plain code without Qt's idioms, also warn on implicit narrowing and on C casts.
function(tessaron_strict_warnings)
    foreach(target ${ARGN})
        target_compile_options(${target} PRIVATE -Wconversion -Wold-style-cast)
    endforeach()
endfunction()
