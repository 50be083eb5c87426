# What `cmake --install` puts in place and what `cpack` makes of it, per
# build:
#
#   POSIX build:   bin/vorlaken, share/man/man1/vorlaken.1.gz, and in
#                  share/doc/vorlaken the users' README (README.md without
#                  its developer sections), copyright, changelog.gz
#                  and examples/SAMPLE.QVB; bash completion; the lintian
#                  override
#                  -> cpack: vorlaken_<version>_<arch>.deb
#   Windows build: VORLAKEN.EXE (with its DOS part), VORLK16.EXE and
#                  README.TXT for Windows and DOS users, in one folder
#                  -> cpack: vorlaken-<version>-win32.zip (i686, the product)
#
# scripts/package.sh builds the release and win32 presets and runs cpack in
# both. Included from the top CMakeLists.txt after dos/dos_build.cmake.

set(CPACK_PACKAGE_NAME vorlaken)
set(CPACK_PACKAGE_VENDOR "Vorlaken developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "makes a FAT volume boot an embedded x86 application")

if(WIN32)
    # install(PROGRAMS) rather than install(TARGETS): `cmake --install --strip`
    # must not run strip over VORLAKEN.EXE, which would cut off the DOS part
    # behind its last section. The file is stripped when it is linked.
    install(PROGRAMS $<TARGET_FILE:vorlaken_exe> DESTINATION .)
    if(DEFINED VORLAKEN_DOS_EXE)
        install(PROGRAMS ${VORLAKEN_DOS_EXE} DESTINATION .)
    endif()
    # The README for Windows and DOS users, with CR LF line ends for their
    # editors.
    configure_file(${PROJECT_SOURCE_DIR}/doc/README.TXT.in ${CMAKE_BINARY_DIR}/README.TXT
                   @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${CMAKE_BINARY_DIR}/README.TXT DESTINATION .)

    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(vorlaken_windows_arch win64)
    else()
        set(vorlaken_windows_arch win32)
    endif()
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME vorlaken-${PROJECT_VERSION}-${vorlaken_windows_arch})
    # Unpacked, the files land in a folder of their own,
    # vorlaken-<version>-win32.
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
    include(GNUInstallDirs)
    # Who answers for the package: the Maintainer field, the copyright
    # file's contact and the changelog's trailer.
    set(VORLAKEN_CONTACT "maintainers@vorlaken.org" CACHE STRING "Mail address of the package's maintainers")

    # Files as Debian wants them: the man page and the changelog compressed
    # (gzip -n: no name or time in the header, so the same bytes each
    # build), the copyright file filled in.
    find_program(VORLAKEN_GZIP gzip REQUIRED)
    set(vorlaken_doc_out ${CMAKE_BINARY_DIR}/doc)
    configure_file(${PROJECT_SOURCE_DIR}/doc/copyright ${vorlaken_doc_out}/copyright @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/doc/changelog ${vorlaken_doc_out}/changelog @ONLY)
    add_custom_command(
        OUTPUT ${vorlaken_doc_out}/vorlaken.1.gz ${vorlaken_doc_out}/changelog.gz
        COMMAND ${VORLAKEN_GZIP} -9nc ${PROJECT_SOURCE_DIR}/doc/vorlaken.1 > ${vorlaken_doc_out}/vorlaken.1.gz
        COMMAND ${VORLAKEN_GZIP} -9nc ${vorlaken_doc_out}/changelog > ${vorlaken_doc_out}/changelog.gz
        DEPENDS ${PROJECT_SOURCE_DIR}/doc/vorlaken.1 ${vorlaken_doc_out}/changelog
        COMMENT "Compressing the man page and the changelog")
    # The README for users of the installed program: README.md's usage and
    # examples without its sections on building and testing.
    add_custom_command(
        OUTPUT ${vorlaken_doc_out}/README.md
        COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/README.md -DOUT=${vorlaken_doc_out}/README.md
                -P ${PROJECT_SOURCE_DIR}/cmake/user_readme.cmake
        DEPENDS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/user_readme.cmake
        COMMENT "Making the users' README")
    add_custom_target(vorlaken_docs ALL DEPENDS ${vorlaken_doc_out}/vorlaken.1.gz ${vorlaken_doc_out}/changelog.gz
                                                ${vorlaken_doc_out}/README.md)

    install(TARGETS vorlaken RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${vorlaken_doc_out}/vorlaken.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${vorlaken_doc_out}/README.md ${vorlaken_doc_out}/copyright ${vorlaken_doc_out}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DOCDIR})
    install(FILES ${VORLAKEN_SAMPLE_QVB} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
    install(FILES ${PROJECT_SOURCE_DIR}/doc/bash-completion/vorlaken
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
    # The one lintian tag the package carries on purpose, with its reason,
    # so that lintian is silent for whoever checks the package.
    install(FILES ${PROJECT_SOURCE_DIR}/doc/lintian/vorlaken
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides)

    set(CPACK_GENERATOR DEB)
    set(CPACK_STRIP_FILES ON)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Vorlaken developers <${VORLAKEN_CONTACT}>")
    set(CPACK_DEBIAN_PACKAGE_SECTION admin)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # The summary above is the first line of the description.
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
        "Vorlaken writes an application built with the Quvantel-32 tools, behind a
small real-mode disk loader, into one contiguous file in the root directory
of a FAT12, FAT16 or FAT32 volume (a floppy image, a partition of a disk or
a disk image), saves the old boot sector and writes the loader's boot sector,
so that a PC boots the application with no operating system. --info checks
that a volume still boots what it was given; --remove puts the old boot
sector back.")
    set(CPACK_DEBIAN_PACKAGE_SUGGESTS "dosfstools, mtools, fdisk")
    # Dependencies from the program's shared libraries where dpkg-shlibdeps
    # (dpkg-dev) is there, else the C library named by hand (the program
    # links no other).
    find_program(VORLAKEN_DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(VORLAKEN_DPKG_SHLIBDEPS)
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    else()
        set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
    endif()
endif()

include(CPack)
