# The DOS build: VORLK16.EXE, a 16-bit real-mode DOS program made from the
# core with the host's g++ -m16 and ld, against the runtime in dos/runtime.
# Included from the top CMakeLists.txt in every build, whatever its
# toolchain: the POSIX build makes it for the tests, the Windows builds put
# it into VORLAKEN.EXE as the program's DOS part and deliver it beside it.
#
# In:  VORLAKEN_CORE_SOURCES, the target vloader (the built-in loader).
# Out: the target vorlk16 and ${VORLAKEN_DOS_EXE}.

include(${PROJECT_SOURCE_DIR}/dos/dos_program.cmake)
if(NOT VORLAKEN_DOS_TOOLS_FOUND)
    if(WIN32)
        message(FATAL_ERROR "VORLAKEN.EXE needs its DOS part: install the build machine's g++ and binutils")
    endif()
    message(STATUS "DOS build skipped: no g++ or ld for -m16 code")
    return()
endif()
find_package(Python3 COMPONENTS Interpreter)

set(VORLAKEN_DOS_EXE ${CMAKE_BINARY_DIR}/VORLK16.EXE)
vorlaken_dos_program(vorlk16 ${VORLAKEN_DOS_EXE}
    ${VORLAKEN_CORE_SOURCES}
    src/cli/resolve_app_file.cpp
    src/install/progress_none.cpp
    src/cli/interrupt_none.cpp
    src/cli/say_stdout.cpp
    dos/main_dos.cpp
    dos/device_dos.cpp
    dos/files_dos.cpp
    ${CMAKE_BINARY_DIR}/loader/builtin_loader.cpp)

# The Windows program carries the DOS program as its DOS part, so that the
# one file runs as the DOS build under DOS.
if(TARGET vorlaken_exe)
    if(NOT Python3_Interpreter_FOUND)
        message(FATAL_ERROR "Putting the DOS part into VORLAKEN.EXE needs Python 3")
    endif()
    add_dependencies(vorlaken_exe vorlk16)
    # A new DOS program relinks the Windows program, so that the step runs.
    set_property(TARGET vorlaken_exe APPEND PROPERTY LINK_DEPENDS ${VORLAKEN_DOS_EXE})
    add_custom_command(TARGET vorlaken_exe POST_BUILD
        COMMAND ${Python3_EXECUTABLE} ${VORLAKEN_DOS_DIR}/put_dos_part.py $<TARGET_FILE:vorlaken_exe> ${VORLAKEN_DOS_EXE}
        COMMENT "Putting the DOS program into VORLAKEN.EXE"
        VERBATIM)
endif()
