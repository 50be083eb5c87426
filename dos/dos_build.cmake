# The DOS build: VORLK16.EXE, a 16-bit real-mode DOS program made from the
# core with the host's g++ -m16 and ld, against the runtime in dos/runtime.
# Included from the top CMakeLists.txt in every build, whatever its
# toolchain: the POSIX build makes it for the tests, the Windows builds put
# it into VORLAKEN.EXE as the program's DOS part and deliver it beside it.
#
# In:  VORLAKEN_CORE_SOURCES, the target vloader (the built-in loader).
# Out: the target vorlk16 and ${VORLAKEN_DOS_EXE}.

find_program(VORLAKEN_DOS_CXX NAMES g++ DOC "GNU C++ compiler of the build machine, for g++ -m16")
find_program(VORLAKEN_DOS_LD NAMES ld.bfd ld DOC "GNU ld of the build machine (elf_i386)")
find_package(Python3 COMPONENTS Interpreter)

if(NOT VORLAKEN_DOS_CXX OR NOT VORLAKEN_DOS_LD)
    if(WIN32)
        message(FATAL_ERROR "VORLAKEN.EXE needs its DOS part: install the build machine's g++ and binutils")
    endif()
    message(STATUS "DOS build skipped: no g++ or ld for -m16 code")
    return()
endif()

set(VORLAKEN_DOS_DIR ${PROJECT_SOURCE_DIR}/dos)
set(VORLAKEN_DOS_OBJ_DIR ${CMAKE_BINARY_DIR}/dos)
set(VORLAKEN_DOS_EXE ${CMAKE_BINARY_DIR}/VORLK16.EXE)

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

set(VORLAKEN_DOS_SOURCES
    ${VORLAKEN_CORE_SOURCES}
    src/cli/resolve_app_file.cpp
    dos/main_dos.cpp
    dos/device_dos.cpp
    dos/files_dos.cpp
    dos/runtime/start.cpp
    dos/runtime/heap.cpp
    dos/runtime/stdio.cpp
    dos/runtime/format.cpp
    dos/runtime/string.cpp
    ${CMAKE_BINARY_DIR}/loader/builtin_loader.cpp)
set(VORLAKEN_DOS_ASM_SOURCES dos/runtime/crt0.S dos/runtime/dosint.S)

set(VORLAKEN_DOS_OBJECTS)
foreach(source IN LISTS VORLAKEN_DOS_SOURCES VORLAKEN_DOS_ASM_SOURCES)
    if(NOT IS_ABSOLUTE ${source})
        set(source ${PROJECT_SOURCE_DIR}/${source})
    endif()
    get_filename_component(stem ${source} NAME_WE)
    set(object ${VORLAKEN_DOS_OBJ_DIR}/${stem}.o)
    if(source MATCHES "\\.S$")
        set(flags -m16)
    else()
        set(flags ${VORLAKEN_DOS_FLAGS})
    endif()
    add_custom_command(
        OUTPUT ${object}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${VORLAKEN_DOS_OBJ_DIR}
        COMMAND ${VORLAKEN_DOS_CXX} ${flags} -MD -MF ${object}.d -c ${source} -o ${object}
        # vloader: the loader's generated sources and headers come first
        DEPENDS ${source} vloader
        DEPFILE ${object}.d
        COMMENT "DOS: compiling ${stem}"
        VERBATIM)
    list(APPEND VORLAKEN_DOS_OBJECTS ${object})
endforeach()

# The link writes the MZ header itself (see the script) and a map that tells
# the sizes of code, data and heap.
add_custom_command(
    OUTPUT ${VORLAKEN_DOS_EXE}
    COMMAND ${VORLAKEN_DOS_LD} -m elf_i386 -T ${VORLAKEN_DOS_DIR}/vorlk16.ld --no-check-sections
            -Map=${VORLAKEN_DOS_OBJ_DIR}/vorlk16.map -o ${VORLAKEN_DOS_EXE} ${VORLAKEN_DOS_OBJECTS}
    DEPENDS ${VORLAKEN_DOS_OBJECTS} ${VORLAKEN_DOS_DIR}/vorlk16.ld
    COMMENT "DOS: linking VORLK16.EXE"
    VERBATIM)
add_custom_target(vorlk16 ALL DEPENDS ${VORLAKEN_DOS_EXE})

# The Windows program carries the DOS program as its DOS part, so that the
# one file runs as the DOS build under DOS.
if(TARGET vorlaken_exe)
    if(NOT Python3_Interpreter_FOUND)
        message(FATAL_ERROR "Putting the DOS part into VORLAKEN.EXE needs Python 3")
    endif()
    add_dependencies(vorlaken_exe vorlk16)
    add_custom_command(TARGET vorlaken_exe POST_BUILD
        COMMAND ${Python3_EXECUTABLE} ${VORLAKEN_DOS_DIR}/put_dos_part.py $<TARGET_FILE:vorlaken_exe> ${VORLAKEN_DOS_EXE}
        COMMENT "Putting the DOS program into VORLAKEN.EXE"
        VERBATIM)
endif()
