# The desktop program: GTK 3 and WebKitGTK 4.1 for the window, libdbusmenu-glib for the
# tray's menu (the tray item itself is served with GDBus), libnotify, keybinder-3.0 and
# Xlib (the X server's focus and key grabs) for the shell services. Only the program
# links them; the core and its tests do not.
pkg_check_modules(TOVALMIE_DESKTOP REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 dbusmenu-glib-0.4 libnotify keybinder-3.0 x11)
file(GLOB TOVALMIE_SHELL_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/shell/*.cpp")
option(TOVALMIE_DEVTOOLS "Let the window open the web inspector (builds for debugging only)" OFF)

# Icons: drawn as SVG in icons/, made into PNG files at build time.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
set(TOVALMIE_ICON_DIR "${CMAKE_BINARY_DIR}/icons")
file(MAKE_DIRECTORY "${TOVALMIE_ICON_DIR}")
set(TOVALMIE_ICON_PNGS "")
function(tovalmie_icon svg size out)
  add_custom_command(OUTPUT "${TOVALMIE_ICON_DIR}/${out}"
    COMMAND "${RSVG_CONVERT}" -w ${size} -h ${size} -o "${TOVALMIE_ICON_DIR}/${out}" "${CMAKE_SOURCE_DIR}/icons/${svg}"
    DEPENDS "${CMAKE_SOURCE_DIR}/icons/${svg}" VERBATIM)
  set(TOVALMIE_ICON_PNGS ${TOVALMIE_ICON_PNGS} "${TOVALMIE_ICON_DIR}/${out}" PARENT_SCOPE)
endfunction()
tovalmie_icon(tray.svg 44 tray.png)
tovalmie_icon(icon.svg 1024 icon.png)
tovalmie_icon(icon-recording.svg 1024 icon-recording.png)
foreach(size 32 48 128 256 512)
  tovalmie_icon(icon.svg ${size} hicolor-${size}.png)
endforeach()
file(WRITE "${TOVALMIE_ICON_DIR}/icons.gresource.xml"
  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/app/tovalmie/icons\">\n"
  "    <file>tray.png</file>\n    <file>icon.png</file>\n    <file>icon-recording.png</file>\n"
  "  </gresource>\n</gresources>\n")
add_custom_command(OUTPUT "${TOVALMIE_ICON_DIR}/icons_resource.c"
  COMMAND "${GLIB_COMPILE_RESOURCES}" --sourcedir "${TOVALMIE_ICON_DIR}" --generate-source
          --target "${TOVALMIE_ICON_DIR}/icons_resource.c" "${TOVALMIE_ICON_DIR}/icons.gresource.xml"
  DEPENDS "${TOVALMIE_ICON_DIR}/tray.png" "${TOVALMIE_ICON_DIR}/icon.png" "${TOVALMIE_ICON_DIR}/icon-recording.png"
  VERBATIM)
add_custom_target(tovalmie_icons ALL DEPENDS ${TOVALMIE_ICON_PNGS})

target_sources(tovalmie PRIVATE ${TOVALMIE_SHELL_SOURCES} "${TOVALMIE_ICON_DIR}/icons_resource.c")
target_link_libraries(tovalmie PRIVATE PkgConfig::TOVALMIE_DESKTOP)
target_compile_definitions(tovalmie PRIVATE TOVALMIE_DEVTOOLS=$<BOOL:${TOVALMIE_DEVTOOLS}>)

# The desktop tests read the window the way a window manager does (Xlib).
function(tovalmie_link_desktop_tests)
  if(TARGET tovalmie_tests)
    pkg_check_modules(TOVALMIE_X11 REQUIRED IMPORTED_TARGET x11)
    target_link_libraries(tovalmie_tests PRIVATE PkgConfig::TOVALMIE_X11)
  endif()
endfunction()
cmake_language(DEFER CALL tovalmie_link_desktop_tests)

# Install: the program with its ONNX Runtime library, the desktop entry named after the
# identifier, the icons in the hicolor theme, and the voice-activity model when set-up
# fetched it.
include(GNUInstallDirs)
set(TOVALMIE_ID "app.tovalmie.desktop")
set(TOVALMIE_DESCRIPTION "Private local meeting recorder and transcription app — Tovalmie")
set_target_properties(tovalmie PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}/tovalmie")
install(TARGETS tovalmie RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${TOVALMIE_ORT_DIR}/lib/libonnxruntime.so.1" DESTINATION "${CMAKE_INSTALL_LIBDIR}/tovalmie")
# The entry is written during the install, from the prefix that install uses.
install(CODE "
  set(TOVALMIE_ENTRY_TEMPLATE [[${CMAKE_SOURCE_DIR}/share/tovalmie.desktop.in]])
  set(TOVALMIE_ENTRY_STAGING [[${CMAKE_BINARY_DIR}/desktop-entry]])
  set(TOVALMIE_ID [[${TOVALMIE_ID}]])
  set(TOVALMIE_DESCRIPTION [[${TOVALMIE_DESCRIPTION}]])
  set(TOVALMIE_BINDIR [[${CMAKE_INSTALL_BINDIR}]])
  set(TOVALMIE_DATADIR [[${CMAKE_INSTALL_DATADIR}]])
  include([[${CMAKE_SOURCE_DIR}/cmake/install_desktop_entry.cmake]])
")
foreach(size 32 48 128 256 512)
  install(FILES "${TOVALMIE_ICON_DIR}/hicolor-${size}.png"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps" RENAME "${TOVALMIE_ID}.png")
endforeach()
install(FILES "${CMAKE_SOURCE_DIR}/icons/icon.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps" RENAME "${TOVALMIE_ID}.svg")
if(EXISTS "${CMAKE_SOURCE_DIR}/.deps/silero-vad/silero_vad.onnx")
  install(FILES "${CMAKE_SOURCE_DIR}/.deps/silero-vad/silero_vad.onnx" DESTINATION "${CMAKE_INSTALL_DATADIR}/tovalmie")
endif()

if(TOVALMIE_TESTS)
  add_test(NAME desktop_install COMMAND bash "${CMAKE_SOURCE_DIR}/tests/shell/install_check.sh" "${CMAKE_BINARY_DIR}")
endif()

# The launch and idle benchmark runs the program itself.
function(tovalmie_desktop_benchmark)
  if(TARGET bench_desktop_launch)
    target_compile_definitions(bench_desktop_launch PRIVATE
      TOVALMIE_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TOVALMIE_BINARY_DIR="${CMAKE_BINARY_DIR}")
    add_dependencies(bench_desktop_launch tovalmie)
  endif()
endfunction()
cmake_language(DEFER CALL tovalmie_desktop_benchmark)
