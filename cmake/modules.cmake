# System libraries of individual modules, one section each, so modules can add theirs
# without touching the top-level list.

# Main loop, main-thread queue and the loopback bridge: GLib and libsoup 3.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0)
pkg_check_modules(SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
target_link_libraries(tovalmie_core PUBLIC PkgConfig::GLIB PkgConfig::SOUP)

# The page's files, built into the program from ui/ and served from memory.
enable_language(ASM)
file(GLOB_RECURSE TOVALMIE_PAGE_FILES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/ui/*")
set(TOVALMIE_PAGE_GEN "${CMAKE_BINARY_DIR}/generated")
file(MAKE_DIRECTORY "${TOVALMIE_PAGE_GEN}")
add_custom_command(
  OUTPUT "${TOVALMIE_PAGE_GEN}/page_assets_data.S" "${TOVALMIE_PAGE_GEN}/page_assets_table.cpp"
  COMMAND "${CMAKE_COMMAND}" "-DUI_DIR=${CMAKE_SOURCE_DIR}/ui" "-DOUT_DIR=${TOVALMIE_PAGE_GEN}"
          -P "${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake"
  DEPENDS "${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake" ${TOVALMIE_PAGE_FILES}
  COMMENT "Embedding the page's files")
target_sources(tovalmie_core PRIVATE
  "${TOVALMIE_PAGE_GEN}/page_assets_data.S" "${TOVALMIE_PAGE_GEN}/page_assets_table.cpp")
