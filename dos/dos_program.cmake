# vorlaken_dos_program(TARGET OUTPUT SOURCES...): links a 16-bit DOS program
# from the sources and the DOS runtime with the build machine's g++ -m16 and
# ld, whatever the toolchain of this build. Sources are relative to the
# project or absolute. Sets VORLAKEN_DOS_TOOLS_FOUND in the including scope.

find_program(VORLAKEN_DOS_CXX NAMES g++ DOC "GNU C++ compiler of the build machine, for g++ -m16")
find_program(VORLAKEN_DOS_LD NAMES ld.bfd ld DOC "GNU ld of the build machine (elf_i386)")
if(VORLAKEN_DOS_CXX AND VORLAKEN_DOS_LD)
    set(VORLAKEN_DOS_TOOLS_FOUND TRUE)
else()
    set(VORLAKEN_DOS_TOOLS_FOUND FALSE)
endif()

set(VORLAKEN_DOS_DIR ${PROJECT_SOURCE_DIR}/dos)
if(NOT VORLAKEN_DOS_TOOLS_FOUND)
    return()
endif()

execute_process(COMMAND ${VORLAKEN_DOS_CXX} -print-file-name=include
                OUTPUT_VARIABLE VORLAKEN_DOS_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

# 16-bit real-mode code that runs on a 386 or later. Only our own headers
# and the compiler's (stdint.h, stddef.h, stdarg.h) are seen.
set(VORLAKEN_DOS_FLAGS
    -m16 -march=i386 -Os -std=c++17
    -ffreestanding -fno-exceptions -fno-rtti -fno-pic -fno-asynchronous-unwind-tables
    -fno-threadsafe-statics -fno-stack-protector -fno-strict-aliasing
    -Wall -Wextra
    -nostdinc -isystem ${VORLAKEN_DOS_GCC_INCLUDE} -I${VORLAKEN_DOS_DIR}/include
    -I${PROJECT_SOURCE_DIR}/src -I${VORLAKEN_DOS_DIR}
    -DVORLAKEN_DOS=1)
# The loader's headers, some of them generated.
get_target_property(loader_includes vloader INTERFACE_INCLUDE_DIRECTORIES)
foreach(dir IN LISTS loader_includes)
    list(APPEND VORLAKEN_DOS_FLAGS -I${dir})
endforeach()

set(VORLAKEN_DOS_RUNTIME
    dos/runtime/crt0.S
    dos/runtime/dosint.S
    dos/runtime/start.cpp
    dos/runtime/heap.cpp
    dos/runtime/stdio.cpp
    dos/runtime/format.cpp
    dos/runtime/string.cpp)

function(vorlaken_dos_program target output)
    set(object_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.dos)
    set(objects)
    foreach(source IN LISTS ARGN VORLAKEN_DOS_RUNTIME)
        if(NOT IS_ABSOLUTE ${source})
            set(source ${PROJECT_SOURCE_DIR}/${source})
        endif()
        get_filename_component(stem ${source} NAME_WE)
        set(object ${object_dir}/${stem}.o)
        if(source MATCHES "\\.S$")
            set(flags -m16)
        else()
            set(flags ${VORLAKEN_DOS_FLAGS})
        endif()
        add_custom_command(
            OUTPUT ${object}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${object_dir}
            COMMAND ${VORLAKEN_DOS_CXX} ${flags} -MD -MF ${object}.d -c ${source} -o ${object}
            # vloader: the loader's generated sources and headers come first
            DEPENDS ${source} vloader
            DEPFILE ${object}.d
            COMMENT "DOS: compiling ${stem}"
            VERBATIM)
        list(APPEND objects ${object})
    endforeach()
    # The link writes the MZ header itself (see the script) and a map that
    # tells the sizes of code, data and heap.
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${VORLAKEN_DOS_LD} -m elf_i386 -T ${VORLAKEN_DOS_DIR}/vorlk16.ld --no-check-sections
                -Map=${object_dir}/${target}.map -o ${output} ${objects}
        DEPENDS ${objects} ${VORLAKEN_DOS_DIR}/vorlk16.ld
        COMMENT "DOS: linking ${output}"
        VERBATIM)
    add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
