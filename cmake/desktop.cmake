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
# The window icon in each state at the sizes taskbars and switchers show (GDK leaves out
# of the X11 icon list any size past its limit, 1024 x 1024 among them); the application
# icon in the hicolor theme at those (menus and taskbars look for the small ones) and 512.
set(TOVALMIE_WINDOW_ICON_SIZES 16 24 32 48 64 128 256)
set(TOVALMIE_HICOLOR_SIZES ${TOVALMIE_WINDOW_ICON_SIZES} 512)
set(TOVALMIE_ICON_SIZES ${TOVALMIE_WINDOW_ICON_SIZES} ${TOVALMIE_HICOLOR_SIZES})
list(REMOVE_DUPLICATES TOVALMIE_ICON_SIZES)
foreach(size ${TOVALMIE_ICON_SIZES})
  tovalmie_icon(icon.svg ${size} icon-${size}.png)
endforeach()
set(TOVALMIE_RESOURCE_FILES tray.png)
foreach(size ${TOVALMIE_WINDOW_ICON_SIZES})
  tovalmie_icon(icon-recording.svg ${size} icon-recording-${size}.png)
  list(APPEND TOVALMIE_RESOURCE_FILES icon-${size}.png icon-recording-${size}.png)
endforeach()
set(TOVALMIE_RESOURCE_XML "")
set(TOVALMIE_RESOURCE_PNGS "")
foreach(file ${TOVALMIE_RESOURCE_FILES})
  string(APPEND TOVALMIE_RESOURCE_XML "    <file>${file}</file>\n")
  list(APPEND TOVALMIE_RESOURCE_PNGS "${TOVALMIE_ICON_DIR}/${file}")
endforeach()
# Written only when it changes, so a new configure does not rebuild the resource.
string(PREPEND TOVALMIE_RESOURCE_XML
  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/app/tovalmie/icons\">\n")
string(APPEND TOVALMIE_RESOURCE_XML "  </gresource>\n</gresources>\n")
file(CONFIGURE OUTPUT "${TOVALMIE_ICON_DIR}/icons.gresource.xml" CONTENT "${TOVALMIE_RESOURCE_XML}" @ONLY)
add_custom_command(OUTPUT "${TOVALMIE_ICON_DIR}/icons_resource.c"
  COMMAND "${GLIB_COMPILE_RESOURCES}" --sourcedir "${TOVALMIE_ICON_DIR}" --generate-source
          --target "${TOVALMIE_ICON_DIR}/icons_resource.c" "${TOVALMIE_ICON_DIR}/icons.gresource.xml"
  DEPENDS ${TOVALMIE_RESOURCE_PNGS} "${TOVALMIE_ICON_DIR}/icons.gresource.xml"
  VERBATIM)
add_custom_target(tovalmie_icons ALL DEPENDS ${TOVALMIE_ICON_PNGS})
# The program's build brings every icon along, so that the install finds them after a
# build of the program alone (`scripts/run.sh`).
add_dependencies(tovalmie tovalmie_icons)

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
# fetched it. `cmake --install build --strip` leaves the program's debugging symbols
# (most of its size) behind.
include(GNUInstallDirs)
set(TOVALMIE_ID "app.tovalmie.desktop")
set(TOVALMIE_DESCRIPTION "Private local meeting recorder and transcription app — Tovalmie")
set_target_properties(tovalmie PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}/tovalmie")
set(TOVALMIE_ENTRY_TEMPLATE "${CMAKE_SOURCE_DIR}/share/tovalmie.desktop.in")
set(TOVALMIE_VAD_MODEL "${CMAKE_SOURCE_DIR}/.deps/silero-vad/silero_vad.onnx")
set(TOVALMIE_INSTALL_INPUTS "$<TARGET_FILE:tovalmie>" "${TOVALMIE_ORT_DIR}/lib/libonnxruntime.so.1"
    "${TOVALMIE_ENTRY_TEMPLATE}" "${CMAKE_SOURCE_DIR}/icons/icon.svg")
foreach(size ${TOVALMIE_HICOLOR_SIZES})
  list(APPEND TOVALMIE_INSTALL_INPUTS "${TOVALMIE_ICON_DIR}/icon-${size}.png")
endforeach()
if(EXISTS "${TOVALMIE_VAD_MODEL}")
  list(APPEND TOVALMIE_INSTALL_INPUTS "${TOVALMIE_VAD_MODEL}")
endif()
# First of all, every file the install copies is looked for: one missing (a build that
# did not make it) stops the install before anything is copied, never half-way.
install(CODE "
  foreach(file IN ITEMS [[$<JOIN:${TOVALMIE_INSTALL_INPUTS},]] [[>]])
    if(NOT EXISTS \"\${file}\")
      message(FATAL_ERROR \"Nothing was installed: \${file} is missing. Build first: bash scripts/build.sh\")
    endif()
  endforeach()
")
install(TARGETS tovalmie RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${TOVALMIE_ORT_DIR}/lib/libonnxruntime.so.1" DESTINATION "${CMAKE_INSTALL_LIBDIR}/tovalmie")
# The entry is written during the install, from the prefix that install uses.
install(CODE "
  set(TOVALMIE_ENTRY_TEMPLATE [[${TOVALMIE_ENTRY_TEMPLATE}]])
  set(TOVALMIE_ENTRY_STAGING [[${CMAKE_BINARY_DIR}/desktop-entry]])
  set(TOVALMIE_ID [[${TOVALMIE_ID}]])
  set(TOVALMIE_DESCRIPTION [[${TOVALMIE_DESCRIPTION}]])
  set(TOVALMIE_BINDIR [[${CMAKE_INSTALL_BINDIR}]])
  set(TOVALMIE_DATADIR [[${CMAKE_INSTALL_DATADIR}]])
  include([[${CMAKE_SOURCE_DIR}/cmake/install_desktop_entry.cmake]])
")
foreach(size ${TOVALMIE_HICOLOR_SIZES})
  install(FILES "${TOVALMIE_ICON_DIR}/icon-${size}.png"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps" RENAME "${TOVALMIE_ID}.png")
endforeach()
install(FILES "${CMAKE_SOURCE_DIR}/icons/icon.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps" RENAME "${TOVALMIE_ID}.svg")
if(EXISTS "${TOVALMIE_VAD_MODEL}")
  install(FILES "${TOVALMIE_VAD_MODEL}" DESTINATION "${CMAKE_INSTALL_DATADIR}/tovalmie")
endif()

if(TOVALMIE_TESTS)
  add_test(NAME desktop_install COMMAND bash "${CMAKE_SOURCE_DIR}/tests/shell/install_check.sh" "${CMAKE_BINARY_DIR}")
endif()

# The launch, idle and first-list benchmarks run the program itself.
function(tovalmie_desktop_benchmark)
  foreach(bench IN ITEMS bench_desktop_launch bench_first_list)
    if(TARGET ${bench})
      target_compile_definitions(${bench} PRIVATE
        TOVALMIE_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TOVALMIE_BINARY_DIR="${CMAKE_BINARY_DIR}")
      add_dependencies(${bench} tovalmie)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL tovalmie_desktop_benchmark)
