# SPDX-License-Identifier: GPL-3.0-or-later
# Manual page, shell completion, Debian documentation and the two Debian packages that
# `cpack -G DEB` makes in the build folder:
#   kanvo         the program (architecture-specific), with kanvo-dbgsym for its symbols
#   kanvo-styles  the pretrained styles and their credits (architecture all)

find_program(GZIP_PROGRAM gzip REQUIRED)
set(_pkg_dir "${CMAKE_BINARY_DIR}/packaging")

# gzip -9n: maximal and reproducible (no name, no time stamp), as Debian wants.
function(kanvo_gzip input output)
  execute_process(COMMAND "${GZIP_PROGRAM}" -9nc "${input}" OUTPUT_FILE "${output}"
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${input} failed")
  endif()
endfunction()

set(VERSION "${PROJECT_VERSION}")
configure_file(packaging/kanvo.1 "${_pkg_dir}/kanvo.1" @ONLY)
kanvo_gzip("${_pkg_dir}/kanvo.1" "${_pkg_dir}/kanvo.1.gz")
configure_file(packaging/changelog.Debian.in "${_pkg_dir}/changelog.Debian" @ONLY)
kanvo_gzip("${_pkg_dir}/changelog.Debian" "${_pkg_dir}/changelog.Debian.gz")

install(FILES "${_pkg_dir}/kanvo.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES packaging/kanvo.bash-completion DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
        RENAME kanvo)
# Each package carries the copyright file and the changelog in its own doc folder.
install(FILES packaging/copyright "${_pkg_dir}/changelog.Debian.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/kanvo" COMPONENT kanvo)
install(FILES packaging/copyright "${_pkg_dir}/changelog.Debian.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/kanvo-styles" COMPONENT styles)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "kanvo")
set(CPACK_PACKAGE_VENDOR "Kanvo developers")
set(CPACK_PACKAGE_CONTACT "Kanvo developers <dev@kanvo.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_SOURCE_DIR}/LICENSE")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL kanvo styles)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debian revision 1 of the upstream version: the packages carry changelog.Debian.gz.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_KANVO_PACKAGE_NAME "kanvo")
# Libraries found by dpkg-shlibdeps, plus what Qt Multimedia loads at run time.
set(CPACK_DEBIAN_KANVO_PACKAGE_DEPENDS "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, libopenblas0")
set(CPACK_DEBIAN_KANVO_PACKAGE_RECOMMENDS "kanvo-styles")
set(CPACK_DEBIAN_KANVO_DEBUGINFO_PACKAGE ON)
# Descriptions: the summary line, then the extended text as it appears (lines under 80).
set(CPACK_DEBIAN_KANVO_DESCRIPTION "repaint pictures and movies in the manner of an artistic style
Kanvo repaints a picture or a movie in the manner of an artistic style.
Drop a picture (JPEG, PNG, BMP) or a movie (MPEG, QuickTime, MPEG-4) on its
window, open one, or take a snapshot with the camera; choose a style, or every
style in turn, and press Go. Pictures are scaled to a megapixel limit of your
choice; movies keep their size, timing and sound, and every frame is repainted
into an H.264 QuickTime movie. Each result becomes the next input, so styles
can be layered.

A command line (kanvo --stylize) does the same without a window. Styles are
small neural network files: the kanvo-styles package holds eight, and your own
go into ~/.local/share/kanvo/models.")

set(CPACK_DEBIAN_STYLES_PACKAGE_NAME "kanvo-styles")
set(CPACK_DEBIAN_STYLES_PACKAGE_ARCHITECTURE "all")
# Six of the styles may be used for research only, with attribution (see the copyright
# file): outside Debian's free software guidelines.
set(CPACK_DEBIAN_STYLES_PACKAGE_SECTION "non-free/graphics")
set(CPACK_DEBIAN_STYLES_PACKAGE_ENHANCES "kanvo")
set(CPACK_DEBIAN_STYLES_DESCRIPTION "pretrained styles for Kanvo
Eight styles for the Kanvo style painter: la_muse, mathura, matta,
rain_princess, scream, udnie, wave and wreck, each a feed-forward image
transformation network stored as a NumPy archive.

mathura and matta are under the MIT licence; the other six may be used for
research only, with attribution. See /usr/share/doc/kanvo-styles/copyright.")

include(CPack)
