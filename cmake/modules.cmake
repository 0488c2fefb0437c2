# System libraries of individual modules, one section each, so modules can add theirs
# without touching the top-level list.

# Speech recognition: PCRE2 for the Unicode-aware spacing clean-up of transcripts.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
target_link_libraries(tovalmie_core PUBLIC PkgConfig::PCRE2)
