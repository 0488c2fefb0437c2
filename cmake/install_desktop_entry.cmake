# Writes the desktop entry while installing, so that its Exec names the program where
# this install puts it: `cmake --install build --prefix ~/.local` gives an entry that
# starts ~/.local/bin/tovalmie. Included by the install script (cmake/desktop.cmake),
# where CMAKE_INSTALL_PREFIX is the prefix of this install. Expects:
#   TOVALMIE_ENTRY_TEMPLATE  share/tovalmie.desktop.in
#   TOVALMIE_ENTRY_STAGING   a folder of the build where the entry is written first
#   TOVALMIE_ID, TOVALMIE_DESCRIPTION
#   TOVALMIE_BINDIR, TOVALMIE_DATADIR  as GNUInstallDirs gives them (relative to the
#                            prefix, or absolute)

function(tovalmie_under_prefix dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

tovalmie_under_prefix("${TOVALMIE_BINDIR}" bindir)
tovalmie_under_prefix("${TOVALMIE_DATADIR}" datadir)
set(program "${bindir}/tovalmie")

# The Exec value, as the desktop entry format wants it: a path holding a reserved
# character goes in double quotes, where '"', '`', '$' and '\' take a backslash; then
# every backslash of the value is doubled (the format's string escapes) and '%' (the
# field codes) is written "%%". A line break cannot be written at all.
if(program MATCHES "[\n\r]")
  message(FATAL_ERROR "The desktop entry cannot name a program whose path holds a line break: ${program}")
endif()
set(exec "${program}")
if(exec MATCHES "[ \t\"'\\\\<>~|&;$*?#()`]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")

set(TOVALMIE_EXEC "${exec}")
file(MAKE_DIRECTORY "${TOVALMIE_ENTRY_STAGING}")
configure_file("${TOVALMIE_ENTRY_TEMPLATE}" "${TOVALMIE_ENTRY_STAGING}/${TOVALMIE_ID}.desktop" @ONLY)
# file(INSTALL) adds DESTDIR and records the file in the install manifest.
file(INSTALL DESTINATION "${datadir}/applications" TYPE FILE FILES "${TOVALMIE_ENTRY_STAGING}/${TOVALMIE_ID}.desktop")
