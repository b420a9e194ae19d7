# Every dependency is a Debian package installed by scripts/setup.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 REQUIRED CONFIG)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(fmt REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# The MDX check's front matter.
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(ZLIBPC REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
# The SSH client of rez-ssh (sessions, sign-in, host keys).
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
# libcurl, libpq and libsecret are opened at their first use
# (src/service/dynlib), not linked: the modules that wrap them take their
# headers alone, for the types and constants.
foreach(lib CURL LIBPQ SECRET)
  string(TOLOWER ${lib} name)
  add_library(rez_headers_${name} INTERFACE)
  target_include_directories(rez_headers_${name} SYSTEM INTERFACE ${${lib}_INCLUDE_DIRS})
  target_compile_options(rez_headers_${name} INTERFACE ${${lib}_CFLAGS_OTHER})
endforeach()
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# Codex's config.toml, read and checked when a folder is marked trusted.
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(VTERM IMPORTED_TARGET vterm)

# Boost.Asio and Beast: their compiled parts are built once, in rez_asio,
# instead of inline in every file that includes them; the target keeps
# their compile definitions in one place. With shared modules it is shared
# too: an archive would be copied into every module library that uses it,
# each copy with its own Asio globals.
if(REZ_SHARED_MODULES)
  set(rez_asio_type SHARED)
else()
  set(rez_asio_type STATIC)
endif()
add_library(rez_asio ${rez_asio_type} ${CMAKE_SOURCE_DIR}/rez-base/src/base/asio_impl/asio_impl.cpp)
target_link_libraries(rez_asio PUBLIC Boost::headers Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(rez_asio PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)

# The desktop program's embedded user interface: brotli streams, pages
# parsed by gumbo.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)

# The desktop program's window: GTK 3 and WebKitGTK (its web view).
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
# The window's font picker: the machine's monospaced fonts.
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
# Its tray icons: status-notifier items on the session bus.
pkg_check_modules(AYATANA REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
