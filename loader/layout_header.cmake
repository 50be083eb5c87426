# Turns the "NAME equ VALUE ; comment" lines of the loader's layout.inc into
# loader_layout.h, the installer's view of the built-in loader image.
#   cmake -DIN=layout.inc -DOUT=loader_layout.h -P layout_header.cmake
# The file is rewritten only when its text changes, so a reconfigure does not
# rebuild everything that includes it.
file(STRINGS "${IN}" lines)
set(body "")
foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Z][A-Z0-9_]*)[ \t]+equ[ \t]+(0x[0-9A-Fa-f]+|[0-9]+)[ \t]*(;[ \t]*(.*))?$")
        set(name "${CMAKE_MATCH_1}")
        set(value "${CMAKE_MATCH_2}")
        set(comment "${CMAKE_MATCH_4}")
        if(comment STREQUAL "")
            string(APPEND body "constexpr uint32_t ${name} = ${value};\n")
        else()
            string(APPEND body "constexpr uint32_t ${name} = ${value};  // ${comment}\n")
        endif()
    elseif(line MATCHES "^[ \t]*;[ \t]?(.*)$")
        string(APPEND body "// ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^[ \t]*$")
        string(APPEND body "\n")
    else()
        message(FATAL_ERROR "${IN}: line not understood: ${line}")
    endif()
endforeach()

set(text "// Made from loader/layout.inc by loader/layout_header.cmake; do not edit.
// The built-in disk loader image and the offsets inside it.
#ifndef VORLAKEN_LOADER_LAYOUT_H
#define VORLAKEN_LOADER_LAYOUT_H

#include <stdint.h>

extern const uint8_t builtin_loader[];
extern const uint32_t builtin_loader_length;

${body}
#endif
")
if(EXISTS "${OUT}")
    file(READ "${OUT}" old)
    if(old STREQUAL text)
        return()
    endif()
endif()
file(WRITE "${OUT}" "${text}")
